// The WAV-file sound devices: the semantics the audio paths rely on (done flags, order,
// announced capture, reset, failures) and the GSM blocks checked against libgsm.
#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "platform/WavePortAudio.h"
#include "tests/platform/sound/PrivateSound.h"
#include "tests/support/TestSupport.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

using namespace platform;

namespace {

struct Window : WaveWindow {
    std::mutex m;
    std::vector<WaveHeader*> captured;
    std::vector<std::uint32_t> counts;
    int changes = 0;
    void WaveInData(WaveIn&, WaveHeader& h) override {
        std::lock_guard l(m);
        captured.push_back(&h);
        counts.push_back(h.bytesRecorded.load());
    }
    void WindowMessage(unsigned, std::uintptr_t, std::intptr_t) override {}
    void DeviceChange() override {
        std::lock_guard l(m);
        ++changes;
    }
};

std::vector<std::int16_t> Tone(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(9000 * std::sin(0.05 * static_cast<double>(i)) +
                                         3000 * std::sin(0.71 * static_cast<double>(i)));
    return v;
}

class SoundTest : public ::testing::Test {
  protected:
    void SetUp() override { SetMainThread(&gui); }
    void TearDown() override {
        gui.drain();
        SetMainThread(nullptr);
    }
    LoopThread gui;
};

} // namespace

TEST_F(SoundTest, PlaybackMarksBuffersDoneInOrderAndResetReturnsTheRest) {
    WavFileConfig c;
    WavFileSystem sys(c);
    WaveOutHandle out;
    ASSERT_EQ(sys.OpenOut(out, 0, PcmFormat()), MMSYSERR_NOERROR);
    std::vector<std::int16_t> a(160, 100), b(160, -200), d(160, 300);
    WaveHeader h[3];
    std::vector<std::int16_t>* src[3] = {&a, &b, &d};
    for (int i = 0; i < 3; ++i) {
        h[i].data = reinterpret_cast<char*>(src[i]->data());
        h[i].bufferLength = 320;
        EXPECT_EQ(out->Write(&h[i]), WAVERR_UNPREPARED) << "an unprepared header is refused";
        out->Prepare(&h[i]);
        ASSERT_EQ(out->Write(&h[i]), MMSYSERR_NOERROR);
        EXPECT_FALSE(h[i].flags.load() & WHDR_DONE);
    }
    sys.Advance(240); // one and a half buffers
    EXPECT_TRUE(h[0].flags.load() & WHDR_DONE);
    EXPECT_FALSE(h[1].flags.load() & WHDR_DONE);
    out->Reset();
    EXPECT_TRUE(h[1].flags.load() & WHDR_DONE);
    EXPECT_TRUE(h[2].flags.load() & WHDR_DONE);
    auto played = sys.Played();
    ASSERT_EQ(played.size(), 240u);
    EXPECT_EQ(played[0], 100);
    EXPECT_EQ(played[160], -200);
    sys.Advance(160);
    EXPECT_EQ(sys.Played().size(), 240u) << "nothing queued, nothing played";
}

TEST_F(SoundTest, CaptureFillsQueuedBuffersFromTheInputAndAnnouncesThemOnTheGuiThread) {
    WavFileConfig c;
    c.inputSamples = Tone(400);
    WavFileSystem sys(c);
    Window w;
    WaveInHandle in;
    ASSERT_EQ(sys.OpenIn(in, 0, PcmFormat(), &w), MMSYSERR_NOERROR);
    std::vector<std::int16_t> buf[3];
    WaveHeader h[3];
    for (int i = 0; i < 3; ++i) {
        buf[i].assign(160, 0);
        h[i].data = reinterpret_cast<char*>(buf[i].data());
        h[i].bufferLength = 320;
        in->Prepare(&h[i]);
        ASSERT_EQ(in->AddBuffer(&h[i]), MMSYSERR_NOERROR);
    }
    sys.Advance(160);
    gui.drain();
    EXPECT_TRUE(w.captured.empty()) << "nothing is captured before Start";
    in->Start();
    sys.Advance(400); // two whole buffers and 80 samples of the third; then silence
    gui.drain();
    ASSERT_EQ(w.captured.size(), 2u);
    EXPECT_EQ(w.captured[0], &h[0]);
    EXPECT_EQ(w.counts[0], 320u);
    auto tone = Tone(400);
    EXPECT_EQ(std::memcmp(buf[0].data(), tone.data(), 320), 0);
    EXPECT_EQ(std::memcmp(buf[1].data(), tone.data() + 160, 320), 0);
    // Reset hands back the buffer in progress, with what it holds.
    in->Reset();
    gui.drain();
    ASSERT_EQ(w.captured.size(), 3u);
    EXPECT_EQ(w.counts[2], 160u);
    // A buffer filled just before the device closes is not announced once it has closed:
    // the GUI thread is held until then.
    std::promise<void> hold;
    auto held = hold.get_future().share();
    gui.post([held] { held.wait(); });
    in->AddBuffer(&h[0]);
    in->Start();
    sys.Advance(160);
    in->Close();
    hold.set_value();
    gui.drain();
    EXPECT_EQ(w.captured.size(), 3u);
}

TEST_F(SoundTest, GsmDevicesCodeAndDecodeLikeLibgsmWithItsWav49Option) {
    auto input = Tone(320 * 4);
    WavFileConfig c;
    c.inputSamples = input;
    WavFileSystem sys(c);
    Window w;
    WaveInHandle in;
    ASSERT_EQ(sys.OpenIn(in, 0, Gsm610Format(), &w), MMSYSERR_NOERROR);
    std::vector<std::array<char, 65>> blocks(4);
    std::vector<WaveHeader> h(4);
    for (int i = 0; i < 4; ++i) {
        h[i].data = blocks[i].data();
        h[i].bufferLength = 65;
        in->Prepare(&h[i]);
        in->AddBuffer(&h[i]);
    }
    in->Start();
    sys.Advance(320 * 4);
    gui.drain();
    ASSERT_EQ(w.captured.size(), 4u);

    gsm enc = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    std::vector<std::uint8_t> expect(65 * 4);
    for (int i = 0; i < 8; ++i)
        gsm_encode(enc, input.data() + 160 * i, expect.data() + 65 * (i / 2) + (i % 2 ? 32 : 0));
    gsm_destroy(enc);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w.counts[i], 65u);
        EXPECT_EQ(std::memcmp(blocks[i].data(), expect.data() + 65 * i, 65), 0) << "block " << i;
    }

    // Playback of the same blocks gives libgsm's decoding.
    WaveOutHandle out;
    ASSERT_EQ(sys.OpenOut(out, 0, Gsm610Format()), MMSYSERR_NOERROR);
    for (auto& hh : h) {
        out->Prepare(&hh);
        out->Write(&hh);
    }
    sys.Advance(320 * 4);
    gsm dec = gsm_create();
    gsm_option(dec, GSM_OPT_WAV49, &one);
    std::vector<std::int16_t> want(320 * 4);
    for (int i = 0; i < 8; ++i)
        gsm_decode(dec, expect.data() + 65 * (i / 2) + (i % 2 ? 33 : 0), want.data() + 160 * i);
    gsm_destroy(dec);
    EXPECT_EQ(sys.Played(), want);
}

TEST_F(SoundTest, InjectedFailuresAndBadDeviceNumbers) {
    WavFileConfig c;
    WavFileSystem sys(c);
    Window w;
    WaveOutHandle out;
    WaveInHandle in;
    EXPECT_EQ(sys.OpenOut(out, 1, PcmFormat()), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(sys.OpenIn(in, -1, PcmFormat(), &w), MMSYSERR_BADDEVICEID);
    WaveFormat odd = PcmFormat();
    odd.samplesPerSec = 44100;
    EXPECT_EQ(sys.OpenOut(out, 0, odd), WAVERR_BADFORMAT);

    sys.SetFailures(true, true, false, false, -1);
    EXPECT_NE(sys.OpenOut(out, 0, PcmFormat()), MMSYSERR_NOERROR);
    EXPECT_NE(sys.OpenIn(in, 0, PcmFormat(), &w), MMSYSERR_NOERROR);

    sys.SetFailures(false, false, true, true, 1);
    ASSERT_EQ(sys.OpenIn(in, 0, PcmFormat(), &w), MMSYSERR_NOERROR);
    char b[320];
    WaveHeader h;
    h.data = b;
    h.bufferLength = 320;
    in->Prepare(&h);
    EXPECT_NE(in->AddBuffer(&h), MMSYSERR_NOERROR);
    EXPECT_NE(in->Start(), MMSYSERR_NOERROR);
    ASSERT_EQ(sys.OpenOut(out, 0, PcmFormat()), MMSYSERR_NOERROR);
    out->Prepare(&h);
    EXPECT_EQ(out->Write(&h), MMSYSERR_NOERROR);
    EXPECT_NE(out->Write(&h), MMSYSERR_NOERROR) << "writes fail after the first";
}

TEST_F(SoundTest, DeviceNamesFromTheEnvironmentAndChangesReachTheWindow) {
    setenv("KALVO_SOUND_OUTPUTS", "Speakers|Headset", 1);
    setenv("KALVO_SOUND_INPUTS", "Mic", 1);
    setenv("KALVO_SOUND_PREFERRED_OUT", "headset", 1);
    setenv("KALVO_SOUND_FAIL", "openin,write", 1);
    auto c = WavFileConfig::FromEnvironment();
    unsetenv("KALVO_SOUND_OUTPUTS");
    unsetenv("KALVO_SOUND_INPUTS");
    unsetenv("KALVO_SOUND_PREFERRED_OUT");
    unsetenv("KALVO_SOUND_FAIL");
    EXPECT_EQ(c.outputs, (std::vector<std::string>{"Speakers", "Headset"}));
    EXPECT_EQ(c.inputs, (std::vector<std::string>{"Mic"}));
    EXPECT_EQ(c.preferredOutput, "headset");
    EXPECT_TRUE(c.failOpenIn);
    EXPECT_FALSE(c.failOpenOut);
    EXPECT_EQ(c.failWriteAfter, 0);

    c.realTime = false;
    WavFileSystem sys(c);
    Window w;
    sys.WatchDevices(&w);
    sys.SetDevices({"A"}, {});
    gui.drain();
    EXPECT_EQ(w.changes, 1);
    EXPECT_TRUE(sys.InputDevices().empty());
}

TEST_F(SoundTest, WavFilesRoundTripAndOtherFormatsAreRefusedWithAReason) {
    testsupport::TempDir dir;
    auto tone = Tone(1000);
    ASSERT_TRUE(WriteWav(dir.file("a.wav"), tone));
    std::vector<std::int16_t> back;
    std::string why;
    ASSERT_TRUE(ReadWav(dir.file("a.wav"), back, &why)) << why;
    EXPECT_EQ(back, tone);
    // sox makes a stereo file: refused, not misread.
    if (testsupport::HaveCommand("sox")) {
        testsupport::Process p({"sox", "-n", "-r", "8000", "-c", "2", "-b", "16", dir.file("s.wav"),
                                "synth", "0.1", "sine", "440"});
        ASSERT_EQ(p.wait(std::chrono::seconds(10)), 0);
        EXPECT_FALSE(ReadWav(dir.file("s.wav"), back, &why));
        EXPECT_NE(why.find("mono"), std::string::npos);
    }
    testsupport::WriteFile(dir.file("t.wav"), "RIFF\x10\0\0\0WAVEdata");
    EXPECT_FALSE(ReadWav(dir.file("t.wav"), back, &why));
}

// The real-time clock plays every queued buffer whole, in order, into the file. Its pace is
// measured in bench/.
TEST_F(SoundTest, RealTimeClockPlaysEveryBufferWholeAndInOrder) {
    testsupport::TempDir dir;
    WavFileConfig c;
    c.realTime = true;
    c.outputPath = dir.file("out.wav");
    std::vector<std::int16_t> data = Tone(1600);
    {
        WavFileSystem sys(c);
        WaveOutHandle out;
        ASSERT_EQ(sys.OpenOut(out, 0, PcmFormat()), MMSYSERR_NOERROR);
        WaveHeader h[2];
        for (int i = 0; i < 2; ++i) {
            h[i].data = reinterpret_cast<char*>(data.data() + 800 * i);
            h[i].bufferLength = 1600; // 100 ms each
            out->Prepare(&h[i]);
            ASSERT_EQ(out->Write(&h[i]), MMSYSERR_NOERROR);
        }
        // The bound only keeps a stopped clock from stalling the run.
        bool secondBeforeFirst = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(h[1].flags.load() & WHDR_DONE) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            secondBeforeFirst |=
                (h[1].flags.load() & WHDR_DONE) && !(h[0].flags.load() & WHDR_DONE);
        }
        EXPECT_TRUE(h[0].flags.load() & WHDR_DONE);
        EXPECT_TRUE(h[1].flags.load() & WHDR_DONE);
        EXPECT_FALSE(secondBeforeFirst);
        out->Close();
    }
    std::vector<std::int16_t> back;
    ASSERT_TRUE(ReadWav(c.outputPath, back, nullptr));
    EXPECT_EQ(back, data);
}

TEST_F(SoundTest, RealDevicesAreListedAndWrongNumbersOrFormatsAreRefused) {
    soundtest::PrivateSound sound;
    if (!sound.StartServer())
        GTEST_SKIP() << "SKIPPED: needs a sound server of the test's own (pulseaudio)";
    PortAudioSystem sys;
    auto outs = sys.OutputDevices();
    auto ins = sys.InputDevices();
    if (std::find(outs.begin(), outs.end(), "pulse") == outs.end())
        GTEST_SKIP() << "SKIPPED: needs ALSA's plugin for the sound server (libasound2-plugins)";
    ASSERT_FALSE(ins.empty()) << sound.ServerLog();
    WaveOutHandle out;
    WaveInHandle in;
    Window w;
    EXPECT_EQ(sys.OpenOut(out, static_cast<int>(outs.size()), PcmFormat()), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(sys.OpenIn(in, static_cast<int>(ins.size()), PcmFormat(), &w), MMSYSERR_BADDEVICEID);
    WaveFormat odd = PcmFormat();
    odd.channels = 2;
    EXPECT_EQ(sys.OpenOut(out, 0, odd), WAVERR_BADFORMAT);
    EXPECT_FALSE(out);
    EXPECT_FALSE(in);
    // With no stream open the devices are listed anew, and are the same.
    sys.ListDevices();
    EXPECT_EQ(sys.OutputDevices(), outs);
    sys.WatchDevices(&w);
    sys.WatchDevices(nullptr);
}

// A device check made while a stream plays cannot list (the sound system would have to start
// anew under the stream): the streams keep their devices, and the last one's close announces
// a device change, after which a check sees the devices as they are now.
TEST_F(SoundTest, ACheckDuringAStreamIsAnnouncedOnceTheLastStreamHasClosed) {
    soundtest::PrivateSound sound;
    sound.Devices({"speaker"}, "speaker");
    PortAudioSystem sys;
    Window w;
    sys.WatchDevices(&w);
    sys.ListDevices();
    const std::vector<std::string> before{"speaker", "default"};
    ASSERT_EQ(sys.OutputDevices(), before) << "the sound system lists the test's own devices";
    WaveOutHandle out;
    WaveInHandle in;
    ASSERT_EQ(sys.OpenOut(out, 1, PcmFormat()), MMSYSERR_NOERROR);
    ASSERT_EQ(sys.OpenIn(in, 1, PcmFormat(), &w), MMSYSERR_NOERROR);

    sound.Devices({"headset", "speaker"}, "headset");
    sys.ListDevices();
    EXPECT_EQ(sys.OutputDevices(), before) << "the open streams keep the listing";
    EXPECT_EQ(sys.PreferredOutput(), "default");
    out->Close();
    gui.drain();
    EXPECT_EQ(w.changes, 0) << "a stream is still open";
    in->Close();
    gui.drain();
    EXPECT_EQ(w.changes, 1) << "one notice once the last stream has closed";

    sys.ListDevices();
    EXPECT_EQ(sys.OutputDevices(), (std::vector<std::string>{"headset", "speaker", "default"}));
    EXPECT_EQ(sys.InputDevices(), (std::vector<std::string>{"headset", "speaker", "default"}));
    // A stream closed with no check missed announces nothing.
    ASSERT_EQ(sys.OpenOut(out, 0, PcmFormat()), MMSYSERR_NOERROR);
    out->Close();
    gui.drain();
    EXPECT_EQ(w.changes, 1);
    sys.WatchDevices(nullptr);
}

namespace fakepa {

// PortAudio's calls that touch its list of open streams or start and end it, each one held
// open for a moment so that a call made beside it from another thread overlaps it.
std::atomic<int> inside{0}, most{0}, open{0}, endedWithStreams{0};
std::atomic<std::intptr_t> next{1};

void Busy() {
    int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    --inside;
}

PaDeviceInfo Device() {
    PaDeviceInfo d{};
    d.name = "fake";
    d.maxInputChannels = 1;
    d.maxOutputChannels = 1;
    d.defaultSampleRate = 8000;
    return d;
}
const PaDeviceInfo kDevice = Device();

PortAudioCalls Calls() {
    PortAudioCalls c;
    c.initialize = [] {
        Busy();
        return PaError(paNoError);
    };
    c.terminate = [] {
        if (open.load() > 0) ++endedWithStreams;
        Busy();
        return PaError(paNoError);
    };
    c.deviceCount = [] { return PaDeviceIndex(1); };
    c.deviceInfo = [](PaDeviceIndex) { return &kDevice; };
    c.defaultOutput = [] { return PaDeviceIndex(0); };
    c.defaultInput = [] { return PaDeviceIndex(0); };
    c.formatSupported = [](const PaStreamParameters*, const PaStreamParameters*, double) {
        return PaError(paFormatIsSupported);
    };
    c.openStream = [](PaStream** s, const PaStreamParameters*, const PaStreamParameters*, double,
                      unsigned long, PaStreamFlags, PaStreamCallback*, void*) {
        Busy();
        ++open;
        *s = reinterpret_cast<PaStream*>(next.fetch_add(1));
        return PaError(paNoError);
    };
    c.startStream = [](PaStream*) { return PaError(paNoError); };
    c.stopStream = [](PaStream*) { return PaError(paNoError); };
    c.closeStream = [](PaStream*) {
        Busy();
        --open;
        return PaError(paNoError);
    };
    return c;
}

} // namespace fakepa

// PortAudio's list of open streams has no lock of its own: a stream closed on one thread
// while another opens one, or while the device check starts PortAudio anew, can leave a freed
// stream in it. Streams open and close on several threads beside device checks; none of those
// calls may overlap another.
TEST_F(SoundTest, PortAudioOpensClosesAndRestartsOneCallAtATime) {
    PortAudioSystem sys(fakepa::Calls());
    Window w;
    std::vector<std::jthread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                WaveOutHandle out;
                WaveInHandle in;
                failed += sys.OpenOut(out, 0, PcmFormat()) != MMSYSERR_NOERROR;
                failed += sys.OpenIn(in, 0, PcmFormat(), &w) != MMSYSERR_NOERROR;
                if (out) out->Close();
                if (in) in->Close();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i)
            sys.ListDevices();
    });
    threads.clear();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(fakepa::most.load(), 1) << "two of PortAudio's calls ran at once";
    EXPECT_EQ(fakepa::open.load(), 0) << "every stream opened was closed";
    EXPECT_EQ(fakepa::endedWithStreams.load(), 0) << "PortAudio ended under an open stream";
}

// Without a sound card, probing the devices leaves one clear line on the console, however
// often the devices are listed, and none of the sound system's own diagnostics.
TEST(PortAudioConsole, NoDeviceIsSaidOnceAndTheSoundSystemsProbingIsSilent) {
    // No device of the test's own and no sound server: only the machine's cards are left.
    soundtest::PrivateSound sound;
    testsupport::TempDir dir;
    const std::string log = dir.file("stderr.txt");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
        bool none = false;
        {
            PortAudioSystem sys;
            for (int i = 0; i < 3; ++i) {
                auto outs = sys.OutputDevices();
                auto ins = sys.InputDevices();
                none = outs.empty() || ins.empty();
            }
        }
        _exit(none ? 0 : 77);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "SKIPPED: needs a machine without a sound card";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string said = testsupport::ReadFile(log);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("No "), std::string::npos) << said;
    EXPECT_EQ(said.find("ALSA"), std::string::npos) << said;
    EXPECT_EQ(said.find("jack"), std::string::npos) << said;
}

namespace {

// The loudest 100 ms of the samples, as a root mean square.
double LoudestTenth(const std::vector<std::int16_t>& s) {
    double best = 0;
    for (std::size_t at = 0; at + 800 <= s.size(); at += 800) {
        double sum = 0;
        for (std::size_t i = at; i < at + 800; ++i)
            sum += static_cast<double>(s[i]) * s[i];
        best = std::max(best, std::sqrt(sum / 800));
    }
    return best;
}

int Position(const std::vector<std::string>& names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

} // namespace

// Which of ALSA's devices the program plays on the sound server directly: `default` and `pulse`,
// and only where ALSA itself leads them there. One that a user's configuration points elsewhere
// keeps going where ALSA sends it. (While a server runs, Debian's configuration makes ALSA's
// default the server's whatever the user's file says; so the rows that point it elsewhere run
// before the server starts.)
TEST_F(SoundTest, OnlyDevicesThatALSALeadsToTheSoundServerArePlayedOnItDirectly) {
    soundtest::PrivateSound sound;
    if (!testsupport::SoundServer::Missing().empty())
        GTEST_SKIP() << "SKIPPED: needs a sound server of the test's own (pulseaudio)";
    struct Row {
        bool serverRuns;
        const char* rc;
        bool defaultOnServer, pulseOnServer;
    } rows[] = {
        {false, "pcm.quiet { type null }\npcm.!default \"quiet\"\n", false, true},
        {false, "pcm.!default { type plug slave.pcm \"null\" }\n", false, true},
        {true, "pcm.!default { type pulse }\n", true, true},
        {true, "pcm.!pulse { type null }\npcm.!default { type pulse }\n", true, false},
        {true, "pcm.!default \"pulse\"\n", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rc);
        if (row.serverRuns && !sound.Server()) {
            ASSERT_TRUE(sound.StartServer());
        }
        sound.Config(row.rc);
        PortAudioSystem sys;
        for (bool output : {true, false}) {
            auto names = output ? sys.OutputDevices() : sys.InputDevices();
            const int def = Position(names, "default"), pulse = Position(names, "pulse");
            ASSERT_GE(def, 0);
            EXPECT_EQ(sys.OnSoundServer(output, def), row.defaultOnServer);
            // The plugin's own device is listed only where it opens: with a server.
            if (pulse >= 0) {
                EXPECT_EQ(sys.OnSoundServer(output, pulse), row.pulseOnServer);
            }
            for (int i = 0; i < static_cast<int>(names.size()); ++i) {
                if (i != def && i != pulse) {
                    EXPECT_FALSE(sys.OnSoundServer(output, i)) << names[i];
                }
            }
        }
    }
}

// A call on the server's default device: the server holds the program's own streams, as a
// call's, not the ALSA plugin's; what is played reaches the server's default sink, and what its
// default source hears is captured; and a second call opens as the first did.
TEST_F(SoundTest, TheSoundServersDefaultDevicesPlayAndRecordOnItDirectly) {
    soundtest::PrivateSound sound;
    if (!sound.StartServer())
        GTEST_SKIP() << "SKIPPED: needs a sound server of the test's own (pulseaudio)";
    // A card nobody hears is listed first, as a desktop lists its cards.
    sound.Config("pcm.!pulse { type null }\npcm.!default { type pulse }\n");
    auto& server = *sound.Server();
    ASSERT_TRUE(server.speak(Tone(8000 * 30))) << sound.ServerLog();
    ASSERT_TRUE(server.listen()) << sound.ServerLog();
    PortAudioSystem sys;
    const int out = Position(sys.OutputDevices(), "default");
    const int in = Position(sys.InputDevices(), "default");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        Window w;
        WaveOutHandle o;
        WaveInHandle i;
        ASSERT_EQ(sys.OpenOut(o, out, PcmFormat()), MMSYSERR_NOERROR) << sound.ServerLog();
        ASSERT_EQ(sys.OpenIn(i, in, PcmFormat(), &w), MMSYSERR_NOERROR) << sound.ServerLog();
        const std::string streams = server.streams();
        EXPECT_NE(streams.find("media.role = \"phone\""), std::string::npos) << streams;
        EXPECT_EQ(streams.find("ALSA plug-in"), std::string::npos) << streams;

        constexpr int kBuffers = 10;
        auto tone = Tone(800 * kBuffers);
        std::vector<std::int16_t> captured[kBuffers];
        WaveHeader played[kBuffers], heard[kBuffers];
        for (int k = 0; k < kBuffers; ++k) {
            played[k].data = reinterpret_cast<char*>(tone.data() + 800 * k);
            played[k].bufferLength = 1600;
            o->Prepare(&played[k]);
            ASSERT_EQ(o->Write(&played[k]), MMSYSERR_NOERROR);
            captured[k].assign(800, 0);
            heard[k].data = reinterpret_cast<char*>(captured[k].data());
            heard[k].bufferLength = 1600;
            i->Prepare(&heard[k]);
            ASSERT_EQ(i->AddBuffer(&heard[k]), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(i->Start(), MMSYSERR_NOERROR);
        EXPECT_TRUE(testsupport::PollFor(
            [&] {
                gui.drain();
                std::lock_guard l(w.m);
                return (played[kBuffers - 1].flags.load() & WHDR_DONE) &&
                       w.captured.size() == kBuffers;
            },
            std::chrono::seconds(20)))
            << sound.ServerLog();
        for (int k = 0; k < kBuffers; ++k)
            EXPECT_TRUE(played[k].flags.load() & WHDR_DONE) << "played in order, each once";
        std::vector<std::int16_t> mic;
        for (auto& c : captured)
            mic.insert(mic.end(), c.begin(), c.end());
        EXPECT_GT(LoudestTenth(mic), 3000) << "the default source's tone is captured";
        // The tone's last buffer has left the program; the sink plays it some 40 ms later.
        EXPECT_TRUE(testsupport::PollFor([&] { return LoudestTenth(server.heard()) > 3000; },
                                         std::chrono::seconds(10)))
            << "the default sink plays the tone";
        i->Close();
        o->Close();
    }
}

// A server that takes the connection and never answers holds a call's start only for the time
// it is given; the next call reaches a server that answers by then.
TEST_F(SoundTest, AServerThatNeverAnswersIsGivenUpAndOneThatAnswersLaterIsReached) {
    soundtest::PrivateSound sound;
    if (!testsupport::SoundServer::Missing().empty())
        GTEST_SKIP() << "SKIPPED: needs a sound server of the test's own (pulseaudio)";
    const std::string path = sound.Dir() + "/mute";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    PulseSound pulse;
    WaveOutHandle out;
    EXPECT_FALSE(pulse.Open(out, PcmFormat()));
    EXPECT_FALSE(out);
    close(listener);
    ASSERT_TRUE(sound.StartServer());
    EXPECT_TRUE(pulse.Open(out, PcmFormat())) << sound.ServerLog();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
}
