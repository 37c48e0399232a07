#pragma once
// The main window's side of telephony: what each step of the SIP client means to the user
// (call frames, call button, incoming-call window, ring and ringback, message boxes), the
// start and stop of a call's media, the call record, the missed-call mail, the SIP log, the
// codec's events and captured audio, and the sound-device changes. Everything runs on the
// GUI thread. The main window owns the telephony objects and hands them in; every window is
// reached through Hooks only.
#include "platform/Wave.h"
#include "windows/U_MainCallsSdp.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TSIPClient;
class TRTPClient;
class TRTCPClient;
class TCodec;
class TSTUNClient;
class TCallStatistic;

// Every reach into another window. An unbound hook does nothing (or gives the neutral value
// said below).
struct TMainCallsHooks {
    // Both call frames (main window's, then floating window's) to a view: SetFrameView.
    std::function<void(int view)> SetFrameViewBoth;
    // The floating window's call frame's CallState; unbound reads as -2 (offline).
    std::function<int()> FloatingCallState;
    // CallStatusLb of both call frames.
    std::function<void(const QString& text)> SetStatusText;
    // The support card's SetCallBtnView (it drives both call frames too).
    std::function<void(int view)> SetCallBtnView;
    // The support card's CallBtn enabled or not.
    std::function<void(bool enabled)> CallBtnEnabled;
    // The support card's DelayBar position (0..5).
    std::function<void(int position)> DelayBarPosition;
    // RefuseAcceptCallFrm Show (its show handler starts the ring) and Close.
    std::function<void()> ShowIncomingCall;
    std::function<void()> CloseIncomingCall;
    // The incoming-call window's CallerFIOLb and CallerOrganizationLb.
    std::function<void(const QString& fio, const QString& organisation)> SetCallerInfo;
    // The program's message box (SmsFrm->ShowOk).
    std::function<void(const QString& text)> ShowOk;
    // The settings window's WaveOutList and WaveInList.
    std::function<void(const QStringList& outputs, const QStringList& inputs)> SetDeviceLists;
    // The main window's ConnectTimer and MessTimer.
    std::function<void(bool enabled)> ConnectTimerEnabled;
    std::function<void(bool enabled)> MessTimerEnabled;
};

// Delay bar position for a measured delay in milliseconds; -1 leaves the bar as it is.
int DelayBarFor(std::intptr_t delayMs);

// The missed-call notice (subject and body, Windows-1251) for the dialled number.
std::string MissedCallSubject();
std::string MissedCallBody(const std::string& agentID, const std::string& surname,
                           const std::string& givenName, const std::string& patronymic,
                           const std::string& serviceName, const std::string& phone);

class TMainCalls : public platform::WaveWindow {
  public:
    TMainCalls() = default;
    ~TMainCalls() override = default;
    TMainCalls(const TMainCalls&) = delete;
    TMainCalls& operator=(const TMainCalls&) = delete;

    TMainCallsHooks Hooks;

    // The message number the codec facade reports its events with.
    static constexpr unsigned kCodecEvent = 0x0400 + 3;

    // The main window's objects (not owned; any may be null until made).
    void SetSIP(TSIPClient* SIP) { fSIP = SIP; }
    void SetRTP(TRTPClient* RTP) { fRTP = RTP; }
    void SetRTCP(TRTCPClient* RTCP) { fRTCP = RTCP; }
    // The codec facade reports here: make it with this object as its window.
    void SetCodec(TCodec* PCMA) { fPCMA = PCMA; }
    void SetSTUN(TSTUNClient* STUN) { fSTUN = STUN; }
    // Made anew at every login.
    void SetCallStatistic(TCallStatistic* CallStatistic) { fCallStatistic = CallStatistic; }
    // Sets the SIP client and binds its step, start, stop, send, receive and error events here.
    void BindSIP(TSIPClient& SIP);
    // Sets the STUN client and binds its answer here.
    void BindSTUN(TSTUNClient& STUN);

    // Places a call to Number for the selected service.
    void Dial(const QString& Number);
    // The SIP client is in a step where Dial places a call: registered, or past the last call.
    // In any other (a renewal of the registration, a call under way) Dial does nothing.
    bool CanDial() const;

    // The SIP client's events.
    void SIPStep(TSIPClient& Sender);
    void SIPStart(TSIPClient& Sender);
    void SIPStop(TSIPClient& Sender);
    void SIPSend(TSIPClient& Sender);
    void SIPRecv(TSIPClient& Sender);
    void SIPOpen(TSIPClient& Sender);
    // The connection to the SIP server is gone (the step that follows shows it offline).
    void SIPError(TSIPClient& Sender);
    // A new offer or answer inside the call: the media follow the peer's description.
    void SIPRenegotiate(TSIPClient& Sender);
    void STUNBind(TSTUNClient* Sender);

    // The codec facade's events: code and value.
    void WMCodecEvent(std::uintptr_t WParam, std::intptr_t LParam);
    // The caller-name lookup ended (found or not); CallerProfile holds the caller.
    void WMCallerInfo(bool found);
    void MMWimData(platform::WaveIn& Device, platform::WaveHeader& Header);
    void WMDeviceChange();

    // The ring of an incoming call and the ringback of an outgoing one, on the one channel.
    void StartRinging();
    void StopRinging();
    void StartCalling();
    void StopCalling();

    // Whether a call's media run now.
    bool MediaRunning() const { return fMediaRunning; }
    // Stops the call's media unless they are stopped already: every way a call ends comes
    // here, and the far end must see one RTCP BYE and no RTP after it.
    void StopMedia();
    // A call is placed, rings, runs or is ending: no new call may start.
    bool CallExists() const;
    // The user's hang-up: ends the call there is. With none left (it ended meanwhile) the SIP
    // client is left alone, whose Cancel would otherwise log out.
    void HangUp();
    // An incoming call that still rings is turned down (480 to its INVITE) before its window
    // closes and its ring stops, so the caller is never left ringing behind a log-out or a
    // reconnect. False when none rings.
    bool RefuseRinging();

    // platform::WaveWindow: how the sound devices and the codec reach this object.
    void WaveInData(platform::WaveIn& Device, platform::WaveHeader& Header) override;
    void WindowMessage(unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam) override;
    void DeviceChange() override;

  private:
    bool InCall() const;
    // What the step means to the windows.
    void StepRow(TSIPClient& Sender);
    // The public address STUN reported goes into the session description.
    void Announce(std::uint32_t Address);
    void MediaStop();
    // The settings' codec again after a call that spoke the other one.
    void RestoreCodec();
    // The outcome of a device change that came during a call, once the call is over.
    void ApplyPendingDeviceChange();
    // The attempt ended without a specialist taking it: result 3, the status text, the
    // missed-call mail and view 3.
    void Unavailable(TSIPClient& Sender);
    void WriteStatistic();
    void MailMissedCall();
    void ShowOk(const QString& text);
    void FramesView(int view);
    void CallBtnView(int view);
    // The floating window's call frame's view; -2 when unbound.
    int FloatingState() const;
    // Codec errors go where the user's support can read them: standard error and the log.
    void ErrorLine(const std::string& text);

    TSIPClient* fSIP = nullptr;
    TRTPClient* fRTP = nullptr;
    TRTCPClient* fRTCP = nullptr;
    TCodec* fPCMA = nullptr;
    TSTUNClient* fSTUN = nullptr;
    TCallStatistic* fCallStatistic = nullptr;
    bool fMediaRunning = false;
    // The call's media run in another codec than the settings'.
    bool fCallCodecSwitched = false;
    // A device change came during a call: its outcome for the call button waits for the end.
    bool fDeviceChangePending = false;
    // STUN answered during a call: its address waits for the call's end.
    bool fAddressPending = false;
    // A refusal is being shown: a pending device change waits for its end.
    bool fHoldDeviceChange = false;
    // Lets a box queued for after the step handler see whether this object still lives.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
