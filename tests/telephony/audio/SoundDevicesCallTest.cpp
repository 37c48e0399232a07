// The console driver on the real sound devices: a PulseAudio server of the test's own, which
// ALSA's default device reaches through the pulse plugin, as on a desktop. A tone plays into
// the microphone's sink; the far end, another driver on WAV files reached through kamailio,
// plays a tone of its own. Each must be heard at the other end at its level.
#include "platform/WaveFile.h"
#include "tests/support/Signals.h"
#include "tests/support/SipPeers.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using namespace testsupport;

TEST(SoundDevicesCall, EachEndHearsTheOthersToneThroughTheSoundServer) {
    if (!HaveCommand("pulseaudio") || !HaveCommand("kamailio"))
        GTEST_SKIP() << "pulseaudio or kamailio is not installed";
    const std::string sipcall = BinaryDir() + "/bin/sipcall";
    constexpr double kMicTone = 440, kFarTone = 1000, kLevel = 8000;
    SoundServer server;
    std::string why;
    ASSERT_TRUE(server.ready(20s, why)) << why;
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();

    TempDir dir;
    ASSERT_TRUE(platform::WriteWav(dir.file("far.wav"), Tone(8000 * 40, kFarTone, kLevel)));
    Process far({sipcall,
                 "--server",
                 "127.0.0.1",
                 "--port",
                 std::to_string(proxy.port()),
                 "--user",
                 "2000",
                 "--password",
                 "secret",
                 "--answer",
                 "--wait",
                 "30",
                 "--talk",
                 "30",
                 "--codec",
                 "gsm",
                 "--rtp-port",
                 std::to_string(FreePortPair()),
                 "--play",
                 dir.file("far.wav"),
                 "--record",
                 dir.file("heard.wav")},
                dir.file("far.log"));
    ASSERT_TRUE(proxy.registered("2000", 10s)) << far.log() << proxy.report();

    ASSERT_TRUE(server.speak(Tone(8000 * 60, kMicTone, kLevel))) << server.report();
    ASSERT_TRUE(server.listen()) << server.report();
    const std::size_t before = server.heard().size();
    std::filesystem::create_directories(dir.file("home"));
    WriteFile(dir.file("home/.asoundrc"), "pcm.!default { type pulse }\n"
                                          "ctl.!default { type pulse }\n");
    auto env = server.clientEnv();
    env["HOME"] = dir.file("home");
    // The WAV backend that a caller's shell may name is not what this mode plays on.
    env["KALVO_SOUND"] = "wav";
    // ALSA's plugin loader leaves what its libraries allocated as they were loaded; only that
    // passes, which takes whole stacks to see.
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0";
    env["LSAN_OPTIONS"] =
        "suppressions=" + SourceDir() + "/tests/platform/sound/lsan.supp:print_suppressions=0";
    Process near(
        {sipcall,   "--server", "127.0.0.1",  "--port",     std::to_string(proxy.port()),
         "--user",  "1000",     "--password", "secret",     "--call",
         "2000",    "--talk",   "6",          "--wait",     "20",
         "--codec", "gsm",      "--sound",    "--rtp-port", std::to_string(FreePortPair())},
        dir.file("near.log"), env);
    ASSERT_EQ(near.wait(40s), 0) << near.log() << far.log() << proxy.report();
    far.wait(20s);

    EXPECT_TRUE(LoudSecondOf(server.heard(), kFarTone, kLevel, before))
        << "the far end's tone never reached the speaker at its level\n"
        << near.log() << server.report();
    EXPECT_TRUE(LoudSecondOf(WavSamples(dir.file("heard.wav")), kMicTone, kLevel))
        << "the far end never heard the microphone's tone at its level\n"
        << near.log() << far.log() << server.report();
}
