/*
 * Repacks the 76 coded GSM parameters between two 33-byte RTP frames, most significant bit first,
 * and one 65-byte device block, least significant bit first. Each parameter is read from one
 * packing and ORed into the other at the position that the header's width and offset tables give
 * it. Both destinations are cleared first, so that the ORs build them from zero.
 */
#include "platform/WaveGsm.h"

#include <utility>

namespace platform {

namespace {

// The two conversions move each parameter straight from one stream to the other. Positions
// and widths are known when compiling, so every move is a couple of shifts and masks with no
// loop, table or bounds test left at run time.
template <unsigned Base, std::size_t I> inline unsigned GetLSB(const std::uint8_t* p) {
    // Reads least significant bit first. Widths are at most 7, so a parameter spans two bytes at
    // most. Example: parameter 0 (width 6) with Base 260 lands at byte 32 with shift 4; 4 + 6 > 8,
    // so its top two bits come from byte 33.
    constexpr unsigned bit = Base + kGsmOffsets[I], w = kGsmWidths[I], at = bit >> 3, sh = bit & 7;
    unsigned v = static_cast<unsigned>(p[at]) >> sh;
    if constexpr (sh + w > 8) v |= static_cast<unsigned>(p[at + 1]) << (8 - sh);
    return v & ((1u << w) - 1);
}

template <unsigned Base, std::size_t I> inline void PutLSB(std::uint8_t* p, unsigned v) {
    constexpr unsigned bit = Base + kGsmOffsets[I], w = kGsmWidths[I], at = bit >> 3, sh = bit & 7;
    // ORs into the byte, so the block must already be zeroed.
    p[at] = static_cast<std::uint8_t>(p[at] | ((v << sh) & 0xFF));
    if constexpr (sh + w > 8) p[at + 1] = static_cast<std::uint8_t>(p[at + 1] | (v >> (8 - sh)));
}

template <std::size_t I> inline unsigned GetMSB(const std::uint8_t* f) {
    // The 4 skips the signature nibble. Example: parameter 0 sits at bit 4 with width 6, so it is
    // read from bytes 0 and 1, shifted right by 16 - 4 - 6 = 6.
    constexpr unsigned bit = 4 + kGsmOffsets[I], w = kGsmWidths[I], at = bit >> 3, sh = bit & 7;
    if constexpr (sh + w <= 8) {
        return (static_cast<unsigned>(f[at]) >> (8 - sh - w)) & ((1u << w) - 1);
    } else {
        unsigned v = (static_cast<unsigned>(f[at]) << 8) | f[at + 1];
        return (v >> (16 - sh - w)) & ((1u << w) - 1);
    }
}

template <std::size_t I> inline void PutMSB(std::uint8_t* f, unsigned v) {
    constexpr unsigned bit = 4 + kGsmOffsets[I], w = kGsmWidths[I], at = bit >> 3, sh = bit & 7;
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

void GsmFramesToBlock(const std::uint8_t* Frames, std::uint8_t* Block) {
    for (std::size_t i = 0; i < kGsmBlockBytes; ++i)
        Block[i] = 0;
    ToBlock(Frames, Block, std::make_index_sequence<kGsmParams>());
}

void GsmBlockToFrames(const std::uint8_t* Block, std::uint8_t* Frames) {
    for (std::size_t i = 0; i < 2 * kGsmFrameBytes; ++i)
        Frames[i] = 0;
    // Each frame's first byte gets the signature in its high nibble. Parameter bits begin at bit
    // 4, so the two never overlap.
    Frames[0] = Frames[kGsmFrameBytes] = kGsmMagic << 4;
    ToFrames(Block, Frames, std::make_index_sequence<kGsmParams>());
}

} // namespace platform
