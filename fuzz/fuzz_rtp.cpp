// RTP acceptance on arbitrary datagrams: what GetPayload keeps of whatever arrives.
#include "telephony/RTP.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string datagram(reinterpret_cast<const char*>(data), size);
    for (std::uint8_t type : {std::uint8_t{3}, std::uint8_t{8}}) {
        TRTPPacketView v;
        if (!ParseRTPPacket(datagram, type, v)) continue;
        // The payload is never empty and lies inside the datagram, behind the header.
        if (v.Payload.empty() || v.Payload.size() > size - kRTPHeaderSize) std::abort();
        if (datagram.find(v.Payload, kRTPHeaderSize) == std::string::npos) std::abort();
        if (v.SSRCBytes.size() != 4 || v.SequenceBytes.size() != 2) std::abort();
    }
    return 0;
}
