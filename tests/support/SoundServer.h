#pragma once
// A PulseAudio server of the test's own, in a private folder and reached only through its own
// socket, also on a desktop that runs a sound server of its own: two null sinks, "mic" (whose
// monitor is the default source: what the microphone picks up) and "speaker" (the default sink,
// the second one: what the user hears). A desktop's programs reach such a server through ALSA's
// default device, as the program does here.
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class SoundServer {
  public:
    // What the machine lacks for such a server and its clients (a command, ALSA's plugin for
    // the server), for the test's skip; empty when nothing is missing. A server that the
    // machine has but that does not start is a failure, not a reason to skip.
    static std::string Missing();

    SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    // Player and recorder end before the server they talk to.
    ~SoundServer();

    // Up, with its defaults set; why not in why.
    bool ready(std::chrono::milliseconds timeout, std::string& why);
    // What a client of this server needs in its environment.
    std::map<std::string, std::string> clientEnv() const;
    // Plays 8 kHz samples into the microphone's sink, once through.
    bool speak(const std::vector<std::int16_t>& samples);
    // Records what the speaker sink plays, from now on, at 8 kHz.
    bool listen();
    // What the recording holds so far.
    std::vector<std::int16_t> heard() const;
    // The server's account of its playback and record streams, as `pactl list` gives it.
    std::string streams();
    std::string report() const;

  private:
    // A command-line client of the server; its exit code.
    int run(const std::vector<std::string>& argv, const std::string& log);

    TempDir fDir;
    Process fServer, fPlayer, fRecorder;
};

} // namespace testsupport
