// The exit while the main window is maximised, on Xvfb with a window manager (openbox), which
// maximises and restores windows in its own time as a desktop does: the place stored for the
// next start is the normal window's, whether the main window is shown at the exit or hidden.
#include "tests/support/TestSupport.h"
#include "tests/windows/e2e/ProgramRun.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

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

// A notification area of the test's own: the owner of the display's tray selection, so that
// the program finds one and its close box hides the main window (nothing is docked here).
class NotificationArea {
  public:
    explicit NotificationArea(const std::string& display) {
        fC = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(fC)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(fC)).data;
        fWindow = xcb_generate_id(fC);
        xcb_create_window(fC, XCB_COPY_FROM_PARENT, fWindow, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* a =
            xcb_intern_atom_reply(fC, xcb_intern_atom(fC, 0, sizeof name - 1, name), nullptr);
        const char manager[] = "MANAGER";
        xcb_intern_atom_reply_t* m =
            xcb_intern_atom_reply(fC, xcb_intern_atom(fC, 0, sizeof manager - 1, manager), nullptr);
        if (a && m) {
            xcb_set_selection_owner(fC, fWindow, a->atom, XCB_CURRENT_TIME);
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.format = 32;
            e.window = screen->root;
            e.type = m->atom;
            e.data.data32[0] = XCB_CURRENT_TIME;
            e.data.data32[1] = a->atom;
            e.data.data32[2] = fWindow;
            xcb_send_event(fC, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&e));
            fOk = true;
        }
        std::free(a);
        std::free(m);
        xcb_flush(fC);
    }
    ~NotificationArea() { xcb_disconnect(fC); }
    NotificationArea(const NotificationArea&) = delete;
    NotificationArea& operator=(const NotificationArea&) = delete;
    bool ok() const { return fOk; }

  private:
    xcb_connection_t* fC = nullptr;
    xcb_window_t fWindow = 0;
    bool fOk = false;
};

// The normal window's place in the settings before the start.
constexpr int kLeft = 100, kTop = 80, kWidth = 820, kHeight = 620;

class MaximizedExit : public ProgramUnderXvfb {
  protected:
    void SetUp() override {
        ProgramUnderXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartWindowManager();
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
        XWindow floating;
        EXPECT_TRUE(PollFor(
            [&] {
                auto windows = x.Windows(program.pid());
                auto it = std::find_if(windows.begin(), windows.end(), [](const XWindow& w) {
                    return w.width == 270 && w.height == 155;
                });
                if (it == windows.end()) return false;
                floating = *it;
                return true;
            },
            60s))
            << program.log();
        EXPECT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << program.log();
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
        // A pointer already over the button would keep the synchronous move waiting.
        x.Run({"xdotool", "mousemove", "0", "0"});
        ASSERT_TRUE(x.Click(floating.x + 225 + 9, floating.y + 7 + 9));
        for (int i = 0; i < downs; ++i) {
            std::this_thread::sleep_for(200ms);
            x.Run({"xdotool", "key", "Down"});
        }
        std::this_thread::sleep_for(200ms);
        x.Run({"xdotool", "key", "Return"});
    }
    // "Окно сеанса" shows the main window at its normal place; a double click on its title bar
    // maximises it. main: the main window, maximised.
    void OpenAndMaximize(const Process& program, const XWindow& floating,
                         std::optional<XWindow>& main) {
        FloatingMenu(floating, 1);
        ASSERT_TRUE(PollFor([&] { return (main = MainWindow(program.pid())).has_value(); }, 60s));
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
            30s));
    }
    void End(Process& program, const XWindow& floating, bool bySignal) {
        if (bySignal)
            ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        else
            FloatingMenu(floating, 3); // "Закрыть программу"
        ASSERT_EQ(program.wait(60s), 0) << program.log();
    }
    void ExpectNormalPlaceStored() {
        const std::string ini = ReadFile(dir.file("Oskel.ini"));
        EXPECT_EQ(Stored("Maximized"), 1) << ini;
        EXPECT_EQ(Stored("left"), kLeft) << ini;
        EXPECT_EQ(Stored("top"), kTop) << ini;
        EXPECT_EQ(Stored("width"), kWidth) << ini;
        EXPECT_EQ(Stored("height"), kHeight) << ini;
    }
};

// The user opens the main window, maximises it and ends the program from the floating
// window's menu while it shows.
TEST_F(MaximizedExit, ShownMainWindowStoresTheNormalPlace) {
    StorePlace(false);
    Process program;
    XWindow floating = StartLoggedIn(program);
    ASSERT_FALSE(HasFailure());
    std::optional<XWindow> main;
    ASSERT_NO_FATAL_FAILURE(OpenAndMaximize(program, floating, main)) << program.log();
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-maximized.png"));
    End(program, floating, false);
    ExpectNormalPlaceStored();
}

// The program ends while the main window is hidden: maximised and then hidden by its close
// box (into the notification area), or started maximised and never shown since; by the
// floating window's menu or by the end signal.
TEST_F(MaximizedExit, HiddenMainWindowStoresTheNormalPlace) {
    NotificationArea tray(x.display());
    ASSERT_TRUE(tray.ok());
    struct Case {
        const char* name;
        bool shownThenClosed;
        bool bySignal;
    } cases[] = {
        {"closed by its close box, menu", true, false},
        {"closed by its close box, end signal", true, true},
        {"never shown, menu", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorePlace(!c.shownThenClosed);
        Process program;
        XWindow floating = StartLoggedIn(program);
        ASSERT_FALSE(HasFailure());
        if (c.shownThenClosed) {
            std::optional<XWindow> main;
            ASSERT_NO_FATAL_FAILURE(OpenAndMaximize(program, floating, main)) << program.log();
            x.Run({"xdotool", "key", "alt+F4"});
            ASSERT_TRUE(PollFor([&] { return !MainWindow(program.pid()); }, 30s)) << program.log();
            // Hidden, not minimised: the desktop has a notification area to come back from.
            EXPECT_EQ(x.Run({"xprop", "-id", main->id, "WM_STATE"}).find("Iconic"),
                      std::string::npos);
        }
        ASSERT_FALSE(MainWindow(program.pid()));
        End(program, floating, c.bySignal);
        ExpectNormalPlaceStored();
    }
}

} // namespace
