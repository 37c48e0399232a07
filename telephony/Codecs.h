#pragma once
// The one object through which the windows drive call audio: it owns the GSM path (type 0)
// and the G.711 A-law path (type 1), routes every audio operation to the selected one, lists
// the sound devices and picks the preferred ones. Mute, the device choice and the send gate
// are kept here and given to both paths, so changing the codec changes nothing else.
#include "telephony/GSM.h"
#include "telephony/g711a.h"

#include <memory>
#include <vector>

class TCodec {
  public:
    TCodec(platform::WaveWindow* HWnd, std::uint8_t cType);
    virtual ~TCodec();
    TCodec(const TCodec&) = delete;
    TCodec& operator=(const TCodec&) = delete;

    // Takes effect at once, or, while a call's media run, once they have stopped.
    void ChangeCodec(std::uint8_t cType);
    bool CheckDevices();

    void Listen(unsigned Msg, TRTCPClient* RTCP);
    bool OpenIn();
    void WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header);
    void Close();
    void Play(const std::string& Data);
    void SendDTMF(int Code);
    static std::string GenerateDTMF(int Code) { return ::GenerateDTMF(Code); }

    bool Active() const;
    int DevOut() const { return fDevOut; }
    void SetDevOut(int D);
    int DevIn() const { return fDevIn; }
    void SetDevIn(int D);
    std::uint8_t codecType() const { return fcodecType; }
    bool NoMicro() const { return fNoMicro; }
    void SetNoMicro(bool M);
    // The negotiation lets us send nothing (TAudioPath::SetNoSend); cleared at every media
    // start, like the gate.
    bool NoSend() const;
    void SetNoSend(bool N);
    // The send gate of the call: shut at every media start; the window opens it when the
    // user answers an incoming call, or at the media start of an outgoing one.
    bool SendOpen() const;
    void SetSendOpen(bool Open);

    const std::vector<std::string>& WaveOutList() const { return fWaveOutList; }
    const std::vector<std::string>& WaveInList() const { return fWaveInList; }
    int WaveOutCount() const { return fWaveOutCount; }
    int WaveInCount() const { return fWaveInCount; }
    bool isAvaliable() const { return fisAvaliable; }

    TGSM& gsm() { return *gsmcodec; }
    TPCMA& g711a() { return *g711acodec; }

  private:
    std::unique_ptr<TGSM> gsmcodec;
    platform::WaveWindow* fHandle;
    std::unique_ptr<TPCMA> g711acodec;
    std::uint8_t fcodecType;
    std::vector<std::string> fWaveOutList, fWaveInList;
    int fWaveOutCount = 0, fWaveInCount = 0;
    bool fisAvaliable = false;
    int fDevOut = -2, fDevIn = -2;
    bool fNoMicro = false;
    bool fMediaRunning = false;
    int fPendingType = -1; // a codec change waiting for the end of the call's media
};
