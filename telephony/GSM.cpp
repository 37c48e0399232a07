#include "telephony/GSM.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "telephony/RTCP.h"

#include <endian.h>
#include <gsm.h>

#include <cstring>
#include <stdexcept>

using namespace platform::literals;

TCustomGSM::TCustomGSM(platform::WaveWindow* HWnd) : TAudioPathBase(HWnd) {
    for (int i = 0; i < kBuffers; ++i) {
        fWOutHdr[i].data = fOutBuf[i].data();
        fWOutHdr[i].bufferLength = kBlock;
        fWInHdr[i].data = fInBuf[i].data();
        fWInHdr[i].bufferLength = kBlock;
    }
}

TCustomGSM::~TCustomGSM() = default;

bool TCustomGSM::OpenIn() {
    fsend.clear();
    CloseIn();
    FhgsmwavefmtIN = platform::Gsm610Format();
    if (platform::GetWaveSystem().OpenIn(fWaveIn, fDevIn.load(), FhgsmwavefmtIN, fHwnd) != 0)
        return false;
    for (auto& h : fWInHdr) {
        fWaveIn->Prepare(&h);
        if (fWaveIn->AddBuffer(&h) != 0) return false;
    }
    return fWaveIn->Start() == 0;
}

void TCustomGSM::CloseIn() {
    {
        // The receive thread plays fSample under this lock.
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

bool TCustomGSM::OpenOut() {
    CloseOut();
    std::lock_guard l(fLock1);
    FhgsmwavefmtOUT = platform::Gsm610Format();
    if (platform::GetWaveSystem().OpenOut(fWaveOut, fDevOut.load(), FhgsmwavefmtOUT) != 0)
        throw std::runtime_error(std::string("Не могу инициировать динамики"_cp));
    for (auto& h : fWOutHdr) {
        fWaveOut->Prepare(&h);
        h.user = 0;
    }
    fOutIdx = 0;
    return true;
}

void TCustomGSM::CloseOut() {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    fWaveOut->Reset();
    for (auto& h : fWOutHdr)
        fWaveOut->Unprepare(&h);
    fWaveOut->Close();
    fWaveOut.reset();
}

void TCustomGSM::Play(const std::string& Data) {
    std::lock_guard l(fLock1);
    if (!fWaveOut) return;
    if (fSample.empty()) fSample = Data;
    std::size_t at = 0;
    while (fSample.size() - at >= kPair) {
        auto& h = fWOutHdr[static_cast<std::size_t>(fOutIdx)];
        if (h.user == 1 && !(h.flags.load() & platform::WHDR_DONE)) {
            PostEvent(ceRingFull, 0);
            fSample.clear();
            return;
        }
        GsmToWav49(reinterpret_cast<const std::uint8_t*>(fSample.data() + at),
                   reinterpret_cast<std::uint8_t*>(h.data));
        at += kPair;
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

TGSM::TGSM(platform::WaveWindow* HWnd) : TCustomGSM(HWnd) {}

TGSM::~TGSM() {
    Listen(0, nullptr);
}

const std::string& TGSM::SilenceBlock() {
    static const std::string block = [] {
        gsm g = gsm_create();
        int one = 1;
        gsm_option(g, GSM_OPT_WAV49, &one);
        gsm_signal zero[320] = {};
        std::string b(kBlock, '\0');
        gsm_encode(g, zero, reinterpret_cast<gsm_byte*>(b.data()));
        gsm_encode(g, zero + 160, reinterpret_cast<gsm_byte*>(b.data()) + 32);
        gsm_destroy(g);
        return b;
    }();
    return block;
}

void TGSM::Listen(unsigned Msg, TRTCPClient* RTCP) {
    Close();
    fRTCP.store(RTCP);
    if (!RTCP) return;
    fMsg.store(Msg);
    fActive.store(true);
    fSendOpen.store(false);
    StartThread([this](std::stop_token st) { Execute(st); });
}

void TGSM::Close() {
    CloseIn();
    fActive.store(false);
    StopThread(fRTCP.load());
    CloseOut();
}

void TGSM::WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header) {
    bool whole = Header.bytesRecorded.load() == kBlock;
    std::string block;
    if (whole) block = fSendOpen.load() ? std::string(Header.data, kBlock) : SilenceBlock();
    // Every buffer goes back to the device unless it is closing, so capture never starves.
    if (hWaveIn.IsOpen()) hWaveIn.AddBuffer(&Header);
    if (!whole) return;
    std::string frames(kPair, '\0');
    Wav49ToGsm(reinterpret_cast<const std::uint8_t*>(block.data()),
               reinterpret_cast<std::uint8_t*>(frames.data()));
    SendData(frames);
}

void TGSM::SendData(const std::string& Data) {
    fPacketCount.fetch_add(1);
    TRTCPClient* rtcp = fRTCP.load();
    std::size_t at = 0;
    while (Data.size() - at >= kGsmFrameBytes) {
        long r = 0;
        if (!fNoMicro.load()) r = SendLocked(rtcp, kPayloadType, Data.substr(at, kGsmFrameBytes));
        PostEvent(ceNoPayload, r);
        at += kGsmFrameBytes;
    }
    if (at < Data.size() && !fNoMicro.load()) SendLocked(rtcp, kPayloadType, Data.substr(at));
}

void TGSM::SendDTMF(int Code) {
    std::string tone = GenerateDTMF(Code);
    if (tone.empty()) return;
    gsm_signal pcm[320] = {};
    for (std::size_t i = 0; i < tone.size() / 2; ++i)
        pcm[i] = static_cast<gsm_signal>(static_cast<std::uint8_t>(tone[2 * i]) |
                                         (static_cast<std::uint8_t>(tone[2 * i + 1]) << 8));
    std::string frames(kPair, '\0');
    gsm g = gsm_create();
    gsm_encode(g, pcm, reinterpret_cast<gsm_byte*>(frames.data()));
    gsm_encode(g, pcm + 160, reinterpret_cast<gsm_byte*>(frames.data()) + kGsmFrameBytes);
    gsm_destroy(g);
    SendData(frames);
    std::lock_guard l(fLock1);
    fSample = frames;
}

void TGSM::Execute(std::stop_token Stop) {
    fPacketCount.store(0);
    // Frames left over from the last call are never played into this one.
    frecived.clear();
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
                if (payload.size() < kText + 4) continue;
                std::uint32_t stamp;
                std::memcpy(&stamp, payload.data() + kText, 4);
                stamp = le32toh(stamp);
                // The own probe is timed only: it is not speech and must not reach the frames.
                if (stamp == fPacketID)
                    PostEvent(cePayload,
                              static_cast<std::intptr_t>((platform::GetTickCount() - stamp) >> 1));
                else
                    SendData(payload);
            } else if (!payload.empty()) {
                PostEvent(cePayload, 0);
                // Only whole frames are kept, so a ragged payload cannot shift the frames after it.
                frecived.append(payload, 0, payload.size() / kGsmFrameBytes * kGsmFrameBytes);
                if (frecived.size() >= 6 * kGsmFrameBytes) {
                    std::size_t whole = frecived.size() / kPair * kPair;
                    Play(frecived.substr(0, whole));
                    frecived.erase(0, whole);
                }
            } else {
                PostEvent(ceNoPayload, 0);
                Backoff(Stop);
            }
        }
    } catch (...) {
    }
    SendEvent(ceThreadEnded, 0, Stop);
}
