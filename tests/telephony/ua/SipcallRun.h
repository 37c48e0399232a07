#pragma once
// One run of the console call driver, build/bin/sipcall, against a real SIP peer.
#include "tests/support/SipPeers.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace uatest {

inline const std::string kUser = "1001";
inline const std::string kPassword = "secret";

class SipcallRun {
  public:
    // Registers as kUser with kPassword at 127.0.0.1:port, with the further options given.
    SipcallRun(std::uint16_t port, const std::vector<std::string>& options,
               const std::string& password = kPassword)
        : fProc(Argv(port, options, password), fDir.file("sipcall.log")) {}

    // The driver's exit code; -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout) { return fProc.wait(timeout); }
    std::string output() const { return fProc.log(); }
    // Waits until the driver has printed the step (it flushes every step line).
    bool printed(const std::string& step, std::chrono::milliseconds timeout) const {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (output().find("step " + step + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::vector<std::string> steps() const { return testsupport::PrintedSteps(output()); }
    std::string report() const { return "\n--- sipcall ---\n" + output(); }

  private:
    static std::vector<std::string>
    Argv(std::uint16_t port, const std::vector<std::string>& options, const std::string& password) {
        std::vector<std::string> argv{SIPCALL_PATH, "--server",           "127.0.0.1",
                                      "--port",     std::to_string(port), "--user",
                                      kUser,        "--password",         password};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    testsupport::TempDir fDir;
    testsupport::Process fProc;
};

// Whether the steps hold `wanted` in this order, other steps allowed between them.
inline bool InOrder(const std::vector<std::string>& steps, const std::vector<std::string>& wanted) {
    std::size_t i = 0;
    for (const auto& s : steps)
        if (i < wanted.size() && s == wanted[i]) ++i;
    return i == wanted.size();
}

inline std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

} // namespace uatest
