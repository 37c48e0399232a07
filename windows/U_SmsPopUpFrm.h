#pragma once
// The small pop-up message window: made hidden at start, in its place among the program's
// windows, and kept hidden for the whole run.
#include <QWidget>

class TSmsPopUpFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TSmsPopUpFrm(QWidget* parent = nullptr);
};

extern TSmsPopUpFrm* SmsPopUpFrm;
