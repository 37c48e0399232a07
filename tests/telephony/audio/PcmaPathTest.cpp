// The G.711 A-law path over real sockets and the WAV-file devices.
#include "AudioHarness.h"
#include "telephony/g711a.h"

#include <spandsp.h>

using namespace audiotest;

namespace {

// Fixture that drives TPCMA on device 0, with the window's capture callback feeding each recorded
// block to the path.
class Pcma : public MediaTest {
  protected:
    void SetUp() override {
        config.inputSamples = Speech(8000);
        MediaTest::SetUp();
        // The path is built after the base SetUp, so the window and devices it is given already
        // exist.
        path = std::make_unique<TPCMA>(&window);
        path->SetDevOut(0);
        path->SetDevIn(0);
        window.capture = [this](platform::WaveIn& d, platform::WaveHeader& h) {
            path->WaveInMessage(d, h);
        };
    }
    void TearDown() override {
        OnGui([this] { path.reset(); });
        MediaTest::TearDown();
    }
    // Capture is not running until the thread-started event arrives, so every test that sends
    // waits for it.
    void Start() {
        OnGui([this] {
            path->Listen(1027, &rtcp);
            ASSERT_TRUE(path->OpenIn());
        });
        ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
    }
    std::unique_ptr<TPCMA> path;
};

} // namespace

TEST_F(Pcma, CapturedBlocksLeaveAsOnePacketEachBehindTheSendGateAndMute) {
    Start();
    auto input = Speech(8000);
    struct Case {
        const char* what;
        bool open, muted;
        std::size_t packets;
        std::string first; // expected payload of the first packet, when any
    };
    // Each case advances 320 samples, which the path sends as two 160-byte packets unless muted.
    const Case cases[] = {
        {"gate shut: coded silence", false, false, 2, std::string(160, '\xD5')},
        {"gate open: the microphone", true, false, 2, {}},
        {"muted: nothing", true, true, 0, {}},
    };
    std::size_t at = 0;
    for (const auto& c : cases) {
        OnGui([&] {
            path->SetSendOpen(c.open);
            path->SetNoMicro(c.muted);
        });
        Advance(320);
        // Cases that expect nothing wait only 200 instead of 2000, because the wait always runs to
        // its end when no packets come.
        auto got = peer.Payloads(TPCMA::kPayloadType, 2, c.packets ? 2000 : 200);
        ASSERT_EQ(got.size(), c.packets) << c.what;
        for (auto& p : got)
            EXPECT_EQ(p.size(), 160u) << c.what;
        if (!c.first.empty()) {
            EXPECT_EQ(got[0], c.first) << c.what;
        }
        // `at` grows by 320 per case, so the open case, the second one, compares its first packet
        // with A-law of input samples 320 to 479.
        if (c.open && !c.muted) {
            EXPECT_EQ(got[0], PCMToALaw(AsBytes(
                                  {input.begin() + long(at), input.begin() + long(at) + 160})))
                << c.what;
        }
        at += 320;
    }
    // No buffer is lost on the way: all 20 are queued on the device again.
    EXPECT_EQ(window.lastDevice->Queued(), 20u);
}

TEST_F(Pcma, ReceivedAudioIsPlayedInWholeBlocksAndAShortRestWaitsForTheNextPacket) {
    struct Case {
        const char* what;
        std::vector<std::size_t> payloads;
        std::size_t played; // samples
    };
    // Played audio comes in 160-byte blocks. A rest shorter than a block is held and joined with
    // the next payload, as in 100 + 60 = 160.
    const Case cases[] = {
        {"one block", {160}, 160},
        {"a block and a half, then the other half", {240, 80}, 320},
        {"less than a block", {100}, 0},
        {"two pieces that make a block", {100, 60}, 160},
        {"half a block", {80}, 0},
    };
    for (const auto& c : cases) {
        // Each case clears the events and listens again, starting from an empty playback state.
        window.Clear();
        OnGui([this] { path->Listen(1027, &rtcp); });
        ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
        std::string sent;
        // Byte values count up across all payloads of a case, so sample i played can be matched to
        // sent[i] even when a block spans two packets.
        unsigned char code = 0x10;
        for (std::size_t n : c.payloads) {
            std::string p;
            for (std::size_t i = 0; i < n; ++i)
                p.push_back(static_cast<char>(code++));
            sent += p;
            peer.Send(LocalPort(), TPCMA::kPayloadType, p);
        }
        ASSERT_TRUE(Received(static_cast<int>(c.payloads.size()))) << c.what;
        Settle(cePlayed, static_cast<int>(c.played / 160));
        EXPECT_EQ(window.Count(cePlayed), static_cast<int>(c.played / 160)) << c.what;
        auto before = sys->Played().size();
        // 800 samples give the device time to play every block handed to it.
        Advance(800);
        auto played = sys->Played();
        ASSERT_EQ(played.size() - before, c.played) << c.what;
        for (std::size_t i = 0; i < c.played; ++i)
            ASSERT_EQ(played[before + i], alaw_to_linear(static_cast<std::uint8_t>(sent[i])))
                << c.what << " " << i;
        OnGui([this] { path->Close(); });
    }
}

TEST_F(Pcma, LeftoverAudioOfOneCallIsNotPlayedInTheNext) {
    OnGui([this] { path->Listen(1027, &rtcp); });
    // These 100 bytes alone do not make a block. With the 60 sent in the next call they would make
    // 160, so zero played shows the rest was dropped at Close.
    peer.Send(LocalPort(), 8, std::string(100, '\x2A'));
    ASSERT_TRUE(Received(1));
    OnGui([this] { path->Close(); });
    window.Clear();
    OnGui([this] { path->Listen(1027, &rtcp); });
    peer.Send(LocalPort(), 8, std::string(60, '\x2A'));
    ASSERT_TRUE(Received(1));
    Settle(cePlayed, 0);
    EXPECT_EQ(window.Count(cePlayed), 0);
}

TEST_F(Pcma, DelayProbesAreEchoedToThePeerOrTimedWhenTheyAreOurOwn) {
    platform::FakeClock clock;
    clock.ticks = 100000;
    ClockGuard guard(&clock);
    Start();
    OnGui([this] { path->SetSendOpen(true); });
    // A probe is the marker text, then the stamp in 4 bytes lowest first, then filler bytes equal
    // to their index, up to `size`.
    auto probe = [](std::uint32_t stamp, std::size_t size) {
        std::string p = "G711_A_BYTES_PACKET_DELAYTIME";
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<char>(stamp >> (8 * i)));
        for (std::size_t i = p.size(); i < size; ++i)
            p.push_back(static_cast<char>(i));
        return p;
    };
    // A peer's probe comes back byte for byte in one packet.
    std::string p = probe(77, 40);
    peer.Send(LocalPort(), 8, p);
    auto back = peer.Payloads(8, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], p);
    // A long one in pieces of 240, with code 8 and the bytes sent after the first.
    std::string longProbe = probe(78, 300);
    peer.Send(LocalPort(), 8, longProbe);
    back = peer.Payloads(8, 2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0] + back[1], longProbe);
    EXPECT_EQ(back[0].size(), 240u);
    ASSERT_TRUE(window.WaitFor(ceSent240, 1));
    EXPECT_EQ(window.Events().back(), (Event{ceSent240, 252}));
    // Our own stamp: half the echo time, nothing played, nothing echoed.
    path->fPacketID = 100000 - 90;
    OnGui([this] { path->Listen(1027, &rtcp); });
    ASSERT_TRUE(window.WaitFor(ceThreadStarted, 2));
    peer.Send(LocalPort(), 8, probe(100000 - 90, 33));
    ASSERT_TRUE(window.WaitFor(cePayload, 1));
    gui.drain();
    EXPECT_TRUE(peer.Payloads(8, 1, 200).empty());
    EXPECT_EQ(window.Events().back(), (Event{cePayload, 45}));
    EXPECT_EQ(window.Count(cePlayed), 0);
    // Muted: a peer's probe is not echoed; from another host: not echoed either.
    OnGui([this] { path->SetNoMicro(true); });
    peer.Send(LocalPort(), 8, probe(5, 33));
    EXPECT_TRUE(peer.Payloads(8, 1, 300).empty());
    OnGui([this] { path->SetNoMicro(false); });
    // A second local address plays a host other than the peer.
    Peer stranger(0, "127.0.0.2");
    stranger.Send(LocalPort(), 8, probe(6, 33));
    EXPECT_TRUE(peer.Payloads(8, 1, 300).empty());
    EXPECT_TRUE(stranger.Payloads(8, 1, 100).empty());
}

TEST_F(Pcma, AFullPlaybackRingDropsThePacketAndSaysSo) {
    OnGui([this] { path->Listen(1027, &rtcp); });
    // The playback ring holds 20 blocks, so the 21st packet is dropped with one ceRingFull.
    for (int i = 0; i < 21; ++i)
        peer.Send(LocalPort(), 8, std::string(160, static_cast<char>(i)));
    ASSERT_TRUE(Received(21));
    Settle(ceRingFull, 1);
    EXPECT_EQ(window.Count(cePlayed), 20);
    EXPECT_EQ(window.Count(ceRingFull), 1);
    // Once the device has played, the ring takes blocks again.
    Advance(160);
    peer.Send(LocalPort(), 8, std::string(160, 'x'));
    ASSERT_TRUE(Received(22));
    Settle(cePlayed, 21);
    EXPECT_EQ(window.Count(cePlayed), 21);
}

TEST_F(Pcma, DeviceFailuresEndOrReportPlaybackAndSendingGoesOn) {
    // With this failure setting the playback thread ends right after it starts, yet capture keeps
    // sending to the peer.
    sys->SetFailures(true, false, false, false, -1);
    Start();
    OnGui([this] { path->SetSendOpen(true); });
    ASSERT_TRUE(window.WaitFor(ceThreadEnded, 1));
    Advance(160);
    EXPECT_EQ(peer.Payloads(8, 1).size(), 1u) << "capture and sending go on";
    peer.Send(LocalPort(), 8, std::string(160, 'x'));
    Settle(cePayload, 0);
    // No cePayload or play event follows the thread's end, so received audio goes nowhere.
    EXPECT_EQ(window.Events(), (std::vector<Event>{{ceThreadStarted, 0}, {ceThreadEnded, 0}}));

    OnGui([this] { path->Close(); });
    window.Clear();
    sys->SetFailures(false, false, false, false, 1);
    OnGui([this] { path->Listen(1027, &rtcp); });
    // 320 bytes are two blocks: the first plays, and the second gets the MMSYSERR_ERROR from the
    // device.
    peer.Send(LocalPort(), 8, std::string(320, 'x'));
    ASSERT_TRUE(Received(1));
    Settle(cePlayError, 1);
    auto ev = window.Events();
    EXPECT_EQ(window.Count(cePlayed), 1);
    EXPECT_EQ(ev.back(), (Event{cePlayError, platform::MMSYSERR_ERROR}));
}

TEST_F(Pcma, KeyToneGoesOutAsOnePacketAndIsPlayedInPlaceOfTheNextBlock) {
    OnGui([this] { path->Listen(1027, &rtcp); });
    ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
    OnGui([this] { path->SendDTMF(5); });
    auto sent = peer.Payloads(8, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The tone is 16-bit samples in native byte order, and 240 of them go out A-law coded in one
    // packet.
    std::string tone = GenerateDTMF(5);
    ASSERT_EQ(sent[0].size(), 240u);
    for (std::size_t i = 0; i < 240; ++i) {
        std::int16_t s;
        std::memcpy(&s, tone.data() + 2 * i, 2);
        ASSERT_EQ(static_cast<std::uint8_t>(sent[0][i]), LinearToALaw(s));
    }
    peer.Send(LocalPort(), 8, std::string(160, '\x2A'));
    ASSERT_TRUE(Received(1));
    Settle(cePlayed, 1);
    Advance(160);
    auto played = sys->Played();
    ASSERT_EQ(played.size(), 160u);
    // The first 160 tone samples play in place of the received 0x2A block.
    EXPECT_EQ(played, AsSamples(tone.substr(0, 320)));
    // Key 16 sends nothing.
    OnGui([this] { path->SendDTMF(16); });
    EXPECT_TRUE(peer.Payloads(8, 1, 200).empty());
}
