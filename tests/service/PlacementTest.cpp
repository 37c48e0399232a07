/*
 * Checks how stored window bounds are brought back onto a list of TMonitor screens, each given as
 * full bounds, work area and a primary flag. The main window goes through PlaceFromGeneral and the
 * floating button through PlaceFromButton. Both are also checked as read from an ini file by
 * LoadFormPlacement and LoadButtonPlacement. Each table names its cases, so a changed rule shows
 * up as the case that fails.
 */
#include <gtest/gtest.h>

#include "service/Params.h"
#include "tests/support/TestSupport.h"

namespace {

// One 1920x1080 screen with a 40-pixel panel at the bottom.
const std::vector<TMonitor> kOne{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}};
// The same with a 1280x1024 screen to its right whose panel is on top.
const std::vector<TMonitor> kTwo{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
                                 {{1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, false}};
// A screen left of the primary one, so the desktop starts at a negative x.
const std::vector<TMonitor> kLeft{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
                                  {{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, false}};

// Vertically the window is held to the work area of the screen it is on, or the nearest one, and
// horizontally to the span of all screens. On each axis one edge is moved and the other is not
// checked again. For example, a 1200-high window at top 100 overflows 1040, so its top becomes
// 1040 - 1200 = -160 and stays there.
TEST(Placement, MainWindowIsPulledBackOncePerAxis) {
    struct Case {
        const char* what;
        // A reference, so each case names one of the shared screen lists without copying it.
        const std::vector<TMonitor>& monitors;
        TBounds stored, placed;
    } cases[] = {
        {"inside", kOne, {10, 100, 812, 600}, {10, 100, 812, 600}},
        {"above the work area", kOne, {10, -50, 812, 600}, {10, 0, 812, 600}},
        {"below the work area", kOne, {10, 700, 812, 600}, {10, 440, 812, 600}},
        {"taller than the work area, top inside: bottom aligned, top above",
         kOne,
         {10, 100, 812, 1200},
         {10, -160, 812, 1200}},
        {"taller and above: only the top is fixed", kOne, {10, -10, 812, 1200}, {10, 0, 812, 1200}},
        {"left of the desktop", kOne, {-100, 100, 812, 600}, {0, 100, 812, 600}},
        {"right of the desktop", kOne, {1500, 100, 812, 600}, {1108, 100, 812, 600}},
        {"wider than the desktop: only the left is fixed",
         kOne,
         {-5, 100, 2000, 600},
         {0, 100, 2000, 600}},
        {"on the second screen: its own work area",
         kTwo,
         {2000, 10, 812, 600},
         {2000, 30, 812, 600}},
        {"on the second screen, low", kTwo, {2000, 500, 812, 600}, {2000, 424, 812, 600}},
        {"right of two screens", kTwo, {3000, 100, 812, 600}, {2388, 100, 812, 600}},
        {"desktop starting left of zero", kLeft, {-1500, 100, 812, 600}, {-1280, 100, 812, 600}},
        {"nowhere near a screen: the closest one",
         kTwo,
         {5000, 3000, 812, 600},
         {2388, 424, 812, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaceFromGeneral(c.stored, c.monitors), c.placed) << c.what;
    // With no screens there is nothing to pull back to, so the stored bounds come back unchanged.
    EXPECT_EQ(PlaceFromGeneral({1, 2, 3, 4}, {}), (TBounds{1, 2, 3, 4}));
}

// A floating window keeps its stored spot only when all four edges lie within one screen's work
// area. Otherwise, or when top or left was never stored, it is centred on the primary screen's
// full bounds, panel included: (1920 - 90) / 2 = 915 and (1080 - 90) / 2 = 495.
TEST(Placement, FloatingWindowStaysOnlyWhenWhollyInside) {
    struct Case {
        const char* what;
        const std::vector<TMonitor>& monitors;
        // nullopt stands for a value never stored, as the first two cases name it.
        std::optional<int> top, left;
        int width, height;
        TBounds placed;
    } cases[] = {
        {"never stored: centred", kOne, std::nullopt, std::nullopt, 90, 90, {915, 495, 90, 90}},
        {"odd size: halves truncated",
         kOne,
         std::nullopt,
         std::nullopt,
         91,
         91,
         {914, 494, 91, 91}},
        {"stored inside", kOne, 200, 100, 90, 90, {100, 200, 90, 90}},
        {"bottom on the panel edge", kOne, 950, 1830, 90, 90, {1830, 950, 90, 90}},
        {"above the work area", kOne, -5, 100, 90, 90, {915, 495, 90, 90}},
        {"into the panel", kOne, 951, 100, 90, 90, {915, 495, 90, 90}},
        {"past the right edge", kOne, 100, 1831, 90, 90, {915, 495, 90, 90}},
        {"left of the desktop", kOne, 100, -1, 90, 90, {915, 495, 90, 90}},
        {"on the second screen", kTwo, 100, 3000, 90, 90, {3000, 100, 90, 90}},
        {"under the second screen's top panel", kTwo, 10, 3000, 90, 90, {915, 495, 90, 90}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaceFromButton(c.top, c.left, c.width, c.height, c.monitors), c.placed)
            << c.what;
}

// The main window's top of -40 is pulled down to the work area's 0. The button's left does not
// parse, so it takes the centred 915, and its stored top 300 is kept because 300 + 90 fits under
// 1040.
TEST(Placement, ReadFromTheSettingsFile) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("Oskel.ini"), "[general]\ntop=-40\nleft=20\nwidth=900\n"
                                                  "height=700\nAlphaBlendValue=200\n"
                                                  "[button]\ntop=300\nleft=abc\n");
    TSettingsIni ini(dir.file("Oskel.ini"));
    TFormPlacement main = LoadFormPlacement(ini, kOne);
    EXPECT_EQ(main.Bounds, (TBounds{20, 0, 900, 700}));
    EXPECT_EQ(main.AlphaBlendValue, 200);
    // left does not read as a number: its default, the centre.
    TFormPlacement button = LoadButtonPlacement(ini, 90, 90, kOne);
    EXPECT_EQ(button.Bounds, (TBounds{915, 300, 90, 90}));
    // The file has no AlphaBlendValue under [button], and the button gets the 200 from [general].
    EXPECT_EQ(button.AlphaBlendValue, 200);

    // A file that does not exist reads as empty, so every value takes its default: bounds 10, 100,
    // 812, 600 and AlphaBlendValue 255.
    TSettingsIni empty(dir.file("missing.ini"));
    EXPECT_EQ(LoadFormPlacement(empty, kOne).Bounds, (TBounds{10, 100, 812, 600}));
    EXPECT_EQ(LoadFormPlacement(empty, kOne).AlphaBlendValue, 255);
}

} // namespace
