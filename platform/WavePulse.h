#pragma once
// Playback and capture straight on the sound server (PulseAudio, or PipeWire's server that
// answers its protocol), for the devices that lead there anyway. Going through ALSA's plugin
// costs a device thread and the plugin's own threads per stream, each waking several times per
// block; here one thread of the server's client library carries both streams of a call and
// wakes about once per 20 ms block of each.
#include "platform/Wave.h"

#include <memory>
#include <mutex>

namespace platform {

class PulseSound {
  public:
    PulseSound();
    ~PulseSound();
    PulseSound(const PulseSound&) = delete;
    PulseSound& operator=(const PulseSound&) = delete;

    // Playback on the server's default sink, capture from its default source. False, the
    // handle left empty, when no server answers in time or it refuses the stream: the caller
    // then opens the device its own way.
    bool Open(WaveOutHandle& Out, const WaveFormat& Format);
    bool Open(WaveInHandle& In, const WaveFormat& Format, WaveWindow* Window);

    struct Stream;

  private:
    bool Connect();
    template <class Device, class... Args>
    bool OpenStream(std::shared_ptr<Device>& Opened, Args&&... DeviceArgs);
    std::mutex fLock; // the loop's creation and the connection
    struct Loop;
    // Kept by each open stream too, so that the streams may outlive the sound system.
    std::shared_ptr<Loop> fLoop;
};

// Whether ALSA's device of that name plays on the sound server (its pulse or pipewire plugin).
// Reads ALSA's configuration as it stands; the caller keeps others from changing it meanwhile.
bool AlsaDeviceOnSoundServer(const char* Name);

} // namespace platform
