#include "tests/support/SoundServer.h"

#include "platform/WaveFile.h"

#include <cstring>
#include <fstream>

namespace testsupport {

using namespace std::chrono_literals;

SoundServer::SoundServer() {
    const std::string dir = fDir.path().string();
    // Its configuration, cookie and runtime files stay in the folder: the server neither sees
    // nor disturbs a sound server of the machine's user. Its clients need no cookie. Null
    // sinks keep time without real-time scheduling, which a test machine would refuse. The
    // speaker, the default sink, is the second: a client that plays on the first sink rather
    // than the default is heard by nobody.
    fServer = Process(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
         "--realtime=false", "--high-priority=false", "--log-target=stderr", "-L",
         "module-native-protocol-unix socket=" + fDir.file("native") + " auth-anonymous=1", "-L",
         "module-null-sink sink_name=mic", "-L", "module-null-sink sink_name=speaker"},
        fDir.file("pulseaudio.log"),
        {{"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"XDG_CONFIG_HOME", dir}}, dir);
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

std::string SoundServer::report() const {
    return "\n--- pulseaudio ---\n" + fServer.log() + "\n--- paplay ---\n" + fPlayer.log() +
           "\n--- parecord ---\n" + fRecorder.log();
}

} // namespace testsupport
