// Programs on a display of their own. The message window opened from a worker thread: the
// user's click on OK closes it and the program ends cleanly. The program users run: it holds
// no variable of the tests, and a one-copy channel that cannot start is said on its console.
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

bool HaveDisplayTools() {
    return HaveCommand("Xvfb") && HaveCommand("xdotool") && HaveCommand("import") &&
           HaveCommand("identify");
}

TEST(MessageWindowUnderXvfb, ShownFromAWorkerAndClosedByOk) {
    if (!HaveDisplayTools())
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing (scripts/install-deps)";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    TempDir dir;
    auto env = x.Env();
    env["KALVO_SOUND"] = "wav";
    env["KALVO_SOUND_OUT"] = dir.file("played.wav");
    env["KALVO_SOUND_CLOCK"] = "realtime";
    // The X keyboard library hands strndup a buffer without a terminating zero, which is
    // allowed; the strict string checks of the other tests would call that an overflow.
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=1";
    env["LSAN_OPTIONS"] =
        "suppressions=" + SourceDir() + "/tests/windows/lsan.supp:print_suppressions=0";
    Process program({MESSAGE_WINDOW_PROGRAM, "Сообщение из рабочего потока"},
                    dir.file("program.log"), env, dir.path().string());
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

// What the tests need of the program they reach by their own means; a variable of theirs
// read by the program users run would be a door into it.
TEST(ShippedProgram, HoldsNoVariableOfTheTests) {
    const std::string bytes = ReadFile(KALVO3_BINARY);
    ASSERT_GT(bytes.size(), 100000u);
    EXPECT_EQ(bytes.find("KALVO_TEST_"), std::string::npos);
    // The scan sees the program's texts: the documented sound variables are there.
    EXPECT_NE(bytes.find("KALVO_SOUND"), std::string::npos);
}

// The lock is taken but its channel cannot listen (something else has the channel's name):
// the program runs on as the only copy and says why later starts cannot reach it; a later
// start says that it could not reach the running copy.
TEST(ShippedProgram, SaysWhenItsOneCopyChannelCannotListen) {
    if (!HaveDisplayTools())
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing (scripts/install-deps)";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    TempDir dir;
    std::string program = dir.file("kalvo3");
    std::filesystem::copy_file(KALVO3_BINARY, program);
    // Nothing answers at the service's address: the update check ends at once.
    mainwintest::WriteSettings(dir.path().string(),
                               "http://127.0.0.1:" + std::to_string(FreePort()), FreePort(), true);
    std::filesystem::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    WriteFile(dir.file("run/kalvo3.sock"), "not a socket");

    auto env = x.Env();
    env["KALVO_SOUND"] = "wav";
    env["XDG_RUNTIME_DIR"] = dir.file("run");
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
    Process p({program}, dir.file("kalvo3.log"), env, dir.path().string());

    const std::string said = "kalvo3: " + dir.file("run/kalvo3.sock") +
                             " exists and is not a socket of ours; a later start cannot reach "
                             "this copy\n";
    ASSERT_TRUE(PollFor([&] { return p.log().find(said) != std::string::npos; }, 60s)) << p.log();
    EXPECT_FALSE(x.Windows(p.pid()).empty()) << p.log();
    EXPECT_TRUE(p.running()) << p.log();
    EXPECT_EQ(p.log().find("running without the one-copy lock"), std::string::npos) << p.log();

    // A later start finds the lock held and cannot reach this copy: it says so and fails,
    // and this copy runs on.
    Process second({program}, dir.file("second.log"), env, dir.path().string());
    EXPECT_EQ(second.wait(60s), 1) << second.log();
    EXPECT_NE(
        second.log().find("kalvo3: another copy holds the lock but does not answer: connect " +
                          dir.file("run/kalvo3.sock") + ": "),
        std::string::npos)
        << second.log();
    EXPECT_TRUE(p.running()) << p.log();
    p.terminate();
}

} // namespace
