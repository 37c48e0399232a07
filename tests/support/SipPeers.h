#pragma once
// Real SIP peers for the telephony tests: sipp running a scenario of tests/fixtures/sip/, and
// kamailio as registrar and proxy, each on free loopback ports with its logs kept in its own
// temporary folder so that a failure can show what went over the wire.
#include "TestSupport.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Lowercase hexadecimal MD5 of text, computed by the system's md5sum: an oracle of its own
// for digests that the peers expect.
std::string Md5Hex(const std::string& text);

class Sipp {
  public:
    // A server over TCP on a free port, running scenario for `calls` calls, then exiting.
    static constexpr std::uint16_t kServer = 0;

    // remote == kServer: a TCP server as above; otherwise a UDP client that runs one call of
    // the scenario towards 127.0.0.1:remote. args are added to sipp's command line (-set,
    // -key, -s ...). Scenarios find sipp's own audio port, always of five digits, in [rtp],
    // for the descriptions they send. Every run is bounded by sipp's own global time-out.
    Sipp(const std::string& scenario, const std::vector<std::string>& args,
         std::uint16_t remote = kServer, int calls = 1);
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    std::uint16_t port() const { return fPort; }
    // Whether the server listens (or the client runs) within the time; false when sipp
    // ended early, for example on a scenario it cannot load.
    bool ready(std::chrono::milliseconds timeout);
    // sipp's exit code: 0 when every call went as the scenario says; -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    // The unexpected events and the message trace, for a failure message.
    std::string report() const;

  private:
    TempDir fDir;
    std::uint16_t fPort;
    bool fServer;
    Process fProc;
};

class Kamailio {
  public:
    // Registrar and proxy on a free port, UDP and TCP, locations in memory.
    Kamailio();
    Kamailio(const Kamailio&) = delete;
    Kamailio& operator=(const Kamailio&) = delete;

    std::uint16_t port() const { return fPort; }
    bool ready(std::chrono::milliseconds timeout);
    // Waits until the proxy has stored a location for user.
    bool registered(const std::string& user, std::chrono::milliseconds timeout);
    std::string report() const;

  private:
    TempDir fDir;
    std::uint16_t fPort;
    Process fProc;
};

// Whether something listens on 127.0.0.1:port (TCP) or has it bound (UDP), read from
// /proc/net without touching the socket.
bool LoopbackBound(std::uint16_t port, bool udp);

// The lines "step csXXX" that the console call driver printed, in order, as "csXXX".
std::vector<std::string> PrintedSteps(const std::string& output);

} // namespace testsupport
