// The main window's holder in-process, logged in at the stand-in agent server and kamailio:
// made once by the login, renewed by the reconnect while the second program is chosen and by
// a change of the choice, and freed with its program at the end.
#include "RemoteFixture.h"
#include "platform/Process.h"
#include "service/Params.h"
#include "support/LightManager.h"
#include "tests/remote/SecretCheck.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "ui_U_Sms.h"
#include "windows/U_Main.h"
#include "windows/U_Sms.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>

using namespace remotetest;
using namespace mainwintest;

namespace {

// Matches either the program name or the command line, so a server started through another path is
// still found.
std::vector<pid_t> Servers() {
    return platform::FindOwnProcesses("ROMServer", platform::NameMatch::ProgramOrCommand);
}

} // namespace

TEST(RemoteMainFrm, LoginMakesTheHolderOnceAndTheReconnectAndTheSettingsRenewIt) {
    if (!HaveKamailio()) GTEST_SKIP() << "kamailio or php is not installed";
    // False, because Qt's own event loop, driven by QTest::qWaitFor, serves as the GUI thread.
    Environment env(false);
    SipServer sip;
    ASSERT_TRUE(sip.ready(30s));
    std::filesystem::current_path(env.work);
    SetLogFileName(env.work + "/log.txt");
    WriteSettings(env.work, env.server.Root(), sip.port(), false);
    // Clicks OK on the SMS window whenever it shows, every 20 ms, so a modal window cannot stall
    // the login.
    QTimer boxes;
    boxes.setInterval(20);
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (SmsFrm && SmsFrm->isVisible()) SmsFrm->ui->OkBtn->click();
    });
    boxes.start();

    auto frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{env.work});
    frm->SplashMs = 100;
    frm->FormCreate();
    frm->BindWindows();
    // Type 1 selects the second program, so the holder gets an LM part and no TV part.
    SettingsIni->WriteInteger("general", "RemoteType", 1);
    frm->FormShow();
    ASSERT_TRUE(LoggedIn);
    ASSERT_TRUE(frm->tmviewer && frm->tmviewer->LM);
    const std::string first = frm->tmviewer->LM->fId;
    // Every password a server of this run was given: none of them may reach the settings.
    std::vector<std::string> passwords{frm->tmviewer->LM->fPassword};
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.ReportedIDs().size() == 1; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sip.registered(kAgentID); }, 30000));

    // A login sequence of its own keeps the holder.
    const TRemoteConnection* made = frm->tmviewer.get();
    // A second FormShow must reuse the holder; the pointer comparison catches a rebuilt one.
    frm->FormShow();
    EXPECT_EQ(frm->tmviewer.get(), made);

    // The reconnect of a registered client renews the identity of the second program.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frm->SIP->Registered(); }, 30000));
    // The reconnect replaces the LM part, so its ID becomes the second report, in order after the
    // first.
    frm->SpeedButton2Click();
    ASSERT_TRUE(frm->tmviewer && frm->tmviewer->LM);
    const std::string second = frm->tmviewer->LM->fId;
    passwords.push_back(frm->tmviewer->LM->fPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.ReportedIDs().size() == 2; }, 30000));
    EXPECT_EQ(env.ReportedIDs(), (std::vector<std::string>{first, second}));
    // Waits until the old server has gone and the renewed one has written its ready record.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto servers = Servers();
            return servers.size() == 1 &&
                   std::filesystem::exists(env.record + "/ROMServer." + std::to_string(servers[0]) +
                                           ".ready");
        },
        30000))
        << "one server, the renewed one";

    // Another choice in the settings: the server goes, nothing takes its place.
    SettingsIni->WriteInteger("general", "RemoteType", 2);
    // With type 2 the holder stays, but it has neither part, and the running server must exit.
    frm->Hooks.RemoteTypeChanged();
    EXPECT_EQ(frm->RemoteType, 2);
    ASSERT_TRUE(frm->tmviewer);
    EXPECT_FALSE(frm->tmviewer->LM);
    EXPECT_FALSE(frm->tmviewer->TV);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Servers().empty(); }, 30000));

    SettingsIni->WriteInteger("general", "RemoteType", 1);
    // Setting type 1 again and refreshing the password starts a new server, which is the third
    // report.
    frm->SpecialistFrame1->RefreshTVPassword->click();
    ASSERT_TRUE(frm->tmviewer && frm->tmviewer->LM);
    passwords.push_back(frm->tmviewer->LM->fPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.ReportedIDs().size() == 3; }, 30000));
    frm->FormDestroy();
    // FormDestroy must have ended the server before it returns, so this is checked at once,
    // without polling.
    EXPECT_TRUE(Servers().empty()) << "the end leaves no server";
    const std::string ini = testsupport::ReadFile(env.work + "/Oskel.ini");
    for (const std::string& password : passwords)
        EXPECT_FALSE(HoldsWord(ini, password)) << password << " in\n" << ini;
    boxes.stop();
    // The form and the global flags are reset so that the next test in the process starts logged
    // out.
    frm.reset();
    LoggedIn = false;
    MainDestroying = false;
}

TEST(RemoteMainFrm, AServerThatCannotStartIsToldInABox) {
    Environment env(false);
    // Without the server binary, starting the second program fails, and the failure must show up
    // as a box.
    std::filesystem::remove(env.work + "/LM/ROMServer");
    std::filesystem::current_path(env.work);
    WriteSettings(env.work, env.server.Root(), 15656, false);
    auto frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{env.work});
    frm->FormCreate();
    frm->BindWindows();
    SettingsIni->WriteInteger("general", "RemoteType", 1);
    // The strip shows 1234 beforehand, so it can be checked that the failed refresh leaves it
    // unchanged.
    frm->SpecialistFrame1->SetPassword("1234");
    frm->SpecialistFrame1->RefreshTVPassword->click();

    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The box is found among top-level widgets by its object name, since the form keeps no
            // handle to it.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "RemoteMessage" && w->isVisible())
                    box = qobject_cast<QMessageBox*>(w);
            return box != nullptr;
        },
        30000));
    // The text ends with the system's description of the missing file.
    EXPECT_EQ(box->text().toStdString(), "не могу запустить ЛМ No such file or directory");
    EXPECT_TRUE(box->windowTitle().isEmpty());
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(frm->SpecialistFrame1->PasswordLb2->text().toStdString(), "1234")
        << "the strip keeps what it showed";
    EXPECT_TRUE(env.ReportedIDs().empty());
    // The box is closed before the form is destroyed.
    box->close();
    frm->FormDestroy();
    frm.reset();
    MainDestroying = false;
}
