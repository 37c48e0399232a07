// The tests' own sound server on a desktop: the desktop's session bus is in the environment,
// with the desktop's own PulseAudio registered on it, or with none (a PipeWire desktop, whose
// sound server takes no such name). The tests' server starts either way, and the bus's names
// stay with whoever held them before.
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A session bus of the test's own, as a desktop has one.
class DesktopBus {
    TempDir fDir;

  public:
    const std::string address = "unix:path=" + fDir.file("bus");

    DesktopBus()
        : fBus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
               fDir.file("dbus-daemon.log")) {}

    bool ready() {
        return PollFor([&] { return !fBus.running() || Owner("org.freedesktop.DBus"); }, 20s) &&
               fBus.running();
    }
    // The unique name of the name's owner, empty for none; nothing when the bus did not answer.
    std::optional<std::string> Owner(const std::string& name) {
        Process ask({"dbus-send", "--bus=" + address, "--print-reply",
                     "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetNameOwner", "string:" + name},
                    fDir.file("ask.log"));
        const int rc = ask.wait(20s);
        const std::string said = ask.log();
        if (rc != 0)
            return said.find("NameHasNoOwner") != std::string::npos ? std::optional<std::string>("")
                                                                    : std::nullopt;
        const auto from = said.find("string \"");
        if (from == std::string::npos) return std::nullopt;
        const auto to = said.find('"', from + 8);
        return said.substr(from + 8, to - from - 8);
    }
    std::string log() const { return fBus.log(); }

  private:
    Process fBus;
};

// A variable of this process for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : fName(name) {
        if (const char* old = std::getenv(name)) fOld = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (fOld)
            setenv(fName, fOld->c_str(), 1);
        else
            unsetenv(fName);
    }

  private:
    const char* fName;
    std::optional<std::string> fOld;
};

TEST(PrivateSoundServer, StartsBesideADesktopsOwnAndTakesNoNameOnItsBus) {
    if (std::string missing = SoundServer::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    if (!HaveCommand("dbus-daemon") || !HaveCommand("dbus-send"))
        GTEST_SKIP() << "dbus-daemon or dbus-send is missing (scripts/install-deps)";
    const char* names[] = {"org.PulseAudio1", "org.pulseaudio.Server"};
    for (bool desktopServer : {true, false}) {
        SCOPED_TRACE(desktopServer ? "the desktop's own PulseAudio holds its names"
                                   : "no sound server of the desktop holds a name");
        DesktopBus bus;
        ASSERT_TRUE(bus.ready()) << bus.log();
        // The desktop's programs, and so the tests started from its terminal, have its bus.
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address);
        TempDir home;
        Process desktop;
        if (desktopServer) {
            desktop = Process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--use-pid-file=false", "--realtime=false", "--high-priority=false",
                               "--log-target=stderr", "-L", "module-null-sink"},
                              home.file("pulseaudio.log"),
                              {{"HOME", home.path().string()},
                               {"XDG_RUNTIME_DIR", home.path().string()},
                               {"XDG_CONFIG_HOME", home.path().string()}},
                              home.path().string());
            ASSERT_TRUE(PollFor(
                [&] { return !desktop.running() || !bus.Owner(names[0]).value_or("").empty(); },
                20s))
                << desktop.log();
        }
        std::map<std::string, std::optional<std::string>> before;
        for (const char* name : names)
            before[name] = bus.Owner(name);

        SoundServer server;
        std::string why;
        EXPECT_TRUE(server.ready(20s, why)) << why;
        for (const char* name : names)
            EXPECT_EQ(bus.Owner(name), before[name]) << name;
        if (desktopServer) {
            EXPECT_TRUE(desktop.running()) << desktop.log();
        }
    }
}

} // namespace
