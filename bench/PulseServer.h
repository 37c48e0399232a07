#pragma once
// A PulseAudio server of the benchmark's own, started as the tests start theirs: in a private
// folder, reached only through its own socket, no real-time scheduling, two null sinks, "mic"
// (whose monitor is the default source: what the microphone picks up) and "speaker" (the default
// sink, the second one: what the user hears). Its clients reach it through ALSA's default device
// and the pulse plugin, as a desktop's programs do: Home() holds the ALSA configuration that says
// so, and Env() what a client needs in its environment.
#include "BenchProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace bench {

class PulseServer {
  public:
    explicit PulseServer(const std::string& dir) : fDir(dir) {
        std::filesystem::create_directories(fDir + "/home");
        chmod(fDir.c_str(), 0700);
        std::ofstream(fDir + "/home/.asoundrc") << "pcm.!default { type pulse }\n"
                                                   "ctl.!default { type pulse }\n";
        fPid = Spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
             "--realtime=false", "--high-priority=false", "--log-target=stderr", "-L",
             "module-native-protocol-unix socket=" + fDir + "/native auth-anonymous=1", "-L",
             "module-null-sink sink_name=mic", "-L", "module-null-sink sink_name=speaker"},
            fDir + "/pulseaudio.log",
            // A bus that does not exist: on a desktop the server would otherwise meet the
            // desktop's own sound server's name on the session bus, and leave.
            {Path(), "HOME=" + fDir, "XDG_RUNTIME_DIR=" + fDir, "XDG_CONFIG_HOME=" + fDir,
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + fDir + "/no-bus"});
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        if (fPid <= 0) return;
        kill(fPid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(fPid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(fPid, nullptr, WNOHANG) == 0) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
        }
    }

    // Up, with its defaults set.
    bool Ready() {
        bool up = false;
        for (int i = 0; i < 100 && !up && fPid > 0 && waitpid(fPid, nullptr, WNOHANG) == 0; ++i) {
            up = Tool({"pactl", "info"}) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return up && Tool({"pactl", "set-default-sink", "speaker"}) == 0 &&
               Tool({"pactl", "set-default-source", "mic.monitor"}) == 0;
    }

    pid_t Pid() const { return fPid; }
    std::string Socket() const { return fDir + "/native"; }
    std::string Home() const { return fDir + "/home"; }
    // The environment of a client: this server, ALSA's default reaching it, and PATH.
    std::vector<std::string> Env() const {
        return {Path(), "PULSE_SERVER=unix:" + Socket(), "HOME=" + Home()};
    }
    static std::string Path() {
        return std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    }

    // A command-line client of the server run to its end; its exit status.
    int Tool(const std::vector<std::string>& argv) {
        pid_t p = Spawn(argv, fDir + "/tools.log", Env());
        int status = -1;
        if (p <= 0 || waitpid(p, &status, 0) != p) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string fDir;
    pid_t fPid = -1;
};

} // namespace bench
