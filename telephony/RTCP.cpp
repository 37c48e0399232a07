#include "telephony/RTCP.h"

#include <arpa/inet.h>

#include <cmath>

namespace {
constexpr std::size_t kSDESOffset = 84;
constexpr std::size_t kCNameOffset = 94;
constexpr std::int64_t kMsPerDay = 86400000;
} // namespace

TNTPTime NTPTimeOf(platform::TDateTime UTC) {
    // Date-times count days from 1899-12-30, two days before the NTP era began.
    std::int64_t ms = std::llround(UTC * static_cast<double>(kMsPerDay)) - 2 * kMsPerDay;
    if (ms < 0) ms = 0;
    TNTPTime t;
    t.Seconds = static_cast<std::uint32_t>(ms / 1000);
    // The scale is 2^32 - 1, not 2^32, so 999 ms stays below one whole second. Halves go
    // to the even neighbour.
    std::uint64_t scaled = static_cast<std::uint64_t>(ms % 1000) * 4294967295u;
    std::uint64_t q = scaled / 1000, r = scaled % 1000;
    if (r > 500 || (r == 500 && (q & 1))) ++q;
    t.Fraction = static_cast<std::uint32_t>(q);
    return t;
}

std::string BuildRTCPReport(std::uint32_t SSRC, const std::string& CName) {
    const std::size_t L = CName.size();
    const std::size_t S = (L + 95 + 3) / 4 * 4;
    std::string r(S, '\0');
    // Sender report with one report block about our own stream.
    r[0] = static_cast<char>(0x81);
    r[1] = static_cast<char>(200);
    PutBE16(r, 2, 12);
    PutLE32(r, 4, SSRC);
    PutLE32(r, 28, SSRC);
    PutBE32(r, 48, 1);
    // Receiver report about the peer's stream; its source and sequence are the locked
    // stream's, filled as each report goes out.
    r[52] = static_cast<char>(0x81);
    r[53] = static_cast<char>(201);
    PutBE16(r, 54, 7);
    PutLE32(r, 56, SSRC);
    PutBE32(r, 80, 1);
    // Source description with the CNAME; the zero bytes after it end the item list.
    r[kSDESOffset] = static_cast<char>(0x81);
    r[kSDESOffset + 1] = static_cast<char>(202);
    PutBE16(r, kSDESOffset + 2, static_cast<std::uint16_t>((S - kSDESOffset) / 4 - 1));
    PutLE32(r, 88, SSRC);
    r[92] = 1;
    r[93] = static_cast<char>(L & 0xFF);
    r.replace(kCNameOffset, L, CName);
    return r;
}

void FillRTCPReport(std::string& Report, const TNTPTime& NTP, std::uint32_t RTPTime,
                    std::uint32_t Packets, std::uint32_t Bytes) {
    PutBE32(Report, 8, NTP.Seconds);
    PutBE32(Report, 12, NTP.Fraction);
    PutBE32(Report, 16, RTPTime);
    PutBE32(Report, 20, Packets);
    PutBE32(Report, 24, Bytes);
    std::uint32_t middle = (NTP.Seconds << 16) | (NTP.Fraction >> 16);
    PutBE32(Report, 44, middle);
    PutBE32(Report, 76, middle);
}

std::string BuildRTCPBye(std::uint32_t SSRC) {
    std::string b(12, '\0');
    b[0] = static_cast<char>(0x81);
    b[1] = static_cast<char>(203);
    PutBE16(b, 2, 2);
    PutLE32(b, 4, SSRC);
    b[8] = 3;
    b.replace(9, 3, "BYE");
    return b;
}

TCustomRTCPClient::TCustomRTCPClient(TRTPClient* RTP) : fRTP(RTP) {}

void TCustomRTCPClient::Start(const std::string& User, const std::string& Target,
                              std::uint16_t Port) {
    std::lock_guard g(fLock);
    fReport = BuildRTCPReport(fRTP->SSRC(), User + "@" + GetLocalHostName());
    fPackets = 0;
    fBytes = 0;
    fReports = 0;
    fStartTime = platform::GetTickCount();
    Open();
    Bind(static_cast<std::uint16_t>(fRTP->Port() + 1));
    fRTP->Start(Target, Port);
}

long TCustomRTCPClient::SendPayload(std::uint8_t PayloadType, std::string_view Payload) {
    std::lock_guard g(fLock);
    if (fReports == 0) SendReportLocked(false);
    if (++fReports == kReportCycle) fReports = 0;
    ++fPackets;
    fBytes += static_cast<std::uint32_t>(Payload.size());
    if (!fReport.empty()) {
        std::uint16_t seq = static_cast<std::uint16_t>(fRTP->Sequence());
        PutBE16(fReport, kReportSentSequence, seq);
        PutBE16(fReport, kReportSentSequence + 2, seq);
    }
    return fRTP->Send(PayloadType, Payload);
}

std::string TCustomRTCPClient::GetPayload(std::uint8_t PayloadType) {
    TReceived what;
    return GetPayload(PayloadType, what);
}

std::string TCustomRTCPClient::GetPayload(std::uint8_t PayloadType, TReceived& What) {
    std::string payload;
    What = GetPayload(PayloadType, payload);
    return payload;
}

TCustomRTCPClient::TReceived TCustomRTCPClient::GetPayload(std::uint8_t PayloadType,
                                                           std::string& Payload) {
    Payload.clear();
    if (!fRTP->Read(fDatagram)) return TReceived::Nothing;
    // Only valid RTP of the call's type counts towards learning a source, so noise and
    // other streams are dropped before the filter sees them.
    if (!ParseRTPPacket(fDatagram, PayloadType, fReceived)) return TReceived::Refused;
    auto byte = [](const std::string& b, std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]));
    };
    auto seq = static_cast<std::uint16_t>((byte(fReceived.SequenceBytes, 0) << 8) |
                                          byte(fReceived.SequenceBytes, 1));
    std::uint32_t ssrc = 0;
    for (std::size_t i = 0; i < 4; ++i)
        ssrc = (ssrc << 8) | byte(fReceived.SSRCBytes, i);
    if (!fRTP->AcceptFrom(fRTP->From(), ssrc, seq)) return TReceived::Refused;
    Payload.swap(fReceived.Payload);
    return TReceived::Payload;
}

void TCustomRTCPClient::Enter() {
    SendPayload(3, std::string());
}

void TCustomRTCPClient::Leave() {
    SendReport(true);
}

void TCustomRTCPClient::SendReport(bool Bye) {
    std::lock_guard g(fLock);
    SendReportLocked(Bye);
}

void TCustomRTCPClient::SendReportLocked(bool Bye) {
    if (fReport.empty()) return;
    FillRTCPReport(fReport, NTPTimeOf(platform::NowUTC()), platform::GetTickCount() - fStartTime,
                   fPackets, fBytes);
    // The reports follow our RTP: to the locked source's host, at its RTP port + 1. They
    // name only the locked stream: a source merely heard while learning (the old one after
    // a move) is not told what the lock would trust, since whoever sits at the new address
    // reads it too.
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    sockaddr_in to = fRTP->Target(ssrc, seq);
    PutBE32(fReport, kReportReceivedSSRC, ssrc);
    PutBE16(fReport, kReportReceivedSequence, seq);
    fOut = fReport;
    if (Bye) fOut += BuildRTCPBye(fRTP->SSRC());
    to.sin_port = htons(static_cast<std::uint16_t>(ntohs(to.sin_port) + 1));
    SendTo(fOut, to);
}
