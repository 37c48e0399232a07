/*
 * Implements the devices that a backend clocks. A playback device decodes each written buffer to
 * 16-bit samples up front and hands them out through Pull. A record device gathers pushed samples,
 * codes them into the queued buffers and announces each filled one to the GUI thread. Both code
 * through a BlockCoder chosen from the format: plain little-endian PCM, or GSM blocks of 320
 * samples. Header flags are the state that owner and clock share: queuing sets PREPARED|INQUEUE,
 * and completion sets PREPARED|DONE.
 */
#include "platform/Wave.h"

#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "platform/WaveGsm.h"

#include <gsm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

// The default WaveFormat already holds 8 kHz 16-bit mono PCM, so a default-constructed value is
// the whole answer.
WaveFormat PcmFormat() {
    return WaveFormat{};
}

// The rates follow from the block: 8000 samples a second at 320 per block is 25 blocks, and 25 ×
// 65 bytes gives 1625 bytes a second.
WaveFormat Gsm610Format() {
    WaveFormat f;
    f.formatTag = WAVE_FORMAT_GSM610;
    f.channels = 1;
    f.samplesPerSec = 8000;
    f.avgBytesPerSec = 1625;
    f.blockAlign = 65;
    f.bitsPerSample = 0;
    f.cbSize = 2;
    f.samplesPerBlock = 320;
    return f;
}

// Turns a buffer's bytes into samples and back, block by block.
class BlockCoder {
  public:
    virtual ~BlockCoder() = default;
    virtual std::size_t BlockBytes() const = 0;
    virtual std::size_t BlockSamples() const = 0;
    // A coder may keep state from block to block, so blocks must go through it in stream order.
    virtual void Decode(const std::uint8_t* In, std::int16_t* Out) = 0;
    virtual void Encode(const std::int16_t* In, std::uint8_t* Out) = 0;
};

namespace {

// One sample per two-byte block, little-endian whatever the host's byte order: bytes 0x34 0x12
// decode to 0x1234.
class PcmCoder : public BlockCoder {
  public:
    std::size_t BlockBytes() const override { return 2; }
    std::size_t BlockSamples() const override { return 1; }
    void Decode(const std::uint8_t* In, std::int16_t* Out) override {
        *Out = static_cast<std::int16_t>(In[0] | (In[1] << 8));
    }
    void Encode(const std::int16_t* In, std::uint8_t* Out) override {
        // Going through the unsigned value keeps the shift from carrying a sign along: -2 becomes
        // 0xFFFE and is written as FE FF.
        auto v = static_cast<std::uint16_t>(*In);
        Out[0] = static_cast<std::uint8_t>(v & 0xFF);
        Out[1] = static_cast<std::uint8_t>(v >> 8);
    }
};

// libgsm's plain frames, packed two to a 65-byte block in the layout of its WAV49 option:
// the same bytes that option gives, at the cost of a few shifts instead of its own slower
// packing, and the very frames the call's RTP carries.
class GsmCoder : public BlockCoder {
  public:
    // There are two libgsm handles, one per direction, because each keeps the history of the
    // frames it has handled and the two streams must not mix.
    GsmCoder() : fEnc(gsm_create()), fDec(gsm_create()) {}
    ~GsmCoder() override {
        gsm_destroy(fEnc);
        gsm_destroy(fDec);
    }
    GsmCoder(const GsmCoder&) = delete;
    GsmCoder& operator=(const GsmCoder&) = delete;
    std::size_t BlockBytes() const override { return kGsmBlockBytes; }
    std::size_t BlockSamples() const override { return 320; }
    void Decode(const std::uint8_t* In, std::int16_t* Out) override {
        gsm_byte frames[2 * kGsmFrameBytes];
        // One block unpacks into two frames of 160 samples each; the second frame decodes into the
        // second half of Out.
        GsmBlockToFrames(In, frames);
        gsm_decode(fDec, frames, Out);
        gsm_decode(fDec, frames + kGsmFrameBytes, Out + 160);
    }
    void Encode(const std::int16_t* In, std::uint8_t* Out) override {
        gsm_signal s[320];
        std::memcpy(s, In, sizeof s);
        gsm_byte frames[2 * kGsmFrameBytes];
        gsm_encode(fEnc, s, frames);
        gsm_encode(fEnc, s + 160, frames + kGsmFrameBytes);
        GsmFramesToBlock(frames, Out);
    }

  private:
    gsm fEnc, fDec;
};

// Every tag but GSM 06.10 gets the PCM coder, so the format is expected to have passed
// FormatSupported first, as the WAV-file system checks before opening.
std::unique_ptr<BlockCoder> MakeCoder(const WaveFormat& f) {
    if (f.formatTag == WAVE_FORMAT_GSM610) return std::make_unique<GsmCoder>();
    return std::make_unique<PcmCoder>();
}

} // namespace

bool FormatSupported(const WaveFormat& f) {
    if (f.channels != 1 || f.samplesPerSec != 8000) return false;
    if (f.formatTag == WAVE_FORMAT_PCM) return f.bitsPerSample == 16 && f.blockAlign == 2;
    if (f.formatTag == WAVE_FORMAT_GSM610) return f.blockAlign == 65 && f.samplesPerBlock == 320;
    return false;
}

// ---- playback ----------------------------------------------------------------------------

WaveOut::WaveOut(const WaveFormat& Format, int FailWriteAfter)
    : fCoder(MakeCoder(Format)), fFailWriteAfter(FailWriteAfter) {}

WaveOut::~WaveOut() = default;

// Storing PREPARED alone also clears a DONE left from an earlier round, so a header can be reused.
int WaveOut::Prepare(WaveHeader* Header) {
    if (!Header || !Header->data) return MMSYSERR_INVALPARAM;
    Header->flags.store(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

int WaveOut::Unprepare(WaveHeader* Header) {
    if (!Header) return MMSYSERR_INVALPARAM;
    if (Header->flags.load() & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    Header->flags.fetch_and(~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// The whole buffer is decoded here rather than as it plays, so Pull works on samples only and
// never reads the header's data.
int WaveOut::Write(WaveHeader* Header) {
    if (!fOpen.load()) return MMSYSERR_INVALHANDLE;
    if (!Header || !(Header->flags.load() & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    std::lock_guard lock(fLock);
    // With fFailWriteAfter at 2, two writes succeed and every later one fails; a negative value is
    // never decremented and never fails.
    if (fFailWriteAfter == 0) return MMSYSERR_ERROR;
    if (fFailWriteAfter > 0) --fFailWriteAfter;
    Item item{Header, {}, 0};
    if (!fSpare.empty()) {
        item.pcm = std::move(fSpare.back());
        fSpare.pop_back();
    }
    // Only whole blocks are decoded: a 100-byte GSM buffer gives 1 block of 320 samples and its
    // last 35 bytes are ignored. A buffer shorter than one block queues no samples and comes back
    // done at the next Pull that reaches it.
    std::size_t blocks = Header->bufferLength / fCoder->BlockBytes();
    item.pcm.resize(blocks * fCoder->BlockSamples());
    auto* in = reinterpret_cast<const std::uint8_t*>(Header->data);
    for (std::size_t b = 0; b < blocks; ++b)
        fCoder->Decode(in + b * fCoder->BlockBytes(), item.pcm.data() + b * fCoder->BlockSamples());
    Header->flags.store(WHDR_PREPARED | WHDR_INQUEUE);
    fQueue.push_back(std::move(item));
    return MMSYSERR_NOERROR;
}

// Copies across buffers in queue order: with two items of 320 samples and Count 480, the first is
// used up and marked done, and the second is left at 160.
std::size_t WaveOut::Pull(std::int16_t* Out, std::size_t Count) {
    std::lock_guard lock(fLock);
    std::size_t got = 0;
    while (got < Count && !fQueue.empty()) {
        Item& it = fQueue.front();
        std::size_t n = std::min(Count - got, it.pcm.size() - it.at);
        std::copy_n(it.pcm.data() + it.at, n, Out + got);
        it.at += n;
        got += n;
        if (it.at == it.pcm.size()) {
            it.header->flags.store(WHDR_PREPARED | WHDR_DONE);
            fSpare.push_back(std::move(it.pcm));
            fQueue.erase(fQueue.begin());
        }
    }
    return got;
}

std::size_t WaveOut::Queued() {
    std::lock_guard lock(fLock);
    return fQueue.size();
}

// Buffers come back done without being played, partly played ones included; their sample vectors
// are dropped rather than kept as spares.
int WaveOut::Reset() {
    std::lock_guard lock(fLock);
    for (auto& it : fQueue)
        it.header->flags.store(WHDR_PREPARED | WHDR_DONE);
    fQueue.clear();
    return MMSYSERR_NOERROR;
}

int WaveOut::Close() {
    // Reset comes first, so every queued header is handed back done before the device stops taking
    // writes.
    Reset();
    fOpen.store(false);
    return MMSYSERR_NOERROR;
}

// ---- capture -----------------------------------------------------------------------------

WaveIn::WaveIn(const WaveFormat& Format, WaveWindow* Window, bool FailAddBuffer, bool FailStart)
    : fCoder(MakeCoder(Format)), fWindow(Window), fFailAddBuffer(FailAddBuffer),
      fFailStart(FailStart) {}

WaveIn::~WaveIn() = default;

int WaveIn::Prepare(WaveHeader* Header) {
    if (!Header || !Header->data) return MMSYSERR_INVALPARAM;
    Header->flags.store(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

int WaveIn::Unprepare(WaveHeader* Header) {
    if (!Header) return MMSYSERR_INVALPARAM;
    if (Header->flags.load() & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    Header->flags.fetch_and(~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

int WaveIn::AddBuffer(WaveHeader* Header) {
    if (!fOpen.load()) return MMSYSERR_INVALHANDLE;
    if (!Header || !(Header->flags.load() & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (fFailAddBuffer) return MMSYSERR_ERROR;
    std::lock_guard lock(fLock);
    Header->bytesRecorded.store(0);
    Header->flags.store(WHDR_PREPARED | WHDR_INQUEUE);
    fQueue.push_back(Header);
    return MMSYSERR_NOERROR;
}

int WaveIn::Start() {
    if (!fOpen.load()) return MMSYSERR_INVALHANDLE;
    if (fFailStart) return MMSYSERR_ERROR;
    fStarted.store(true);
    return MMSYSERR_NOERROR;
}

int WaveIn::Stop() {
    if (!fOpen.load()) return MMSYSERR_INVALHANDLE;
    fStarted.store(false);
    return MMSYSERR_NOERROR;
}

std::size_t WaveIn::Queued() {
    std::lock_guard lock(fLock);
    return fQueue.size();
}

void WaveIn::Announce(WaveHeader* Header) {
    if (!fWindow) return;
    // The device may be closed before the GUI thread gets to it; a closed device's buffers
    // are its owner's again and are not announced any more.
    std::weak_ptr<WaveIn> self = weak_from_this();
    WaveWindow* window = fWindow;
    // The device is held weakly, so a post still waiting does not keep it alive.
    GetMainThread().post([self, window, Header] {
        auto dev = self.lock();
        if (dev && dev->IsOpen()) window->WaveInData(*dev, *Header);
    });
}

void WaveIn::Push(const std::int16_t* Samples, std::size_t Count) {
    // The member vector is reused between calls; headers are announced only after fLock is
    // released.
    std::vector<WaveHeader*>& filled = fFilled;
    filled.clear();
    {
        std::lock_guard lock(fLock);
        if (!fStarted.load() || !fOpen.load()) return;
        std::size_t bb = fCoder->BlockBytes(), bs = fCoder->BlockSamples();
        std::size_t i = 0;
        // Pending samples carry over between calls. With a 320-byte PCM buffer, want is 160: a
        // Push of 100 leaves 100 pending, and a following Push of 60 completes the buffer. Once
        // the buffers run out, the rest of Samples is dropped.
        while (i < Count && !fQueue.empty()) {
            WaveHeader* h = fQueue.front();
            std::size_t want = (h->bufferLength / bb) * bs;
            std::size_t n = std::min(Count - i, want - fPending.size());
            if (fSilent.load())
                fPending.insert(fPending.end(), n, 0);
            else
                fPending.insert(fPending.end(), Samples + i, Samples + i + n);
            i += n;
            if (fPending.size() == want) {
                auto* out = reinterpret_cast<std::uint8_t*>(h->data);
                for (std::size_t b = 0; b < want / bs; ++b)
                    fCoder->Encode(fPending.data() + b * bs, out + b * bb);
                fPending.clear();
                // Whole blocks only: a 130-byte GSM buffer wants 640 samples, which is 2 blocks,
                // and records 130 bytes.
                h->bytesRecorded.store(static_cast<std::uint32_t>((want / bs) * bb));
                h->flags.store(WHDR_PREPARED | WHDR_DONE);
                fQueue.erase(fQueue.begin());
                filled.push_back(h);
            }
        }
    }
    for (WaveHeader* h : filled)
        Announce(h);
}

int WaveIn::Reset() {
    std::vector<WaveHeader*> back;
    {
        std::lock_guard lock(fLock);
        fStarted.store(false);
        // Only whole blocks count as recorded; a block half captured is lost, as with a
        // codec that cannot code half a block.
        std::size_t bs = fCoder->BlockSamples();
        std::size_t whole = fPending.size() / bs;
        // Only the front header gets the partial recording. With 700 GSM samples pending, two
        // blocks are coded, 130 bytes are recorded and 60 samples are lost; other queued headers
        // keep the zero that AddBuffer gave them.
        if (!fQueue.empty() && whole > 0) {
            WaveHeader* h = fQueue.front();
            auto* out = reinterpret_cast<std::uint8_t*>(h->data);
            for (std::size_t b = 0; b < whole; ++b)
                fCoder->Encode(fPending.data() + b * bs, out + b * fCoder->BlockBytes());
            h->bytesRecorded.store(static_cast<std::uint32_t>(whole * fCoder->BlockBytes()));
        }
        fPending.clear();
        for (WaveHeader* h : fQueue)
            h->flags.store(WHDR_PREPARED | WHDR_DONE);
        back.swap(fQueue);
    }
    if (fOpen.load())
        for (WaveHeader* h : back)
            Announce(h);
    return MMSYSERR_NOERROR;
}

// Unlike Reset, nothing half captured is coded and nothing is announced; posts already on their
// way find the device closed and are dropped.
int WaveIn::Close() {
    {
        std::lock_guard lock(fLock);
        for (WaveHeader* h : fQueue)
            h->flags.store(WHDR_PREPARED | WHDR_DONE);
        fQueue.clear();
        fPending.clear();
        fStarted.store(false);
    }
    fOpen.store(false);
    return MMSYSERR_NOERROR;
}

// ---- the system --------------------------------------------------------------------------

namespace {
// An installed system wins on every call. It is not owned here, so the caller keeps it alive while
// it is installed.
std::atomic<WaveSystem*> gInstalled{nullptr};
std::once_flag gDefaultOnce;
std::unique_ptr<WaveSystem> gDefault;
// gReal is read only inside the once-only setup, so naming the real backend after the first
// GetWaveSystem changes nothing.
std::atomic<WaveSystemFactory> gReal{nullptr};
} // namespace

WaveSystem& GetWaveSystem() {
    if (WaveSystem* s = gInstalled.load()) return *s;
    std::call_once(gDefaultOnce, [] {
        const char* kind = std::getenv("KALVO_SOUND");
        // The WAV files are chosen only for the exact value "wav"; any other value, or none, goes
        // on to the real backend if one is named.
        if (kind && std::string(kind) == "wav")
            gDefault = std::make_unique<WavFileSystem>(WavFileConfig::FromEnvironment());
        else if (WaveSystemFactory make = gReal.load())
            gDefault = make();
        if (!gDefault) {
            // No backend named: a machine without devices.
            WavFileConfig none;
            // With both lists empty, every open fails with MMSYSERR_BADDEVICEID.
            none.outputs.clear();
            none.inputs.clear();
            gDefault = std::make_unique<WavFileSystem>(none);
        }
    });
    return *gDefault;
}

void SetRealWaveSystem(WaveSystemFactory Make) {
    gReal.store(Make);
}

void SetWaveSystem(WaveSystem* System) {
    gInstalled.store(System);
}

} // namespace platform
