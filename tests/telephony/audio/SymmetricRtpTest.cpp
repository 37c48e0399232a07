// Which sources a call hears, over real sockets: a peer that sends from another address than
// its session description announced is heard after a short run and hears us back; the
// announced host takes back over whenever it speaks; a stranger beside a learnt peer is not
// heard until that peer has gone quiet.
#include "AudioHarness.h"
#include "telephony/RTP.h"
#include "telephony/g711a.h"

#include <atomic>

using namespace audiotest;

namespace {

// Ticks that the test moves while the receive thread reads them.
class SteppedClock : public platform::Clock {
  public:
    std::atomic<std::uint32_t> ticks{50000};
    platform::TDateTime Now() override { return 0; }
    platform::TDateTime NowUTC() override { return 0; }
    std::uint32_t GetTickCount() override { return ticks.load(); }
};

constexpr const char* kAnnounced = "127.0.0.5";

class SymmetricRtp : public MediaTest {
  protected:
    SymmetricRtp() : guard(&clock), announced(peer.Port(), kAnnounced) {}
    void SetUp() override {
        MediaTest::SetUp();
        // The session description names a host that is not where the peer sends from.
        rtcp.Start("user", kAnnounced, peer.Port());
        path = std::make_unique<TPCMA>(&window);
        path->SetDevOut(0);
        path->SetDevIn(0);
        window.capture = [this](platform::WaveIn& d, platform::WaveHeader& h) {
            path->WaveInMessage(d, h);
        };
        OnGui([this] {
            path->Listen(1027, &rtcp);
            ASSERT_TRUE(path->OpenIn());
            path->SetSendOpen(true);
        });
        ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
        rtcp.Enter();
        announced.Drain();
    }
    void TearDown() override {
        OnGui([this] { path.reset(); });
        MediaTest::TearDown();
    }
    // Packets from one source, sent back to back.
    void SendRun(Peer& from, int count, char fill) {
        for (int i = 0; i < count; ++i)
            from.Send(LocalPort(), TPCMA::kPayloadType, std::string(160, fill));
    }
    int Heard() {
        gui.drain();
        return window.Count(cePayload);
    }
    // Waits until n payloads have been heard, or a moment when fewer are expected.
    int HeardAfter(int n) {
        window.WaitFor(cePayload, n, n > 0 ? 3000 : 300);
        return Heard();
    }
    // Whether our next captured packet reaches this socket.
    bool HearsUs(Peer& who) {
        who.Drain();
        Advance(160);
        return !who.Payloads(TPCMA::kPayloadType, 1, 1000).empty();
    }

    SteppedClock clock;
    ClockGuard guard;
    Peer announced; // the announced host, at the announced port
    std::unique_ptr<TPCMA> path;
};

} // namespace

TEST_F(SymmetricRtp, APeerSendingFromAnotherAddressIsHeardAndHearsUs) {
    Peer nat(0, "127.0.0.2");
    // While the announced host has not been quiet for a second, nobody else is learnt.
    SendRun(nat, 6, 'a');
    EXPECT_EQ(HeardAfter(0), 0);
    EXPECT_TRUE(HearsUs(announced));

    clock.ticks += 1000;
    // The fourth packet of a consecutive run is the first one heard.
    SendRun(nat, 3, 'b');
    EXPECT_EQ(HeardAfter(0), 0);
    SendRun(nat, 5, 'c');
    EXPECT_EQ(HeardAfter(5), 5);
    EXPECT_TRUE(HearsUs(nat)) << "our RTP goes to the learnt source";

    // What was heard reached the speakers.
    window.WaitFor(cePlayed, 5);
    Advance(5 * 160);
    auto played = sys->Played();
    ASSERT_EQ(played.size(), 5u * 160);
    EXPECT_EQ(played.back(), ALawToLinear('c'));

    // The announced host takes back over as soon as it speaks, from any port.
    Peer otherPort(0, kAnnounced);
    SendRun(otherPort, 1, 'd');
    EXPECT_EQ(HeardAfter(6), 6);
    EXPECT_TRUE(HearsUs(announced)) << "our RTP goes back to the announced address and port";
    SendRun(nat, 1, 'e');
    EXPECT_EQ(HeardAfter(6), 6) << "the learnt source is forgotten";
}

// The replacement rule on its own, with the ticks in the test's hands: over sockets the
// receive thread may still be reading one step's packets when the next step moves the clock.
TEST(PeerFilter, AStrangerReplacesALearntSourceOnlyOnceItHasBeenQuiet) {
    auto at = [](const char* host, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    };
    const sockaddr_in announced = at(kAnnounced, 4000), nat = at("127.0.0.2", 5000),
                      stranger = at("127.0.0.3", 6000);
    TPeerFilter filter;
    std::uint32_t now = 50000;
    filter.Reset(announced.sin_addr.s_addr, now);
    std::uint16_t natSeq = 100, strangerSeq = 7000;
    int heard = 0;
    auto run = [&](const sockaddr_in& from, std::uint16_t& seq, int packets) {
        for (int i = 0; i < packets; ++i)
            if (filter.Accept(from, seq++, now)) ++heard;
    };
    now += 1000;
    run(nat, natSeq, 4);
    ASSERT_EQ(heard, 1);

    struct Step {
        const char* what;
        std::uint32_t later; // ms that pass before the step
        bool fromNat;
        int packets;
        int heard; // payloads heard in all after the step
    };
    const Step steps[] = {
        {"a stranger's run while the learnt source speaks", 0, false, 8, 1},
        {"the learnt source goes on", 999, true, 1, 2},
        {"a stranger's run 999 ms after it", 999, false, 8, 2},
        {"a stranger's run once it has been quiet a second", 1, false, 4, 3},
        {"the old source is now the stranger", 0, true, 3, 3},
    };
    for (const auto& s : steps) {
        now += s.later;
        if (s.fromNat)
            run(nat, natSeq, s.packets);
        else
            run(stranger, strangerSeq, s.packets);
        EXPECT_EQ(heard, s.heard) << s.what;
    }
    sockaddr_in learnt{};
    ASSERT_TRUE(filter.Learnt(learnt)) << "our RTP follows the source now learnt";
    EXPECT_EQ(learnt.sin_addr.s_addr, stranger.sin_addr.s_addr);
    EXPECT_EQ(learnt.sin_port, stranger.sin_port);

    // The announced host takes over again from any port, and the learnt source is forgotten.
    const sockaddr_in announcedElsewhere = at(kAnnounced, 4100);
    EXPECT_TRUE(filter.Accept(announcedElsewhere, 1, now));
    EXPECT_FALSE(filter.Learnt(learnt));
}
