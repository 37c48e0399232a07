#pragma once
// The program's one sound channel: the ring, the ringback and the message signal. A new
// sound replaces the one playing, a looping sound plays until it is replaced or stopped, and
// Stop is heard at once. It plays on the preferred playback device of platform's wave
// devices, so the WAV-file backend records what the user would hear.
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
class WaveOut;
struct WaveHeader;
} // namespace platform

class TSoundChannel {
  public:
    TSoundChannel();
    ~TSoundChannel();
    TSoundChannel(const TSoundChannel&) = delete;
    TSoundChannel& operator=(const TSoundChannel&) = delete;

    // Plays the program's sound `name` ("INCALL", "OUTCALL", "SENDMESSAGE"). A sound that
    // cannot be loaded or a device that does not open leaves the channel silent; the current
    // sound stops either way. Any thread.
    void Play(const QString& name, bool loop);
    // Plays samples (8 kHz 16-bit mono) the same way.
    void PlaySamples(std::vector<std::int16_t> samples, bool loop);
    void Stop();
    // Whether a sound is playing now.
    bool Playing();
    // Samples queued on the device and not yet played.
    std::size_t QueuedSamples();

  private:
    struct Sound;
    void StopLocked(std::unique_lock<std::mutex>& lock);
    void Feed(std::stop_token stop);

    std::mutex fLock;
    std::condition_variable_any fWake;
    std::unique_ptr<Sound> fSound;
    std::jthread fFeeder;
};

// The program's channel.
TSoundChannel& SoundChannel();

// Samples of the program's sound `name`: the WAV file <SoundFolder()>/<name>.wav. Empty when
// it is missing or not 8 kHz 16-bit mono.
std::vector<std::int16_t> LoadSound(const QString& name);
// Where the sounds are read from; the program's resources (":/sounds") unless set.
QString SoundFolder();
void SetSoundFolder(const QString& folder);
