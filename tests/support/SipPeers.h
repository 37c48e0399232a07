#pragma once
// Real SIP peers for the telephony tests: sipp running a scenario of tests/fixtures/sip/,
// kamailio as registrar and proxy, and baresip as a far-end phone, each on free loopback ports
// with its logs kept in its own temporary folder so that a failure can show what went over the
// wire.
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

// baresip as a far-end phone: headless, with its own configuration folder (tests/fixtures/sip/
// baresip.conf with the ports filled in), SIP over UDP on a free loopback port, registered as
// `user` at the registrar on 127.0.0.1:registrar, a sine as its microphone and a WAV file as
// its speaker. It is driven through its TCP control interface (netstring-framed JSON), which
// also reports its events.
class Baresip {
  public:
    // autoAnswer: incoming calls are answered at once.
    Baresip(const std::string& user, std::uint16_t registrar, bool autoAnswer);
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;
    ~Baresip();

    // Up with its control interface connected.
    bool ready(std::chrono::milliseconds timeout);
    // A command of its menu ("dial", "hold", "resume", "hangup" ...); true when accepted.
    bool command(const std::string& name, const std::string& params = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Waits for an event of the type (CALL_ESTABLISHED, CALL_CLOSED, ...) after the last one
    // handed out, so that waits in turn check the order; its JSON text, empty on time-out.
    std::string event(const std::string& type, std::chrono::milliseconds timeout);
    // The types of every event so far, in order.
    std::vector<std::string> events() const;
    std::string report() const;

  private:
    // Reads what the control connection has within the time into fEvents and fResponses.
    void pump(std::chrono::milliseconds timeout);

    TempDir fDir;
    std::uint16_t fSipPort, fCtrlPort;
    Process fProc;
    int fCtrl = -1;
    std::string fBuffer;
    std::vector<std::string> fEvents, fResponses;
    std::size_t fSeen = 0; // events already handed out by event()
    int fToken = 0;
};

// tshark on loopback, reading the RTCP packets from one UDP port (to another, when given):
// how a call's end looked on the wire. Capturing needs root or the capture permission.
class RtcpCapture {
  public:
    explicit RtcpCapture(std::uint16_t sourcePort, std::uint16_t destinationPort = 0);
    RtcpCapture(const RtcpCapture&) = delete;
    RtcpCapture& operator=(const RtcpCapture&) = delete;
    ~RtcpCapture();
    // tshark has started capturing.
    bool capturing(std::chrono::milliseconds timeout);
    // The compound packets that carry a BYE, so far.
    int byes();
    // Every compound packet so far.
    int packets();

  private:
    std::vector<std::string> lines();
    TempDir fDir;
    Process fProc;
};

// Whether something listens on 127.0.0.1:port (TCP) or has it bound (UDP), read from
// /proc/net without touching the socket.
bool LoopbackBound(std::uint16_t port, bool udp);

// The lines "step csXXX" that the console call driver printed, in order, as "csXXX".
std::vector<std::string> PrintedSteps(const std::string& output);

} // namespace testsupport
