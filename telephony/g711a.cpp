/*
 * Converts 16-bit PCM to and from G.711 A-law and plugs that codec into the audio path as TPCMA.
 * The encoder computes each code from the sample's segment and mantissa. Decoding reads a
 * 256-entry table built at compile time, and the block helpers work on little-endian sample pairs.
 * TALawCoding turns each 320-byte captured block into a 160-byte payload. It gathers received
 * payloads into whole 160-byte pieces before decoding them for playback.
 */
#include "telephony/g711a.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

// ---- A-law -------------------------------------------------------------------------------

std::uint8_t LinearToALaw(std::int16_t Sample) {
    int x = Sample;
    int mask = 0xD5, m = x;
    if (x < 0) {
        mask = 0x55;
        // Negative samples lose 8 before coding, clamped at zero, and take the mask without the
        // sign bit.
        m = std::max(-x - 8, 0);
    }
    // Segment 0 up to 255, then one segment per power of two (256-511 is segment 1).
    int s = m < 256 ? 0 : static_cast<int>(std::bit_width(static_cast<unsigned>(m))) - 8;
    // Worked example: 1000 has bit width 10, so segment 2 and mantissa (1000 >> 5) & 15 = 15,
    // giving 0x2F, which the 0xD5 mask turns into 0xFA.
    int mant = (m >> (s == 0 ? 4 : s + 3)) & 15;
    return static_cast<std::uint8_t>(((s << 4) | mant) ^ mask);
}

namespace {
constexpr std::array<std::int16_t, 256> kALawTable = [] {
    std::array<std::int16_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int a = c ^ 0x55;
        int v = (a & 0x0F) << 4;
        int s = (a & 0x70) >> 4;
        if (s == 0)
            v += 8;
        else if (s == 1)
            v += 0x108;
        else
            v = (v + 0x108) << (s - 1);
        // Decoding 0xFA: a = 0xAF, the low nibble gives 240, segment 2 gives (240 + 264) << 1 =
        // 1008, positive because the top bit of the code is set.
        t[static_cast<std::size_t>(c)] = static_cast<std::int16_t>((c & 0x80) ? v : -v);
    }
    return t;
}();
} // namespace

std::int16_t ALawToLinear(std::uint8_t Code) {
    return kALawTable[Code];
}

namespace {

void EncodeALaw(const char* PCM, std::size_t Samples, char* Out) {
    for (std::size_t i = 0; i < Samples; ++i) {
        auto lo = static_cast<std::uint8_t>(PCM[2 * i]),
             hi = static_cast<std::uint8_t>(PCM[2 * i + 1]);
        Out[i] = static_cast<char>(LinearToALaw(static_cast<std::int16_t>(lo | (hi << 8))));
    }
}

void DecodeALaw(const char* A, std::size_t Codes, char* Out) {
    for (std::size_t i = 0; i < Codes; ++i) {
        auto v = static_cast<std::uint16_t>(kALawTable[static_cast<std::uint8_t>(A[i])]);
        Out[2 * i] = static_cast<char>(v & 0xFF);
        Out[2 * i + 1] = static_cast<char>(v >> 8);
    }
}

} // namespace

std::string PCMToALaw(const std::string& PCM) {
    // 160 bytes are 80 samples; any other multiple gives an empty result rather than a partial
    // one.
    if (PCM.size() % 160 != 0) return {};
    std::string out(PCM.size() / 2, '\0');
    EncodeALaw(PCM.data(), out.size(), out.data());
    return out;
}

std::string ALawToPCM(const std::string& A) {
    if (A.size() % 80 != 0) return {};
    std::string out(A.size() * 2, '\0');
    DecodeALaw(A.data(), A.size(), out.data());
    return out;
}

namespace {

class TALawCoding : public TAudioCoding {
  public:
    const TFacts& Facts() const override {
        // Built on first call and shared by every instance.
        static const TFacts facts{TPCMA::kPayloadType,
                                  TPCMA::kProbeText,
                                  TPCMA::kBuffers,
                                  TPCMA::kBlock,
                                  TPCMA::kBlock,
                                  platform::PcmFormat(),
                                  240,
                                  ceSent240,
                                  false,
                                  false};
        return facts;
    }
    void ToDevice(const char* Unit, char* Block) override {
        std::memcpy(Block, Unit, TPCMA::kBlock);
    }
    void FromDevice(const char* Block, bool GateOpen, std::string& Payload) override {
        Payload.resize(TPCMA::kBlock / 2);
        if (GateOpen)
            EncodeALaw(Block, TPCMA::kBlock / 2, Payload.data());
        else
            Payload.assign(TPCMA::kBlock / 2, static_cast<char>(LinearToALaw(0)));
    }
    bool Gather(const std::string& Payload, std::string& Pending, std::string& Play) override {
        // Audio short of a whole block waits for the next packet.
        Pending += Payload;
        // For example, 250 pending bytes give whole = 160, so Play gets 320 bytes of PCM and 90
        // bytes wait for the next packet.
        const std::size_t whole = Pending.size() / (TPCMA::kBlock / 2) * (TPCMA::kBlock / 2);
        if (whole == 0) return false;
        Play.resize(2 * whole);
        DecodeALaw(Pending.data(), whole, Play.data());
        Pending.erase(0, whole);
        return true;
    }
    void Tone(const std::string& PCM, std::string& Payload, std::string& Sample) override {
        Payload = PCMToALaw(PCM); // 480 bytes: three whole pieces of 160
        Sample = PCM;
    }
};

} // namespace

// The coding object passes to the audio path, which owns it from here on.
TPCMA::TPCMA(platform::WaveWindow* HWnd) : TAudioPath(HWnd, std::make_unique<TALawCoding>()) {}
