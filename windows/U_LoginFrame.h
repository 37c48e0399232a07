#pragma once
// The input part of the login window: client identifier, password, the recovery link and
// the two check boxes with their caption labels, over the frame's background picture.
#include "ImageButtons.h"
#include "ImageList.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <memory>

namespace Ui {
class TLoginFrame;
}

class TLoginFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TLoginFrame(QWidget* parent = nullptr);
    ~TLoginFrame() override;

    QLabel* Image1 = nullptr;
    QLabel* sLabel1 = nullptr;
    QLineEdit* LogEd = nullptr;
    QLabel* sLabel3 = nullptr;
    QLineEdit* PassEd = nullptr;
    QLabel* sLabel2 = nullptr; // the password-recovery link
    QCheckBox* PassCheck = nullptr;
    QLabel* PassCheckLabel = nullptr;
    QCheckBox* WindowsCheck = nullptr;
    QLabel* WindowsCheckLabel = nullptr;
    // The login button's pictures: 0 normal, 1 under the mouse, 2 pressed.
    TImageList ImageList1;

  signals:
    // Enter in a box that holds text.
    void EnterPressed();
    // A click on the recovery link.
    void RecoveryClicked();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::unique_ptr<Ui::TLoginFrame> ui;
};
