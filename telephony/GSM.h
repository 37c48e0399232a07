#pragma once
// The GSM 06.10 audio path of a call (RTP payload type 3, one 33-byte frame of 20 ms per
// packet). The sound devices work in 65-byte two-frame blocks; the path repacks between those
// and the RTP frames.
#include "telephony/g711a.h"
#include "telephony/msgsm.h"

class TCustomGSM : public TAudioPathBase {
  public:
    static constexpr int kBuffers = 10;
    static constexpr std::size_t kBlock = kGsmBlockBytes; // 40 ms
    static constexpr std::size_t kPair = 2 * kGsmFrameBytes;

    explicit TCustomGSM(platform::WaveWindow* HWnd);
    ~TCustomGSM() override;
    TCustomGSM(const TCustomGSM&) = delete;
    TCustomGSM& operator=(const TCustomGSM&) = delete;

    virtual void Close() = 0;

    bool OpenIn();
    void CloseIn();
    bool OpenOut();
    void CloseOut();
    // Plays the whole pairs of 33-byte frames of Data (or the waiting tone in its place).
    void Play(const std::string& Data);

    int DevOut() const { return fDevOut.load(); }
    void SetDevOut(int D) { fDevOut.store(D); }
    int DevIn() const { return fDevIn.load(); }
    void SetDevIn(int D) { fDevIn.store(D); }
    bool NoMicro() const { return fNoMicro.load(); }
    void SetNoMicro(bool M) { fNoMicro.store(M); }

  protected:
    std::mutex fLock1; // playback device, ring, fOutIdx, fSample
    std::atomic<int> fDevOut{-2}, fDevIn{-2};
    platform::WaveFormat FhgsmwavefmtIN, FhgsmwavefmtOUT;
    platform::WaveOutHandle fWaveOut;
    platform::WaveInHandle fWaveIn; // GUI thread only
    std::array<platform::WaveHeader, kBuffers> fWOutHdr, fWInHdr;
    std::array<std::array<char, kBlock>, kBuffers> fOutBuf{}, fInBuf{};
    std::atomic<bool> fNoMicro{false};
    int fOutIdx = 0;
    std::string fSample;
    std::string frecived; // receive thread: whole frames waiting to be played
    std::string fsend;
};

class TGSM : public TCustomGSM {
  public:
    static constexpr std::uint8_t kPayloadType = 3;
    static constexpr char kProbeText[] = "GSM_33_BYTES_PACKET_DELAYTIME";

    explicit TGSM(platform::WaveWindow* HWnd);
    ~TGSM() override;

    void Listen(unsigned Msg, TRTCPClient* RTCP);
    void Close() override;
    void WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header);
    void SendData(const std::string& Data);
    // Codes the key's tone to two frames (the 30 ms tone and 10 ms of silence), sends them and
    // plays them in place of the next received frames.
    void SendDTMF(int Code);
    bool Active() const { return fActive.load(); }
    std::uint32_t PacketCount() const { return fPacketCount.load(); }

    // One 65-byte block of coded silence, what goes out while the send gate is shut.
    static const std::string& SilenceBlock();

    std::uint32_t fPacketID = 0;

  private:
    void Execute(std::stop_token Stop);

    std::atomic<TRTCPClient*> fRTCP{nullptr};
    std::atomic<bool> fActive{false};
    std::atomic<std::uint32_t> fPacketCount{0};
};
