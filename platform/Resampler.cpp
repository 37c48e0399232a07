#include "platform/Resampler.h"

#include <soxr.h>

#include <cmath>

namespace platform {

Resampler::Resampler(double From, double To) : fRatio(To / From) {
    // Integer samples in and out, undithered: the paths want the signal, not added noise.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    // A call cannot wait for a converter that gathers a long block before it gives anything
    // back: a minimum-phase filter of 16-bit precision and small transform blocks keep the
    // delay to a few milliseconds, with aliases still some 90 dB down.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 10;
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(From, To, 1, &error, &io, &quality, &runtime);
    if (error) {
        soxr_delete(s);
        s = nullptr;
    }
    fState = s;
}

Resampler::~Resampler() {
    soxr_delete(static_cast<soxr_t>(fState));
}

void Resampler::Run(const std::int16_t* In, std::size_t Count, std::vector<std::int16_t>& Out) {
    auto* s = static_cast<soxr_t>(fState);
    if (!s) return;
    static const std::int16_t kNone = 0; // a null input would end the stream
    if (!In) {
        In = &kNone;
        Count = 0;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::ceil(static_cast<double>(Count) * fRatio)) + 64;
    std::size_t used = 0;
    for (;;) {
        std::size_t at = Out.size(), took = 0, made = 0;
        Out.resize(at + room);
        soxr_error_t error =
            soxr_process(s, In + used, Count - used, &took, Out.data() + at, room, &made);
        Out.resize(at + made);
        used += took;
        // Done once every input sample is in and the converter had no more to give.
        if (error || (used == Count && made < room)) return;
    }
}

} // namespace platform
