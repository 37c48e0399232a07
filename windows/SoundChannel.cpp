#include "windows/SoundChannel.h"

#include "platform/Wave.h"
#include "platform/WaveFile.h"

#include <QFile>
#include <algorithm>
#include <chrono>

namespace {
std::mutex gFolderLock;
QString& folderSlot() {
    static QString f = QStringLiteral(":/sounds");
    return f;
}

// A looping sound keeps this much audio queued ahead, so the device never runs dry between
// two turns of the feeder.
constexpr std::size_t kLoopAheadSamples = 16000;

// From the last device check's listing: a ring lists nothing, so the device numbers of the
// call that follows it still name the devices the check chose.
int PlaybackDevice(platform::WaveSystem& sys) {
    auto devices = sys.OutputDevices();
    auto preferred = sys.PreferredOutput();
    auto it = std::find(devices.begin(), devices.end(), preferred);
    return (!preferred.empty() && it != devices.end()) ? int(it - devices.begin()) : 0;
}
} // namespace

QString SoundFolder() {
    std::lock_guard l(gFolderLock);
    return folderSlot();
}

void SetSoundFolder(const QString& folder) {
    std::lock_guard l(gFolderLock);
    folderSlot() = folder;
}

std::vector<std::int16_t> LoadSound(const QString& name) {
    QFile f(SoundFolder() + QLatin1Char('/') + name + QStringLiteral(".wav"));
    std::vector<std::int16_t> samples;
    if (!f.open(QIODevice::ReadOnly)) return samples;
    QByteArray bytes = f.readAll();
    if (!platform::ParseWav(bytes.toStdString(), samples, nullptr)) samples.clear();
    return samples;
}

struct TSoundChannel::Sound {
    std::shared_ptr<platform::WaveOut> device;
    std::vector<std::int16_t> samples;
    std::vector<std::unique_ptr<platform::WaveHeader>> headers;
    bool loop = false;
};

TSoundChannel::TSoundChannel() {
    fFeeder = std::jthread([this](std::stop_token stop) { Feed(stop); });
}

TSoundChannel::~TSoundChannel() {
    fFeeder.request_stop();
    if (fFeeder.joinable()) fFeeder.join();
    Stop();
}

void TSoundChannel::Play(const QString& name, bool loop) {
    PlaySamples(LoadSound(name), loop);
}

void TSoundChannel::PlaySamples(std::vector<std::int16_t> samples, bool loop) {
    std::unique_lock l(fLock);
    StopLocked(l);
    if (samples.empty()) return;
    auto& sys = platform::GetWaveSystem();
    auto sound = std::make_unique<Sound>();
    if (sys.OpenOut(sound->device, PlaybackDevice(sys), platform::PcmFormat()) !=
            platform::MMSYSERR_NOERROR ||
        !sound->device)
        return;
    sound->samples = std::move(samples);
    sound->loop = loop;
    std::size_t copies = 1;
    if (loop)
        copies = std::max<std::size_t>(2, (kLoopAheadSamples + sound->samples.size() - 1) /
                                              sound->samples.size());
    for (std::size_t i = 0; i < copies; ++i) {
        auto h = std::make_unique<platform::WaveHeader>();
        // Every turn of a loop plays the same samples; the device only reads them.
        h->data = reinterpret_cast<char*>(sound->samples.data());
        h->bufferLength = static_cast<std::uint32_t>(sound->samples.size() * 2);
        sound->device->Prepare(h.get());
        if (sound->device->Write(h.get()) != platform::MMSYSERR_NOERROR) {
            sound->device->Close();
            return;
        }
        sound->headers.push_back(std::move(h));
    }
    fSound = std::move(sound);
    fWake.notify_all();
}

void TSoundChannel::Stop() {
    std::unique_lock l(fLock);
    StopLocked(l);
}

bool TSoundChannel::Playing() {
    std::lock_guard l(fLock);
    return fSound != nullptr;
}

std::size_t TSoundChannel::QueuedSamples() {
    std::lock_guard l(fLock);
    if (!fSound) return 0;
    std::size_t n = 0;
    for (auto& h : fSound->headers)
        if (!(h->flags.load() & platform::WHDR_DONE)) n += fSound->samples.size();
    return n;
}

void TSoundChannel::StopLocked(std::unique_lock<std::mutex>&) {
    if (!fSound) return;
    // Closing hands every queued buffer back at once: nothing more of it is heard.
    fSound->device->Close();
    fSound.reset();
}

void TSoundChannel::Feed(std::stop_token stop) {
    std::unique_lock l(fLock);
    while (!stop.stop_requested()) {
        if (fSound) {
            bool anyQueued = false;
            for (auto& h : fSound->headers) {
                bool done = h->flags.load() & platform::WHDR_DONE;
                if (done && fSound->loop) {
                    fSound->device->Write(h.get());
                    done = false;
                }
                anyQueued = anyQueued || !done;
            }
            // A sound played to its end gives its device back.
            if (!anyQueued) StopLocked(l);
        }
        // With nothing to play the thread sleeps until a sound comes: a program at rest
        // must not wake for nothing. While one plays, it looks at the buffers as the device
        // hands them back.
        if (fSound)
            fWake.wait_for(l, stop, std::chrono::milliseconds(20), [] { return false; });
        else
            fWake.wait(l, stop, [this] { return fSound != nullptr; });
    }
}

TSoundChannel& SoundChannel() {
    static TSoundChannel channel;
    return channel;
}
