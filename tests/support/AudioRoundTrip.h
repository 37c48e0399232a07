#pragma once
// What a call's far end should hear of a microphone: a speech-like test signal and the codec
// round trips it goes through. GSM by the reference library; A-law by the program's own
// encoder (it rounds negative samples as the common older encoder does, a step away from
// spandsp's at some values) and spandsp's decoder. Header-only: the tests that use it link
// libgsm, spandsp and the telephony room already.
#include "telephony/g711a.h"

#include <gsm.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

} // namespace testsupport
