#include "SipPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// A free UDP port for sipp's audio, whose video socket takes the port two above it; neither
// may be one of the ports already chosen for this sipp.
std::uint16_t FreeMediaPort(const std::vector<std::uint16_t>& taken) {
    auto clash = [&](unsigned p) {
        for (auto t : taken)
            if (t == p) return true;
        return false;
    };
    // Up to 200 tries. The port must be free for UDP, p + 2 must be free and not already taken,
    // and p < 65533 keeps p + 2 within 16 bits.
    for (int i = 0; i < 200; ++i) {
        std::uint16_t p = FreePort(true);
        if (p < 65533 && !clash(p) && !clash(p + 2u) &&
            PortFree(static_cast<std::uint16_t>(p + 2), true))
            return p;
    }
    throw std::runtime_error("no free media port for sipp");
}

std::string Tail(const std::string& text, std::size_t bytes) {
    // Keeps only the last bytes and marks a cut with a leading "..." line.
    return text.size() <= bytes ? text : "...\n" + text.substr(text.size() - bytes);
}

// The value of a string member of a flat JSON object: "name":"value" (no escapes needed for
// the members read here).
std::string JsonString(const std::string& json, const std::string& name) {
    // Matches the first "name":" anywhere in the text; the value runs to the next quote. A missing
    // key or an unclosed value gives an empty string.
    std::string key = "\"" + name + "\":\"";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    auto end = json.find('"', at);
    return end == std::string::npos ? std::string() : json.substr(at, end - at);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::string Md5Hex(const std::string& text) {
    TempDir dir;
    WriteFile(dir.file("in"), text);
    Process md5({"md5sum", dir.file("in")}, dir.file("out"));
    // Any wait result other than 0 is treated as failure.
    if (md5.wait(5000ms) != 0) throw std::runtime_error("md5sum failed");
    std::string out = ReadFile(dir.file("out"));
    if (out.size() < 32) throw std::runtime_error("md5sum gave: " + out);
    return out.substr(0, 32);
}

bool LoopbackBound(std::uint16_t port, bool udp) {
    // Local addresses in /proc/net are hexadecimal in host order: 0100007F is 127.0.0.1.
    std::ifstream f(udp ? "/proc/net/udp" : "/proc/net/tcp");
    std::string line;
    std::getline(f, line); // the column titles
    char want[16];
    // want is ':' plus the port as four uppercase hex digits; for example, 5060 gives ":13C4".
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon) != want) continue;
        std::string host = local.substr(0, colon);
        // Only a loopback or wildcard bind counts; sockets on other addresses are ignored.
        if (host != "0100007F" && host != "00000000") continue;
        // UDP sockets show state 07 when merely bound; TCP must be 0A, the listening state.
        if (udp ? state == "07" : state == "0A") return true;
    }
    return false;
}

std::vector<std::string> PrintedSteps(const std::string& output) {
    std::vector<std::string> steps;
    std::istringstream in(output);
    std::string line;
    // Collects the lines that begin with "step ", with that prefix stripped.
    while (std::getline(in, line))
        if (line.rfind("step ", 0) == 0) steps.push_back(line.substr(5));
    return steps;
}

// A server runs over TCP ("t1") and a client over UDP ("u1"), so fPort is checked as free for the
// transport sipp will use.
Sipp::Sipp(const std::string& scenario, const std::vector<std::string>& args, std::uint16_t remote,
           int calls)
    : fPort(FreePort(remote != kServer)), fServer(remote == kServer) {
    std::uint16_t control = FreePort(true);
    // The media port avoids fPort and the control port, so sipp's sockets never collide with one
    // another.
    std::uint16_t media = FreeMediaPort({fPort, control});
    std::vector<std::string> argv{"sipp"};
    // Only a client is given the remote address; a server waits for calls on fPort.
    if (!fServer) argv.push_back("127.0.0.1:" + std::to_string(remote));
    std::vector<std::string> common{
        "-sf", Fixture("sip/" + scenario), "-t", fServer ? "t1" : "u1", "-i", "127.0.0.1",
        "-bind_local", "-p", std::to_string(fPort), "-m", std::to_string(calls),
        // Its media and control sockets too stay on loopback and off the ports of others.
        "-mi", "127.0.0.1", "-mp", std::to_string(media), "-ci", "127.0.0.1", "-cp",
        std::to_string(control), "-key", "rtp", std::to_string(media), "-nostdin", "-timeout", "20",
        "-timeout_error", "-trace_msg", "-message_file", fDir.file("messages.log"), "-trace_err",
        "-error_file", fDir.file("errors.log")};
    argv.insert(argv.end(), common.begin(), common.end());
    argv.insert(argv.end(), args.begin(), args.end());
    fProc = Process(argv, fDir.file("sipp.log"), {}, fDir.path().string());
}

bool Sipp::ready(std::chrono::milliseconds timeout) {
    // Stops polling early if sipp exits; true only if the port got bound and sipp is still
    // running.
    return PollFor([&] { return !fProc.running() || LoopbackBound(fPort, !fServer); }, timeout) &&
           fProc.running();
}

int Sipp::wait(std::chrono::milliseconds timeout) {
    return fProc.wait(timeout);
}

std::string Sipp::report() const {
    std::string errors = ReadFile(fDir.file("errors.log"));
    std::string trace = ReadFile(fDir.file("messages.log"));
    std::string out = ReadFile(fDir.file("sipp.log"));
    // The statistics screen says little; the lines before it hold start-up failures.
    auto screen = out.find("------------------------------ Scenario Screen");
    // Drops everything from the statistics screen on.
    if (screen != std::string::npos) out.resize(screen);
    return "\n--- sipp " + std::string(fServer ? "server" : "client") + " on port " +
           std::to_string(fPort) + " ---\n" + Tail(out, 2000) + "\n--- unexpected ---\n" +
           Tail(errors, 6000) + "\n--- messages ---\n" + Tail(trace, 12000);
}

Kamailio::Kamailio() : fPort(FreePort()) {
    std::string listen = "127.0.0.1:" + std::to_string(fPort);
    // One port serves both UDP and TCP, which is why ready() checks both.
    fProc = Process({"kamailio", "-DD", "-E", "-f", Fixture("sip/kamailio.cfg"), "-l",
                     "udp:" + listen, "-l", "tcp:" + listen, "-P", fDir.file("kamailio.pid"), "-Y",
                     fDir.path().string(), "-w", fDir.path().string(), "-m", "16", "-M", "4"},
                    fDir.file("kamailio.log"), {}, fDir.path().string());
}

bool Kamailio::ready(std::chrono::milliseconds timeout) {
    return PollFor(
               [&] {
                   return !fProc.running() ||
                          (LoopbackBound(fPort, false) && LoopbackBound(fPort, true));
               },
               timeout) &&
           fProc.running();
}

bool Kamailio::registered(const std::string& user, std::chrono::milliseconds timeout) {
    // The trailing space keeps "alice" from matching a line for "alice2". Each poll re-reads the
    // whole log.
    std::string mark = "location stored for " + user + " ";
    return PollFor(
        [&] { return ReadFile(fDir.file("kamailio.log")).find(mark) != std::string::npos; },
        timeout);
}

std::string Kamailio::report() const {
    std::string log = ReadFile(fDir.file("kamailio.log"));
    // Start-up chatter is long and always the same; what went wrong comes last.
    return "\n--- kamailio on port " + std::to_string(fPort) + " ---\n" + Tail(log, 6000);
}

Baresip::Baresip(const std::string& user, std::uint16_t registrar, bool autoAnswer) {
    // Its SIP port is taken for UDP and TCP alike.
    do
        fSipPort = FreePort(true);
    while (!PortFree(fSipPort, false));
    fCtrlPort = FreePort();
    // The RTP range in the config is exactly rtp and rtp + 1.
    std::uint16_t rtp = FreePortPair();
    std::string conf = ReadFile(Fixture("sip/baresip.conf"));
    conf = ReplaceAll(conf, "@SIP_PORT@", std::to_string(fSipPort));
    conf = ReplaceAll(conf, "@CTRL_PORT@", std::to_string(fCtrlPort));
    conf = ReplaceAll(conf, "@RTP_FIRST@", std::to_string(rtp));
    conf = ReplaceAll(conf, "@RTP_LAST@", std::to_string(rtp + 1));
    conf = ReplaceAll(conf, "@DIR@", fDir.path().string());
    WriteFile(fDir.file("config"), conf);
    // The account offers GSM before PCMA and answers automatically only when asked to.
    WriteFile(fDir.file("accounts"), "<sip:" + user + "@127.0.0.1:" + std::to_string(registrar) +
                                         ">;regint=600;audio_codecs=GSM,PCMA" +
                                         (autoAnswer ? ";answermode=auto" : "") + "\n");
    WriteFile(fDir.file("contacts"), "");
    fProc = Process({"baresip", "-f", fDir.path().string()}, fDir.file("baresip.log"), {},
                    fDir.path().string());
}

Baresip::~Baresip() {
    if (fCtrl >= 0) ::close(fCtrl);
}

bool Baresip::ready(std::chrono::milliseconds timeout) {
    // Waits until the control port listens, then makes a single connect attempt.
    if (!PollFor([&] { return !fProc.running() || LoopbackBound(fCtrlPort, false); }, timeout) ||
        !fProc.running())
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fCtrlPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a failed connect fCtrl stays −1, so pump and command do nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    fCtrl = fd;
    return true;
}

void Baresip::pump(std::chrono::milliseconds timeout) {
    if (fCtrl < 0) return;
    pollfd p{fCtrl, POLLIN, 0};
    // Waits at most timeout for data and reads at most 4096 bytes per call.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::recv(fCtrl, buf, sizeof buf, 0);
    // End of stream or a read error closes the connection for good.
    if (n <= 0) {
        ::close(fCtrl);
        fCtrl = -1;
        return;
    }
    fBuffer.append(buf, static_cast<std::size_t>(n));
    // Netstrings: the length in decimal, a colon, the bytes, a comma.
    for (;;) {
        auto colon = fBuffer.find(':');
        if (colon == std::string::npos) return;
        std::size_t len = std::stoul(fBuffer.substr(0, colon));
        // An incomplete item stays buffered until the rest arrives; "5:hello," needs 1 + 1 + 5 + 1
        // = 8 bytes.
        if (fBuffer.size() < colon + 1 + len + 1) return;
        std::string item = fBuffer.substr(colon + 1, len);
        // Items carrying "event":true go to fEvents, all others to fResponses.
        fBuffer.erase(0, colon + 1 + len + 1);
        (item.find("\"event\":true") != std::string::npos ? fEvents : fResponses).push_back(item);
    }
}

bool Baresip::command(const std::string& name, const std::string& params,
                      std::chrono::milliseconds timeout) {
    if (fCtrl < 0) return false;
    // A fresh token per command lets its response be picked out among all the others.
    std::string token = "t" + std::to_string(++fToken);
    std::string json =
        "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
    // Netstring framing: the JSON's length, a colon, the JSON, a comma.
    std::string frame = std::to_string(json.size()) + ":" + json + ",";
    if (::send(fCtrl, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size()))
        return false;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Responses are never removed; each call looks for its own token only.
        for (const auto& r : fResponses)
            if (JsonString(r, "token") == token) return r.find("\"ok\":true") != std::string::npos;
        pump(20ms);
    }
    return false;
}

std::string Baresip::event(const std::string& type, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Starts after the last event returned. A match moves fSeen past any skipped events of other
    // types; a timeout leaves fSeen unchanged, so the next call scans them again.
    for (std::size_t i = fSeen;; ++i) {
        while (i >= fEvents.size()) {
            if (std::chrono::steady_clock::now() >= until) return {};
            pump(20ms);
        }
        if (JsonString(fEvents[i], "type") == type) {
            fSeen = i + 1;
            return fEvents[i];
        }
    }
}

std::vector<std::string> Baresip::events() const {
    std::vector<std::string> out;
    for (const auto& e : fEvents)
        out.push_back(JsonString(e, "type"));
    return out;
}

std::string Baresip::report() const {
    std::string all;
    for (const auto& e : fEvents)
        all += e + "\n";
    return "\n--- baresip on port " + std::to_string(fSipPort) + " ---\n" +
           Tail(ReadFile(fDir.file("baresip.log")), 4000) + "\n--- its events ---\n" +
           Tail(all, 4000);
}

RtcpCapture::RtcpCapture(std::uint16_t sourcePort, std::uint16_t destinationPort) {
    std::string p = std::to_string(sourcePort);
    std::string filter = "udp src port " + p;
    // A destinationPort of 0 leaves the destination unfiltered.
    if (destinationPort != 0) filter += " and udp dst port " + std::to_string(destinationPort);
    // -d decodes that UDP port as RTCP and -l flushes each line, so rtcp.txt gains one rtcp.pt
    // line per packet while the capture runs.
    fProc = Process({"tshark", "-i", "lo", "-l", "-n", "-f", filter, "-d",
                     "udp.port==" + p + ",rtcp", "-T", "fields", "-e", "rtcp.pt"},
                    fDir.file("rtcp.txt"));
}

RtcpCapture::~RtcpCapture() {
    fProc.terminate();
    fProc.wait(std::chrono::seconds(10));
}

bool RtcpCapture::capturing(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // tshark prints "Capturing on" once the capture is live; the log is checked every 20 ms.
    while (fProc.log().find("Capturing on") == std::string::npos) {
        if (!fProc.running() || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> RtcpCapture::lines() {
    // One line per packet: its RTCP packet types, comma-separated (200 SR, 201 RR, 202 SDES,
    // 203 BYE).
    std::vector<std::string> out;
    std::istringstream in(fProc.log());
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(line);
    return out;
}

int RtcpCapture::byes() {
    int n = 0;
    for (const auto& l : lines())
        n += ("," + l + ",").find(",203,") != std::string::npos;
    return n;
}

int RtcpCapture::packets() {
    return static_cast<int>(lines().size());
}

} // namespace testsupport
