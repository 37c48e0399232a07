#include "RemoteFixture.h"
#include "service/Params.h"
#include "support/LightManager.h"
#include "support/RemoteConnections.h"
#include "windows/U_LMConnectFrm.h"
#include "windows/U_LMFrm.h"
#include "windows/U_MainRemote.h"
#include "windows/U_SpecialistFrame.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using namespace remotetest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const QStringList& list) {
    std::vector<std::string> lines;
    for (const QString& s : list)
        lines.push_back(s.toStdString());
    return lines;
}

bool Pump(const std::function<bool()>& condition) {
    return Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    });
}

QStringList RecordTexts(TLMFrm& frm) {
    QStringList texts;
    for (int n = 1; n <= frm.fCurrentTag; ++n)
        if (auto* l = frm.findChild<QLabel*>(QStringLiteral("RecordText%1").arg(n)))
            texts << l->text();
    return texts;
}

// Shows and hides of the two windows, with the records the progress window holds then.
class Trace : public QObject {
  public:
    Trace(TLMFrm& progress, TLMConnectionFrm& notice) : fProgress(progress), fNotice(notice) {
        progress.installEventFilter(this);
        notice.installEventFilter(this);
    }
    QStringList lines;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Show && e->type() != QEvent::Hide) return false;
        QString what =
            e->type() == QEvent::Show ? QStringLiteral(" show") : QStringLiteral(" hide");
        if (o == &fProgress)
            lines << QStringLiteral("progress") + what + ":" + RecordTexts(fProgress).join('|');
        else
            lines << QStringLiteral("notice") + what + ":" + fNotice.FIOLb->text();
        return false;
    }

  private:
    TLMFrm& fProgress;
    TLMConnectionFrm& fNotice;
};

// The windows as the main window binds them, with a holder of the second program that starts
// nothing unless asked.
struct Windows {
    TSpecialistFrame strip;
    TLMFrm progress;
    TLMConnectionFrm notice;
    TRemoteEvents events;
    std::unique_ptr<TRemoteConnection> holder;
    int type = 1;

    Windows() {
        events.PasswordStrip = &strip;
        events.Progress = &progress;
        events.Notice = &notice;
        events.RemoteType = [this] { return type; };
        events.Holder = [this] { return holder.get(); };
        events.PauseMs = 100;
        strip.resize(600, 30);
    }
    ~Windows() { holder.reset(); }
    void Idle() {
        holder = std::make_unique<TRemoteConnection>(1, TRemoteWindow{}, "", "4821", "", "",
                                                     kNoIPPort, false);
    }
    void Settle() {
        ASSERT_TRUE(Pump([&] { return !events.Pausing() && events.Waiting() == 0; }));
    }
};

} // namespace

TEST(SpecialistFrame, CaptionFollowsTheWidthAndTheChainHugsTheRightEdge) {
    struct Case {
        int width;
        QString password, caption, shown;
    };
    const std::vector<Case> cases = {
        {500, "", "Получаю пароль...", ""},
        {800, "", "Получаю пароль...", ""},
        {500, "4821", "Пароль УД: ", "4821"},
        {501, "4821", "Пароль удаленного доступа: ", "4821"},
        {501, "x7k2q \t\r\n", "Пароль удаленного доступа: ", "x7k2q"},
    };
    for (const Case& c : cases) {
        TSpecialistFrame strip;
        strip.resize(c.width, 30);
        strip.SetPassword(c.password);
        const std::string name = std::to_string(c.width) + " " + c.password.toStdString();
        EXPECT_EQ(strip.PasswordLb->text().toStdString(), c.caption.toStdString()) << name;
        EXPECT_EQ(strip.PasswordLb2->text().toStdString(), c.shown.toStdString()) << name;
        EXPECT_EQ(strip.RefreshTVPassword->geometry().right() + 1, c.width - 2) << name;
        EXPECT_EQ(strip.PasswordLb2->x() + strip.PasswordLb2->width() + 4,
                  strip.RefreshTVPassword->x())
            << name;
        EXPECT_EQ(strip.PasswordLb->x() + strip.PasswordLb->width() + 2, strip.PasswordLb2->x())
            << name;
    }
    // Narrowing the strip changes the caption without a new password.
    TSpecialistFrame strip;
    strip.resize(501, 30);
    strip.SetPassword("4821");
    strip.show();
    strip.resize(500, 30);
    EXPECT_EQ(strip.PasswordLb->text().toStdString(), "Пароль УД: ");

    int refreshes = 0;
    strip.OnRefresh = [&] { ++refreshes; };
    QTest::mouseClick(strip.RefreshTVPassword, Qt::LeftButton);
    EXPECT_EQ(refreshes, 1);
}

TEST(RemoteEvents, StatesShowTheirRecordsInOrderAfterEachPause) {
    Windows w;
    w.Idle();
    CallerProfile.set(
        TUserProfile{"Surname", "Given", "Patronymic", "", "", "Organisation", "", ""});
    Trace trace(w.progress, w.notice);

    w.events.WMRemoteEvent(0, 0);
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), "4821");
    EXPECT_EQ(w.strip.PasswordLb->text().toStdString(), "Пароль удаленного доступа: ");
    EXPECT_FALSE(w.progress.isVisible()) << "state 0 shows no window";

    w.events.PauseMs = 3000;
    w.events.WMRemoteEvent(2, 0);
    w.events.WMRemoteEvent(3, 0);
    w.events.WMRemoteEvent(4, 0);
    EXPECT_TRUE(w.events.Pausing());
    EXPECT_EQ(w.events.Waiting(), 2u) << "later states wait for the pause";
    EXPECT_EQ(Lines(RecordTexts(w.progress)), Lines({"Удаленное подключение запущено"}));
    // The GUI thread goes on serving during the pause.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(Pump([&] { return served; }));
    EXPECT_TRUE(w.events.Pausing());
    EXPECT_FALSE(w.notice.isVisible());

    w.Settle();
    EXPECT_EQ(Lines(trace.lines), Lines(QStringList{
                                      "progress show:",
                                      "progress hide:Удаленное подключение запущено",
                                      "notice show:Surname Given Patronymic",
                                      // Hidden, not closed: the records stay until a reset.
                                      "progress show:Удаленное подключение запущено",
                                      "notice hide:Surname Given Patronymic",
                                      "progress hide:",
                                      "progress show:",
                                  }));
    EXPECT_EQ(w.notice.OrganizationLB->text().toStdString(), "Organisation");
    EXPECT_EQ(Lines(RecordTexts(w.progress)),
              Lines({"В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!"}));
    EXPECT_TRUE(w.progress.isVisible());
    EXPECT_EQ(LMPreviousState, 4);
    CallerProfile.set(TUserProfile{});
}

TEST(RemoteEvents, FailuresFileTransfersAndUnknownStates) {
    struct Case {
        const char* name;
        std::vector<std::uintptr_t> states;
        QStringList records;
        int top;
        bool visible;
    };
    const std::vector<Case> cases = {
        {"two file transfers",
         {4, 4},
         {"В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!",
          "В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!"},
         15 + 2 * 38,
         true},
        {"server start error",
         {4, 1},
         {"Ошибка старта сервера.\nУдаленный доступ невозможен"},
         15 + 30 + 8,
         false},
        {"connection to the server lost", {4, 9}, {}, 15, false},
        {"states without a record", {5, 8, 10}, {}, 15, true},
    };
    for (const Case& c : cases) {
        Windows w;
        w.Idle();
        for (auto s : c.states)
            w.events.WMRemoteEvent(s, 0);
        w.Settle();
        EXPECT_EQ(Lines(RecordTexts(w.progress)), Lines(c.records)) << c.name;
        EXPECT_EQ(w.progress.fCurrentTop, c.top) << c.name;
        EXPECT_EQ(w.progress.isVisible(), c.visible) << c.name;
        EXPECT_EQ(LMPreviousState, static_cast<int>(c.states.back())) << c.name;
        EXPECT_FALSE(w.strip.PasswordLb2->text().size()) << "only state 0 shows the password";
    }
}

TEST(RemoteEvents, OnlyTheFirstProgramsOwnEventShowsItsPassword) {
    Environment env(false);
    Windows w;
    w.type = 0;
    TRemoteWindow handle = env.Window();
    handle.RemoteEvent = [&](std::uintptr_t wParam, std::intptr_t lParam) {
        w.events.WMRemoteEvent(wParam, lParam);
    };
    w.events.WMRemoteEvent(0, 2);
    w.holder = std::make_unique<TRemoteConnection>(0, handle, "", "", "", "", kNoIPPort, true);
    ASSERT_TRUE(Pump([&] { return !w.strip.PasswordLb2->text().isEmpty(); }));
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), "x7k2q");
    EXPECT_FALSE(w.progress.isVisible());
    ASSERT_TRUE(Pump([&] { return env.ReportedIDs().size() == 1; }));
    EXPECT_EQ(env.ReportedIDs(), std::vector<std::string>{"1 234 567 890"});
}

TEST(RemoteEvents, TheServerStatesReachTheWindowsAndDisconnectEndsTheConnection) {
    Environment env(false);
    ::setenv("FAKE_ROMSERVER_STATES", "0,2", 1);
    ::setenv("FAKE_ROMSERVER_ON_DISCONNECT", "3", 1);
    Windows w;
    TRemoteWindow handle = env.Window();
    handle.RemoteEvent = [&](std::uintptr_t wParam, std::intptr_t lParam) {
        w.events.WMRemoteEvent(wParam, lParam);
    };
    w.holder = std::make_unique<TRemoteConnection>(1, handle, "", "", "", "", kNoIPPort, true);
    const std::string password = w.holder->LM->fPassword;
    ASSERT_TRUE(Pump([&] { return w.notice.isVisible(); }));
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), password);
    const QRect area = w.notice.screen()->availableGeometry();
    EXPECT_EQ(w.notice.geometry().bottomRight(), area.bottomRight());

    QTest::mouseClick(w.notice.sButton1, Qt::LeftButton);
    EXPECT_FALSE(w.notice.isVisible()) << "the server took the request";
    EXPECT_TRUE(w.notice.FIOLb->text().isEmpty());
    ASSERT_TRUE(Pump([&] { return !w.progress.isVisible() && !w.events.Pausing(); }));
    bool recorded = false;
    for (auto& [pid, lines] : Records(env.record, "ROMServer"))
        recorded =
            recorded || testsupport::ReadFile(env.record + "/ROMServer." + std::to_string(pid) +
                                              ".callback") == "201 7\n";
    EXPECT_TRUE(recorded);

    // Without a server the notice stays, without a message.
    w.holder.reset();
    WaitRemoteWorkers();
    w.notice.show();
    QTest::mouseClick(w.notice.sButton1, Qt::LeftButton);
    EXPECT_TRUE(w.notice.isVisible());
}

TEST(RemoteEvents, ARefreshKeepsTheOldPasswordUntilTheNewServerIsReady) {
    Environment env(false);
    ::setenv("FAKE_ROMSERVER_STATES", "0", 1);
    Windows w;
    TRemoteWindow handle = env.Window();
    handle.RemoteEvent = [&](std::uintptr_t wParam, std::intptr_t lParam) {
        w.events.WMRemoteEvent(wParam, lParam);
    };
    auto make = [&] {
        return std::make_unique<TRemoteConnection>(1, handle, "", "", "", "", kNoIPPort, true);
    };
    w.holder = make();
    const std::string first = w.holder->LM->fPassword;
    ASSERT_TRUE(Pump([&] { return w.strip.PasswordLb2->text().toStdString() == first; }));

    w.holder.reset();
    w.holder = make();
    const std::string second = w.holder->LM->fPassword;
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), first);
    ASSERT_TRUE(Pump([&] { return w.strip.PasswordLb2->text().toStdString() == second; }))
        << "first " << first << ", second " << second;
    ASSERT_TRUE(Pump([&] { return env.ReportedIDs().size() == 2; }));
    EXPECT_EQ(env.ReportedIDs().back(), w.holder->LM->fId);
}
