#pragma once
// The RTP side of a call: one datagram socket that sends the audio payloads and reads the
// peer's. The service's media peer expects millisecond timestamps and the SSRC written
// least significant byte first; both stay as they are on the wire.
#include "telephony/UDP.h"

#include <cstdint>
#include <mutex>
#include <string>

constexpr std::uint16_t kRTPPort = 15654; // announced in the session description
constexpr std::size_t kRTPHeaderSize = 12;

// One packet as this client sends it: version 2, no padding, extension, CSRC or marker.
std::string BuildRTPPacket(std::uint8_t PayloadType, std::uint16_t Sequence,
                           std::uint32_t Timestamp, std::uint32_t SSRC, const std::string& Payload);

// What a received datagram carries when it is an RTP packet of PayloadType with at least one
// byte of payload. The marker bit does not matter; CSRCs, a header extension and padding are
// stripped so that only audio reaches the decoder. False for anything else.
struct TRTPPacketView {
    std::string Payload;
    std::string SSRCBytes;     // 4 bytes, as they arrived
    std::string SequenceBytes; // 2 bytes, as they arrived
};
bool ParseRTPPacket(const std::string& Datagram, std::uint8_t PayloadType, TRTPPacketView& Out);

// Writes the 32-bit value least significant byte first, as the SSRC goes on the wire.
void PutLE32(std::string& Buf, std::size_t Offset, std::uint32_t Value);
void PutBE32(std::string& Buf, std::size_t Offset, std::uint32_t Value);
void PutBE16(std::string& Buf, std::size_t Offset, std::uint16_t Value);

class TCustomRTPClient : public TCustomUDPClient {
  public:
    // Port is the local port the session description announces.
    explicit TCustomRTPClient(std::uint16_t Port = kRTPPort);

    // A new socket towards Target:Port. The socket takes the announced port when it is free,
    // so that a peer sending to the announced port is heard; otherwise the system picks one
    // at the first send and the peer answers to where our packets come from.
    void Start(const std::string& Target, std::uint16_t Port);
    // One packet to the peer; the bytes sent or -1. The sequence number advances either way.
    long Send(std::uint8_t PayloadType, const std::string& Payload);

    // True when a datagram from From may speak in this call: it must come from the address
    // the peer's session description named. Any port of that address will do, since a peer
    // behind a NAT may be given another one in the middle of a call.
    bool AcceptFrom(const sockaddr_in& From) const;

    const std::string& LocalAddr() const { return fLocalAddr; }
    std::uint16_t Port() const { return fPort; }
    sockaddr_in Remote() const;
    std::uint32_t SSRC() const { return fSSRC; }
    std::uint32_t Sequence() const;

  protected:
    std::string fLocalAddr;
    // fPort of the base holds the announced port.
    sockaddr_in fRemote{};
    std::uint32_t fSSRC = 0;
    std::uint32_t fSequence = 0;

  private:
    mutable std::mutex fLock; // the GUI thread starts and sends, the receive thread accepts
};
