#include "Signals.h"

#include "platform/WaveFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace testsupport {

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
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 8000.0);
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); ++i, ++n) {
        h.peak = std::max(h.peak, std::abs(static_cast<int>(s[i])));
        total += static_cast<double>(s[i]) * s[i];
        double s0 = s[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0 || total == 0) return h;
    double tone = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / static_cast<double>(n);
    h.toneShare = tone / total;
    return h;
}

std::vector<std::int16_t> WavSamples(const std::string& path) {
    std::vector<std::int16_t> s;
    platform::ReadWav(path, s, nullptr);
    return s;
}

} // namespace testsupport
