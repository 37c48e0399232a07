#pragma once
// The settings window: made at start in its place among the program's windows; it stays empty and
// hidden until its own part of the program is built.
#include <QWidget>

class TSettingsFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TSettingsFrm(QWidget* parent = nullptr);
};

extern TSettingsFrm* SettingsFrm;
