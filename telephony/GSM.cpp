/*
 * Adapts libgsm to the shared audio path: TGsmCoding supplies the GSM facts and converts between
 * the 65-byte WAV49 blocks the devices use and pairs of 33-byte RTP frames, and TGSM hands it to
 * TAudioPath. Received payloads are gathered into frame-aligned bursts before they play, and
 * outgoing blocks are replaced by coded silence while the send gate is shut.
 */
#include "telephony/GSM.h"

#include <gsm.h>

#include <cstring>

namespace {

class TGsmCoding : public TAudioCoding {
  public:
    const TFacts& Facts() const override {
        static const TFacts facts{
            TGSM::kPayloadType,       TGSM::kProbeText, TGSM::kBuffers, TGSM::kBlock, TGSM::kPair,
            platform::Gsm610Format(), kGsmFrameBytes,   ceNoPayload,    true,         true};
        return facts;
    }
    void ToDevice(const char* Unit, char* Block) override {
        GsmToWav49(reinterpret_cast<const std::uint8_t*>(Unit),
                   reinterpret_cast<std::uint8_t*>(Block));
    }
    void FromDevice(const char* Block, bool GateOpen, std::string& Payload) override {
        // Each 40 ms device block becomes two frames, 66 bytes; while the gate is shut, the shared
        // silence block is coded instead of the captured one.
        Payload.resize(TGSM::kPair);
        Wav49ToGsm(
            reinterpret_cast<const std::uint8_t*>(GateOpen ? Block : TGSM::SilenceBlock().data()),
            reinterpret_cast<std::uint8_t*>(Payload.data()));
    }
    bool Gather(const std::string& Payload, std::string& Pending, std::string& Play) override {
        // Only whole frames are kept, so a ragged payload cannot shift the frames after it;
        // they play in bursts of six.
        Pending.append(Payload, 0, Payload.size() / kGsmFrameBytes * kGsmFrameBytes);
        if (Pending.size() < 6 * kGsmFrameBytes) return false;
        // Only whole pairs play: with seven frames pending (231 bytes), three pairs (198 bytes)
        // play and one frame waits for the next payload.
        const std::size_t whole = Pending.size() / TGSM::kPair * TGSM::kPair;
        Play.assign(Pending, 0, whole);
        Pending.erase(0, whole);
        return true;
    }
    // The tone is coded to two frames (the 30 ms tone and 10 ms of silence); they go out and
    // play in place of the next received frames.
    void Tone(const std::string& PCM, std::string& Payload, std::string& Sample) override {
        // Reads little-endian 16-bit samples, at most 320 (two 160-sample frames); a shorter tone
        // is padded with zeros.
        gsm_signal pcm[320] = {};
        for (std::size_t i = 0; i < PCM.size() / 2 && i < 320; ++i)
            pcm[i] = static_cast<gsm_signal>(static_cast<std::uint8_t>(PCM[2 * i]) |
                                             (static_cast<std::uint8_t>(PCM[2 * i + 1]) << 8));
        Payload.assign(TGSM::kPair, '\0');
        // A fresh encoder without the WAV49 option gives plain 33-byte frames and carries no state
        // over from an earlier tone.
        gsm g = gsm_create();
        gsm_encode(g, pcm, reinterpret_cast<gsm_byte*>(Payload.data()));
        gsm_encode(g, pcm + 160, reinterpret_cast<gsm_byte*>(Payload.data()) + kGsmFrameBytes);
        gsm_destroy(g);
        Sample = Payload;
    }
};

} // namespace

TGSM::TGSM(platform::WaveWindow* HWnd) : TAudioPath(HWnd, std::make_unique<TGsmCoding>()) {}

const std::string& TGSM::SilenceBlock() {
    // Built once, on first use.
    static const std::string block = [] {
        gsm g = gsm_create();
        int one = 1;
        gsm_option(g, GSM_OPT_WAV49, &one);
        gsm_signal zero[320] = {};
        std::string b(kBlock, '\0');
        gsm_encode(g, zero, reinterpret_cast<gsm_byte*>(b.data()));
        // In WAV49 mode the first frame of a pair is coded in 32 bytes and the second in 33, which
        // together fill the 65-byte block.
        gsm_encode(g, zero + 160, reinterpret_cast<gsm_byte*>(b.data()) + 32);
        gsm_destroy(g);
        return b;
    }();
    return block;
}
