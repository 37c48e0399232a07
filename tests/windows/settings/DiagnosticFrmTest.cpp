// The diagnostics window in a network namespace of the test's own: the script's lines reach
// the log in order, closing the window in the middle of the trace stops the worker before the
// window goes (AddressSanitizer watches), and the offline offer's OK opens the window.
#include "service/Params.h"
#include "tests/diagnostics/NetNs.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "windows/U_Diagnostic.h"
#include "windows/U_Main.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
    return QTest::qWaitFor(cond, ms);
}

TDiagnosticTargets Loopback() {
    TDiagnosticTargets t;
    t.InternetHost = t.ServerHost = t.SipHost = t.TraceHost = "127.0.0.1";
    return t;
}

TEST(DiagnosticFrmTest, TheScriptFillsTheLogInOrder) {
    NETNS_ENTER_OR_SKIP();
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    TDiagnosticFrm frm(Loopback());
    frm.show();
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("Диагностика подключения"));
    ASSERT_TRUE(WaitFor([&] { return frm.Finished(); }));
    QApplication::processEvents();
    QString log = frm.memShowLog->toPlainText();
    EXPECT_TRUE(log.startsWith(QStringLiteral("Проверяю подключение к интернет...\n"
                                              "Успешно.\n"
                                              "Пингую сервер...\n"
                                              "Успешно.\n"
                                              "Пингую VoIP сервер...\n"
                                              "Успешно.\n"
                                              "Запускаю трассировку\n"
                                              "Трассировка маршрута к 127.0.0.1 [127.0.0.1]\n"
                                              "с максимальным числом прыжков 30:\n  1: ")))
        << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("127.0.0.1]\nТрассировка завершена.\n")) ||
                log.endsWith(QStringLiteral("  127.0.0.1\nТрассировка завершена.\n")))
        << log.toStdString();
    EXPECT_TRUE(frm.memShowLog->isReadOnly());
}

TEST(DiagnosticFrmTest, ClosedMidTraceTheWorkerStopsBeforeTheWindowGoes) {
    NETNS_ENTER_OR_SKIP();
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    ASSERT_TRUE(netns::SilentLink());
    TDiagnosticTargets t = Loopback();
    t.TraceHost = "10.69.0.2"; // every probe vanishes: the trace would take minutes
    auto frm = std::make_unique<TDiagnosticFrm>(t);
    frm->show();
    ASSERT_TRUE(WaitFor(
        [&] { return frm->memShowLog->toPlainText().contains(QStringLiteral("прыжков 30:")); }));
    frm->close();
    EXPECT_TRUE(frm->Finished());
    QString at = frm->memShowLog->toPlainText();
    frm.reset();
    // Whatever the worker had queued is dropped with the window.
    QTest::qWait(100);
    EXPECT_FALSE(at.contains(QStringLiteral("Трассировка завершена.")));
}

TEST(DiagnosticFrmTest, OfflineOfferOpensTheWindow) {
    NETNS_ENTER_OR_SKIP();
    testsupport::TempDir dir;
    SetLogFileName(dir.file("log.txt"));
    mainwintest::WriteSettings(dir.path().string(), "http://127.0.0.1:9", 9, false);
    TMainFrm main(nullptr, TMainFrmPaths{dir.path()});
    main.FormCreate();
    main.BindWindows();
    main.Hooks.IsInternetConnected = [] { return false; };
    // The user answers the offer with OK, then closes the diagnostics once it has spoken.
    bool offered = false, opened = false;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                offered = box->text() ==
                          QStringLiteral("Ошибка соединения. Запустить диагностику подключения?");
                box->button(QMessageBox::Ok)->click();
            } else if (auto* d = qobject_cast<TDiagnosticFrm*>(w); d && d->isVisible()) {
                if (!d->memShowLog->toPlainText().contains(QStringLiteral("\n"))) continue;
                opened = true;
                d->close();
            }
        }
    });
    user.start();
    main.FormShow();
    user.stop();
    EXPECT_TRUE(offered);
    EXPECT_TRUE(opened);
    // Offline: the frames show the offline view after the window has closed.
    EXPECT_EQ(main.FrameView(), -2);
}

} // namespace
