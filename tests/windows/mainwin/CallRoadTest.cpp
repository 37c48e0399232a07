// The windows bound together as the program binds them, against the whole stand-in service
// of scripts/standin: after the login a service is selected, the call button rings the demo
// specialist, who answers; the call frames talk, and the hang-up returns them to idle with the
// call record posted.
#include "StandinPeers.h"
#include "tests/windows/mainwin/FreeAudio.h"

#include "platform/WaveFile.h"
#include "service/Chat.h"
#include "service/SendRequest.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/Signals.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"
#include "ui_U_Sms.h"
#include "windows/QtClientUi.h"
#include "windows/SoundChannel.h"
#include "windows/U_AllSpecialistsFrame.h"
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
#include <QProgressBar>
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

constexpr double kToneHz = 1000;

TEST(CallRoad, ServiceSelectedCallButtonRingsTheSpecialist) {
    if (!HaveKamailio() || !testsupport::HaveCommand("sox") || !testsupport::HaveCommand("ss"))
        GTEST_SKIP() << "kamailio, php, sox or ss missing (scripts/install-deps)";
    if (!std::filesystem::exists(testsupport::BinaryDir() + "/bin/sipcall"))
        GTEST_SKIP() << "the console call driver (the demo specialist) is not built";
    TempDir dir;
    std::filesystem::current_path(dir.path());
    // The microphone says a tone, the speakers are a file; the rings are silent (no sound
    // files in that folder), so that what the speakers took is the call alone.
    platform::WavFileConfig sound;
    sound.realTime = true;
    sound.inputSamples = testsupport::Tone(8000 * 90, kToneHz);
    sound.outputPath = dir.file("speakers.wav");
    platform::WavFileSystem wav(sound);
    platform::SetWaveSystem(&wav);
    const QString folder = SoundFolder();
    SetSoundFolder(QString::fromStdString(dir.path().string()));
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
    const std::uint16_t audio = MoveCallAudioToFreePorts(*main);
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

    // The reports of the call towards the specialist, for the way it ends.
    // A capture that cannot run fails the test rather than leave the check out.
    ASSERT_TRUE(testsupport::HaveCommand("tshark")) << "tshark is not installed";
    auto rtcp = std::make_unique<testsupport::RtcpCapture>(static_cast<std::uint16_t>(audio + 1),
                                                           static_cast<std::uint16_t>(rtp + 1));
    ASSERT_TRUE(rtcp->capturing(std::chrono::seconds(30)))
        << "tshark cannot capture on lo (root or the capture right)";

    // The second service of the list, then the call button.
    ServicesGrid->ButOnClick(1);
    EXPECT_EQ(CurrentService.load(), 1);
    main->SupportFrame1->CallBtnClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ButtonFrm->CallFrame1->CallState == 2; }, 30000))
        << report();
    EXPECT_EQ(main->CallFrame1->CallState, 2);
    // The specialist who answers is named in the specialists strip, which is part of the
    // window (its colour, its lines), not a white table.
    {
        std::string specialist;
        WithServices(
            [&](const std::vector<service>& all) { specialist = all[1].ActiveSpecialist; });
        EXPECT_FALSE(specialist.empty());
        TCLStringGrid* strip = main->AllSpecialistsFrame1->CLStringGrid1;
        EXPECT_EQ(strip->Cells(0, 0), FromCp1251(specialist));
        EXPECT_EQ(strip->Color(), main->palette().color(QPalette::Window));
        EXPECT_EQ(strip->LineColor(), main->palette().color(QPalette::Window));
    }

    // Heard both ways: the specialist's greeting in our speakers, our tone at the specialist.
    // The specialist announces 127.0.0.1, and so must we (this machine's LAN address would
    // send its audio away).
    testsupport::Heard ours, theirs;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            ours = testsupport::Listen(testsupport::WavSamples(dir.file("speakers.wav")), kToneHz);
            return ours.peak > 2000;
        },
        30000))
        << "the greeting never reached the speakers" << report();
    EXPECT_LT(ours.toneShare, 0.5); // the far end's signal, not our own tone come back
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            theirs =
                testsupport::Listen(testsupport::WavSamples(dir.file("run/heard-1.wav")), kToneHz);
            return theirs.peak > 2000 && theirs.toneShare > 0.8;
        },
        30000))
        << "the specialist never heard the microphone: peak " << theirs.peak << ", tone share "
        << theirs.toneShare << report();
    const std::string log = ReadFile(dir.file("log.txt"));
    EXPECT_NE(log.find("c=IN IP4 127.0.0.1"), std::string::npos);

    std::vector<std::string> k = LoggedKeywords(ReadFile(dir.file("requests.log")));
    auto pos = [&](const std::string& keyword) {
        return std::find(k.begin(), k.end(), keyword) - k.begin();
    };
    ASSERT_LT(pos("RINGCONFORM"), static_cast<long>(k.size()));
    EXPECT_LT(pos("RINGCONFORM"), pos("GETPARTNERMAIL"));
    EXPECT_LT(pos("GETPARTNERMAIL"), pos("SETCALLINGSERVICE"));

    // The call's measures reach the support card's quality bar through the call handling.
    TSupportFrame* card = main->SupportFrame1;
    EXPECT_FALSE(card->DelayBar->isHidden()); // shown in the talking view
    main->Calls.WMCodecEvent(cePayload, 150);
    EXPECT_EQ(card->DelayBar->value(), 2);
    main->Calls.WMCodecEvent(cePayload, 20);
    EXPECT_EQ(card->DelayBar->value(), 5);

    // The sound devices go away in the call: the button can still hang it up.
    wav.SetDevices({}, {});
    const QString noDevice = QStringLiteral("аудиоустройство не готово");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::find(shown.begin(), shown.end(), noDevice) != shown.end(); }, 10000));
    EXPECT_TRUE(card->CallBtn->isEnabled());
    EXPECT_EQ(CallBtnView, 2);

    // Hanging up: the frames end the call and the record goes to the agent server.
    card->CallBtnClick();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto all = LoggedKeywords(ReadFile(dir.file("requests.log")));
            return std::find(all.begin(), all.end(), "SENDSTATISTIC") != all.end();
        },
        30000))
        << report();
    EXPECT_EQ(shown, std::vector<QString>{noDevice});
    // Once the call is over, the lost devices take the button out of use; their return
    // brings it back in the idle view.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !card->CallBtn->isEnabled(); }, 10000));
    EXPECT_EQ(CallBtnView, -1);
    wav.SetDevices(sound.outputs, sound.inputs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->CallBtn->isEnabled(); }, 10000));
    EXPECT_EQ(CallBtnView, 0);
    EXPECT_EQ(card->CallBtn->Picture(), 4);
    // The hang-up stops the media once: one BYE, and no report after it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rtcp->byes() >= 1; }, 10000));
    QTest::qWait(1500);
    EXPECT_EQ(rtcp->byes(), 1);
    EXPECT_GE(rtcp->packets(), 2);

    // The incoming-call window as bound: closed for the caller's CANCEL (or a lost
    // connection) it refuses nothing; closed by the user's window manager while it rings, it
    // refuses the call.
    int refused = 0;
    auto refuse = RefuseAcceptCallFrm->Hooks.RefuseCall;
    RefuseAcceptCallFrm->Hooks.RefuseCall = [&] {
        ++refused;
        refuse();
    };
    for (bool byCaller : {true, false}) {
        SCOPED_TRACE(byCaller);
        refused = 0;
        main->Hooks.ShowIncomingCall();
        ASSERT_TRUE(RefuseAcceptCallFrm->isVisible());
        if (byCaller)
            main->Hooks.CloseIncomingCall();
        else
            RefuseAcceptCallFrm->close();
        EXPECT_FALSE(RefuseAcceptCallFrm->isVisible());
        EXPECT_EQ(refused, byCaller ? 0 : 1);
    }

    boxes.stop();
    incoming.reset();
    login.reset();
    button.reset();
    main.reset();
    kill(standin.pid(), SIGTERM);
    standin.wait(std::chrono::seconds(60));
    SetSoundFolder(folder);
    platform::SetWaveSystem(nullptr);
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
