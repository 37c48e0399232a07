// The floating window where the desktop has two screens side by side, the right one shorter.
#include "CallFrameSupport.h"
#include "ImageButtons.h"
#include "U_Button.h"
#include "U_MainGlobals.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <memory>

using namespace callframe;

namespace {

class TwoScreens : public WithAgentServer {
  protected:
    void SetUp() override {
        WithAgentServer::SetUp();
        const QList<QScreen*> screens = QGuiApplication::screens();
        ASSERT_EQ(screens.size(), 2);
        ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1024, 768));
        ASSERT_EQ(screens[1]->geometry(), QRect(1024, 0, 800, 600));
    }
    void TearDown() override {
        CallStateBtn = nullptr;
        SettingsIni.reset();
        WithAgentServer::TearDown();
    }

    static void Mouse(QWidget* w, QEvent::Type type, QPoint local, QPoint global) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::LeftButton;
        QMouseEvent e(type, local, global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    }

    testsupport::TempDir dir;
};

TEST_F(TwoScreens, StoredPlaceIsKeptWhereTheWindowIsWhollyOnAScreen) {
    struct Case {
        const char* name;
        int top, left;
        QPoint place;
    };
    const QPoint centred((1024 - 270) / 2, (768 - 155) / 2);
    const std::vector<Case> cases = {
        {"on the right screen", 100, 1100, {1100, 100}},
        {"at the right screen's right edge", 100, 1824 - 270, {1554, 100}},
        {"past the desktop's right", 100, 1824 - 269, centred},
        {"below the right screen, within the primary's height", 500, 1100, centred},
        {"above every screen", -500, 10, centred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsIni = std::make_unique<TSettingsIni>(dir.path() / "Oskel.ini");
        SettingsIni->WriteInteger("button", "top", c.top);
        SettingsIni->WriteInteger("button", "left", c.left);
        TButtonFrm b;
        EXPECT_EQ(b.pos(), c.place);
    }
}

TEST_F(TwoScreens, DragIsHeldByTheScreenUnderTheWindowAndTheWholeDesktop) {
    struct Case {
        const char* name;
        QPoint start, by, place;
    };
    const std::vector<Case> cases = {
        {"down on the right screen", {1100, 100}, {0, 2000}, {1100, 600 - 155}},
        {"down on the primary", {100, 100}, {0, 2000}, {100, 768 - 155}},
        {"right across both", {100, 100}, {5000, 0}, {1824 - 270, 100}},
        {"left off the desktop", {1100, 100}, {-5000, 0}, {0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TButtonFrm b;
        b.move(c.start);
        const QPoint at(40, 10);
        Mouse(&b, QEvent::MouseButtonPress, at, c.start + at);
        Mouse(&b, QEvent::MouseMove, at, c.start + at + c.by);
        Mouse(&b, QEvent::MouseButtonRelease, at, c.start + at + c.by);
        EXPECT_EQ(b.pos(), c.place);
    }
}

TEST_F(TwoScreens, ServicesMenuOpensTowardsTheMiddleOfTheWindowsScreen) {
    SetServices(std::vector<service>(2), -1);
    struct Case {
        const char* name;
        QPoint window;
        bool right;
        bool lifted;
    };
    const std::vector<Case> cases = {
        {"primary, upper left", {100, 100}, false, false},
        {"primary, lower right", {700, 500}, true, true},
        // Left half of the right screen, though right of the primary's middle.
        {"right screen, upper left", {1100, 100}, false, false},
        {"right screen, lower right", {1500, 400}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TButtonFrm b;
        Recorder rec;
        rec.Bind(*b.CallFrame1);
        std::vector<std::pair<QPoint, bool>> popups;
        b.CallFrame1->Hooks.ServicePopUp = [&](QPoint at, bool right) {
            popups.emplace_back(at, right);
        };
        b.move(c.window);
        b.CallFrame1->SetFrameView(0);
        QTest::mouseClick(CallStateBtn, Qt::LeftButton, {}, QPoint(45, 45));
        ASSERT_EQ(popups.size(), 1u);
        const QPoint centre = c.window + QPoint(9 + 81 + 45, 28 + 4 + 45);
        EXPECT_EQ(popups[0].first.x(), centre.x());
        EXPECT_EQ(popups[0].second, c.right);
        if (c.lifted) {
            const int lift = centre.y() - popups[0].first.y();
            EXPECT_GT(lift, 0);
            EXPECT_EQ(lift % 2, 0); // one line per service
        } else {
            EXPECT_EQ(popups[0].first.y(), centre.y());
        }
    }
}

} // namespace
