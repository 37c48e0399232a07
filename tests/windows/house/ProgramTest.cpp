// The program binary on a display of its own: it starts, a worker thread opens the message
// window, the user's click on OK closes it and the program ends cleanly.
#include "tests/support/TestSupport.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(ProgramUnderXvfb, StartsAndShowsTheMessageWindowFromAWorker) {
    if (!HaveCommand("Xvfb") || !HaveCommand("xdotool") || !HaveCommand("import") ||
        !HaveCommand("identify"))
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing (scripts/install-deps)";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    TempDir dir;
    auto env = x.Env();
    env["KALVO_TEST_SHOWOK"] = "Сообщение из рабочего потока";
    env["KALVO_SOUND"] = "wav";
    env["KALVO_SOUND_OUT"] = dir.file("played.wav");
    env["KALVO_SOUND_CLOCK"] = "realtime";
    // The X keyboard library hands strndup a buffer without a terminating zero, which is
    // allowed; the strict string checks of the other tests would call that an overflow.
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=1";
    env["LSAN_OPTIONS"] =
        "suppressions=" + SourceDir() + "/tests/windows/lsan.supp:print_suppressions=0";
    Process program({KALVO3_BINARY}, dir.file("kalvo3.log"), env, dir.path().string());
    ASSERT_GT(program.pid(), 0);

    auto windows = x.Windows(program.pid());
    ASSERT_EQ(windows.size(), 1u) << program.log();
    const XWindow& box = windows[0];
    EXPECT_EQ(box.width, 298);
    EXPECT_EQ(box.height, 198);
    // Centred on the screen at its first showing.
    EXPECT_EQ(box.x, (1024 - 298) / 2);
    EXPECT_EQ(box.y, (768 - 198) / 2);
    ASSERT_TRUE(x.WaitPainted(box));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-message-window.png"));

    // OK is 54 by 27 at (120, 168) of the box.
    ASSERT_TRUE(x.Click(box.x + 120 + 27, box.y + 168 + 13));
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.log();
}
