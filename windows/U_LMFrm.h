#pragma once
// The remote-access progress window of the second program: one record (a picture and a
// text) per state the server reported, piled from the top until a reset.
#include "ImageList.h"

#include <QPixmap>
#include <QWidget>

class QLabel;

// The state being handled and the one handled last (-1 after a reset).
extern int LMCurrentState;
extern int LMPreviousState;

class TLMFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TLMFrm(QWidget* parent = nullptr);

    // Pictures: 0 a step that went well, 1 in progress, 2 a failure.
    TImageList ImageList1;

    void CreateRecord(const QString& s, const QPixmap& pict);
    void ResetForm();

    int fCurrentTag = 0;
    int fCurrentTop = 15;
    int fCurrentLeft = 20;
    int fbetweenCtrl = 5;
    int fBetweenRecord = 30;
    int fPoint = 3;
    QLabel* RecordText = nullptr;
    QLabel* RecordImage = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

extern TLMFrm* LMFrm;
