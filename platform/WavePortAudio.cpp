#include "platform/WavePortAudio.h"

#include "platform/MainThread.h"
#include "platform/Resampler.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <libudev.h>
#include <poll.h>
#include <portaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace platform {

// The devices of one open PortAudio stream: they stay alive until the stream has stopped.
struct PortAudioSystem::Stream {
    PortAudioSystem* owner = nullptr;
    PaStream* pa = nullptr;
    double rate = 8000;
    std::shared_ptr<WaveOut> out;
    std::shared_ptr<WaveIn> in;
    std::unique_ptr<Resampler> toDevice, fromDevice;
    std::vector<std::int16_t> pending; // resampled samples not yet given to the device
    std::vector<std::int16_t> scratch;

    ~Stream() {
        if (pa) {
            Pa_StopStream(pa);
            Pa_CloseStream(pa);
        }
    }
};

namespace {

int Callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
    auto* s = static_cast<PortAudioSystem::Stream*>(user);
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

class PaOut : public WaveOut {
  public:
    using WaveOut::WaveOut;
    std::unique_ptr<PortAudioSystem::Stream> stream;
    std::function<void()> onClose;
    int Close() override {
        stream.reset(); // stops the callback before the queue goes
        if (onClose) std::exchange(onClose, nullptr)();
        return WaveOut::Close();
    }
    ~PaOut() override { Close(); }
};

class PaIn : public WaveIn {
  public:
    using WaveIn::WaveIn;
    std::unique_ptr<PortAudioSystem::Stream> stream;
    std::function<void()> onClose;
    int Close() override {
        stream.reset();
        if (onClose) std::exchange(onClose, nullptr)();
        return WaveIn::Close();
    }
    ~PaIn() override { Close(); }
};

PaStream* OpenStream(int index, bool output, PortAudioSystem::Stream* s) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) return nullptr;
    PaStreamParameters p{};
    p.device = index;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
    const PaStreamParameters* in = output ? nullptr : &p;
    const PaStreamParameters* out = output ? &p : nullptr;
    s->rate = 8000;
    if (Pa_IsFormatSupported(in, out, 8000) != paFormatIsSupported) {
        s->rate = info->defaultSampleRate;
        auto& resampler = output ? s->toDevice : s->fromDevice;
        resampler = output ? std::make_unique<Resampler>(8000, s->rate)
                           : std::make_unique<Resampler>(s->rate, 8000);
        // Without a converter the device would get no samples at all: better not opened.
        if (!resampler->ok()) return nullptr;
    }
    PaStream* pa = nullptr;
    if (Pa_OpenStream(&pa, in, out, s->rate, paFramesPerBufferUnspecified, paClipOff, Callback,
                      s) != paNoError)
        return nullptr;
    if (Pa_StartStream(pa) != paNoError) {
        Pa_CloseStream(pa);
        return nullptr;
    }
    return pa;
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

PortAudioSystem::PortAudioSystem() {
    SilenceSoundSystem();
    fWake = eventfd(0, EFD_CLOEXEC);
    if (fWake < 0) return;
    fUdev = std::jthread([this](std::stop_token st) {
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
                    if (WaveWindow* w = fWatcher.load())
                        GetMainThread().post([w] { w->DeviceChange(); });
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
    if (fInitialised) Pa_Terminate();
}

void PortAudioSystem::RefreshLocked() {
    if (fOpenStreams > 0 && fInitialised) return;
    if (fInitialised) Pa_Terminate();
    fInitialised = Pa_Initialize() == paNoError;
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
    int n = Pa_GetDeviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (!d || !d->name) continue;
        if (d->maxOutputChannels > 0) fOutputs.push_back({i, d->name});
        if (d->maxInputChannels > 0) fInputs.push_back({i, d->name});
        if (i == Pa_GetDefaultOutputDevice()) fDefaultOut = d->name;
        if (i == Pa_GetDefaultInputDevice()) fDefaultIn = d->name;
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

std::vector<std::string> PortAudioSystem::OutputDevices() {
    std::lock_guard l(fLock);
    RefreshLocked();
    std::vector<std::string> r;
    for (auto& e : fOutputs)
        r.push_back(e.name);
    return r;
}

std::vector<std::string> PortAudioSystem::InputDevices() {
    std::lock_guard l(fLock);
    RefreshLocked();
    std::vector<std::string> r;
    for (auto& e : fInputs)
        r.push_back(e.name);
    return r;
}

// PortAudio names its default devices only once it has listed them.
std::string PortAudioSystem::PreferredOutput() {
    std::lock_guard l(fLock);
    if (!fInitialised) RefreshLocked();
    return fDefaultOut;
}

std::string PortAudioSystem::PreferredInput() {
    std::lock_guard l(fLock);
    if (!fInitialised) RefreshLocked();
    return fDefaultIn;
}

void PortAudioSystem::Forget(Stream*) {
    std::lock_guard l(fLock);
    --fOpenStreams;
}

int PortAudioSystem::OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) {
    Out.reset();
    if (!FormatSupported(Format)) return WAVERR_BADFORMAT;
    std::lock_guard l(fLock);
    if (!fInitialised) RefreshLocked();
    if (Device < 0 || static_cast<std::size_t>(Device) >= fOutputs.size())
        return MMSYSERR_BADDEVICEID;
    auto dev = std::make_shared<PaOut>(Format);
    auto s = std::make_unique<Stream>();
    s->owner = this;
    // The stream holds a plain alias: the device owns the stream and outlives it.
    s->out = std::shared_ptr<WaveOut>(dev.get(), [](WaveOut*) {});
    s->pa = OpenStream(fOutputs[static_cast<std::size_t>(Device)].index, true, s.get());
    if (!s->pa) return MMSYSERR_ERROR;
    ++fOpenStreams;
    Stream* raw = s.get();
    dev->stream = std::move(s);
    dev->onClose = [this, raw] { Forget(raw); };
    Out = dev;
    return MMSYSERR_NOERROR;
}

int PortAudioSystem::OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format,
                            WaveWindow* Window) {
    In.reset();
    if (!FormatSupported(Format)) return WAVERR_BADFORMAT;
    std::lock_guard l(fLock);
    if (!fInitialised) RefreshLocked();
    if (Device < 0 || static_cast<std::size_t>(Device) >= fInputs.size())
        return MMSYSERR_BADDEVICEID;
    auto dev = std::make_shared<PaIn>(Format, Window);
    auto s = std::make_unique<Stream>();
    s->owner = this;
    s->in = std::shared_ptr<WaveIn>(dev.get(), [](WaveIn*) {});
    s->pa = OpenStream(fInputs[static_cast<std::size_t>(Device)].index, false, s.get());
    if (!s->pa) return MMSYSERR_ERROR;
    ++fOpenStreams;
    Stream* raw = s.get();
    dev->stream = std::move(s);
    dev->onClose = [this, raw] { Forget(raw); };
    In = dev;
    return MMSYSERR_NOERROR;
}

void PortAudioSystem::WatchDevices(WaveWindow* Window) {
    fWatcher.store(Window);
}

void UseRealSoundDevices() {
    SetRealWaveSystem(
        []() -> std::unique_ptr<WaveSystem> { return std::make_unique<PortAudioSystem>(); });
}

} // namespace platform
