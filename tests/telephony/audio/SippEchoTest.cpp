// A whole call through the console driver: sipp answers over TCP and echoes the call's RTP;
// sipcall plays a WAV file as the microphone and records what comes back. The recording is
// the codec applied to the input: libgsm's coding and decoding for GSM, the A-law rule and
// spandsp's decoding for G.711.
#include "platform/WaveFile.h"
#include "tests/support/AudioRoundTrip.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(SippEcho, TheRecordingOfTheEchoedCallIsTheCodecAppliedToTheInput) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    const std::string sipcall = testsupport::BinaryDir() + "/bin/sipcall";
    constexpr std::size_t kInput = 8000; // one second, then silence
    for (std::string codec : {"gsm", "pcma"}) {
        SCOPED_TRACE(codec);
        testsupport::TempDir dir;
        auto input = testsupport::Voice(kInput);
        ASSERT_TRUE(platform::WriteWav(dir.file("in.wav"), input));
        std::uint16_t port = testsupport::FreePort();
        std::uint16_t media = testsupport::FreePortPair();
        testsupport::Process sipp({"sipp",
                                   "-sf",
                                   testsupport::Fixture("sip/echo_call.xml"),
                                   "-t",
                                   "t1",
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-m",
                                   "2",
                                   "-mp",
                                   std::to_string(media),
                                   "-rtp_echo",
                                   "-nostdin",
                                   "-timeout",
                                   "20s",
                                   "-timeout_error",
                                   "-trace_err",
                                   "-error_file",
                                   dir.file("errors.log")},
                                  dir.file("sipp.log"), {}, dir.path().string());
        ASSERT_TRUE(testsupport::WaitForTcpPort(port, 5s)) << sipp.log();
        testsupport::Process call({sipcall, "--server", "127.0.0.1", "--port", std::to_string(port),
                                   "--user", "100200", "--password", "secret", "--call", "300400",
                                   // Other calls on this machine announce the default port:
                                   // their far ends' audio must not land in this recording.
                                   "--rtp-port", std::to_string(testsupport::FreePortPair()),
                                   "--talk", "2", "--codec", codec, "--play", dir.file("in.wav"),
                                   "--record", dir.file("out.wav")},
                                  dir.file("sipcall.log"));
        ASSERT_EQ(call.wait(20s), 0) << call.log();
        EXPECT_EQ(sipp.wait(10s), 0) << sipp.log() << testsupport::ReadFile(dir.file("errors.log"));

        std::vector<std::int16_t> recorded;
        std::string why;
        ASSERT_TRUE(platform::ReadWav(dir.file("out.wav"), recorded, &why)) << why;
        // At least the whole input came back; the rest is the coded silence after it.
        ASSERT_GE(recorded.size(), kInput) << call.log();
        auto padded = input;
        padded.resize(recorded.size() + 320, 0);
        auto want =
            codec == "gsm" ? testsupport::GsmRoundTrip(padded) : testsupport::ALawRoundTrip(padded);
        want.resize(recorded.size());
        EXPECT_EQ(recorded, want);
    }
}
