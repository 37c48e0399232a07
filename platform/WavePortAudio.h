#pragma once
// Real sound devices through PortAudio (ALSA or PulseAudio underneath). The devices `default`
// and `pulse`, where ALSA leads them to the sound server, are played and recorded on that server
// directly when it answers (WavePulse.h); the list, its numbering and the preferred devices stay
// PortAudio's. Devices run at 8 kHz where they can and are resampled where they cannot. Device
// changes are noticed through udev's "sound" subsystem. PortAudio only learns of new devices when it starts anew, which
// it cannot while a stream is open: a listing asked for then keeps the old one, and the last
// stream's close announces a device change so that the devices are listed after it.
#include "platform/PortAudioCalls.h"
#include "platform/Wave.h"
#include "platform/WavePulse.h"

#include <thread>

namespace platform {

class PortAudioSystem : public WaveSystem {
  public:
    // Calls stands in for PortAudio in tests.
    explicit PortAudioSystem(const PortAudioCalls& Calls = {});
    ~PortAudioSystem() override;

    void ListDevices() override;
    std::vector<std::string> OutputDevices() override;
    std::vector<std::string> InputDevices() override;
    std::string PreferredOutput() override;
    std::string PreferredInput() override;
    int OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) override;
    int OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format, WaveWindow* Window) override;
    void WatchDevices(WaveWindow* Window) override;
    // Whether device number Device of the last listing is played or recorded on the sound
    // server directly (when the server answers as it opens).
    bool OnSoundServer(bool Output, int Device);

    struct Stream;
    // Stops and closes a stream that OpenOut or OpenIn opened.
    void Release(Stream& S);

  private:
    struct Entry {
        int index;
        std::string name;
        bool server = false; // opened on the sound server when it answers
    };
    // Under fLock: the entry of device number Device in the last listing, if there is one.
    bool Find(bool Output, int Device, Entry& Found);
    void ListLocked();
    template <class Device, class... More>
    int Open(std::shared_ptr<Device>& Opened, int Number, const WaveFormat& Format,
             More... DeviceArgs);
    void Announce();

    const PortAudioCalls fPa;
    // PortAudio keeps its open streams in one list of its own, unguarded: opening, closing,
    // starting and ending PortAudio all happen under this lock.
    std::mutex fLock;
    bool fInitialised = false;
    bool fListed = false;
    bool fListingMissed = false; // asked for while a stream was open
    bool fToldNoDevice = false;  // said once for the life of the program
    int fOpenStreams = 0;
    std::vector<Entry> fOutputs, fInputs;
    std::string fDefaultOut, fDefaultIn;
    // Held from reading the watcher to posting to it, so that once the watch has ended no
    // notice is on its way to a window that may be gone.
    std::mutex fWatchLock;
    WaveWindow* fWatcher = nullptr;
    std::jthread fUdev;
    PulseSound fPulse;
    int fWake = -1; // eventfd that ends the udev watch
};

// Makes PortAudio the backend of the real devices (SetRealWaveSystem).
void UseRealSoundDevices();

} // namespace platform
