// Run by ButtonOnXTest on an X server of its own (no window manager, no notification area):
// the floating window shown there, dragged and hidden by real pointer input from xdotool.
#include "QtClientUi.h"
#include "U_Button.h"
#include "U_CallFrame.h"
#include "U_MainGlobals.h"
#include "service/Chat.h"
#include "service/Params.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace {

// Serves the event loop until pred holds (a hang guard, not a measure of time).
bool SpinUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

bool Xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

QString N(int v) {
    return QString::number(v);
}

class ButtonOnX : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        SettingsIni = std::make_unique<TSettingsIni>(dir.path() / "Oskel.ini");
        SettingsIni->WriteInteger("button", "top", 200);
        SettingsIni->WriteInteger("button", "left", 300);
    }
    void TearDown() override {
        CallStateBtn = nullptr;
        SettingsIni.reset();
    }
    testsupport::TempDir dir;
};

TEST_F(ButtonOnX, ShowsWhereStoredAndFollowsTheUsersDragInsideTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    TButtonFrm b;
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    ASSERT_TRUE(SpinUntil([&] { return b.frameGeometry() == QRect(300, 200, 270, 155); }))
        << b.frameGeometry().x() << "," << b.frameGeometry().y();

    // Pressed on the top strip and pulled far down: it stops on the screen's bottom.
    ASSERT_TRUE(Xdotool({"mousemove", N(300 + 40), N(200 + 10), "mousedown", "1", "mousemove",
                         N(300 + 140), N(screen.bottom()), "mouseup", "1"}));
    const QPoint down(400, screen.top() + screen.height() - 155);
    EXPECT_TRUE(SpinUntil([&] { return b.pos() == down; })) << b.pos().x() << "," << b.pos().y();
    EXPECT_FALSE(b.DragActive);

    // Pressed on the title and pulled to the left edge: it stops on the screen's left.
    const QPoint title = b.TitleLb->mapToGlobal(QPoint(5, 5));
    ASSERT_TRUE(Xdotool({"mousemove", N(title.x()), N(title.y()), "mousedown", "1", "mousemove",
                         N(screen.left()), N(title.y() - 30), "mouseup", "1"}));
    const QPoint left(screen.left(), down.y() - 30);
    EXPECT_TRUE(SpinUntil([&] { return b.pos() == left; })) << b.pos().x() << "," << b.pos().y();

    // Pressed below the top strip: nothing moves.
    ASSERT_TRUE(Xdotool({"mousemove", N(left.x() + 5), N(left.y() + 25), "mousedown", "1",
                         "mousemove", N(left.x() + 105), N(left.y() - 75), "mouseup", "1"}));
    QTest::qWait(200);
    EXPECT_EQ(b.pos(), left);
}

TEST_F(ButtonOnX, StripClickMovesThePresenceOnBothFrames) {
    TButtonFrm b;
    std::vector<int> both;
    b.CallFrame1->Hooks.SetFrameViewBoth = [&](int view) { both.push_back(view); };
    b.CallFrame1->SetFrameView(3);
    PartnerPresence = 0;
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    ASSERT_TRUE(SpinUntil([&] { return b.pos() == QPoint(300, 200); }));
    const QPoint strip = b.CallFrame1->CallStatusLb->mapToGlobal(QPoint(100, 10));
    ASSERT_TRUE(Xdotool({"mousemove", N(strip.x()), N(strip.y()), "click", "1"}));
    EXPECT_TRUE(SpinUntil([&] { return !both.empty(); }));
    EXPECT_EQ(both, std::vector<int>{0});
    EXPECT_EQ(PartnerPresence, 1);
    EXPECT_EQ(b.pos(), QPoint(300, 200));
}

TEST_F(ButtonOnX, HideButtonKeepsTheWindowReachableWithoutANotificationArea) {
    TButtonFrm b;
    int trayClicks = 0;
    b.Hooks.TrayClick = [&] { ++trayClicks; };
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    ASSERT_TRUE(SpinUntil([&] { return b.pos() == QPoint(300, 200); }));
    const QPoint hide = b.SpeedButton4->mapToGlobal(QPoint(9, 9));
    ASSERT_TRUE(Xdotool({"mousemove", N(hide.x()), N(hide.y()), "click", "1"}));
    EXPECT_TRUE(SpinUntil([&] { return b.windowState().testFlag(Qt::WindowMinimized); }));
    EXPECT_FALSE(b.isHidden());
    EXPECT_EQ(trayClicks, 0);
}

// Messages that come while the user works in another window: the main window asks the desktop
// for the user's attention (what makes its taskbar entry flash), and the floating window
// starts blinking. Once the rows are in view of the shown main window, the blinking stops and
// the attention is withdrawn, though the user still works in the other window.
TEST_F(ButtonOnX, UnseenMessagesAskForTheUsersAttentionUntilTheyAreRead) {
    xcb_connection_t* watch = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(watch), 0);
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closer(watch, xcb_disconnect);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watch)).data->root;
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(
            watch, xcb_intern_atom(watch, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    const xcb_atom_t state = atom("_NET_WM_STATE"),
                     attention = atom("_NET_WM_STATE_DEMANDS_ATTENTION");

    TButtonFrm b;
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    QWidget main, elsewhere;
    main.resize(400, 300);
    elsewhere.setGeometry(500, 400, 200, 100);
    main.show();
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    elsewhere.activateWindow();
    ASSERT_TRUE(SpinUntil([&] { return elsewhere.isActiveWindow(); }));
    ASSERT_FALSE(main.isActiveWindow());
    // The messages a window manager would act on go to whoever redirects the root window's
    // children; with no window manager that can be this watcher, once the windows are up.
    const std::uint32_t mask =
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t* refused = xcb_request_check(
        watch, xcb_change_window_attributes_checked(watch, root, XCB_CW_EVENT_MASK, &mask));
    ASSERT_EQ(refused, nullptr) << "another client manages the windows";

    TQtClientUi ui;
    BindUnseenMessages(ui, &main);
    TButtonFrm* before = ButtonFrm;
    ButtonFrm = &b;
    ui.UnseenMessages();
    ButtonFrm = before;
    EXPECT_TRUE(b.ChangeCallButtonTimer->Enabled()) << "the floating window blinks";

    // Whether the desktop was asked to add (1) or remove (0) the main window's attention.
    auto told = [&](std::uint32_t action) {
        bool seen = false;
        SpinUntil([&] {
            while (auto* e = xcb_poll_for_event(watch)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    const std::uint32_t* d = m->data.data32;
                    if (m->window == main.winId() && m->type == state && d[0] == action &&
                        (d[1] == attention || d[2] == attention))
                        seen = true;
                }
                std::free(e);
            }
            return seen;
        });
        return seen;
    };
    EXPECT_TRUE(told(1));

    {
        std::lock_guard lock(ServicesLock);
        Services.assign(1, service{});
        Services[0].mess = {TMess{"700100", "news", "", "", "", true}};
        Services[0].UnSeenMess = true;
        ServicesCount = 1;
    }
    CurrentService = 0;
    BindMainWindowAttention(b, &main);
    b.Hooks.DialogRETopRow = [] { return 0; };
    b.Hooks.DialogREVisibleRowCount = [] { return 5; };
    b.ChangeCallButtonTimer->OnTimer()();
    EXPECT_FALSE(b.ChangeCallButtonTimer->Enabled()) << "read: the blinking stops";
    EXPECT_FALSE(main.isActiveWindow());
    EXPECT_TRUE(told(0));
    {
        std::lock_guard lock(ServicesLock);
        Services.clear();
        ServicesCount = 0;
    }
}

} // namespace
