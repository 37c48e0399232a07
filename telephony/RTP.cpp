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
    fFilter.Reset(address, platform::GetTickCount());
}

long TCustomRTPClient::Send(std::uint8_t PayloadType, std::string_view Payload) {
    std::lock_guard g(fLock);
    FillRTPPacket(fPacket, PayloadType, static_cast<std::uint16_t>(fSequence),
                  platform::GetTickCount(), fSSRC, Payload);
    ++fSequence;
    sockaddr_in to = fRemote;
    fFilter.Learnt(to);
    long sent = SendTo(fPacket, to);
    return sent < 0 ? -1 : sent;
}

bool TCustomRTPClient::AcceptFrom(const sockaddr_in& From, std::uint16_t Sequence) {
    std::lock_guard g(fLock);
    return From.sin_family == AF_INET && fFilter.Accept(From, Sequence, platform::GetTickCount());
}

// ---- the peer filter ---------------------------------------------------------------------

void TPeerFilter::Reset(std::uint32_t Announced, std::uint32_t Now) {
    *this = TPeerFilter();
    fAnnounced = Announced;
    fAnnouncedLast = Now;
}

bool TPeerFilter::Accept(const sockaddr_in& From, std::uint16_t Sequence, std::uint32_t Now) {
    if (From.sin_addr.s_addr == fAnnounced) {
        fAnnouncedLast = Now;
        fHaveLearnt = false;
        fHaveCandidate = false;
        return true;
    }
    if (Now - fAnnouncedLast < kQuietMs) return false;
    if (fHaveLearnt && Same(From, fLearnt)) {
        fLearntLast = Now;
        return true;
    }
    if (fHaveLearnt && Now - fLearntLast < kQuietMs) return false;
    if (fHaveCandidate && Same(From, fCandidate) &&
        Sequence == static_cast<std::uint16_t>(fCandidateSeq + 1))
        ++fCandidateRun;
    else
        fCandidateRun = 1;
    fHaveCandidate = true;
    fCandidate = From;
    fCandidateSeq = Sequence;
    if (fCandidateRun < kRun) return false;
    fHaveLearnt = true;
    fLearnt = From;
    fLearntLast = Now;
    fHaveCandidate = false;
    return true;
}

bool TPeerFilter::Learnt(sockaddr_in& Source) const {
    if (!fHaveLearnt) return false;
    Source = fLearnt;
    return true;
}

sockaddr_in TCustomRTPClient::Remote() const {
    std::lock_guard g(fLock);
    return fRemote;
}

std::uint32_t TCustomRTPClient::Sequence() const {
    std::lock_guard g(fLock);
    return fSequence;
}
