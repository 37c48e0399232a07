#include "windows/U_MainSession.h"

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/Presence.h"
#include "service/SendRequest.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/RTP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "windows/Dispatch.h"
#include "windows/QtClientUi.h"
#include "windows/UTCLStringGrid.h"
#include "windows/U_Main.h"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

using platform::Quietly;

namespace {

bool Dotted(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A name looked up on a thread of its own. The thread touches nothing but this record, so it
// may outlive the program's windows; the GUI thread picks the answer up from it.
struct TLookup {
    std::string host;
    std::atomic<bool> done{false};
};

// The self-pipe of the signals that end the program: the handler only writes the number.
int gSignalPipe[2] = {-1, -1};

void OnEndSignal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe already holds a request to end: this one may go.
    if (gSignalPipe[1] >= 0 && ::write(gSignalPipe[1], &b, 1) < 0) b = 0;
    errno = saved;
}

} // namespace

struct TMainSessionLookups {
    std::vector<std::pair<std::shared_ptr<TLookup>, std::function<void()>>> pending;
};

TMainSession::TMainSession(TMainFrm& main) : fMain(main) {
    fRetry.setSingleShot(true);
    connect(&fRetry, &QTimer::timeout, this, [this] { RunDispatch([this] { Retry(); }); });
}

TMainSession::~TMainSession() {
    StopWorkers();
    if (fSignals) {
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            std::signal(s, SIG_DFL);
    }
}

int TMainSession::SipRetryPause() const {
    if (fRetryIndex < 0) return 0;
    constexpr int last = static_cast<int>(std::size(kSipRetrySeconds)) - 1;
    return kSipRetrySeconds[std::min(fRetryIndex, last)] * RetrySecondMs;
}

bool TMainSession::InCall() const {
    return fMain.Calls.MediaRunning() || fMain.Calls.CallExists();
}

// ---- the timers ----

void TMainSession::ConnectTimerTimer() {
    if (fMain.fInFormShow) return;
    if (fMain.Online()) {
        // While only the SIP server is away its own retries bring it back; the agent server's
        // session stands and needs no new login.
        if (fMain.FrameView() == -2 && fRetryIndex < 0) {
            Reconnect();
            return;
        }
        // The frames left the offline view without a reconnect (a call's end, a "registered"
        // step): the session goes on, and so does the poll a fetch may have left off
        // meanwhile. A fetch still running sees the timer on and leaves it to its own end.
        if (std::exchange(fWentOffline, false) && LoggedIn && !fBlocked &&
            fMain.FrameView() != -2) {
            // The SIP connection died while offline, and its retry was refused then: the idle
            // view would stand over a dead registration until the hourly re-login.
            if (fMain.SIP && !fMain.SIP->Registered()) {
                Reconnect();
                return;
            }
            fMain.MessTimer->SetEnabled(true);
        }
        return;
    }
    fMain.MessTimer->SetEnabled(false);
    fMain.SetBothFrames(-2);
    // Back online the whole session is renewed, the agent server's too.
    DisarmSipRetry();
    fWentOffline = true;
}

void TMainSession::Watch() {
    // Names looked up meanwhile go to the operation that waited for them; what runs then may
    // look up again or end the waiting altogether.
    std::vector<std::function<void()>> ready;
    if (fLookupState) {
        auto& pending = fLookupState->pending;
        for (auto it = pending.begin(); it != pending.end();) {
            if (!it->first->done.load()) {
                ++it;
                continue;
            }
            ready.push_back(std::move(it->second));
            it = pending.erase(it);
        }
    }
    for (auto& then : ready)
        RunDispatch(then);
    TSIPClient* sip = fMain.SIP.get();
    if (!sip) return;
    if (KeepAlive.Poll(*sip, NowMs())) return; // the reader reports the loss
    if (fMain.fInFormShow || !LoggedIn || !sip->Registered() || sip->Receiving()) return;
    if (fMain.FrameView() == -2) return;
    // The SIP server closed the connection without a word: as any other loss.
    fMain.SetBothFrames(-2);
    ArmSipRetry();
}

void TMainSession::RegisterTimerTimer() {
    if (!LoggedIn || fBlocked || AgentID.get().empty()) return;
    if (InCall()) {
        // Renewing now would close the connection the call's BYE and answers travel on.
        fReloginPending = true;
        return;
    }
    fReloginPending = false;
    SipLogin(true);
}

void TMainSession::ConformRegTimer() {
    if (!LoggedIn) return;
    if (fConformRegDone && !fConformRegDone->load()) return; // one check at a time
    auto done = std::make_shared<std::atomic<bool>>(false);
    fConformRegDone = done;
    std::string agent = AgentID.get();
    std::uint64_t generation = fGeneration;
    fConformReg = std::jthread([this, agent, done, generation](std::stop_token st) {
        platform::RunGuarded([&] {
            std::int32_t r = ConformRegistration(agent, st);
            platform::GetMainThread().send(
                [this, r, generation] { RunDispatch([&] { ConformRegResult(generation, r); }); },
                st);
        });
        done->store(true);
    });
}

void TMainSession::ConformRegResult(std::uint64_t generation, int result) {
    // A check that began before a log-out or a reconnect speaks of a session that is gone.
    if (generation != fGeneration || !LoggedIn) return;
    if (result == 1) {
        fBlocked = true;
        fReloginPending = false;
        DisarmSipRetry();
        fMain.SetBothFrames(-2);
        if (fMain.Hooks.SetCallStatusText)
            fMain.Hooks.SetCallStatusText(QStringLiteral("Обнаружена другая регистрация"));
        fMain.ConnectTimer->SetEnabled(false);
    } else if (result == 2) {
        // The next connection check renews the whole session.
        DisarmSipRetry();
        fMain.SetBothFrames(-2);
        if (fMain.Hooks.SetCallStatusText)
            fMain.Hooks.SetCallStatusText(QStringLiteral("Ошибка регистрации. Восстанавливаю"));
    }
}

// ---- reconnect and SIP login ----

void TMainSession::Reconnect() {
    NewGeneration();
    fWentOffline = false;
    DisarmSipRetry();
    fReloginPending = false;
    fMain.RestoreFromtray = false;
    fMain.Calls.RefuseRinging();
    TSIPClient& sip = *fMain.SIP;
    if (sip.Step() == csREGISTER) {
        Quietly([&] { sip.Cancel(); });
        fMain.Calls.StopMedia();
    } else if (sip.Registered()) {
        Quietly([&] { sip.SetStepValue(csREGISTERED); });
        Quietly([&] { sip.Logout(); });
        if (fMain.RemoteType == 1) fMain.RemoteRefresh();
    }
    CancelAgentSession();
    fMain.FormShow();
}

struct TMainSession::TConnectAttempt {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

bool TMainSession::SipConnecting() const {
    return std::any_of(fConnects.begin(), fConnects.end(),
                       [](const auto& c) { return !c->done->load(); });
}

void TMainSession::SipLogin(bool hourly) {
    if (!fMain.SIP) return;
    std::string host = SipServerHost;
    auto login = [this, hourly] {
        ++fSipLogins;
        RenewPublicAddress(hourly);
        // An earlier connect still on its way is given up: only the newest one counts.
        for (auto& c : fConnects)
            c->thread.request_stop();
        std::erase_if(fConnects, [](const auto& c) { return c->done->load(); });
        std::uint64_t generation = fGeneration, attempt = ++fConnectAttempt;
        std::uint32_t addr = ResolveHost(SipServerHost);
        std::uint16_t port = fMain.SipServerPort();
        int timeout = fMain.SIP->ConnectTimeoutMs;
        std::weak_ptr<int> alive = fAlive;
        auto c = std::make_unique<TConnectAttempt>();
        c->thread = std::jthread([=, this, done = c->done](std::stop_token st) {
            auto socket =
                std::make_shared<TConnectedSocket>(ConnectStream(addr, port, timeout, st));
            // Only posted, never waited for: this thread may be joined from the GUI thread.
            // A hand-back that never runs closes its socket as it goes.
            if (!st.stop_requested())
                platform::GetMainThread().post([=, this] {
                    if (alive.expired()) return;
                    RunDispatch([&] { SipConnected(generation, attempt, hourly, *socket); });
                });
            done->store(true);
        });
        fConnects.push_back(std::move(c));
    };
    if (Dotted(host) || host.empty()) {
        login();
        return;
    }
    std::uint64_t generation = fGeneration;
    LookUp(host, [this, generation, login] {
        if (generation == fGeneration && LoggedIn) login();
    });
}

void TMainSession::SipConnected(std::uint64_t generation, std::uint64_t attempt, bool hourly,
                                TConnectedSocket& socket) {
    // A log-out, reconnect, exit or newer attempt since: the connection is closed unused.
    if (generation != fGeneration || attempt != fConnectAttempt || !LoggedIn || fBlocked ||
        !fMain.SIP)
        return;
    if (hourly && InCall()) {
        // Renewing now would close the connection the call's BYE and answers travel on.
        fReloginPending = true;
        return;
    }
    TSIPClient& sip = *fMain.SIP;
    std::string agent = AgentID.get();
    sip.SetServerPort(fMain.SipServerPort());
    KeepAlive.Reset();
    bool failed = socket.fd < 0;
    if (failed) {
        // As a connect that failed in place: the old connection does not stay behind it.
        Quietly([&] { sip.Close(); });
    } else {
        try {
            sip.Login(agent, SipServerHost, agent, UserPassword.get(), socket);
        } catch (const platform::SilentAbort&) {
            failed = true;
        }
    }
    // No connection, or none that a REGISTER could go out on: offline, and again later.
    if (failed || !sip.Opened()) {
        fMain.SetBothFrames(-2);
        ArmSipRetry();
    }
}

void TMainSession::RenewPublicAddress(bool hourly) {
    if (InCall()) return;
    // The hourly renewal is the same network: the address learnt stays announced until a
    // new answer replaces it, so a call placed meanwhile is reached there. After an offline
    // spell the old address may be stale and is not announced any more.
    if (!hourly) {
        if (fMain.STUN) fMain.STUN->Forget();
        // The settings' codec, not the one a call may have left in the codec facade.
        if (fMain.SIP && fMain.RTP)
            fMain.SIP->SetLocal("", fMain.RTP->Port(), fMain.SIP->LocalCodec());
    }
    AskStun(fStunHosts);
}

void TMainSession::LookUp(const std::string& host, std::function<void()> then) {
    if (!fLookupState) fLookupState = std::make_unique<TMainSessionLookups>();
    auto lookup = std::make_shared<TLookup>();
    lookup->host = host;
    fLookupState->pending.emplace_back(lookup, std::move(then));
    std::thread([lookup] {
        platform::RunGuarded([&] { LookUpHost(lookup->host); });
        lookup->done.store(true);
    }).detach();
}

void TMainSession::AskStun(const std::vector<std::string>& hosts) {
    if (&hosts != &fStunHosts) fStunHosts = hosts;
    for (const std::string& host : hosts) {
        if (host.empty()) continue;
        auto ask = [this, host] {
            if (fMain.STUN) Quietly([&] { fMain.STUN->Request(host); });
        };
        if (Dotted(host))
            ask();
        else
            LookUp(host, ask);
    }
}

void TMainSession::ArmSipRetry() {
    if (!LoggedIn || fBlocked || fWentOffline) return;
    if (fRetryIndex < 0) fRetryIndex = 0;
    if (!fRetry.isActive()) fRetry.start(SipRetryPause());
}

void TMainSession::DisarmSipRetry() {
    fRetryIndex = -1;
    fRetry.stop();
}

void TMainSession::Retry() {
    if (!LoggedIn || fBlocked || fRetryIndex < 0) {
        DisarmSipRetry();
        return;
    }
    ++fRetryIndex;
    if (fMain.fInFormShow || !fMain.Online() || InCall()) {
        fRetry.start(SipRetryPause());
        return;
    }
    SipLogin();
    if (fRetryIndex >= 0 && !fRetry.isActive()) fRetry.start(SipRetryPause());
}

void TMainSession::SIPStep(TSIPClient& Sender) {
    TSIPStep step = Sender.Step();
    switch (step) {
    case csWRONG:
        // Offline and disarmed before the box opens: while it waits for the user no round of
        // the connection check may log in again.
        fBlocked = true;
        fReloginPending = false;
        DisarmSipRetry();
        fMain.SetBothFrames(-2);
        fMain.ConnectTimer->SetEnabled(false);
        break;
    case csREGISTERED:
        if (Sender.Mode() == smLOGIN) DisarmSipRetry();
        break;
    case csERROR:
        if (Sender.Mode() == smLOGIN) {
            QTimer::singleShot(0, this, [this] {
                fMain.SetBothFrames(-2);
                ArmSipRetry();
            });
        }
        break;
    case csNONE:
        // The connection is gone; our own unregistration ends this way too.
        if (Sender.Mode() != smLOGOUT) ArmSipRetry();
        break;
    default:
        break;
    }
    if (fReloginPending && step != csREGISTER) {
        // Runs after the call handling has seen this step, so a call that ends here counts
        // as ended.
        QTimer::singleShot(0, this, [this] {
            if (!fReloginPending || InCall() || !LoggedIn || fBlocked) return;
            fReloginPending = false;
            RunDispatch([this] { SipLogin(true); });
        });
    }
}

void TMainSession::LoginDone() {
    fMain.ConnectTimer->SetEnabled(!fBlocked);
    fMain.RegisterTimer->SetEnabled(true);
    fMain.ConformReg->SetEnabled(true);
    fMain.MessTimer->SetEnabled(true);
}

// ---- log-out, exit, end of the desktop session ----

void TMainSession::EndCall() {
    if (!fMain.SIP || !InCall()) return;
    if (fMain.Calls.RefuseRinging()) return;
    Quietly([&] { fMain.SIP->Cancel(); });
    // The media end now (RTCP BYE, nothing sent after it), not at the BYE's answer, which a
    // program that is ending would not wait for.
    fMain.Calls.SIPStop(*fMain.SIP);
}

void TMainSession::Logout() {
    TMainFrm& m = fMain;
    NewGeneration();
    bool loginOpen = m.Hooks.LoginFrmVisible && m.Hooks.LoginFrmVisible();
    if (!LogoutDone)
        RememberLogin = !SettingsIni->ReadBool("login", "ShowLoginForm", false);
    else
        RememberLogin = m.Hooks.PassCheck && m.Hooks.PassCheck();
    LogoutDone = true;
    // What the user is typing into an open login window stays.
    if (m.Hooks.SetLoginFields && !loginOpen) {
        if (RememberLogin)
            m.Hooks.SetLoginFields(true, FromCp1251(LoginID.get()), FromCp1251(UserPassword.get()));
        else
            m.Hooks.SetLoginFields(false, QString(), QString());
    }
    m.ConnectTimer->SetEnabled(false);
    m.RegisterTimer->SetEnabled(false);
    m.ConformReg->SetEnabled(false);
    m.MessTimer->SetEnabled(false);
    DisarmSipRetry();
    fReloginPending = false;
    fBlocked = false;
    fWentOffline = false;
    EndCall();
    if (m.Hooks.CloseButtonFrm) m.Hooks.CloseButtonFrm();
    LoggedIn = false;
    m.StopMessagesThread();
    StopWorkers();
    ClearAbonents();
    ClearConversations();
    if (m.Hooks.FreeServicesGrid) m.Hooks.FreeServicesGrid();
    m.RestoreFromtray = false;
    SettingsIni->WriteBool("login", "ShowLoginForm", true);
    CancelAgentSession();
    // A registration still on its way is cut off with its connection, so nothing stays
    // registered behind the log-out.
    if (m.SIP->Registered())
        Quietly([&] { m.SIP->Logout(); });
    else
        Quietly([&] { m.SIP->Close(); });
    m.hide();
    m.FormHide();
    CurrentService = 0;
    PreviousService = -3;
    m.DialogRE->ClearCells();
    m.DialogRE->SetRowCount(1);
    if (m.Hooks.SetActionType) m.Hooks.SetActionType(true);
    m.show();
    if (m.fInFormShow) {
        // The running sequence stops at its next step; a new one follows it, unless the
        // login window it waits on is the one this log-out would open.
        if (!loginOpen) m.fLoginAfterSequence = true;
        return;
    }
    m.FormShow();
}

void TMainSession::Exit() {
    TMainFrm& m = fMain;
    if (m.fEnding) return;
    NewGeneration();
    EndCall();
    m.StopMessagesThread();
    m.Ic(2, QIcon());
    m.SaveWindowState(true);
    // The window keeps its state: un-maximised now, it would still have the maximised
    // rectangle when its place is saved, since the window manager answers later; while it
    // stays maximised the normal window's place is at hand.
    m.Terminate();
}

void TMainSession::CancelAgentSession() {
    // A presence post still on its way or waiting speaks for the session that ends here: it
    // is stopped, so that nothing of it reaches the server after the session's end.
    StopPresencePosts();
    CancelLogin(ConnectionID.get());
    StartPresencePosts();
}

void TMainSession::LeaveServers() {
    TMainFrm& m = fMain;
    EndCall();
    Quietly([&] { m.SIP->Cancel(); });
    Quietly([&] { m.SIP->Logout(); });
    if (ConnectionID.get().empty() || !m.Online()) return;
    // An agent server that does not answer must not hold the end of the program: the request
    // goes out, its answer is waited for a short while only.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string id = ConnectionID.get();
    std::jthread cancel([id, done](std::stop_token st) {
        platform::RunGuarded([&] { CancelLogin(id, st); });
        done->store(true);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CancelLoginWaitMs);
    while (!done->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.request_stop();
}

void TMainSession::StopWorkers() {
    if (fConformReg.joinable()) {
        fConformReg.request_stop();
        fConformReg.join();
    }
    fConformRegDone.reset();
    // A connect looks at its stop request every moment and never waits for this thread.
    for (auto& c : fConnects)
        c->thread.request_stop();
    fConnects.clear();
    // Look-ups cannot be interrupted; their answers are simply no longer awaited.
    fLookupState.reset();
}

void TMainSession::SecondStart() {
    TMainFrm& m = fMain;
    if (m.Hooks.LoginFrmVisible && m.Hooks.LoginFrmVisible()) {
        if (m.Hooks.LoginFrmToFront) m.Hooks.LoginFrmToFront();
        return;
    }
    if (LoggedIn && m.Hooks.SetButtonFrmHidden) {
        m.TrayClick = false;
        m.Hooks.SetButtonFrmHidden(false);
        return;
    }
    // Neither logged in nor asking for it (offline): the main window is what there is.
    m.showNormal();
    m.raise();
    m.activateWindow();
}

void TMainSession::WatchSignals() {
    if (fSignals) return;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    fSignals = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(fSignals, &QSocketNotifier::activated, this, [this] {
        unsigned char b = 0;
        while (::read(gSignalPipe[0], &b, 1) == 1)
            RunDispatch([&] { SignalExit(b); });
    });
    struct sigaction sa {};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &sa, nullptr);
}

void TMainSession::SignalExit(int) {
    fMain.FShutDown = true;
    Exit();
}
