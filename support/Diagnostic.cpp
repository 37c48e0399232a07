/*
 * Runs a network check on a worker thread and posts each line of its report to the main thread
 * through fLog. Run checks that the internet can be reached, pings the server and the VoIP host,
 * then traces the route to a third host. Every name lookup goes through Abandonable, and every
 * socket wait polls a StopWaker as well, so Stop can end the run without waiting out lookups or
 * timeouts. Probes use unprivileged ICMP datagram sockets, or UDP when those are refused, and
 * IP_RECVERR tells which router turned a probe away.
 */
#include "support/Diagnostic.h"

#include "platform/MainThread.h"
#include "platform/StopWaker.h"
#include "platform/UniqueFd.h"
#include "service/Params.h"
#include "support/Abandonable.h"
#include "telephony/TCP.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <linux/errqueue.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// The first IPv4 address of a host name or dotted text, or the resolver's error text.
struct Resolved {
    bool ok = false;
    std::uint32_t addr = 0;
    std::string error;
};
// Looks up IPv4 only and keeps the first address in network byte order. For EAI_SYSTEM the error
// text comes from errno, otherwise from gai_strerror, and the list is freed on both paths.
Resolved ResolveNow(const std::string& host) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        r.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        if (list) ::freeaddrinfo(list);
        return r;
    }
    r.ok = true;
    r.addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return r;
}
// Returns nullopt when stop came before the lookup ended or no thread could be made, and callers
// then return without printing anything. An empty name fails at once, without a thread.
std::optional<Resolved> Resolve(const std::string& host, std::stop_token stop) {
    if (host.empty()) return Resolved{false, 0, ::gai_strerror(EAI_NONAME)};
    // Host is captured by value because an abandoned lookup keeps running after this function and
    // the caller's string are gone.
    return Abandonable<Resolved>([host] { return ResolveNow(host); }, stop);
}

// The address is already in network order and is stored as is; only the port is converted.
sockaddr_in SockAddr(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    return sa;
}

// What came back on a probe socket: an echo reply (normal data) or an ICMP error queued by
// IP_RECVERR, naming the address that sent it.
struct Arrival {
    // None means nothing belonging to the probe arrived before the deadline or stop.
    enum Kind { None, Reply, IcmpError } kind = None;
    std::uint32_t from = 0;
    bool unreachable = false; // a destination-unreachable of any code
};

// Reads one ICMP error from the socket's error queue; echoSeq >= 0 demands that the quoted
// echo request carries that sequence number.
Arrival ReadErrorQueue(int fd, int echoSeq) {
    Arrival a;
    unsigned char data[576];
    unsigned char control[512];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT: this is called after poll reported POLLERR or after a failed send, so an empty
    // queue gives None instead of blocking.
    ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return a;
    if (echoSeq >= 0) {
        if (n < static_cast<ssize_t>(sizeof(icmphdr))) return a;
        icmphdr quoted;
        std::memcpy(&quoted, data, sizeof quoted);
        // An error quoting another sequence is already taken off the queue and comes back as None.
        if (ntohs(quoted.un.echo.sequence) != echoSeq) return a;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // Only ICMP-origin IP_RECVERR messages carry a router's address; local errors are skipped.
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        sockaddr_in offender;
        // The offender's sockaddr_in follows sock_extended_err directly in the control data.
        std::memcpy(&offender, reinterpret_cast<unsigned char*>(CMSG_DATA(c)) + sizeof ee,
                    sizeof offender);
        a.kind = Arrival::IcmpError;
        a.from = offender.sin_addr.s_addr;
        a.unreachable = ee.ee_type == ICMP_DEST_UNREACH;
        return a;
    }
    return a;
}

// Waits until the probe socket yields an arrival that belongs to this probe, the time is up
// or stop is requested. An echo probe takes the echo reply of its sequence number; a UDP probe
// (udpPeer given) a datagram from the address and port it was sent to.
Arrival Await(int fd, bool echo, int echoSeq, const sockaddr_in* udpPeer, int timeoutMs,
              const platform::StopWaker& waker, std::stop_token stop) {
    // One deadline for the whole wait, so skipped datagrams do not restart the timeout. With 1000
    // ms and a stray packet at 300 ms, the next poll waits at most 700 ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stop.stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The waker's descriptor becomes readable on a stop request, so poll returns at once
        // instead of waiting out the time.
        pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        // rc 0 is the timeout; any poll failure other than EINTR also ends the wait with None.
        if (rc <= 0) break;
        // Checked before the probe socket, so a stop wins even when data arrived in the same poll.
        if (fds[1].revents) break;
        if (fds[0].revents & POLLERR) {
            // An echo probe demands its own sequence in the quoted request. A UDP probe takes any
            // ICMP error, and its socket is new for each probe.
            Arrival a = ReadErrorQueue(fd, echo ? echoSeq : -1);
            if (a.kind != Arrival::None) return a;
            // An error of an earlier probe, or one without queued details: taken off the
            // socket so that the wait does not wake for it again.
            int err = 0;
            socklen_t el = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char buf[576];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                // A pending error without IP_RECVERR data: drain it and go on waiting.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    int err = 0;
                    socklen_t el = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
                }
                continue;
            }
            // For a UDP probe, only a datagram from exactly the address and port probed counts as
            // a reply.
            if (udpPeer) {
                if (from.sin_addr.s_addr != udpPeer->sin_addr.s_addr ||
                    from.sin_port != udpPeer->sin_port)
                    continue;
                Arrival a;
                a.kind = Arrival::Reply;
                a.from = from.sin_addr.s_addr;
                return a;
            }
            // Replies too short for an ICMP header, of another type or with another sequence are
            // dropped, and the wait goes on.
            if (!echo || n < static_cast<ssize_t>(sizeof(icmphdr))) continue;
            icmphdr h;
            std::memcpy(&h, buf, sizeof h);
            if (h.type != ICMP_ECHOREPLY || ntohs(h.un.echo.sequence) != echoSeq) continue;
            Arrival a;
            a.kind = Arrival::Reply;
            a.from = from.sin_addr.s_addr;
            return a;
        }
    }
    return {};
}

platform::UniqueFd OpenIcmp() {
    return platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
}
platform::UniqueFd OpenUdp() {
    return platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

// Shared by every ping and trace probe. fetch_add returns the old value and wraps from 65535 to 0.
std::atomic<std::uint16_t> gSequence{1};

// Sends one echo request without data on an ICMP datagram socket; the kernel fills in the
// identifier and the checksum.
bool SendEcho(int fd, std::uint32_t dest, std::uint16_t seq) {
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.code = 0;
    h.un.echo.sequence = htons(seq);
    sockaddr_in sa = SockAddr(dest, 0);
    return ::sendto(fd, &h, sizeof h, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(sizeof h);
}

// Formats one int into a 32-byte buffer, so longer output is cut. Here it is used for "%6d ms" and
// "%3d: ".
std::string Format(const char* fmt, int value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

} // namespace

std::string HostOfWebRoot(std::string_view root) {
    std::size_t scheme = root.find("://");
    if (scheme != std::string_view::npos) root.remove_prefix(scheme + 3);
    std::size_t end = root.find_first_of("/?#");
    if (end != std::string_view::npos) root = root.substr(0, end);
    std::size_t at = root.rfind('@');
    if (at != std::string_view::npos) root.remove_prefix(at + 1);
    std::size_t colon = root.find(':');
    if (colon != std::string_view::npos) root = root.substr(0, colon);
    return std::string(root);
}

// InternetHost defaults to empty, which Run takes as a request for the general connectivity check.
// The server and trace hosts default to the host of the web root.
TDiagnosticTargets LoadDiagnosticTargets(const TSettingsIni& ini) {
    TDiagnosticTargets t;
    std::string web =
        HostOfWebRoot(ini.ReadString("general", "HTTPHOST", std::string(kDefaultWebRoot)));
    t.InternetHost = ini.ReadString("general", "DiagInternetHost", "");
    t.ServerHost = ini.ReadString("general", "DiagServerHost", web);
    t.SipHost = ini.ReadString("general", "SipServer", std::string(kDefaultSipServerHost));
    t.TraceHost = ini.ReadString("general", "DiagTraceHost", web);
    return t;
}

// NI_NAMEREQD makes getnameinfo fail rather than return the numeric form, so both bad text and an
// address without a name give "Unknown", which Trace compares against.
std::string GetHostNameByAddr(const std::string& dotted) {
    in_addr a{};
    if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return "Unknown";
    sockaddr_in sa = SockAddr(a.s_addr, 0);
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return "Unknown";
    return host;
}

TProbeKind AvailableProbeKind(std::string* why) {
    if (OpenIcmp()) return TProbeKind::Icmp;
    // Saved before the UDP attempt overwrites errno; `why` is filled only when neither socket can
    // be opened.
    int icmpErr = errno;
    if (OpenUdp()) return TProbeKind::Udp;
    if (why)
        *why = std::string("ICMP: ") + std::strerror(icmpErr) + "; UDP: " + std::strerror(errno);
    return TProbeKind::None;
}

// Uses a new socket per ping. The result is true only for an echo reply from the pinged address
// within timeoutMs, so an ICMP error such as unreachable counts as no answer.
bool PingHost(std::uint32_t addr, int timeoutMs, std::stop_token stop) {
    platform::UniqueFd fd = OpenIcmp();
    if (!fd) return false;
    int on = 1;
    ::setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
    std::uint16_t seq = gSequence.fetch_add(1);
    platform::StopWaker waker(stop);
    auto t0 = Clock::now();
    if (!SendEcho(fd.get(), addr, seq)) return false;
    Arrival a = Await(fd.get(), true, seq, nullptr, timeoutMs, waker, stop);
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // The elapsed time is checked again, so an answer that took the whole timeout still fails.
    return a.kind == Arrival::Reply && a.from == addr && rtt.count() < timeoutMs;
}

// One destination port per TTL after clamping to 1..255: ttl 3 gives 44447, and 0 is treated as 1.
std::uint16_t TraceProbePort(int ttl) {
    return static_cast<std::uint16_t>(44444 + std::clamp(ttl, 1, 255));
}

// Sends one probe with the given TTL on a new socket. Answered is set by a reply or an ICMP error,
// From by whoever sent it, and Reached only when that was dest.
TProbeReply TraceProbe(TProbeKind kind, std::uint32_t dest, int ttl, int timeoutMs,
                       std::stop_token stop) {
    TProbeReply r;
    if (kind == TProbeKind::None) return r;
    bool icmp = kind == TProbeKind::Icmp;
    platform::UniqueFd fd = icmp ? OpenIcmp() : OpenUdp();
    if (!fd) return r;
    int on = 1;
    ::setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_IP, IP_TTL, &ttl, sizeof ttl);
    platform::StopWaker waker(stop);
    std::uint16_t seq = gSequence.fetch_add(1);
    bool sent;
    const sockaddr_in udpPeer = SockAddr(dest, TraceProbePort(ttl));
    if (icmp) {
        sent = SendEcho(fd.get(), dest, seq);
    } else {
        char payload[8] = {};
        sent = ::sendto(fd.get(), payload, sizeof payload, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&udpPeer), sizeof udpPeer) >= 0;
    }
    if (!sent) {
        // A router may already have answered an earlier send with an error the kernel keeps.
        Arrival a = ReadErrorQueue(fd.get(), icmp ? seq : -1);
        if (a.kind == Arrival::None) return r;
        r.Answered = true;
        r.From = a.from;
        r.Reached = a.from == dest;
        return r;
    }
    Arrival a = Await(fd.get(), icmp, seq, icmp ? nullptr : &udpPeer, timeoutMs, waker, stop);
    if (a.kind == Arrival::None) return r;
    r.Answered = true;
    r.From = a.from;
    // The target turning the probe away, whatever its reason (port, host or administratively
    // prohibited), is as much its answer as a reply.
    r.Reached = a.from == dest && (a.kind == Arrival::Reply || a.unreachable || icmp);
    return r;
}

TDiagnostic::TDiagnostic(TDiagnosticTargets targets, TLog log)
    : fTargets(std::move(targets)), fLog(std::move(log)) {}

TDiagnostic::~TDiagnostic() {
    Stop();
}

// Does nothing while a worker exists, even one that finished but was not joined. After Finished,
// Stop must run before a new Start.
void TDiagnostic::Start() {
    if (fWorker.joinable()) return;
    fFinished = false;
    // jthread hands its own stop token to Run. fFinished is set after Run returns, on every path
    // out of it.
    fWorker = std::jthread([this](std::stop_token stop) {
        Run(stop);
        fFinished = true;
    });
}

// Requests stop first, so the waits in Run are woken, then joins.
void TDiagnostic::Stop() {
    if (!fWorker.joinable()) return;
    fWorker.request_stop();
    fWorker.join();
}

bool TDiagnostic::Finished() const {
    return fFinished;
}

// Hands the text to the main thread with the same stop token. false means stop, and every caller
// in Run and Trace then returns.
bool TDiagnostic::Out(const std::string& piece, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    return platform::GetMainThread().send([this, &piece] { fLog(piece); }, stop);
}

void TDiagnostic::Run(std::stop_token stop) {
    auto line = [&](const char* text) { return Out(std::string(text) + "\n", stop); };
    auto pause = [&](int ms) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        // The predicate is always false, so only the time or a stop ends the wait. The lambda
        // returns false when stopped.
        cv.wait_for(l, stop, std::chrono::milliseconds(ms), [] { return false; });
        return !stop.stop_requested();
    };
    if (!line("Проверяю подключение к интернет...") || !pause(500)) return;
    bool online;
    if (fTargets.InternetHost.empty()) {
        online = IsInternetConnected();
    } else {
        // A route to the named host: connecting a UDP socket sends nothing.
        auto r = Resolve(fTargets.InternetHost, stop);
        if (!r) return;
        online = false;
        if (r->ok) {
            platform::UniqueFd fd = OpenUdp();
            // Connecting a UDP socket only asks the kernel for a route, so success means a route
            // to that address exists.
            sockaddr_in sa = SockAddr(r->addr, 9);
            online = fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        }
    }
    if (!online) {
        line("Не могу установить соединение. Проверьте ваше подключение к интернет");
        return;
    }
    if (!line("Успешно.")) return;
    auto ping = [&](const std::string& host) {
        auto r = Resolve(host, stop);
        if (!r) return false;
        // A failed lookup is reported with the same timeout and firewall lines as a lost ping.
        bool ok = r->ok && PingHost(r->addr, fTargets.PingTimeoutMs, stop);
        if (stop.stop_requested()) return false;
        if (ok) return line("Успешно.");
        return line("Превышен интервал ожидания для запроса.") && line("Проверьте ваш фаервол.");
    };
    if (!line("Пингую сервер...") || !ping(fTargets.ServerHost)) return;
    if (!line("Пингую VoIP сервер...") || !ping(fTargets.SipHost)) return;
    if (!line("Запускаю трассировку")) return;
    Trace(stop);
}

void TDiagnostic::Trace(std::stop_token stop) {
    // The resolver's error text is printed as it is.
    auto r = Resolve(fTargets.TraceHost, stop);
    if (!r) return;
    if (!r->ok) {
        Out(r->error + "\n", stop);
        return;
    }
    std::uint32_t dest = r->addr;
    std::string why;
    TProbeKind kind = AvailableProbeKind(&why);
    if (kind == TProbeKind::None) {
        Out("Трассировка невозможна: система не разрешает ни ICMP-эхо, ни UDP-зонды (" + why +
                ").\n",
            stop);
        return;
    }
    if (!Out("Трассировка маршрута к " + fTargets.TraceHost + " [" + AddressToText(dest) + "]\n",
             stop))
        return;
    if (!Out("с максимальным числом прыжков " + std::to_string(fTargets.IterationCount) + ":\n",
             stop))
        return;
    bool reached = false;
    // Goes up to IterationCount hops and stops after the hop whose probe reached the target.
    for (int hop = 1; !reached && hop <= fTargets.IterationCount; ++hop) {
        bool answered = false;
        std::uint32_t hopAddr = 0;
        // Three probes per hop, printed as three columns on one line.
        for (int probe = 0; probe < 3; ++probe) {
            auto t0 = Clock::now();
            TProbeReply p = TraceProbe(kind, dest, hop, fTargets.ProbeTimeoutMs, stop);
            if (stop.stop_requested()) return;
            // Nine characters, as wide as "%6d ms" for times up to six digits, so the columns stay
            // aligned.
            std::string field = "    *    ";
            if (p.Answered) {
                // The time covers opening and setting up this probe's socket as well as the wait.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                field = Format("%6d ms", static_cast<int>(ms.count()));
                answered = true;
                hopAddr = p.From;
                // The target answering any probe ends the trace after this hop.
                reached = reached || p.Reached;
            }
            if (probe == 0) field = Format("%3d: ", hop) + field;
            if (!Out(field, stop)) return;
        }
        std::string tail;
        // hopAddr holds the sender of the last probe that answered, so when different routers
        // answer within one hop, only the last is shown.
        if (answered) {
            std::string text = AddressToText(hopAddr);
            // The reverse lookup is abandonable, so a stop during a slow lookup ends the trace at
            // once.
            auto name = Abandonable<std::string>([text] { return GetHostNameByAddr(text); }, stop);
            if (!name) return;
            tail = *name != "Unknown" ? *name + "[" + text + "]" : text;
        } else {
            tail = "Превышен интервал ожидания для запроса.";
        }
        if (!Out("  " + tail + "\n", stop)) return;
    }
    Out("Трассировка завершена.\n", stop);
}
