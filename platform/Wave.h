#pragma once
// Sound devices as the audio paths expect them from the system: numbered playback and record
// devices listed by name, preferred devices, buffers queued with a header whose done flag the
// device sets, filled capture buffers announced to the GUI thread, reset and close. Devices
// work in 8 kHz 16-bit mono; a device opened with the GSM 06.10 format codes and decodes
// 65-byte blocks of 320 samples itself, with a coder and a decoder of its own.
//
// Two backends: PortAudio for real devices, and a WAV-file backend (input from a WAV file,
// playback into one) chosen by KALVO_SOUND=wav, with a real-time or a test-driven clock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Result codes of the device operations (0 is success).
enum : int {
    MMSYSERR_NOERROR = 0,
    MMSYSERR_ERROR = 1,
    MMSYSERR_BADDEVICEID = 2,
    MMSYSERR_INVALHANDLE = 5,
    MMSYSERR_NODRIVER = 6,
    MMSYSERR_INVALPARAM = 11,
    WAVERR_BADFORMAT = 32,
    WAVERR_STILLPLAYING = 33,
    WAVERR_UNPREPARED = 34,
};

// Header flags.
enum : std::uint32_t { WHDR_DONE = 0x01, WHDR_PREPARED = 0x02, WHDR_INQUEUE = 0x10 };

constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
constexpr std::uint16_t WAVE_FORMAT_GSM610 = 0x31;

struct WaveFormat {
    std::uint16_t formatTag = WAVE_FORMAT_PCM;
    std::uint16_t channels = 1;
    std::uint32_t samplesPerSec = 8000;
    std::uint32_t avgBytesPerSec = 16000;
    std::uint16_t blockAlign = 2;
    std::uint16_t bitsPerSample = 16;
    std::uint16_t cbSize = 0;
    std::uint16_t samplesPerBlock = 1;
};
WaveFormat PcmFormat();    // 8 kHz, 16 bits, mono
WaveFormat Gsm610Format(); // 65-byte blocks of 320 samples, 1625 bytes per second
// The formats a device opens with: the two above.
bool FormatSupported(const WaveFormat& Format);

// One buffer handed to a device. The owner keeps data alive until the device is closed;
// bytesRecorded and flags are written by the device's clock while other threads read them.
struct WaveHeader {
    char* data = nullptr;
    std::uint32_t bufferLength = 0;
    std::atomic<std::uint32_t> bytesRecorded{0};
    std::uintptr_t user = 0;
    std::atomic<std::uint32_t> flags{0};
};

class WaveIn;

// The window that the audio of a call reports to: filled capture buffers, the codec events
// (a message number with two words, as window messages carry them) and the notice that the
// sound devices changed. Everything here runs on the GUI thread.
class WaveWindow {
  public:
    virtual ~WaveWindow() = default;
    virtual void WaveInData(WaveIn& Device, WaveHeader& Header) = 0;
    virtual void WindowMessage(unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam) = 0;
    virtual void DeviceChange() {}
};

class BlockCoder;

// An open playback device. Write queues a header; the device's clock plays the queued
// buffers in order and sets WHDR_DONE on each once it has been played.
class WaveOut : public std::enable_shared_from_this<WaveOut> {
  public:
    WaveOut(const WaveFormat& Format, int FailWriteAfter = -1);
    virtual ~WaveOut();
    WaveOut(const WaveOut&) = delete;
    WaveOut& operator=(const WaveOut&) = delete;

    int Prepare(WaveHeader* Header);
    int Unprepare(WaveHeader* Header);
    int Write(WaveHeader* Header);
    // Every queued buffer comes back done at once.
    int Reset();
    virtual int Close();
    bool IsOpen() const { return fOpen.load(); }
    // Buffers written and not yet played.
    std::size_t Queued();

    // The backend's clock: takes up to Count samples of queued audio, in order, and marks
    // the buffers it has used up as done. Returns the samples taken.
    std::size_t Pull(std::int16_t* Out, std::size_t Count);

  private:
    struct Item {
        WaveHeader* header;
        std::vector<std::int16_t> pcm;
        std::size_t at = 0;
    };
    std::mutex fLock;
    std::atomic<bool> fOpen{true};
    std::unique_ptr<BlockCoder> fCoder;
    std::vector<Item> fQueue;
    std::vector<std::vector<std::int16_t>> fSpare; // sample room of played items, reused
    int fFailWriteAfter; // writes that succeed before every further one fails; -1 never
};

// An open record device. Buffers are queued with AddBuffer; once started, the device's clock
// fills them in order and announces each one to the window on the GUI thread.
class WaveIn : public std::enable_shared_from_this<WaveIn> {
  public:
    WaveIn(const WaveFormat& Format, WaveWindow* Window, bool FailAddBuffer = false,
           bool FailStart = false);
    virtual ~WaveIn();
    WaveIn(const WaveIn&) = delete;
    WaveIn& operator=(const WaveIn&) = delete;

    int Prepare(WaveHeader* Header);
    int Unprepare(WaveHeader* Header);
    int AddBuffer(WaveHeader* Header);
    int Start();
    int Stop();
    // Stops and hands back every queued buffer as done, with what it has recorded so far.
    int Reset();
    virtual int Close();
    bool IsOpen() const { return fOpen.load(); }
    bool Started() const { return fStarted.load(); }
    std::size_t Queued();

    // The backend's clock: captured samples. Dropped while stopped or with no buffer queued.
    void Push(const std::int16_t* Samples, std::size_t Count);
    // While silent the device codes silence in place of what it captures. A stateful codec
    // then goes on from what was really sent, which a substitute block sent instead of the
    // coded capture would not give: its next blocks would build on sound the far end never
    // heard.
    void SetSilent(bool Silent) { fSilent.store(Silent); }

  private:
    void Announce(WaveHeader* Header);
    std::mutex fLock;
    std::atomic<bool> fOpen{true};
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fSilent{false};
    std::unique_ptr<BlockCoder> fCoder;
    WaveWindow* fWindow;
    std::vector<WaveHeader*> fQueue;
    std::vector<std::int16_t> fPending; // samples of the buffer being filled
    std::vector<WaveHeader*> fFilled;   // the clock's: buffers filled by one Push
    bool fFailAddBuffer, fFailStart;
};

// A device of a real backend, which owns the stream that clocks it: the stream, and with it the
// clock, goes before the queue it serves.
template <class Device, class Stream> class StreamedDevice : public Device {
  public:
    using Device::Device;
    std::unique_ptr<Stream> stream;
    int Close() override {
        stream.reset();
        return Device::Close();
    }
    ~StreamedDevice() override { Close(); }
};

using WaveOutHandle = std::shared_ptr<WaveOut>;
using WaveInHandle = std::shared_ptr<WaveIn>;

// The sound devices of the machine (or of the WAV-file stand-in).
class WaveSystem {
  public:
    virtual ~WaveSystem() = default;
    // Reads the devices anew. The lists, the preferred names and the device numbers are
    // those of the last listing until the next one, so that a number chosen from a list
    // opens the device it named there however the devices moved since. A system whose
    // devices never move lists nothing here.
    virtual void ListDevices() {}
    // Device names in device order; the position is the device number.
    virtual std::vector<std::string> OutputDevices() = 0;
    virtual std::vector<std::string> InputDevices() = 0;
    // Names of the devices the user prefers; empty when the system names none.
    virtual std::string PreferredOutput() = 0;
    virtual std::string PreferredInput() = 0;
    // Opens playback or capture on device number Device; MMSYSERR_NOERROR on success.
    virtual int OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) = 0;
    virtual int OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format,
                       WaveWindow* Window) = 0;
    // Window->DeviceChange() runs on the GUI thread whenever the devices change; null stops it.
    virtual void WatchDevices(WaveWindow* Window) = 0;
};

// The program's sound devices: the one installed, else the backend that KALVO_SOUND names:
// the WAV files, or the real devices when the program has named their backend, else none.
WaveSystem& GetWaveSystem();
// Names the backend of the real devices. The program does so at start; a tool that only ever
// plays WAV files leaves it out and so does not load the sound system's libraries at all.
using WaveSystemFactory = std::unique_ptr<WaveSystem> (*)();
void SetRealWaveSystem(WaveSystemFactory Make);
void SetWaveSystem(WaveSystem* System); // null: back to the environment's choice

} // namespace platform
