// The session through a long day, in-process against the stand-in agent server and kamailio:
// a SIP server that is away or restarts, a SIP connection that goes silent, refused SIP
// credentials, the registration check's results that come late or during a login, the
// hourly re-login, a log-out during the login, a second start, the end by a signal, many
// log-outs in a row, and the network going away inside a namespace of the test's own.
#include "tests/windows/mainwin/FreeAudio.h"
#include "tests/windows/mainwin/StandinPeers.h"

#include "platform/CodePage.h"
#include "platform/Connectivity.h"
#include "platform/WaveFile.h"
#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/SendRequest.h"
#include "telephony/SIP.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/SipPeers.h"
#include "ui_U_Sms.h"
#include "windows/SoundChannel.h"
#include "windows/U_Conversation.h"
#include "windows/U_Main.h"
#include "windows/U_MainCallsSdp.h"
#include "windows/U_Sms.h"

#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mainwintest;
using testsupport::TempDir;

namespace {

int Count(const std::vector<agentserver::Request>& requests, const std::string& keyword) {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const auto& r) { return r.keyword == keyword; }));
}

std::vector<std::string> Keywords(const std::vector<agentserver::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.keyword);
    return out;
}

int Occurrences(const std::string& text, const std::string& mark) {
    int n = 0;
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        ++n;
    return n;
}

// Sends sig to pid and to every process below it (kamailio's workers answer on their own).
void SignalTree(pid_t pid, int sig) {
    std::vector<pid_t> children;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
            if (child <= 0) continue;
            std::string stat = testsupport::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
                children.push_back(child);
        }
        ::closedir(d);
    }
    ::kill(pid, sig);
    for (pid_t c : children)
        SignalTree(c, sig);
}

// The requests the client sent, as the SIP log holds them: "REGISTER" for a registration,
// "UNREGISTER" for its end, or the method.
std::vector<std::string> SentRequests(const std::string& log) {
    std::vector<std::string> out;
    const std::string mark = platform::Utf8ToCp1251("ЗАПРОС КЛИЕНТА") + "\n\r";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        std::size_t start = at + mark.size();
        std::size_t blank = log.find(' ', start);
        if (blank == std::string::npos || log.compare(blank, 5, " sip:") != 0) continue;
        std::string method = log.substr(start, blank - start);
        if (method == "REGISTER") {
            std::size_t end = log.find("\r\n\r\n", start);
            if (log.substr(start, end - start).find("Expires: 0\r\n") != std::string::npos)
                method = "UNREGISTER";
        }
        out.push_back(method);
    }
    return out;
}

bool RunCommand(const std::vector<std::string>& argv) {
    testsupport::Process p(argv);
    return p.wait(10s) == 0;
}

bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return RunCommand(args);
}

// Moves this test's process into a network namespace of its own (the threads and programs it
// starts from here on follow), with loopback up and a veth link carrying a default route, so
// the computer counts as online until the test removes that route. Root only.
bool EnterOwnNetwork(std::string& why) {
    if (::geteuid() != 0 || !testsupport::HaveCommand("ip")) {
        why = "network namespaces need root and iproute2";
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = "no network namespace: " + std::string(std::strerror(errno));
        return false;
    }
    bool ok = Ip({"link", "set", "lo", "up"}) &&
              Ip({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}) &&
              Ip({"addr", "add", "10.77.0.1/24", "dev", "uplink0"}) &&
              Ip({"link", "set", "uplink1", "up"}) && Ip({"link", "set", "uplink0", "up"}) &&
              Ip({"route", "add", "default", "via", "10.77.0.2", "dev", "uplink0"});
    if (!ok) why = "the namespace's links could not be made";
    return ok;
}

int Entries(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A SIP server whose kernel drops the SYN of every further connect, as a firewall that drops
// packets does: its listening socket's queue is full with one connection never accepted, so
// a connect to it waits until its time limit. Accepting that one lets the next SYN through.
class SilentSipServer {
  public:
    SilentSipServer() {
        fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fListen, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fListen, 0) != 0 ||
            ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        fPort = ntohs(a.sin_port);
        fFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fFiller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fPort = 0;
    }
    ~SilentSipServer() {
        for (int fd : {fFiller, fListen})
            if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const { return fPort; }

  private:
    int fListen = -1, fFiller = -1;
    std::uint16_t fPort = 0;
};

// The main window with recorders in the other windows' places; the peers come from the test.
class Session : public testing::Test {
  protected:
    void SetUp() override {
        if (!HaveKamailio()) GTEST_SKIP() << "kamailio or php is not installed";
        qputenv("KALVO_SOUND", "wav");
        std::filesystem::current_path(dir.path());
        SetLogFileName(dir.file("log.txt"));
        boxes.setInterval(20);
        QObject::connect(&boxes, &QTimer::timeout, [this] {
            if (!SmsFrm || !SmsFrm->isVisible() || SmsFrm->Text().isEmpty()) return;
            if (shown.empty() || shown.back() != SmsFrm->Text() || !boxOpen) {
                shown.push_back(SmsFrm->Text());
                boxOpen = true;
                if (onBox) onBox();
            }
            if (answerBoxes) {
                boxOpen = false;
                SmsFrm->ui->OkBtn->click();
            }
        });
        boxes.start();
    }
    void TearDown() override {
        boxes.stop();
        frm.reset();
        LoggedIn = false;
        MainDestroying = false;
    }

    void Make(agentserver::Server& agent, std::uint16_t sipPort, bool showLoginForm = false) {
        WriteSettings(dir.path().string(), agent.Root(), sipPort, showLoginForm);
        frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
        auto& h = frm->Hooks;
        h.SetFrameView = [this](int v) { mainViews.push_back(v); };
        h.ButtonSetFrameView = [this](int v) { views.push_back(v); };
        h.ButtonCallState = [this] { return views.empty() ? -1 : views.back(); };
        h.SetCallStatusText = [this](const QString& t) { statusTexts.push_back(t); };
        h.LoginFrmVisible = [this] { return loginOpen; };
        h.LoginFrmToFront = [this] { ++loginToFront; };
        h.ShowLoginForm = [this] {
            ++loginWindowShown;
            if (!UserAuth(kLogin, kPassword)) return false;
            LoginID.set(kLogin);
            UserPassword.set(kPassword);
            return true;
        };
        h.ShowButtonFrm = [this] { ++buttonShown; };
        h.SetButtonFrmHidden = [this](bool hidden) { floatingHidden.push_back(hidden); };
        h.IsInternetConnected = [this] { return online(); };
        frm->SplashMs = 50;
        frm->Session.RetrySecondMs = 20;
        frm->FormCreate();
        MoveCallAudioToFreePorts(*frm);
    }

    bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
        return QTest::qWaitFor(cond, ms);
    }
    // Logged in with the stored credentials, registered at sip and idle.
    void StartRegistered(agentserver::Server& agent, SipServer& sip) {
        ASSERT_TRUE(sip.ready(30s));
        Make(agent, sip.port());
        frm->FormShow();
        ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    }
    bool Idle() { return !views.empty() && views.back() == 0; }
    // Registered at the SIP server with the idle view shown.
    bool RegisteredAndIdle(SipServer& sip) {
        return WaitFor([&] { return sip.registered(kAgentID) && Idle(); });
    }
    bool StatusShown(const QString& text) const {
        return std::find(statusTexts.begin(), statusTexts.end(), text) != statusTexts.end();
    }
    // The hourly re-login's turn comes and no SIP login follows it.
    void ExpectNoHourlyRelogin() {
        int logins = frm->Session.SipLogins();
        frm->RegisterTimerTimer();
        EXPECT_EQ(frm->Session.SipLogins(), logins);
    }

    TempDir dir;
    std::unique_ptr<TMainFrm> frm;
    QTimer boxes;
    bool answerBoxes = true, boxOpen = false;
    std::function<void()> onBox;
    std::function<bool()> online = [] { return true; };
    std::vector<QString> shown, statusTexts;
    std::vector<int> mainViews, views;
    std::vector<bool> floatingHidden;
    bool loginOpen = false;
    int loginToFront = 0, loginWindowShown = 0, buttonShown = 0;
};

// No SIP server at the first login: the offline view, not "connecting" for an hour; SIP
// logins alone follow with a growing pause, the agent server's session stands; once the
// server is up the client registers without a new USERAUTH. A restart of the server later is
// the same road, and no idle view shows while it is down.
TEST_F(Session, SipServerAwayRetriesAloneWithGrowingPauseAndRegistersOnItsReturn) {
    agentserver::Server agent;
    SipServer sip{SipServer::Down{}};
    Make(agent, sip.port());
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    // The connect fails on its worker; the offline view follows its hand-back.
    ASSERT_TRUE(WaitFor([&] { return !views.empty() && views.back() == -2; }));
    const int unit = frm->Session.RetrySecondMs;
    std::vector<int> pauses;
    for (int logins = 1; logins <= 6; ++logins) {
        ASSERT_TRUE(WaitFor([&] { return frm->Session.SipLogins() >= logins; }));
        pauses.push_back(frm->Session.SipRetryPause() / unit);
        // The connection check leaves the agent server's session alone meanwhile.
        frm->ConnectTimerTimer();
    }
    EXPECT_EQ(pauses, (std::vector<int>{5, 10, 20, 40, 60, 60}));
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 1);
    EXPECT_EQ(std::count(views.begin(), views.end(), 0), 0);

    sip.start();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    EXPECT_EQ(frm->Session.SipRetryPause(), 0);

    // The server restarts: offline at once, registered again on its return, nothing idle in
    // between and still no new login at the agent server.
    views.clear();
    sip.stop();
    ASSERT_TRUE(WaitFor([&] { return !views.empty() && views.back() == -2; }));
    int loginsWhileDown = frm->Session.SipLogins();
    ASSERT_TRUE(WaitFor([&] { return frm->Session.SipLogins() >= loginsWhileDown + 2; }));
    EXPECT_EQ(std::count(views.begin(), views.end(), 0), 0);
    sip.start();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    auto requests = agent.Requests();
    EXPECT_EQ(Count(requests, "USERAUTH"), 1);
    EXPECT_EQ(Count(requests, "CANCELLOGIN"), 0);
}

// A SIP connection that goes silent (the server stopped, its kernel still acknowledging) is
// found by the keep-alive and ends in the same retries; while the server answers its pings,
// the connection stands.
TEST_F(Session, SilentSipConnectionIsNoticedByTheKeepAliveAndRegisteredAgain) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    frm->Session.KeepAlive.IntervalMs = 200;
    frm->Session.KeepAlive.AnswerMs = 600;
    frm->FormShow();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();

    // Several rounds of pings, each answered.
    int pings = 0;
    bool waiting = false;
    ASSERT_TRUE(WaitFor([&] {
        bool now = frm->Session.KeepAlive.Waiting();
        pings += now && !waiting;
        waiting = now;
        return pings >= 3;
    }));
    EXPECT_TRUE(Idle());
    EXPECT_EQ(frm->Session.SipLogins(), 1);

    SignalTree(sip.pid(), SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return views.back() == -2; })) << sip.log();
    int stored = Occurrences(sip.log(), std::string("location stored for ") + kAgentID);
    SignalTree(sip.pid(), SIGCONT);
    ASSERT_TRUE(WaitFor([&] {
        return Idle() &&
               Occurrences(sip.log(), std::string("location stored for ") + kAgentID) > stored;
    })) << sip.log();
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 1);
}

// Refused SIP credentials: both frames are offline and the connection check is off before the
// box opens, so however long the box waits no new login starts behind it; the hourly
// re-login stays away too.
TEST_F(Session, RefusedSipCredentialsShowOneBoxAndLogInNoMore) {
    agentserver::Server agent;
    SipServer sip("another-password");
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    answerBoxes = false;
    bool offlineAtBox = false, checkOffAtBox = false;
    onBox = [&] {
        offlineAtBox = views.back() == -2 && mainViews.back() == -2;
        checkOffAtBox = !frm->ConnectTimer->Running();
        // Many rounds of the connection check would pass while the box waits.
        QTimer::singleShot(1500, frm.get(), [&] { answerBoxes = true; });
    };
    frm->FormShow();
    frm->ConnectTimer->SetInterval(50);
    ASSERT_TRUE(WaitFor([&] { return !shown.empty() && !boxOpen; })) << sip.log();
    EXPECT_TRUE(offlineAtBox);
    EXPECT_TRUE(checkOffAtBox);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 1);
    ExpectNoHourlyRelogin();
}

// The registration check: one request at a time; a result that comes back after a log-out
// belongs to the session that ended and changes nothing.
TEST_F(Session, RegistrationCheckOneAtATimeAndLateResultsDropped) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(agent, sip));
    agent.Set("CONFORMREGISTRATION", agentserver::Reply("CONFORMREGISTRATION:\n\r1\n\rEND.", 1500));
    agent.ClearRequests();
    for (int i = 0; i < 3; ++i)
        frm->ConformRegTimer();
    ASSERT_TRUE(WaitFor([&] { return Count(agent.Requests(), "CONFORMREGISTRATION") == 1; }));
    frm->N3Click(); // logs in again through the login window
    ASSERT_TRUE(LoggedIn);
    QTest::qWait(2500);
    auto requests = agent.Requests();
    EXPECT_EQ(Count(requests, "CONFORMREGISTRATION"), 1);
    EXPECT_FALSE(StatusShown(QStringLiteral("Обнаружена другая регистрация")));
    EXPECT_TRUE(frm->ConnectTimer->Running());
    EXPECT_FALSE(frm->Session.Blocked());
}

// "Another registration" that comes while a login sequence runs still holds after it: the
// sequence does not switch the connection check back on, the hourly re-login stays away.
TEST_F(Session, OtherRegistrationDuringTheLoginHoldsAfterIt) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    agent.Set("CONFORMREGISTRATION", "CONFORMREGISTRATION:\n\r1\n\rEND.");
    Make(agent, sip.port());
    frm->SplashMs = 3000;
    QTimer::singleShot(500, frm.get(), [this] { frm->ConformRegTimer(); });
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    EXPECT_TRUE(StatusShown(QStringLiteral("Обнаружена другая регистрация")));
    EXPECT_FALSE(frm->ConnectTimer->Running());
    EXPECT_TRUE(frm->Session.Blocked());
    ExpectNoHourlyRelogin();
}

// A log-out chosen during the splash wins: the running sequence stops, nothing registers
// at the SIP server from it, and the login window opens once for the new login.
TEST_F(Session, LogOutDuringTheSplashWins) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    frm->SplashMs = 2000;
    QTimer::singleShot(300, frm.get(), [this] {
        frm->SplashMs = 50;
        frm->N3Click();
    });
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return LoggedIn && Idle() && sip.registered(kAgentID); }))
        << sip.log();
    EXPECT_EQ(loginWindowShown, 1);
    EXPECT_EQ(frm->Session.SipLogins(), 1);
    EXPECT_EQ(Occurrences(sip.log(), std::string("location stored for ") + kAgentID), 1);
    auto k = Keywords(agent.Requests());
    auto cancel = std::find(k.begin(), k.end(), "CANCELLOGIN");
    ASSERT_NE(cancel, k.end());
    // The stopped sequence asked nothing more of the agent server after its USERAUTH.
    EXPECT_EQ(std::count(k.begin(), cancel, "GETSERVICEPARTNER"), 0);
    EXPECT_EQ(buttonShown, 1);
}

// A route table that looks offline for an instant, just as a fetch hands off, does not stop
// the message poll; only the connection check's own finding does, until the reconnect.
TEST_F(Session, TheMessagePollOutlivesAMomentaryOfflineLook) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    int loaded = 0;
    frm->Hooks.WMMessagesLoaded = [&] {
        ++loaded;
        // The glitch is over right after the hand-off.
        online = [] { return true; };
    };
    frm->FormShow();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    // The connection check looks at none of this test's instants unless the test asks it.
    frm->ConnectTimer->SetEnabled(false);
    const char* fetch = "GETCLIENTREFUSEMESSAGESNEW";
    agent.Set(fetch, agentserver::Reply{"\v\v\v\v", 1500});
    ASSERT_TRUE(WaitFor([&] { return loaded > 0; }));

    // A fetch on its way, and the computer looks offline when it hands off.
    agent.ClearRequests();
    ASSERT_TRUE(WaitFor([&] { return Count(agent.Requests(), fetch) == 1; }));
    int before = loaded;
    online = [] { return false; };
    ASSERT_TRUE(WaitFor([&] { return loaded > before; }));
    EXPECT_TRUE(frm->MessTimer->Running());
    EXPECT_TRUE(WaitFor([&] { return Count(agent.Requests(), fetch) >= 2; })) << "the poll goes on";

    // The connection check itself finds the computer offline while a fetch is on its way:
    // the poll stays off behind the hand-off, and the reconnect switches it on again.
    agent.ClearRequests();
    ASSERT_TRUE(WaitFor([&] { return Count(agent.Requests(), fetch) == 1; }));
    before = loaded;
    online = [] { return false; };
    frm->ConnectTimerTimer();
    EXPECT_EQ(views.back(), -2);
    ASSERT_TRUE(WaitFor([&] { return loaded > before; }));
    EXPECT_FALSE(frm->MessTimer->Running());
    online = [] { return true; };
    frm->ConnectTimerTimer();
    ASSERT_TRUE(WaitFor([&] { return Idle() && frm->MessTimer->Running(); })) << sip.log();
}

// The connection check finds the computer offline, and a "registered" step brings the frames
// back before its next look: no reconnect follows (the session stands), and the message poll
// goes on, also after a fetch ended while the check still held the computer for offline.
TEST_F(Session, ThePollGoesOnWhenTheFramesLeaveTheOfflineViewBeforeTheNextCheck) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    int loaded = 0;
    frm->Hooks.WMMessagesLoaded = [&] { ++loaded; };
    frm->FormShow();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    frm->ConnectTimer->SetEnabled(false);
    frm->MessTimer->SetInterval(100);
    const char* fetch = "GETCLIENTREFUSEMESSAGESNEW";
    ASSERT_TRUE(WaitFor([&] { return loaded > 0; }));

    online = [] { return false; };
    frm->ConnectTimerTimer();
    ASSERT_EQ(views.back(), -2);
    EXPECT_FALSE(frm->MessTimer->Running());
    online = [] { return true; };
    const int logins = frm->Session.SipLogins();
    agent.ClearRequests();
    frm->SIP->SetStepValue(csREGISTERED);
    ASSERT_TRUE(Idle());
    // A fetch runs and hands off before the next check.
    int before = loaded;
    ASSERT_TRUE(WaitFor([&] { return loaded > before; }));

    frm->ConnectTimerTimer();
    EXPECT_TRUE(Idle());
    before = loaded;
    EXPECT_TRUE(WaitFor([&] { return loaded >= before + 2; })) << "the poll stopped";
    EXPECT_TRUE(frm->MessTimer->Running() || frm->Conversation->Worker().InFlight());
    // The session stood: no reconnect, no new SIP login.
    auto keywords = Keywords(agent.Requests());
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 0) << testing::PrintToString(keywords);
    EXPECT_EQ(Count(agent.Requests(), "CANCELLOGIN"), 0) << testing::PrintToString(keywords);
    EXPECT_GE(Count(agent.Requests(), fetch), 3);
    EXPECT_EQ(frm->Session.SipLogins(), logins);
    EXPECT_FALSE(frm->Session.WentOffline());
}

// The SIP connection dies during an offline spell, and the frames return to idle before the
// next check (as a call's end view does): the check that finds the computer online again
// renews the whole session, or the idle view would stand over a dead registration.
TEST_F(Session, ASipConnectionLostWhileOfflineIsRenewedWhenTheFramesAreBackAtIdle) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(agent, sip));
    frm->ConnectTimer->SetEnabled(false);

    online = [] { return false; };
    frm->ConnectTimerTimer();
    ASSERT_EQ(views.back(), -2);
    sip.stop();
    ASSERT_TRUE(WaitFor([&] { return !frm->SIP->Registered() && frm->SIP->Step() == csNONE; }));
    frm->SetBothFrames(0);
    ASSERT_TRUE(Idle());

    sip.start();
    ASSERT_TRUE(sip.ready(30s));
    agent.ClearRequests();
    online = [] { return true; };
    frm->ConnectTimerTimer();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    auto requests = agent.Requests();
    EXPECT_EQ(Count(requests, "CANCELLOGIN"), 1) << testing::PrintToString(Keywords(requests));
    EXPECT_EQ(Count(requests, "USERAUTH"), 1) << testing::PrintToString(Keywords(requests));
    EXPECT_FALSE(frm->Session.WentOffline());
}

// What the client sends to the far end's audio port and the RTCP port beside it, captured by
// tshark on loopback: per packet the port and, for RTCP, the packet types of the compound.
class MediaCapture {
  public:
    explicit MediaCapture(std::uint16_t rtp) : fRtp(rtp) {
        std::string p = std::to_string(rtp), q = std::to_string(rtp + 1);
        fProc = testsupport::Process({"tshark", "-i", "lo", "-l", "-n", "-f",
                                      "udp dst port " + p + " or udp dst port " + q, "-d",
                                      "udp.port==" + p + ",rtp", "-d", "udp.port==" + q + ",rtcp",
                                      "-T", "fields", "-e", "udp.dstport", "-e", "rtcp.pt"},
                                     fDir.file("media.txt"));
    }
    ~MediaCapture() {
        fProc.terminate();
        fProc.wait(10s);
    }
    bool Capturing() {
        return PollFor([&] { return fProc.log().find("Capturing on") != std::string::npos; }, 30s);
    }
    // "RTP", "RTCP" or "RTCP BYE" per packet, in order.
    std::vector<std::string> Packets() const {
        std::vector<std::string> out;
        std::istringstream in(fProc.log());
        for (std::string line; std::getline(in, line);) {
            std::size_t tab = line.find('\t');
            std::string port = line.substr(0, tab);
            if (port == std::to_string(fRtp))
                out.push_back("RTP");
            else if (port == std::to_string(fRtp + 1))
                out.push_back(line.find("203") != std::string::npos ? "RTCP BYE" : "RTCP");
        }
        return out;
    }

  private:
    TempDir fDir;
    std::uint16_t fRtp;
    testsupport::Process fProc;
};

// A call comes in through kamailio from a sipp caller and is answered; the test then ends it
// its own way. Registration without credentials, so any kamailio of the tests serves.
class SessionCall : public Session {
  protected:
    // The caller's call rings here; it is answered at once when answer is set.
    void Ring(const char* outcome, bool answer) {
        if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
        proxy = std::make_unique<testsupport::Kamailio>();
        ASSERT_TRUE(proxy->ready(30s)) << proxy->report();
        // A microphone that hears a tone all along, on the real-time clock.
        std::vector<std::int16_t> tone(8000 * 60);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(8000 * ((i / 8) % 2 ? 1 : -1));
        platform::WriteWav(dir.file("microphone.wav"), tone);
        qputenv("KALVO_SOUND_IN", dir.file("microphone.wav").c_str());
        qputenv("KALVO_SOUND_CLOCK", "realtime");
        Make(agent, proxy->port());
        frm->Hooks.ShowIncomingCall = [this, answer] {
            if (answer)
                QTimer::singleShot(0, frm.get(), [this] { frm->SIP->AnswerCall(); });
            else
                SoundChannel().Play(QStringLiteral("INCALL"), true); // as the window does
        };
        frm->FormShow();
        ASSERT_TRUE(WaitFor([&] { return Idle() && frm->SIP->Registered(); })) << proxy->report();
        caller = std::make_unique<testsupport::Sipp>(
            "caller.xml", std::vector<std::string>{"-s", kAgentID, "-set", "outcome", outcome},
            proxy->port());
    }
    void Talk() {
        Ring("byepeer", true);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return views.back() == 2 && frm->Calls.MediaRunning(); }))
            << caller->report() << proxy->report();
        // The caller's ACK is in: from here the caller waits for whoever hangs up.
        ASSERT_TRUE(WaitFor([&] {
            return testsupport::ReadFile(dir.file("log.txt")).find("\n\rACK sip:") !=
                   std::string::npos;
        })) << caller->report();
    }
    std::vector<std::string> Sent() {
        return SentRequests(testsupport::ReadFile(dir.file("log.txt")));
    }

    agentserver::Server agent;
    std::unique_ptr<testsupport::Kamailio> proxy;
    std::unique_ptr<testsupport::Sipp> caller;
};

// The hourly re-login that falls into a call waits for its end: the call goes on, no REGISTER
// goes out during it, and one registration follows the call's BYE.
TEST_F(SessionCall, HourlyReloginDuringACallWaitsForItsEnd) {
    if (!testsupport::HaveCommand("tshark")) GTEST_SKIP() << "tshark is not installed";
    Talk();
    if (IsSkipped() || HasFatalFailure()) return;
    auto far = ParseMediaTarget(frm->SIP->RemoteSDP());
    ASSERT_TRUE(far);
    MediaCapture out(far->Port);
    ASSERT_TRUE(out.Capturing()) << "tshark cannot capture on lo";
    auto rtp = [&] {
        auto p = out.Packets();
        return std::count(p.begin(), p.end(), "RTP");
    };
    ASSERT_TRUE(WaitFor([&] { return rtp() > 0; }));
    auto before = Sent();
    frm->RegisterTimerTimer();
    EXPECT_TRUE(frm->Session.ReloginPending());
    // The call's audio goes on after the moment of the re-login.
    auto sent = rtp();
    EXPECT_TRUE(WaitFor([&] { return rtp() > sent + 20; }, 10000));
    EXPECT_EQ(frm->SIP->Step(), csONLINE);
    EXPECT_TRUE(frm->Calls.MediaRunning());
    EXPECT_EQ(views.back(), 2);
    EXPECT_EQ(Sent(), before);

    try {
        frm->SIP->Cancel(); // the user hangs up
    } catch (const std::exception&) {
    }
    ASSERT_EQ(caller->wait(30s), 0) << caller->report();
    ASSERT_TRUE(WaitFor([&] {
        auto now = Sent();
        return std::count(now.begin(), now.end(), "REGISTER") >
               std::count(before.begin(), before.end(), "REGISTER");
    })) << proxy->report();
    auto after = Sent();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "BYE");
    EXPECT_EQ(std::count(after.begin(), after.end(), "REGISTER"), 1);
    EXPECT_FALSE(frm->Session.ReloginPending());
}

// A log-out or a reconnect while an incoming call rings turns the caller down first: the
// INVITE has its 480 before the incoming-call window closes, and the ring stops.
class RingingCallLeft : public SessionCall, public testing::WithParamInterface<std::string> {};

TEST_P(RingingCallLeft, RefusesTheCallThenClosesItsWindow) {
    Ring("refused", false);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return frm->SIP->Step() == csRECVINVITE; })) << caller->report();
    ASSERT_TRUE(WaitFor([] { return SoundChannel().Playing(); }));
    int closes = 0;
    bool refusedAtClose = false;
    frm->Hooks.CloseIncomingCall = [&] {
        ++closes;
        refusedAtClose =
            testsupport::ReadFile(dir.file("log.txt")).find("SIP/2.0 480") != std::string::npos;
    };
    if (GetParam() == "LogOut")
        frm->N3Click();
    else
        frm->Session.Reconnect();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(refusedAtClose);
    EXPECT_FALSE(SoundChannel().Playing());
    EXPECT_EQ(caller->wait(30s), 0) << caller->report();
}

INSTANTIATE_TEST_SUITE_P(Ways, RingingCallLeft, testing::Values("LogOut", "Reconnect"),
                         [](const auto& info) { return info.param; });

// However a call ends, its media stop once: exactly one RTCP BYE, and no RTP after it.
class CallEnding : public SessionCall {
  protected:
    void EndAndCount(const std::function<void()>& end) {
        if (!testsupport::HaveCommand("tshark")) GTEST_SKIP() << "tshark is not installed";
        Talk();
        if (IsSkipped() || HasFatalFailure()) return;
        auto far = ParseMediaTarget(frm->SIP->RemoteSDP());
        ASSERT_TRUE(far);
        MediaCapture capture(far->Port);
        ASSERT_TRUE(capture.Capturing()) << "tshark cannot capture on lo";
        auto count = [&](const char* kind) {
            auto p = capture.Packets();
            return std::count(p.begin(), p.end(), kind);
        };
        ASSERT_TRUE(WaitFor([&] { return count("RTP") >= 10; }));
        end();
        ASSERT_TRUE(WaitFor([&] { return !frm->Calls.MediaRunning(); }));
        ASSERT_TRUE(WaitFor([&] { return count("RTCP BYE") >= 1; }));
        // Whatever else was on its way has arrived by now; the event loop runs meanwhile, so
        // a second stop would have its chance to send.
        QTest::qWait(1500);
        auto packets = capture.Packets();
        EXPECT_EQ(std::count(packets.begin(), packets.end(), "RTCP BYE"), 1);
        auto bye = std::find(packets.begin(), packets.end(), "RTCP BYE");
        EXPECT_EQ(std::count(bye, packets.end(), "RTP"), 0);
    }
};

TEST_F(CallEnding, TheUserHangsUp) {
    EndAndCount([&] {
        try {
            frm->SIP->Cancel();
        } catch (const std::exception&) {
        }
    });
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(caller->wait(30s), 0) << caller->report();
}

TEST_F(CallEnding, TheConnectionToTheSipServerIsLost) {
    EndAndCount([&] { proxy.reset(); });
}

// A log-out or an exit during a call ends the call first: the far end gets its BYE before
// the unregistration, and the call's media are closed.
TEST_F(SessionCall, LogOutDuringACallEndsItFirst) {
    Talk();
    if (IsSkipped() || HasFatalFailure()) return;
    auto before = Sent().size();
    frm->N3Click();
    EXPECT_FALSE(frm->Calls.MediaRunning());
    ASSERT_EQ(caller->wait(30s), 0) << caller->report();
    auto after = Sent();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    auto bye = std::find(after.begin(), after.end(), "BYE");
    auto unregister = std::find(after.begin(), after.end(), "UNREGISTER");
    ASSERT_NE(bye, after.end());
    ASSERT_NE(unregister, after.end());
    EXPECT_LT(bye, unregister);
}

TEST_F(SessionCall, ExitDuringACallEndsItFirst) {
    if (!testsupport::HaveCommand("tshark")) GTEST_SKIP() << "tshark is not installed";
    Talk();
    if (IsSkipped() || HasFatalFailure()) return;
    auto far = ParseMediaTarget(frm->SIP->RemoteSDP());
    ASSERT_TRUE(far);
    MediaCapture capture(far->Port);
    ASSERT_TRUE(capture.Capturing()) << "tshark cannot capture on lo (root or the capture right)";
    auto rtp = [&] {
        auto p = capture.Packets();
        return std::count(p.begin(), p.end(), "RTP");
    };
    ASSERT_TRUE(WaitFor([&] { return rtp() >= 10; }));
    auto before = Sent().size();
    frm->N1Click();
    EXPECT_FALSE(frm->Calls.MediaRunning());
    frm.reset();
    // Whatever was on its way has arrived a second after the end. The event loop stays
    // still meanwhile, as the program's own does once its windows go.
    std::this_thread::sleep_for(1s);
    auto packets = capture.Packets();
    auto rtcpBye = std::find(packets.begin(), packets.end(), "RTCP BYE");
    ASSERT_NE(rtcpBye, packets.end());
    EXPECT_EQ(std::count(rtcpBye, packets.end(), "RTP"), 0);
    ASSERT_EQ(caller->wait(30s), 0) << caller->report();
    auto after = Sent();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
    auto bye = std::find(after.begin(), after.end(), "BYE");
    ASSERT_NE(bye, after.end());
    EXPECT_NE(std::find(bye, after.end(), "UNREGISTER"), after.end());
}

// The first login against a SIP server named by a host name, looked up on a worker, with a
// GETDATE that fails: registered all the same, and the local clock stands in for the
// server's (never the scale's day zero).
TEST_F(Session, HostNameSipServerAndNoServerDateAtTheFirstLogin) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    agent.Set("GETDATE", agentserver::Reply("", 0, 500));
    Make(agent, sip.port());
    SipServerHost = "localhost";
    ServerTimeShift = 0;
    frm->FormShow();
    EXPECT_DOUBLE_EQ(ServerTimeShift.load(), 0.125);
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
}

// Without a notification area the close box minimises: a hidden window could never be
// brought back.
TEST_F(Session, CloseBoxWithoutNotificationAreaMinimises) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
    agentserver::Server agent;
    SipServer sip;
    Make(agent, sip.port());
    frm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
    frm->close();
    EXPECT_TRUE(frm->isVisible());
    EXPECT_TRUE(WaitFor([&] { return frm->isMinimized(); }, 5000));
}

// A second start: with the login window open it is brought to the front and nothing else;
// logged in, the floating window shows and the icon's toggle says so.
TEST_F(Session, SecondStartShowsWhatTheUserNeeds) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    loginOpen = true;
    frm->Session.SecondStart();
    EXPECT_EQ(loginToFront, 1);
    EXPECT_TRUE(floatingHidden.empty());
    EXPECT_FALSE(frm->isVisible());

    loginOpen = false;
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    frm->TrayIconClick(); // the floating window hidden by the icon
    ASSERT_TRUE(frm->TrayClick);
    floatingHidden.clear();
    frm->Session.SecondStart();
    EXPECT_EQ(floatingHidden, std::vector<bool>{false});
    EXPECT_FALSE(frm->TrayClick);
    EXPECT_EQ(loginToFront, 1);
}

// SIGTERM while the agent server stalls: the program's end runs through the event loop, the
// session is left at both servers, and the end does not wait for the agent server's answer,
// which it gets once the server goes on.
TEST_F(Session, SigtermWithTheAgentServerStalledEndsWithoutWaitingForIt) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(agent, sip));
    agent.Set("CANCELLOGIN", agentserver::Reply("", 8000));
    agent.Set("SENDPARTNERSTATE", agentserver::Reply("", 8000));
    agent.ClearRequests();
    bool ended = false;
    QObject::connect(frm.get(), &TMainFrm::Ended, [&] { ended = true; });
    frm->Session.CancelLoginWaitMs = 300;
    frm->Session.WatchSignals();
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return ended; }));
    frm.reset(); // the destruction the event loop's end leads to
    std::string log = testsupport::ReadFile(dir.file("log.txt"));
    EXPECT_NE(log.find("Expires: 0"), std::string::npos);
    // The request reached the stalled server, whose answer the end did not wait for.
    ASSERT_TRUE(WaitFor([&] { return Count(agent.Requests(), "CANCELLOGIN") == 1; }, 20000));
}

// The hourly re-login is the same network: the address STUN reported stays announced until
// a new answer replaces it, so a call placed in between is never offered at the private
// address. A reconnect after the server was away asks afresh and announces the connection's
// own address meanwhile, in the settings' codec whatever codec a call left in the facade.
TEST_F(Session, HourlyReloginKeepsTheStunAddressAReconnectAsksAfresh) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(agent, sip));
    auto announced = [&] {
        auto target = ParseMediaTarget(frm->SIP->LocalSDP());
        return target ? target->Address : std::string();
    };
    auto answer = [&](const char* address) {
        in_addr mapped{};
        ASSERT_EQ(::inet_pton(AF_INET, address, &mapped), 1);
        frm->STUN->ProcessMessage(mapped.s_addr, 40000);
    };
    answer("203.0.113.5");
    ASSERT_EQ(announced(), "203.0.113.5");
    const std::string mark = std::string("location stored for ") + kAgentID;
    int stored = Occurrences(sip.log(), mark);
    frm->RegisterTimerTimer(); // the hourly re-login
    EXPECT_EQ(announced(), "203.0.113.5");
    ASSERT_TRUE(WaitFor([&] { return Idle() && Occurrences(sip.log(), mark) > stored; }))
        << sip.log();
    EXPECT_EQ(announced(), "203.0.113.5");
    answer("198.51.100.7");
    EXPECT_EQ(announced(), "198.51.100.7");

    // The codec facade left in the other codec, as by a call that spoke it.
    const std::uint8_t settings = frm->SIP->LocalCodec();
    frm->PCMA->ChangeCodec(settings == 0 ? 1 : 0);
    views.clear();
    sip.stop();
    ASSERT_TRUE(WaitFor([&] { return !views.empty() && views.back() == -2; }));
    sip.start();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    EXPECT_EQ(announced(), "127.0.0.1");
    EXPECT_NE(frm->SIP->LocalSDP().find(settings == 0 ? "RTP/AVP 3\r\n" : "RTP/AVP 8\r\n"),
              std::string::npos)
        << frm->SIP->LocalSDP();
    frm->PCMA->ChangeCodec(settings);
}

// A SIP server whose packets are dropped: the connect waits on its worker while the windows
// go on, a log-out gives it up, and SIGTERM during the retries still ends the program.
TEST_F(Session, SipConnectThatHangsLeavesTheWindowsResponsive) {
    agentserver::Server agent;
    SilentSipServer sip;
    ASSERT_NE(sip.port(), 0);
    Make(agent, sip.port());
    int ticks = 0;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start();
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    ASSERT_TRUE(WaitFor([&] { return frm->Session.SipConnecting(); }));
    // The GUI thread serves its timers while the connect waits for an answer that never comes.
    int at = ticks;
    ASSERT_TRUE(WaitFor([&] { return ticks >= at + 10; }));
    EXPECT_TRUE(frm->Session.SipConnecting());
    EXPECT_FALSE(frm->SIP->Opened());

    // A log-out ends the waiting connect with the session it belonged to; the new session
    // makes its own.
    int logins = frm->Session.SipLogins();
    frm->N3Click();
    ASSERT_TRUE(LoggedIn);
    ASSERT_TRUE(WaitFor([&] { return frm->Session.SipLogins() > logins; }));
    EXPECT_FALSE(frm->SIP->Opened());

    // SIGTERM while a connect waits ends the program through the event loop, and its end
    // does not wait for the connect's time limit.
    bool ended = false;
    QObject::connect(frm.get(), &TMainFrm::Ended, [&] { ended = true; });
    frm->Session.CancelLoginWaitMs = 300;
    frm->Session.WatchSignals();
    ASSERT_TRUE(WaitFor([&] { return frm->Session.SipConnecting(); }));
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return ended; }));
    frm.reset();
}

// Many log-outs and log-ins in a row leave no thread and no descriptor behind.
TEST_F(Session, LogOutLogInCyclesLeaveNoThreadsOrDescriptors) {
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    frm->SplashMs = 1;
    frm->FormShow();
    auto settle = [&] {
        return WaitFor([&] { return Idle() && !MessagesLoading && frm->SIP->Registered(); });
    };
    ASSERT_TRUE(settle()) << sip.log();
    int threads = -1, fds = -1;
    for (int cycle = 0; cycle < 30; ++cycle) {
        views.clear();
        frm->N3Click();
        ASSERT_TRUE(LoggedIn) << cycle;
        ASSERT_TRUE(settle()) << cycle << sip.log();
        if (cycle == 0) {
            threads = Entries("/proc/self/task");
            fds = Entries("/proc/self/fd");
        }
    }
    // A worker on its way out may still be counted for a moment.
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") == threads; }, 10000))
        << Entries("/proc/self/task") << " threads, " << threads << " after the first cycle";
    EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/fd") == fds; }, 10000))
        << Entries("/proc/self/fd") << " descriptors, " << fds << " after the first cycle";
    EXPECT_EQ(loginWindowShown, 30);
}

// The network goes away and comes back, inside a namespace of the test's own where a dummy
// veth link carries the default route: offline within one round of the connection check and no
// message fetch meanwhile; back online the whole session is renewed: CANCELLOGIN, USERAUTH,
// and a new registration at kamailio.
TEST_F(Session, NetworkAwayAndBackRenewsTheSession) {
    if (std::string why; !EnterOwnNetwork(why)) GTEST_SKIP() << why;
    online = [] { return platform::InternetConnectionState(); };
    ASSERT_TRUE(online());

    agentserver::Server agent;
    SipServer sip;
    ASSERT_NO_FATAL_FAILURE(StartRegistered(agent, sip));

    ASSERT_TRUE(Ip({"route", "del", "default"}));
    frm->ConnectTimerTimer();
    EXPECT_EQ(views.back(), -2);
    EXPECT_EQ(mainViews.back(), -2);
    EXPECT_FALSE(frm->MessTimer->Running());
    // A fetch already on its way lands; then more than a round of the poll passes quietly.
    QTest::qWait(1000);
    agent.ClearRequests();
    QTest::qWait(frm->MessTimer->Interval() + 1000);
    EXPECT_EQ(Count(agent.Requests(), "GETCLIENTREFUSEMESSAGESNEW"), 0);

    ASSERT_TRUE(Ip({"route", "add", "default", "via", "10.77.0.2", "dev", "uplink0"}));
    frm->ConnectTimerTimer();
    ASSERT_TRUE(WaitFor([&] {
        return Idle() &&
               Occurrences(sip.log(), std::string("location stored for ") + kAgentID) >= 2;
    })) << sip.log();
    auto k = Keywords(agent.Requests());
    auto cancel = std::find(k.begin(), k.end(), "CANCELLOGIN");
    ASSERT_NE(cancel, k.end());
    EXPECT_NE(std::find(cancel, k.end(), "USERAUTH"), k.end());
}

// Packets to kamailio dropped without a reset (a firewall, a dead path): the keep-alive's
// ping goes unanswered, the connection is given up, and once the path is back the client
// registers again without a new login at the agent server.
TEST_F(Session, DroppedPacketsToTheSipServerAreNoticedAndRegisteredAgain) {
    if (!testsupport::HaveCommand("iptables")) GTEST_SKIP() << "iptables is not installed";
    if (std::string why; !EnterOwnNetwork(why)) GTEST_SKIP() << why;
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    Make(agent, sip.port());
    frm->Session.KeepAlive.IntervalMs = 500;
    frm->Session.KeepAlive.AnswerMs = 1000;
    frm->FormShow();
    ASSERT_TRUE(RegisteredAndIdle(sip)) << sip.log();
    const std::string port = std::to_string(sip.port());
    std::vector<std::string> drop{"iptables", "-A", "INPUT", "-p",  "tcp",
                                  "--dport",  port, "-j",    "DROP"};
    ASSERT_TRUE(RunCommand(drop));
    ASSERT_TRUE(WaitFor([&] { return views.back() == -2; })) << sip.log();
    int stored = Occurrences(sip.log(), std::string("location stored for ") + kAgentID);
    drop[1] = "-D";
    ASSERT_TRUE(RunCommand(drop));
    ASSERT_TRUE(WaitFor([&] {
        return Idle() &&
               Occurrences(sip.log(), std::string("location stored for ") + kAgentID) > stored;
    })) << sip.log();
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 1);
}

} // namespace
