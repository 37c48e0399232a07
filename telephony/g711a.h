#pragma once
// The G.711 A-law audio path of a call (RTP payload type 8, 20 ms per packet), and what it
// shares with the GSM path: the codec events, the key tones and the receive-thread plumbing.
#include "platform/Wave.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class TRTCPClient;

// Codes of the codec events (WParam of the event message).
enum : std::uintptr_t {
    ceThreadStarted = 0, // sent: the receive thread starts
    cePayload = 1,       // a payload arrived, or the own delay probe came back (LParam: ms)
    ceThreadEnded = 2,   // sent: the receive thread ends
    ceNoPayload = 3,     // a read brought nothing; on the GSM path also a frame sent
    ceRingFull = 5,      // playback ring full, data dropped
    cePlayed = 6,        // a block handed to playback
    cePlayError = 7,     // a playback write failed (LParam: the device's error code)
    ceSent240 = 8,       // a 240-byte piece of a longer G.711 send went out (LParam: result)
};

// A-law by the rules the service's peers expect (the encoder rounds negative samples by 8).
std::uint8_t LinearToALaw(std::int16_t Sample);
std::int16_t ALawToLinear(std::uint8_t Code);
// PCM (16-bit little-endian) to A-law; empty unless the length is a multiple of 160 bytes.
std::string PCMToALaw(const std::string& PCM);
// A-law to PCM; empty unless the length is a multiple of 80 bytes.
std::string ALawToPCM(const std::string& A);

// The 30 ms in-band tone of key Code (0-9, 10 star, 11 hash, 12-15 A-D): 480 bytes of PCM.
// Empty for any other code.
std::string GenerateDTMF(int Code);

// What both paths share for talking to the window and running their receive thread.
class TAudioPathBase {
  public:
    explicit TAudioPathBase(platform::WaveWindow* HWnd) : fHwnd(HWnd) {}
    virtual ~TAudioPathBase() = default;

    // The send gate: while it is shut, captured audio goes out as coded silence.
    bool SendOpen() const { return fSendOpen.load(); }
    void SetSendOpen(bool Open) { fSendOpen.store(Open); }

  protected:
    void PostEvent(std::uintptr_t Code, std::intptr_t LParam);
    // Waits until the window has handled it, unless Stop is requested first.
    void SendEvent(std::uintptr_t Code, std::intptr_t LParam, std::stop_token Stop);
    // Starts Body on the receive thread. StopThread asks it to end, wakes its blocked read on
    // Wake's socket and joins it; it never waits for the window.
    void StartThread(std::function<void(std::stop_token)> Body);
    void StopThread(TRTCPClient* Wake);
    bool ThreadRunning() const { return fThread.joinable(); }
    // A pause after a read that brought nothing at all (a closed or failed socket, which
    // would otherwise return at once), cut short by a stop. Refused datagrams never pause
    // the loop: a flood of them must not hold back the peer's packets queued behind them.
    void Backoff(std::stop_token Stop);
    // Serialises the capture side's and the receive thread's sends.
    long SendLocked(TRTCPClient* RTCP, std::uint8_t PayloadType, const std::string& Payload);

    platform::WaveWindow* fHwnd;
    std::atomic<unsigned> fMsg{0};
    std::atomic<bool> fSendOpen{true};

  private:
    std::jthread fThread;
    std::atomic<bool> fThreadDone{false};
    std::mutex fPauseLock, fSendLock;
    std::condition_variable_any fPause;
};

class TCustomPCMA : public TAudioPathBase {
  public:
    static constexpr int kBuffers = 20;
    static constexpr std::size_t kBlock = 320; // 20 ms of PCM

    explicit TCustomPCMA(platform::WaveWindow* HWnd);
    ~TCustomPCMA() override;
    TCustomPCMA(const TCustomPCMA&) = delete;
    TCustomPCMA& operator=(const TCustomPCMA&) = delete;

    virtual void Close() = 0;

    bool OpenIn();
    void CloseIn();
    bool OpenOut();
    void CloseOut();
    // Plays the whole 320-byte blocks of Data (or the waiting tone in its place).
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
    platform::WaveOutHandle fWaveOut;
    platform::WaveInHandle fWaveIn; // GUI thread only
    std::array<platform::WaveHeader, kBuffers> fWOutHdr, fWInHdr;
    std::array<std::array<char, kBlock>, kBuffers> fOutBuf{}, fInBuf{};
    std::atomic<bool> fNoMicro{false};
    int fOutIdx = 0;
    std::string fSample;
};

class TPCMA : public TCustomPCMA {
  public:
    static constexpr std::uint8_t kPayloadType = 8;
    static constexpr char kProbeText[] = "G711_A_BYTES_PACKET_DELAYTIME";

    explicit TPCMA(platform::WaveWindow* HWnd);
    ~TPCMA() override;

    // Stops the path, then, with an RTCP client, starts the receive thread reporting with Msg.
    void Listen(unsigned Msg, TRTCPClient* RTCP);
    void Close() override;
    // One filled capture buffer as the device announced it.
    void WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header);
    void SendData(const std::string& Data);
    void SendDTMF(int Code);
    bool Active() const { return fActive.load(); }
    std::uint32_t PacketCount() const { return fPacketCount.load(); }

    std::uint32_t fPacketID = 0; // stamp of the own outstanding probe

  private:
    void Execute(std::stop_token Stop);

    std::atomic<TRTCPClient*> fRTCP{nullptr};
    std::atomic<bool> fActive{false};
    std::atomic<std::uint32_t> fPacketCount{0};
    std::string fReceived; // receive thread: A-law bytes short of a whole block
};
