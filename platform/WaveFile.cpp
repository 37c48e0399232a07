/*
 * Provides the WAV-file sound backend: reading and writing 8 kHz 16-bit mono PCM WAV files, a
 * writer that appends samples and keeps the header sizes current, and WavFileSystem. WavFileSystem
 * serves device lists from a config and moves audio between those files and the open devices. Tick
 * is one step of its clock: it pulls played samples from each open playback device into the writer
 * or an in-memory record, and pushes input samples into each started capture device from that
 * device's own position. Ticks come either from a thread pacing them at 20 ms while any device is
 * open, or from a test calling Advance.
 */
#include "platform/WaveFile.h"

#include "platform/MainThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// Splits on '|' and drops empty pieces, so "A||B|" gives A and B. The <= lets the last piece,
// which ends at the text's end, be taken; start then passes the size and the loop stops.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        if (bar > start) out.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// p[3] is widened before the 24-bit shift, so a top byte of 0x80 or more does not shift into int's
// sign bit.
std::uint32_t LE32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t LE16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void PutLE32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A fixed 44-byte header for 8 kHz 16-bit mono PCM: the byte rate 16000 is 8000 × 2, and the RIFF
// size is 36 plus the data, counting the header's bytes after its first 8.
void Header44(unsigned char* h, std::uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    PutLE32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLE32(h + 16, 16);
    h[20] = 1;
    h[21] = 0; // PCM
    h[22] = 1;
    h[23] = 0; // mono
    PutLE32(h + 24, 8000);
    PutLE32(h + 28, 16000);
    h[32] = 2;
    h[33] = 0;
    h[34] = 16;
    h[35] = 0;
    std::memcpy(h + 36, "data", 4);
    PutLE32(h + 40, dataBytes);
}

} // namespace

// The clock is real-time unless set to test, and the device lists keep the config's defaults
// unless their variables are non-empty.
WavFileConfig WavFileConfig::FromEnvironment() {
    WavFileConfig c;
    c.inputPath = Env("KALVO_SOUND_IN");
    c.outputPath = Env("KALVO_SOUND_OUT");
    c.realTime = Env("KALVO_SOUND_CLOCK") != "test";
    if (auto v = Env("KALVO_SOUND_OUTPUTS"); !v.empty()) c.outputs = SplitNames(v);
    if (auto v = Env("KALVO_SOUND_INPUTS"); !v.empty()) c.inputs = SplitNames(v);
    c.preferredOutput = Env("KALVO_SOUND_PREFERRED_OUT");
    c.preferredInput = Env("KALVO_SOUND_PREFERRED_IN");
    // The failure list is comma-separated, and wrapping it in commas makes each test match whole
    // words only. So "openin,start" sets failOpenIn and failStart, while a word like "restart"
    // matches neither. The word "write" sets failWriteAfter to 0, which fails every Write.
    std::string fail(1, ',');
    fail.append(Env("KALVO_SOUND_FAIL")).push_back(',');
    c.failOpenOut = fail.find(",openout,") != std::string::npos;
    c.failOpenIn = fail.find(",openin,") != std::string::npos;
    c.failAddBuffer = fail.find(",addbuffer,") != std::string::npos;
    c.failStart = fail.find(",start,") != std::string::npos;
    if (fail.find(",write,") != std::string::npos) c.failWriteAfter = 0;
    return c;
}

bool ReadWav(const std::string& Path, std::vector<std::int16_t>& Samples, std::string* Error) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) {
        if (Error) *Error = Path + ": cannot be opened";
        return false;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (ParseWav(bytes, Samples, Error)) return true;
    if (Error) *Error = Path + ": " + *Error;
    return false;
}

// Walks the chunks from offset 12 and stops at the first data chunk. The format must say PCM, one
// channel, 8000 Hz and 16 bits; byte rate and block align are not checked. Samples is touched only
// when a data chunk is reached.
bool ParseWav(const std::string& bytes, std::vector<std::int16_t>& Samples, std::string* Error) {
    auto fail = [&](const char* why) {
        if (Error) *Error = why;
        return false;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");
    bool haveFmt = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = LE32(p + at + 4);
        std::size_t body = at + 8;
        std::size_t avail = bytes.size() - body;
        if (std::memcmp(p + at, "fmt ", 4) == 0) {
            if (size < 16 || avail < 16) return fail("short format chunk");
            if (LE16(p + body) != 1 || LE16(p + body + 2) != 1 || LE32(p + body + 4) != 8000 ||
                LE16(p + body + 14) != 16)
                return fail("not 8 kHz 16-bit mono PCM");
            haveFmt = true;
        } else if (std::memcmp(p + at, "data", 4) == 0) {
            if (!haveFmt) return fail("data before format");
            // A data chunk claiming more than the file holds is cut to what is there, and an odd
            // last byte is dropped: 7 bytes available give 3 samples.
            std::size_t n = std::min<std::size_t>(size, avail) / 2;
            Samples.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                Samples[i] = static_cast<std::int16_t>(LE16(p + body + 2 * i));
            return true;
        }
        // A chunk running past the end ends the walk with "no data chunk". Otherwise the next
        // chunk starts after the body, plus a pad byte when the size is odd.
        if (size > avail) break;
        at = body + size + (size & 1);
    }
    return fail("no data chunk");
}

bool WriteWav(const std::string& Path, const std::vector<std::int16_t>& Samples) {
    WavWriter w(Path);
    if (!w.ok()) return false;
    w.Append(Samples.data(), Samples.size());
    return true;
}

// The header goes out at once with a data size of 0, so the file is a valid empty WAV from the
// start. If it cannot be written, the descriptor is closed and set to -1, and every later call
// does nothing.
WavWriter::WavWriter(const std::string& Path) {
    fFd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fFd < 0) return;
    fHeaderTime = std::chrono::steady_clock::now();
    unsigned char h[44];
    Header44(h, 0);
    if (::write(fFd, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
        ::close(fFd);
        fFd = -1;
    }
}

WavWriter::~WavWriter() {
    if (fFd < 0) return;
    Flush();
    ::close(fFd);
}

// Skipped when the header already carries the current size. fHeaderBytes moves only when the whole
// header was written, so a failed write is tried again; the time is reset either way, so Append
// retries at most once a second.
void WavWriter::Flush() {
    if (fFd < 0 || fHeaderBytes == fBytes) return;
    unsigned char h[44];
    Header44(h, fBytes);
    if (::pwrite(fFd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) fHeaderBytes = fBytes;
    fHeaderTime = std::chrono::steady_clock::now();
}

// On a big-endian host the samples are swapped into fBuffer first, since WAV data are
// little-endian.
void WavWriter::Append(const std::int16_t* Samples, std::size_t Count) {
    if (fFd < 0 || Count == 0) return;
    const void* bytes = Samples;
    if constexpr (std::endian::native != std::endian::little) {
        fBuffer.resize(Count * 2);
        for (std::size_t i = 0; i < Count; ++i) {
            auto v = static_cast<std::uint16_t>(Samples[i]);
            fBuffer[2 * i] = static_cast<unsigned char>(v & 0xFF);
            fBuffer[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        bytes = fBuffer.data();
    }
    // The data go at the end of what is there; the header is written in its own place.
    ssize_t n = ::pwrite(fFd, bytes, Count * 2, 44 + static_cast<off_t>(fBytes));
    // fBytes grows only by what was really written. While appends go on, the header is refreshed
    // once a second has passed since the last refresh, so it lags the data by about a second at
    // most.
    if (n > 0) fBytes += static_cast<std::uint32_t>(n);
    if (std::chrono::steady_clock::now() - fHeaderTime >= std::chrono::seconds(1)) Flush();
}

// Input comes from the file when a path is given, else from the config's samples. A file that
// cannot be read is reported on stderr and leaves the input empty, so captures hear zeros. The
// clock thread is started last, after everything it uses is set up.
WavFileSystem::WavFileSystem(WavFileConfig Config) : fConfig(std::move(Config)) {
    if (!fConfig.inputPath.empty()) {
        std::string why;
        if (!ReadWav(fConfig.inputPath, fInput, &why)) std::fprintf(stderr, "%s\n", why.c_str());
    } else {
        fInput = fConfig.inputSamples;
    }
    if (!fConfig.outputPath.empty()) {
        fWriter = std::make_unique<WavWriter>(fConfig.outputPath);
        if (!fWriter->ok())
            std::fprintf(stderr, "%s: cannot be written\n", fConfig.outputPath.c_str());
    }
    if (fConfig.realTime) fClock = std::jthread([this](std::stop_token st) { ClockLoop(st); });
}

// The clock thread is stopped and joined before the writer goes, so no tick can append to a
// destroyed writer; the stop request also ends its wait for a device.
WavFileSystem::~WavFileSystem() {
    if (fClock.joinable()) {
        fClock.request_stop();
        fClock.join();
    }
    std::lock_guard l(fLock);
    fWriter.reset();
}

std::vector<std::string> WavFileSystem::OutputDevices() {
    std::lock_guard l(fLock);
    return fConfig.outputs;
}
std::vector<std::string> WavFileSystem::InputDevices() {
    std::lock_guard l(fLock);
    return fConfig.inputs;
}
std::string WavFileSystem::PreferredOutput() {
    std::lock_guard l(fLock);
    return fConfig.preferredOutput;
}
std::string WavFileSystem::PreferredInput() {
    std::lock_guard l(fLock);
    return fConfig.preferredInput;
}

// The caller's handle is emptied first, so on any failure it holds nothing. The checks go device
// number, format, then the injected failure. The system keeps only a weak reference, and the
// notify wakes a clock thread waiting for a device.
int WavFileSystem::OpenOut(WaveOutHandle& Out, int Device, const WaveFormat& Format) {
    std::lock_guard l(fLock);
    Out.reset();
    if (Device < 0 || static_cast<std::size_t>(Device) >= fConfig.outputs.size())
        return MMSYSERR_BADDEVICEID;
    if (!FormatSupported(Format)) return WAVERR_BADFORMAT;
    if (fConfig.failOpenOut) return MMSYSERR_NODRIVER;
    Out = std::make_shared<WaveOut>(Format, fConfig.failWriteAfter);
    fOuts.push_back(Out);
    fDeviceOpened.notify_one();
    return MMSYSERR_NOERROR;
}

int WavFileSystem::OpenIn(WaveInHandle& In, int Device, const WaveFormat& Format,
                          WaveWindow* Window) {
    std::lock_guard l(fLock);
    In.reset();
    if (Device < 0 || static_cast<std::size_t>(Device) >= fConfig.inputs.size())
        return MMSYSERR_BADDEVICEID;
    if (!FormatSupported(Format)) return WAVERR_BADFORMAT;
    if (fConfig.failOpenIn) return MMSYSERR_NODRIVER;
    // The failure settings are copied at open, as failWriteAfter is for playback, so SetFailures
    // affects only devices opened after it.
    In = std::make_shared<WaveIn>(Format, Window, fConfig.failAddBuffer, fConfig.failStart);
    // Every capture hears the input from its beginning, so each call of a test plays it whole.
    fIns.push_back(Capture{In, 0});
    fDeviceOpened.notify_one();
    return MMSYSERR_NOERROR;
}

void WavFileSystem::WatchDevices(WaveWindow* Window) {
    std::lock_guard l(fLock);
    fWatcher = Window;
}

// The watcher is read under the lock but notified outside it, by a post to the GUI thread.
void WavFileSystem::SetDevices(std::vector<std::string> Outputs, std::vector<std::string> Inputs,
                               std::string PreferredOutput, std::string PreferredInput) {
    WaveWindow* w;
    {
        std::lock_guard l(fLock);
        fConfig.outputs = std::move(Outputs);
        fConfig.inputs = std::move(Inputs);
        fConfig.preferredOutput = std::move(PreferredOutput);
        fConfig.preferredInput = std::move(PreferredInput);
        w = fWatcher;
    }
    if (w) GetMainThread().post([w] { w->DeviceChange(); });
}

void WavFileSystem::SetFailures(bool OpenOut, bool OpenIn, bool AddBuffer, bool Start,
                                int WriteAfter) {
    std::lock_guard l(fLock);
    fConfig.failOpenOut = OpenOut;
    fConfig.failOpenIn = OpenIn;
    fConfig.failAddBuffer = AddBuffer;
    fConfig.failStart = Start;
    fConfig.failWriteAfter = WriteAfter;
}

std::size_t WavFileSystem::OpenOutputs() {
    std::lock_guard l(fLock);
    std::size_t n = 0;
    for (auto& w : fOuts)
        if (auto d = w.lock(); d && d->IsOpen()) ++n;
    return n;
}

std::size_t WavFileSystem::OpenInputs() {
    std::lock_guard l(fLock);
    std::size_t n = 0;
    for (auto& c : fIns)
        if (auto d = c.device.lock(); d && d->IsOpen()) ++n;
    return n;
}

std::vector<std::int16_t> WavFileSystem::Played() {
    std::lock_guard l(fLock);
    return fPlayed;
}

void WavFileSystem::Advance(std::size_t Samples) {
    Tick(Samples);
    // A test moves the clock step by step and reads the recording between steps.
    std::lock_guard l(fLock);
    if (fWriter) fWriter->Flush();
}

// Expects fLock held; a device counts only while it exists and is open.
bool WavFileSystem::AnyOpenLocked() {
    for (auto& w : fOuts)
        if (auto d = w.lock(); d && d->IsOpen()) return true;
    for (auto& c : fIns)
        if (auto d = c.device.lock(); d && d->IsOpen()) return true;
    return false;
}

// fTickLock keeps ticks from overlapping. Devices are gathered as strong references under fLock,
// and closed or destroyed ones are dropped from the lists. They are then pulled and pushed with
// fLock released, since the devices take their own locks and Push posts announcements; fLock is
// taken again only around each store of played samples.
void WavFileSystem::Tick(std::size_t Samples) {
    std::lock_guard tick(fTickLock);
    fTickOuts.clear();
    fTickIns.clear();
    {
        std::lock_guard l(fLock);
        std::erase_if(fOuts, [](auto& w) {
            auto d = w.lock();
            return !d || !d->IsOpen();
        });
        std::erase_if(fIns, [](auto& c) {
            auto d = c.device.lock();
            return !d || !d->IsOpen();
        });
        for (auto& w : fOuts)
            fTickOuts.push_back(w.lock());
        for (auto& c : fIns) {
            // Time passes for the microphone only while it records.
            auto d = c.device.lock();
            // A capture's position moves only while it is started, and moves by the whole tick: a
            // capture at 0 ticked for 160 samples gets input 0 to 159 and then stands at 160.
            if (d && d->Started()) {
                fTickIns.emplace_back(d, c.at);
                c.at += Samples;
            }
        }
    }
    fTickBuf.resize(Samples);
    // Playback: only what was queued is recorded; a pause of the device adds nothing.
    for (auto& o : fTickOuts) {
        if (!o) continue;
        std::size_t got = o->Pull(fTickBuf.data(), Samples);
        if (got == 0) continue;
        std::lock_guard l(fLock);
        if (fWriter)
            fWriter->Append(fTickBuf.data(), got);
        else
            fPlayed.insert(fPlayed.end(), fTickBuf.begin(),
                           fTickBuf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    for (auto& [in, at] : fTickIns) {
        for (std::size_t i = 0; i < Samples; ++i)
            fTickBuf[i] = at + i < fInput.size() ? fInput[at + i] : 0;
        in->Push(fTickBuf.data(), Samples);
    }
    // The devices are let go here, not at the next tick: a closed device is gone at once.
    fTickOuts.clear();
    fTickIns.clear();
}

// Waits, without ticking, until some device is open or a stop is requested. It then ticks at a
// steady pace from a fresh start time until no device is open, and goes back to waiting.
void WavFileSystem::ClockLoop(std::stop_token Stop) {
    using namespace std::chrono;
    // One tick per 20 ms, the block of the A-law path: the devices take and give whole
    // blocks, so smaller ticks would only wake the machine more often.
    constexpr auto kTick = milliseconds(20);
    while (!Stop.stop_requested()) {
        {
            std::unique_lock l(fLock);
            fDeviceOpened.wait(l, Stop, [this] { return AnyOpenLocked(); });
        }
        if (Stop.stop_requested()) break;
        auto start = steady_clock::now();
        std::uint64_t done = 0;
        for (auto next = start + kTick; !Stop.stop_requested(); next += kTick) {
            std::this_thread::sleep_until(next);
            // After a stall the next tick takes up what is due; the ticks after it keep
            // their pace instead of racing to catch up one by one.
            if (auto now = steady_clock::now(); now > next + kTick) next = now;
            // Samples due since start, at 8 per millisecond: 20,003 µs gives 160. Rounding down to
            // a multiple of 8 carries the rest over, so due 165 with 0 done ticks 160 and leaves 5
            // for the next round.
            auto due = static_cast<std::uint64_t>(
                           duration_cast<microseconds>(steady_clock::now() - start).count()) *
                       8 / 1000;
            // Ticks of whole milliseconds keep the pieces even.
            std::uint64_t n = (due - done) / 8 * 8;
            if (n > 0) {
                Tick(static_cast<std::size_t>(n));
                done += n;
            }
            std::lock_guard l(fLock);
            // Checked after each tick, so the loop falls back to the wait once the last device has
            // closed instead of ticking nothing every 20 ms.
            if (!AnyOpenLocked()) break;
        }
    }
}

} // namespace platform
