#include "telephony/msgsm.h"

#include <array>
#include <utility>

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

namespace {

// The two conversions move each parameter straight from one stream to the other. Positions
// and widths are known when compiling, so every move is a couple of shifts and masks with no
// loop, table or bounds test left at run time.
template <unsigned Base, std::size_t I> inline unsigned GetLSB(const std::uint8_t* p) {
    constexpr unsigned bit = Base + kOffsets[I], w = kWidths[I], at = bit >> 3, sh = bit & 7;
    unsigned v = static_cast<unsigned>(p[at]) >> sh;
    if constexpr (sh + w > 8) v |= static_cast<unsigned>(p[at + 1]) << (8 - sh);
    return v & ((1u << w) - 1);
}

template <unsigned Base, std::size_t I> inline void PutLSB(std::uint8_t* p, unsigned v) {
    constexpr unsigned bit = Base + kOffsets[I], w = kWidths[I], at = bit >> 3, sh = bit & 7;
    p[at] = static_cast<std::uint8_t>(p[at] | ((v << sh) & 0xFF));
    if constexpr (sh + w > 8) p[at + 1] = static_cast<std::uint8_t>(p[at + 1] | (v >> (8 - sh)));
}

template <std::size_t I> inline unsigned GetMSB(const std::uint8_t* f) {
    constexpr unsigned bit = 4 + kOffsets[I], w = kWidths[I], at = bit >> 3, sh = bit & 7;
    if constexpr (sh + w <= 8) {
        return (static_cast<unsigned>(f[at]) >> (8 - sh - w)) & ((1u << w) - 1);
    } else {
        unsigned v = (static_cast<unsigned>(f[at]) << 8) | f[at + 1];
        return (v >> (16 - sh - w)) & ((1u << w) - 1);
    }
}

template <std::size_t I> inline void PutMSB(std::uint8_t* f, unsigned v) {
    constexpr unsigned bit = 4 + kOffsets[I], w = kWidths[I], at = bit >> 3, sh = bit & 7;
    if constexpr (sh + w <= 8) {
        f[at] = static_cast<std::uint8_t>(f[at] | (v << (8 - sh - w)));
    } else {
        f[at] = static_cast<std::uint8_t>(f[at] | (v >> (sh + w - 8)));
        f[at + 1] = static_cast<std::uint8_t>(f[at + 1] | ((v << (16 - sh - w)) & 0xFF));
    }
}

template <std::size_t... I>
inline void ToBlock(const std::uint8_t* Frames, std::uint8_t* Block, std::index_sequence<I...>) {
    (PutLSB<0, I>(Block, GetMSB<I>(Frames)), ...);
    (PutLSB<260, I>(Block, GetMSB<I>(Frames + kGsmFrameBytes)), ...);
}

template <std::size_t... I>
inline void ToFrames(const std::uint8_t* Block, std::uint8_t* Frames, std::index_sequence<I...>) {
    (PutMSB<I>(Frames, GetLSB<0, I>(Block)), ...);
    (PutMSB<I>(Frames + kGsmFrameBytes, GetLSB<260, I>(Block)), ...);
}

} // namespace

void GsmToWav49(const std::uint8_t* Frames, std::uint8_t* Block) {
    for (std::size_t i = 0; i < kGsmBlockBytes; ++i)
        Block[i] = 0;
    ToBlock(Frames, Block, std::make_index_sequence<kGsmParams>());
}

void Wav49ToGsm(const std::uint8_t* Block, std::uint8_t* Frames) {
    for (std::size_t i = 0; i < 2 * kGsmFrameBytes; ++i)
        Frames[i] = 0;
    Frames[0] = Frames[kGsmFrameBytes] = kGsmMagic << 4;
    ToFrames(Block, Frames, std::make_index_sequence<kGsmParams>());
}
