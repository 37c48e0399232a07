#include "platform/WavePortAudio.h"

#include "platform/MainThread.h"
#include "platform/Resampler.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <libudev.h>
#include <poll.h>
#include <portaudio.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace platform {

// The devices of one open PortAudio stream: they stay alive until the stream has stopped.
struct PortAudioSystem::Stream {
    PortAudioSystem* owner = nullptr; // set once open: the stream then closes through it
    PaStream* pa = nullptr;
    double rate = 8000;
    std::shared_ptr<WaveOut> out;
    std::shared_ptr<WaveIn> in;
    std::unique_ptr<Resampler> toDevice, fromDevice;
    std::vector<std::int16_t> pending; // resampled samples not yet given to the device
    std::vector<std::int16_t> scratch;
    bool named = false; // the callback's thread, by PortAudio, once it first runs

    ~Stream() {
        if (owner) owner->Release(*this);
    }
};

namespace {

int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
    auto* s = static_cast<PortAudioSystem::Stream*>(user);
    if (!s->named) {
        // Named so that a look at the program's threads tells the sound apart from the rest.
        pthread_setname_np(pthread_self(), output ? "kalvo-play" : "kalvo-rec");
        s->named = true;
    }
    if (output) {
        auto* o = static_cast<std::int16_t*>(output);
        if (!s->toDevice) {
            std::size_t got = s->out->Pull(o, frames);
            for (std::size_t i = got; i < frames; ++i)
                o[i] = 0;
        } else {
            while (s->pending.size() < frames) {
                std::int16_t piece[80];
                std::size_t got = s->out->Pull(piece, 80);
                for (std::size_t i = got; i < 80; ++i)
                    piece[i] = 0;
                s->toDevice->Run(piece, 80, s->pending);
            }
            std::copy_n(s->pending.begin(), frames, o);
            s->pending.erase(s->pending.begin(),
                             s->pending.begin() + static_cast<std::ptrdiff_t>(frames));
        }
    }
    if (input) {
        const auto* i = static_cast<const std::int16_t*>(input);
        if (!s->fromDevice) {
            s->in->Push(i, frames);
        } else {
            s->scratch.clear();
            s->fromDevice->Run(i, frames, s->scratch);
            s->in->Push(s->scratch.data(), s->scratch.size());
        }
    }
    return paContinue;
}

PaStream* OpenStream(const PortAudioCalls& pa, int index, bool output, PortAudioSystem::Stream* s) {
    const PaDeviceInfo* info = pa.deviceInfo(index);
    if (!info) return nullptr;
    PaStreamParameters p{};
    p.device = index;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    // A device's low latency is PortAudio's figure for 44.1 kHz: at 8 kHz it gives 64-frame
    // periods, each stream's thread waking some 125 times a second, and a buffer that a stall
    // of a few tens of milliseconds runs dry, after which the sound server takes seconds to
    // play again. Whole 20 ms blocks wake each stream once a block. Playback keeps two of them
    // (with what the sound server holds, a 40 ms stall is ridden out); capture hands each block
    // on as it fills, so a deeper buffer there would only delay the microphone.
    p.suggestedLatency = output ? std::max(info->defaultLowOutputLatency, 0.04)
                                : std::max(info->defaultLowInputLatency, 0.02);
    const PaStreamParameters* in = output ? nullptr : &p;
    const PaStreamParameters* out = output ? &p : nullptr;
    s->rate = 8000;
    if (pa.formatSupported(in, out, 8000) != paFormatIsSupported) {
        s->rate = info->defaultSampleRate;
        auto& resampler = output ? s->toDevice : s->fromDevice;
        resampler = output ? std::make_unique<Resampler>(8000, s->rate)
                           : std::make_unique<Resampler>(s->rate, 8000);
        // Without a converter the device would get no samples at all: better not opened.
        if (!resampler->ok()) return nullptr;
    }
    PaStream* stream = nullptr;
    const auto block = static_cast<unsigned long>(s->rate / 50);
    if (pa.openStream(&stream, in, out, s->rate, block, paClipOff, Callback, s) != paNoError)
        return nullptr;
    if (pa.startStream(stream) != paNoError) {
        pa.closeStream(stream);
        return nullptr;
    }
    return stream;
}

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

// Probing the devices makes ALSA report every card it cannot open and the JACK client try to
// start a server and report that none runs: a wall of lines on a machine without a sound card
// that says nothing the user can act on. They are silenced; what counts is said once below.
void SilenceSoundSystem() {
    static const bool done = [] {
        snd_lib_error_set_handler(QuietAlsa);
        jack_set_error_function(QuietJack);
        jack_set_info_function(QuietJack);
        setenv("JACK_NO_START_SERVER", "1", 0);
        return true;
    }();
    (void)done;
}

} // namespace

PortAudioSystem::PortAudioSystem(const PortAudioCalls& Calls) : fPa(Calls) {
    SilenceSoundSystem();
    fWake = eventfd(0, EFD_CLOEXEC);
    if (fWake < 0) return;
    fUdev = std::jthread([this](std::stop_token st) {
        pthread_setname_np(pthread_self(), "kalvo-devices");
        udev* u = udev_new();
        if (!u) return;
        udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
        if (mon && udev_monitor_filter_add_match_subsystem_devtype(mon, "sound", nullptr) >= 0 &&
            udev_monitor_enable_receiving(mon) >= 0) {
            pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {fWake, POLLIN, 0}};
            while (!st.stop_requested()) {
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents) break;
                if (fds[0].revents & POLLIN) {
                    if (udev_device* d = udev_monitor_receive_device(mon)) udev_device_unref(d);
                    Announce();
                }
            }
        }
        if (mon) udev_monitor_unref(mon);
        udev_unref(u);
    });
}

PortAudioSystem::~PortAudioSystem() {
    if (fUdev.joinable()) {
        fUdev.request_stop();
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(fWake, &one, sizeof one);
        fUdev.join();
    }
    if (fWake >= 0) close(fWake);
    std::lock_guard l(fLock);
    if (fInitialised) fPa.terminate();
}

void PortAudioSystem::ListLocked() {
    // PortAudio sees new devices only once started anew, which would pull the devices from
    // under the open streams.
    if (fOpenStreams > 0) {
        fListingMissed = true;
        return;
    }
    fListingMissed = false;
    fListed = true;
    if (fInitialised) fPa.terminate();
    fInitialised = fPa.initialize() == paNoError;
    fOutputs.clear();
    fInputs.clear();
    fDefaultOut.clear();
    fDefaultIn.clear();
    if (!fInitialised) {
        if (!fToldNoDevice) {
            fToldNoDevice = true;
            std::fprintf(stderr, "No sound device: the sound system could not be started.\n");
        }
        return;
    }
    int n = fPa.deviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = fPa.deviceInfo(i);
        if (!d || !d->name) continue;
        const std::string name = d->name;
        // Read while PortAudio runs, from the configuration it started with.
        const bool server = (name == "default" || name == "pulse") &&
                            AlsaDeviceOnSoundServer(name.c_str());
        if (d->maxOutputChannels > 0) fOutputs.push_back({i, name, server});
        if (d->maxInputChannels > 0) fInputs.push_back({i, name, server});
        if (i == fPa.defaultOutput()) fDefaultOut = d->name;
        if (i == fPa.defaultInput()) fDefaultIn = d->name;
    }
    if ((fOutputs.empty() || fInputs.empty()) && !fToldNoDevice) {
        fToldNoDevice = true;
        std::fprintf(stderr, "%s\n",
                     fOutputs.empty() && fInputs.empty()
                         ? "No sound device found: calls stay disabled until one is connected "
                           "(KALVO_SOUND=wav uses WAV files instead)."
                     : fOutputs.empty() ? "No playback device found: calls stay disabled until "
                                          "one is connected."
                                        : "No recording device found: calls stay disabled until "
                                          "one is connected.");
    }
}

void PortAudioSystem::ListDevices() {
    std::lock_guard l(fLock);
    ListLocked();
}

std::vector<std::string> PortAudioSystem::OutputDevices() {
    std::lock_guard l(fLock);
    if (!fListed) ListLocked();
    std::vector<std::string> r;
    for (auto& e : fOutputs)
        r.push_back(e.name);
    return r;
}

std::vector<std::string> PortAudioSystem::InputDevices() {
    std::lock_guard l(fLock);
    if (!fListed) ListLocked();
    std::vector<std::string> r;
    for (auto& e : fInputs)
        r.push_back(e.name);
    return r;
}

std::string PortAudioSystem::PreferredOutput() {
    std::lock_guard l(fLock);
    if (!fListed) ListLocked();
    return fDefaultOut;
}

std::string PortAudioSystem::PreferredInput() {
    std::lock_guard l(fLock);
    if (!fListed) ListLocked();
    return fDefaultIn;
}

void PortAudioSystem::Release(Stream& S) {
    if (!S.pa) return;
    // Stopping waits for the callback to return and touches no list of PortAudio's: outside
    // the lock, so that a stream stopping never holds up one opening.
    fPa.stopStream(S.pa);
    bool announce = false;
    {
        std::lock_guard l(fLock);
        fPa.closeStream(std::exchange(S.pa, nullptr));
        announce = --fOpenStreams == 0 && std::exchange(fListingMissed, false);
    }
    // Posted, as udev's notices are: the listing itself is left to the device check, never
    // done by the closing thread.
    if (announce) Announce();
}

void PortAudioSystem::Announce() {
    std::lock_guard l(fWatchLock);
    if (!fWatcher) return;
    WaveWindow* w = fWatcher;
    // Posting only queues; should the hand-off be gone, the notice is dropped: an exception
    // would end the program from the watching thread.
    try {
        GetMainThread().post([w] { w->DeviceChange(); });
    } catch (...) {
    }
}

bool PortAudioSystem::Find(bool Output, int Device, Entry& Found) {
    if (!fListed) ListLocked();
    // The number is a position in the last listing, whose PortAudio indexes stay valid until
    // the next one; a device gone since then fails to open.
    const auto& list = Output ? fOutputs : fInputs;
    if (Device < 0 || static_cast<std::size_t>(Device) >= list.size()) return false;
    Found = list[static_cast<std::size_t>(Device)];
    return true;
}

bool PortAudioSystem::OnSoundServer(bool Output, int Device) {
    std::lock_guard l(fLock);
    Entry e;
    return Find(Output, Device, e) && e.server;
}

template <class Device, class... More>
int PortAudioSystem::Open(std::shared_ptr<Device>& Opened, int Number, const WaveFormat& Format,
                          More... DeviceArgs) {
    constexpr bool output = std::is_same_v<Device, WaveOut>;
    Opened.reset();
    if (!FormatSupported(Format)) return WAVERR_BADFORMAT;
    std::unique_lock l(fLock);
    Entry e;
    if (!Find(output, Number, e)) return MMSYSERR_BADDEVICEID;
    if (e.server) {
        // Outside the lock: a server that has hung holds up only this call's start, for the
        // time it is given to answer. One that does not answer leaves the device to ALSA.
        l.unlock();
        if (fPulse.Open(Opened, Format, DeviceArgs...)) return MMSYSERR_NOERROR;
        l.lock();
        if (!Find(output, Number, e)) return MMSYSERR_BADDEVICEID;
    }
    auto dev = std::make_shared<StreamedDevice<Device, Stream>>(Format, DeviceArgs...);
    auto s = std::make_unique<Stream>();
    // The stream holds a plain alias: the device owns the stream and outlives it.
    std::shared_ptr<Device> alias(dev.get(), [](Device*) {});
    if constexpr (output)
        s->out = alias;
    else
        s->in = alias;
    s->pa = OpenStream(fPa, e.index, output, s.get());
    if (!s->pa) return MMSYSERR_ERROR;
    s->owner = this;
    ++fOpenStreams;
    dev->stream = std::move(s);
    Opened = dev;
    return MMSYSERR_NOERROR;
}

int PortAudioSystem::OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) {
    return Open(Out, Device, Format);
}

int PortAudioSystem::OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format,
                            WaveWindow* Window) {
    return Open(In, Device, Format, Window);
}

void PortAudioSystem::WatchDevices(WaveWindow* Window) {
    std::lock_guard l(fWatchLock);
    fWatcher = Window;
}

void UseRealSoundDevices() {
    SetRealWaveSystem(
        []() -> std::unique_ptr<WaveSystem> { return std::make_unique<PortAudioSystem>(); });
}

} // namespace platform
