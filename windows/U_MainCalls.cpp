#include "windows/U_MainCalls.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Statistics.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "windows/SoundChannel.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

using namespace platform::literals;

namespace {

QString FromCp(const std::string& text) {
    return QString::fromStdString(platform::Cp1251ToUtf8(text));
}

QStringList DeviceNames(const std::vector<std::string>& names) {
    QStringList out;
    for (const auto& n : names)
        out << QString::fromStdString(n);
    return out;
}

} // namespace

int DelayBarFor(std::intptr_t delayMs) {
    if (delayMs <= 0) return -1;
    struct Row {
        std::intptr_t upTo;
        int bars;
    };
    static constexpr Row kRows[] = {{30, 5}, {50, 4}, {100, 3}, {200, 2}, {500, 1}};
    for (const auto& r : kRows)
        if (delayMs <= r.upTo) return r.bars;
    return 0;
}

std::string MissedCallSubject() {
    return std::string("Уведомление о пропущенном звонке."_cp);
}

std::string MissedCallBody(const std::string& agentID, const std::string& surname,
                           const std::string& givenName, const std::string& patronymic,
                           const std::string& serviceName, const std::string& phone) {
    return std::string("Уведомляем о пропущенном звонке от Пользователя."_cp) + "\n\r" +
           std::string("Агент: "_cp) + agentID + "\r" + std::string("ФИО: "_cp) + surname + " " +
           givenName + " " + patronymic + "\r" + std::string("Сервис: "_cp) + serviceName + "\r" +
           std::string("INSERTDATEПричина: Агент "_cp) + phone + std::string(" отклонил вызов."_cp);
}

// ---- binding ----

void TMainCalls::BindSIP(TSIPClient& SIP) {
    fSIP = &SIP;
    SIP.OnStep = [this](TSIPClient& s) { SIPStep(s); };
    SIP.OnStart = [this](TSIPClient& s) { SIPStart(s); };
    SIP.OnStop = [this](TSIPClient& s) { SIPStop(s); };
    SIP.OnSend = [this](TSIPClient& s) { SIPSend(s); };
    SIP.OnRecv = [this](TSIPClient& s) { SIPRecv(s); };
    SIP.OnOpen = [this](TSIPClient& s) { SIPOpen(s); };
    SIP.OnError = [this](TSIPClient& s) { SIPError(s); };
    SIP.OnRenegotiate = [this](TSIPClient& s) { SIPRenegotiate(s); };
}

void TMainCalls::BindSTUN(TSTUNClient& STUN) {
    fSTUN = &STUN;
    STUN.SetOnBind([this](TSTUNClient* s) { STUNBind(s); });
}

// ---- hooks ----

void TMainCalls::ShowOk(const QString& text) {
    if (Hooks.ShowOk) Hooks.ShowOk(text);
}
void TMainCalls::FramesView(int view) {
    if (Hooks.SetFrameViewBoth) Hooks.SetFrameViewBoth(view);
}
int TMainCalls::FloatingState() const {
    return Hooks.FloatingCallState ? Hooks.FloatingCallState() : -2;
}
void TMainCalls::CallBtnView(int view) {
    if (Hooks.SetCallBtnView) Hooks.SetCallBtnView(view);
}

// ---- placing a call ----

void TMainCalls::Dial(const QString& Number) {
    std::string number = platform::Utf8ToCp1251(Number.toStdString());
    LastDialedNumber.set(number);
    if (!fSIP) return;
    std::string id;
    {
        std::lock_guard lock(ServicesLock);
        int current = CurrentService.load();
        if (current >= 0 && static_cast<std::size_t>(current) < Services.size())
            id = Services[static_cast<std::size_t>(current)].IDSrvc;
    }
    fSIP->SetXServiceID(id);
    fSIP->Dial(number);
}

bool TMainCalls::CanDial() const {
    if (!fSIP) return false;
    switch (fSIP->Step()) {
    case csREGISTERED:
    case csCANCELED:
    case csRECVBYE:
        return true;
    default:
        return false;
    }
}

// ---- the steps ----

bool TMainCalls::InCall() const {
    if (!fSIP) return false;
    switch (fSIP->Step()) {
    case csINVITE:
    case csTRYING:
    case csRINGING:
    case csONLINE:
    case csRECVINVITE:
    case csCALLACCEPTED:
        return true;
    case csAUTH:
        return fSIP->Mode() == smCALL;
    default:
        return false;
    }
}

void TMainCalls::WriteStatistic() {
    if (!fCallStatistic) return;
    // The call's road goes on whatever became of its record; a failed post logs itself.
    try {
        fCallStatistic->write();
    } catch (const std::exception& e) {
        try {
            WriteLog(std::string("SENDSTATISTIC: the call record was not sent: ") + e.what());
        } catch (const std::exception&) {
        }
    }
}

void TMainCalls::MailMissedCall() {
    TUserProfile user = UserProfile.get();
    std::string phone = fSIP ? fSIP->Phone() : std::string();
    std::string body = MissedCallBody(AgentID.get(), user.Surname, user.GivenName, user.Patronymic,
                                      CallingServiceName.get(), phone);
    try {
        SendEmail(CallingServiceMail.get(), MissedCallSubject(), body);
    } catch (const std::exception&) {
        // A notice that did not go out is not the user's concern.
    }
}

void TMainCalls::SIPStep(TSIPClient& Sender) {
    StepRow(Sender);
    if (fAddressPending && fSTUN && !CallExists()) Announce(fSTUN->Address());
}

void TMainCalls::StepRow(TSIPClient& Sender) {
    TCallStatistic* stat = fCallStatistic;
    switch (Sender.Step()) {
    case csNONE:
        // Registration ended or the connection is gone: no call can go on.
        StopMedia();
        FramesView(-2);
        break;
    case csREGISTER:
    case csAUTH:
    case csTRYING:
    case csCALLREFUSED:
        break;
    case csREGISTERED: {
        // Registered means no call: media left running by a refused or failed call end here.
        StopMedia();
        int floating = FloatingState();
        if (floating >= -2 && floating <= 0) FramesView(0);
        WriteStatistic();
        if (Hooks.MessTimerEnabled) Hooks.MessTimerEnabled(true);
        ApplyPendingDeviceChange();
        break;
    }
    case csINVITE:
        if (stat) stat->fCallID = Sender.CallInfo();
        break;
    case csWRONG: {
        FramesView(-2);
        if (Hooks.ConnectTimerEnabled) Hooks.ConnectTimerEnabled(false);
        // The box waits for the user; the SIP receive thread that handed this step over must
        // not wait with it.
        std::weak_ptr<int> alive = fAlive;
        platform::GetMainThread().post([this, alive] {
            if (alive.expired()) return;
            ShowOk(QStringLiteral(
                u"Ошибка аутентификации на VoIP-сервере.\rОбратитесь в техподдержку."));
        });
        break;
    }
    case csRINGING:
        StartGetCallerName(Sender.Caller());
        CallBtnView(1);
        StartCalling();
        break;
    case csCANCEL:
        StopCalling();
        break;
    case csUNAVAILABLE:
        // Only a call can be unavailable; a refusal of anything else tells the user nothing.
        if (Sender.Mode() == smCALL) Unavailable(Sender);
        break;
    case csCANCELED:
        // Ended by the far side or on the way (487, 491) while the user still waited: to the
        // user that is a call nobody took, not a hang-up.
        if (Sender.Mode() == smCALL && !Sender.UserCancelled()) Unavailable(Sender);
        break;
    case csERROR: {
        StopCalling();
        // A call that ends in a server error has no view of its own to pass through: the
        // frames leave the dialling view for idle, once (each idle view posts the presence).
        bool dialling = Sender.Mode() == smCALL && FloatingState() == 1;
        // Back to the registered state as the user's hang-up would bring it, or the next call
        // could not be dialled until a new login; the nested row posts the record and leaves
        // the dialling view alone.
        if (Sender.Mode() == smCALL && Sender.Registered()) {
            Sender.SetStepValue(csREGISTERED);
            if (dialling && FloatingState() == 1) FramesView(0);
            break;
        }
        if (dialling) FramesView(0);
        ApplyPendingDeviceChange();
        break;
    }
    case csONLINE:
        StopCalling();
        FramesView(2);
        if (stat) {
            stat->fCallResult = 0;
            stat->UpdateStartTime();
        }
        break;
    case csSENDBYE:
        StopCalling();
        CallBtnView(4);
        break;
    case csRECVBYE:
        CallBtnView(4);
        WriteStatistic();
        ApplyPendingDeviceChange();
        break;
    case csRECVINVITE:
        if (stat) {
            stat->start(ExtractSipUser(Sender.Caller()), 0, std::string());
            stat->fCallID = Sender.CallInfo();
        }
        StartGetCallerName(Sender.Caller());
        if (Hooks.ShowIncomingCall) Hooks.ShowIncomingCall();
        break;
    case csCALLACCEPTED:
        FramesView(2);
        // The user has answered: from now on the microphone is heard, and with our answer
        // on its way the peer's media may be learnt.
        if (fPCMA) fPCMA->SetSendOpen(true);
        if (fMediaRunning && fRTCP) fRTCP->RTP()->StartLearning();
        break;
    case csRECVCANCEL:
        StopRinging();
        if (Hooks.CloseIncomingCall) Hooks.CloseIncomingCall();
        if (stat) stat->fCallResult = 4;
        FramesView(0);
        Sender.Cancel();
        break;
    }
}

void TMainCalls::Unavailable(TSIPClient& Sender) {
    if (fCallStatistic) fCallStatistic->fCallResult = 3;
    // Early media of the refused call end with it.
    StopMedia();
    {
        // Sound devices lost during the call take the button out of use only after its
        // view 3, which leads the frames back to idle; a disabled button ignores it.
        bool held = std::exchange(fHoldDeviceChange, true);
        if (Sender.Step() == csCANCELED) {
            // Back to idle as a refusal goes there: the nested row posts the record.
            if (Sender.Registered()) Sender.SetStepValue(csREGISTERED);
        } else {
            Sender.Cancel();
        }
        fHoldDeviceChange = held;
    }
    if (Hooks.SetStatusText) Hooks.SetStatusText(QStringLiteral(u"Номер временно недоступен"));
    StopCalling();
    MailMissedCall();
    CallBtnView(3);
    ApplyPendingDeviceChange();
}

void TMainCalls::ApplyPendingDeviceChange() {
    if (!fDeviceChangePending || fHoldDeviceChange) return;
    fDeviceChangePending = false;
    bool available = fPCMA && fPCMA->isAvaliable();
    if (!available) CallBtnView(-1);
    if (Hooks.CallBtnEnabled) Hooks.CallBtnEnabled(available);
}

bool TMainCalls::CallExists() const {
    if (!fSIP) return false;
    switch (fSIP->Step()) {
    case csCANCEL:
    case csSENDBYE:
        return true;
    default:
        return InCall();
    }
}

void TMainCalls::HangUp() {
    if (!fSIP || !CallExists()) return;
    platform::Quietly([&] { fSIP->Cancel(); });
}

bool TMainCalls::RefuseRinging() {
    if (!fSIP || fSIP->Step() != csRECVINVITE) return false;
    platform::Quietly([&] { fSIP->Cancel(); });
    StopMedia();
    if (Hooks.CloseIncomingCall) Hooks.CloseIncomingCall();
    StopRinging();
    return true;
}

// ---- media ----

void TMainCalls::SIPStart(TSIPClient& Sender) {
    auto target = ParseMediaTarget(Sender.RemoteSDP());
    if (!target || !fRTCP || !fPCMA) return;
    StopMedia();
    // The call may speak our other codec when the caller offered only that one; the settings'
    // codec comes back when its media stop.
    if (Sender.CallCodec() != fPCMA->codecType()) {
        fPCMA->ChangeCodec(Sender.CallCodec());
        fCallCodecSwitched = true;
    }
    // A start that fails from here on leaves no media whose stop would bring it back.
    struct TRestore {
        TMainCalls& calls;
        ~TRestore() {
            if (!calls.fMediaRunning) calls.RestoreCodec();
        }
    } restore{*this};
    fRTCP->Start(Sender.UserID(), target->Address, target->Port);
    fPCMA->Listen(kCodecEvent, fRTCP);
    // A peer that only sends (or wants nothing) gets nothing from the start.
    auto audio = ParseAudio(Sender.RemoteSDP());
    fPCMA->SetNoSend(!audio || !audio->Receives());
    fRTCP->RTP()->SetPeerSends(audio && audio->Sends());
    fPCMA->OpenIn();
    fMediaRunning = true;
    fRTCP->Enter();
    // An outgoing call speaks from the start of its media, which the answer's description
    // started, so its peer is learnt from now on; an incoming one only once the user has
    // answered (the facade starts every call with the gate shut), and nothing is learnt
    // while it rings.
    switch (Sender.Step()) {
    case csINVITE:
    case csAUTH:
    case csTRYING:
    case csRINGING:
        fPCMA->SetSendOpen(true);
        fRTCP->RTP()->StartLearning();
        break;
    default:
        break;
    }
}

void TMainCalls::SIPStop(TSIPClient&) {
    StopMedia();
}

void TMainCalls::StopMedia() {
    if (fMediaRunning)
        MediaStop();
    else
        RestoreCodec();
}

void TMainCalls::RestoreCodec() {
    if (fCallCodecSwitched && fPCMA && fSIP) fPCMA->ChangeCodec(fSIP->LocalCodec());
    fCallCodecSwitched = false;
}

void TMainCalls::MediaStop() {
    fMediaRunning = false;
    // A report that could not go out is stored in the socket object; the sound stops anyway.
    try {
        if (fRTCP) fRTCP->Leave();
    } catch (const platform::SilentAbort&) {
    }
    if (fPCMA) fPCMA->Close();
    RestoreCodec();
}

void TMainCalls::SIPRenegotiate(TSIPClient& Sender) {
    auto audio = ParseAudio(Sender.RemoteSDP());
    if (!audio || !fRTCP || !fPCMA) return;
    if (!fMediaRunning) {
        // A call whose first description named nowhere to send starts its media with the
        // first one that does; it is answered, so it speaks and learns its peer at once.
        if (!audio->Reachable() || Sender.Step() != csONLINE) return;
        SIPStart(Sender);
        if (!fMediaRunning) return;
        fPCMA->SetSendOpen(true);
        fRTCP->RTP()->StartLearning();
        return;
    }
    // Only the targets move: the socket, the SSRC and the sequence go on, with no goodbye.
    // A description that names nowhere to send leaves them where they were.
    if (audio->Reachable()) fRTCP->RTP()->Renegotiate(audio->Address, audio->Port);
    fRTCP->RTP()->SetPeerSends(audio->Sends());
    fPCMA->SetNoSend(!audio->Receives());
}

// ---- the SIP log ----

void TMainCalls::SIPSend(TSIPClient& Sender) {
    try {
        LogClientRequest(Sender.Send());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvo3: the log cannot be written: %s\n", e.what());
    }
}

void TMainCalls::SIPRecv(TSIPClient& Sender) {
    try {
        LogServerAnswer(Sender.Head());
        if (Sender.Data().starts_with("OPTIONS ")) LogServerAnswer(Sender.Data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvo3: the log cannot be written: %s\n", e.what());
    }
}

void TMainCalls::SIPOpen(TSIPClient&) {}

void TMainCalls::SIPError(TSIPClient&) {
    // Whatever sounded for the call that the lost connection ended stops with it.
    StopCalling();
    if (Hooks.CloseIncomingCall) Hooks.CloseIncomingCall();
}

void TMainCalls::STUNBind(TSTUNClient* Sender) {
    if (!Sender || !fSIP) return;
    // The call under way keeps the description it was set up with; the new address is
    // announced from its end on.
    if (CallExists()) {
        fAddressPending = true;
        return;
    }
    Announce(Sender->Address());
}

void TMainCalls::Announce(std::uint32_t Address) {
    fAddressPending = false;
    // Forgotten since (a new connect asks afresh): nothing learnt is left to announce.
    if (Address == 0) return;
    std::uint16_t port = fRTP ? fRTP->Port() : kRTPPort;
    // The codec of the settings, not the one a call may be speaking.
    fSIP->SetLocal(AddressToText(Address), port, fSIP->LocalCodec());
}

// ---- codec and devices ----

void TMainCalls::ErrorLine(const std::string& text) {
    std::fprintf(stderr, "%s\n", platform::Cp1251ToUtf8(text).c_str());
    try {
        WriteLog(text);
    } catch (const std::exception&) {
    }
}

void TMainCalls::WMCodecEvent(std::uintptr_t WParam, std::intptr_t LParam) {
    switch (WParam) {
    case cePayload: {
        int bars = DelayBarFor(LParam);
        if (bars >= 0 && Hooks.DelayBarPosition) Hooks.DelayBarPosition(bars);
        break;
    }
    case cePlayError:
        ErrorLine(std::string("Ошибка Windows #"_cp) + std::to_string(LParam));
        break;
    case ceSent240:
        if (LParam != 252) ErrorLine(std::string("Ошибка "_cp) + std::to_string(LParam));
        break;
    default:
        break;
    }
}

void TMainCalls::WMCallerInfo(bool) {
    TUserProfile caller = CallerProfile.get();
    if (Hooks.SetCallerInfo)
        Hooks.SetCallerInfo(
            FromCp(caller.Surname + " " + caller.GivenName + " " + caller.Patronymic),
            FromCp(caller.Organization));
}

void TMainCalls::MMWimData(platform::WaveIn& Device, platform::WaveHeader& Header) {
    // Every captured buffer goes through the codec, which sends it (when the call's gate is
    // open) and queues the buffer again.
    if (fPCMA) fPCMA->WaveInMessage(Device, Header);
}

void TMainCalls::WMDeviceChange() {
    if (!fPCMA) return;
    fPCMA->CheckDevices();
    bool available = fPCMA->isAvaliable();
    // A call in progress keeps its button, so that it can still be hung up; the button
    // follows the devices once the call is over.
    bool inCall = InCall();
    if (available) {
        if (Hooks.SetDeviceLists)
            Hooks.SetDeviceLists(DeviceNames(fPCMA->WaveOutList()),
                                 DeviceNames(fPCMA->WaveInList()));
        if (inCall) {
            fDeviceChangePending = true;
            return;
        }
        if (Hooks.CallBtnEnabled) Hooks.CallBtnEnabled(true);
        CallBtnView(0);
    } else {
        if (inCall) {
            fDeviceChangePending = true;
        } else {
            CallBtnView(-1);
            if (Hooks.CallBtnEnabled) Hooks.CallBtnEnabled(false);
        }
        ShowOk(QStringLiteral(u"аудиоустройство не готово"));
    }
}

// ---- sounds ----

void TMainCalls::StartRinging() {
    SoundChannel().Play(QStringLiteral("INCALL"), true);
}
void TMainCalls::StopRinging() {
    SoundChannel().Stop();
}
void TMainCalls::StartCalling() {
    SoundChannel().Play(QStringLiteral("OUTCALL"), true);
}
void TMainCalls::StopCalling() {
    SoundChannel().Stop();
}

// ---- platform::WaveWindow ----

void TMainCalls::WaveInData(platform::WaveIn& Device, platform::WaveHeader& Header) {
    MMWimData(Device, Header);
}
void TMainCalls::WindowMessage(unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam) {
    if (Msg == kCodecEvent) WMCodecEvent(WParam, LParam);
}
void TMainCalls::DeviceChange() {
    WMDeviceChange();
}
