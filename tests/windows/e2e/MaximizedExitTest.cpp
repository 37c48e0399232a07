// The exit while the main window is maximised, on Xvfb with a window manager (openbox), which
// maximises and restores windows in its own time as a desktop does: the place stored for the
// next start is the normal window's, whether the main window is shown at the exit or hidden.
#include "tests/support/TestSupport.h"
#include "tests/windows/e2e/ProgramRun.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

using namespace testsupport;
using namespace mainwintest;
using namespace std::chrono_literals;

namespace {

// The normal window's place in the settings before the start.
constexpr int kLeft = 100, kTop = 80, kWidth = 820, kHeight = 620;

class MaximizedExit : public ProgramUnderXvfb {
  protected:
    void SetUp() override {
        ProgramUnderXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!HaveCommand("openbox") || !HaveCommand("xprop"))
            GTEST_SKIP() << "openbox or xprop missing (scripts/install-deps)";
        std::filesystem::create_directories(dir.file("home"));
        wm = Process({"openbox", "--sm-disable"}, dir.file("openbox.log"),
                     {{"DISPLAY", x.display()},
                      {"HOME", dir.file("home")},
                      {"XDG_CONFIG_HOME", dir.file("home")}});
        ASSERT_TRUE(PollFor(
            [&] {
                return x.Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            },
            30s))
            << wm.log();
    }
    void TearDown() override {
        if (wm.pid() > 0) {
            wm.terminate();
            wm.wait(10s);
        }
    }

    // The normal place, and the state the program starts in.
    void StorePlace(bool maximized) {
        WriteSettings(dir.path().string(), agent.Root(), sip.port(), false);
        std::string ini = ReadFile(dir.file("Oskel.ini"));
        ini.replace(ini.find("[general]\n"), 10,
                    "[general]\nleft=" + std::to_string(kLeft) + "\ntop=" + std::to_string(kTop) +
                        "\nwidth=" + std::to_string(kWidth) + "\nheight=" +
                        std::to_string(kHeight) + "\nMaximized=" + (maximized ? "1" : "0") + "\n");
        WriteFile(dir.file("Oskel.ini"), ini);
    }
    int Stored(const std::string& key) {
        std::istringstream in(ReadFile(dir.file("Oskel.ini")));
        bool general = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == '[') general = line == "[general]";
            if (general && line.rfind(key + "=", 0) == 0)
                return std::atoi(line.c_str() + key.size() + 1);
        }
        return -1;
    }

    // The program logged in, with its floating window (270 by 155) on the screen.
    XWindow StartLoggedIn(Process& program) {
        program = Process({this->program}, dir.file("kalvo3.log"), Env(), dir.path().string());
        EXPECT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << program.log();
        XWindow floating;
        EXPECT_TRUE(PollFor(
            [&] {
                auto windows = x.Windows(program.pid());
                auto it = std::find_if(windows.begin(), windows.end(), [](const XWindow& w) {
                    return w.width == 270 && w.height == 155;
                });
                if (it == windows.end()) return false;
                floating = *it;
                return windows.size() == 1;
            },
            60s))
            << program.log();
        return floating;
    }
    // The main window, when it shows.
    std::optional<XWindow> MainWindow(pid_t pid) {
        for (const XWindow& w : x.Windows(pid))
            if (w.width >= 800) return w;
        return std::nullopt;
    }
    bool MaximizedByTheWindowManager(const XWindow& w) {
        return x.Run({"xprop", "-id", w.id, "_NET_WM_STATE"})
                   .find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    }
    // An item of the floating window's menu: its button, then the keys.
    void FloatingMenu(const XWindow& floating, int downs) {
        ASSERT_TRUE(x.Click(floating.x + 225 + 9, floating.y + 7 + 9));
        for (int i = 0; i < downs; ++i) {
            std::this_thread::sleep_for(200ms);
            x.Run({"xdotool", "key", "Down"});
        }
        std::this_thread::sleep_for(200ms);
        x.Run({"xdotool", "key", "Return"});
    }

    Process wm;
};

// The user opens the main window, maximises it by a double click on its title bar and ends
// the program from the floating window's menu.
TEST_F(MaximizedExit, ShownMainWindowStoresTheNormalPlace) {
    StorePlace(false);
    Process program;
    XWindow floating = StartLoggedIn(program);
    ASSERT_FALSE(HasFailure());

    FloatingMenu(floating, 1); // "Окно сеанса"
    std::optional<XWindow> main;
    ASSERT_TRUE(PollFor([&] { return (main = MainWindow(program.pid())).has_value(); }, 60s))
        << program.log();
    ASSERT_EQ(main->width, kWidth);
    ASSERT_EQ(main->height, kHeight);
    ASSERT_TRUE(x.WaitPainted(*main));

    // The title bar lies just above the window's own area.
    bool clicked = false;
    x.Run({"xdotool", "mousemove", "--sync", std::to_string(main->x + main->width / 2),
           std::to_string(main->y - 8), "click", "--repeat", "2", "--delay", "80", "1"},
          &clicked);
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(PollFor(
        [&] {
            main = MainWindow(program.pid());
            return main && MaximizedByTheWindowManager(*main) && main->width > kWidth;
        },
        30s))
        << program.log();
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-maximized.png"));

    FloatingMenu(floating, 3); // "Закрыть программу"
    ASSERT_EQ(program.wait(60s), 0) << program.log();
    EXPECT_EQ(Stored("Maximized"), 1);
    EXPECT_EQ(Stored("width"), kWidth) << ReadFile(dir.file("Oskel.ini"));
    EXPECT_EQ(Stored("height"), kHeight) << ReadFile(dir.file("Oskel.ini"));
}

// Started maximised, the main window hides itself after the login; the program ends from the
// floating window's menu, and by the end signal, while it is hidden.
TEST_F(MaximizedExit, HiddenMainWindowStoresTheNormalPlace) {
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "end signal" : "menu");
        StorePlace(true);
        Process program;
        XWindow floating = StartLoggedIn(program);
        ASSERT_FALSE(HasFailure());
        ASSERT_FALSE(MainWindow(program.pid()));
        if (bySignal)
            ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        else
            FloatingMenu(floating, 3); // "Закрыть программу"
        ASSERT_EQ(program.wait(60s), 0) << program.log();
        EXPECT_EQ(Stored("Maximized"), 1);
        EXPECT_EQ(Stored("width"), kWidth) << ReadFile(dir.file("Oskel.ini"));
        EXPECT_EQ(Stored("height"), kHeight) << ReadFile(dir.file("Oskel.ini"));
    }
}

} // namespace
