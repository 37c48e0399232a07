// Outside bytes that reach the audio code: a WAV file given as the microphone, GSM frames and
// blocks of any content, and A-law payloads of any length.
#include "platform/WaveFile.h"
#include "telephony/g711a.h"
#include "telephony/msgsm.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::int16_t> samples;
    std::string why;
    if (!platform::ParseWav(bytes, samples, &why) && why.empty()) std::abort();

    if (size >= kGsmBlockBytes) {
        std::uint8_t frames[66], back[65];
        Wav49ToGsm(data, frames);
        GsmToWav49(frames, back);
        if (std::memcmp(back, data, kGsmBlockBytes) != 0) std::abort();
    }
    if (size >= 2 * kGsmFrameBytes) {
        std::uint8_t block[65], frames[66];
        GsmToWav49(data, block);
        Wav49ToGsm(block, frames);
        for (std::size_t i = 0; i < 66; ++i) {
            std::uint8_t want =
                (i % 33 == 0) ? static_cast<std::uint8_t>(0xD0 | (data[i] & 0x0F)) : data[i];
            if (frames[i] != want) std::abort();
        }
    }
    std::string pcm = ALawToPCM(bytes);
    if (!pcm.empty() && PCMToALaw(pcm).size() != (pcm.size() % 160 == 0 ? size : 0)) std::abort();
    return 0;
}
