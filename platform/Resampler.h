#pragma once
// Sample-rate conversion between the 8 kHz of the audio paths and a sound device that runs
// at a rate of its own. The conversion filters what the lower rate cannot carry, so a tone
// above 4 kHz from a 48 kHz microphone is removed instead of folding back into the speech
// band, and upsampled speech carries no images above it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class Resampler {
  public:
    Resampler(double From, double To);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when the converter could not be made; Run then gives nothing.
    bool ok() const { return fState != nullptr; }
    // Converts the next piece of one stream and appends the result to Out. The filter keeps
    // its state from piece to piece, so pieces of any size join seamlessly; its delay makes
    // the first samples come out a little after the first ones went in.
    void Run(const std::int16_t* In, std::size_t Count, std::vector<std::int16_t>& Out);

  private:
    void* fState = nullptr; // the library's converter
    double fRatio;
};

} // namespace platform
