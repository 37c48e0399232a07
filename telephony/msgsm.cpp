/*
 * Moves GSM parameters between the 76-value array and the bit-packed RTP frame, most significant
 * bit first after the 4-bit signature. The 65-byte block conversions are left to the platform
 * routines.
 */
#include "telephony/msgsm.h"

namespace {

using platform::kGsmOffsets;
using platform::kGsmWidths;

// A parameter never spans more than two bytes (at most 7 bits), so two bytes are enough;
// the second is read only when it lies inside the buffer.
inline unsigned Load2BE(const std::uint8_t* p, std::size_t at, std::size_t size) {
    return (static_cast<unsigned>(p[at]) << 8) | (at + 1 < size ? p[at + 1] : 0u);
}

} // namespace

void GsmUnpack(const std::uint8_t* Frame, std::uint8_t* Params) {
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = 4 + kGsmOffsets[i];
        unsigned w = kGsmWidths[i];
        // A field starting at frame bit 13 with width 6, for example, reads bytes 1 and 2 and
        // shifts the pair right by 16 - 5 - 6 = 5.
        unsigned v = Load2BE(Frame, bit >> 3, kGsmFrameBytes) >> (16 - (bit & 7) - w);
        Params[i] = static_cast<std::uint8_t>(v & ((1u << w) - 1));
    }
}

void GsmPack(const std::uint8_t* Params, std::uint8_t* Frame) {
    // Cleared first because each field is ORed in.
    for (std::size_t i = 0; i < kGsmFrameBytes; ++i)
        Frame[i] = 0;
    Frame[0] = kGsmMagic << 4;
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = 4 + kGsmOffsets[i];
        unsigned w = kGsmWidths[i];
        unsigned v = (Params[i] & ((1u << w) - 1)) << (16 - (bit & 7) - w);
        std::size_t at = bit >> 3;
        Frame[at] = static_cast<std::uint8_t>(Frame[at] | (v >> 8));
        // The second byte is touched only when the field reaches into it.
        if (v & 0xFF) Frame[at + 1] = static_cast<std::uint8_t>(Frame[at + 1] | (v & 0xFF));
    }
}

void GsmToWav49(const std::uint8_t* Frames, std::uint8_t* Block) {
    platform::GsmFramesToBlock(Frames, Block);
}

void Wav49ToGsm(const std::uint8_t* Block, std::uint8_t* Frames) {
    platform::GsmBlockToFrames(Block, Frames);
}
