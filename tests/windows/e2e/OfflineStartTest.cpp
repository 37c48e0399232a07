// The program started in a network namespace without a default route: it offers the
// connection diagnostics (OK opens them), and whatever the answer, it then shows the main
// window, sends nothing to the agent server and logs nobody in. From the main window's menu
// bar the settings window opens, and Escape closes it.
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace mainwintest;

namespace {

int RunQuiet(const std::vector<std::string>& argv, const TempDir& dir) {
    Process p(argv, dir.file("ip.log"));
    return p.wait(30s);
}

// A namespace with only its loopback up: no default route, so the computer is offline.
class OfflineNamespace {
  public:
    explicit OfflineNamespace(const TempDir& dir)
        : fDir(dir), fName("kalvo-offline-" + std::to_string(getpid())) {
        fMade = RunQuiet({"ip", "netns", "add", fName}, dir) == 0 &&
                RunQuiet({"ip", "-n", fName, "link", "set", "lo", "up"}, dir) == 0;
    }
    ~OfflineNamespace() {
        if (fMade) RunQuiet({"ip", "netns", "del", fName}, fDir);
    }
    bool made() const { return fMade; }
    const std::string& name() const { return fName; }

  private:
    const TempDir& fDir;
    std::string fName;
    bool fMade = false;
};

class OfflineStart : public testing::TestWithParam<bool> {};

TEST_P(OfflineStart, OfferAnsweredSendsNothing) {
    bool ok = GetParam();
    if (!HaveCommand("Xvfb") || !HaveCommand("xdotool") || !HaveCommand("ip") ||
        !HaveCommand("php"))
        GTEST_SKIP() << "Xvfb, xdotool, ip or php missing (scripts/install-deps)";
    TempDir dir;
    OfflineNamespace ns(dir);
    if (!ns.made())
        GTEST_SKIP() << "no network namespace can be made here (needs CAP_SYS_ADMIN): "
                        "the offline start is not tried";
    XvfbDisplay x(1024, 768);
    ASSERT_TRUE(x.ok());
    agentserver::Server agent;
    std::string program = dir.file("kalvo3");
    std::filesystem::copy_file(KALVO3_BINARY, program);
    std::filesystem::create_directories(dir.file("xdg"));
    chmod(dir.file("xdg").c_str(), 0700);
    // Stored credentials: online, the program would log in at once.
    WriteSettings(dir.path().string(), agent.Root(), 5060, false);

    auto env = x.Env();
    env["KALVO_SOUND"] = "wav";
    env["XDG_RUNTIME_DIR"] = dir.file("xdg");
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
    Process program_({"ip", "netns", "exec", ns.name(), program}, dir.file("kalvo3.log"), env,
                     dir.path().string());
    // ip execs the program: the pid is the program's.
    auto windows = x.Windows(program_.pid());
    ASSERT_EQ(windows.size(), 1u) << program_.log();
    ASSERT_TRUE(x.WaitPainted(windows[0]));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-offline-offer.png"));
    x.Run({"xdotool", "windowfocus", "--sync", windows[0].id});
    x.Run({"xdotool", "key", ok ? "Return" : "Escape"});
    if (ok) {
        // OK opens the connection diagnostics; the user closes it once it has spoken.
        std::vector<XWindow> diag;
        ASSERT_TRUE(PollFor(
            [&] {
                diag = x.Windows(program_.pid());
                return diag.size() == 1 &&
                       x.Run({"xdotool", "getwindowname", diag[0].id})
                               .find("Диагностика подключения") != std::string::npos;
            },
            60s))
            << program_.log();
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-offline-diagnostics.png"));
        x.Run({"xdotool", "windowfocus", "--sync", diag[0].id});
        x.Run({"xdotool", "key", "Escape"});
    }

    // The main window comes up in place of the offer (at least 800 by 600).
    std::vector<XWindow> shown;
    ASSERT_TRUE(PollFor(
        [&] {
            shown = x.Windows(program_.pid());
            return shown.size() == 1 && shown[0].width >= 800 && shown[0].height >= 600;
        },
        60s))
        << program_.log();
    EXPECT_TRUE(program_.running());
    if (!ok) {
        // "Меню" at the left of the menu bar, then its first item.
        const XWindow& m = shown[0];
        x.Click(m.x + 20, m.y + 10);
        std::this_thread::sleep_for(1s);
        x.Click(m.x + 40, m.y + 32);
        std::vector<XWindow> both;
        ASSERT_TRUE(PollFor(
            [&] {
                both = x.Windows(program_.pid(), 2);
                return both.size() == 2;
            },
            30s))
            << program_.log();
        const XWindow& settings = both[0].id == m.id ? both[1] : both[0];
        EXPECT_NE(x.Run({"xdotool", "getwindowname", settings.id}).find("Зельвано - настройки"),
                  std::string::npos);
        EXPECT_TRUE(x.WaitPainted(settings));
        EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-settings.png"));
        x.Run({"xdotool", "windowfocus", "--sync", settings.id});
        x.Run({"xdotool", "key", "Escape"});
        ASSERT_TRUE(PollFor([&] { return x.Windows(program_.pid()).size() == 1; }, 30s));
    }
    // Two rounds of the connection check later, still nothing has been sent.
    std::this_thread::sleep_for(11s);
    EXPECT_TRUE(agent.Requests().empty());
    program_.terminate();
}

INSTANTIATE_TEST_SUITE_P(Answers, OfflineStart, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Ok") : std::string("Cancel");
                         });

} // namespace
