#pragma once
// The layout of GSM 06.10 full-rate frames in the two packings the program meets: the 33-byte
// frame of the RTP payload (most significant bit first, behind a 0xD signature nibble) and
// the 65-byte two-frame block that the sound devices' GSM codec works in (least significant
// bit first, no signature). The devices code plain frames and pack them into blocks; the
// audio paths repack between blocks and RTP frames. Only the bits move.
#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t kGsmParams = 76;     // coded parameters of one frame
constexpr std::size_t kGsmFrameBytes = 33; // one RTP frame, 20 ms
constexpr std::size_t kGsmBlockBytes = 65; // one device block, two frames, 40 ms
constexpr std::uint8_t kGsmMagic = 0xD;

namespace platform {

// Widths of the 76 parameters in frame order: LARc 1-8, then per subframe Nc, bc, Mc,
// xmaxc and the 13 pulses.
inline constexpr std::array<std::uint8_t, kGsmParams> kGsmWidths = [] {
    std::array<std::uint8_t, kGsmParams> w{};
    const std::uint8_t lar[8] = {6, 6, 5, 5, 4, 4, 3, 3};
    std::size_t i = 0;
    for (std::uint8_t b : lar)
        w[i++] = b;
    for (int sub = 0; sub < 4; ++sub) {
        w[i++] = 7;
        w[i++] = 2;
        w[i++] = 2;
        w[i++] = 6;
        for (int p = 0; p < 13; ++p)
            w[i++] = 3;
    }
    return w;
}();

// Bit offset of each parameter inside a frame's 260 parameter bits.
inline constexpr std::array<std::uint16_t, kGsmParams> kGsmOffsets = [] {
    std::array<std::uint16_t, kGsmParams> o{};
    std::uint16_t at = 0;
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        o[i] = at;
        at = static_cast<std::uint16_t>(at + kGsmWidths[i]);
    }
    return o;
}();
static_assert(kGsmOffsets[kGsmParams - 1] + 3 == 260);

// Two RTP frames (66 bytes, the earlier first) to one 65-byte block, and back; the frames
// come back with the 0xD signature whatever they carried.
void GsmFramesToBlock(const std::uint8_t* Frames, std::uint8_t* Block);
void GsmBlockToFrames(const std::uint8_t* Block, std::uint8_t* Frames);

} // namespace platform
