#pragma once
// A sound system of the test's own for the real backend: ALSA devices that an .asoundrc in a
// private HOME defines, each a `type file` device that writes what it plays or records into
// a file of its own, and a sound server address that nobody answers. Neither the developer's
// sound server nor a card of the machine is ever touched, and tests run side by side.
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace soundtest {

class PrivateSound {
  public:
    PrivateSound() {
        std::filesystem::create_directories(dir.path() / "home");
        std::filesystem::create_directories(dir.path() / "run");
        // A dead server must not make the sound server's client start one of its own.
        testsupport::WriteFile(dir.file("client.conf"), "autospawn = no\n");
        Set("HOME", dir.file("home"));
        Set("XDG_RUNTIME_DIR", dir.file("run"));
        Set("PULSE_SERVER", "unix:" + dir.file("run/none"));
        Set("PULSE_CLIENTCONFIG", dir.file("client.conf"));
        Set("JACK_NO_START_SERVER", "1");
    }
    ~PrivateSound() {
        fServer.reset();
        for (auto it = fSaved.rbegin(); it != fSaved.rend(); ++it)
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
    }
    PrivateSound(const PrivateSound&) = delete;
    PrivateSound& operator=(const PrivateSound&) = delete;

    // The devices in the order the sound system lists them, and those that `default` plays
    // and records on.
    void Devices(const std::vector<std::string>& names, const std::string& playback,
                 const std::string& capture = {}) {
        std::string rc;
        for (const auto& n : names)
            rc += "pcm." + n + " { type file slave.pcm \"null\" file \"" + File(n) +
                  "\" format \"raw\" }\n";
        if (capture.empty() || capture == playback)
            rc += "pcm.!default " + playback + "\n";
        else
            rc += "pcm.!default { type asym playback.pcm \"" + playback + "\" capture.pcm \"" +
                  capture + "\" }\n";
        testsupport::WriteFile(dir.file("home/.asoundrc"), rc);
    }
    // ALSA's configuration as it stands in rc. ALSA reads its files anew only when their time
    // of change differs by a second or more, so each one written here is a few seconds later.
    void Config(const std::string& rc) {
        const std::string path = dir.file("home/.asoundrc");
        testsupport::WriteFile(path, rc);
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(3 * ++fConfigs));
    }
    // A sound server of the test's own, whose sinks nobody hears, which ALSA's pulse plugin
    // then reaches; false when the machine has no server to start, and false with the
    // test failed, its log told, when the server does not start.
    bool StartServer() {
        if (!testsupport::SoundServer::Missing().empty()) return false;
        fServer.emplace();
        std::string why;
        if (!fServer->ready(std::chrono::seconds(20), why)) {
            ADD_FAILURE() << why;
            return false;
        }
        for (const auto& [name, value] : fServer->clientEnv())
            setenv(name.c_str(), value.c_str(), 1);
        return true;
    }
    std::string ServerLog() const { return fServer ? fServer->report() : std::string(); }
    testsupport::SoundServer* Server() { return fServer ? &*fServer : nullptr; }
    std::string Dir() const { return dir.path().string(); }
    std::string File(const std::string& device) const { return dir.file(device + ".raw"); }
    bool Opened(const std::string& device) const { return std::filesystem::exists(File(device)); }

  private:
    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        fSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    testsupport::TempDir dir;
    int fConfigs = 0;
    std::optional<testsupport::SoundServer> fServer;
    std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

} // namespace soundtest
