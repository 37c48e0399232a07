#pragma once
// What a recording of a call carries: a tone of a known frequency, and how much of the
// signal's power lies at it, so that a test tells the far end's signal from its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// n samples at 8 kHz of a sine of hz with the given amplitude.
std::vector<std::int16_t> Tone(std::size_t n, double hz, double amplitude = 8000);

struct Heard {
    int peak = 0;
    double toneShare = 0; // of the signal's power, what lies at the tone's frequency
};

// The loudest sample and the share of the power at hz (Goertzel), from sample from on.
Heard Listen(const std::vector<std::int16_t>& samples, double hz, std::size_t from = 0);

// The samples of a WAV file; empty when it cannot be read (yet).
std::vector<std::int16_t> WavSamples(const std::string& path);

} // namespace testsupport
