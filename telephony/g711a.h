#pragma once
// The G.711 A-law audio path of a call (RTP payload type 8, 20 ms per packet): the coding
// rules and the codec that the audio-path core carries.
#include "telephony/AudioPath.h"

#include <cstdint>
#include <string>

// A-law by the rules the service's peers expect (the encoder rounds negative samples by 8).
std::uint8_t LinearToALaw(std::int16_t Sample);
std::int16_t ALawToLinear(std::uint8_t Code);
// PCM (16-bit little-endian) to A-law; empty unless the length is a multiple of 160 bytes.
std::string PCMToALaw(const std::string& PCM);
// A-law to PCM; empty unless the length is a multiple of 80 bytes.
std::string ALawToPCM(const std::string& A);

// The G.711 A-law path: 20 capture buffers and playback slots of 20 ms of PCM, captured
// blocks sent as one packet of 160 bytes, longer payloads (an echoed probe) cut into 240-byte
// pieces.
class TPCMA : public TAudioPath {
  public:
    static constexpr std::uint8_t kPayloadType = 8;
    static constexpr char kProbeText[] = "G711_A_BYTES_PACKET_DELAYTIME";
    static constexpr int kBuffers = 20;
    static constexpr std::size_t kBlock = 320; // 20 ms of PCM

    explicit TPCMA(platform::WaveWindow* HWnd);
};
