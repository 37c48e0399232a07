#pragma once
// The GSM 06.10 audio path of a call (RTP payload type 3, one 33-byte frame of 20 ms per
// packet). The sound devices work in 65-byte two-frame blocks; the path repacks between those
// and the RTP frames.
#include "telephony/AudioPath.h"
#include "telephony/msgsm.h"

class TGSM : public TAudioPath {
  public:
    static constexpr std::uint8_t kPayloadType = 3;
    static constexpr char kProbeText[] = "GSM_33_BYTES_PACKET_DELAYTIME";
    static constexpr int kBuffers = 10;
    static constexpr std::size_t kBlock = kGsmBlockBytes; // 40 ms
    static constexpr std::size_t kPair = 2 * kGsmFrameBytes;

    explicit TGSM(platform::WaveWindow* HWnd);

    // One 65-byte block of coded silence, what goes out while the send gate is shut.
    static const std::string& SilenceBlock();
};
