// Where the login window opens and how far a drag may take it, on one and two screens.
#include "service/Params.h"
#include "tests/support/TestSupport.h"
#include "windows/U_Login.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// 1920 by 1080 with a 40-pixel panel at the bottom.
const TMonitor kMain{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true};
// A second screen to the right, lower and with no panel.
const TMonitor kRight{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, false};
const TMonitor kRightPrimary{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, true};
const TMonitor kMainSecondary{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, false};
// A second screen to the left, below the top of the first.
const TMonitor kLeft{{-1280, 200, 1280, 1024}, {-1280, 200, 1280, 1024}, false};

const std::vector<TMonitor> kOne{kMain};
const std::vector<TMonitor> kTwo{kMain, kRight};
const std::vector<TMonitor> kTwoRightPrimary{kMainSecondary, kRightPrimary};
const std::vector<TMonitor> kTwoLeft{kMain, kLeft};

struct PlaceCase {
    const char* name;
    std::vector<TMonitor> monitors;
    std::optional<int> top, left; // [button] values, nothing: missing
    int wantLeft, wantTop;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginPlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(LoginPlacement, OpensWhereTheButtonWasOrCentredOnThePrimaryMonitor) {
    const PlaceCase& c = GetParam();
    testsupport::TempDir dir;
    TSettingsIni ini(dir.path() / "Oskel.ini");
    if (c.top) ini.WriteInteger("button", "top", *c.top);
    if (c.left) ini.WriteInteger("button", "left", *c.left);
    EXPECT_EQ(LoginFormBounds(&ini, c.monitors),
              (TBounds{c.wantLeft, c.wantTop, kLoginFrmWidth, kLoginFrmHeight}));
}

// Centred on the 1920 by 1080 screen: ((1920 - 270) / 2, (1080 - 155) / 2).
constexpr int kCx = 825, kCy = 462;

INSTANTIATE_TEST_SUITE_P(
    Screens, LoginPlacement,
    ::testing::Values(PlaceCase{"Missing", kOne, std::nullopt, std::nullopt, kCx, kCy},
                      PlaceCase{"Inside", kOne, 200, 300, 300, 200},
                      PlaceCase{"BottomOnWorkAreaBottom", kOne, 1040 - 155, 0, 0, 1040 - 155},
                      PlaceCase{"BelowWorkAreaOnly", kOne, 900, 300, kCx, kCy},
                      PlaceCase{"AboveTop", kOne, -1, 300, kCx, kCy},
                      PlaceCase{"LeftOfDesktop", kOne, 200, -5, kCx, kCy},
                      PlaceCase{"RightOfDesktop", kOne, 200, 1700, kCx, kCy},
                      PlaceCase{"OnSecondScreen", kTwo, 500, 2500, 2500, 500},
                      PlaceCase{"AcrossBothScreens", kTwo, 500, 1800, 1800, 500},
                      PlaceCase{"RightOfBoth", kTwo, 500, 3000, kCx, kCy},
                      PlaceCase{"BelowSecondScreensBottom", kTwo, 900, 2500, kCx, kCy},
                      PlaceCase{"CentredOnSecondWhenPrimary", kTwoRightPrimary, 2000, 2500,
                                1920 + (1280 - 270) / 2, (1024 - 155) / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginPlacementWithoutSettings, CentredOnThePrimaryMonitor) {
    EXPECT_EQ(LoginFormBounds(nullptr, kOne), (TBounds{kCx, kCy, 270, 155}));
}

struct DragCase {
    const char* name;
    std::vector<TMonitor> monitors;
    QPoint window; // where the window is now (and was when the drag began)
    QPoint cursor; // where the cursor is now; the drag began with it at (500, 500)
    int wantLeft, wantTop;
};

void PrintTo(const DragCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(LoginDrag, StaysInsideTheWorkAreaVerticallyAndTheDesktopHorizontally) {
    const DragCase& c = GetParam();
    const TBounds now{c.window.x(), c.window.y(), 270, 155};
    EXPECT_EQ(LoginDragBounds(now, c.window, {500, 500}, c.cursor, c.monitors),
              (TBounds{c.wantLeft, c.wantTop, 270, 155}));
}

INSTANTIATE_TEST_SUITE_P(
    Screens, LoginDrag,
    ::testing::Values(
        DragCase{"Inside", kOne, {100, 100}, {550, 530}, 150, 130},
        DragCase{"PastWorkAreaBottom", kOne, {100, 800}, {500, 1000}, 100, 1040 - 155},
        DragCase{"PastTop", kOne, {100, 100}, {500, 0}, 100, 0},
        DragCase{"PastLeft", kOne, {100, 100}, {0, 500}, 0, 100},
        DragCase{"PastRight", kOne, {100, 100}, {2500, 500}, 1920 - 270, 100},
        DragCase{"OntoSecondScreen", kTwo, {1700, 100}, {1000, 500}, 2200, 100},
        // The window is on the lower second screen: its work area is the limit, not the first's.
        DragCase{"PastSecondScreensBottom", kTwo, {2200, 100}, {500, 1500}, 2200, 1024 - 155},
        DragCase{"PastRightOfBoth", kTwo, {2200, 100}, {2000, 500}, 3200 - 270, 100},
        DragCase{"PastLeftScreensEdge", kTwoLeft, {100, 100}, {-2000, 500}, -1280, 100},
        DragCase{"PastBottomAndRight", kTwo, {100, 800}, {9000, 9000}, 3200 - 270, 1040 - 155}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
