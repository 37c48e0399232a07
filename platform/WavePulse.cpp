#include "platform/WavePulse.h"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

namespace {

// How long a server may take to accept the connection or a stream: one that has hung must not
// hold the call's start for longer.
constexpr pa_usec_t kAnswerLimit = 2 * PA_USEC_PER_SEC;

// Every buffer holds whole 20 ms blocks of 8 kHz 16-bit mono.
constexpr std::uint32_t kBlockBytes = 8000 / 50 * 2;

// Playback keeps 40 ms queued on the server, topped up in 10 ms steps. The server gives its sink
// as latency what the queue holds beyond two steps: 20 ms here, so the sink wakes about once a
// block. With 20 ms steps nothing would be left, and the sink would wake some 2500 times a
// second; a 60 ms queue would keep every word 20 ms longer on its way. A 40 ms stall of the
// program is ridden out.
constexpr std::uint32_t kPlaybackBytes = 2 * kBlockBytes;
constexpr std::uint32_t kPlaybackStep = kBlockBytes / 2;

void Signal(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

} // namespace

struct PulseSound::Loop {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr; // under ml's lock

    ~Loop() {
        if (!ml) return;
        pa_threaded_mainloop_lock(ml);
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        pa_threaded_mainloop_unlock(ml);
        pa_threaded_mainloop_stop(ml);
        pa_threaded_mainloop_free(ml);
    }

    // Under ml's lock: waits until Done holds, or the answer's time limit has passed.
    template <class F> bool WaitFor(F Done) {
        struct Late {
            pa_threaded_mainloop* ml;
            bool late = false;
        } late{ml};
        pa_time_event* timer = pa_context_rttime_new(
            ctx, pa_rtclock_now() + kAnswerLimit,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* l = static_cast<Late*>(user);
                l->late = true;
                Signal(l->ml);
            },
            &late);
        if (!timer) return false;
        bool done = false;
        while (!(done = Done()) && !late.late)
            pa_threaded_mainloop_wait(ml);
        pa_threaded_mainloop_get_api(ml)->time_free(timer);
        return done;
    }
};

// One stream on the server, for one device; its callbacks run on the loop's thread, under the
// loop's lock, which closing takes too: once closed, none runs again.
struct PulseSound::Stream {
    std::shared_ptr<Loop> loop;
    pa_stream* st = nullptr;
    WaveOut* out = nullptr;
    WaveIn* in = nullptr;

    ~Stream() { Close(); }

    void Close() {
        if (!st) return;
        pa_threaded_mainloop_lock(loop->ml);
        pa_stream_set_state_callback(st, nullptr, nullptr);
        pa_stream_set_write_callback(st, nullptr, nullptr);
        pa_stream_set_read_callback(st, nullptr, nullptr);
        pa_stream_disconnect(st);
        pa_stream_unref(st);
        st = nullptr;
        pa_threaded_mainloop_unlock(loop->ml);
    }

    static void Write(pa_stream* st, std::size_t bytes, void* user) {
        auto* s = static_cast<Stream*>(user);
        while (bytes >= 2) {
            void* buffer = nullptr;
            std::size_t n = bytes;
            if (pa_stream_begin_write(st, &buffer, &n) < 0 || !buffer) return;
            n = std::min(n, bytes) & ~std::size_t{1};
            if (n == 0) {
                pa_stream_cancel_write(st);
                return;
            }
            auto* samples = static_cast<std::int16_t*>(buffer);
            const std::size_t count = n / 2;
            // What is not queued is silence: the stream never runs dry, so the server never
            // stops it and waits to fill up again.
            std::fill(samples + s->out->Pull(samples, count), samples + count, 0);
            if (pa_stream_write(st, buffer, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= n;
        }
    }

    static void Read(pa_stream* st, std::size_t, void* user) {
        auto* s = static_cast<Stream*>(user);
        while (pa_stream_readable_size(st) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(st, &data, &n) < 0 || n == 0) return;
            if (data) {
                s->in->Push(static_cast<const std::int16_t*>(data), n / 2);
            } else {
                // A hole the server left (an overrun): silence of its length keeps the
                // capture in time.
                std::vector<std::int16_t> silence(n / 2, 0);
                s->in->Push(silence.data(), silence.size());
            }
            pa_stream_drop(st);
        }
    }

    bool Open(bool Playback) {
        pa_threaded_mainloop* ml = loop->ml;
        pa_threaded_mainloop_lock(ml);
        const pa_sample_spec format{PA_SAMPLE_S16LE, 8000, 1};
        pa_proplist* props = pa_proplist_new();
        // Desktops treat a call's streams as such (they lower other sound meanwhile).
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        st = pa_stream_new_with_proplist(loop->ctx, Playback ? "call" : "microphone", &format,
                                         nullptr, props);
        pa_proplist_free(props);
        bool ok = st != nullptr;
        if (ok) {
            pa_stream_set_state_callback(
                st, [](pa_stream*, void* ml) { Signal(static_cast<pa_threaded_mainloop*>(ml)); },
                ml);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.prebuf = static_cast<std::uint32_t>(-1);
            if (Playback) {
                attr.tlength = kPlaybackBytes;
                attr.minreq = kPlaybackStep;
                attr.fragsize = static_cast<std::uint32_t>(-1);
                pa_stream_set_write_callback(st, Write, this);
                ok = pa_stream_connect_playback(st, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr,
                                                nullptr) == 0;
            } else {
                // The microphone's blocks are handed on as each fills, no later.
                attr.tlength = static_cast<std::uint32_t>(-1);
                attr.minreq = static_cast<std::uint32_t>(-1);
                attr.fragsize = kBlockBytes;
                pa_stream_set_read_callback(st, Read, this);
                ok = pa_stream_connect_record(st, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) == 0;
            }
        }
        if (ok) {
            ok = loop->WaitFor([&] {
                auto state = pa_stream_get_state(st);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            });
            ok = ok && pa_stream_get_state(st) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(ml);
        if (!ok) Close();
        return ok;
    }
};

PulseSound::PulseSound() = default;

PulseSound::~PulseSound() = default;

bool PulseSound::Connect() {
    std::lock_guard l(fLock);
    if (!fLoop) {
        auto loop = std::make_shared<Loop>();
        loop->ml = pa_threaded_mainloop_new();
        if (!loop->ml) return false;
        // Named so that a look at the program's threads tells the sound apart from the rest.
        pa_threaded_mainloop_set_name(loop->ml, "kalvo-sound");
        if (pa_threaded_mainloop_start(loop->ml) < 0) {
            pa_threaded_mainloop_free(std::exchange(loop->ml, nullptr));
            return false;
        }
        fLoop = std::move(loop);
    }
    pa_threaded_mainloop* ml = fLoop->ml;
    pa_threaded_mainloop_lock(ml);
    pa_context*& ctx = fLoop->ctx;
    if (ctx && pa_context_get_state(ctx) != PA_CONTEXT_READY) {
        // A server gone since (or never reached): connected anew.
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(std::exchange(ctx, nullptr));
    }
    if (!ctx) {
        ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), program_invocation_short_name);
        bool ok = ctx != nullptr;
        if (ok) {
            pa_context_set_state_callback(
                ctx,
                [](pa_context*, void* ml) { Signal(static_cast<pa_threaded_mainloop*>(ml)); }, ml);
            // A desktop without a server must not get one started by a call.
            ok = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
                 fLoop->WaitFor([&] {
                     auto state = pa_context_get_state(ctx);
                     return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                 });
        }
        if (!ok && ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(std::exchange(ctx, nullptr));
        }
    }
    const bool ready = ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(ml);
    return ready;
}

template <class Device, class... Args>
bool PulseSound::OpenStream(std::shared_ptr<Device>& Opened, Args&&... DeviceArgs) {
    Opened.reset();
    if (!Connect()) return false;
    auto dev = std::make_shared<StreamedDevice<Device, Stream>>(std::forward<Args>(DeviceArgs)...);
    auto s = std::make_unique<Stream>();
    {
        std::lock_guard l(fLock);
        s->loop = fLoop;
    }
    constexpr bool playback = std::is_same_v<Device, WaveOut>;
    if constexpr (playback)
        s->out = dev.get();
    else
        s->in = dev.get();
    // Capture runs from here on, as ALSA's does: the device keeps what it hears only once
    // started, with buffers queued.
    if (!s->Open(playback)) return false;
    dev->stream = std::move(s);
    Opened = dev;
    return true;
}

bool PulseSound::Open(WaveOutHandle& Out, const WaveFormat& Format) {
    return OpenStream(Out, Format);
}

bool PulseSound::Open(WaveInHandle& In, const WaveFormat& Format, WaveWindow* Window) {
    return OpenStream(In, Format, Window);
}

bool AlsaDeviceOnSoundServer(const char* Name) {
    if (snd_config_update() < 0 || !snd_config) return false;
    snd_config_t* def = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", Name, &def) < 0) return false;
    snd_config_t* node = nullptr;
    const char* type = nullptr;
    const bool server = snd_config_search(def, "type", &node) >= 0 &&
                        snd_config_get_string(node, &type) >= 0 && type &&
                        (std::strcmp(type, "pulse") == 0 || std::strcmp(type, "pipewire") == 0);
    snd_config_delete(def);
    return server;
}

} // namespace platform
