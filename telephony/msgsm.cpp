#include "telephony/msgsm.h"

#include <array>

namespace {

// Widths of the 76 parameters in frame order: LARc 1-8, then per subframe Nc, bc, Mc,
// xmaxc and the 13 pulses.
constexpr std::array<std::uint8_t, kGsmParams> kWidths = [] {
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
constexpr std::array<std::uint16_t, kGsmParams> kOffsets = [] {
    std::array<std::uint16_t, kGsmParams> o{};
    std::uint16_t at = 0;
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        o[i] = at;
        at = static_cast<std::uint16_t>(at + kWidths[i]);
    }
    return o;
}();
static_assert(kOffsets[kGsmParams - 1] + 3 == 260);

// A parameter never spans more than two bytes (at most 7 bits), so two bytes are enough;
// the second is read only when it lies inside the buffer.
inline unsigned Load2BE(const std::uint8_t* p, std::size_t at, std::size_t size) {
    return (static_cast<unsigned>(p[at]) << 8) | (at + 1 < size ? p[at + 1] : 0u);
}
inline unsigned Load2LE(const std::uint8_t* p, std::size_t at, std::size_t size) {
    return p[at] | (at + 1 < size ? static_cast<unsigned>(p[at + 1]) << 8 : 0u);
}

// Parameters of one frame from a least-significant-bit-first stream starting at bit Base.
void UnpackLSB(const std::uint8_t* Block, unsigned Base, std::uint8_t* Params) {
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = Base + kOffsets[i];
        unsigned v = Load2LE(Block, bit >> 3, kGsmBlockBytes) >> (bit & 7);
        Params[i] = static_cast<std::uint8_t>(v & ((1u << kWidths[i]) - 1));
    }
}

void PackLSB(const std::uint8_t* Params, unsigned Base, std::uint8_t* Block) {
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = Base + kOffsets[i];
        unsigned v = (Params[i] & ((1u << kWidths[i]) - 1)) << (bit & 7);
        std::size_t at = bit >> 3;
        Block[at] = static_cast<std::uint8_t>(Block[at] | (v & 0xFF));
        if (v > 0xFF) Block[at + 1] = static_cast<std::uint8_t>(Block[at + 1] | (v >> 8));
    }
}

} // namespace

void GsmUnpack(const std::uint8_t* Frame, std::uint8_t* Params) {
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = 4 + kOffsets[i];
        unsigned w = kWidths[i];
        unsigned v = Load2BE(Frame, bit >> 3, kGsmFrameBytes) >> (16 - (bit & 7) - w);
        Params[i] = static_cast<std::uint8_t>(v & ((1u << w) - 1));
    }
}

void GsmPack(const std::uint8_t* Params, std::uint8_t* Frame) {
    for (std::size_t i = 0; i < kGsmFrameBytes; ++i)
        Frame[i] = 0;
    Frame[0] = kGsmMagic << 4;
    for (std::size_t i = 0; i < kGsmParams; ++i) {
        unsigned bit = 4 + kOffsets[i];
        unsigned w = kWidths[i];
        unsigned v = (Params[i] & ((1u << w) - 1)) << (16 - (bit & 7) - w);
        std::size_t at = bit >> 3;
        Frame[at] = static_cast<std::uint8_t>(Frame[at] | (v >> 8));
        if (v & 0xFF) Frame[at + 1] = static_cast<std::uint8_t>(Frame[at + 1] | (v & 0xFF));
    }
}

void GsmToWav49(const std::uint8_t* Frames, std::uint8_t* Block) {
    std::uint8_t p[kGsmParams];
    for (std::size_t i = 0; i < kGsmBlockBytes; ++i)
        Block[i] = 0;
    GsmUnpack(Frames, p);
    PackLSB(p, 0, Block);
    GsmUnpack(Frames + kGsmFrameBytes, p);
    PackLSB(p, 260, Block);
}

void Wav49ToGsm(const std::uint8_t* Block, std::uint8_t* Frames) {
    std::uint8_t p[kGsmParams];
    UnpackLSB(Block, 0, p);
    GsmPack(p, Frames);
    UnpackLSB(Block, 260, p);
    GsmPack(p, Frames + kGsmFrameBytes);
}
