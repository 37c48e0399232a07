// Two console drivers call each other through kamailio; the one that answers announces an
// address where nothing listens (as a phone behind a NAT announces its private one) while its
// audio comes from loopback. The caller learns where the audio really comes from, so each
// side's recording carries the other's microphone. A-law, whose coding has no memory, so that
// any stretch of a recording can be matched against the sender's input.
#include "platform/WaveFile.h"
#include "tests/support/AudioRoundTrip.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {

struct Side {
    std::string user;
    std::vector<std::int16_t> microphone;
    std::string in, out;
};

// The last half second that one side recorded, and whether it is the other's microphone.
::testing::AssertionResult Hears(const Side& listener, const Side& speaker) {
    std::vector<std::int16_t> heard;
    std::string why;
    if (!platform::ReadWav(listener.out, heard, &why)) return ::testing::AssertionFailure() << why;
    constexpr std::size_t kStretch = 4000;
    if (heard.size() < kStretch + 1600)
        return ::testing::AssertionFailure()
               << listener.user << " heard " << heard.size() << " samples";
    std::vector<std::int16_t> tail(heard.end() - kStretch - 1600, heard.end() - 1600);
    int loudest = 0;
    for (auto v : tail)
        loudest = std::max(loudest, std::abs(int(v)));
    if (loudest < 1000)
        return ::testing::AssertionFailure() << listener.user << " heard silence at the end";
    if (testsupport::FindRun(testsupport::ALawRoundTrip(speaker.microphone), tail) ==
        std::string::npos)
        return ::testing::AssertionFailure()
               << listener.user << " did not hear " << speaker.user << "'s microphone";
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(AnnouncedElsewhere, BothSidesHearEachOtherWhenThePeerAnnouncesAnotherAddress) {
    if (!testsupport::HaveCommand("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    const std::string sipcall = testsupport::BinaryDir() + "/bin/sipcall";
    testsupport::TempDir dir;
    testsupport::Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();

    Side caller{"1001", testsupport::Voice(8000 * 10, 0.3), dir.file("a.wav"),
                dir.file("a-out.wav")};
    Side callee{"2002", testsupport::Voice(8000 * 10, 1.9), dir.file("b.wav"),
                dir.file("b-out.wav")};
    for (auto* s : {&caller, &callee})
        for (auto& v : s->microphone)
            v = static_cast<std::int16_t>(s == &callee ? -v / 2 : v);
    ASSERT_TRUE(platform::WriteWav(caller.in, caller.microphone));
    ASSERT_TRUE(platform::WriteWav(callee.in, callee.microphone));

    auto argv = [&](const Side& s, std::vector<std::string> more) {
        std::vector<std::string> a{
            sipcall,  "--server", "127.0.0.1",  "--port",   std::to_string(proxy.port()),
            "--user", s.user,     "--password", "secret",   "--codec",
            "pcma",   "--play",   s.in,         "--record", s.out};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    testsupport::Process answering(
        argv(callee, {"--answer", "--talk", "15", "--wait", "20", "--announce", "127.0.0.9",
                      "--rtp-port", std::to_string(testsupport::FreePortPair())}),
        dir.file("callee.log"));
    ASSERT_TRUE(proxy.registered(callee.user, 10s)) << answering.log() << proxy.report();
    // The driver takes calls a turn of its loop after it has seen its registration.
    std::this_thread::sleep_for(200ms);
    testsupport::Process calling(
        argv(caller, {"--call", callee.user, "--talk", "5", "--wait", "10", "--rtp-port",
                      std::to_string(testsupport::FreePortPair())}),
        dir.file("caller.log"));
    ASSERT_EQ(calling.wait(30s), 0) << calling.log() << answering.log() << proxy.report();
    ASSERT_EQ(answering.wait(30s), 0) << answering.log() << proxy.report();

    EXPECT_TRUE(Hears(caller, callee)) << calling.log();
    EXPECT_TRUE(Hears(callee, caller)) << answering.log();
}
