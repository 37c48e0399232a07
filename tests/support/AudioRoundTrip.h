#pragma once
// What a call's far end should hear of a microphone: a speech-like test signal and the codec
// round trips it goes through. GSM by the reference library; A-law by the program's own
// encoder (it rounds negative samples as the common older encoder does, a step away from
// spandsp's at some values) and spandsp's decoder. Header-only: the tests that use it link
// libgsm, spandsp and the telephony room already.
#include "telephony/g711a.h"
#include "tests/support/Signals.h"

#include <gsm.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// A voice-like signal: a slow envelope over two partials. Phase moves the envelope, so that a
// recording does not begin in its silent trough.
inline std::vector<std::int16_t> Voice(std::size_t n, double Phase = 0) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i);
        v[i] = static_cast<std::int16_t>(7000 * std::sin(0.07 * t) * std::sin(0.0011 * t + Phase) +
                                         2000 * std::sin(0.41 * t));
    }
    return v;
}

// A voice-like signal that never repeats itself: a gliding pitch with two overtones under a
// syllable-like envelope, both drawn afresh every 125 ms from a seeded generator, so that no
// stretch of it resembles another stretch, nor the signal of another seed. (Voice is
// quasi-periodic: a long recording holds near copies of any of its stretches elsewhere.)
// envelopeShift moves the envelope that many samples against the pitch.
inline std::vector<std::int16_t> Speech(std::size_t n, unsigned seed,
                                        std::size_t envelopeShift = 0) {
    std::minstd_rand draw(seed);
    std::vector<double> pitch(n + envelopeShift), envelope(n + envelopeShift);
    double p = 150, pTarget = 150, e = 0.5, eTarget = 0.5;
    for (std::size_t i = 0; i < pitch.size(); ++i) {
        if (i % 1000 == 0) {
            pTarget = 100 + static_cast<double>(draw() % 150);
            eTarget = 0.2 + static_cast<double>(draw() % 80) / 100;
        }
        p += (pTarget - p) * 0.002;
        e += (eTarget - e) * 0.004;
        pitch[i] = p;
        envelope[i] = e;
    }
    std::vector<std::int16_t> v(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        phase += 2 * M_PI * pitch[i] / 8000;
        v[i] = static_cast<std::int16_t>(
            9000 * envelope[i + envelopeShift] *
            (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase)));
    }
    return v;
}

// Whole 20 ms frames coded and decoded by libgsm; a rest shorter than a frame is dropped.
inline std::vector<std::int16_t> GsmRoundTrip(const std::vector<std::int16_t>& in) {
    gsm enc = gsm_create(), dec = gsm_create();
    std::vector<std::int16_t> out(in.size() / 160 * 160);
    for (std::size_t i = 0; i + 160 <= in.size(); i += 160) {
        gsm_byte f[33];
        gsm_encode(enc, const_cast<gsm_signal*>(in.data() + i), f);
        gsm_decode(dec, f, out.data() + i);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    return out;
}

inline std::vector<std::int16_t> ALawRoundTrip(const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = alaw_to_linear(LinearToALaw(in[i]));
    return out;
}

// Where want begins in recorded, sample for sample; npos when nowhere.
inline std::size_t FindRun(const std::vector<std::int16_t>& recorded,
                           const std::vector<std::int16_t>& want) {
    if (want.empty() || recorded.size() < want.size()) return static_cast<std::size_t>(-1);
    for (std::size_t k = 0; k + want.size() <= recorded.size(); ++k)
        if (std::equal(want.begin(), want.end(), recorded.begin() + static_cast<std::ptrdiff_t>(k)))
            return k;
    return static_cast<std::size_t>(-1);
}

// How much of recorded is the codec's round trip of a microphone (want), in samples, counting
// only stretches long enough to tell it from chance. Nothing promises that a loaded machine
// loses no audio on the way, so stretches may sit at different offsets. A-law keeps no state:
// after a loss the far end hears the exact round trip again. GSM keeps state: after a loss it
// never again decodes to the exact round trip but stays close to it, block by block.
// codec: 0 GSM, 1 A-law.
inline std::size_t RoundTripHeard(int codec, const std::vector<std::int16_t>& recorded,
                                  const std::vector<std::int16_t>& want) {
    constexpr std::size_t kExactRun = 4000; // half a second
    constexpr std::size_t kCloseBlocks = 25;
    constexpr double kCloseSnr = 10; // dB
    return Covered(codec == 0 ? CloseStretches(recorded, want, kCloseBlocks, kCloseSnr)
                              : ExactStretches(recorded, want, kExactRun));
}

} // namespace testsupport
