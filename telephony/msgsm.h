#pragma once
// Two packings of the same GSM 06.10 full-rate frames: the 33-byte frame of the RTP payload
// (most significant bit first, behind a 0xD signature nibble) and the 65-byte two-frame block
// that the sound devices' GSM codec works in (least significant bit first, no signature).
// Only the bits move; the speech parameters are never touched.
#include "platform/WaveGsm.h"

#include <cstddef>
#include <cstdint>

// One RTP frame to its 76 parameters; the signature nibble is ignored.
void GsmUnpack(const std::uint8_t* Frame, std::uint8_t* Params);
// 76 parameters, each cut to its width, to one RTP frame with the 0xD signature.
void GsmPack(const std::uint8_t* Params, std::uint8_t* Frame);
// Two RTP frames (66 bytes, the earlier first) to one 65-byte block.
void GsmToWav49(const std::uint8_t* Frames, std::uint8_t* Block);
// One 65-byte block to two RTP frames (66 bytes, the earlier first).
void Wav49ToGsm(const std::uint8_t* Block, std::uint8_t* Frames);
