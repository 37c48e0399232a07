#pragma once
// The window that rings while an incoming call waits: a shaped borderless window above the
// others with the caller's name and organisation, an answer and a refuse button. The ring
// plays for as long as it is shown.
#include "ImageButtons.h"
#include "ImageList.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;

namespace Ui {
class TRefuseAcceptCallFrm;
}

// What the window reaches of the main window. An unbound hook does nothing.
struct TRefuseAcceptCallFrmHooks {
    // SIP.AnswerCall (with whatever the main window does on an answer).
    std::function<void()> AnswerCall;
    // SIP.RefuseCall: 480 to the caller, back to the registered step.
    std::function<void()> RefuseCall;
    // RTCP.Leave: the media the INVITE started send their last report.
    std::function<void()> Leave;
    // PCMA.Close: capture, receive thread and playback stop.
    std::function<void()> Close;
};

class TRefuseAcceptCallFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TRefuseAcceptCallFrm(QWidget* parent = nullptr);
    ~TRefuseAcceptCallFrm() override;

    void AcceptCallBtnClick();
    void RefuseCallBtnClick();
    // The caller's name and organisation, once the lookup has answered; only while the
    // window rings for a call.
    void ShowCallerInfo(const QString& fio, const QString& organization);
    // The caller gave up before the answer: the window closes without refusing.
    void CallerCancelled();

    TRefuseAcceptCallFrmHooks Hooks;

    QLabel* WhoCallingLb = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* CallerServiceLb = nullptr;
    QLabel* CallerOrganizationLb = nullptr;
    QLabel* CallerFIOLb = nullptr;
    TImageList ImageList1; // answer button: 0 normal, 1 hover, 2 pressed
    TImageList ImageList2; // refuse button: 0 normal, 1 hover, 2 pressed
    QLabel* sLabel1 = nullptr;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // Closes the window after the call has been dealt with (not refused by closing).
    void CloseHandled();
    void Refuse();
    // Rings above whatever modal window is open now, as a transient child of it: a modal
    // window blocks every window outside its own transient family, this one too.
    void StayAboveModal();
    // Brings the ring in front again once the window system has dealt with what happened.
    void RaiseLater();

    std::unique_ptr<Ui::TRefuseAcceptCallFrm> ui;
    bool fHandled = false;
    bool fRinging = false;
};

extern TRefuseAcceptCallFrm* RefuseAcceptCallFrm;
extern TAcceptCallBtn* AcceptCallBtn;
extern TRefuseCallBtn* RefuseCallBtn;
