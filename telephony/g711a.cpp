#include "telephony/g711a.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/MainThread.h"
#include "telephony/RTCP.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

using namespace platform::literals;

// ---- A-law -------------------------------------------------------------------------------

std::uint8_t LinearToALaw(std::int16_t Sample) {
    int x = Sample;
    int mask = 0xD5, m = x;
    if (x < 0) {
        mask = 0x55;
        m = std::max(-x - 8, 0);
    }
    // Segment 0 up to 255, then one segment per power of two (256-511 is segment 1).
    int s = m < 256 ? 0 : static_cast<int>(std::bit_width(static_cast<unsigned>(m))) - 8;
    int mant = (m >> (s == 0 ? 4 : s + 3)) & 15;
    return static_cast<std::uint8_t>(((s << 4) | mant) ^ mask);
}

namespace {
constexpr std::array<std::int16_t, 256> kALawTable = [] {
    std::array<std::int16_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int a = c ^ 0x55;
        int v = (a & 0x0F) << 4;
        int s = (a & 0x70) >> 4;
        if (s == 0)
            v += 8;
        else if (s == 1)
            v += 0x108;
        else
            v = (v + 0x108) << (s - 1);
        t[static_cast<std::size_t>(c)] = static_cast<std::int16_t>((c & 0x80) ? v : -v);
    }
    return t;
}();
} // namespace

std::int16_t ALawToLinear(std::uint8_t Code) {
    return kALawTable[Code];
}

std::string PCMToALaw(const std::string& PCM) {
    if (PCM.size() % 160 != 0) return {};
    std::string out(PCM.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<std::uint8_t>(PCM[2 * i]),
             hi = static_cast<std::uint8_t>(PCM[2 * i + 1]);
        out[i] = static_cast<char>(LinearToALaw(static_cast<std::int16_t>(lo | (hi << 8))));
    }
    return out;
}

std::string ALawToPCM(const std::string& A) {
    if (A.size() % 80 != 0) return {};
    std::string out(A.size() * 2, '\0');
    for (std::size_t i = 0; i < A.size(); ++i) {
        auto v = static_cast<std::uint16_t>(ALawToLinear(static_cast<std::uint8_t>(A[i])));
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

std::string GenerateDTMF(int Code) {
    // Q.23 pairs: rows 697, 770, 852, 941 Hz; columns 1209, 1336, 1477, 1633 Hz.
    static const int kPairs[16][2] = {{941, 1336}, {697, 1209}, {697, 1336}, {697, 1477},
                                      {770, 1209}, {770, 1336}, {770, 1477}, {852, 1209},
                                      {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
                                      {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633}};
    if (Code < 0 || Code > 15) return {};
    const double f1 = kPairs[Code][0], f2 = kPairs[Code][1];
    std::string out(480, '\0');
    for (int n = 0; n < 240; ++n) {
        double v = 32767.0 * 0.45 *
                   (std::sin(2 * M_PI * f1 * n / 8000) + std::sin(2 * M_PI * f2 * n / 8000));
        auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
        out[2 * n] = static_cast<char>(s & 0xFF);
        out[2 * n + 1] = static_cast<char>(s >> 8);
    }
    return out;
}

// ---- shared plumbing ---------------------------------------------------------------------

void TAudioPathBase::PostEvent(std::uintptr_t Code, std::intptr_t LParam) {
    platform::WaveWindow* w = fHwnd;
    unsigned msg = fMsg.load();
    if (!w) return;
    platform::GetMainThread().post([w, msg, Code, LParam] { w->WindowMessage(msg, Code, LParam); });
}

void TAudioPathBase::SendEvent(std::uintptr_t Code, std::intptr_t LParam, std::stop_token Stop) {
    platform::WaveWindow* w = fHwnd;
    unsigned msg = fMsg.load();
    if (!w) return;
    platform::GetMainThread().send([w, msg, Code, LParam] { w->WindowMessage(msg, Code, LParam); },
                                   Stop);
}

void TAudioPathBase::StartThread(std::function<void(std::stop_token)> Body) {
    fThreadDone.store(false);
    fThread = std::jthread([this, Body = std::move(Body)](std::stop_token st) {
        Body(st);
        fThreadDone.store(true);
        std::lock_guard l(fPauseLock);
        fPause.notify_all();
    });
}

namespace {

// An empty datagram to the socket's own port from the loopback: the blocked read returns,
// and the datagram itself is refused. False when the socket has no port to send to.
bool NudgeReader(TRTCPClient* RTCP) {
    if (!RTCP || !RTCP->RTP()) return false;
    std::uint16_t port = RTCP->RTP()->LocalPort();
    if (port == 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return true;
}

} // namespace

void TAudioPathBase::StopThread(TRTCPClient* Wake) {
    if (!fThread.joinable()) return;
    fThread.request_stop();
    {
        std::lock_guard l(fPauseLock);
        fPause.notify_all();
    }
    // The thread answers a stop at once unless it is blocked in its read, which a nudge
    // ends. A thread that has not been given the processor yet (a busy machine) is nudged
    // again for a while rather than have its socket shut under it, since the socket serves
    // the next call too when no new one is started.
    for (int i = 0; i < 20 && !fThreadDone.load(); ++i) {
        if (!NudgeReader(Wake)) break;
        std::unique_lock l(fPauseLock);
        fPause.wait_for(l, std::chrono::milliseconds(15), [&] { return fThreadDone.load(); });
    }
    // The socket is only shut when the gentle way did not reach the read: the next call
    // starts its own socket anyway.
    if (!fThreadDone.load() && Wake && Wake->RTP()) Wake->RTP()->Close();
    fThread.join();
    fThread = std::jthread();
}

void TAudioPathBase::Backoff(std::stop_token Stop) {
    std::unique_lock l(fPauseLock);
    fPause.wait_for(l, Stop, std::chrono::milliseconds(10), [] { return false; });
}

long TAudioPathBase::SendLocked(TRTCPClient* RTCP, std::uint8_t PayloadType,
                                const std::string& Payload) {
    if (!RTCP) return -1;
    std::lock_guard l(fSendLock);
    return RTCP->SendPayload(PayloadType, Payload);
}

// ---- devices -----------------------------------------------------------------------------

TCustomPCMA::TCustomPCMA(platform::WaveWindow* HWnd) : TAudioPathBase(HWnd) {
    for (int i = 0; i < kBuffers; ++i) {
        fWOutHdr[i].data = fOutBuf[i].data();
        fWOutHdr[i].bufferLength = kBlock;
        fWInHdr[i].data = fInBuf[i].data();
        fWInHdr[i].bufferLength = kBlock;
    }
}

TCustomPCMA::~TCustomPCMA() = default;

bool TCustomPCMA::OpenIn() {
    CloseIn();
    if (platform::GetWaveSystem().OpenIn(fWaveIn, fDevIn.load(), platform::PcmFormat(), fHwnd) != 0)
        return false;
    for (auto& h : fWInHdr) {
        fWaveIn->Prepare(&h);
        if (fWaveIn->AddBuffer(&h) != 0) return false;
    }
    return fWaveIn->Start() == 0;
}

void TCustomPCMA::CloseIn() {
    if (!fWaveIn) return;
    fWaveIn->Stop();
    fWaveIn->Reset();
    for (auto& h : fWInHdr)
        fWaveIn->Unprepare(&h);
    fWaveIn->Close();
    fWaveIn.reset();
}

bool TCustomPCMA::OpenOut() {
    CloseOut();
    std::lock_guard l(fLock1);
    if (platform::GetWaveSystem().OpenOut(fWaveOut, fDevOut.load(), platform::PcmFormat()) != 0)
        throw std::runtime_error(std::string("Не могу инициировать динамики"_cp));
    for (auto& h : fWOutHdr) {
        fWaveOut->Prepare(&h);
        h.user = 0;
    }
    fOutIdx = 0;
    return true;
}

void TCustomPCMA::CloseOut() {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    fWaveOut->Reset();
    for (auto& h : fWOutHdr)
        fWaveOut->Unprepare(&h);
    fWaveOut->Close();
    fWaveOut.reset();
}

void TCustomPCMA::Play(const std::string& Data) {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    if (fSample.empty()) fSample = Data;
    std::size_t at = 0;
    while (fSample.size() - at >= kBlock) {
        auto& h = fWOutHdr[static_cast<std::size_t>(fOutIdx)];
        if (h.user == 1 && !(h.flags.load() & platform::WHDR_DONE)) {
            PostEvent(ceRingFull, 0);
            fSample.clear();
            return;
        }
        std::memcpy(h.data, fSample.data() + at, kBlock);
        at += kBlock;
        int r = fWaveOut->Write(&h);
        if (r == 0) {
            h.user = 1;
            fOutIdx = (fOutIdx + 1) % kBuffers;
            PostEvent(cePlayed, 0);
        } else {
            PostEvent(cePlayError, r);
        }
    }
    fSample.clear();
}

// ---- the path ----------------------------------------------------------------------------

TPCMA::TPCMA(platform::WaveWindow* HWnd) : TCustomPCMA(HWnd) {}

TPCMA::~TPCMA() {
    Listen(0, nullptr);
}

void TPCMA::Listen(unsigned Msg, TRTCPClient* RTCP) {
    Close();
    fRTCP.store(RTCP);
    if (!RTCP) return;
    fMsg.store(Msg);
    fActive.store(true);
    // Each call starts with its send gate shut; the window opens it.
    fSendOpen.store(false);
    StartThread([this](std::stop_token st) { Execute(st); });
}

void TPCMA::Close() {
    CloseIn();
    fActive.store(false);
    StopThread(fRTCP.load());
    CloseOut();
}

void TPCMA::WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header) {
    if (Header.bytesRecorded.load() == kBlock) {
        std::string pcm(Header.data, kBlock);
        if (!fSendOpen.load()) pcm.assign(kBlock, '\0');
        std::string a = PCMToALaw(pcm);
        if (a.size() == kBlock / 2) SendData(a);
    }
    // Every buffer goes back to the device unless it is closing, so capture never starves.
    if (hWaveIn.IsOpen()) hWaveIn.AddBuffer(&Header);
}

void TPCMA::SendData(const std::string& Data) {
    fPacketCount.fetch_add(1);
    TRTCPClient* rtcp = fRTCP.load();
    std::size_t at = 0;
    while (Data.size() - at > 240) {
        // Muted, nothing went out and nothing failed: no event that the window would show
        // as an error.
        if (!fNoMicro.load())
            PostEvent(ceSent240, SendLocked(rtcp, kPayloadType, Data.substr(at, 240)));
        at += 240;
    }
    if (at < Data.size() && !fNoMicro.load()) SendLocked(rtcp, kPayloadType, Data.substr(at));
}

void TPCMA::SendDTMF(int Code) {
    std::string tone = GenerateDTMF(Code);
    if (tone.empty()) return;
    std::string a = PCMToALaw(tone); // 480 bytes: three whole pieces of 160
    SendData(a);
    std::lock_guard l(fLock1);
    fSample = tone;
}

void TPCMA::Execute(std::stop_token Stop) {
    fPacketCount.store(0);
    fReceived.clear();
    SendEvent(ceThreadStarted, 0, Stop);
    try {
        OpenOut();
        TRTCPClient* rtcp = fRTCP.load();
        constexpr std::size_t kText = sizeof kProbeText - 1;
        while (fActive.load() && !Stop.stop_requested()) {
            TRTCPClient::TReceived what;
            std::string payload = rtcp->GetPayload(kPayloadType, what);
            if (Stop.stop_requested()) break;
            // A refused datagram is no news for the window and no reason to wait.
            if (what == TRTCPClient::TReceived::Refused) continue;
            if (payload.size() >= kText && std::memcmp(payload.data(), kProbeText, kText) == 0) {
                // A probe too short to hold its stamp is neither timed nor echoed.
                if (payload.size() < kText + 4) continue;
                std::uint32_t stamp;
                std::memcpy(&stamp, payload.data() + kText, 4);
                stamp = le32toh(stamp);
                if (stamp == fPacketID)
                    PostEvent(cePayload,
                              static_cast<std::intptr_t>((platform::GetTickCount() - stamp) >> 1));
                else
                    SendData(payload);
            } else if (!payload.empty()) {
                PostEvent(cePayload, 0);
                // Audio short of a whole block waits for the next packet.
                fReceived += payload;
                std::size_t whole = fReceived.size() / (kBlock / 2) * (kBlock / 2);
                if (whole > 0) {
                    Play(ALawToPCM(fReceived.substr(0, whole)));
                    fReceived.erase(0, whole);
                }
            } else {
                PostEvent(ceNoPayload, 0);
                Backoff(Stop);
            }
        }
    } catch (...) {
        // Shown nowhere: the window learns of the end from code 2.
    }
    SendEvent(ceThreadEnded, 0, Stop);
}
