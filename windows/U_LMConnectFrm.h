#pragma once
// The remote-access connection window: made at start in its place among the program's windows; it
// stays empty and hidden until its own part of the program is built.
#include <QWidget>

class TLMConnectionFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TLMConnectionFrm(QWidget* parent = nullptr);
};

extern TLMConnectionFrm* LMConnectionFrm;
