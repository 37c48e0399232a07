// The measure by which the program's calls are judged to carry the microphone: the far end's
// recording is the codec's round trip of it, also when a loaded machine lost a stretch of
// audio on the way, and never another signal that merely resembles it.
#include "tests/support/AudioRoundTrip.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <string>

using namespace testsupport;

namespace {

constexpr std::size_t kSecond = 8000;

enum class Loss { None, BeforeCoder, AfterCoder };

// GSM with lost frames between coder and decoder: the decoder's state goes on without them.
std::vector<std::int16_t> GsmDroppingFrames(const std::vector<std::int16_t>& in, std::size_t at,
                                            std::size_t lost) {
    gsm enc = gsm_create(), dec = gsm_create();
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 160 <= in.size(); i += 160) {
        gsm_byte f[33];
        gsm_signal pcm[160];
        gsm_encode(enc, const_cast<gsm_signal*>(in.data() + i), f);
        if (i >= at && i < at + lost) continue;
        gsm_decode(dec, f, pcm);
        out.insert(out.end(), pcm, pcm + 160);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    return out;
}

// What the far end records of the microphone: a second of silence, then the codec's round
// trip, with 400 ms lost after the first 300 ms when asked: before the coder (the capture fell
// behind, the coder sees a jump) or after it (packets or playback blocks dropped).
std::vector<std::int16_t> Recording(int codec, const std::vector<std::int16_t>& mic, Loss loss) {
    const std::size_t at = 2400, lost = 3200;
    std::vector<std::int16_t> heard;
    if (loss == Loss::AfterCoder && codec == 0) {
        heard = GsmDroppingFrames(mic, at, lost);
    } else {
        auto in = mic;
        if (loss != Loss::None)
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + lost));
        heard = codec == 0 ? GsmRoundTrip(in) : ALawRoundTrip(in);
    }
    std::vector<std::int16_t> out(kSecond, 0);
    out.insert(out.end(), heard.begin(), heard.end());
    return out;
}

struct Case {
    const char* name;
    int codec;
    Loss loss;
    unsigned seed;       // of the speech recorded; the microphone's is 1
    std::size_t shifted; // samples the envelope of the speech recorded is moved
    bool heard;
};

TEST(RoundTripHeard, ALossPassesAndAnotherSignalFails) {
    const Case cases[] = {
        {"GSM, clean", 0, Loss::None, 1, 0, true},
        {"GSM, 400 ms lost before the coder", 0, Loss::BeforeCoder, 1, 0, true},
        {"GSM, 400 ms lost after the coder", 0, Loss::AfterCoder, 1, 0, true},
        {"GSM, the speech with its envelope moved by 150 ms", 0, Loss::None, 1, 1200, false},
        {"GSM, the moved speech after a loss", 0, Loss::BeforeCoder, 1, 1200, false},
        {"GSM, other speech", 0, Loss::None, 2, 0, false},
        {"A-law, clean", 1, Loss::None, 1, 0, true},
        {"A-law, 400 ms lost", 1, Loss::BeforeCoder, 1, 0, true},
        {"A-law, the speech with its envelope moved by 150 ms", 1, Loss::None, 1, 1200, false},
        {"A-law, other speech", 1, Loss::None, 2, 0, false},
    };
    const auto mic = Speech(6 * kSecond, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = c.codec == 0 ? GsmRoundTrip(mic) : ALawRoundTrip(mic);
        const auto recorded = Recording(c.codec, Speech(6 * kSecond, c.seed, c.shifted), c.loss);
        // The stretch before the loss is too short to count: what passes is heard after it.
        const std::size_t got = RoundTripHeard(c.codec, recorded, want);
        if (c.heard)
            EXPECT_GE(got, 2 * kSecond);
        else
            EXPECT_EQ(got, 0u);
    }
}

} // namespace
