#include "telephony/AudioPath.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/MainThread.h"
#include "telephony/RTCP.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

using namespace platform::literals;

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

namespace {

constexpr std::size_t kProbeTextBytes = 29;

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

TAudioPath::TAudioPath(platform::WaveWindow* HWnd, std::unique_ptr<TAudioCoding> Coding)
    : fFacts(Coding->Facts()), fCoding(std::move(Coding)), fHwnd(HWnd) {
    const auto n = static_cast<std::size_t>(fFacts.Buffers);
    fWOutHdr = std::vector<platform::WaveHeader>(n);
    fWInHdr = std::vector<platform::WaveHeader>(n);
    fOutBuf.assign(n * fFacts.DeviceBlock, '\0');
    fInBuf.assign(n * fFacts.DeviceBlock, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        fWOutHdr[i].data = fOutBuf.data() + i * fFacts.DeviceBlock;
        fWOutHdr[i].bufferLength = static_cast<std::uint32_t>(fFacts.DeviceBlock);
        fWInHdr[i].data = fInBuf.data() + i * fFacts.DeviceBlock;
        fWInHdr[i].bufferLength = static_cast<std::uint32_t>(fFacts.DeviceBlock);
    }
    fPending.reserve(8 * fFacts.PlayUnit);
    fToPlay.reserve(8 * fFacts.PlayUnit);
    fPayload.reserve(1500);
}

TAudioPath::~TAudioPath() {
    Listen(0, nullptr);
}

// ---- events ------------------------------------------------------------------------------

namespace {
// The path whose receive thread this is, if any.
thread_local const TAudioPath* tReceiving = nullptr;
} // namespace

void TAudioPath::PostEvent(std::uintptr_t Code, std::intptr_t LParam) {
    platform::WaveWindow* w = fHwnd;
    unsigned msg = fMsg.load();
    if (!w) return;
    if (tReceiving == this) {
        fBatch.emplace_back(Code, LParam);
        return;
    }
    platform::GetMainThread().post([w, msg, Code, LParam] { w->WindowMessage(msg, Code, LParam); });
}

void TAudioPath::FlushEvents() {
    platform::WaveWindow* w = fHwnd;
    if (fBatch.empty() || !w) return;
    unsigned msg = fMsg.load();
    platform::GetMainThread().post([w, msg, events = fBatch] {
        for (const auto& [code, value] : events)
            w->WindowMessage(msg, code, value);
    });
    fBatch.clear();
}

void TAudioPath::SendEvent(std::uintptr_t Code, std::intptr_t LParam, std::stop_token Stop) {
    platform::WaveWindow* w = fHwnd;
    unsigned msg = fMsg.load();
    if (!w) return;
    platform::GetMainThread().send([w, msg, Code, LParam] { w->WindowMessage(msg, Code, LParam); },
                                   Stop);
}

// ---- devices -----------------------------------------------------------------------------

bool TAudioPath::OpenIn() {
    CloseIn();
    if (platform::GetWaveSystem().OpenIn(fWaveIn, fDevIn.load(), fFacts.Format, fHwnd) != 0)
        return false;
    UpdateSilent();
    for (auto& h : fWInHdr) {
        fWaveIn->Prepare(&h);
        if (fWaveIn->AddBuffer(&h) != 0) return false;
    }
    return fWaveIn->Start() == 0;
}

void TAudioPath::SetSendOpen(bool Open) {
    fSendOpen.store(Open);
    UpdateSilent();
}

void TAudioPath::SetNoMicro(bool M) {
    fNoMicro.store(M);
    UpdateSilent();
}

void TAudioPath::SetNoSend(bool N) {
    fNoSend.store(N);
    UpdateSilent();
}

void TAudioPath::UpdateSilent() {
    if (fWaveIn) fWaveIn->SetSilent(!fSendOpen.load() || fNoMicro.load() || fNoSend.load());
}

void TAudioPath::CloseIn() {
    {
        // A tone waiting for the ended call is not played into the next one; the receive
        // thread plays fSample under this lock.
        std::lock_guard l(fLock1);
        fSample.clear();
    }
    if (!fWaveIn) return;
    fWaveIn->Stop();
    fWaveIn->Reset();
    for (auto& h : fWInHdr)
        fWaveIn->Unprepare(&h);
    fWaveIn->Close();
    fWaveIn.reset();
}

bool TAudioPath::OpenOut() {
    CloseOut();
    std::lock_guard l(fLock1);
    if (platform::GetWaveSystem().OpenOut(fWaveOut, fDevOut.load(), fFacts.Format) != 0)
        throw std::runtime_error(std::string("Не могу инициировать динамики"_cp));
    for (auto& h : fWOutHdr) {
        fWaveOut->Prepare(&h);
        h.user = 0;
    }
    fOutIdx = 0;
    return true;
}

void TAudioPath::CloseOut() {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    fWaveOut->Reset();
    for (auto& h : fWOutHdr)
        fWaveOut->Unprepare(&h);
    fWaveOut->Close();
    fWaveOut.reset();
}

void TAudioPath::Play(const std::string& Data) {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    // The waiting tone plays in place of Data.
    const std::string& src = fSample.empty() ? Data : fSample;
    const std::size_t unit = fFacts.PlayUnit;
    std::size_t at = 0;
    while (src.size() - at >= unit) {
        auto& h = fWOutHdr[static_cast<std::size_t>(fOutIdx)];
        if (h.user == 1 && !(h.flags.load() & platform::WHDR_DONE)) {
            PostEvent(ceRingFull, 0);
            break;
        }
        fCoding->ToDevice(src.data() + at, h.data);
        at += unit;
        int r = fWaveOut->Write(&h);
        if (r == 0) {
            h.user = 1;
            fOutIdx = (fOutIdx + 1) % fFacts.Buffers;
            PostEvent(cePlayed, 0);
        } else {
            PostEvent(cePlayError, r);
        }
    }
    fSample.clear();
}

// ---- the call ----------------------------------------------------------------------------

void TAudioPath::Listen(unsigned Msg, TRTCPClient* RTCP) {
    Close();
    fRTCP.store(RTCP);
    if (!RTCP) return;
    fMsg.store(Msg);
    fActive.store(true);
    // Each call starts with its send gate shut; the window opens it. What an earlier call
    // negotiated does not hold back this one.
    fSendOpen.store(false);
    fNoSend.store(false);
    fThreadDone.store(false);
    fThread = std::jthread([this](std::stop_token st) {
        Execute(st);
        fThreadDone.store(true);
        std::lock_guard l(fPauseLock);
        fPause.notify_all();
    });
}

void TAudioPath::Close() {
    CloseIn();
    fActive.store(false);
    StopThread(fRTCP.load());
    CloseOut();
}

void TAudioPath::StopThread(TRTCPClient* Wake) {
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

void TAudioPath::Backoff(std::stop_token Stop) {
    std::unique_lock l(fPauseLock);
    fPause.wait_for(l, Stop, std::chrono::milliseconds(10), [] { return false; });
}

void TAudioPath::WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header) {
    const bool whole = Header.bytesRecorded.load() == fFacts.DeviceBlock;
    if (whole) fCoding->FromDevice(Header.data, fSendOpen.load(), fCaptured);
    // Every buffer goes back to the device unless it is closing, so capture never starves.
    // It goes back before the sending: the coded copy is all the send needs.
    if (hWaveIn.IsOpen()) hWaveIn.AddBuffer(&Header);
    if (whole && !fCaptured.empty()) SendData(fCaptured);
}

void TAudioPath::SendPiece(TRTCPClient* RTCP, const char* Data, std::size_t Size, bool Event) {
    const bool kept = fNoMicro.load() || fNoSend.load();
    long r = 0;
    if (!kept && RTCP) {
        std::lock_guard l(fSendLock);
        r = RTCP->SendPayload(fFacts.PayloadType, std::string_view(Data, Size));
    } else if (!kept) {
        r = -1;
    }
    // Kept back, nothing went out and nothing failed: whether the window hears of the piece
    // is the codec's custom.
    if (Event && (!kept || fFacts.EventWhileMuted)) PostEvent(fFacts.PieceEvent, r);
}

void TAudioPath::SendData(const std::string& Data) {
    fPacketCount.fetch_add(1);
    TRTCPClient* rtcp = fRTCP.load();
    const std::size_t piece = fFacts.SendPiece;
    std::size_t at = 0;
    auto more = [&] {
        std::size_t left = Data.size() - at;
        return fFacts.LastWholePieceEvent ? left >= piece : left > piece;
    };
    while (more()) {
        SendPiece(rtcp, Data.data() + at, piece, true);
        at += piece;
    }
    if (at < Data.size()) SendPiece(rtcp, Data.data() + at, Data.size() - at, false);
}

void TAudioPath::SendDTMF(int Code) {
    std::string tone = GenerateDTMF(Code);
    if (tone.empty()) return;
    std::string payload, sample;
    fCoding->Tone(tone, payload, sample);
    SendData(payload);
    std::lock_guard l(fLock1);
    fSample = std::move(sample);
}

void TAudioPath::HandlePayload(const std::string& Payload) {
    if (Payload.size() >= kProbeTextBytes &&
        std::memcmp(Payload.data(), fFacts.ProbeText, kProbeTextBytes) == 0) {
        // A probe too short to hold its stamp is neither timed nor echoed.
        if (Payload.size() < kProbeTextBytes + 4) return;
        std::uint32_t stamp;
        std::memcpy(&stamp, Payload.data() + kProbeTextBytes, 4);
        stamp = le32toh(stamp);
        // The own probe is timed only: it is not speech and must not reach the speakers.
        if (stamp == fPacketID)
            PostEvent(cePayload,
                      static_cast<std::intptr_t>((platform::GetTickCount() - stamp) >> 1));
        else
            SendData(Payload);
        return;
    }
    PostEvent(cePayload, 0);
    if (fCoding->Gather(Payload, fPending, fToPlay)) Play(fToPlay);
}

void TAudioPath::Execute(std::stop_token Stop) {
    fPacketCount.store(0);
    // What was gathered in the last call is never played into this one.
    fPending.clear();
    fBatch.clear();
    SendEvent(ceThreadStarted, 0, Stop);
    tReceiving = this;
    try {
        OpenOut();
        TRTCPClient* rtcp = fRTCP.load();
        while (fActive.load() && !Stop.stop_requested()) {
            TRTCPClient::TReceived what = rtcp->GetPayload(fFacts.PayloadType, fPayload);
            if (Stop.stop_requested()) break;
            // A refused datagram is no news for the window and no reason to wait.
            if (what == TRTCPClient::TReceived::Refused) continue;
            if (what == TRTCPClient::TReceived::Payload && !fPayload.empty()) {
                HandlePayload(fPayload);
                FlushEvents();
            } else {
                PostEvent(ceNoPayload, 0);
                FlushEvents();
                Backoff(Stop);
            }
        }
    } catch (...) {
        // Shown nowhere: the window learns of the end from code 2.
    }
    FlushEvents();
    tReceiving = nullptr;
    SendEvent(ceThreadEnded, 0, Stop);
}
