// What the client sends, decoded by ffmpeg: a raw .gsm stream of the GSM payloads and a raw
// A-law stream of the G.711 ones, against libgsm's and spandsp's decoding of the same input.
#include "AudioHarness.h"
#include "telephony/Codecs.h"

#include <gsm.h>
#include <spandsp.h>

using namespace audiotest;

namespace {

// Fixture that runs a TCodec on one second of speech, captures its RTP payloads at the peer, and
// checks them against libgsm, spandsp and ffmpeg decodes of the same data.
class Oracle : public MediaTest {
  protected:
    // At 8 kHz this gives 50 GSM frames of 160 samples, or 8000 A-law bytes.
    static constexpr std::size_t kSamples = 8000; // one second
    void SetUp() override {
        if (!testsupport::HaveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
        // The input is set before MediaTest::SetUp runs, and each test regenerates the same
        // Speech(kSamples, 4) as its reference.
        config.inputSamples = Speech(kSamples, 4);
        MediaTest::SetUp();
    }
    void TearDown() override {
        // The codec is destroyed on the GUI thread, where it was created, before the base
        // teardown.
        OnGui([this] { codec.reset(); });
        MediaTest::TearDown();
    }
    // The payloads of one second of the microphone, sent with the gate open.
    std::string Capture(std::uint8_t type, std::size_t payloadBytes) {
        OnGui([&] {
            codec = std::make_unique<TCodec>(&window, type);
            codec->Listen(1027, &rtcp);
            codec->SetSendOpen(true);
            EXPECT_TRUE(codec->OpenIn());
        });
        window.capture = [this](platform::WaveIn& d, platform::WaveHeader& h) {
            codec->WaveInMessage(d, h);
        };
        std::string joined;
        // Each step advances 320 samples, which is 25 steps in all. Type 0 is read as payload type
        // 3 and any other type as 8, two packets per step: 2 × 33 GSM bytes or 2 × 160 A-law
        // bytes.
        for (std::size_t t = 0; t < kSamples; t += 320) {
            Advance(320);
            for (auto& p : peer.Payloads(type == 0 ? 3 : 8, type == 0 ? 2 : 2)) {
                EXPECT_EQ(p.size(), payloadBytes);
                joined += p;
            }
        }
        OnGui([this] { codec->Close(); });
        return joined;
    }
    std::vector<std::int16_t> FfmpegDecode(const std::string& data,
                                           std::vector<std::string> inputArgs) {
        testsupport::TempDir dir;
        testsupport::WriteFile(dir.file("in"), data);
        std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
        argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
        for (std::string a : std::vector<std::string>{"-i", dir.file("in"), "-f", "s16le",
                                                      "-acodec", "pcm_s16le", dir.file("out.raw")})
            argv.push_back(a);
        testsupport::Process p(argv, dir.file("log"));
        EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.log();
        return AsSamples(testsupport::ReadFile(dir.file("out.raw")));
    }
    std::unique_ptr<TCodec> codec;
};

} // namespace

TEST_F(Oracle, GsmPayloadsAreLibgsmFramesThatFfmpegDecodesAsLibgsmDoes) {
    std::string stream = Capture(0, 33);
    // 8000 / 160 = 50 frames × 33 bytes = 1650 bytes.
    ASSERT_EQ(stream.size(), kSamples / 160 * 33);
    auto input = Speech(kSamples, 4);
    // Separate encoder and decoder states each run over the frames in order, because libgsm state
    // carries from one frame to the next.
    gsm enc = gsm_create(), dec = gsm_create();
    std::string frames(stream.size(), '\0');
    std::vector<std::int16_t> want(kSamples);
    for (std::size_t i = 0; i < kSamples / 160; ++i) {
        auto* f = reinterpret_cast<gsm_byte*>(frames.data()) + 33 * i;
        gsm_encode(enc, input.data() + 160 * i, f);
        gsm_decode(dec, f, want.data() + 160 * i);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    EXPECT_EQ(stream, frames) << "the payloads are libgsm's own frames of the microphone";
    // ffmpeg's gsm demuxer reads the joined payloads as back-to-back 33-byte frames.
    EXPECT_EQ(FfmpegDecode(stream, {"-f", "gsm"}), want);
}

TEST_F(Oracle, ALawPayloadsDecodedByFfmpegEqualSpandspDecoding) {
    std::string stream = Capture(1, 160);
    // A-law has one byte per sample, so one second is 8000 bytes.
    ASSERT_EQ(stream.size(), kSamples);
    auto input = Speech(kSamples, 4);
    std::vector<std::int16_t> want(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        // ASSERT stops at the first wrong byte and reports its index.
        ASSERT_EQ(static_cast<std::uint8_t>(stream[i]), LinearToALaw(input[i])) << i;
        want[i] = alaw_to_linear(static_cast<std::uint8_t>(stream[i]));
    }
    // Raw A-law has no header, so the rate and channel count must be given.
    EXPECT_EQ(FfmpegDecode(stream, {"-f", "alaw", "-ar", "8000", "-ac", "1"}), want);
}
