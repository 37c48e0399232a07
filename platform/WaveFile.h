#pragma once
// The WAV-file stand-in for the sound devices, used by tests and headless runs: the record
// devices read a WAV file (silence after its end), the playback devices append what they play
// to another one. The clock runs in real time on a thread of its own, or only when a test
// moves it with Advance.
//
// From the environment (KALVO_SOUND=wav):
//   KALVO_SOUND_IN=file.wav        what the microphone hears (8 kHz, 16-bit, mono)
//   KALVO_SOUND_OUT=file.wav       what the speakers play
//   KALVO_SOUND_CLOCK=realtime|test
//   KALVO_SOUND_OUTPUTS=name|name  playback device names (KALVO_SOUND_INPUTS likewise)
//   KALVO_SOUND_PREFERRED_OUT=name, KALVO_SOUND_PREFERRED_IN=name
//   KALVO_SOUND_FAIL=openout,openin,addbuffer,start,write
#include "platform/Wave.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace platform {

struct WavFileConfig {
    std::vector<std::string> outputs{"WAV playback"};
    std::vector<std::string> inputs{"WAV capture"};
    std::string preferredOutput, preferredInput;
    std::string inputPath;                  // read when not empty
    std::vector<std::int16_t> inputSamples; // else these
    std::string outputPath;                 // written when not empty
    bool realTime = false;
    bool failOpenOut = false, failOpenIn = false, failAddBuffer = false, failStart = false;
    int failWriteAfter = -1; // writes that succeed before all further ones fail

    static WavFileConfig FromEnvironment();
};

// 8 kHz 16-bit mono WAV files. Read fails (with a reason) on any other format.
bool ReadWav(const std::string& Path, std::vector<std::int16_t>& Samples, std::string* Error);
bool ParseWav(const std::string& Bytes, std::vector<std::int16_t>& Samples, std::string* Error);
bool WriteWav(const std::string& Path, const std::vector<std::int16_t>& Samples);

// Appends samples to a WAV file, one write a buffer. The header is brought up to date when
// the file is closed and at most once a second meanwhile, so a recording cut short by a kill
// stays readable up to its last second.
class WavWriter {
  public:
    explicit WavWriter(const std::string& Path);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    bool ok() const { return fFd >= 0; }
    void Append(const std::int16_t* Samples, std::size_t Count);
    // Writes the header for what has been appended so far.
    void Flush();

  private:
    int fFd = -1;
    std::uint32_t fBytes = 0;
    std::uint32_t fHeaderBytes = 0; // what the header on disk says
    std::chrono::steady_clock::time_point fHeaderTime;
    std::vector<unsigned char> fBuffer; // for a host that is not little-endian
};

class WavFileSystem : public WaveSystem {
  public:
    explicit WavFileSystem(WavFileConfig Config);
    ~WavFileSystem() override;

    std::vector<std::string> OutputDevices() override;
    std::vector<std::string> InputDevices() override;
    std::string PreferredOutput() override;
    std::string PreferredInput() override;
    int OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) override;
    int OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format, WaveWindow* Window) override;
    void WatchDevices(WaveWindow* Window) override;

    // The test-driven clock: Samples samples of time pass on every open device; the
    // recording's header is brought up to date after each step.
    void Advance(std::size_t Samples);
    // Everything the playback devices have played so far.
    std::vector<std::int16_t> Played();
    // New device names, announced as a device change.
    void SetDevices(std::vector<std::string> Outputs, std::vector<std::string> Inputs,
                    std::string PreferredOutput = {}, std::string PreferredInput = {});
    // Failures for the devices opened from now on.
    void SetFailures(bool OpenOut, bool OpenIn, bool AddBuffer, bool Start, int WriteAfter);
    // Open devices (closed ones are forgotten at the next tick).
    std::size_t OpenOutputs();
    std::size_t OpenInputs();

  private:
    struct Capture {
        std::weak_ptr<WaveIn> device;
        std::size_t at = 0; // next input sample
    };
    void Tick(std::size_t Samples);
    // The real-time clock runs only while a device is open, and sleeps to each next tick.
    void ClockLoop(std::stop_token Stop);
    bool AnyOpenLocked();

    std::mutex fLock;     // config, devices, recording
    std::mutex fTickLock; // one tick at a time
    WavFileConfig fConfig;
    std::vector<std::int16_t> fInput;
    std::vector<std::int16_t> fPlayed;
    std::unique_ptr<WavWriter> fWriter;
    std::vector<std::weak_ptr<WaveOut>> fOuts;
    std::vector<Capture> fIns;
    WaveWindow* fWatcher = nullptr;
    std::condition_variable_any fDeviceOpened; // under fLock
    // The tick's working room, kept from tick to tick (under fTickLock).
    std::vector<WaveOutHandle> fTickOuts;
    std::vector<std::pair<WaveInHandle, std::size_t>> fTickIns;
    std::vector<std::int16_t> fTickBuf;
    std::jthread fClock;
};

} // namespace platform
