// The floating call window: its place, the drag, the hide and settings buttons and the blink
// of unseen messages.
#include "CallFrameSupport.h"
#include "ImageButtons.h"
#include "U_Button.h"
#include "U_MainGlobals.h"
#include "U_Sms.h"
#include "windows/QtClientUi.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <memory>

using namespace callframe;

namespace {

TMonitor Monitor(TBounds bounds, int taskbar, bool primary) {
    TBounds work = bounds;
    work.Height -= taskbar;
    return {bounds, work, primary};
}

const TMonitor kOne = Monitor({0, 0, 1920, 1080}, 40, true);
// A second monitor to the right, shorter, its work area the whole of it.
const TMonitor kRight = Monitor({1920, 0, 1280, 1024}, 0, false);
// A second monitor to the left of the primary one.
const TMonitor kLeft = Monitor({-1280, 56, 1280, 1024}, 0, false);

TEST(ButtonPlaces, StoredPlaceIsKeptOnlyWhenTheWindowIsWhollyVisible) {
    struct Case {
        const char* name;
        std::vector<TMonitor> monitors;
        std::optional<int> top, left; // nothing: the key is missing
        QPoint place;
    };
    const QPoint centred((1920 - 270) / 2, (1080 - 155) / 2);
    const std::vector<Case> cases = {
        {"nothing stored", {kOne}, {}, {}, centred},
        {"stored inside", {kOne}, 100, 200, {200, 100}},
        {"top above the screen", {kOne}, -500, 200, centred},
        {"bottom in the taskbar", {kOne}, 1040 - 154, 200, centred},
        {"bottom on the taskbar's edge", {kOne}, 1040 - 155, 200, {200, 1040 - 155}},
        {"on the second monitor", {kOne, kRight}, 700, 2500, {2500, 700}},
        {"off the second monitor's right", {kOne, kRight}, 700, 3200 - 269, centred},
        {"below the shorter second monitor", {kOne, kRight}, 1024 - 154, 2500, centred},
        {"on a monitor left of the primary", {kLeft, kOne}, 300, -1200, {-1200, 300}},
        {"left of every monitor", {kLeft, kOne}, 300, -1281, centred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        TSettingsIni ini(dir.path() / "Oskel.ini");
        if (c.top) ini.WriteInteger("button", "top", *c.top);
        if (c.left) ini.WriteInteger("button", "left", *c.left);
        const TBounds b = LoadButtonPlacement(ini, 270, 155, c.monitors).Bounds;
        EXPECT_EQ(QPoint(b.Left, b.Top), c.place);
        EXPECT_EQ(b.Width, 270);
        EXPECT_EQ(b.Height, 155);
    }
}

TEST(ButtonPlaces, DragFollowsTheCursorInsideTheMonitorsWorkAreaAndTheDesktop) {
    struct Case {
        const char* name;
        std::vector<TMonitor> monitors;
        QPoint window; // where it stood when the drag began
        QPoint cursor; // the cursor now; the drag began at window + (50, 10)
        QPoint place;
    };
    const std::vector<Case> cases = {
        {"free move", {kOne}, {100, 100}, {250, 310}, {200, 300}},
        {"beyond the bottom", {kOne}, {100, 100}, {150, 5000}, {100, 1040 - 155}},
        {"above the top", {kOne}, {100, 100}, {150, -300}, {100, 0}},
        {"beyond the left", {kOne}, {100, 100}, {-400, 110}, {0, 100}},
        {"beyond the right", {kOne}, {100, 100}, {5000, 110}, {1920 - 270, 100}},
        {"onto the second monitor", {kOne, kRight}, {1600, 100}, {2500, 110}, {2450, 100}},
        {"beyond the desktop's right", {kOne, kRight}, {1600, 100}, {9000, 110}, {3200 - 270, 100}},
        {"down on the second monitor",
         {kOne, kRight},
         {2000, 100},
         {2050, 5000},
         {2000, 1024 - 155}},
        // The bottom is that of the monitor the window stood on when the move came.
        {"down while on the primary",
         {kOne, kRight},
         {1600, 100},
         {1650, 5000},
         {1600, 1040 - 155}},
        {"left onto a monitor left of the primary",
         {kLeft, kOne},
         {100, 300},
         {-900, 310},
         {-950, 300}},
        {"beyond that monitor's left", {kLeft, kOne}, {100, 300}, {-5000, 310}, {-1280, 300}},
        {"above that monitor's top", {kLeft, kOne}, {-1000, 300}, {-950, -500}, {-1000, 56}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TBounds window{c.window.x(), c.window.y(), 270, 155};
        EXPECT_EQ(
            DragButtonPosition(window, c.window, c.window + QPoint(50, 10), c.cursor, c.monitors),
            c.place);
    }
}

class ButtonFrmTest : public WithAgentServer {
  protected:
    void TearDown() override {
        CallStateBtn = nullptr;
        SettingsIni.reset();
        WithAgentServer::TearDown();
    }

    // A mouse event on target with the cursor at `global` on the screen.
    static void Mouse(QWidget* target, QEvent::Type type, QPoint local, QPoint global,
                      Qt::MouseButton button) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
        QMouseEvent e(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : button, held,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
    }
};

TEST_F(ButtonFrmTest, PlaceIsReadAtCreationAndStoredAtDestruction) {
    testsupport::TempDir dir;
    SettingsIni = std::make_unique<TSettingsIni>(dir.path() / "Oskel.ini");
    SettingsIni->WriteInteger("button", "top", -500);
    SettingsIni->WriteInteger("button", "left", 10);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    {
        TButtonFrm b;
        EXPECT_EQ(b.pos(), screen.topLeft() +
                               QPoint((screen.width() - 270) / 2, (screen.height() - 155) / 2));
        EXPECT_EQ(b.size(), QSize(270, 155));
        EXPECT_EQ(CallStateBtn->parent(), b.CallFrame1);
        EXPECT_EQ(CallStateBtn->geometry(), QRect(81, 4, 90, 90));
        EXPECT_EQ(b.CallFrame1->geometry(), QRect(9, 28, 252, 117));
        EXPECT_EQ(b.CallFrame1->CallState, -1);
        EXPECT_EQ(b.CallFrame1->CallStatusLb->text(), "Соединение с сервером");
        EXPECT_EQ(CallStateBtn->Picture(), 0);
        EXPECT_TRUE(b.windowFlags().testFlag(Qt::Tool));
        EXPECT_TRUE(b.windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(b.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        b.move(screen.topLeft() + QPoint(40, 50));
    }
    EXPECT_EQ(CallStateBtn, nullptr);
    EXPECT_EQ(SettingsIni->ReadInteger("button", "left", 0), screen.left() + 40);
    EXPECT_EQ(SettingsIni->ReadInteger("button", "top", 0), screen.top() + 50);
    TButtonFrm again;
    EXPECT_EQ(again.pos(), screen.topLeft() + QPoint(40, 50));
}

TEST_F(ButtonFrmTest, DragStartsNearTheTopOrOnTheTitleWithTheLeftButtonOnly) {
    TButtonFrm b;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        bool onTitle;
        int y;
        Qt::MouseButton button;
        bool drags;
    };
    const std::vector<Case> cases = {
        {"window top strip", false, 19, Qt::LeftButton, true},
        {"window below the strip", false, 20, Qt::LeftButton, false},
        {"window, right button", false, 5, Qt::RightButton, false},
        {"title", true, 3, Qt::LeftButton, true},
        {"title, right button", true, 3, Qt::RightButton, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint start = screen.topLeft() + QPoint(100, 100);
        b.move(start);
        QWidget* target = c.onTitle ? static_cast<QWidget*>(b.TitleLb) : &b;
        const QPoint at(30, c.y);
        // The cursor's screen position from the window's place at the press.
        auto screenAt = [&](QPoint local) { return start + target->mapTo(&b, local); };
        Mouse(target, QEvent::MouseButtonPress, at, screenAt(at), c.button);
        Mouse(target, QEvent::MouseMove, at, screenAt(at + QPoint(7, 9)), c.button);
        EXPECT_EQ(b.pos(), c.drags ? start + QPoint(7, 9) : start);
        // Far beyond the top: the window stops on the work area's top.
        Mouse(target, QEvent::MouseMove, at, screenAt(at - QPoint(0, 5000)), c.button);
        EXPECT_EQ(b.pos(), c.drags ? QPoint(start.x(), screen.top()) : start);
        Mouse(target, QEvent::MouseButtonRelease, at, screenAt(at), c.button);
        EXPECT_FALSE(b.DragActive);
        Mouse(target, QEvent::MouseMove, at, screenAt(at + QPoint(50, 50)), c.button);
        EXPECT_EQ(b.pos(), c.drags ? QPoint(start.x(), screen.top()) : start);
    }
}

TEST_F(ButtonFrmTest, HideButtonHidesIntoTheNotificationAreaOrMinimisesWithoutOne) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray);
        TButtonFrm b;
        std::vector<std::string> calls;
        b.Hooks.TrayClick = [&] { calls.push_back("TrayClick"); };
        b.Hooks.RestoreFromtray = [&] { calls.push_back("RestoreFromtray"); };
        b.TrayAvailable = [tray] { return tray; };
        b.show();
        QTest::mouseClick(b.SpeedButton4, Qt::LeftButton);
        if (tray) {
            EXPECT_EQ(calls, (std::vector<std::string>{"TrayClick", "RestoreFromtray"}));
            EXPECT_FALSE(b.isVisible());
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(b.isVisible());
            EXPECT_TRUE(b.windowState().testFlag(Qt::WindowMinimized));
        }
    }
}

TEST_F(ButtonFrmTest, SettingsMenuPopsUpBelowTheSettingsButton) {
    TButtonFrm b;
    b.move(QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(60, 70));
    std::vector<QPoint> at;
    b.Hooks.SettingsPopUp = [&](QPoint p) { at.push_back(p); };
    QTest::mouseClick(b.SpeedButton3, Qt::LeftButton);
    EXPECT_EQ(at, std::vector<QPoint>{b.mapToGlobal(QPoint(225, 7 + 18))});
}

TMess Row(const std::string& name, bool unread) {
    TMess m;
    m.Name = name;
    m.Text = "text";
    m.UnRead = unread;
    return m;
}

class BlinkTest : public ButtonFrmTest {
  protected:
    void SetUp() override {
        ButtonFrmTest::SetUp();
        b = std::make_unique<TButtonFrm>();
        rec.Bind(*b->CallFrame1);
        b->Hooks.ShowIcon = [this](int i, bool on) {
            rec.calls.push_back("ShowIcon:" + std::to_string(i) + (on ? ":shown" : ":hidden"));
        };
        b->Hooks.FlashStop = [this] { rec.calls.push_back("FlashStop"); };
        b->Hooks.DialogREInView = [] { return true; };
        b->Hooks.DialogRETopRow = [this] { return topRow; };
        b->Hooks.DialogREVisibleRowCount = [this] { return visibleRows; };
    }
    void TearDown() override {
        b.reset();
        ButtonFrmTest::TearDown();
    }
    // One tick of the blink timer: the pictures and calls it made.
    std::vector<std::string> Tick() {
        b->ChangeCallButtonTimer->OnTimer()();
        std::vector<std::string> calls = rec.Take();
        calls.insert(calls.begin(), "picture:" + std::to_string(CallStateBtn->Picture()));
        return calls;
    }

    std::unique_ptr<TButtonFrm> b;
    Recorder rec;
    int topRow = 0;
    int visibleRows = 0;
};

// The message worker's notice, as the program binds it, starts the blinking.
TEST_F(BlinkTest, TheUnseenNoticeStartsTheBlinking) {
    std::vector<service> s(1);
    s[0].mess = {Row("700100", true)};
    s[0].UnSeenMess = true;
    SetServices(s, 0);
    visibleRows = 0; // the user looks elsewhere
    b->CallFrame1->SetFrameView(0);
    b->CallFrame1->shine = false;
    ASSERT_FALSE(b->ChangeCallButtonTimer->Enabled());
    TQtClientUi ui;
    QWidget main;
    BindUnseenMessages(ui, &main);
    TButtonFrm* before = ButtonFrm;
    ButtonFrm = b.get();
    ui.UnseenMessages();
    ButtonFrm = before;
    EXPECT_FALSE(b->CallFrame1->ActionType);
    ASSERT_TRUE(b->ChangeCallButtonTimer->Enabled());
    rec.Take();
    EXPECT_EQ(Tick().front(), "picture:7");
    EXPECT_EQ(Tick().front(), "picture:4");
    EXPECT_EQ(Tick().front(), "picture:7");
}

TEST_F(BlinkTest, UnseenMessagesBlinkTheButtonTheTrayIconAndOtherServicesChatIcons) {
    struct Case {
        const char* name;
        int view;
        std::uint8_t presence;
        std::vector<std::string> on, off;
    };
    const std::vector<Case> cases = {
        {"idle online",
         0,
         0,
         {"picture:7", "Ic3:5", "ShowIcon:2:shown"},
         {"picture:4", "Ic3:4", "ShowIcon:2:hidden"}},
        {"idle busy",
         0,
         2,
         {"picture:7", "Ic3:7", "ShowIcon:2:shown"},
         {"picture:4", "Ic3:6", "ShowIcon:2:hidden"}},
        {"call failed",
         3,
         1,
         {"picture:7", "Ic3:1", "ShowIcon:2:shown"},
         {"picture:4", "Ic3:0", "ShowIcon:2:hidden"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<service> s(3);
        // The current service's last message is not in view, so it stays unseen.
        s[0].mess = {Row("700100", false), Row("700100", true)};
        s[0].UnSeenMess = true;
        s[2].mess = {Row("700200", true)};
        s[2].UnSeenMess = true;
        SetServices(s, 0);
        topRow = 0;
        visibleRows = 1;
        PartnerPresence = c.presence;
        b->CallFrame1->SetFrameView(c.view);
        b->CallFrame1->shine = false;
        b->ChangeCallButtonTimer->SetEnabled(true);
        rec.Take();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Tick(), c.on);
            EXPECT_EQ(Tick(), c.off);
        }
        EXPECT_FALSE(b->CallFrame1->ActionType);
        EXPECT_TRUE(b->ChangeCallButtonTimer->Enabled());
        EXPECT_TRUE(CopyServices()[0].mess[1].UnRead);
    }
}

TEST_F(BlinkTest, RowsInViewAreReadAndTheBlinkStopsWhenNothingIsUnseen) {
    struct Case {
        const char* name;
        int top, visible;
        std::vector<bool> unreadAfter;
        bool unseenAfter;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> stopped = {"picture:4", "Ic3:4", "FlashStop"};
    const std::vector<std::string> blinking = {"picture:7", "Ic3:5"};
    // Rows: someone's read message, someone's unread one, the user's own, someone's unread one.
    const std::vector<Case> cases = {
        {"last row in view", 1, 3, {false, false, false, false}, false, stopped},
        {"view beyond the end", 5, 20, {false, false, false, false}, false, stopped},
        {"last row out of view", 0, 3, {false, false, false, true}, true, blinking},
        {"nothing in view", 0, 0, {false, true, false, true}, true, blinking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<service> s(2);
        s[1].mess = {Row("700100", false), Row("700100", true), Row("123456", false),
                     Row("700100", true)};
        s[1].UnSeenMess = true;
        SetServices(s, 1);
        topRow = c.top;
        visibleRows = c.visible;
        PartnerPresence = 0;
        b->CallFrame1->SetFrameView(0);
        b->CallFrame1->shine = false;
        b->CallFrame1->ActionType = false;
        b->ChangeCallButtonTimer->SetEnabled(true);
        rec.Take();
        EXPECT_EQ(Tick(), c.calls);
        const service after = CopyServices()[1];
        std::vector<bool> unread;
        for (const TMess& m : after.mess)
            unread.push_back(m.UnRead);
        EXPECT_EQ(unread, c.unreadAfter);
        EXPECT_EQ(after.UnSeenMess, c.unseenAfter);
        EXPECT_EQ(b->ChangeCallButtonTimer->Enabled(), c.unseenAfter);
        EXPECT_EQ(b->CallFrame1->ActionType, !c.unseenAfter);
    }
}

// The grid's rows count as read only while the main window is shown and not minimised: news
// for the selected service blinks on while the user cannot see it.
TEST_F(BlinkTest, RowsAreReadOnlyWhileTheMainWindowIsShownAndNotMinimised) {
    QWidget main;
    main.resize(300, 200);
    BindMainWindowAttention(*b, &main);
    const std::vector<std::string> blinking = {"picture:7", "Ic3:5"};
    const std::vector<std::string> stopped = {"picture:4", "Ic3:4"};
    struct Case {
        const char* name;
        std::function<void()> place;
        std::vector<std::string> calls;
        bool unseenAfter;
    };
    const std::vector<Case> cases = {
        {"hidden", [&] { main.hide(); }, blinking, true},
        {"minimised", [&] { main.showMinimized(); }, blinking, true},
        {"shown", [&] { main.showNormal(); }, stopped, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<service> s(1);
        s[0].mess = {Row("700100", true)};
        s[0].UnSeenMess = true;
        SetServices(s, 0);
        topRow = 0;
        visibleRows = 5; // the grid would show the row
        c.place();
        b->CallFrame1->SetFrameView(0);
        b->CallFrame1->shine = false;
        b->ChangeCallButtonTimer->SetEnabled(true);
        rec.Take();
        EXPECT_EQ(Tick(), c.calls);
        EXPECT_EQ(CopyServices()[0].mess[0].UnRead, c.unseenAfter);
        EXPECT_EQ(CopyServices()[0].UnSeenMess, c.unseenAfter);
        EXPECT_EQ(b->ChangeCallButtonTimer->Enabled(), c.unseenAfter);
    }
}

} // namespace
