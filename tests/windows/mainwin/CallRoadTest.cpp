// The windows bound together as the program binds them, against the whole stand-in service
// of scripts/standin: after the login a service is selected, the call button rings the demo
// specialist, who answers; the call frames talk, and the hang-up returns them to idle with the
// call record posted.
#include "StandinPeers.h"

#include "service/Chat.h"
#include "service/SendRequest.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "ui_U_Sms.h"
#include "windows/QtClientUi.h"
#include "windows/U_Button.h"
#include "windows/U_CallFrame.h"
#include "windows/U_Login.h"
#include "windows/U_LoginFrame.h"
#include "windows/U_Main.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_ServicesFrame.h"
#include "windows/U_Sms.h"
#include "windows/U_SupportFrame.h"

#include <QLineEdit>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

using namespace mainwintest;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// JSON lines of the agent server's request log: the keywords in order.
std::vector<std::string> LoggedKeywords(const std::string& log) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find("\"keyword\":\"", at)) != std::string::npos) {
        at += 11;
        out.push_back(log.substr(at, log.find('"', at) - at));
    }
    return out;
}

TEST(CallRoad, ServiceSelectedCallButtonRingsTheSpecialist) {
    if (!HaveKamailio() || !testsupport::HaveCommand("sox") || !testsupport::HaveCommand("ss"))
        GTEST_SKIP() << "kamailio, php, sox or ss missing (scripts/install-deps)";
    if (!std::filesystem::exists(testsupport::BinaryDir() + "/bin/sipcall"))
        GTEST_SKIP() << "the console call driver (the demo specialist) is not built";
    qputenv("KALVO_SOUND", "wav");
    TempDir dir;
    std::filesystem::current_path(dir.path());
    SetLogFileName(dir.file("log.txt"));
    std::uint16_t http = testsupport::FreePort(), sip = testsupport::FreePort(),
                  rtp = testsupport::FreePortPair();
    Process standin({"bash", testsupport::SourceDir() + "/scripts/standin"},
                    dir.file("standin.log"),
                    {{"KALVO_STANDIN_HTTP_PORT", std::to_string(http)},
                     {"KALVO_STANDIN_SIP_PORT", std::to_string(sip)},
                     {"KALVO_STANDIN_RTP_PORT", std::to_string(rtp)},
                     {"KALVO_STANDIN_BUILD", testsupport::BinaryDir()},
                     {"KALVO_STANDIN_DIR", dir.file("run")},
                     {"KALVO_STANDIN_TALK", "60"},
                     {"AGENT_LOG", dir.file("requests.log")}});
    auto report = [&] {
        return "\n--- standin ---\n" + standin.log() + "\n--- kamailio ---\n" +
               ReadFile(dir.file("run/kamailio.log")) + "\n--- specialist ---\n" +
               ReadFile(dir.file("run/specialist.log"));
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::filesystem::exists(dir.file("run/ready")) || !standin.running(); },
        60000));
    ASSERT_TRUE(standin.running()) << report();
    WriteSettings(dir.path().string(), "http://127.0.0.1:" + std::to_string(http), sip, false);

    // The windows in the program's order, bound as the program binds them.
    auto main = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
    main->SplashMs = 100;
    main->FormCreate();
    auto button = std::make_unique<TButtonFrm>();
    ButtonFrm = button.get();
    auto login = std::make_unique<TLoginFrm>();
    LoginFrm = login.get();
    auto incoming = std::make_unique<TRefuseAcceptCallFrm>();
    RefuseAcceptCallFrm = incoming.get();
    main->BindWindows();
    // The boxes a user would close.
    QTimer boxes;
    std::vector<QString> shown;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        if (SmsFrm && SmsFrm->isVisible() && !SmsFrm->Text().isEmpty()) {
            shown.push_back(SmsFrm->Text());
            SmsFrm->ui->OkBtn->click();
        }
    });
    boxes.start(50);

    main->FormShow();
    ASSERT_TRUE(LoggedIn);
    ASSERT_TRUE(ButtonFrm->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ButtonFrm->CallFrame1->CallState == 0; }, 30000))
        << report();
    EXPECT_EQ(main->CallFrame1->CallState, 0);
    ASSERT_NE(ServicesGrid, nullptr);

    // The second service of the list, then the call button.
    ServicesGrid->ButOnClick(1);
    EXPECT_EQ(CurrentService.load(), 1);
    main->SupportFrame1->CallBtnClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ButtonFrm->CallFrame1->CallState == 2; }, 30000))
        << report();
    EXPECT_EQ(main->CallFrame1->CallState, 2);

    std::vector<std::string> k = LoggedKeywords(ReadFile(dir.file("requests.log")));
    auto pos = [&](const std::string& keyword) {
        return std::find(k.begin(), k.end(), keyword) - k.begin();
    };
    ASSERT_LT(pos("RINGCONFORM"), static_cast<long>(k.size()));
    EXPECT_LT(pos("RINGCONFORM"), pos("GETPARTNERMAIL"));
    EXPECT_LT(pos("GETPARTNERMAIL"), pos("SETCALLINGSERVICE"));

    // Hanging up: the frames end the call and the record goes to the agent server.
    main->SupportFrame1->CallBtnClick();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto all = LoggedKeywords(ReadFile(dir.file("requests.log")));
            return std::find(all.begin(), all.end(), "SENDSTATISTIC") != all.end();
        },
        30000))
        << report();
    EXPECT_TRUE(shown.empty()) << shown.front().toStdString();

    boxes.stop();
    incoming.reset();
    login.reset();
    button.reset();
    main.reset();
    kill(standin.pid(), SIGTERM);
    standin.wait(std::chrono::seconds(60));
}

} // namespace

namespace {

// The real login window in the login sequence: a refusal shows the server's text and leaves
// the window open; the next try logs in, and the sequence sends its own USERAUTH after it.
TEST(LoginWindowRoad, RefusalKeepsTheWindowOpenWithTheServersText) {
    if (!HaveKamailio()) GTEST_SKIP() << "kamailio or php missing (scripts/install-deps)";
    qputenv("KALVO_SOUND", "wav");
    TempDir dir;
    std::filesystem::current_path(dir.path());
    SetLogFileName(dir.file("log.txt"));
    agentserver::Server agent;
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    WriteSettings(dir.path().string(), agent.Root(), sip.port(), true, "", "");
    TQtClientUi ui;
    SetClientUi(&ui);

    auto main = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{dir.path()});
    main->SplashMs = 100;
    main->FormCreate();
    auto button = std::make_unique<TButtonFrm>();
    ButtonFrm = button.get();
    auto login = std::make_unique<TLoginFrm>();
    LoginFrm = login.get();
    main->BindWindows();

    // The user: a wrong password first, then the right one.
    std::vector<QString> errors;
    std::vector<bool> openDuringError;
    int tries = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (SmsFrm && SmsFrm->isVisible() && !SmsFrm->Text().isEmpty()) {
            errors.push_back(SmsFrm->Text());
            openDuringError.push_back(LoginFrm->isVisible());
            SmsFrm->ui->OkBtn->click();
            return;
        }
        if (!LoginFrm->isVisible() || tries >= 2) return;
        LoginFrm->LoginFrame1->LogEd->setText(QStringLiteral("demo"));
        LoginFrm->LoginFrame1->PassEd->setText(tries == 0 ? QStringLiteral("wrong")
                                                          : QStringLiteral("demo"));
        ++tries;
        // Clicked from the event loop, as a user's click comes, so that this timer fires on
        // while the click waits for the box.
        QTimer::singleShot(0, LoginFrm, [] { LoginFrm->LoginBtnClick(); });
    });
    user.start(50);
    // Should the road stick, the program's end releases every wait.
    QTimer::singleShot(60000, main.get(), [&] { main->Terminate(); });
    main->FormShow();
    user.stop();

    EXPECT_TRUE(LoggedIn);
    EXPECT_EQ(tries, 2);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], FromCp1251(std::string(ServerErrorText(1))));
    EXPECT_TRUE(openDuringError[0]);
    EXPECT_FALSE(LoginFrm->isVisible());
    EXPECT_TRUE(ButtonFrm->isVisible());
    auto requests = agent.Requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const agentserver::Request& r) { return r.keyword == "USERAUTH"; }),
              3);

    login.reset();
    button.reset();
    main.reset();
    SetClientUi(nullptr);
}

} // namespace
