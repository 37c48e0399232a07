// A call's audio while other hosts flood its RTP port: the peer's stream plays whole, the
// window hears nothing of the strangers, and they hear nothing of us, before, during and
// after a silence of the peer.
#include "AudioHarness.h"
#include "telephony/Codecs.h"

#include <gsm.h>

#include <atomic>

using namespace audiotest;

namespace {

constexpr int kPeerPackets = 60; // 1.2 s at 50 packets per second; whole GSM bursts of six
constexpr int kFloodPerSecond = 20000;

struct PathCase {
    const char* name;
    std::uint8_t codecType;
    std::uint8_t payloadType;
};
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class Flood : public MediaTest, public ::testing::WithParamInterface<PathCase> {
  protected:
    void SetUp() override {
        MediaTest::SetUp();
        // Room for the flood while a sanitized reader is off the processor for a moment;
        // a reader that falls behind for good still overflows it within the call.
        int size = 8 << 20;
        if (setsockopt(rtp.Socket(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(rtp.Socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        OnGui([this] {
            codec = std::make_unique<TCodec>(&window, GetParam().codecType);
            codec->SetDevOut(0);
        });
    }
    void TearDown() override {
        OnGui([this] { codec.reset(); });
        MediaTest::TearDown();
    }
    std::unique_ptr<TCodec> codec;
};

// What the peer says, packet by packet, and what the speakers must play of it.
struct Stream {
    std::vector<std::string> payloads;
    std::vector<std::int16_t> played;
};

Stream PeerStream(std::uint8_t payloadType) {
    auto speech = Speech(160 * kPeerPackets, 7);
    Stream s;
    if (payloadType == 8) {
        std::string alaw = PCMToALaw(AsBytes(speech));
        for (int i = 0; i < kPeerPackets; ++i)
            s.payloads.push_back(alaw.substr(160 * std::size_t(i), 160));
        s.played = AsSamples(ALawToPCM(alaw));
        return s;
    }
    gsm enc = gsm_create(), dec = gsm_create();
    s.played.resize(speech.size());
    for (int i = 0; i < kPeerPackets; ++i) {
        std::string frame(33, '\0');
        gsm_encode(enc, speech.data() + 160 * i, reinterpret_cast<gsm_byte*>(frame.data()));
        gsm_decode(dec, reinterpret_cast<gsm_byte*>(frame.data()), s.played.data() + 160 * i);
        s.payloads.push_back(frame);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    return s;
}

// Datagrams from hosts that are not the peer, at a steady rate until stopped: well-formed
// RTP of the call's payload type, one stream of one SSRC with consecutive sequence numbers
// (10 packets a millisecond, unpaced, as a plain RTP flooding tool sends them), empty
// datagrams and noise.
class Flooder {
  public:
    Flooder(std::uint16_t to, std::uint8_t payloadType)
        : fThread([this, to, payloadType](std::stop_token st) { Run(st, to, payloadType); }) {}
    long Sent() const { return fSent.load(); }
    // Datagrams that reached the flooding hosts.
    long Heard() const { return fHeard.load(); }

  private:
    void Run(std::stop_token st, std::uint16_t to, std::uint8_t payloadType) {
        int rtpHost = Socket("127.0.0.2"), emptyHost = Socket("127.0.0.3");
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(to);
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto* d = reinterpret_cast<sockaddr*>(&dest);
        const std::string forgedAudio(payloadType == 8 ? 160 : 33, 'F');
        std::uint16_t seq = 0;
        const std::string noise(40, '\xFF');
        auto start = std::chrono::steady_clock::now();
        long sent = 0;
        while (!st.stop_requested()) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
            for (long due = us * kFloodPerSecond / 1000000; sent < due; ++sent) {
                switch (sent % 4) {
                case 0:
                case 1: {
                    const std::string forged =
                        BuildRTPPacket(payloadType, seq, 0, 0x0BADF00Du, forgedAudio);
                    ++seq;
                    sendto(rtpHost, forged.data(), forged.size(), 0, d, sizeof dest);
                    break;
                }
                case 2:
                    sendto(emptyHost, "", 0, 0, d, sizeof dest);
                    break;
                default:
                    sendto(rtpHost, noise.data(), noise.size(), 0, d, sizeof dest);
                }
            }
            fSent.store(sent);
            char buf[2048];
            for (int fd : {rtpHost, emptyHost})
                while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
                    fHeard.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        close(rtpHost);
        close(emptyHost);
    }
    static int Socket(const char* address) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << address;
        return fd;
    }
    std::atomic<long> fSent{0};
    std::atomic<long> fHeard{0};
    std::jthread fThread;
};

} // namespace

TEST_P(Flood, ThePeersStreamPlaysWholeAndStrangersPostNothing) {
    const auto& c = GetParam();
    Stream stream = PeerStream(c.payloadType);
    OnGui([this] { codec->Listen(1027, &rtcp); });
    ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));

    // The speakers' clock runs ahead of the stream, so the playback ring never fills; time
    // with nothing queued plays nothing.
    std::jthread speakers([this](std::stop_token st) {
        while (!st.stop_requested()) {
            sys->Advance(160);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    long flooded = 0;
    {
        Flooder flood(LocalPort(), c.payloadType);
        for (const auto& p : stream.payloads) {
            peer.Send(LocalPort(), c.payloadType, p);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        window.WaitFor(cePayload, kPeerPackets, 10000);
        flooded = flood.Sent();
    }
    // Everything the peer said has been handed to the speakers once the last block is
    // announced; then the clock plays it out.
    const int blocks = kPeerPackets * 160 / (c.payloadType == 8 ? 160 : 320);
    window.WaitFor(cePlayed, blocks, 10000);
    for (int i = 0; i < 10 && sys->Played().size() < stream.played.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    speakers = std::jthread();
    OnGui([this] { codec->Close(); });
    gui.drain();

    EXPECT_GT(flooded, kFloodPerSecond) << "the flood ran for more than a second";
    EXPECT_EQ(window.Count(cePayload), kPeerPackets);
    EXPECT_EQ(window.Count(cePlayed), blocks);
    EXPECT_EQ(sys->Played(), stream.played);
    int others = 0;
    for (const auto& e : window.Events())
        others += !(e.code == ceThreadStarted || e.code == cePayload || e.code == cePlayed ||
                    e.code == ceThreadEnded);
    EXPECT_EQ(others, 0) << "events for the strangers' datagrams";
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Flood,
                         ::testing::Values(PathCase{"Gsm", 0, 3}, PathCase{"Pcma", 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer behind a NAT sends from another host than it announced, so it is learnt from its
// run while the flood goes on. Once locked, it stays the call's only source through a silence
// of a second and a half: all it says after it plays in order, nothing of the flood plays,
// and our RTP reaches the peer and never the flooding hosts.
class FloodNat : public MediaTest {
  protected:
    void TearDown() override {
        OnGui([this] { codec.reset(); });
        MediaTest::TearDown();
    }
    std::unique_ptr<TCodec> codec;
};

TEST_F(FloodNat, ALockedPeerStaysTheOnlySourceThroughItsSilence) {
    OnGui([&] {
        codec = std::make_unique<TCodec>(&window, 1);
        codec->SetDevOut(0);
    });
    // The description names a host the peer does not send from.
    rtcp.Start("user", "127.0.0.5", peer.Port());
    rtp.StartLearning();
    int size = 8 << 20;
    if (setsockopt(rtp.Socket(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(rtp.Socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    OnGui([&] { codec->Listen(1027, &rtcp); });
    ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
    std::jthread speakers([&](std::stop_token st) {
        while (!st.stop_requested()) {
            sys->Advance(160);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto payload = [](int i) { return std::string(160, static_cast<char>(0x10 + i)); };
    long heard = 0;
    {
        Flooder flood(LocalPort(), TPCMA::kPayloadType);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Until the peer is locked; each of its packets also brings one of ours.
        int sent = 0;
        for (; sent < 200 && window.Count(cePayload) == 0; ++sent) {
            peer.Send(LocalPort(), TPCMA::kPayloadType, payload(0));
            rtcp.SendPayload(TPCMA::kPayloadType, std::string(160, 'u'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(window.Count(cePayload), 0) << "the peer was never locked";
        peer.Drain();
        // The peer's silence; we go on talking.
        for (int i = 0; i < 75; ++i) {
            rtcp.SendPayload(TPCMA::kPayloadType, std::string(160, 'u'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(peer.Payloads(TPCMA::kPayloadType, 75, 3000).size(), 75u)
            << "our RTP went on reaching the peer";
        const int before = window.Count(cePayload);
        for (int i = 1; i <= 30; ++i) {
            peer.Send(LocalPort(), TPCMA::kPayloadType, payload(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(window.WaitFor(cePayload, before + 30, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gui.drain();
        EXPECT_EQ(window.Count(cePayload), before + 30) << "only the peer is heard";
        EXPECT_GT(flood.Sent(), kFloodPerSecond) << "the flood ran for more than a second";
        heard = flood.Heard();
    }
    EXPECT_EQ(heard, 0) << "the flooding hosts heard us";
    window.WaitFor(cePlayed, window.Count(cePayload), 10000);
    for (int i = 0; i < 20 && sys->Played().size() < std::size_t(160 * window.Count(cePlayed)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    speakers = std::jthread();
    OnGui([&] { codec->Close(); });
    gui.drain();
    // What played after the silence is the peer's thirty packets, in order; nothing forged.
    auto played = sys->Played();
    const std::int16_t forged = ALawToLinear('F');
    EXPECT_EQ(std::count(played.begin(), played.end(), forged), 0);
    std::vector<std::int16_t> after;
    for (auto v : played)
        if (v != ALawToLinear(0x10)) after.push_back(v);
    std::vector<std::int16_t> want;
    for (int i = 1; i <= 30; ++i)
        want.insert(want.end(), 160, ALawToLinear(static_cast<std::uint8_t>(0x10 + i)));
    EXPECT_EQ(after, want);
}
