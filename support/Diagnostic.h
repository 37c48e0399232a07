#pragma once
// The connection diagnostics offered when the program starts without a network: the Internet
// check, a ping of the service's server and of the SIP server, and a trace route to the
// service's web host. The whole script runs on one worker; every piece of its output reaches
// the log on the GUI thread through the platform hand-off, in order, and a stopped worker
// writes nothing more.
//
// Echo requests go over unprivileged ICMP datagram sockets (net.ipv4.ping_group_range), the
// trace sets the time-to-live of each probe and learns the answering router from the socket's
// error queue (IP_RECVERR). Where ICMP sockets are not allowed the trace sends UDP probes the
// way tracepath does, a destination-unreachable of any kind from the target (port, host or
// administratively prohibited) or a reply from it meaning it is reached.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

class TSettingsIni;

// Where the diagnostics look. Read from Oskel.ini, section general:
//   DiagInternetHost  the Internet check: empty (default) asks the system's connection
//                     state; a host name or address asks whether a route leads to it
//   DiagServerHost    the first ping; default: the host of HTTPHOST
//   DiagTraceHost     the trace route; default: the host of HTTPHOST
// The second ping goes to the SIP server the login registers with (SipServer).
struct TDiagnosticTargets {
    std::string InternetHost;
    std::string ServerHost;
    std::string SipHost;
    std::string TraceHost;
    int PingTimeoutMs = 2000;
    int ProbeTimeoutMs = 5000;
    std::uint8_t IterationCount = 30;
};
TDiagnosticTargets LoadDiagnosticTargets(const TSettingsIni& ini);

// The host part of a web root such as "http://www.host:8080/x".
std::string HostOfWebRoot(std::string_view root);

// The name of a dotted IPv4 address by a reverse lookup, or "Unknown".
std::string GetHostNameByAddr(const std::string& dotted);

// How the trace can probe on this system.
enum class TProbeKind { Icmp, Udp, None };
TProbeKind AvailableProbeKind(std::string* why = nullptr);

// One echo request to addr (network order): whether the reply came from addr within
// timeoutMs. Time-outs, ICMP errors, send failures and a refused socket all count as no.
bool PingHost(std::uint32_t addr, int timeoutMs, std::stop_token stop = {});

struct TProbeReply {
    bool Answered = false;
    std::uint32_t From = 0; // network order
    bool Reached = false;   // the answer came from the target itself
};
// The port a UDP probe with the given time-to-live goes to: tracepath's, high and unlikely
// to be served, one for each hop. A target that does serve it ends the trace with its reply.
std::uint16_t TraceProbePort(int ttl);

// One probe of the trace with the given time-to-live.
TProbeReply TraceProbe(TProbeKind kind, std::uint32_t dest, int ttl, int timeoutMs,
                       std::stop_token stop = {});

// The diagnostics script on a worker of its own. Log runs on the GUI thread with each piece
// of output (UTF-8): a script line ends in "\n"; the trace's pieces carry their own line
// breaks, a hop line being built from several pieces.
class TDiagnostic {
  public:
    using TLog = std::function<void(const std::string& piece)>;
    TDiagnostic(TDiagnosticTargets targets, TLog log);
    ~TDiagnostic(); // Stop()
    TDiagnostic(const TDiagnostic&) = delete;
    TDiagnostic& operator=(const TDiagnostic&) = delete;

    void Start();
    // Asks the worker to stop and waits for it; after this, Log is never called again. Safe
    // on the GUI thread: every wait of the worker, the hand-off included, ends on the stop.
    void Stop();
    // True once the worker has run to its end (or was stopped).
    bool Finished() const;

  private:
    void Run(std::stop_token stop);
    bool Out(const std::string& piece, std::stop_token stop);
    void Trace(std::stop_token stop);

    TDiagnosticTargets fTargets;
    TLog fLog;
    std::jthread fWorker;
    std::atomic<bool> fFinished{false};
};
