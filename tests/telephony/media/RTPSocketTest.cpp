// The RTP and RTCP clients on loopback sockets, with a plain socket as the peer.
#include "MediaTestUtil.h"

#include "telephony/RTCP.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

using mediatest::Hex;
using mediatest::Loopback;
using mediatest::Peer;
using namespace std::chrono_literals;

namespace {

std::uint32_t BE32(const std::string& s, std::size_t i) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + 2])) << 8) |
           static_cast<std::uint8_t>(s[i + 3]);
}
std::uint16_t BE16(const std::string& s, std::size_t i) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[i]) << 8) |
                                      static_cast<std::uint8_t>(s[i + 1]));
}
std::string LE32(std::uint32_t v) {
    std::string s(4, '\0');
    PutLE32(s, 0, v);
    return s;
}

// A call's far end: RTP on an even port, RTCP on the next, and a clock that stands still.
struct Call : ::testing::Test {
    platform::FakeClock clock;
    std::uint16_t peerPort = testsupport::FreePortPair();
    Peer rtpPeer{peerPort};
    Peer rtcpPeer{static_cast<std::uint16_t>(peerPort + 1)};
    std::uint16_t localPort = testsupport::FreePortPair();
    std::unique_ptr<TRTPClient> rtp;
    std::unique_ptr<TRTCPClient> rtcp;
    std::size_t reportSize = 0;

    void SetUp() override {
        clock.ticks = 1000;
        clock.utc = platform::EncodeDateTime({2026, 12, 14, 12, 0, 0, 600});
        platform::SetClock(&clock);
        rtp = std::make_unique<TRTPClient>(localPort);
        rtcp = std::make_unique<TRTCPClient>(rtp.get());
        reportSize = (std::string("101@").size() + GetLocalHostName().size() + 95 + 3) / 4 * 4;
    }
    void TearDown() override {
        rtcp.reset();
        rtp.reset();
        platform::SetClock(nullptr);
    }
    std::string NextRTP() {
        auto d = rtpPeer.recv(2s);
        EXPECT_TRUE(d.has_value()) << "no RTP packet";
        return d.value_or("");
    }
    std::string NextReport() {
        auto d = rtcpPeer.recv(2s);
        EXPECT_TRUE(d.has_value()) << "no report";
        return d.value_or("");
    }
    // The peer speaks from `from` into the client's RTP socket.
    void SpeakFrom(Peer& from, std::uint8_t type, std::uint16_t seq, const std::string& audio) {
        from.sendTo(BuildRTPPacket(type, seq, 0, 0xDDCCBBAA, audio), Loopback(localPort));
    }
};

} // namespace

TEST_F(Call, StartAndEnterSendReportThenEmptyPacket) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    rtcp->Enter();
    std::string report = NextReport();
    ASSERT_EQ(report.size(), reportSize);
    EXPECT_EQ(Hex(report.substr(0, 2)), "81 c8");
    EXPECT_EQ(report.substr(94, 4 + GetLocalHostName().size()), "101@" + GetLocalHostName());
    std::string first = NextRTP();
    EXPECT_EQ(Hex(first.substr(0, 4)), "80 03 00 00");
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first.substr(8, 4), LE32(rtp->SSRC()));
    EXPECT_EQ(report.substr(4, 4), LE32(rtp->SSRC()));

    clock.ticks = 1020;
    EXPECT_EQ(rtcp->SendPayload(3, std::string(33, 'g')), 45);
    std::string second = NextRTP();
    EXPECT_EQ(Hex(second.substr(0, 4)), "80 03 00 01");
    EXPECT_EQ(BE32(second, 4), 1020u); // milliseconds of the tick count
    EXPECT_EQ(second.substr(12), std::string(33, 'g'));
    // No further report within the cycle.
    EXPECT_FALSE(rtcpPeer.recv(50ms).has_value());
}

TEST_F(Call, ReportCycleAndCounters) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    clock.ticks = 6000;
    std::thread drain([&] {
        for (int i = 0; i < 151; ++i)
            rtpPeer.recv(2s);
    });
    for (int i = 0; i < 151; ++i)
        rtcp->SendPayload(8, std::string(i == 0 ? 0 : 10, 'a'));
    drain.join();
    std::string first = NextReport(), second = NextReport();
    EXPECT_FALSE(rtcpPeer.recv(50ms).has_value());
    ASSERT_EQ(second.size(), reportSize);
    struct Field {
        const char* what;
        std::size_t at;
        std::uint32_t first, second;
    } fields[] = {
        {"NTP seconds", 8, 0xEECA58C0u, 0xEECA58C0u},
        {"NTP fraction", 12, 2576980377u, 2576980377u},
        {"RTP time", 16, 5000, 5000},
        {"packets", 20, 0, 150},
        {"bytes", 24, 0, 1490},
        {"last SR", 44, 0x58C09999u, 0x58C09999u},
        {"last SR of RR", 76, 0x58C09999u, 0x58C09999u},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(BE32(first, f.at), f.first) << f.what;
        EXPECT_EQ(BE32(second, f.at), f.second) << f.what;
    }
    // The sequence of the last packet before the report, twice.
    EXPECT_EQ(BE16(second, 36), 149);
    EXPECT_EQ(BE16(second, 38), 149);
}

TEST_F(Call, ReceivedPacketsFillTheReceiverReport) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    rtcp->Enter();
    NextReport();
    SpeakFrom(rtpPeer, 3, 0x0102, "audio");
    EXPECT_EQ(rtcp->GetPayload(3), "audio");
    rtcp->Leave();
    std::string last = NextReport();
    ASSERT_EQ(last.size(), reportSize + 12);
    EXPECT_EQ(Hex(last.substr(60, 4)), "aa bb cc dd");
    EXPECT_EQ(Hex(last.substr(70, 2)), "01 02");
    EXPECT_EQ(Hex(last.substr(reportSize)),
              "81 cb 00 02 " + Hex(LE32(rtp->SSRC())) + " 03 42 59 45");
}

// Our reports name the locked stream and nothing else. After a move the old source is still
// heard while the peer is learnt where it moved to, but the report, which goes to the new
// address, names no stream until that is locked; then it names the new one.
TEST_F(Call, ReportsNameOnlyTheLockedStream) {
    const std::uint16_t movedPort = testsupport::FreePortPair();
    Peer movedRTP(movedPort, "127.0.0.2"),
        movedRTCP(static_cast<std::uint16_t>(movedPort + 1), "127.0.0.2");
    // The receiver block's source, loss fields and highest sequence number.
    auto block = [](const std::string& report) { return Hex(report.substr(60, 12)); };
    const std::string none = "00 00 00 00 00 00 00 00 00 00 00 00";
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    rtcp->Enter();
    EXPECT_EQ(block(NextReport()), none) << "nothing heard yet";
    SpeakFrom(rtpPeer, 3, 0x0102, "peer");
    EXPECT_EQ(rtcp->GetPayload(3), "peer");
    rtcp->SendReport(false);
    EXPECT_EQ(block(NextReport()), "aa bb cc dd 00 00 00 00 00 00 01 02");

    rtp->Renegotiate("127.0.0.2", movedPort);
    SpeakFrom(rtpPeer, 3, 0x0103, "still");
    EXPECT_EQ(rtcp->GetPayload(3), "still") << "the old source is heard until a new one locks";
    rtcp->SendReport(false);
    auto moved = movedRTCP.recv(2s);
    ASSERT_TRUE(moved.has_value()) << "the report goes to the new address";
    EXPECT_EQ(block(*moved), none) << "the old stream is named to the new address";
    EXPECT_FALSE(rtcpPeer.recv(50ms).has_value());

    movedRTP.sendTo(BuildRTPPacket(3, 0x0A0B, 0, 0x44332211, "moved"), Loopback(localPort));
    EXPECT_EQ(rtcp->GetPayload(3), "moved");
    rtcp->Leave();
    moved = movedRTCP.recv(2s);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(block(*moved), "11 22 33 44 00 00 00 00 00 00 0a 0b");
}

TEST_F(Call, LeaveBeforeStartSendsNothing) {
    rtcp->Leave();
    rtcp->SendReport(false);
    EXPECT_FALSE(rtcp->Opened());
    EXPECT_EQ(rtcp->GetPayload(3), "");
}

// Over real sockets: the address and port named by the peer's session description lock the
// call to themselves at their first packet; from then on the peer's own host on another port
// is as much a stranger as another host. The next call locks anew.
TEST_F(Call, TheAnnouncedAddressAndPortLockTheCall) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    Peer otherPort, otherHost(0, "127.0.0.2");
    struct Step {
        const char* what;
        Peer* from;
        std::uint8_t type;
        std::string expect;
    } steps[] = {
        {"another address first", &otherHost, 3, ""},
        {"the peer's address, bad packet", &otherPort, 8, ""},
        {"the peer", &rtpPeer, 3, "one"},
        {"the peer's address, another port", &otherPort, 3, ""},
        {"another address", &otherHost, 3, ""},
        {"the peer again", &rtpPeer, 3, "four"},
    };
    for (const auto& s : steps) {
        SpeakFrom(*s.from, s.type, 9, s.expect.empty() ? "forged" : s.expect);
        EXPECT_EQ(rtcp->GetPayload(3), s.expect) << s.what;
    }
    // The next call learns nothing before its answer (an incoming call that rings), then
    // locks to its own peer's host, which sends from another port than it announced.
    rtcp->Start("101", "127.0.0.2", peerPort);
    SpeakFrom(otherHost, 3, 1, "ringing");
    EXPECT_EQ(rtcp->GetPayload(3), "");
    rtp->StartLearning();
    SpeakFrom(rtpPeer, 3, 1, "old");
    EXPECT_EQ(rtcp->GetPayload(3), "");
    SpeakFrom(otherHost, 3, 2, "new");
    EXPECT_EQ(rtcp->GetPayload(3), "new");
}

// What each read brought, as the receive loops tell a refused datagram (dropped at once,
// unannounced) from a socket that has nothing (worth a pause).
TEST_F(Call, EachReadSaysWhetherItWasAPayloadARefusalOrNothing) {
    using R = TRTCPClient::TReceived;
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    Peer otherHost(0, "127.0.0.2");
    struct Step {
        const char* what;
        Peer* from;
        std::string datagram;
        R expect;
    } steps[] = {
        {"the peer's audio", &rtpPeer, BuildRTPPacket(3, 1, 0, 7, "gsm"), R::Payload},
        {"another host", &otherHost, BuildRTPPacket(3, 2, 0, 7, "gsm"), R::Refused},
        {"an empty datagram", &rtpPeer, "", R::Refused},
        {"another payload type", &rtpPeer, BuildRTPPacket(8, 3, 0, 7, "pcma"), R::Refused},
        {"not RTP", &rtpPeer, "hello", R::Refused},
    };
    for (const auto& s : steps) {
        s.from->sendTo(s.datagram, Loopback(localPort));
        R what = R::Nothing;
        std::string payload = rtcp->GetPayload(3, what);
        EXPECT_EQ(what, s.expect) << s.what;
        EXPECT_EQ(payload.empty(), s.expect != R::Payload) << s.what;
    }
    rtp->Close();
    R what = R::Payload;
    EXPECT_EQ(rtcp->GetPayload(3, what), "");
    EXPECT_EQ(what, R::Nothing) << "closed socket";
}

TEST_F(Call, SocketsTakeTheAnnouncedPorts) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    EXPECT_EQ(rtp->LocalPort(), localPort);
    EXPECT_EQ(rtcp->LocalPort(), localPort + 1);
    // A peer that sends to the announced port before we send anything is heard.
    SpeakFrom(rtpPeer, 8, 1, "early");
    EXPECT_EQ(rtcp->GetPayload(8), "early");
}

TEST_F(Call, TakenPortFallsBackToAnyPort) {
    Peer squatter(localPort);
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    rtcp->Enter();
    NextReport();
    sockaddr_in from{};
    ASSERT_TRUE(rtpPeer.recv(2s, &from).has_value());
    EXPECT_NE(ntohs(from.sin_port), localPort);
    // The peer answers to where our packets come from.
    rtpPeer.sendTo(BuildRTPPacket(3, 1, 0, 1, "back"), from);
    EXPECT_EQ(rtcp->GetPayload(3), "back");
    EXPECT_EQ(rtp->Port(), localPort); // still what the description announces
}

TEST_F(Call, CloseWakesTheReceiveThread) {
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    std::thread reader([&] { EXPECT_EQ(rtcp->GetPayload(3), ""); });
    std::this_thread::sleep_for(50ms);
    rtp->Close();
    reader.join();
}

// Captured audio and the receive thread's echo send at once: every packet gets its own
// sequence number and the reports count them consistently.
TEST_F(Call, TwoSendersShareOneSequence) {
    constexpr int kEach = 225;
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    std::multiset<std::uint16_t> seen;
    std::vector<std::string> reports;
    std::thread drainRTP([&] {
        while (auto d = rtpPeer.recv(1s))
            seen.insert(BE16(*d, 2));
    });
    std::thread drainRTCP([&] {
        while (auto d = rtcpPeer.recv(1s))
            reports.push_back(*d);
    });
    std::thread listener([&] {
        while (!rtcp->GetPayload(3).empty()) {
        }
    });
    auto sender = [&](char fill) {
        for (int i = 0; i < kEach; ++i)
            rtcp->SendPayload(3, std::string(33, fill));
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    for (int i = 0; i < 50; ++i)
        SpeakFrom(rtpPeer, 3, static_cast<std::uint16_t>(i), "in");
    a.join();
    b.join();
    drainRTP.join();
    drainRTCP.join();
    rtp->Close();
    listener.join();

    ASSERT_EQ(seen.size(), 2u * kEach);
    for (int i = 0; i < 2 * kEach; ++i)
        EXPECT_EQ(seen.count(static_cast<std::uint16_t>(i)), 1u) << i;
    ASSERT_EQ(reports.size(), 3u);
    std::set<std::uint32_t> counts;
    for (const auto& r : reports) {
        std::uint32_t packets = BE32(r, 20);
        counts.insert(packets);
        EXPECT_EQ(BE32(r, 24), packets * 33);
        if (packets) {
            EXPECT_EQ(BE16(r, 36), packets - 1);
        }
    }
    EXPECT_EQ(counts, (std::set<std::uint32_t>{0, 150, 300}));
}

// A peer behind a NAT sends from another host than it announced: it is locked after its run
// while a stranger sends beside it, and then our RTP and our reports (at its RTP port + 1) go
// to it. A stranger who sends once the peer has been silent for ten seconds is never heard
// and never hears us.
TEST_F(Call, APeerBehindANatIsLockedAndOurMediaFollowIt) {
    const std::uint16_t natPort = testsupport::FreePortPair();
    Peer nat(natPort, "127.0.0.2"),
        natReports(static_cast<std::uint16_t>(natPort + 1), "127.0.0.2");
    Peer stranger(0, "127.0.0.3");
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    auto speak = [&](Peer& from, std::uint32_t ssrc, std::uint16_t seq, const std::string& audio) {
        from.sendTo(BuildRTPPacket(3, seq, 0, ssrc, audio), Loopback(localPort));
        return rtcp->GetPayload(3);
    };
    for (std::uint16_t i = 0; i < 3; ++i) {
        clock.ticks += 20;
        EXPECT_EQ(speak(nat, 0x11, static_cast<std::uint16_t>(100 + i), "nat"), "") << i;
        EXPECT_EQ(speak(stranger, 0x22, static_cast<std::uint16_t>(900 + 2 * i), "x"), "") << i;
    }
    clock.ticks += 20;
    EXPECT_EQ(speak(nat, 0x11, 103, "nat"), "nat");

    rtcp->SendPayload(3, std::string(33, 'g'));
    ASSERT_TRUE(nat.recv(2s).has_value()) << "our RTP goes to the locked source";
    ASSERT_TRUE(natReports.recv(2s).has_value()) << "our report goes to its RTP port + 1";
    EXPECT_FALSE(rtcpPeer.recv(50ms).has_value());

    clock.ticks += 10000;
    for (std::uint16_t i = 0; i < 8; ++i) {
        clock.ticks += 20;
        EXPECT_EQ(speak(stranger, 0x22, static_cast<std::uint16_t>(2000 + i), "x"), "") << i;
    }
    rtcp->SendPayload(3, std::string(33, 'g'));
    EXPECT_TRUE(nat.recv(2s).has_value());
    EXPECT_FALSE(stranger.recv(50ms).has_value()) << "the stranger hears nothing of us";
    EXPECT_FALSE(rtpPeer.recv(50ms).has_value());
}

// A new negotiation that moves the peer's port: our RTP and reports go to the new port from
// the next packet, with the same SSRC, the sequence going on and no goodbye; the peer's new
// port is heard at once, and the old one is a stranger from then on.
TEST_F(Call, ANewNegotiationMovesOurMediaWithoutAGoodbye) {
    const std::uint16_t movedPort = testsupport::FreePortPair();
    Peer movedRTP(movedPort), movedRTCP(static_cast<std::uint16_t>(movedPort + 1));
    rtcp->Start("101", "127.0.0.1", peerPort);
    rtp->StartLearning();
    rtcp->Enter();
    NextReport();
    EXPECT_EQ(BE16(NextRTP(), 2), 0);
    SpeakFrom(rtpPeer, 3, 1, "before");
    EXPECT_EQ(rtcp->GetPayload(3), "before");
    for (int i = 0; i < 3; ++i)
        rtcp->SendPayload(3, std::string(33, 'a'));
    for (int i = 0; i < 3; ++i)
        NextRTP();
    const int local = rtp->LocalPort();

    rtp->Renegotiate("127.0.0.1", movedPort);
    rtcp->SendPayload(3, std::string(33, 'b'));
    auto moved = movedRTP.recv(2s);
    ASSERT_TRUE(moved.has_value()) << "our RTP reaches the new port";
    EXPECT_EQ(BE16(*moved, 2), 4) << "the sequence goes on";
    EXPECT_EQ(moved->substr(8, 4), LE32(rtp->SSRC()));
    EXPECT_EQ(rtp->LocalPort(), local) << "the same socket";
    EXPECT_FALSE(rtpPeer.recv(50ms).has_value());

    rtcp->SendReport(false);
    auto report = movedRTCP.recv(2s);
    ASSERT_TRUE(report.has_value()) << "our reports follow to the new port + 1";
    EXPECT_EQ(report->size(), reportSize) << "no goodbye";
    EXPECT_FALSE(rtcpPeer.recv(50ms).has_value());

    movedRTP.sendTo(BuildRTPPacket(3, 3, 0, 0xDDCCBBAA, "new"), Loopback(localPort));
    EXPECT_EQ(rtcp->GetPayload(3), "new");
    SpeakFrom(rtpPeer, 3, 2, "old");
    EXPECT_EQ(rtcp->GetPayload(3), "") << "the old port is a stranger now";
}
