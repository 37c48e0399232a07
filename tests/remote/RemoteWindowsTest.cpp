/*
 * Checks how the remote-access states reach the password strip, the progress window and the
 * connection notice, and how a refresh or a disconnect changes what they show. Pump runs the Qt
 * event loop while Eventually polls a condition. RecordTexts and RecordPictures read the progress
 * window's record labels by object name, and Trace logs each show and hide together with what the
 * window held at that moment. Windows binds a TRemoteEvents to three windows and a holder. Tests
 * either call WMRemoteEvent directly, or start a TRemoteConnection whose server posts states
 * through the test environment. Some tests listen at the callback socket themselves, so they
 * choose when the disconnect exchange gets its answer. Globals such as CallerProfile, LMFrm and
 * LMConnectionFrm are set within a test and reset before it ends.
 */
#include "RemoteFixture.h"
#include "service/Params.h"
#include "support/LightManager.h"
#include "support/RemoteConnections.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "windows/U_LMConnectFrm.h"
#include "windows/U_LMFrm.h"
#include "windows/U_Main.h"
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
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace remotetest;
namespace fs = std::filesystem;

namespace {

// Converts each QString, so that EXPECT_EQ compares and prints std::string vectors.
std::vector<std::string> Lines(const QStringList& list) {
    std::vector<std::string> lines;
    for (const QString& s : list)
        lines.push_back(s.toStdString());
    return lines;
}

// Each poll processes pending Qt events for up to 10 ms before checking the condition. Queued
// signals, timers and posts from worker threads are therefore delivered on the GUI thread while
// the test waits. The result is Eventually's.
bool Pump(const std::function<bool()>& condition) {
    return Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    });
}

// Labels are looked up as RecordText1 through RecordText<fCurrentTag>, and missing ones are
// skipped. The list can therefore be shorter than fCurrentTag, and it is empty when fCurrentTag is
// 0.
QStringList RecordTexts(TLMFrm& frm) {
    QStringList texts;
    for (int n = 1; n <= frm.fCurrentTag; ++n)
        if (auto* l = frm.findChild<QLabel*>(QStringLiteral("RecordText%1").arg(n)))
            texts << l->text();
    return texts;
}

// The picture of each record as its index in the window's image list (-1: none of them).
std::vector<int> RecordPictures(TLMFrm& frm) {
    // One entry per RecordImage label found. Each shown pixmap is compared pixel for pixel with
    // the first three images of ImageList1.
    std::vector<int> pictures;
    for (int n = 1; n <= frm.fCurrentTag; ++n) {
        auto* l = frm.findChild<QLabel*>(QStringLiteral("RecordImage%1").arg(n));
        if (!l) continue;
        const QImage shown = l->pixmap().toImage();
        int index = -1;
        // The loop stops at the first match. A picture equal to none of indices 0 to 2 stays -1.
        for (int i = 0; i < 3 && index < 0; ++i)
            if (shown == frm.ImageList1.Get(i).toImage()) index = i;
        pictures.push_back(index);
    }
    return pictures;
}

// A server of the test's own at the callback socket, answering only when the test says; -1
// when it cannot listen there.
int ListenAtCallback() {
    std::string error;
    const std::string path = CallbackPath(error);
    // The address is zero-initialised, so a path shorter than sun_path stays terminated after the
    // copy.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    // SOCK_CLOEXEC keeps the listener out of any process started later in the test.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// Shows and hides of the two windows, with the records the progress window holds then.
class Trace : public QObject {
  public:
    // The filter sees both windows' events for as long as this object lives. Each test builds it
    // before driving any state, so the first show is recorded.
    Trace(TLMFrm& progress, TLMConnectionFrm& notice) : fProgress(progress), fNotice(notice) {
        progress.installEventFilter(this);
        notice.installEventFilter(this);
    }
    QStringList lines;

  protected:
    // Always returns false, so both windows still handle their own Show and Hide events.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Show && e->type() != QEvent::Hide) return false;
        QString what =
            e->type() == QEvent::Show ? QStringLiteral(" show") : QStringLiteral(" hide");
        // Record texts are joined by '|' when the event arrives. A "hide" line therefore shows
        // what a hidden window keeps, and a "show" line shows what it held before new records were
        // added.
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
    // Declared after the windows it points to, so it is destroyed before them.
    TRemoteEvents events;
    std::unique_ptr<TRemoteConnection> holder;
    // The value the RemoteType callback returns. One test sets 0 for the first program.
    int type = 1;

    // The callbacks capture this, so a Windows must not be moved or copied once built.
    Windows() {
        events.PasswordStrip = &strip;
        events.Progress = &progress;
        events.Notice = &notice;
        // Both lambdas read their member at call time, so later changes to type or holder take
        // effect without rebinding.
        events.RemoteType = [this] { return type; };
        events.Holder = [this] { return holder.get(); };
        // A short pause keeps the waits brief. A test that needs states queued behind the pause
        // raises it.
        events.PauseMs = 100;
        // A width above 500 gives the long caption, per the widths checked in the first test.
        strip.resize(600, 30);
    }
    // Releases the holder before any other member is destroyed, including handle, which is
    // declared after it.
    ~Windows() { holder.reset(); }
    // Binds `handle` to these windows: a holder made by Start reports to them.
    void Serve(Environment& env) {
        // Must run before Start, which passes handle to the holder.
        handle = env.Window();
        handle.RemoteEvent = [this](std::uintptr_t wParam, std::intptr_t lParam) {
            events.WMRemoteEvent(wParam, lParam);
        };
    }
    // A holder of type 1 that starts its server and reports through handle.
    void Start() {
        holder = std::make_unique<TRemoteConnection>(1, handle, "", "", "", "", kNoIPPort, true);
    }
    TRemoteWindow handle;
    // A holder with no window and the password "4821" that starts nothing. A state 0 event then
    // shows "4821" on the strip.
    void Idle() {
        holder = std::make_unique<TRemoteConnection>(1, TRemoteWindow{}, "", "4821", "", "",
                                                     kNoIPPort, false);
    }
    void Settle() {
        // Done only when no pause runs and no state waits in the queue, so every state given so
        // far has shown its records.
        ASSERT_TRUE(Pump([&] { return !events.Pausing() && events.Waiting() == 0; }));
    }
};

} // namespace

TEST(SpecialistFrame, CaptionFollowsTheWidthAndTheChainHugsTheRightEdge) {
    struct Case {
        int width;
        QString password, caption, shown;
    };
    // Widths up to 500 take the short caption and 501 or more the long one. An empty password
    // shows the waiting caption with no value. Trailing blanks, tabs and line ends are cut: "x7k2q
    // \t\r\n" shows as "x7k2q".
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
        // right() + 1 is x + width, so the refresh button ends 2 px inside the strip. The value
        // ends 4 px before the button, and the caption ends 2 px before the value.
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
    // Resizing a shown strip recomputes the caption from the password it already holds.
    strip.resize(500, 30);
    EXPECT_EQ(strip.PasswordLb->text().toStdString(), "Пароль УД: ");

    int refreshes = 0;
    // OnRefresh runs once for each click of the refresh button.
    strip.OnRefresh = [&] { ++refreshes; };
    QTest::mouseClick(strip.RefreshTVPassword, Qt::LeftButton);
    EXPECT_EQ(refreshes, 1);
}

TEST(RemoteEvents, StatesShowTheirRecordsInOrderAfterEachPause) {
    Windows w;
    w.Idle();
    // The notice's name line joins the first three fields, as in "Surname Given Patronymic". The
    // organisation label takes the sixth field.
    CallerProfile.set(
        TUserProfile{"Surname", "Given", "Patronymic", "", "", "Organisation", "", ""});
    Trace trace(w.progress, w.notice);

    w.events.WMRemoteEvent(0, 0);
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), "4821");
    EXPECT_EQ(w.strip.PasswordLb->text().toStdString(), "Пароль удаленного доступа: ");
    EXPECT_FALSE(w.progress.isVisible()) << "state 0 shows no window";

    // With a 3000 ms pause, states 3 and 4 queue behind state 2. State 2 shows its record at once
    // and starts the pause, so the queue holds 2.
    w.events.PauseMs = 3000;
    w.events.WMRemoteEvent(2, 0);
    w.events.WMRemoteEvent(3, 0);
    w.events.WMRemoteEvent(4, 0);
    EXPECT_TRUE(w.events.Pausing());
    EXPECT_EQ(w.events.Waiting(), 2u) << "later states wait for the pause";
    EXPECT_EQ(Lines(RecordTexts(w.progress)), Lines({"Удаленное подключение запущено"}));
    EXPECT_EQ(RecordPictures(w.progress), std::vector<int>{0}) << "the green tick";
    // The GUI thread goes on serving during the pause.
    bool served = false;
    // A zero-delay timer fires only if the event loop runs, so served becoming true shows the
    // pause does not block the GUI thread.
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(Pump([&] { return served; }));
    EXPECT_TRUE(w.events.Pausing());
    EXPECT_FALSE(w.notice.isVisible());

    w.Settle();
    // State 2 shows the progress window. After its pause the window hides and the notice shows.
    // State 3 hides the notice and reshows the progress window with its old record. State 4 clears
    // the records, hides and reshows the window, and then adds its own record.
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
    EXPECT_EQ(RecordPictures(w.progress), std::vector<int>{0});
    EXPECT_TRUE(w.progress.isVisible());
    // LMPreviousState holds the last state processed.
    EXPECT_EQ(LMPreviousState, 4);
    // The profile is global, so it is reset for the tests that follow.
    CallerProfile.set(TUserProfile{});
}

TEST(RemoteEvents, FailuresFileTransfersAndUnknownStates) {
    struct Case {
        const char* name;
        std::vector<std::uintptr_t> states;
        QStringList records;
        // Each record's picture while the last state's record shows: 0 a step that went
        // well, 2 a failure.
        std::vector<int> pictures;
        // fCurrentTop is 15 with no record. Two file-transfer records give 15 + 2 * 38 = 91.
        int top;
        bool visible;
    };
    // State 1 replaces the earlier record with its failure and hides the window. State 9 adds a
    // failure picture, then clears everything and hides. States 5, 8 and 10 add no record but
    // leave the window shown.
    const std::vector<Case> cases = {
        {"two file transfers",
         {4, 4},
         {"В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!",
          "В ходе сеанса удаленного подключения\nвыполнена пересылка файлов!"},
         {0, 0},
         15 + 2 * 38,
         true},
        {"server start error",
         {4, 1},
         {"Ошибка старта сервера.\nУдаленный доступ невозможен"},
         {2},
         15 + 30 + 8,
         false},
        {"connection to the server lost", {4, 9}, {}, {0, 2}, 15, false},
        {"states without a record", {5, 8, 10}, {}, {}, 15, true},
    };
    for (const Case& c : cases) {
        Windows w;
        w.Idle();
        for (auto s : c.states)
            w.events.WMRemoteEvent(s, 0);
        // Checked before Settle, while the last state's record is still on screen. After Settle,
        // the state 9 case holds no record.
        EXPECT_EQ(RecordPictures(w.progress), c.pictures) << c.name;
        w.Settle();
        EXPECT_EQ(Lines(RecordTexts(w.progress)), Lines(c.records)) << c.name;
        EXPECT_EQ(w.progress.fCurrentTop, c.top) << c.name;
        EXPECT_EQ(w.progress.isVisible(), c.visible) << c.name;
        EXPECT_EQ(LMPreviousState, static_cast<int>(c.states.back())) << c.name;
        // None of these state lists holds 0, so the strip's value stays empty.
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
    // Given while no holder exists. The strip is checked only after the holder's own server has
    // sent its states.
    w.events.WMRemoteEvent(0, 2);
    w.holder = std::make_unique<TRemoteConnection>(0, handle, "", "", "", "", kNoIPPort, true);
    ASSERT_TRUE(Pump([&] { return !w.strip.PasswordLb2->text().isEmpty(); }));
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), "x7k2q");
    EXPECT_FALSE(w.progress.isVisible());
    // The holder reports its ID once, in groups of digits separated by spaces.
    ASSERT_TRUE(Pump([&] { return env.ReportedIDs().size() == 1; }));
    EXPECT_EQ(env.ReportedIDs(), std::vector<std::string>{"1 234 567 890"});
}

TEST(RemoteEvents, TheServerStatesReachTheWindowsAndDisconnectEndsTheConnection) {
    Environment env(false);
    ::setenv("FAKE_ROMSERVER_STATES", "0,2", 1);
    ::setenv("FAKE_ROMSERVER_ON_DISCONNECT", "3", 1);
    Windows w;
    w.Serve(env);
    w.Start();
    // Read before any state arrives. State 0 must later show this same password on the strip.
    const std::string password = w.holder->LM->fPassword;
    ASSERT_TRUE(Pump([&] { return w.notice.isVisible(); }));
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), password);
    // The notice sits in the bottom-right corner of the screen's available area.
    const QRect area = w.notice.screen()->availableGeometry();
    EXPECT_EQ(w.notice.geometry().bottomRight(), area.bottomRight());

    // sButton1 sends the disconnect request. The server answers with state 3, which closes the
    // notice and clears its name line.
    QTest::mouseClick(w.notice.sButton1, Qt::LeftButton);
    ASSERT_TRUE(Pump([&] { return !w.notice.isVisible(); })) << "the server took the request";
    EXPECT_TRUE(w.notice.FIOLb->text().isEmpty());
    // State 3 hides the progress window once its pause ends.
    ASSERT_TRUE(Pump([&] { return !w.progress.isVisible() && !w.events.Pausing(); }));
    // The server this holder started is the one that heard the click.
    pid_t server = 0;
    // Finds the server process whose recorded arguments carry this holder's ID.
    for (auto& [pid, lines] : Records(env.record, "ROMServer"))
        if (std::find(lines.begin(), lines.end(), "ARG /ID:" + w.holder->LM->fId) != lines.end())
            server = pid;
    ASSERT_NE(server, 0);
    // The callback file records what that server received from the click.
    EXPECT_EQ(
        testsupport::ReadFile(env.record + "/ROMServer." + std::to_string(server) + ".callback"),
        "201 7\n");

    // Without a server the notice stays, without a message.
    w.holder.reset();
    WaitRemoteWorkers();
    w.notice.show();
    QTest::mouseClick(w.notice.sButton1, Qt::LeftButton);
    // Waits for the failed exchange to end before checking the notice.
    ASSERT_TRUE(Pump([&] { return !w.notice.Disconnecting(); }));
    EXPECT_TRUE(w.notice.isVisible());
}

TEST(RemoteEvents, DisconnectWaitsForTheServerOffTheGuiThread) {
    Environment env(false);
    TLMConnectionFrm notice;
    // A server that takes the request and does not answer yet.
    const int listener = ListenAtCallback();
    ASSERT_GE(listener, 0);
    notice.show();
    QTest::mouseClick(notice.sButton1, Qt::LeftButton);
    // Blocks until the click's exchange connects. The click has already returned, so the exchange
    // runs off the GUI thread.
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    // The GUI thread serves while the exchange waits for the answer, and a second click
    // starts no second exchange.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(Pump([&] { return served; }));
    EXPECT_TRUE(notice.Disconnecting());
    // Ignored while Disconnecting() holds, so only one connection reaches the listener.
    QTest::mouseClick(notice.sButton1, Qt::LeftButton);
    char request[8];
    // The request is 8 bytes, and MSG_WAITALL waits for all of them.
    ASSERT_EQ(::recv(taken, request, sizeof request, MSG_WAITALL), 8);
    // State(1) encodes to the 4 bytes the send expects.
    const std::string answer = State(1);
    ASSERT_EQ(::send(taken, answer.data(), answer.size(), MSG_NOSIGNAL), 4);
    ASSERT_TRUE(Pump([&] { return !notice.isVisible(); }));
    EXPECT_FALSE(notice.Disconnecting());
    ::close(taken);
    // A zero-timeout poll reports no pending connection, so the second click opened none.
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "one click, one exchange";
    ::close(listener);
}

TEST(RemoteEvents, TheAnswerClosesOnlyTheNoticeItWasAskedFrom) {
    Environment env(false);
    TLMConnectionFrm notice;
    // The old server: it takes the request and answers when the test says.
    const int listener = ListenAtCallback();
    ASSERT_GE(listener, 0);
    // The name tells the old notice from the new one.
    notice.FIOLb->setText("Old Specialist");
    notice.show();
    QTest::mouseClick(notice.sButton1, Qt::LeftButton);
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    char request[8];
    ASSERT_EQ(::recv(taken, request, sizeof request, MSG_WAITALL), 8);

    // Within the exchange's limit a refresh takes the notice off the screen and a new
    // connection shows it again, for another specialist.
    notice.close();
    notice.FIOLb->setText("New Specialist");
    notice.show();
    const std::string answer = State(1);
    ASSERT_EQ(::send(taken, answer.data(), answer.size(), MSG_NOSIGNAL), 4);
    ASSERT_TRUE(Pump([&] { return !notice.Disconnecting(); }));
    EXPECT_TRUE(notice.isVisible()) << "the old answer leaves the new notice";
    EXPECT_EQ(notice.FIOLb->text().toStdString(), "New Specialist");
    ::close(taken);

    // Its own "Отключить" still closes it.
    QTest::mouseClick(notice.sButton1, Qt::LeftButton);
    const int again = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::recv(again, request, sizeof request, MSG_WAITALL), 8);
    ASSERT_EQ(::send(again, answer.data(), answer.size(), MSG_NOSIGNAL), 4);
    EXPECT_TRUE(Pump([&] { return !notice.isVisible(); }));
    ::close(again);
    ::close(listener);
}

// The main window's own refreshes: its password strip's button and the settings' hook, each
// of which replaces the holder through RemoteRefresh.
TEST(RemoteEvents, ARefreshShowsNothingOfTheOldServerAfterwards) {
    enum class Refresh { Button, Settings };
    struct Case {
        const char* name;
        const char* states;
        int pauseMs;
        Refresh refresh;
        QStringList trace;
    };
    // "2,0" with a pause of 600000 ms leaves state 0 queued, so the refresh lands inside the
    // pause. "2" with a 100 ms pause reaches the notice before the refresh.
    const std::vector<Case> cases = {
        // Connected, then ready again: the ready state waits behind the pause, which outlasts
        // the test, so the refresh comes inside it.
        {"during a pause", "2,0", 600000, Refresh::Button, {"progress show:", "progress hide:"}},
        {"during a pause, by the settings",
         "2,0",
         600000,
         Refresh::Settings,
         {"progress show:", "progress hide:"}},
        // Connected and past the pause: the notice shows, the hidden window keeps its record.
        {"while connected",
         "2",
         100,
         Refresh::Button,
         {"progress show:", "progress hide:Удаленное подключение запущено",
          "notice show:Surname Given Patronymic", "notice hide:"}},
        {"while connected, by the settings",
         "2",
         100,
         Refresh::Settings,
         {"progress show:", "progress hide:Удаленное подключение запущено",
          "notice show:Surname Given Patronymic", "notice hide:"}},
    };
    CallerProfile.set(TUserProfile{"Surname", "Given", "Patronymic", "", "", "Org", "", ""});
    for (const Case& c : cases) {
        Environment env(false);
        ::setenv("FAKE_ROMSERVER_STATES", c.states, 1);
        // The main window is built on the settings written to this directory.
        std::filesystem::current_path(env.work);
        mainwintest::WriteSettings(env.work, env.server.Root(), 15656, false);
        TLMFrm progress;
        TLMConnectionFrm notice;
        // The global window pointers refer to this case's windows until they are reset at the end
        // of the case.
        LMFrm = &progress;
        LMConnectionFrm = &notice;
        auto frm = std::make_unique<TMainFrm>(nullptr, TMainFrmPaths{env.work});
        frm->FormCreate();
        frm->BindWindows();
        frm->RemoteStatus.PauseMs = c.pauseMs;
        TSpecialistFrame& strip = *frm->SpecialistFrame1;
        // Null whenever the main window has no viewer.
        auto holder = [&] { return frm->tmviewer ? frm->tmviewer->LM.get() : nullptr; };
        Trace trace(progress, notice);
        // Written before the first click, which makes the holder.
        SettingsIni->WriteInteger("general", "RemoteType", 1);
        strip.RefreshTVPassword->click();
        ASSERT_TRUE(holder()) << c.name;
        const std::string old = holder()->fId;
        // Returns on either outcome of the first server's states: state 0 waiting behind the
        // pause, or the notice shown.
        ASSERT_TRUE(Pump([&] {
            return (frm->RemoteStatus.Pausing() && frm->RemoteStatus.Waiting() == 1) ||
                   notice.isVisible();
        })) << c.name;
        EXPECT_EQ(Lines(RecordTexts(progress)), Lines({"Удаленное подключение запущено"}))
            << c.name;

        // The new server says nothing by itself.
        ::unsetenv("FAKE_ROMSERVER_STATES");
        if (c.refresh == Refresh::Button)
            strip.RefreshTVPassword->click();
        else
            frm->Hooks.RemoteTypeChanged();
        ASSERT_TRUE(holder()) << c.name;
        const std::string fresh = holder()->fId;
        EXPECT_NE(fresh, old) << c.name;
        // The refresh drops the pause, the queued states, both windows and every record of the old
        // server.
        EXPECT_FALSE(frm->RemoteStatus.Pausing()) << c.name;
        EXPECT_EQ(frm->RemoteStatus.Waiting(), 0u) << c.name;
        EXPECT_FALSE(progress.isVisible()) << c.name;
        EXPECT_FALSE(notice.isVisible()) << c.name;
        EXPECT_TRUE(RecordTexts(progress).isEmpty()) << c.name;
        // Waits until the new server's process has recorded the new ID and written its ready file,
        // before a state is posted to it.
        ASSERT_TRUE(Pump([&] {
            for (auto& [pid, lines] : Records(env.record, "ROMServer"))
                if (std::find(lines.begin(), lines.end(), "ARG /ID:" + fresh) != lines.end() &&
                    std::filesystem::exists(env.record + "/ROMServer." + std::to_string(pid) +
                                            ".ready"))
                    return true;
            return false;
        })) << c.name;
        EXPECT_TRUE(strip.PasswordLb2->text().isEmpty())
            << c.name << ": no password before the new server's";

        // The new server's own ready state shows its password, and only now.
        env.Post(State(0));
        ASSERT_TRUE(Pump([&] { return !strip.PasswordLb2->text().isEmpty(); })) << c.name;
        EXPECT_EQ(strip.PasswordLb2->text().toStdString(), holder()->fPassword) << c.name;
        EXPECT_FALSE(notice.isVisible()) << c.name;
        EXPECT_TRUE(RecordTexts(progress).isEmpty()) << c.name;
        EXPECT_EQ(Lines(trace.lines), Lines(c.trace)) << c.name;

        // The globals are reset, so the next case starts as this one did.
        frm->FormDestroy();
        frm.reset();
        MainDestroying = false;
        LMFrm = nullptr;
        LMConnectionFrm = nullptr;
    }
    CallerProfile.set(TUserProfile{});
}

TEST(RemoteEvents, ARefreshKeepsTheOldPasswordUntilTheNewServerIsReady) {
    Environment env(false);
    ::setenv("FAKE_ROMSERVER_STATES", "0", 1);
    Windows w;
    w.Serve(env);
    w.Start();
    // The first server's state 0 shows this password.
    const std::string first = w.holder->LM->fPassword;
    ASSERT_TRUE(Pump([&] { return w.strip.PasswordLb2->text().toStdString() == first; }));

    // Here the holder is swapped directly, without the main window's refresh.
    w.holder.reset();
    w.Start();
    const std::string second = w.holder->LM->fPassword;
    // The strip keeps the first password until the second server sends state 0.
    EXPECT_EQ(w.strip.PasswordLb2->text().toStdString(), first);
    ASSERT_TRUE(Pump([&] { return w.strip.PasswordLb2->text().toStdString() == second; }))
        << "first " << first << ", second " << second;
    // Each holder reports its ID once, and the last one reported belongs to the current holder.
    ASSERT_TRUE(Pump([&] { return env.ReportedIDs().size() == 2; }));
    EXPECT_EQ(env.ReportedIDs().back(), w.holder->LM->fId);
}
