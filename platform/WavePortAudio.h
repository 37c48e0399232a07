#pragma once
// Real sound devices through PortAudio (ALSA or PulseAudio underneath). Devices run at 8 kHz
// where they can and are resampled where they cannot. Device changes are noticed through
// udev's "sound" subsystem; the device list itself is read again whenever no stream is open,
// since PortAudio only learns of new devices when it starts anew.
#include "platform/Wave.h"

#include <thread>

namespace platform {

class PortAudioSystem : public WaveSystem {
  public:
    PortAudioSystem();
    ~PortAudioSystem() override;

    std::vector<std::string> OutputDevices() override;
    std::vector<std::string> InputDevices() override;
    std::string PreferredOutput() override;
    std::string PreferredInput() override;
    int OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) override;
    int OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format, WaveWindow* Window) override;
    void WatchDevices(WaveWindow* Window) override;

    struct Stream;

  private:
    struct Entry {
        int index;
        std::string name;
    };
    void RefreshLocked();
    void Forget(Stream* s);

    std::mutex fLock;
    bool fInitialised = false;
    bool fToldNoDevice = false; // said once for the life of the program
    int fOpenStreams = 0;
    std::vector<Entry> fOutputs, fInputs;
    std::string fDefaultOut, fDefaultIn;
    std::atomic<WaveWindow*> fWatcher{nullptr};
    std::jthread fUdev;
    int fWake = -1; // eventfd that ends the udev watch
};

// Makes PortAudio the backend of the real devices (SetRealWaveSystem).
void UseRealSoundDevices();

} // namespace platform
