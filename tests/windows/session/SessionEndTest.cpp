// Where a session ends, in-process against the stand-in agent server: the exit and the end
// signal leave a hidden main window hidden, the window places are in Oskel.ini before
// CANCELLOGIN is waited for, no presence of an ended session follows its CANCELLOGIN, and a
// log-out chosen while the profile look-up's box waits stops that login. With kamailio and a
// sipp caller: the settings' OK before any list was filled, then a call; and the call button
// pressed while an incoming call rings.
#include "tests/windows/mainwin/FreeAudio.h"
#include "tests/windows/mainwin/StandinPeers.h"

#include "platform/Errors.h"
#include "platform/WaveFile.h"
#include "service/ClientUi.h"
#include "service/SendRequest.h"
#include "telephony/Codecs.h"
#include "telephony/SIP.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/Signals.h"
#include "tests/support/SipPeers.h"
#include "ui_U_Settings.h"
#include "ui_U_Sms.h"
#include "windows/U_Main.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_Settings.h"
#include "windows/U_Sms.h"
#include "windows/U_SupportFrame.h"

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace mainwintest;
using testsupport::TempDir;

namespace {

using agentserver::RequestKeywords;

int Count(const agentserver::Server& agent, const std::string& keyword) {
    auto k = RequestKeywords(agent.Requests());
    return static_cast<int>(std::count(k.begin(), k.end(), keyword));
}

// The program's message box as the user meets it: answered at once; the first one may
// first see the user choose something else.
class AnsweringUi : public TRecordingUi {
  public:
    using TRecordingUi::ShowOk;
    void ShowOk(const std::string& text) override {
        TRecordingUi::ShowOk(text);
        if (auto then = std::exchange(onBox, nullptr)) then();
    }
    std::function<void()> onBox;
};

class SessionEnd : public testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::HaveCommand("php")) GTEST_SKIP() << "php is not installed";
        std::filesystem::current_path(dir.path());
        SetLogFileName(dir.file("log.txt"));
        SetClientUi(&ui);
        // The call handling's boxes, closed as a user would.
        boxes.setInterval(20);
        QObject::connect(&boxes, &QTimer::timeout, [] {
            if (SmsFrm && SmsFrm->isVisible() && !SmsFrm->Text().isEmpty())
                SmsFrm->ui->OkBtn->click();
        });
        boxes.start();
    }
    void TearDown() override {
        boxes.stop();
        frm.reset();
        SetClientUi(nullptr);
        LoggedIn = false;
        MainDestroying = false;
    }

    // The main window made as the program makes it, with stored credentials; the SIP server
    // at sipPort (nothing listens there unless a test starts one).
    void Make(std::uint16_t sipPort) {
        WriteSettings(dir.path().string(), agent.Root(), sipPort, false);
        frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
        auto& h = frm->Hooks;
        h.ShowLoginForm = [] {
            if (!UserAuth(kLogin, kPassword)) return false;
            LoginID.set(kLogin);
            UserPassword.set(kPassword);
            return true;
        };
        h.IsInternetConnected = [] { return true; };
        frm->SplashMs = 50;
        frm->FormCreate();
        MoveCallAudioToFreePorts(*frm);
    }

    bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
        return QTest::qWaitFor(cond, ms);
    }

    TempDir dir;
    agentserver::Server agent;
    AnsweringUi ui;
    QTimer boxes;
    std::unique_ptr<TMainFrm> frm;
};

// "Закрыть программу" and the end signal save the window's state and the normal window's place,
// and end the program without showing a main window that was hidden.
TEST_F(SessionEnd, ExitAndEndSignalLeaveAHiddenMainWindowHidden) {
    for (bool bySignal : {false, true}) {
        Make(testsupport::FreePort());
        frm->setGeometry(120, 90, 830, 640);
        frm->setWindowState(Qt::WindowMaximized);
        ASSERT_FALSE(frm->isVisible());
        if (bySignal)
            frm->Session.SignalExit(SIGTERM);
        else
            frm->N1Click();
        EXPECT_TRUE(frm->Ending()) << bySignal;
        QCoreApplication::processEvents();
        EXPECT_FALSE(frm->isVisible()) << bySignal;
        EXPECT_TRUE(SettingsIni->ReadBool("general", "Maximized", false)) << bySignal;
        frm->FormDestroy();
        frm.reset();
        // The place for the next start is the normal window's.
        const std::string ini = testsupport::ReadFile(dir.file("Oskel.ini"));
        EXPECT_NE(ini.find("width=830"), std::string::npos) << ini;
        EXPECT_NE(ini.find("height=640"), std::string::npos) << ini;
    }
}

// The end of the program writes the window's place before it waits for CANCELLOGIN: an agent
// server slow to answer must not cost the user the place.
TEST_F(SessionEnd, PlacesAreWrittenBeforeCancelLoginIsWaitedFor) {
    Make(testsupport::FreePort());
    ConnectionID.set("conn-7");
    agent.Set("CANCELLOGIN", agentserver::Reply("", 3000));
    frm->Session.CancelLoginWaitMs = 60000;
    frm->setGeometry(123, 134, 901, 702);
    std::string atCancel;
    std::thread watch([&] {
        if (testsupport::PollFor([&] { return Count(agent, "CANCELLOGIN") == 1; }, 30s))
            atCancel = testsupport::ReadFile(dir.file("Oskel.ini"));
    });
    frm->FormDestroy();
    watch.join();
    EXPECT_NE(atCancel.find("width=901"), std::string::npos) << atCancel;
    EXPECT_NE(atCancel.find("height=702"), std::string::npos) << atCancel;
    EXPECT_NE(atCancel.find("left=123"), std::string::npos) << atCancel;
}

// The states the agent server was told, in order.
std::vector<std::string> PresenceStates(const agentserver::Server& agent) {
    std::vector<std::string> out;
    for (const auto& r : agent.Requests()) {
        if (r.keyword != "SENDPARTNERSTATE") continue;
        std::size_t from = r.text.find("\\n\\r") + 4;
        out.push_back(r.text.substr(from, r.text.find("\\t", from) - from));
    }
    return out;
}

// Presence still on its way or waiting at a log-out belongs to the session that ends: it is
// stopped before CANCELLOGIN and never reaches the server after it; while one post is on its
// way only the newest state waits.
TEST_F(SessionEnd, PresenceOfAnEndedSessionNeverFollowsItsCancelLogin) {
    Make(testsupport::FreePort());
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    agent.Set("SENDPARTNERSTATE", agentserver::Reply("", 4000));
    agent.ClearRequests();
    SendPartnerState(1);
    ASSERT_TRUE(WaitFor([&] { return PresenceStates(agent).size() == 1; }));
    SendPartnerState(2);
    SendPartnerState(3);
    frm->N3Click();
    ASSERT_TRUE(LoggedIn);
    agent.Set("SENDPARTNERSTATE", "");
    // The new session's state: whatever waited of the old one would reach the server first.
    SendPartnerState(0);
    ASSERT_TRUE(WaitFor([&] {
        auto s = PresenceStates(agent);
        return !s.empty() && s.back() == "0";
    }));
    EXPECT_EQ(PresenceStates(agent), (std::vector<std::string>{"1", "0"}));
    auto k = RequestKeywords(agent.Requests());
    auto cancel = std::find(k.begin(), k.end(), "CANCELLOGIN");
    ASSERT_NE(cancel, k.end());
    EXPECT_EQ(std::count(cancel, k.end(), "SENDPARTNERSTATE"), 1);

    // Without the log-out, a stalled post lets only the newest of the states behind it wait.
    agent.Set("SENDPARTNERSTATE", agentserver::Reply("", 1000));
    agent.ClearRequests();
    SendPartnerState(2);
    ASSERT_TRUE(WaitFor([&] { return PresenceStates(agent).size() == 1; }));
    for (int state : {1, 0, 1})
        SendPartnerState(state);
    ASSERT_TRUE(WaitFor([&] { return PresenceStates(agent).size() == 2; }));
    EXPECT_EQ(PresenceStates(agent), (std::vector<std::string>{"2", "1"}));
}

// A failed profile look-up shows its box; a log-out chosen while it waits stops the login
// that asked, which adds nothing after CANCELLOGIN; the next login follows in full.
TEST_F(SessionEnd, LogOutWhileTheProfileLookUpsBoxWaitsStopsThatLogin) {
    Make(testsupport::FreePort());
    agent.Set("GETNAME", "nonsense");
    ui.onBox = [this] {
        agent.Reset();
        frm->N3Click();
    };
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return Count(agent, "GETCLIENTREFUSEMESSAGESNEW") >= 1; }));
    auto k = RequestKeywords(agent.Requests());
    auto cancel = std::find(k.begin(), k.end(), "CANCELLOGIN");
    ASSERT_NE(cancel, k.end());
    ASSERT_NE(cancel + 1, k.end());
    EXPECT_EQ(*(cancel + 1), "USERAUTH");
    EXPECT_EQ(std::count(k.begin(), k.end(), "GETDATE"), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), "GETNAME"), 2);
}

// A call comes in from a sipp caller through kamailio; the microphone hears a tone.
class SessionEndCall : public SessionEnd {
  protected:
    void LogInAtKamailio() {
        if (!testsupport::HaveCommand("sipp") || !testsupport::HaveCommand("kamailio"))
            GTEST_SKIP() << "sipp or kamailio is not installed";
        platform::WriteWav(dir.file("microphone.wav"), testsupport::Tone(8000 * 60, 1000));
        qputenv("KALVO_SOUND_IN", dir.file("microphone.wav").c_str());
        qputenv("KALVO_SOUND_CLOCK", "realtime");
        proxy = std::make_unique<testsupport::Kamailio>();
        ASSERT_TRUE(proxy->ready(30s)) << proxy->report();
        Make(proxy->port());
    }
    void Call(const char* outcome) {
        caller = std::make_unique<testsupport::Sipp>(
            "caller.xml", std::vector<std::string>{"-s", kAgentID, "-set", "outcome", outcome},
            proxy->port());
    }
    void TearDown() override {
        SessionEnd::TearDown();
        qunsetenv("KALVO_SOUND_IN");
        qputenv("KALVO_SOUND_CLOCK", "test");
    }

    std::unique_ptr<testsupport::Kamailio> proxy;
    std::unique_ptr<testsupport::Sipp> caller;
};

// The settings window opened before anything filled its device lists: OK keeps the devices
// in use (the lists are the facade's by then), and the next call has its speakers.
TEST_F(SessionEndCall, SettingsOkBeforeTheListsWereFilledThenACall) {
    LogInAtKamailio();
    if (IsSkipped() || HasFatalFailure()) return;
    frm->Hooks.ShowIncomingCall = [this] {
        QTimer::singleShot(0, frm.get(), [this] { frm->SIP->AnswerCall(); });
    };
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return frm->SIP->Registered() && frm->FrameView() == 0; }))
        << proxy->report();
    TSettingsFrm settings;
    SettingsFrm = &settings;
    frm->BindSettings();
    // Nothing filled the lists yet.
    settings.SetDeviceLists({}, {});
    settings.show();
    settings.ui->SettingOkBtn->click();
    EXPECT_FALSE(settings.isVisible());
    EXPECT_GE(frm->PCMA->DevOut(), 0);
    EXPECT_GE(frm->PCMA->DevIn(), 0);

    Call("byepeer");
    ASSERT_TRUE(WaitFor([&] {
        return frm->SIP->Step() == csONLINE && frm->Calls.MediaRunning() &&
               testsupport::ReadFile(dir.file("log.txt")).find("\n\rACK sip:") != std::string::npos;
    })) << caller->report();
    platform::Quietly([&] { frm->SIP->Cancel(); });
    EXPECT_EQ(caller->wait(30s), 0) << caller->report();
    SettingsFrm = nullptr;
}

// The call button pressed while an incoming call rings asks the agent server for no
// specialist: the call in the incoming-call window is the one there is.
TEST_F(SessionEndCall, CallButtonWhileAnIncomingCallRingsAsksForNoSpecialist) {
    LogInAtKamailio();
    if (IsSkipped() || HasFatalFailure()) return;
    TRefuseAcceptCallFrm incoming;
    RefuseAcceptCallFrm = &incoming;
    frm->BindWindows();
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return frm->SIP->Registered() && CallBtnView == 0; }))
        << proxy->report();
    agent.Set("RINGCONFORM", "SIPNUMBER:\n\r-1\n\rEND.");
    Call("refused");
    ASSERT_TRUE(WaitFor([&] { return incoming.isVisible(); })) << caller->report();
    QTest::mouseClick(frm->SupportFrame1->CallBtn, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(Count(agent, "RINGCONFORM"), 0);
    EXPECT_TRUE(incoming.isVisible());
    incoming.RefuseCallBtnClick();
    EXPECT_EQ(caller->wait(30s), 0) << caller->report();

    // Once no call is left, the same click asks for the service's specialist.
    ASSERT_TRUE(WaitFor([&] { return !frm->Calls.CallExists() && CallBtnView == 0; }));
    QTest::mouseClick(frm->SupportFrame1->CallBtn, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Count(agent, "RINGCONFORM") == 1; }));
    RefuseAcceptCallFrm = nullptr;
}

} // namespace
