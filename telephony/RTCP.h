#pragma once
// The reports beside a call's audio. The audio paths send and read every payload through
// the RTCP object, which counts what goes out and puts a compound report (SR, RR, SDES)
// before the first packet and every 150th after it; leaving the call adds BYE to the last.
#include "platform/Clock.h"
#include "telephony/RTP.h"

#include <cstdint>
#include <mutex>
#include <string>

class TRTPClient : public TCustomRTPClient {
  public:
    using TCustomRTPClient::TCustomRTPClient;
};

constexpr int kReportCycle = 150;

struct TNTPTime {
    std::uint32_t Seconds = 0;  // since 1900-01-01 00:00 UTC
    std::uint32_t Fraction = 0; // milliseconds / 1000 * (2^32 - 1), rounded
};
TNTPTime NTPTimeOf(platform::TDateTime UTC);

// The report as built at start: constant fields filled, counters and times zero. Its size is
// the CNAME length + 95 rounded up to a multiple of 4.
std::string BuildRTCPReport(std::uint32_t SSRC, const std::string& CName);
// Fills the sender's times and counters and the last-SR fields of both report blocks.
void FillRTCPReport(std::string& Report, const TNTPTime& NTP, std::uint32_t RTPTime,
                    std::uint32_t Packets, std::uint32_t Bytes);
// The 12-byte goodbye that follows the last report.
std::string BuildRTCPBye(std::uint32_t SSRC);

// Offsets inside the report that change while a call runs.
constexpr std::size_t kReportSentSequence = 36;     // 2 bytes, written twice
constexpr std::size_t kReportReceivedSSRC = 60;     // the locked stream's, bytes as received
constexpr std::size_t kReportReceivedSequence = 70; // its last packet's, bytes as received

class TCustomRTCPClient : public TCustomUDPClient {
  public:
    explicit TCustomRTCPClient(TRTPClient* RTP);

    // New sockets for RTP and RTCP towards Target: RTP to Port, reports to Port + 1. The
    // reports then follow where the RTP goes (TCustomRTPClient::Target).
    void Start(const std::string& User, const std::string& Target, std::uint16_t Port);
    // Sends one payload, preceded by a report at the start of each 150-packet cycle. Safe to
    // call from the capture side and the receive thread at once.
    long SendPayload(std::uint8_t PayloadType, std::string_view Payload);
    // Blocks for one datagram on the RTP socket; its payload when it is RTP of PayloadType
    // from a source the call hears (TPeerFilter), else empty (also at once on a closed
    // socket).
    std::string GetPayload(std::uint8_t PayloadType);
    // What one read brought: the payload, a datagram that was refused (a source the call
    // does not hear, another payload type, not RTP), or nothing at all (the socket is closed
    // or failed).
    enum class TReceived { Payload, Refused, Nothing };
    std::string GetPayload(std::uint8_t PayloadType, TReceived& What);
    // The same into Payload, which keeps its room from read to read. One reader at a time.
    TReceived GetPayload(std::uint8_t PayloadType, std::string& Payload);
    // The first report and an empty packet of payload type 3, whatever the codec.
    void Enter();
    // The last report, with BYE.
    void Leave();
    void SendReport(bool Bye);

    TRTPClient* RTP() const { return fRTP; }

  protected:
    TRTPClient* fRTP;
    std::string fReport;
    std::uint32_t fPackets = 0;
    std::uint32_t fBytes = 0;
    std::int32_t fReports = 0;
    std::uint32_t fStartTime = 0;

  private:
    void SendReportLocked(bool Bye);
    std::string fDatagram;    // the reader's
    TRTPPacketView fReceived; // the reader's
    std::string fOut;         // the report being sent
    // Two senders share the counters, the cycle, the sequence and the report.
    std::mutex fLock;
};

class TRTCPClient : public TCustomRTCPClient {
  public:
    using TCustomRTCPClient::TCustomRTCPClient;
};
