/*
 * Builds 8 kHz test tones and measures recordings against them. Listen and LoudSecondOf judge how
 * much of a signal lies at one frequency, over the whole range or block by block. ExactStretches
 * and CloseStretches find the parts of a recording that follow a known signal: the first matches
 * 8-sample hash keys and extends each match sample by sample, the second places anchor windows by
 * FFT cross-correlation (BestFit) and grows them block by block while each block stays within an
 * SNR. Covered sums the lengths those two return.
 */
#include "Signals.h"

#include "platform/WaveFile.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <utility>

namespace testsupport {

// Sample i is amplitude * sin(2π·hz·i/8000), truncated toward zero by the cast.
std::vector<std::int16_t> Tone(std::size_t n, double hz, double amplitude) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 8000.0));
    return v;
}

Heard Listen(const std::vector<std::int16_t>& s, double hz, std::size_t from) {
    Heard h;
    double total = 0, s1 = 0, s2 = 0;
    // Goertzel coefficient k = 2cos(ω) for ω = 2π·hz/8000; each sample then costs one multiply in
    // the recurrence s0 = x + k·s1 − s2.
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 8000.0);
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); ++i, ++n) {
        h.peak = std::max(h.peak, std::abs(static_cast<int>(s[i])));
        total += static_cast<double>(s[i]) * s[i];
        double s0 = s[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // An empty range or an all-zero signal keeps toneShare at 0 instead of dividing by zero; peak
    // is still reported.
    if (n == 0 || total == 0) return h;
    // s1² + s2² − k·s1·s2 is |X(hz)|², and scaling by 2/n turns it into the energy of a sinusoid
    // at hz. A pure tone of amplitude A over n samples has total ≈ n·A²/2 and tone ≈ (n·A/2)²·2/n
    // = n·A²/2, so its share is ≈ 1.
    double tone = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / static_cast<double>(n);
    h.toneShare = tone / total;
    return h;
}

bool LoudSecondOf(const std::vector<std::int16_t>& s, double hz, double amplitude,
                  std::size_t from) {
    std::size_t run = 0;
    // Steps through whole 160-sample (20 ms) blocks; a shorter tail is never examined.
    for (std::size_t at = from; at + 160 <= s.size(); at += 160) {
        double re = 0, im = 0, power = 0;
        for (std::size_t i = 0; i < 160; ++i) {
            double v = s[at + i], w = 2 * std::numbers::pi * hz * static_cast<double>(i) / 8000.0;
            re += v * std::cos(w);
            im += v * std::sin(w);
            power += v * v;
        }
        // The power of the block's part at hz, and that of a tone at half the level.
        double tonal = 2 * (re * re + im * im) / 160;
        // A tone at half the amplitude has mean power (A/2)²/2, so 160·A²/8 over a block. With A =
        // 8000 that is 1.28e9.
        double half = 160 * (amplitude * amplitude / 4 / 2);
        // A block counts only if 80 % of its power lies at hz and that power is loud enough; any
        // failing block resets the run to zero.
        run = tonal >= 0.8 * power && tonal >= half ? run + 1 : 0;
        // 50 consecutive 20 ms blocks make one second.
        if (run >= 50) return true;
    }
    return false;
}

namespace {

// 160 samples are 20 ms at 8 kHz, the same length as a GSM frame.
constexpr std::size_t kBlock = 160;

using Spectrum = std::vector<std::complex<double>>;

// In place, radix 2; the size is a power of two.
void Fft(Spectrum& a, bool inverse) {
    const std::size_t n = a.size();
    // Bit-reversal permutation: j holds i with its bits reversed, advanced by clearing top bits
    // and carrying downward.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Each stage merges pairs of half-length transforms; the forward transform uses the negative
    // angle.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
                auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    // Scaling by 1/n makes a forward transform followed by an inverse one return the input.
    if (inverse)
        for (auto& x : a)
            x /= static_cast<double>(n);
}

// The index into want where window fits best, by the least squared error (cross-correlation
// through the spectrum of want, taken once).
class BestFit {
  public:
    // Zero-pads to a power of two at least want.size() + window, so the circular correlation does
    // not wrap at any p with p + window ≤ want.size(). For example, want of 8000 samples and a
    // window of 1920 give fSize 16384.
    BestFit(const std::vector<std::int16_t>& want, std::size_t window) : fWindow(window) {
        fSize = 1;
        while (fSize < want.size() + window)
            fSize <<= 1;
        fWant.assign(fSize, 0);
        for (std::size_t i = 0; i < want.size(); ++i)
            fWant[i] = want[i];
        Fft(fWant, false);
        // Prefix sums of squared samples: the energy of want[p, p + window) is fEnergy[p + window]
        // − fEnergy[p], found in constant time.
        fEnergy.assign(want.size() + 1, 0);
        for (std::size_t i = 0; i < want.size(); ++i)
            fEnergy[i + 1] = fEnergy[i] + double(want[i]) * want[i];
        fLength = want.size();
    }

    std::size_t operator()(const std::int16_t* window) const {
        Spectrum w(fSize, 0);
        for (std::size_t i = 0; i < fWindow; ++i)
            w[i] = window[i];
        Fft(w, false);
        for (std::size_t i = 0; i < fSize; ++i)
            w[i] = fWant[i] * std::conj(w[i]);
        Fft(w, true);
        // The error at p is the window's energy - 2 * corr(p) + want's energy there.
        std::size_t best = 0;
        double bestScore = -1e300;
        for (std::size_t p = 0; p + fWindow <= fLength; ++p) {
            // The window's own energy is the same for every p, so maximising 2·corr − energy(want)
            // minimises the squared error. The strict > keeps the earliest p on ties.
            double score = 2 * w[p].real() - (fEnergy[p + fWindow] - fEnergy[p]);
            if (score > bestScore) bestScore = score, best = p;
        }
        return best;
    }

  private:
    std::size_t fWindow, fSize = 1, fLength = 0;
    Spectrum fWant;
    std::vector<double> fEnergy;
};

// Compares one 160-sample block: the energy of want must be at least the error energy times
// 10^(minSnr/10), so a tenth at 10 dB. A silent want block never passes.
bool Close(const std::int16_t* got, const std::int16_t* want, double minSnr) {
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        double d = double(got[i]) - want[i];
        signal += double(want[i]) * want[i];
        noise += d * d;
    }
    return signal > 0 && signal >= noise * std::pow(10.0, minSnr / 10);
}

} // namespace

std::vector<Stretch> ExactStretches(const std::vector<std::int16_t>& recorded,
                                    const std::vector<std::int16_t>& want, std::size_t minRun) {
    std::vector<Stretch> out;
    constexpr std::size_t kKey = 8;
    // With minRun below 16 the anchor step minRun / 2 would be shorter than the 8-sample key; a
    // want shorter than minRun cannot hold a run. Both cases return no stretches.
    if (minRun < 2 * kKey || want.size() < minRun) return out;
    // FNV-1a style 64-bit hash over the 8 samples read as unsigned 16-bit values.
    auto key = [](const std::int16_t* p) {
        std::uint64_t k = 1469598103934665603ull;
        for (std::size_t i = 0; i < kKey; ++i)
            k = (k ^ static_cast<std::uint16_t>(p[i])) * 1099511628211ull;
        return k;
    };
    // Sorted (key, position) pairs, so lower_bound reaches every position in want that shares a
    // key, including repeats.
    std::vector<std::pair<std::uint64_t, std::size_t>> index;
    for (std::size_t p = 0; p + kKey <= want.size(); ++p)
        index.emplace_back(key(want.data() + p), p);
    std::sort(index.begin(), index.end());
    // Any run of minRun samples holds a whole anchor of minRun / 2 at a multiple of it.
    const std::size_t step = minRun / 2;
    for (std::size_t a = 0; a + kKey <= recorded.size(); a += step) {
        auto k = key(recorded.data() + a);
        Stretch best;
        for (auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(k, 0ul));
             it != index.end() && it->first == k; ++it) {
            std::size_t p = it->second, back = 0, ahead = 0;
            // Extends the match backward and forward from the shared key to measure the whole
            // equal run; the longest run among all candidates wins.
            while (back < a && back < p && recorded[a - back - 1] == want[p - back - 1])
                ++back;
            while (a + ahead < recorded.size() && p + ahead < want.size() &&
                   recorded[a + ahead] == want[p + ahead])
                ++ahead;
            if (back + ahead > best.length)
                best = {a - back, static_cast<std::ptrdiff_t>(a) - static_cast<std::ptrdiff_t>(p),
                        back + ahead};
        }
        // A run must hold its anchor itself: a key shared by chance proves nothing.
        if (best.length >= minRun && best.at + best.length > a) {
            out.push_back(best);
            // On from the first anchor past it: one sample follows one offset at a time.
            a = (best.at + best.length + step - 1) / step * step - step;
        }
    }
    return out;
}

std::vector<Stretch> CloseStretches(const std::vector<std::int16_t>& recorded,
                                    const std::vector<std::int16_t>& want, std::size_t minBlocks,
                                    double minSnr) {
    std::vector<Stretch> out;
    // Any run of minBlocks blocks holds a whole anchor of half as many at a multiple of it.
    const std::size_t anchor = std::max<std::size_t>(1, minBlocks / 2);
    const std::size_t window = anchor * kBlock, blocks = recorded.size() / kBlock;
    // A want shorter than one window cannot be fitted at all.
    if (minBlocks == 0 || want.size() < window) return out;
    BestFit fit(want, window);
    for (std::size_t b = 0; (b + anchor) * kBlock <= recorded.size(); b += anchor) {
        const std::int16_t* at = recorded.data() + b * kBlock;
        // An all-zero window would fit anywhere, so it is skipped.
        if (std::all_of(at, at + window, [](std::int16_t v) { return v == 0; })) continue;
        // The best position is only a candidate; fits(b) below must confirm that the anchor's
        // first block really is close.
        std::size_t p = fit(at);
        std::ptrdiff_t offset =
            static_cast<std::ptrdiff_t>(b * kBlock) - static_cast<std::ptrdiff_t>(p);
        auto fits = [&](std::size_t block) {
            // A block's place in want is its place in the recording minus offset; blocks that
            // would fall outside want fail.
            std::ptrdiff_t w = static_cast<std::ptrdiff_t>(block * kBlock) - offset;
            return w >= 0 && static_cast<std::size_t>(w) + kBlock <= want.size() &&
                   Close(recorded.data() + block * kBlock, want.data() + w, minSnr);
        };
        if (!fits(b)) continue;
        std::size_t from = b, to = b + 1;
        // Grows the stretch in both directions at this one offset until a block fails.
        while (from > 0 && fits(from - 1))
            --from;
        while (to < blocks && fits(to))
            ++to;
        if (to - from < minBlocks) continue;
        out.push_back({from * kBlock, offset, (to - from) * kBlock});
        // The same jump as in ExactStretches: the next anchor starts at the first multiple of
        // anchor at or past to.
        b = (to + anchor - 1) / anchor * anchor - anchor;
    }
    return out;
}

std::size_t Covered(const std::vector<Stretch>& stretches) {
    std::size_t n = 0;
    for (const auto& s : stretches)
        n += s.length;
    return n;
}

std::vector<std::int16_t> WavSamples(const std::string& path) {
    std::vector<std::int16_t> s;
    platform::ReadWav(path, s, nullptr);
    return s;
}

} // namespace testsupport
