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

// A whole second of 20 ms blocks from sample from on, each nearly all at hz and at least half
// as loud as a tone of the given amplitude: a ringback, another tone or a faint leak does not
// pass.
bool LoudSecondOf(const std::vector<std::int16_t>& samples, double hz, double amplitude,
                  std::size_t from = 0);

// A stretch of a recording that follows a known signal: recorded[at, at + length) against
// want[at - offset, at - offset + length). A loaded machine drops audio now and then, so the
// offset moves from one stretch to the next.
struct Stretch {
    std::size_t at = 0;
    std::ptrdiff_t offset = 0;
    std::size_t length = 0;
};

// Stretches of at least minRun samples that equal want sample for sample (a codec that keeps
// no state decodes to the very round trip again after a loss).
std::vector<Stretch> ExactStretches(const std::vector<std::int16_t>& recorded,
                                    const std::vector<std::int16_t>& want, std::size_t minRun);

// Stretches of at least minBlocks 20 ms blocks that follow want at one offset, each block
// within minSnr dB of it. A codec with state never decodes to the exact round trip again after
// a loss, but stays close to it; another signal does not, not even the same voice with its
// envelope moved, at the offset that suits it best.
std::vector<Stretch> CloseStretches(const std::vector<std::int16_t>& recorded,
                                    const std::vector<std::int16_t>& want, std::size_t minBlocks,
                                    double minSnr);

// The samples that the stretches cover in all.
std::size_t Covered(const std::vector<Stretch>& stretches);

} // namespace testsupport
