// What the README's run command does once built: the stand-in service started by
// scripts/standin with the program as its command. A fresh user types the demo account into
// the login window, is registered with the stand-in's kamailio and sees the floating window;
// when the program ends, the stand-in ends with it.
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include "platform/Connectivity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;
using namespace mainwintest;

namespace {

TEST(RunCommand, FreshUserLogsInToTheStandin) {
    if (!HaveCommand("Xvfb") || !HaveCommand("xdotool") || !HaveCommand("import") ||
        !HaveKamailio() || !HaveCommand("sox") || !HaveCommand("ss"))
        GTEST_SKIP() << "Xvfb, xdotool, ImageMagick, kamailio, php, sox or ss missing "
                        "(scripts/install-deps)";
    if (!std::filesystem::exists(BinaryDir() + "/bin/sipcall"))
        GTEST_SKIP() << "the console call driver (the demo specialist) is not built";
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    TempDir dir;
    std::string program = dir.file("kalvo3");
    std::filesystem::copy_file(KALVO3_BINARY, program);
    std::filesystem::create_directories(dir.file("xdg"));
    chmod(dir.file("xdg").c_str(), 0700);
    std::uint16_t http = FreePort(), sip = FreePort(), rtp = FreePortPair();
    // A fresh install on the stand-in's ports: the login window asks for the account.
    WriteSettings(dir.path().string(), "http://127.0.0.1:" + std::to_string(http), sip, true, "",
                  "");

    auto env = x.Env();
    env["KALVO_SOUND"] = "wav";
    env["KALVO_SOUND_CLOCK"] = "realtime";
    env["XDG_RUNTIME_DIR"] = dir.file("xdg");
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
    env["KALVO_STANDIN_HTTP_PORT"] = std::to_string(http);
    env["KALVO_STANDIN_SIP_PORT"] = std::to_string(sip);
    env["KALVO_STANDIN_RTP_PORT"] = std::to_string(rtp);
    env["KALVO_STANDIN_BUILD"] = BinaryDir();
    env["KALVO_STANDIN_DIR"] = dir.file("run");
    Process standin({"bash", SourceDir() + "/scripts/standin", program}, dir.file("standin.log"),
                    env, dir.path().string());
    auto report = [&] {
        return "\n--- standin ---\n" + standin.log() + "\n--- kamailio ---\n" +
               ReadFile(dir.file("run/kamailio.log"));
    };

    pid_t pid = 0;
    ASSERT_TRUE(PollFor(
        [&] {
            pid = static_cast<pid_t>(std::atol(ReadFile(dir.file("run/command.pid")).c_str()));
            return pid > 0;
        },
        60s))
        << report();
    // The login window: type the demo account and press Enter in the password box.
    auto windows = x.Windows(pid);
    ASSERT_EQ(windows.size(), 1u) << report();
    ASSERT_TRUE(x.WaitPainted(windows[0]));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-run-login.png"));
    x.Run({"xdotool", "windowfocus", "--sync", windows[0].id});
    x.Run({"xdotool", "type", "--delay", "20", kLogin});
    x.Run({"xdotool", "key", "Tab"});
    x.Run({"xdotool", "type", "--delay", "20", kPassword});
    x.Run({"xdotool", "key", "Return"});

    ASSERT_TRUE(PollFor(
        [&] {
            return ReadFile(dir.file("run/kamailio.log"))
                       .find(std::string("location stored for ") + kAgentID + " ") !=
                   std::string::npos;
        },
        60s))
        << report();
    std::vector<XWindow> shown;
    ASSERT_TRUE(PollFor(
        [&] {
            shown = x.Windows(pid);
            return shown.size() == 1 && shown[0].id != windows[0].id;
        },
        60s))
        << report();
    ASSERT_TRUE(x.WaitPainted(shown[0]));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-run-logged-in.png"));

    // The program's end ends the stand-in too.
    kill(pid, SIGTERM);
    EXPECT_NE(standin.wait(60s), -1) << report();
}

} // namespace
