/*
 * Routes each audio operation to one of two owned paths, chosen by fcodecType (0 GSM, 1 G.711
 * A-law). Settings such as device indices, mute, the send gate and no-send go to both paths, so a
 * codec switch keeps them. The constructor lists the sound devices and registers the window for
 * device changes, and the destructor unregisters it before the paths are freed. A codec change
 * asked for while Listen has media running waits in fPendingType until Close applies it, after the
 * old path has closed.
 */
#include "telephony/Codecs.h"
#include "service/ByteStrings.h"

#include <algorithm>
#include <utility>

namespace {

// Device names as the system's device capabilities hold them: at most 31 characters.
std::string Cut31(const std::string& name) {
    // Counts characters rather than bytes, reading each UTF-8 lead byte for its sequence length,
    // so a cut never splits a character; 40 two-byte characters, for example, keep 31 of them,
    // which is 62 bytes.
    std::size_t chars = 0, i = 0;
    while (i < name.size()) {
        auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        // Tested before the step, so exactly 31 characters stay, and a name of 31 characters or
        // fewer is kept whole.
        if (chars == 31) break;
        // Clamped so that a sequence cut short at the end of the string cannot carry i past the
        // size; a stray continuation byte counts as a one-byte character.
        i = std::min(name.size(), i + len);
        ++chars;
    }
    return name.substr(0, i);
}

} // namespace

TCodec::TCodec(platform::WaveWindow* HWnd, std::uint8_t cType)
    : gsmcodec(std::make_unique<TGSM>(HWnd)), fHandle(HWnd),
      g711acodec(std::make_unique<TPCMA>(HWnd)), fcodecType(cType) {
    SetNoMicro(false);
    fisAvaliable = CheckDevices();
    // Registered only after the first listing; the destructor removes it before the paths are
    // freed.
    platform::GetWaveSystem().WatchDevices(fHandle);
}

TCodec::~TCodec() {
    platform::GetWaveSystem().WatchDevices(nullptr);
    gsmcodec.reset();
    g711acodec.reset();
}

void TCodec::ChangeCodec(std::uint8_t cType) {
    // While media run, the type is only recorded and Close makes it current, so the path that gets
    // closed is the one that was running.
    if (fMediaRunning)
        fPendingType = cType;
    else
        fcodecType = cType;
}

bool TCodec::CheckDevices() {
    auto& sys = platform::GetWaveSystem();
    bool result = true;
    auto pick = [&](std::vector<std::string> names, const std::string& preferred, int& count,
                    std::vector<std::string>& list, void (TCodec::*set)(int)) {
        // The count is the system's number of devices, taken before any name is cut.
        count = static_cast<int>(names.size());
        for (auto& n : names)
            n = Cut31(n);
        // A kind with no devices fails the whole check and gives both paths index -1; the other
        // kind is still listed and chosen.
        if (names.empty()) {
            result = false;
            (this->*set)(-1);
            return;
        }
        list = names;
        // When no listed name matches, the first device, index 0, is chosen; the preferred name is
        // cut the same way, so a long one still matches its listed form.
        int chosen = 0;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (SameText(names[i], Cut31(preferred))) {
                chosen = static_cast<int>(i);
                break;
            }
        (this->*set)(chosen);
    };
    // A system may know its preferred devices only from the listing that names them: the
    // names are read after the lists, never as arguments of one call, whose order is open.
    auto outputs = sys.OutputDevices();
    auto preferredOut = sys.PreferredOutput();
    auto inputs = sys.InputDevices();
    auto preferredIn = sys.PreferredInput();
    pick(std::move(outputs), preferredOut, fWaveOutCount, fWaveOutList, &TCodec::SetDevOut);
    pick(std::move(inputs), preferredIn, fWaveInCount, fWaveInList, &TCodec::SetDevIn);
    fisAvaliable = result;
    return result;
}

void TCodec::Listen(unsigned Msg, TRTCPClient* RTCP) {
    switch (fcodecType) {
    case 0:
        gsmcodec->Listen(Msg, RTCP);
        break;
    case 1:
        g711acodec->Listen(Msg, RTCP);
        break;
    default:
        return;
    }
    // Only a known type gets here; a null RTCP marks the media as stopped, so a later ChangeCodec
    // applies at once.
    fMediaRunning = RTCP != nullptr;
}

bool TCodec::OpenIn() {
    switch (fcodecType) {
    case 0:
        return gsmcodec->OpenIn();
    case 1:
        return g711acodec->OpenIn();
    default:
        return false;
    }
}

void TCodec::WaveInMessage(platform::WaveIn& hWaveIn, platform::WaveHeader& Header) {
    switch (fcodecType) {
    case 0:
        gsmcodec->WaveInMessage(hWaveIn, Header);
        break;
    case 1:
        g711acodec->WaveInMessage(hWaveIn, Header);
        break;
    default:
        // No path takes it; it still goes back to the device so that capture never starves.
        if (hWaveIn.IsOpen()) hWaveIn.AddBuffer(&Header);
        break;
    }
}

void TCodec::Close() {
    switch (fcodecType) {
    case 0:
        gsmcodec->Close();
        break;
    case 1:
        g711acodec->Close();
        break;
    default:
        break;
    }
    fMediaRunning = false;
    // A change held back during the call takes effect now that the old path is closed.
    if (fPendingType >= 0) {
        fcodecType = static_cast<std::uint8_t>(fPendingType);
        fPendingType = -1;
    }
}

void TCodec::Play(const std::string& Data) {
    switch (fcodecType) {
    case 0:
        gsmcodec->Play(Data);
        break;
    case 1:
        g711acodec->Play(Data);
        break;
    default:
        break;
    }
}

void TCodec::SendDTMF(int Code) {
    switch (fcodecType) {
    case 0:
        gsmcodec->SendDTMF(Code);
        break;
    case 1:
        g711acodec->SendDTMF(Code);
        break;
    default:
        break;
    }
}

bool TCodec::Active() const {
    switch (fcodecType) {
    case 0:
        return gsmcodec->Active();
    case 1:
        return g711acodec->Active();
    default:
        return false;
    }
}

void TCodec::SetDevOut(int D) {
    // Kept here and given to both paths, so whichever path the type selects later already uses
    // this device.
    fDevOut = D;
    gsmcodec->SetDevOut(D);
    g711acodec->SetDevOut(D);
}

void TCodec::SetDevIn(int D) {
    fDevIn = D;
    gsmcodec->SetDevIn(D);
    g711acodec->SetDevIn(D);
}

void TCodec::SetNoMicro(bool M) {
    fNoMicro = M;
    gsmcodec->SetNoMicro(M);
    g711acodec->SetNoMicro(M);
}

bool TCodec::NoSend() const {
    switch (fcodecType) {
    case 0:
        return gsmcodec->NoSend();
    case 1:
        return g711acodec->NoSend();
    default:
        return false;
    }
}

void TCodec::SetNoSend(bool N) {
    // Given to both paths whatever the type, while NoSend reads only the current path's value.
    gsmcodec->SetNoSend(N);
    g711acodec->SetNoSend(N);
}

bool TCodec::SendOpen() const {
    switch (fcodecType) {
    case 0:
        return gsmcodec->SendOpen();
    case 1:
        return g711acodec->SendOpen();
    default:
        return false;
    }
}

void TCodec::SetSendOpen(bool Open) {
    gsmcodec->SetSendOpen(Open);
    g711acodec->SetSendOpen(Open);
}
