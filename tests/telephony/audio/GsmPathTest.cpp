// The GSM path over real sockets and the WAV-file devices, checked against libgsm.
#include "AudioHarness.h"
#include "telephony/GSM.h"

#include <gsm.h>

#include <algorithm>
#include <cmath>

using namespace audiotest;

namespace {

class Gsm : public MediaTest {
  protected:
    void SetUp() override {
        config.inputSamples = Speech(16000);
        MediaTest::SetUp();
        path = std::make_unique<TGSM>(&window);
        path->SetDevOut(0);
        path->SetDevIn(0);
        window.capture = [this](platform::WaveIn& d, platform::WaveHeader& h) {
            if (tamper) tamper(h);
            path->WaveInMessage(d, h);
        };
    }
    void TearDown() override {
        OnGui([this] { path.reset(); });
        MediaTest::TearDown();
    }
    void Start(bool capture) {
        OnGui([&] {
            path->Listen(1027, &rtcp);
            if (capture) {
                ASSERT_TRUE(path->OpenIn());
            }
        });
        ASSERT_TRUE(window.WaitFor(ceThreadStarted, 1));
    }
    std::unique_ptr<TGSM> path;
    std::function<void(platform::WaveHeader&)> tamper;
};

// Frames of a plain libgsm coder for n samples of speech.
std::string Frames(std::size_t frames, unsigned seed) {
    auto s = Speech(160 * frames, seed);
    gsm g = gsm_create();
    std::string out(33 * frames, '\0');
    for (std::size_t i = 0; i < frames; ++i)
        gsm_encode(g, s.data() + 160 * i, reinterpret_cast<gsm_byte*>(out.data()) + 33 * i);
    gsm_destroy(g);
    return out;
}

std::vector<std::int16_t> Decode(const std::string& frames) {
    gsm g = gsm_create();
    std::vector<std::int16_t> out(frames.size() / 33 * 160);
    std::string f = frames;
    for (std::size_t i = 0; i < frames.size() / 33; ++i)
        gsm_decode(g, reinterpret_cast<gsm_byte*>(f.data()) + 33 * i, out.data() + 160 * i);
    gsm_destroy(g);
    return out;
}

} // namespace

TEST_F(Gsm, EachCapturedBlockLeavesAsTwoOneFramePacketsBehindTheSendGateMuteAndDirection) {
    Start(true);
    std::string silence(66, '\0');
    Wav49ToGsm(reinterpret_cast<const std::uint8_t*>(TGSM::SilenceBlock().data()),
               reinterpret_cast<std::uint8_t*>(silence.data()));
    struct Case {
        const char* what;
        bool open, muted, noSend;
        std::size_t packets;
        std::intptr_t sent; // the value of each code 3
    };
    const Case cases[] = {
        {"gate shut: coded silence", false, false, false, 2, 45},
        {"gate open: the microphone", true, false, false, 2, 45},
        {"muted: nothing, but code 3 for each frame", true, true, false, 0, 0},
        {"the negotiation sends nothing", true, false, true, 0, 0},
        {"the negotiation sends nothing, gate shut", false, false, true, 0, 0},
        {"sending again, the gate still shut: coded silence", false, false, false, 2, 45},
    };
    for (const auto& c : cases) {
        window.Clear();
        OnGui([&] {
            path->SetSendOpen(c.open);
            path->SetNoMicro(c.muted);
            path->SetNoSend(c.noSend);
        });
        EXPECT_EQ(path->SendOpen(), c.open) << c.what << ": the direction leaves the gate alone";
        EXPECT_EQ(path->NoMicro(), c.muted) << c.what << ": and mute";
        Advance(320);
        auto got = peer.Payloads(TGSM::kPayloadType, 2, c.packets ? 2000 : 200);
        ASSERT_EQ(got.size(), c.packets) << c.what;
        for (auto& p : got)
            EXPECT_EQ(p.size(), 33u) << c.what;
        if (!c.open && c.packets) {
            EXPECT_EQ(got[0] + got[1], silence) << c.what;
        }
        gui.drain();
        EXPECT_EQ(window.Events(),
                  (std::vector<Event>{{ceNoPayload, c.sent}, {ceNoPayload, c.sent}}))
            << c.what;
    }
}

// The far end decodes what was sent, with one decoder from the call's start. A steady tone
// is the hard case: its frames predict each block from the last, so a coder that went on
// coding the microphone behind the shut gate sends, once it opens, frames that build on
// sound the far end never heard, and the tone stays a whisper there for the whole call.
TEST_F(Gsm, TheFarEndHearsTheMicrophoneAtItsLevelOnceTheGateOpens) {
    config.inputSamples.resize(8000 * 2);
    for (std::size_t i = 0; i < config.inputSamples.size(); ++i)
        config.inputSamples[i] =
            static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
    Reconfigure();
    Start(true);
    for (int block = 0; block < 25; ++block) {
        if (block == 10) OnGui([this] { path->SetSendOpen(true); });
        Advance(320);
    }
    auto got = peer.Payloads(TGSM::kPayloadType, 50);
    ASSERT_EQ(got.size(), 50u);
    std::string frames;
    for (auto& p : got)
        frames += p;
    auto heard = Decode(frames);
    auto peak = [&](std::size_t from, std::size_t to) {
        int top = 0;
        for (std::size_t i = from; i < to; ++i)
            top = std::max(top, std::abs(static_cast<int>(heard[i])));
        return top;
    };
    EXPECT_LT(peak(0, 160 * 20), 100) << "the shut gate lets nothing of the microphone out";
    // A few frames to build up, then the tone's own level.
    EXPECT_GT(peak(160 * 30, 160 * 50), 6000);
}

// Mute and a negotiation that lets nothing out keep the coder on silence too: a steady tone
// kept back for 1.2 s reaches the far end at its level once sending resumes. A coder that
// went on with the microphone meanwhile sends frames that build on sound the far end never
// heard, and the tone stays a whisper there.
TEST_F(Gsm, ASteadyToneKeptBackReachesTheFarEndAtItsLevelOnceSendingResumes) {
    config.inputSamples.resize(8000 * 3);
    for (std::size_t i = 0; i < config.inputSamples.size(); ++i)
        config.inputSamples[i] =
            static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 700 * i / 8000.0)));
    Reconfigure();
    struct Case {
        const char* what;
        std::function<void(TGSM&, bool)> keepBack;
    };
    const Case cases[] = {
        {"muted", [](TGSM& p, bool on) { p.SetNoMicro(on); }},
        {"the negotiation sends nothing", [](TGSM& p, bool on) { p.SetNoSend(on); }},
    };
    for (const auto& c : cases) {
        Start(true);
        OnGui([&] {
            path->SetSendOpen(true);
            c.keepBack(*path, true);
        });
        constexpr int kKept = 30, kSent = 20; // blocks of 40 ms
        for (int block = 0; block < kKept + kSent; ++block) {
            if (block == kKept) OnGui([&] { c.keepBack(*path, false); });
            Advance(320);
        }
        auto got = peer.Payloads(TGSM::kPayloadType, 2 * kSent);
        ASSERT_EQ(got.size(), 2u * kSent) << c.what;
        EXPECT_TRUE(peer.Payloads(TGSM::kPayloadType, 1, 100).empty()) << c.what;
        std::string frames;
        for (auto& p : got)
            frames += p;
        // The far end's decoder has heard nothing since the call began.
        auto heard = Decode(frames);
        double sum = 0;
        const std::size_t from = 160 * 10; // a few frames to build up
        for (std::size_t i = from; i < heard.size(); ++i)
            sum += double(heard[i]) * heard[i];
        const double rms = std::sqrt(sum / double(heard.size() - from));
        EXPECT_GT(rms, 4000) << c.what << ": the tone's RMS is about 5657";
        OnGui([this] { path->Close(); });
        peer.Drain();
    }
}

TEST_F(Gsm, ABufferThatIsNotAWholeBlockIsNotSentButGoesBackToTheDevice) {
    tamper = [](platform::WaveHeader& h) { h.bytesRecorded.store(64); };
    Start(true);
    OnGui([this] { path->SetSendOpen(true); });
    Advance(320 * 3);
    EXPECT_TRUE(peer.Payloads(3, 1, 200).empty());
    ASSERT_NE(window.lastDevice, nullptr);
    EXPECT_EQ(window.lastDevice->Queued(), 10u) << "the capture queue must not starve";
}

TEST_F(Gsm, ReceivedFramesArePlayedInBurstsOfWholePairsAndNothingShiftsOrIsLost) {
    struct Case {
        const char* what;
        std::vector<std::size_t> payloads; // bytes per packet
        std::size_t frames;                // frames played
        std::size_t skipFrames = 0;        // frames of a ragged packet that never play
    };
    const Case cases[] = {
        {"six one-frame packets", {33, 33, 33, 33, 33, 33}, 6},
        {"five are not enough", {33, 33, 33, 33, 33}, 0},
        {"seven in one packet: the seventh waits", {231}, 6},
        {"seven, then five more", {231, 33, 33, 33, 33, 33}, 12},
    };
    for (const auto& c : cases) {
        window.Clear();
        Start(false);
        std::size_t total = 0;
        for (auto n : c.payloads)
            total += n;
        std::string frames = Frames(total / 33, 3);
        std::size_t at = 0;
        for (auto n : c.payloads) {
            peer.Send(LocalPort(), 3, frames.substr(at, n));
            at += n;
        }
        ASSERT_TRUE(Received(static_cast<int>(c.payloads.size()))) << c.what;
        Settle(cePlayed, static_cast<int>(c.frames / 2));
        EXPECT_EQ(window.Count(cePlayed), static_cast<int>(c.frames / 2)) << c.what;
        auto before = sys->Played().size();
        Advance(160 * 14);
        auto played = sys->Played();
        ASSERT_EQ(played.size() - before, c.frames * 160) << c.what;
        auto want = Decode(frames.substr(0, c.frames * 33));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), played.begin() + long(before))) << c.what;
        OnGui([this] { path->Close(); });
    }
}

TEST_F(Gsm, APayloadThatIsNotWholeFramesDoesNotShiftTheFramesAfterIt) {
    Start(false);
    std::string frames = Frames(6, 5);
    peer.Send(LocalPort(), 3, frames.substr(0, 33) + "x"); // one stray byte
    for (int i = 1; i < 6; ++i)
        peer.Send(LocalPort(), 3, frames.substr(33 * std::size_t(i), 33));
    ASSERT_TRUE(Received(6));
    Settle(cePlayed, 3);
    Advance(160 * 6);
    EXPECT_EQ(sys->Played(), Decode(frames));
}

TEST_F(Gsm, FramesLeftAtTheEndOfACallAreNotPlayedInTheNext) {
    Start(false);
    std::string frames = Frames(6, 9);
    for (int i = 0; i < 5; ++i)
        peer.Send(LocalPort(), 3, frames.substr(33 * std::size_t(i), 33));
    ASSERT_TRUE(Received(5));
    OnGui([this] { path->Close(); });
    window.Clear();
    Start(false);
    peer.Send(LocalPort(), 3, frames.substr(165, 33));
    ASSERT_TRUE(Received(1));
    Settle(cePlayed, 0);
    EXPECT_EQ(window.Count(cePlayed), 0);
}

TEST_F(Gsm, ProbesAreEchoedInOneFramePacketsOrTimedAndNeverPlayed) {
    platform::FakeClock clock;
    clock.ticks = 5000;
    ClockGuard guard(&clock);
    path->fPacketID = 4000;
    Start(false);
    auto probe = [](std::uint32_t stamp) {
        std::string p = "GSM_33_BYTES_PACKET_DELAYTIME";
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<char>(stamp >> (8 * i)));
        return p;
    };
    peer.Send(LocalPort(), 3, probe(17));
    auto back = peer.Payloads(3, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], probe(17));
    ASSERT_TRUE(window.WaitFor(ceNoPayload, 1));
    EXPECT_EQ(window.Events().back(), (Event{ceNoPayload, 45}));
    // Our own: half of 1000 ms. Six of them would make frames if they were kept as audio.
    for (int i = 0; i < 6; ++i)
        peer.Send(LocalPort(), 3, probe(4000));
    ASSERT_TRUE(window.WaitFor(cePayload, 6));
    Settle(cePlayed, 0);
    EXPECT_EQ(window.Count(cePlayed), 0);
    EXPECT_EQ(window.Events().back(), (Event{cePayload, 500}));
}

TEST_F(Gsm, KeyToneIsCodedToTwoFramesSentAndPlayedInPlaceOfTheNextFrames) {
    Start(false);
    OnGui([this] { path->SendDTMF(11); });
    auto sent = peer.Payloads(3, 2);
    ASSERT_EQ(sent.size(), 2u);
    std::string tone = GenerateDTMF(11);
    std::vector<std::int16_t> pcm(320, 0);
    std::memcpy(pcm.data(), tone.data(), tone.size());
    gsm g = gsm_create();
    std::string want(66, '\0');
    gsm_encode(g, pcm.data(), reinterpret_cast<gsm_byte*>(want.data()));
    gsm_encode(g, pcm.data() + 160, reinterpret_cast<gsm_byte*>(want.data()) + 33);
    gsm_destroy(g);
    EXPECT_EQ(sent[0] + sent[1], want);
    std::string frames = Frames(6, 2);
    for (int i = 0; i < 6; ++i)
        peer.Send(LocalPort(), 3, frames.substr(33 * std::size_t(i), 33));
    ASSERT_TRUE(Received(6));
    Settle(cePlayed, 1);
    Advance(320);
    EXPECT_EQ(sys->Played(), Decode(want));
}
