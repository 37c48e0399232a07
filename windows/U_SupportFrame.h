#pragma once
// The support card at the top of the main window: the service partner, the call button with
// its label, the call-quality bar and the microphone button. The call button places a call
// to a specialist of the selected service (or mails a missed-call notice when none is free)
// and hangs the running call up again.
#include "ImageButtons.h"
#include "ImageList.h"

#include <QFrame>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class TCallStatistic;

namespace Ui {
class TSupportFrame;
}

// What the card reaches of the main window and the other windows. An unbound hook does
// nothing; the ones that answer give the neutral value noted.
struct TSupportFrameHooks {
    // Both call frames to a view, the main window's first.
    std::function<void(int view)> SetFrameViewBoth;
    // TMainFrm::Dial: places the outgoing call to the number.
    std::function<void(const QString& number)> Dial;
    // The main window's call record; nullptr (unbound) when there is none.
    std::function<TCallStatistic*()> CallStatistic;
    // SIP.Cancel: CANCEL while ringing, BYE when connected.
    std::function<void()> Cancel;
    // RTCP.Leave: the report with BYE.
    std::function<void()> Leave;
    // PCMA.Close: capture, receive thread and playback stop.
    std::function<void()> Close;
    // Whether the SIP client is registered (unbound: false).
    std::function<bool()> Registered;
    // Sets the SIP client's step to csREGISTERED, so that its step handler runs.
    std::function<void()> SetStepRegistered;
    // SIP.fCallType of the call in progress: 0 incoming, 1 outgoing (unbound: 1).
    std::function<int()> CallType;
    // PCMA.SetNoMicro: the codec stops (true) or resumes sending the captured sound.
    std::function<void(bool noMicro)> SetNoMicro;
    // The first cell of the specialists grid of AllSpecialistsFrame1.
    std::function<void(const QString& specialist)> ShowActiveSpecialist;
    // A call exists (placed, ringing in, talking or ending): the idle click dials nothing
    // (unbound: false).
    std::function<bool()> CallExists;
    // The SIP client can place a call now (unbound: true); when it cannot, the idle click
    // asks the agent server for no specialist.
    std::function<bool()> CanDial;
    // TMainFrm::PartnerMailLbClick: a mail to the partner.
    std::function<void()> PartnerMailLbClick;
};

// Index in Services of the service of the last outgoing call (incoming calls leave it).
extern int CallingServiceIndex;
// The call button's view: -1 no call possible, 0 idle, 1 dialling, 2 talking, 3 call failed,
// 4 call ended.
extern int CallBtnView;
// The call reached the talking view; views -1 and 0 clear it.
extern bool CallTalking;

class TSupportFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TSupportFrame(QWidget* parent = nullptr);
    ~TSupportFrame() override;

    void SetCallBtnView(int i);
    // The call button's click: a call from the idle view, a hang-up during a call.
    void CallBtnClick();
    void MicBtnClick();
    // Shows the microphone switch on the button and gives it to the codec; every call start
    // does it, so the picture and what the codec sends always agree.
    void ApplyMicrophone();
    // A call is in progress (dialling or talking): the button hangs it up.
    bool InCall() const;

    TSupportFrameHooks Hooks;

    QLabel* PartnerTitleLb = nullptr;
    QLabel* PartnerPhoneLb = nullptr;
    QLabel* PartnerMailLb = nullptr;
    QLabel* PartnerAddressLb = nullptr;
    QProgressBar* DelayBar = nullptr;
    TImageList ImageList1; // microphone: 0 muted, 1 on
    QLabel* MicBtn = nullptr;
    QFrame* Image1 = nullptr;
    QLabel* CallTimeLb = nullptr;
    TImageList ImageList7; // the main window's call-button pictures
    TExImageCallBtn* CallBtn = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The call in progress is this button's to show and hang up: the selected service is the
    // one being called, or the call came in (an incoming call belongs to no service).
    bool CallIsShownHere() const;
    void HangUp();
    void NoSpecialist();

    std::unique_ptr<Ui::TSupportFrame> ui;
};

// The body of the missed-call notice when no specialist was free (Windows-1251).
std::string NoSpecialistMailBody(const std::string& agentID, const std::string& surname,
                                 const std::string& givenName, const std::string& patronymic,
                                 const std::string& serviceName);
