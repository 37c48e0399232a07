#pragma once
// The remote-access progress window: made at start in its place among the program's windows; it
// stays empty and hidden until its own part of the program is built.
#include <QWidget>

class TLMFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TLMFrm(QWidget* parent = nullptr);
};

extern TLMFrm* LMFrm;
