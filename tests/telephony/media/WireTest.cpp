// What the RTP and RTCP clients put on the wire, as tshark decodes it from a capture on the
// loopback interface.
#include "MediaTestUtil.h"

#include "telephony/RTCP.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

using mediatest::Loopback;
using mediatest::Peer;
using namespace std::chrono_literals;

namespace {

// Splits text at newlines and drops empty lines, so a trailing newline or a blank line adds no
// entry; every count checked below relies on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Runs tshark over the capture and returns its output.
std::string Decode(const testsupport::TempDir& dir, const std::string& pcap,
                   const std::vector<std::string>& args, bool mustSucceed = true) {
    // -n turns off name resolution and -r reads the saved capture; the caller's filter and field
    // options follow.
    std::vector<std::string> argv = {"tshark", "-n", "-r", pcap};
    argv.insert(argv.end(), args.begin(), args.end());
    // A counter shared by every call gives each tshark run its own log, tshark-1.txt, then
    // tshark-2.txt and so on, so no run overwrites an earlier one's output.
    static int run = 0;
    std::string log = dir.file("tshark-" + std::to_string(++run) + ".txt");
    testsupport::Process p(argv, log, {{"HOME", dir.path().string()}});
    int rc = p.wait(20s);
    // The canary poll passes false because the file may be read while dumpcap is still writing it,
    // and a failed read there only means another round.
    if (mustSucceed) {
        EXPECT_EQ(rc, 0) << p.log();
    }
    // Its warnings share the file with its output.
    std::string out;
    // Lines starting with "Running as user" are dropped, so an empty result still means that no
    // packet matched.
    for (const auto& l : Lines(testsupport::ReadFile(log)))
        if (l.rfind("Running as user", 0) != 0) out += l + "\n";
    return out;
}

} // namespace

TEST(Wire, TsharkDecodesACall) {
    ASSERT_TRUE(testsupport::HaveCommand("dumpcap"));
    testsupport::TempDir dir;
    // The filter and the decode-as options below also use the port above each of these, port + 1,
    // for RTCP.
    const std::uint16_t local = testsupport::FreePortPair();
    const std::uint16_t remote = testsupport::FreePortPair();
    const std::string pcap = dir.file("call.pcapng");
    // A canary port in the filter tells when packets really reach the file.
    Peer canary;
    std::ostringstream filter;
    filter << "udp and (port " << local << " or port " << local + 1 << " or port " << remote
           << " or port " << remote + 1 << " or port " << canary.port() << ")";
    testsupport::Process capture({"dumpcap", "-q", "-i", "lo", "-f", filter.str(), "-w", pcap},
                                 dir.file("dumpcap.log"), {{"HOME", dir.path().string()}});
    const std::string seen = "udp.dstport==" + std::to_string(canary.port());
    // Each round sends one datagram to the canary's own port, drains it, and asks tshark whether
    // the file holds a packet to that port. Only then are the call's packets sure to be captured.
    // The loop gives up after 15 s or when dumpcap exits.
    auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        ASSERT_TRUE(capture.running()) << capture.log();
        ASSERT_LT(std::chrono::steady_clock::now(), until) << capture.log();
        canary.sendTo("canary", Loopback(canary.port()));
        canary.recv(100ms);
        if (std::filesystem::exists(pcap) && !Decode(dir, pcap, {"-Y", seen}, false).empty()) break;
    }

    Peer rtpPeer(remote), rtcpPeer(static_cast<std::uint16_t>(remote + 1));
    TRTPClient rtp(local);
    TRTCPClient rtcp(&rtp);
    constexpr int kPayloads = 160;
    rtcp.Start("101", "127.0.0.1", remote);
    rtp.StartLearning();
    rtcp.Enter();
    for (int i = 0; i < kPayloads; ++i) {
        // 33-byte payloads of payload type 3, each filled with one of 16 byte values in turn.
        rtcp.SendPayload(3, std::string(33, static_cast<char>(0xD0 + i % 16)));
        // Every 40th round (i = 0, 40, 80, 120) the peer sends us one packet, four in all, and the
        // client must hand back its 33 bytes.
        if (i % 40 == 0) {
            rtpPeer.sendTo(BuildRTPPacket(3, static_cast<std::uint16_t>(1000 + i), 0, 0x55667788,
                                          std::string(33, 'x')),
                           Loopback(local));
            EXPECT_EQ(rtcp.GetPayload(3).size(), 33u);
        }
        // Waiting for each outgoing packet paces the loop on what the client really sent.
        rtpPeer.recv(1s);
    }
    rtcp.Leave();
    // Leave must send a last RTCP packet to remote + 1 before the capture stops.
    ASSERT_TRUE(rtcpPeer.recv(1s).has_value());
    // Gives dumpcap time to write the last packets before it is terminated.
    std::this_thread::sleep_for(300ms);
    capture.terminate();

    // tshark does not treat these UDP ports as RTP or RTCP by itself, so each port of the call is
    // declared with -d.
    const std::vector<std::string> decodeAs = {
        "-d", "udp.port==" + std::to_string(remote) + ",rtp",
        "-d", "udp.port==" + std::to_string(remote + 1) + ",rtcp",
        "-d", "udp.port==" + std::to_string(local) + ",rtp"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = decodeAs;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };

    // A malformed packet or any error-level expert finding would print a line here.
    EXPECT_EQ(Decode(dir, pcap, with({"-Y", "_ws.malformed || _ws.expert.severity >= error"})), "");
    // Our stream: sequence numbers 0 (Enter's empty packet) to kPayloads, in order.
    auto seqs = Lines(Decode(dir, pcap,
                             with({"-Y", "rtp && udp.dstport==" + std::to_string(remote), "-T",
                                   "fields", "-e", "rtp.seq", "-e", "rtp.p_type"})));
    // Enter's empty packet plus 160 payloads gives 161 lines of "sequence<TAB>payload type",
    // numbered 0 to 160.
    ASSERT_EQ(seqs.size(), kPayloads + 1u);
    for (std::size_t i = 0; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], std::to_string(i) + "\t3");
    // The peer's packets were decoded too.
    EXPECT_EQ(Lines(Decode(dir, pcap, with({"-Y", "rtp && udp.dstport==" + std::to_string(local)})))
                  .size(),
              4u);
    // Reports: before the first packet, before the 151st, and the last one with BYE.
    auto reports =
        Lines(Decode(dir, pcap,
                     with({"-Y", "rtcp.pt==200", "-T", "fields", "-e", "rtcp.sender.packetcount",
                           "-e", "rtcp.sender.octetcount", "-E", "occurrence=f"})));
    // Packet counts include Enter's empty packet, which adds no octets. So 150 packets carry 149 ×
    // 33 = 4917 octets, and the last report counts 161 packets and 160 × 33 = 5280. occurrence=f
    // keeps the first value when a frame holds several.
    EXPECT_EQ(reports, (std::vector<std::string>{"0\t0", "150\t" + std::to_string(149 * 33),
                                                 "161\t" + std::to_string(160 * 33)}));
    // Type 203 is BYE: exactly one, from Leave.
    EXPECT_EQ(Lines(Decode(dir, pcap, with({"-Y", "rtcp.pt==203"}))).size(), 1u);
    // Type 202 with item type 1 is an SDES CNAME: three of them, as many as the sender reports.
    EXPECT_EQ(Lines(Decode(dir, pcap, with({"-Y", "rtcp.pt==202 && rtcp.sdes.type==1"}))).size(),
              3u);
}
