#pragma once
// The RTP side of a call: one datagram socket that sends the audio payloads and reads the
// peer's. The service's media peer expects millisecond timestamps and the SSRC written
// least significant byte first; both stay as they are on the wire.
#include "telephony/UDP.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

constexpr std::uint16_t kRTPPort = 15654; // announced in the session description
constexpr std::size_t kRTPHeaderSize = 12;

// One packet as this client sends it: version 2, no padding, extension, CSRC or marker.
std::string BuildRTPPacket(std::uint8_t PayloadType, std::uint16_t Sequence,
                           std::uint32_t Timestamp, std::uint32_t SSRC, std::string_view Payload);

// What a received datagram carries when it is an RTP packet of PayloadType with at least one
// byte of payload. The marker bit does not matter; CSRCs, a header extension and padding are
// stripped so that only audio reaches the decoder. False for anything else.
struct TRTPPacketView {
    std::string Payload;
    std::string SSRCBytes;     // 4 bytes, as they arrived
    std::string SequenceBytes; // 2 bytes, as they arrived
};
bool ParseRTPPacket(const std::string& Datagram, std::uint8_t PayloadType, TRTPPacketView& Out);

// Which sources of a call's media are heard, as symmetric RTP takes them: the host that the
// peer's session description announced is always heard, from any port, and takes back over
// whenever it sends. While it has been quiet for a second, another source is learnt once it
// has sent a run of packets with consecutive sequence numbers; a learnt source that has been
// quiet for a second is replaced the same way. A peer behind a NAT or sending from another
// interface is heard this way, and a stranger that sends now and then is not.
class TPeerFilter {
  public:
    static constexpr std::uint32_t kQuietMs = 1000;
    static constexpr int kRun = 4;

    // A new call towards the announced address (network order), at tick Now.
    void Reset(std::uint32_t Announced, std::uint32_t Now);
    // Whether a valid packet of the call's payload type with sequence number Sequence, from
    // From, is taken.
    bool Accept(const sockaddr_in& From, std::uint16_t Sequence, std::uint32_t Now);
    // Where our media goes while a learnt source is in use.
    bool Learnt(sockaddr_in& Source) const;

  private:
    static bool Same(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
    std::uint32_t fAnnounced = 0;
    std::uint32_t fAnnouncedLast = 0; // tick of its last packet, or of the call's start
    bool fHaveLearnt = false;
    sockaddr_in fLearnt{};
    std::uint32_t fLearntLast = 0;
    bool fHaveCandidate = false;
    sockaddr_in fCandidate{};
    std::uint16_t fCandidateSeq = 0;
    int fCandidateRun = 0;
};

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
    long Send(std::uint8_t PayloadType, std::string_view Payload);

    // True when a valid packet with sequence number Sequence from From may speak in this
    // call (TPeerFilter).
    bool AcceptFrom(const sockaddr_in& From, std::uint16_t Sequence);

    const std::string& LocalAddr() const { return fLocalAddr; }
    std::uint16_t Port() const { return fPort; }
    // The announced address and port.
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
    TPeerFilter fFilter;
    std::string fPacket;      // the packet being sent, kept so that a send costs no allocation
    mutable std::mutex fLock; // the GUI thread starts and sends, the receive thread accepts
};
