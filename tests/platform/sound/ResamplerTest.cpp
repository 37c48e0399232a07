// Conversion between a sound device's own rate and 8 kHz, with sox as the oracle: sox makes
// the tones and measures what comes out.
#include "platform/Resampler.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

using platform::Resampler;

namespace {

class SoxOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::HaveCommand("sox")) GTEST_SKIP() << "sox is missing";
    }
    static std::vector<std::string> Raw(int rate) {
        return {"-t", "raw", "-r", std::to_string(rate), "-b", "16", "-e", "signed-integer",
                "-c", "1"};
    }
    std::string Sox(std::vector<std::string> args) {
        args.insert(args.begin(), "sox");
        testsupport::Process p(args, dir.file("sox.log"));
        EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.log();
        return p.log();
    }
    // One second of a sine of Hz at half of full scale.
    std::vector<std::int16_t> Tone(int rate, int hz) {
        std::vector<std::string> a = {"-n"};
        for (auto& x : Raw(rate))
            a.push_back(x);
        for (std::string x :
             {dir.file("tone.raw"), std::string("synth"), std::string("1"), std::string("sine"),
              std::to_string(hz), std::string("vol"), std::string("0.5")})
            a.push_back(x);
        Sox(a);
        std::string bytes = testsupport::ReadFile(dir.file("tone.raw"));
        std::vector<std::int16_t> s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }
    struct Measure {
        double rms = -1, hz = -1;
    };
    // The RMS level and the rough frequency of Samples at Rate, leaving out the first and
    // last 100 ms where the filter settles; Effects (such as a high-pass) apply first.
    Measure Stat(const std::vector<std::int16_t>& Samples, int Rate,
                 std::vector<std::string> Effects = {}) {
        testsupport::WriteFile(
            dir.file("m.raw"),
            std::string(reinterpret_cast<const char*>(Samples.data()), Samples.size() * 2));
        std::vector<std::string> a = Raw(Rate);
        a.push_back(dir.file("m.raw"));
        a.push_back("-n");
        for (auto& e : Effects)
            a.push_back(e);
        double seconds = static_cast<double>(Samples.size()) / Rate;
        for (std::string x : {std::string("trim"), std::string("0.1"),
                              std::to_string(seconds - 0.2), std::string("stat")})
            a.push_back(x);
        std::string out = Sox(a);
        Measure m;
        m.rms = Field(out, "RMS     amplitude:");
        m.hz = Field(out, "Rough   frequency:");
        EXPECT_GE(m.rms, 0) << out;
        return m;
    }
    // The number after Name in sox's statistics; -1 when it is not there.
    static double Field(const std::string& Stats, const std::string& Name) {
        auto at = Stats.find(Name);
        if (at == std::string::npos) return -1;
        return std::strtod(Stats.c_str() + at + Name.size(), nullptr);
    }
    // Runs a whole signal through in pieces of varying size, as a device's callback hands
    // them over.
    static std::vector<std::int16_t> Convert(Resampler& r, const std::vector<std::int16_t>& In) {
        static const std::size_t kPieces[] = {80, 441, 1, 512, 960, 37};
        std::vector<std::int16_t> out;
        std::size_t at = 0;
        for (std::size_t i = 0; at < In.size(); ++i) {
            std::size_t n = std::min(kPieces[i % std::size(kPieces)], In.size() - at);
            r.Run(In.data() + at, n, out);
            at += n;
        }
        return out;
    }
    static double Db(double level, double reference) {
        return 20 * std::log10(std::max(level, 1e-9) / reference);
    }
    testsupport::TempDir dir;
};

} // namespace

// Down to 8 kHz: a tone the lower rate cannot carry is filtered out instead of folding back
// as an alias into the speech band; a tone inside the band keeps its level and pitch.
TEST_F(SoxOracle, DownToEightKilohertzRemovesWhatCannotBeCarriedAndKeepsTheBand) {
    struct Case {
        int rate, hz;
        bool passes;
    };
    const Case cases[] = {
        {48000, 6000, false}, {44100, 5000, false}, {48000, 4500, false},
        {48000, 1000, true},  {44100, 1000, true},  {48000, 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz device, " + std::to_string(c.hz) + " Hz tone");
        auto tone = Tone(c.rate, c.hz);
        Resampler r(c.rate, 8000);
        ASSERT_TRUE(r.ok());
        auto out = Convert(r, tone);
        // One second in, one second out, short only by the filter's delay (a few ms).
        EXPECT_LE(out.size(), 8000u);
        EXPECT_GE(out.size(), 7800u);
        double in = Stat(tone, c.rate).rms;
        Measure m = Stat(out, 8000);
        if (c.passes) {
            EXPECT_NEAR(Db(m.rms, in), 0, 0.5);
            EXPECT_NEAR(m.hz, Stat(Tone(8000, c.hz), 8000).hz, c.hz * 0.01) << "pitch";
        } else {
            EXPECT_LT(Db(m.rms, in), -60) << "alias level";
        }
    }
}

// Up to a device's rate and back: speech keeps its level and pitch, and the device gets no
// images of it above the 8 kHz band.
TEST_F(SoxOracle, UpFromEightKilohertzAndBackKeepsAToneWithoutImages) {
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz device");
        auto tone = Tone(8000, 1000);
        Resampler up(8000, rate), down(rate, 8000);
        auto high = Convert(up, tone);
        EXPECT_LE(high.size(), static_cast<std::size_t>(rate));
        EXPECT_GE(high.size(), static_cast<std::size_t>(rate) * 95 / 100);
        Measure in = Stat(tone, 8000);
        Measure m = Stat(high, rate);
        EXPECT_NEAR(Db(m.rms, in.rms), 0, 0.5);
        EXPECT_NEAR(m.hz, Stat(Tone(rate, 1000), rate).hz, 10) << "pitch";
        // Everything above 4.5 kHz is an image.
        EXPECT_LT(Db(Stat(high, rate, {"sinc", "4500"}).rms, in.rms), -60) << "image level";
        auto back = Convert(down, high);
        m = Stat(back, 8000);
        EXPECT_NEAR(Db(m.rms, in.rms), 0, 0.5);
        EXPECT_NEAR(m.hz, in.hz, 10) << "pitch";
    }
}
