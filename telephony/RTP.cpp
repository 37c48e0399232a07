#include "telephony/RTP.h"

#include "platform/Clock.h"

#include <arpa/inet.h>

void PutLE32(std::string& Buf, std::size_t Offset, std::uint32_t Value) {
    for (int i = 0; i < 4; ++i)
        Buf[Offset + i] = static_cast<char>((Value >> (8 * i)) & 0xFF);
}

void PutBE32(std::string& Buf, std::size_t Offset, std::uint32_t Value) {
    for (int i = 0; i < 4; ++i)
        Buf[Offset + i] = static_cast<char>((Value >> (24 - 8 * i)) & 0xFF);
}

void PutBE16(std::string& Buf, std::size_t Offset, std::uint16_t Value) {
    Buf[Offset] = static_cast<char>(Value >> 8);
    Buf[Offset + 1] = static_cast<char>(Value & 0xFF);
}

namespace {

void FillRTPPacket(std::string& p, std::uint8_t PayloadType, std::uint16_t Sequence,
                   std::uint32_t Timestamp, std::uint32_t SSRC, std::string_view Payload) {
    p.assign(kRTPHeaderSize, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(PayloadType & 0x7F);
    PutBE16(p, 2, Sequence);
    PutBE32(p, 4, Timestamp);
    PutLE32(p, 8, SSRC);
    p.append(Payload);
}

} // namespace

std::string BuildRTPPacket(std::uint8_t PayloadType, std::uint16_t Sequence,
                           std::uint32_t Timestamp, std::uint32_t SSRC, std::string_view Payload) {
    std::string p;
    FillRTPPacket(p, PayloadType, Sequence, Timestamp, SSRC, Payload);
    return p;
}

bool ParseRTPPacket(const std::string& Datagram, std::uint8_t PayloadType, TRTPPacketView& Out) {
    const std::size_t n = Datagram.size();
    if (n <= kRTPHeaderSize) return false;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(Datagram[i]); };
    if ((byte(0) >> 6) != 2) return false;
    if ((byte(1) & 0x7F) != PayloadType) return false;
    std::size_t begin = kRTPHeaderSize + 4u * (byte(0) & 0x0F);
    if (byte(0) & 0x10) { // header extension: 4-byte head whose second half counts words
        if (begin + 4 > n) return false;
        begin += 4 + 4u * ((static_cast<std::size_t>(byte(begin + 2)) << 8) | byte(begin + 3));
    }
    std::size_t end = n;
    if (byte(0) & 0x20) { // padding: its count is the last byte and includes itself
        std::size_t pad = byte(n - 1);
        if (pad == 0 || pad > end) return false;
        end -= pad;
    }
    if (begin >= end) return false;
    Out.Payload.assign(Datagram, begin, end - begin);
    Out.SSRCBytes.assign(Datagram, 8, 4);
    Out.SequenceBytes.assign(Datagram, 2, 2);
    return true;
}

TCustomRTPClient::TCustomRTPClient(std::uint16_t Port) {
    fPort = Port;
    // Two objects made in the same millisecond still differ by where they live.
    fSSRC = static_cast<std::uint32_t>(static_cast<std::uint64_t>(platform::GetTickCount()) * 100u +
                                       reinterpret_cast<std::uintptr_t>(this) % 100u);
    fLocalAddr = AddressToText(GetLocalIP());
    fRemote.sin_family = AF_INET;
}

void TCustomRTPClient::Start(const std::string& Target, std::uint16_t Port) {
    std::uint32_t address = ResolveHost(Target);
    std::lock_guard g(fLock);
    Open();
    Bind(fPort);
    fRemote = sockaddr_in{};
    fRemote.sin_family = AF_INET;
    fRemote.sin_addr.s_addr = address;
    fRemote.sin_port = htons(Port);
    fSequence = 0;
    fFilter.Reset(fRemote);
}

void TCustomRTPClient::Renegotiate(const std::string& Target, std::uint16_t Port) {
    std::uint32_t address = ResolveHost(Target);
    std::lock_guard g(fLock);
    fRemote.sin_addr.s_addr = address;
    fRemote.sin_port = htons(Port);
    fFilter.Announce(fRemote, platform::GetTickCount());
}

void TCustomRTPClient::SetPeerSends(bool Sends) {
    std::lock_guard g(fLock);
    fFilter.SetPeerSends(Sends);
}

void TCustomRTPClient::StartLearning() {
    std::lock_guard g(fLock);
    fFilter.Learn();
}

long TCustomRTPClient::Send(std::uint8_t PayloadType, std::string_view Payload) {
    std::lock_guard g(fLock);
    FillRTPPacket(fPacket, PayloadType, static_cast<std::uint16_t>(fSequence),
                  platform::GetTickCount(), fSSRC, Payload);
    ++fSequence;
    long sent = SendTo(fPacket, fFilter.Target());
    return sent < 0 ? -1 : sent;
}

bool TCustomRTPClient::AcceptFrom(const sockaddr_in& From, std::uint32_t SSRC,
                                  std::uint16_t Sequence) {
    std::lock_guard g(fLock);
    return From.sin_family == AF_INET &&
           fFilter.Accept(From, SSRC, Sequence, platform::GetTickCount());
}

sockaddr_in TCustomRTPClient::Target() const {
    std::lock_guard g(fLock);
    return fFilter.Target();
}

sockaddr_in TCustomRTPClient::Target(std::uint32_t& SSRC, std::uint16_t& Sequence) const {
    std::lock_guard g(fLock);
    fFilter.LockedStream(SSRC, Sequence);
    return fFilter.Target();
}

sockaddr_in TCustomRTPClient::Remote() const {
    std::lock_guard g(fLock);
    return fRemote;
}

std::uint32_t TCustomRTPClient::Sequence() const {
    std::lock_guard g(fLock);
    return fSequence;
}

// ---- the peer filter ---------------------------------------------------------------------

void TPeerFilter::Reset(const sockaddr_in& Announced) {
    *this = TPeerFilter();
    fAnnounced = Announced;
}

void TPeerFilter::Learn() {
    fStarted = true;
}

void TPeerFilter::Announce(const sockaddr_in& Announced, std::uint32_t Now) {
    const bool moved = !Same(Announced, fAnnounced);
    fAnnounced = Announced;
    if (!moved || !fStarted) return;
    // Packets still in flight from where the peer was must not keep it from where it is
    // now: the old source is heard, not locked, while a new one is learnt.
    if (fLocked) {
        fHaveOld = true;
        fOld = fLock;
    }
    fLocked = false;
    fMovedAt = Now;
    fRuns.clear();
}

bool TPeerFilter::Take(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence) {
    if (!fLocked || !Same(From, fLock)) {
        fLocked = true;
        fLock = From;
        fHaveOld = false;
        fRuns.clear();
    }
    fLockSSRC = SSRC;
    fLockSequence = Sequence;
    return true;
}

bool TPeerFilter::GoesOnFromLock(std::uint32_t SSRC, std::uint16_t Sequence) const {
    const auto ahead = static_cast<std::uint16_t>(Sequence - fLockSequence);
    return SSRC == fLockSSRC && ahead >= 1 && ahead <= kStreamAhead;
}

bool TPeerFilter::Accept(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                         std::uint32_t Now) {
    if (!fStarted || !fPeerSends) return false;
    // The announced address and port take over at once, even from a lock.
    if (Same(From, fAnnounced)) return Take(From, SSRC, Sequence);
    if (fLocked) {
        if (Same(From, fLock)) return Take(From, SSRC, Sequence);
        // Only the locked stream itself moves the lock: a rebound NAT mapping keeps it.
        return GoesOnFromLock(SSRC, Sequence) && CountRun(From, SSRC, Sequence, Now) &&
               Take(From, SSRC, Sequence);
    }
    if (From.sin_addr.s_addr == fAnnounced.sin_addr.s_addr) return Take(From, SSRC, Sequence);
    const bool run = CountRun(From, SSRC, Sequence, Now);
    if (fHaveOld && Same(From, fOld)) {
        // Heard until the peer is found where it moved to; locked again only once it
        // plainly has not moved.
        if (run && Now - fMovedAt >= kOldSourceWaitMs) Take(From, SSRC, Sequence);
        return true;
    }
    return run && Take(From, SSRC, Sequence);
}

bool TPeerFilter::CountRun(const sockaddr_in& From, std::uint32_t SSRC, std::uint16_t Sequence,
                           std::uint32_t Now) {
    ++fHeard;
    TRun* run = nullptr;
    for (auto& r : fRuns)
        if (r.From.sin_addr.s_addr == From.sin_addr.s_addr) run = &r;
    if (!run) {
        if (fRuns.size() < kTracked) {
            run = &fRuns.emplace_back();
        } else {
            // Hosts sending now and then forget each other before a host that keeps its
            // run going.
            run = &fRuns.front();
            for (auto& r : fRuns)
                if (r.Length < run->Length || (r.Length == run->Length && r.Heard < run->Heard))
                    run = &r;
        }
        *run = TRun{From, SSRC, Sequence, Now, 0, 0};
    }
    run->Heard = fHeard;
    // One port per host: another port of the host starts the host's run anew.
    bool next = run->Length > 0 && Same(run->From, From) && SSRC == run->SSRC &&
                Sequence == static_cast<std::uint16_t>(run->Sequence + 1);
    // More packets than any sender bursts, spaced or not: an unpaced flood, whose bursts
    // would otherwise carry its run to a lock as soon as the spacing allows.
    if (next && 10 * (std::uint64_t{run->Packets} + 1) >
                    10 * std::uint64_t{kRunAllowance} +
                        std::uint64_t{kRunPacketsPer10Ms} * (Now - run->First))
        next = false;
    if (next && Now - run->Counted < kRunSpacingMs) {
        // A burst: links and senders that deliver two packets at once must not lose their
        // run, and a stranger gains no time by bursting, since only spaced packets count.
        run->Sequence = Sequence;
        ++run->Packets;
        return run->Length >= kRun;
    }
    if (!next) {
        run->First = Now;
        run->Packets = 0;
    }
    run->From = From;
    run->Length = next ? run->Length + 1 : 1;
    ++run->Packets;
    run->SSRC = SSRC;
    run->Sequence = Sequence;
    run->Counted = Now;
    return run->Length >= kRun;
}

bool TPeerFilter::Locked(sockaddr_in& Source) const {
    if (!fLocked) return false;
    Source = fLock;
    return true;
}

sockaddr_in TPeerFilter::Target() const {
    return fLocked ? fLock : fAnnounced;
}

void TPeerFilter::LockedStream(std::uint32_t& SSRC, std::uint16_t& Sequence) const {
    SSRC = fLocked ? fLockSSRC : 0;
    Sequence = fLocked ? fLockSequence : 0;
}
