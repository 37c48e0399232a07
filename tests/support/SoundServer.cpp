#include "tests/support/SoundServer.h"

#include "platform/WaveFile.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace testsupport {

using namespace std::chrono_literals;

std::string SoundServer::Missing() {
    for (const char* command : {"pulseaudio", "pactl", "paplay", "parecord"})
        if (!HaveCommand(command))
            return std::string(command) + " is missing (scripts/install-deps)";
    // Where ALSA looks for its plugins: a folder alsa-lib beside the libraries, under the
    // multiarch folder on Debian.
    namespace fs = std::filesystem;
    const std::string plugin = "alsa-lib/libasound_module_pcm_pulse.so";
    std::error_code ec;
    for (const fs::path lib : {"/usr/lib", "/usr/lib64", "/lib", "/lib64"}) {
        if (fs::exists(lib / plugin, ec)) return {};
        for (const auto& sub : fs::directory_iterator(lib, ec))
            if (fs::exists(sub.path() / plugin, ec)) return {};
    }
    return "ALSA's plugin for the sound server is missing (libasound2-plugins)";
}

SoundServer::SoundServer() {
    const std::string dir = fDir.path().string();
    // Its configuration, cookie and runtime files stay in the folder: the server neither sees
    // nor disturbs a sound server of the machine's user. Its clients need no cookie. Null
    // sinks keep time without real-time scheduling, which a test machine would refuse. The
    // speaker, the default sink, is the second: a client that plays on the first sink rather
    // than the default is heard by nobody. The server would take its well-known name on the
    // session bus of the desktop it runs on, or leave at once where the desktop's own server
    // holds that name: it is given a bus that does not exist, where it goes on without one.
    fServer = Process(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
         "--realtime=false", "--high-priority=false", "--log-target=stderr", "-L",
         "module-native-protocol-unix socket=" + fDir.file("native") + " auth-anonymous=1", "-L",
         "module-null-sink sink_name=mic", "-L", "module-null-sink sink_name=speaker"},
        fDir.file("pulseaudio.log"),
        {{"HOME", dir},
         {"XDG_RUNTIME_DIR", dir},
         {"XDG_CONFIG_HOME", dir},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + fDir.file("no-bus")}},
        dir);
}

SoundServer::~SoundServer() {
    fRecorder.terminate();
    fPlayer.terminate();
    fServer.terminate();
}

std::map<std::string, std::string> SoundServer::clientEnv() const {
    return {{"PULSE_SERVER", "unix:" + fDir.file("native")}};
}

int SoundServer::run(const std::vector<std::string>& argv, const std::string& log) {
    Process p(argv, fDir.file(log), clientEnv(), fDir.path().string());
    return p.wait(20s);
}

bool SoundServer::ready(std::chrono::milliseconds timeout, std::string& why) {
    if (!PollFor(
            [&] {
                return !fServer.running() || run({"pactl", "info"}, "info.log") == 0;
            },
            timeout) ||
        !fServer.running())
        return why = "the sound server did not start" + report(), false;
    if (run({"pactl", "set-default-sink", "speaker"}, "sink.log") != 0 ||
        run({"pactl", "set-default-source", "mic.monitor"}, "source.log") != 0)
        return why = "the sound server's defaults could not be set" + report(), false;
    return true;
}

bool SoundServer::speak(const std::vector<std::int16_t>& samples) {
    if (!platform::WriteWav(fDir.file("microphone.wav"), samples)) return false;
    fPlayer = Process({"paplay", "-d", "mic", fDir.file("microphone.wav")}, fDir.file("paplay.log"),
                      clientEnv(), fDir.path().string());
    return fPlayer.pid() > 0;
}

bool SoundServer::listen() {
    // A short fragment, so that the file grows as the sink plays rather than in big steps.
    fRecorder =
        Process({"parecord", "-d", "speaker.monitor", "--raw", "--rate=8000", "--channels=1",
                 "--format=s16le", "--latency-msec=50", fDir.file("speaker.raw")},
                fDir.file("parecord.log"), clientEnv(), fDir.path().string());
    return fRecorder.pid() > 0 &&
           PollFor(
               [&] { return !fRecorder.running() || !ReadFile(fDir.file("speaker.raw")).empty(); },
               10s) &&
           fRecorder.running();
}

std::vector<std::int16_t> SoundServer::heard() const {
    std::string raw = ReadFile(fDir.file("speaker.raw"));
    std::vector<std::int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

std::string SoundServer::streams() {
    std::string all;
    for (const char* kind : {"sink-inputs", "source-outputs"}) {
        run({"pactl", "list", kind}, "streams.log");
        all += ReadFile(fDir.file("streams.log"));
    }
    return all;
}

std::string SoundServer::report() const {
    return "\n--- pulseaudio ---\n" + fServer.log() + "\n--- paplay ---\n" + fPlayer.log() +
           "\n--- parecord ---\n" + fRecorder.log();
}

} // namespace testsupport
