#pragma once
// The remote-access strip of the main window: the specialist caption on the left, the
// remote-access password on the right with its caption and the refresh button, which makes
// the remote-access program start anew.
#include <QFrame>
#include <functional>

class QLabel;
class QToolButton;

class TSpecialistFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TSpecialistFrame(QWidget* parent = nullptr);

    // The password's caption by the strip's width, and the right-aligned chain of button,
    // password and caption.
    void FrameResize();
    // A new password: trailing blanks and control characters are not shown.
    void SetPassword(const QString& password);
    // The refresh button; the main window binds it to its holder's refresh.
    void RefreshTVPasswordClick();
    std::function<void()> OnRefresh;

    QLabel* SmsLb = nullptr;
    QLabel* MicBtn = nullptr;
    QLabel* PasswordLb = nullptr;
    QToolButton* RefreshTVPassword = nullptr;
    QFrame* Image1 = nullptr;
    QFrame* Image2 = nullptr;
    QLabel* PasswordLb2 = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;
};
