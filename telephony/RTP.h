#pragma once
// The RTP side of a call: one datagram socket that sends the audio payloads and reads the
// peer's. The service's media peer expects millisecond timestamps and the SSRC written
// least significant byte first; both stay as they are on the wire.
#include "telephony/UDP.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Which source of a call's media is heard, latched the way symmetric RTP is (RFC 4961),
// hardened against a stranger who sends to our port: one source is locked per negotiation,
// and once locked nothing but a new negotiation or the announced address and port moves the
// lock, however long the peer is silent. Nothing is learnt before learning begins (an
// incoming call that still rings). While learning: the announced address and port lock at
// once; the announced host from another port (a port-translating NAT) locks at its first
// packet; the source locked in the negotiation before locks again at its first packet; any
// other source locks after a run of consecutive sequence numbers of one SSRC, each counted
// packet at least kRunSpacingMs after the one before it. Each source keeps its own run, so
// a stranger's packets never break the peer's; at most kTracked runs are kept, and the one
// forgotten for a newcomer is the shortest, the longest unheard among those.
class TPeerFilter {
  public:
    static constexpr int kRun = 4;
    static constexpr std::uint32_t kRunSpacingMs = 10;
    static constexpr std::size_t kTracked = 8;

    // A new call towards Announced; learning has not begun and no lock is remembered.
    void Reset(const sockaddr_in& Announced);
    // Learning begins, or begins anew after an accepted offer or answer: the lock becomes
    // the one remembered from before.
    void Learn();
    // The peer announced Announced in a new negotiation. Learning begins anew when it had
    // begun; before that it still waits for the answer.
    void Announce(const sockaddr_in& Announced);
    // Whether a valid packet of the call's payload type is taken.
    bool Accept(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                std::uint32_t Now);
    // The locked source, if any.
    bool Locked(sockaddr_in& Source) const;
    // Where our media go: the locked source; before a lock, the source locked before while
    // the peer still announces the same address and port, else the announced ones.
    sockaddr_in Target() const;

  private:
    struct TRun {
        sockaddr_in From{};
        std::uint32_t SSRC = 0;
        std::uint16_t Sequence = 0;
        std::uint32_t Counted = 0; // tick of the last packet counted
        int Length = 0;
        std::uint64_t Heard = 0; // order of the last packet, for choosing whom to forget
    };
    static bool Same(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
    bool Lock(const sockaddr_in& From);
    bool CountRun(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                  std::uint32_t Now);

    sockaddr_in fAnnounced{};
    bool fLearning = false;
    bool fLocked = false;
    sockaddr_in fLock{};
    bool fHavePrevious = false;
    sockaddr_in fPrevious{};
    bool fPreviousAnnounced = false; // announced address and port unchanged since fPrevious
    std::vector<TRun> fRuns;
    std::uint64_t fHeard = 0;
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
    // at the first send and the peer answers to where our packets come from. Nothing is
    // heard until StartLearning.
    void Start(const std::string& Target, std::uint16_t Port);
    // One packet to the peer; the bytes sent or -1. The sequence number advances either way.
    long Send(std::uint8_t PayloadType, std::string_view Payload);

    // The peer's description of a new negotiation inside the call: our RTP and RTCP go to
    // Target:Port from now on and learning begins anew (TPeerFilter). The socket, the SSRC
    // and the sequence go on.
    void Renegotiate(const std::string& Target, std::uint16_t Port);
    // A new negotiation that keeps the peer's address and port (a change of direction, or a
    // description that names nowhere to send): learning begins anew.
    void Renegotiate();
    // The answer is in place (the 200 we send to an INVITE, or the first description we
    // receive): from now on a source may be locked. Until then every packet is refused.
    void StartLearning();

    // True when a valid packet from From may speak in this call (TPeerFilter).
    bool AcceptFrom(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence);
    // Where our RTP goes now: the locked source, or the announced address and port.
    sockaddr_in Target() const;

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
