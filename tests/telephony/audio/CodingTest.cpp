// The conversions of the audio paths against independent implementations: spandsp's A-law and
// its GSM 06.10 packings, and libgsm's own coding.
#include "telephony/g711a.h"
#include "telephony/msgsm.h"

#include <gsm.h>
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Narrows each value to a byte by truncation, so a test can list bytes as int literals; a value
// above 255 would wrap rather than fail.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> r;
    for (int x : v)
        r.push_back(static_cast<std::uint8_t>(x));
    return r;
}

// Copies the samples' memory as native-endian bytes, two per sample, so 80 samples give the 160
// bytes that one PCMToALaw piece takes.
std::string Pcm(const std::vector<std::int16_t>& s) {
    std::string out(s.size() * 2, '\0');
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

} // namespace

// ---- A-law -------------------------------------------------------------------------------

TEST(ALaw, DecodingEqualsSpandspForAllCodes) {
    // Walks all 256 codes; the streamed code names any code whose decoding differs.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(ALawToLinear(static_cast<std::uint8_t>(c)),
                  alaw_to_linear(static_cast<std::uint8_t>(c)))
            << c;
}

TEST(ALaw, EncoderDiffersFromSpandspOnlyByItsRoundingOfNegativeSamples) {
    // Negative samples lose 8 before the magnitude is cut (spandsp's loses 1), so ours equals
    // spandsp's of a sample 7 nearer zero, and positive samples agree exactly.
    int differ = 0;
    // An int counter is used because an int16_t counter could never pass 32767 and the loop would
    // not end.
    for (int x = -32768; x <= 32767; ++x) {
        auto s = static_cast<std::int16_t>(x);
        std::uint8_t ours = LinearToALaw(s);
        // The min keeps a shifted negative sample negative: -3 becomes min(4, -1) = -1, and -30
        // becomes -23, so both are still compared on spandsp's negative side.
        std::uint8_t want = x >= 0 ? linear_to_alaw(x) : linear_to_alaw(std::min(x + 7, -1));
        ASSERT_EQ(ours, want) << x;
        // Counts the samples where ours and spandsp's plain encoding differ; the check below needs
        // at least one, so the test fails if the two encoders became identical.
        differ += ours != linear_to_alaw(x);
    }
    EXPECT_GT(differ, 0);
}

TEST(ALaw, ExamplesOfTheServiceRule) {
    struct Case {
        std::int16_t in;
        std::uint8_t out;
    };
    // -23 and -1 share a code while -24 does not: by the rule above, -23 codes as spandsp's -16
    // and -24 as spandsp's -17.
    const Case enc[] = {{0, 0xD5},   {15, 0xD5},    {-1, 0x55},    {-23, 0x55},
                        {-24, 0x54}, {32767, 0xAA}, {-32768, 0x2A}};
    for (auto c : enc)
        EXPECT_EQ(LinearToALaw(c.in), c.out) << c.in;
    // These pairs run the other way: `out` is the code and `in` is the sample it must decode to.
    const Case dec[] = {{8, 0xD5}, {-8, 0x55}, {32256, 0xAA}, {-32256, 0x2A}};
    for (auto c : dec)
        EXPECT_EQ(ALawToLinear(c.out), c.in) << int(c.out);
}

TEST(ALaw, BlockRoutinesTakeOnlyWholePieces) {
    struct Case {
        std::size_t pcmBytes, alawBytes;
    };
    // PCM to A-law needs multiples of 160 bytes; A-law to PCM multiples of 80.
    const Case cases[] = {{320, 160}, {160, 80}, {319, 0}, {0, 0}, {480, 240}};
    // 319 bytes hold one whole 160-byte piece yet give nothing, so a length that is not a multiple
    // is refused whole, not cut down to its whole pieces.
    for (auto c : cases)
        EXPECT_EQ(PCMToALaw(std::string(c.pcmBytes, '\x01')).size(), c.alawBytes) << c.pcmBytes;
    EXPECT_EQ(ALawToPCM(std::string(80, '\xD5')).size(), 160u);
    // The same rule holds for decoding: 100 is not a multiple of 80, so the result is empty.
    EXPECT_TRUE(ALawToPCM(std::string(100, '\xD5')).empty());
    std::vector<std::int16_t> s{1000, -1000, 5, -5};
    // Pads to 80 samples (160 bytes), exactly one piece, keeping the four leading samples of both
    // signs.
    s.resize(80, 300);
    std::string a = PCMToALaw(Pcm(s));
    std::string back = ALawToPCM(a);
    ASSERT_EQ(back.size(), 160u);
    for (std::size_t i = 0; i < 80; ++i) {
        std::int16_t v;
        // memcpy avoids a misaligned int16 read from the string's buffer.
        std::memcpy(&v, back.data() + 2 * i, 2);
        EXPECT_EQ(v, alaw_to_linear(static_cast<std::uint8_t>(a[i])));
    }
}

TEST(Dtmf, KeyTonesAreTheQ23PairsAndOtherKeysGiveNone) {
    // Goertzel power at the expected pair against the other grid frequencies.
    auto power = [](const std::string& pcm, double f) {
        // Goertzel coefficient k = 2cos(2πf/8000) for the 8000 Hz sample rate; s1 and s2 carry the
        // last two filter states.
        double s1 = 0, s2 = 0, k = 2 * std::cos(2 * M_PI * f / 8000);
        for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
            std::int16_t v;
            std::memcpy(&v, pcm.data() + 2 * i, 2);
            double s0 = v + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of the filter output at f, formed from the final two states.
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    const double grid[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    struct Case {
        int key;
        double f1, f2;
    };
    const Case cases[] = {{5, 770, 1336},  {0, 941, 1336},  {10, 941, 1209},
                          {11, 941, 1477}, {15, 941, 1633}, {1, 697, 1209}};
    for (auto c : cases) {
        std::string t = GenerateDTMF(c.key);
        // 480 bytes is 240 samples, 30 ms at 8000 Hz.
        ASSERT_EQ(t.size(), 480u);
        double p1 = power(t, c.f1), p2 = power(t, c.f2);
        for (double f : grid)
            if (f != c.f1 && f != c.f2) {
                // Each of the key's two frequencies must carry more than four times the power at
                // every other grid frequency.
                EXPECT_GT(p1, 4 * power(t, f)) << c.key << " " << f;
                EXPECT_GT(p2, 4 * power(t, f)) << c.key << " " << f;
            }
        std::int16_t s1;
        // Reads sample 1 (bytes 2 and 3) because sample 0 is sin(0) = 0 for both tones; each tone
        // has amplitude 0.45 of full scale, so their sum stays within 0.9 of 32767.
        std::memcpy(&s1, t.data() + 2, 2);
        EXPECT_EQ(
            s1, std::lround(32767 * 0.45 *
                            (std::sin(2 * M_PI * c.f1 / 8000) + std::sin(2 * M_PI * c.f2 / 8000))));
    }
    // Keys outside 0 to 15 give no tone.
    EXPECT_TRUE(GenerateDTMF(16).empty());
    EXPECT_TRUE(GenerateDTMF(-1).empty());
}

// ---- GSM repacking -----------------------------------------------------------------------

TEST(GsmRepack, ExamplesOfBothPackings) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frames; // 66 bytes
        std::vector<std::uint8_t> block;  // 65 bytes
    };
    // Builds two 33-byte frames filled with `fill`, then sets each frame's first byte to 0xD in
    // the high nibble and fill's low nibble, so an all-ones fill gives 0xDF; `head` then
    // overwrites the start of the first frame.
    auto frames = [](std::vector<std::uint8_t> head, int fill) {
        std::vector<std::uint8_t> f(66, static_cast<std::uint8_t>(fill));
        f[0] = f[33] = static_cast<std::uint8_t>(0xD0 | (fill & 0x0F));
        for (std::size_t i = 0; i < head.size(); ++i)
            f[i] = head[i];
        return f;
    };
    auto block = [](std::vector<std::uint8_t> head, int fill) {
        std::vector<std::uint8_t> b(65, static_cast<std::uint8_t>(fill));
        for (std::size_t i = 0; i < head.size(); ++i)
            b[i] = head[i];
        return b;
    };
    const Case cases[] = {
        {"all zero", frames({}, 0), block({}, 0)},
        {"all ones", frames({}, 0xFF), block({}, 0xFF)},
        {"LARc1 = 1", frames(Bytes({0xD0, 0x40}), 0), block(Bytes({0x01}), 0)},
        {"Nc of subframe 1 = 64", frames(Bytes({0xD0, 0, 0, 0, 0, 0x80}), 0),
         block(Bytes({0, 0, 0, 0, 0, 0x04}), 0)},
    };
    for (const auto& c : cases) {
        std::uint8_t b[65], f[66];
        GsmToWav49(c.frames.data(), b);
        EXPECT_EQ(std::vector<std::uint8_t>(b, b + 65), c.block) << c.what;
        Wav49ToGsm(c.block.data(), f);
        EXPECT_EQ(std::vector<std::uint8_t>(f, f + 66), c.frames) << c.what;
    }
    // A signature other than 0xD converts as if it were, and comes back as 0xD.
    auto odd = frames(Bytes({0x30, 0x40}), 0);
    std::uint8_t b[65], f[66];
    GsmToWav49(odd.data(), b);
    EXPECT_EQ(b[0], 0x01);
    Wav49ToGsm(b, f);
    EXPECT_EQ(f[0], 0xD0);
    EXPECT_EQ(f[1], 0x40);
}

TEST(GsmRepack, RandomBlocksAndFramesAgreeWithSpandspPackings) {
    // A fixed seed makes a failing round repeat with the same bytes.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        // Block to frames.
        std::uint8_t block[65];
        for (auto& x : block)
            x = static_cast<std::uint8_t>(byte(rng));
        // A 65-byte block carries two frames, so spandsp unpacks it into fr[0] and fr[1].
        gsm0610_frame_t fr[2];
        gsm0610_unpack_wav49(fr, block);
        std::uint8_t want[66], got[66];
        gsm0610_pack_voip(want, &fr[0]);
        gsm0610_pack_voip(want + 33, &fr[1]);
        Wav49ToGsm(block, got);
        ASSERT_EQ(std::memcmp(want, got, 66), 0) << "round " << round;
        // And back: bit for bit, the last pulses of the first frame included.
        std::uint8_t again[65];
        GsmToWav49(got, again);
        // Repacking the frames must reproduce the random block exactly, whatever its bits.
        ASSERT_EQ(std::memcmp(again, block, 65), 0) << "round " << round;

        // Frames to block, with the parameters checked one by one.
        std::uint8_t frames[66];
        for (auto& x : frames)
            x = static_cast<std::uint8_t>(byte(rng));
        gsm0610_unpack_voip(&fr[0], frames);
        gsm0610_unpack_voip(&fr[1], frames + 33);
        std::uint8_t wantBlock[65], gotBlock[65];
        gsm0610_pack_wav49(wantBlock, fr);
        GsmToWav49(frames, gotBlock);
        ASSERT_EQ(std::memcmp(wantBlock, gotBlock, 65), 0) << "round " << round;
        // 76 parameters: 8 LARc values, then 4 subframes of 17 (Nc, bc, Mc, xmaxc and 13 xMc), 8 +
        // 4 × 17 = 76.
        std::uint8_t params[76];
        GsmUnpack(frames, params);
        const std::int16_t* flat[] = {fr[0].LARc,     fr[0].LARc + 1, fr[0].LARc + 2,
                                      fr[0].LARc + 3, fr[0].LARc + 4, fr[0].LARc + 5,
                                      fr[0].LARc + 6, fr[0].LARc + 7};
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(params[i], *flat[i]);
        for (int sub = 0; sub < 4; ++sub) {
            // Subframe sub starts at 8 + 17 × sub, after the LARc values.
            const std::uint8_t* p = params + 8 + 17 * sub;
            ASSERT_EQ(p[0], fr[0].Nc[sub]);
            ASSERT_EQ(p[1], fr[0].bc[sub]);
            ASSERT_EQ(p[2], fr[0].Mc[sub]);
            ASSERT_EQ(p[3], fr[0].xmaxc[sub]);
            for (int k = 0; k < 13; ++k)
                ASSERT_EQ(p[4 + k], fr[0].xMc[sub][k]);
        }
        std::uint8_t packed[33];
        // GsmPack packs only these parameters of the first frame, so it is compared with spandsp's
        // packing of fr[0] alone.
        GsmPack(params, packed);
        std::uint8_t voip[33];
        gsm0610_pack_voip(voip, &fr[0]);
        ASSERT_EQ(std::memcmp(packed, voip, 33), 0);
    }
}

TEST(GsmRepack, LibgsmWav49CodingRepackedEqualsItsPlainCodingBitForBit) {
    // Two fresh coders, only the first in WAV49 mode, fed the same samples.
    gsm wav = gsm_create(), plain = gsm_create();
    int one = 1;
    gsm_option(wav, GSM_OPT_WAV49, &one);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 900);
    // 50 blocks, each of two 160-sample frames.
    std::vector<gsm_signal> s(320 * 50);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<gsm_signal>(std::clamp(
            7000 * std::sin(0.031 * double(i)) * std::sin(0.0007 * double(i)) + noise(rng),
            -32768.0, 32767.0));
    for (std::size_t b = 0; b < 50; ++b) {
        std::uint8_t block[65], frames[66], want[66];
        gsm_encode(wav, s.data() + 320 * b, block);
        // The second call writes from byte 32, so the two calls together fill the 65-byte block.
        gsm_encode(wav, s.data() + 320 * b + 160, block + 32);
        gsm_encode(plain, s.data() + 320 * b, want);
        gsm_encode(plain, s.data() + 320 * b + 160, want + 33);
        Wav49ToGsm(block, frames);
        // With both coders started fresh on the same input, repacking the WAV49 block must give
        // the plain coder's two frames bit for bit.
        ASSERT_EQ(std::memcmp(frames, want, 66), 0) << "block " << b;
    }
    gsm_destroy(wav);
    gsm_destroy(plain);
}
