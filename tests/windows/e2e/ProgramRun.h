#pragma once
// The program binary on a display of its own against the stand-in agent server and kamailio.
// Each run has its own copy of the program, since the settings file lives beside the program
// file, and its own runtime folder for the one-copy lock.
#include "platform/Connectivity.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

namespace mainwintest {

class ProgramUnderXvfb : public testing::Test {
  protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        if (!testsupport::HaveCommand("Xvfb") || !testsupport::HaveCommand("xdotool") ||
            !testsupport::HaveCommand("import") || !HaveKamailio())
            GTEST_SKIP() << "Xvfb, xdotool, ImageMagick, kamailio or php missing "
                            "(scripts/install-deps)";
        if (!platform::InternetConnectionState())
            GTEST_SKIP() << "this machine has no default route: the program would take it for "
                            "offline and offer the diagnostics instead of logging in";
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(sip.ready(30s));
        program = dir.file("kalvo3");
        std::filesystem::copy_file(KALVO3_BINARY, program);
        std::filesystem::create_directories(dir.file("run"));
        chmod(dir.file("run").c_str(), 0700);
        WriteSettings(dir.path().string(), agent.Root(), sip.port(), false);
    }

    // The display, WAV files for the sound devices on the real clock, the runtime folder.
    std::map<std::string, std::string> Env() const {
        auto env = x.Env();
        env["KALVO_SOUND"] = "wav";
        env["KALVO_SOUND_CLOCK"] = "realtime";
        env["XDG_RUNTIME_DIR"] = dir.file("run");
        env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
        return env;
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        if (wm.pid() > 0) {
            wm.terminate();
            wm.wait(10s);
        }
    }

    // openbox on the display, with a home of its own, once it manages the windows: a window
    // manager raises, focuses, maximises and restores in its own time, as a desktop does.
    void StartWindowManager() {
        using namespace std::chrono_literals;
        if (!testsupport::HaveCommand("openbox") || !testsupport::HaveCommand("xprop"))
            GTEST_SKIP() << "openbox or xprop missing (scripts/install-deps)";
        std::filesystem::create_directories(dir.file("home"));
        wm = testsupport::Process({"openbox", "--sm-disable"}, dir.file("openbox.log"),
                                  {{"DISPLAY", x.display()},
                                   {"HOME", dir.file("home")},
                                   {"XDG_CONFIG_HOME", dir.file("home")}});
        ASSERT_TRUE(testsupport::PollFor(
            [&] {
                return x.Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            },
            30s))
            << wm.log();
    }

    testsupport::XvfbDisplay x{1024, 768};
    testsupport::TempDir dir;
    agentserver::Server agent;
    SipServer sip;
    std::string program;
    testsupport::Process wm;
};

} // namespace mainwintest
