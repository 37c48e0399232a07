#pragma once
// The audio of one call, whatever its codec: the receive thread, the send gate, the delay
// probe, the playback ring, capture and the codec events are written once here. What differs
// between the codecs (the device format, how a device block becomes a payload and back, how
// received payloads are gathered for playing, how a payload is cut for sending) is a
// TAudioCoding plugged in at construction.
#include "platform/Wave.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// The 30 ms in-band tone of key Code (0-9, 10 star, 11 hash, 12-15 A-D): 480 bytes of PCM.
// Empty for any other code.
std::string GenerateDTMF(int Code);

// What a codec brings to the path.
class TAudioCoding {
  public:
    struct TFacts {
        std::uint8_t PayloadType;
        const char* ProbeText;       // 29 bytes, the stamp follows
        int Buffers;                 // capture buffers and playback slots
        std::size_t DeviceBlock;     // bytes of one device buffer
        std::size_t PlayUnit;        // bytes of played data that make one device block
        platform::WaveFormat Format; // what the devices are opened with
        std::size_t SendPiece;       // a payload goes out in pieces of at most this size
        std::uintptr_t PieceEvent;   // posted with the send result after a piece
        bool LastWholePieceEvent;    // whether a last piece of full size gets the event too
        bool EventWhileMuted;        // whether the event is posted for a piece kept back
    };
    virtual ~TAudioCoding() = default;
    virtual const TFacts& Facts() const = 0;
    // One device block of played data (PlayUnit bytes) into one device buffer.
    virtual void ToDevice(const char* Unit, char* Block) = 0;
    // One captured device block to the payload that goes out; with the gate shut, what goes
    // out is coded silence. Payload is left empty when the block yields nothing to send.
    virtual void FromDevice(const char* Block, bool GateOpen, std::string& Payload) = 0;
    // Gathers a received payload; fills Play (and returns true) once there is enough to play.
    // Pending belongs to the receive thread and is emptied at every start of the thread.
    virtual bool Gather(const std::string& Payload, std::string& Pending, std::string& Play) = 0;
    // A key's tone: what goes out, and what plays in place of the next received data.
    virtual void Tone(const std::string& PCM, std::string& Payload, std::string& Sample) = 0;
};

class TAudioPath {
  public:
    TAudioPath(platform::WaveWindow* HWnd, std::unique_ptr<TAudioCoding> Coding);
    virtual ~TAudioPath();
    TAudioPath(const TAudioPath&) = delete;
    TAudioPath& operator=(const TAudioPath&) = delete;

    // Stops the path, then, with an RTCP client, starts the receive thread reporting with Msg.
    void Listen(unsigned Msg, TRTCPClient* RTCP);
    // Stops capture, the receive thread and playback.
    void Close();
    bool OpenIn();
    void CloseIn();
    bool OpenOut();
    void CloseOut();
    // Plays the whole device blocks of Data (or the waiting tone in its place).
    void Play(const std::string& Data);
    // One filled capture buffer as the device announced it.
    void WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header);
    void SendData(const std::string& Data);
    void SendDTMF(int Code);

    bool Active() const { return fActive.load(); }
    std::uint32_t PacketCount() const { return fPacketCount.load(); }
    int DevOut() const { return fDevOut.load(); }
    void SetDevOut(int D) { fDevOut.store(D); }
    int DevIn() const { return fDevIn.load(); }
    void SetDevIn(int D) { fDevIn.store(D); }
    // Mute: nothing goes out.
    bool NoMicro() const { return fNoMicro.load(); }
    void SetNoMicro(bool M);
    // The negotiation lets us send nothing (the peer asked for recvonly or inactive, or named
    // no address or port): nothing goes out, whatever the send gate and mute say, and neither
    // of them changes.
    bool NoSend() const { return fNoSend.load(); }
    void SetNoSend(bool N);
    // The send gate: while it is shut, captured audio goes out as coded silence.
    bool SendOpen() const { return fSendOpen.load(); }
    void SetSendOpen(bool Open);

    std::uint32_t fPacketID = 0; // stamp of the own outstanding probe

  private:
    const TAudioCoding::TFacts& fFacts;

    void Execute(std::stop_token Stop);
    void HandlePayload(const std::string& Payload);
    void SendPiece(TRTCPClient* RTCP, const char* Data, std::size_t Size, bool Event);
    // Posted at once, or, on the receive thread, gathered and handed over in one post per
    // datagram handled (FlushEvents): one wake-up of the window for what one packet caused.
    void PostEvent(std::uintptr_t Code, std::intptr_t LParam);
    void FlushEvents();
    // Waits until the window has handled it, unless Stop is requested first.
    void SendEvent(std::uintptr_t Code, std::intptr_t LParam, std::stop_token Stop);
    // Asks the thread to end, wakes its blocked read on Wake's socket and joins it; it never
    // waits for the window.
    void StopThread(TRTCPClient* Wake);
    // A pause after a read that brought nothing at all (a closed or failed socket, which
    // would otherwise return at once), cut short by a stop. Refused datagrams never pause
    // the loop: a flood of them must not hold back the peer's packets queued behind them.
    void Backoff(std::stop_token Stop);
    // While the gate is shut, muted or sending nothing, the microphone codes silence, so that
    // the coder's state follows what the far end heard: its first blocks after the pause
    // build on silence, not on sound that never went out.
    void UpdateSilent();

    std::unique_ptr<TAudioCoding> fCoding;
    platform::WaveWindow* fHwnd;
    std::atomic<unsigned> fMsg{0};
    std::atomic<bool> fSendOpen{true};
    std::atomic<TRTCPClient*> fRTCP{nullptr};
    std::atomic<bool> fActive{false};
    std::atomic<std::uint32_t> fPacketCount{0};
    std::atomic<int> fDevOut{-2}, fDevIn{-2};
    std::atomic<bool> fNoMicro{false};
    std::atomic<bool> fNoSend{false};

    std::mutex fLock1; // playback device, ring, fOutIdx, fSample
    platform::WaveOutHandle fWaveOut;
    platform::WaveInHandle fWaveIn; // GUI thread only
    std::vector<platform::WaveHeader> fWOutHdr, fWInHdr;
    std::vector<char> fOutBuf, fInBuf;
    int fOutIdx = 0;
    std::string fSample;

    // The receive thread's own: gathered data and the working strings, kept between packets
    // so that a packet costs no allocation.
    std::string fPending, fToPlay, fPayload;
    std::vector<std::pair<std::uintptr_t, std::intptr_t>> fBatch; // the receive thread's
    // The capture side's working string (GUI thread).
    std::string fCaptured;

    std::mutex fSendLock; // the capture side's and the receive thread's sends
    std::jthread fThread;
    std::atomic<bool> fThreadDone{false};
    std::mutex fPauseLock;
    std::condition_variable_any fPause;
};
