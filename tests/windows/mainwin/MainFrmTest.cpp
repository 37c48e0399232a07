// The main window in-process against the stand-in agent server and kamailio: the login road,
// the login window's part in it, the offline start, the guard of the splash, the SIP server's
// refusal and loss, and the registration check's results. The other windows are recorders
// bound to the main window's hooks.
#include "StandinPeers.h"

#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/SendRequest.h"
#include "tests/service/protocol/AgentServer.h"
#include "ui_U_Sms.h"
#include "windows/U_Main.h"
#include "windows/U_Sms.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <tuple>

using namespace mainwintest;
using testsupport::TempDir;

namespace {

std::vector<std::string> Keywords(const std::vector<agentserver::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.keyword);
    return out;
}

int Count(const std::vector<agentserver::Request>& requests, const std::string& keyword) {
    int n = 0;
    for (const auto& r : requests)
        n += r.keyword == keyword;
    return n;
}

class MainFrmTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!HaveKamailio()) GTEST_SKIP() << "kamailio or php is not installed";
        qputenv("KALVO_SOUND", "wav");
        std::filesystem::current_path(dir.path());
        SetLogFileName(dir.file("log.txt"));
        // The message boxes are answered as a user would, and remembered.
        boxes.setInterval(20);
        QObject::connect(&boxes, &QTimer::timeout, [this] {
            if (SmsFrm && SmsFrm->isVisible() && !SmsFrm->Text().isEmpty()) {
                shown.push_back(SmsFrm->Text());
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

    // The main window on the settings given, with recorders in the other windows' places.
    void Make(bool showLoginForm, const std::string& password = kPassword,
              std::uint16_t sipPort = 0) {
        WriteSettings(dir.path().string(), agent.Root(), sipPort ? sipPort : sip.port(),
                      showLoginForm, kLogin, password);
        frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
        auto& h = frm->Hooks;
        h.SetFrameView = [this](int v) { mainViews.push_back(v); };
        h.ButtonSetFrameView = [this](int v) { buttonViews.push_back(v); };
        h.ButtonCallState = [this] { return buttonViews.empty() ? -1 : buttonViews.back(); };
        h.SetCallStatusText = [this](const QString& t) { statusTexts.push_back(t); };
        h.LoginFrmVisible = [] { return false; };
        // The login window returns once one of its logins went through.
        h.ShowLoginForm = [this] {
            ++loginWindowShown;
            for (const auto& [login, password] : typed) {
                if (UserAuth(login, password)) {
                    LoginID.set(login);
                    UserPassword.set(password);
                    return true;
                }
            }
            return false;
        };
        h.ShowButtonFrm = [this] { ++buttonShown; };
        h.SetTitleLb = [this](const QString& t) { title = t; };
        h.ShowDiagnostics = [this] { ++diagnostics; };
        frm->SplashMs = 300;
        frm->FormCreate();
    }

    bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
        return QTest::qWaitFor(cond, ms);
    }

    TempDir dir;
    agentserver::Server agent;
    SipServer sip;
    std::unique_ptr<TMainFrm> frm;
    QTimer boxes;
    std::vector<QString> shown;
    std::vector<int> mainViews, buttonViews;
    std::vector<QString> statusTexts;
    std::vector<std::pair<std::string, std::string>> typed{{kLogin, kPassword}};
    int loginWindowShown = 0, buttonShown = 0, diagnostics = 0;
    QString title;
};

TEST_F(MainFrmTest, StoredCredentialsLogInAndRegister) {
    ASSERT_TRUE(sip.ready(30s));
    Make(false);
    EXPECT_EQ(mainViews, std::vector<int>{-1});
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    ASSERT_TRUE(WaitFor([&] { return sip.registered(kAgentID); })) << sip.log();
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == 0; }));
    EXPECT_EQ(mainViews.back(), 0);

    auto requests = agent.Requests();
    std::vector<std::string> first(Keywords(requests));
    first.resize(std::min<std::size_t>(first.size(), 6));
    EXPECT_EQ(first, (std::vector<std::string>{"USERAUTH", "GETLOGO", "GETSERVICEPARTNER",
                                               "GETLOGOTITLE", "GETNAME", "GETDATE"}));
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests[0].text, "USERAUTH:\\n\\rLOGIN:demo\\tPASSWORD:demo\\v3.0.0.0\\n\\rEND.");
    EXPECT_EQ(requests[0].script, "k3.php");
    EXPECT_EQ(requests[1].text.rfind("GETLOGO:\\n\\r123456", 0), 0u) << requests[1].text;
    EXPECT_EQ(requests[2].text, "GETSERVICEPARTNER:\\n\\r123456\\n\\rEND.");
    EXPECT_EQ(requests[3].text, "GETLOGOTITLE:\\n\\r123456\\n\\rEND.");
    EXPECT_EQ(requests[4].text, "GETNAME:\\n\\r123456\\n\\rEND.");
    EXPECT_EQ(requests[5].text, "GETDATE:\\n\\r\\n\\rEND.");
    // The first message fetch follows on its worker, on the chat script.
    ASSERT_TRUE(
        WaitFor([&] { return Count(agent.Requests(), "GETCLIENTREFUSEMESSAGESNEW") >= 1; }));
    EXPECT_EQ(loginWindowShown, 0);

    EXPECT_EQ(frm->windowTitle(),
              QStringLiteral("Client ID 123456 Иванов Иван Иванович (ООО Ромашка)"));
    EXPECT_EQ(title, QStringLiteral("Зельвано"));
    EXPECT_EQ(buttonShown, 1);
    EXPECT_FALSE(frm->isVisible());
    EXPECT_TRUE(frm->ConnectTimer->Running());
    EXPECT_TRUE(frm->RegisterTimer->Running());
    EXPECT_TRUE(frm->ConformReg->Running());
    EXPECT_TRUE(frm->MessTimer->Running());
    EXPECT_EQ(frm->ConnectTimer->Interval(), 5000);
    EXPECT_EQ(frm->RegisterTimer->Interval(), 3600000);
    EXPECT_EQ(frm->ConformReg->Interval(), 30000);
    EXPECT_EQ(frm->MessTimer->Interval(), 3333);
    EXPECT_TRUE(shown.empty()) << shown.front().toStdString();
}

// The login window's part: when the settings ask for it, and when the stored credentials
// are refused. Each USERAUTH that reaches the server counts, the login window's own too.
struct LoginCase {
    const char* name;
    bool showLoginForm;
    const char* storedPassword;
    std::vector<std::pair<std::string, std::string>> typed;
    int userAuths;
    int loginWindows;
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class MainFrmLoginTable : public MainFrmTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(MainFrmLoginTable, UserAuthCounts) {
    const LoginCase& c = GetParam();
    ASSERT_TRUE(sip.ready(30s));
    typed = c.typed;
    Make(c.showLoginForm, c.storedPassword);
    frm->FormShow();
    EXPECT_TRUE(LoggedIn);
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), c.userAuths);
    EXPECT_EQ(loginWindowShown, c.loginWindows);
    EXPECT_EQ(buttonShown, 1);
    EXPECT_TRUE(WaitFor([&] { return sip.registered(kAgentID); })) << sip.log();
}

INSTANTIATE_TEST_SUITE_P(
    Logins, MainFrmLoginTable,
    testing::Values(LoginCase{"StoredAccepted", false, "demo", {{"demo", "demo"}}, 1, 0},
                    LoginCase{"StoredRefused", false, "wrong", {{"demo", "demo"}}, 2, 1},
                    LoginCase{"WindowAccepted", true, "", {{"demo", "demo"}}, 2, 1},
                    LoginCase{
                        "WindowRefusedFirst", true, "", {{"demo", "bad"}, {"demo", "demo"}}, 3, 1}),
    [](const testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

// Offline: the diagnostics offer, answered either way, sends nothing and leaves both frames
// offline so that the connection check logs in once the computer is back.
class MainFrmOffline : public MainFrmTest, public testing::WithParamInterface<bool> {};

TEST_P(MainFrmOffline, OfferAnsweredSendsNothing) {
    bool ok = GetParam();
    Make(false);
    frm->Hooks.IsInternetConnected = [] { return false; };
    QString offer;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        offer = box->text();
        box->button(ok ? QMessageBox::Ok : QMessageBox::Cancel)->click();
    });
    answer.start();
    frm->FormShow();
    answer.stop();
    EXPECT_EQ(offer, QStringLiteral("Ошибка соединения. Запустить диагностику подключения?"));
    EXPECT_EQ(diagnostics, ok ? 1 : 0);
    EXPECT_EQ(mainViews.back(), -2);
    EXPECT_EQ(buttonViews.back(), -2);
    EXPECT_TRUE(frm->isVisible());
    EXPECT_FALSE(LoggedIn);
    EXPECT_TRUE(agent.Requests().empty());
    EXPECT_FALSE(frm->MessTimer->Running());
}

INSTANTIATE_TEST_SUITE_P(Answers, MainFrmOffline, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Ok") : std::string("Cancel");
                         });

// While the splash waits, neither the connection check (which sees the offline view) nor a
// direct call starts a second sequence.
TEST_F(MainFrmTest, TimersDuringTheSplashStartNoSecondLogin) {
    ASSERT_TRUE(sip.ready(30s));
    Make(false);
    frm->SplashMs = 1500;
    frm->Hooks.ButtonCallState = [this] { return frm->InFormShow() ? -2 : 0; };
    frm->ConnectTimer->SetInterval(50);
    int ticks = 0;
    QTimer again;
    again.setInterval(30);
    QObject::connect(&again, &QTimer::timeout, [&] {
        ++ticks;
        frm->FormShow();
    });
    again.start();
    frm->FormShow();
    again.stop();
    frm->ConnectTimer->SetEnabled(false);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(frm->LoginSequences(), 1);
    EXPECT_EQ(Count(agent.Requests(), "USERAUTH"), 1);
}

TEST_F(MainFrmTest, SipServerRefusingThePasswordStopsTheReconnects) {
    SipServer wrong("another-password");
    ASSERT_TRUE(wrong.ready(30s));
    Make(false, kPassword, wrong.port());
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return !shown.empty(); })) << wrong.log();
    EXPECT_EQ(shown.front(),
              QStringLiteral("Ошибка аутентификации на VoIP-сервере.\rОбратитесь в техподдержку."));
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == -2; }));
    EXPECT_EQ(mainViews.back(), -2);
    EXPECT_FALSE(frm->ConnectTimer->Enabled());
}

TEST_F(MainFrmTest, LostSipServerShowsTheOfflineView) {
    ASSERT_TRUE(sip.ready(30s));
    Make(false);
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == 0; }));
    // With the connection check off, the loss still shows by itself.
    frm->ConnectTimer->SetEnabled(false);
    sip.stop();
    ASSERT_TRUE(WaitFor([&] { return buttonViews.back() == -2; }));
    EXPECT_EQ(mainViews.back(), -2);
}

// The registration check's results, as the agent server gives them.
struct ConformCase {
    const char* name;
    const char* reply;
    QString status;
    int view;
    bool connectTimer;
};

void PrintTo(const ConformCase& c, std::ostream* os) {
    *os << c.name;
}

class MainFrmConformReg : public MainFrmTest, public testing::WithParamInterface<ConformCase> {};

TEST_P(MainFrmConformReg, ResultReachesBothFrames) {
    const ConformCase& c = GetParam();
    ASSERT_TRUE(sip.ready(30s));
    agent.Set("CONFORMREGISTRATION", c.reply);
    Make(false);
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == 0; }));
    frm->ConnectTimer->SetEnabled(false);
    frm->ConnectTimer->SetEnabled(true);
    frm->ConformRegTimer();
    ASSERT_TRUE(WaitFor([&] { return Count(agent.Requests(), "CONFORMREGISTRATION") == 1; }));
    if (c.status.isEmpty()) {
        // Nothing changes: the answer is awaited by a second check that does nothing.
        QTest::qWait(300);
        EXPECT_TRUE(statusTexts.empty());
        EXPECT_EQ(buttonViews.back(), 0);
    } else {
        ASSERT_TRUE(WaitFor([&] { return !statusTexts.empty(); }));
        EXPECT_EQ(statusTexts.back(), c.status);
        EXPECT_EQ(buttonViews.back(), c.view);
        EXPECT_EQ(mainViews.back(), c.view);
    }
    EXPECT_EQ(frm->ConnectTimer->Enabled(), c.connectTimer);
    auto req = agent.Requests();
    for (const auto& r : req) {
        if (r.keyword == "CONFORMREGISTRATION") {
            EXPECT_EQ(r.text, "CONFORMREGISTRATION:\\n\\r123456\\tdemo-connection\\n\\rEND.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, MainFrmConformReg,
    testing::Values(ConformCase{"Other", "CONFORMREGISTRATION:\n\r1\n\rEND.",
                                QStringLiteral("Обнаружена другая регистрация"), -2, false},
                    ConformCase{"Lost", "CONFORMREGISTRATION:\n\r2\n\rEND.",
                                QStringLiteral("Ошибка регистрации. Восстанавливаю"), -2, true},
                    ConformCase{"Valid", "CONFORMREGISTRATION:\n\r0\n\rEND.", QString(), 0, true}),
    [](const testing::TestParamInfo<ConformCase>& i) { return std::string(i.param.name); });

// Log-out: the session ends at the agent server and the SIP server, the floating window
// closes, the next login asks the login window, and it logs in again. The first log-out after
// a login with stored credentials refills the login window.
TEST_F(MainFrmTest, LogOutEndsTheSessionAndLogsInThroughTheLoginWindow) {
    ASSERT_TRUE(sip.ready(30s));
    Make(false);
    int closed = 0, freed = 0;
    std::vector<std::tuple<bool, QString, QString>> fields;
    frm->Hooks.CloseButtonFrm = [&] { ++closed; };
    frm->Hooks.FreeServicesGrid = [&] { ++freed; };
    frm->Hooks.SetLoginFields = [&](bool r, const QString& l, const QString& p) {
        fields.emplace_back(r, l, p);
    };
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return sip.registered(kAgentID); })) << sip.log();
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == 0; }));
    agent.ClearRequests();

    frm->N3Click();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(freed, 1);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0], std::make_tuple(true, QStringLiteral("demo"), QStringLiteral("demo")));
    // The unregistration went out (the SIP log holds every request sent).
    EXPECT_NE(testsupport::ReadFile(dir.file("log.txt")).find("Expires: 0"), std::string::npos);
    EXPECT_TRUE(SettingsIni->ReadBool("login", "ShowLoginForm", false));
    // The login sequence ran again, through the login window.
    EXPECT_EQ(loginWindowShown, 1);
    EXPECT_TRUE(LoggedIn);
    EXPECT_EQ(buttonShown, 2);
    auto requests = agent.Requests();
    auto at = [&](const std::string& keyword) {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const agentserver::Request& r) { return r.keyword == keyword; });
    };
    ASSERT_NE(at("CANCELLOGIN"), requests.end());
    EXPECT_EQ(at("CANCELLOGIN")->text, "CANCELLOGIN:\\n\\rdemo-connection\\n\\rEND.");
    ASSERT_NE(at("USERAUTH"), requests.end());
    EXPECT_LT(at("CANCELLOGIN") - requests.begin(), at("USERAUTH") - requests.begin());
}

// "Закрыть программу": the window state is written, the icon goes, the event loop is told to
// end; the destruction that follows leaves the SIP server and the agent server.
TEST_F(MainFrmTest, ExitSavesTheLayoutAndLeavesTheSession) {
    ASSERT_TRUE(sip.ready(30s));
    Make(false);
    frm->FormShow();
    ASSERT_TRUE(WaitFor([&] { return sip.registered(kAgentID); })) << sip.log();
    ASSERT_TRUE(WaitFor([&] { return !buttonViews.empty() && buttonViews.back() == 0; }));
    agent.ClearRequests();
    bool ended = false;
    QObject::connect(frm.get(), &TMainFrm::Ended, [&] { ended = true; });
    frm->N1Click();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(frm->Ending());
    std::string ini = testsupport::ReadFile(dir.file("Oskel.ini"));
    EXPECT_NE(ini.find("Maximized=0"), std::string::npos) << ini;
    EXPECT_NE(ini.find("SplitterPos="), std::string::npos) << ini;
    frm.reset();
    EXPECT_TRUE(MainDestroying);
    ini = testsupport::ReadFile(dir.file("Oskel.ini"));
    for (const char* key : {"top=", "left=", "width=", "height=", "Splitter2Pos=", "Splitter3Pos="})
        EXPECT_NE(ini.find(key), std::string::npos) << key;
    // The unregistration went out (the SIP log holds every request sent).
    EXPECT_NE(testsupport::ReadFile(dir.file("log.txt")).find("Expires: 0"), std::string::npos);
    auto k = Keywords(agent.Requests());
    EXPECT_EQ(std::count(k.begin(), k.end(), "CANCELLOGIN"), 1);
}

// Pure rules of the set-up.
TEST(MainFrmRules, Host) {
    struct {
        const char* in;
        const char* out;
    } hosts[] = {{"HTTP://WWW.Example.org", "Example.org"},
                 {"http://example.org", "example.org"},
                 {"example.org", "example.org"},
                 {"www.example.org", "example.org"},
                 {"https://www.example.org", "https://www.example.org"}};
    for (const auto& h : hosts)
        EXPECT_EQ(XHostOf(h.in), h.out) << h.in;
}

} // namespace
