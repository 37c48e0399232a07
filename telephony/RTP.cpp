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

std::string BuildRTPPacket(std::uint8_t PayloadType, std::uint16_t Sequence,
                           std::uint32_t Timestamp, std::uint32_t SSRC,
                           const std::string& Payload) {
    std::string p(kRTPHeaderSize, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(PayloadType & 0x7F);
    PutBE16(p, 2, Sequence);
    PutBE32(p, 4, Timestamp);
    PutLE32(p, 8, SSRC);
    p += Payload;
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
}

long TCustomRTPClient::Send(std::uint8_t PayloadType, const std::string& Payload) {
    std::lock_guard g(fLock);
    std::string packet = BuildRTPPacket(PayloadType, static_cast<std::uint16_t>(fSequence),
                                        platform::GetTickCount(), fSSRC, Payload);
    ++fSequence;
    long sent = SendTo(packet, fRemote);
    return sent < 0 ? -1 : sent;
}

bool TCustomRTPClient::AcceptFrom(const sockaddr_in& From) const {
    std::lock_guard g(fLock);
    return From.sin_family == AF_INET && From.sin_addr.s_addr == fRemote.sin_addr.s_addr;
}

sockaddr_in TCustomRTPClient::Remote() const {
    std::lock_guard g(fLock);
    return fRemote;
}

std::uint32_t TCustomRTPClient::Sequence() const {
    std::lock_guard g(fLock);
    return fSequence;
}
