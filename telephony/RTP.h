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
// hardened against a stranger who sends to our port. Nothing is taken before the answer (an
// incoming call that still rings), nor while the negotiation says the peer sends nothing.
//
// Learning is open from the answer until a source is locked, and again after a negotiation
// that moves the peer's announced address or port; one that keeps them (a hold, a resume, a
// refresh) keeps the lock. While learning: the announced address and port lock at once; the
// announced host from another port (a port-translating NAT) locks at its first packet; any
// other source locks after a run of kRun counted packets: consecutive sequence numbers of one
// SSRC from one port, each counted packet at least kRunSpacingMs after the last counted one.
// A packet that goes on with the next number sooner than that is a burst (a sender or a link
// that delivers packets two at a time): it moves the run's sequence on but is not counted and
// breaks nothing, so a run spans at least (kRun - 1) * kRunSpacingMs however it is sent. But
// a run holds no more packets, counted or not, than a real sender bursts: kRunAllowance at
// once and kRunPacketsPer10Ms more for every 10 ms since its first packet. The packet beyond
// that starts it anew, so an unpaced flood of one SSRC is never learnt. Runs are kept per
// host, one port each, so that a flood from many ports of one host, or single packets from
// many hosts, neither break nor push out the peer's run.
//
// Once locked, nothing but the announced address and port takes the lock from another
// source with another SSRC, however long the peer is silent: a neighbour behind the peer's
// own NAT is such a source. The locked stream itself is followed when the peer's NAT gives
// it a new port: its SSRC with sequence numbers going on from the last one taken locks its
// new source after a run.
//
// After a move the old source is still heard until another one is locked, while our media
// go to the new address; it locks again by a run only when nothing else has been locked
// kOldSourceWaitMs after the move.
class TPeerFilter {
  public:
    static constexpr int kRun = 4;
    static constexpr std::uint32_t kRunSpacingMs = 10;
    static constexpr std::uint32_t kRunAllowance = 4;
    static constexpr std::uint32_t kRunPacketsPer10Ms = 3;
    static constexpr std::size_t kTracked = 32; // hosts whose runs are kept
    static constexpr std::uint16_t kStreamAhead = 3000;
    static constexpr std::uint32_t kOldSourceWaitMs = 2000;

    // A new call towards Announced; learning has not begun and no lock is remembered.
    void Reset(const sockaddr_in& Announced);
    // The answer is in place: learning begins. Later calls change nothing.
    void Learn();
    // The peer announced Announced in a new negotiation at Now. Learning opens anew when
    // the address or port differ from the last announced ones and the answer is in place.
    void Announce(const sockaddr_in& Announced, std::uint32_t Now);
    // Whether the negotiation says the peer sends: while it does not, nothing is taken.
    void SetPeerSends(bool Sends) { fPeerSends = Sends; }
    // Whether a valid packet of the call's payload type is taken.
    bool Accept(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                std::uint32_t Now);
    // The locked source, if any.
    bool Locked(sockaddr_in& Source) const;
    // Where our media go: the locked source, else the announced address and port.
    sockaddr_in Target() const;
    // The locked stream's SSRC and the sequence number of its last packet taken; both 0
    // while nothing is locked.
    void LockedStream(std::uint32_t& SSRC, std::uint16_t& Sequence) const;

  private:
    struct TRun {
        sockaddr_in From{};
        std::uint32_t SSRC = 0;
        std::uint16_t Sequence = 0;
        std::uint32_t Counted = 0; // tick of the last packet counted
        int Length = 0;
        std::uint32_t First = 0;   // tick of the run's first packet
        std::uint32_t Packets = 0; // since the first, counted or not
        std::uint64_t Heard = 0;   // order of the last packet, for choosing whom to forget
    };
    static bool Same(const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
    bool Take(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence);
    bool CountRun(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                  std::uint32_t Now);
    // The locked stream's SSRC with a sequence number shortly after the last one taken.
    bool GoesOnFromLock(std::uint32_t SSRC, std::uint16_t Sequence) const;

    sockaddr_in fAnnounced{};
    bool fStarted = false;
    bool fPeerSends = true;
    bool fLocked = false;
    sockaddr_in fLock{};
    std::uint32_t fLockSSRC = 0;
    std::uint16_t fLockSequence = 0; // of the last packet taken
    bool fHaveOld = false;           // learning after a move, the source before it known
    sockaddr_in fOld{};
    std::uint32_t fMovedAt = 0;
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

    // The peer's description of a new negotiation inside the call names Target:Port: when
    // they moved, our RTP and RTCP go there until a source is locked and learning opens anew
    // (TPeerFilter). The socket, the SSRC and the sequence go on.
    void Renegotiate(const std::string& Target, std::uint16_t Port);
    // Whether the negotiation says the peer sends: while it does not, nothing is taken.
    void SetPeerSends(bool Sends);
    // The answer is in place (the 200 we send to an INVITE, or the first description we
    // receive): from now on a source may be locked. Until then every packet is refused.
    void StartLearning();

    // True when a valid packet from From may speak in this call (TPeerFilter).
    bool AcceptFrom(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence);
    // Where our RTP goes now: the locked source, or the announced address and port.
    sockaddr_in Target() const;
    // The same, with what our reports say of the peer's stream (TPeerFilter::LockedStream),
    // taken together so that a report never names one source while it goes to another.
    sockaddr_in Target(std::uint32_t& SSRC, std::uint16_t& Sequence) const;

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
