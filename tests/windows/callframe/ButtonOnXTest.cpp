// The floating window on a real X server: runs the window tests of ButtonOnXChild there.
#include "tests/support/TestSupport.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(ButtonOnXvfb, ShownDraggedAndHiddenByRealPointerInput) {
    if (!HaveCommand("Xvfb") || !HaveCommand("xdotool"))
        GTEST_SKIP() << "Xvfb or xdotool missing (scripts/install-deps)";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    TempDir dir;
    auto env = x.Env();
    // The X keyboard library hands strndup a buffer without a terminating zero, which is
    // allowed; the strict string checks of the other tests would call that an overflow.
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=1";
    env["LSAN_OPTIONS"] =
        "suppressions=" + SourceDir() + "/tests/windows/lsan.supp:print_suppressions=0";
    Process child({BUTTON_ON_X_CHILD}, dir.file("child.log"), env, dir.path().string());
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait(std::chrono::seconds(100)), 0) << child.log();
    EXPECT_NE(child.log().find("[  PASSED  ] 4 tests"), std::string::npos) << child.log();
}
