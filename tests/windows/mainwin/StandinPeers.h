#pragma once
// The peers of a login: the stand-in agent server (its own table and request log) and
// kamailio with the stand-in's digest authentication, both on free loopback ports, and the
// settings file that points the program at them.
#include "service/CriptString.h"
#include "service/Params.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace mainwintest {

using namespace std::chrono_literals;

// The demo account of the agent server's default table.
inline constexpr char kLogin[] = "demo";
inline constexpr char kPassword[] = "demo";
inline constexpr char kAgentID[] = "123456";

using testsupport::PollFor;

inline bool HaveKamailio() {
    return testsupport::HaveCommand("kamailio") && testsupport::HaveCommand("php");
}

// kamailio as the stand-in runs it: the client's account with the given SIP password.
class SipServer {
  public:
    explicit SipServer(const std::string& password = kPassword) : fPort(testsupport::FreePort()) {
        start(password);
    }
    // A server not started yet, on a port of its own (a SIP server that is down).
    struct Down {};
    explicit SipServer(Down) : fPort(testsupport::FreePort()) {}
    ~SipServer() { stop(); }

    std::uint16_t port() const { return fPort; }
    bool ready(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (!fProc.running()) return false;
            if (testsupport::WaitForTcpPort(fPort, 100ms)) return true;
        }
        return false;
    }
    bool logged(const std::string& mark, std::chrono::milliseconds timeout) const {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(mark) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool registered(const std::string& user, std::chrono::milliseconds timeout) const {
        return logged("location stored for " + user + " ", timeout);
    }
    // Without waiting: a test on the GUI thread waits with its own loop running, since the
    // client hands every SIP answer to that thread.
    bool registered(const std::string& user) const {
        return log().find("location stored for " + user + " ") != std::string::npos;
    }
    std::string log() const { return testsupport::ReadFile(fDir.file("kamailio.log")); }
    void stop() {
        if (fProc.pid() > 0) {
            fProc.terminate();
            fProc.wait(10s);
        }
    }

    // Starts (again, after stop) on the same port.
    void start(const std::string& password = kPassword) {
        std::string listen = "127.0.0.1:" + std::to_string(fPort);
        fProc = testsupport::Process(
            {"kamailio", "-DD", "-E", "-f", testsupport::Fixture("sip/kamailio-standin.cfg"), "-l",
             "udp:" + listen, "-l", "tcp:" + listen, "-P", fDir.file("kamailio.pid"), "-Y",
             fDir.path().string(), "-w", fDir.path().string(), "-m", "16", "-M", "4"},
            fDir.file("kamailio.log"),
            {{"STANDIN_CLIENT_USER", kAgentID},
             {"STANDIN_CLIENT_PASSWORD", password},
             {"STANDIN_SPECIALIST_USER", "000700"},
             {"STANDIN_SPECIALIST_PASSWORD", "specialist-secret"}},
            fDir.path().string());
    }
    pid_t pid() const { return fProc.pid(); }

  private:
    testsupport::TempDir fDir;
    std::uint16_t fPort;
    testsupport::Process fProc;
};

// Oskel.ini in folder: the services on loopback, no STUN servers, and the stored
// credentials (scrambled as the program stores them) or the login window.
inline void WriteSettings(const std::string& folder, const std::string& webRoot,
                          std::uint16_t sipPort, bool showLoginForm,
                          const std::string& login = kLogin,
                          const std::string& password = kPassword) {
    TScramblerKey key;
    std::string ini =
        "[general]\nHTTPHOST=" + webRoot +
        "\nSipServer=127.0.0.1\nSipPort=" + std::to_string(sipPort) +
        "\nStunServer1=\nStunServer2=\nupdateURL=" + webRoot +
        "/distribs/updates.htm\n[login]\nShowLoginForm=" + (showLoginForm ? "1" : "0") +
        "\nOskelID=" + Encrypt(login, key) + "\nPassword=" + Encrypt(password, key) + "\n";
    testsupport::WriteFile(folder + "/Oskel.ini", ini);
}

} // namespace mainwintest
