// The call handling's own rules without a network: where the media go, the delay bar, the
// codec's error lines, and what a sound-device change does to the call button.
#include "CallsHarness.h"

#include "platform/CodePage.h"
#include "platform/WaveFile.h"
#include "service/Params.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "tests/support/TestSupport.h"
#include "windows/SoundChannel.h"

#include "platform/Errors.h"

#include <QTest>
#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <optional>

using namespace platform::literals;
using namespace std::string_literals;

namespace {

struct SdpCase {
    const char* name;
    std::string sdp;
    std::optional<TMediaTarget> want;
};

void PrintTo(const SdpCase& c, std::ostream* os) {
    *os << c.name;
}

class MediaTargetTable : public testing::TestWithParam<SdpCase> {};

// The ringback starts on its own thread.
bool WaitForPlaying() {
    return QTest::qWaitFor([] { return SoundChannel().Playing(); }, 10000);
}

const std::string kBody = "v=0\r\no=x 1 1 IN IP4 10.1.2.3\r\ns=-\r\n";

} // namespace

TEST_P(MediaTargetTable, ReadsOnlyAUsableAddressAndPort) {
    const SdpCase& c = GetParam();
    EXPECT_EQ(ParseMediaTarget(c.sdp), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, MediaTargetTable,
    testing::Values(
        SdpCase{"CrLf", kBody + "c=IN IP4 10.1.2.3\r\nt=0 0\r\nm=audio 15654 RTP/AVP 3\r\n",
                TMediaTarget{"10.1.2.3", 15654}},
        SdpCase{"BareLf", "v=0\nc=IN IP4 192.168.7.9\nt=0 0\nm=audio 4000 RTP/AVP 8\n",
                TMediaTarget{"192.168.7.9", 4000}},
        SdpCase{"MediaLevelAddressOverSessionLevel",
                "c=IN IP4 10.0.0.1\r\nm=audio 20000 RTP/AVP 3\r\nc=IN IP4 10.0.0.2\r\n",
                TMediaTarget{"10.0.0.2", 20000}},
        SdpCase{"AnotherStreamsAddressIsNotTheAudios",
                "c=IN IP4 10.0.0.1\r\nm=video 5000 RTP/AVP 31\r\nc=IN IP4 10.0.0.9\r\n"
                "m=audio 4000 RTP/AVP 3\r\n",
                TMediaTarget{"10.0.0.1", 4000}},
        SdpCase{"MediaLevelUnspecifiedAddressHolds",
                "c=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 3\r\nc=IN IP4 0.0.0.0\r\n",
                std::nullopt},
        SdpCase{"HighestPort", "c=IN IP4 10.0.0.1\r\nm=audio 65535 RTP/AVP 3\r\n",
                TMediaTarget{"10.0.0.1", 65535}},
        SdpCase{"PortZero", "c=IN IP4 10.0.0.1\r\nm=audio 0 RTP/AVP 3\r\n", std::nullopt},
        SdpCase{"PortTooLarge", "c=IN IP4 10.0.0.1\r\nm=audio 65536 RTP/AVP 3\r\n", std::nullopt},
        SdpCase{"PortOverflowingThirtyTwoBits",
                "c=IN IP4 10.0.0.1\r\nm=audio 4294982950 RTP/AVP 3\r\n", std::nullopt},
        SdpCase{"PortMissing", "c=IN IP4 10.0.0.1\r\nm=audio RTP/AVP 3\r\n", std::nullopt},
        SdpCase{"NoMediaLine", "c=IN IP4 10.0.0.1\r\nm=video 4000 RTP/AVP 31\r\n", std::nullopt},
        SdpCase{"NoAddressLine", "m=audio 4000 RTP/AVP 3\r\nc=IN IP6 ::1\r\n", std::nullopt},
        SdpCase{"HostNameInsteadOfAddress", "c=IN IP4 media.example\r\nm=audio 4000 RTP/AVP 3\r\n",
                std::nullopt},
        SdpCase{"AddressWithTrailingJunk", "c=IN IP4 10.0.0.1 x\r\nm=audio 4000 RTP/AVP 3\r\n",
                std::nullopt},
        SdpCase{"OctetOutOfRange", "c=IN IP4 10.0.0.256\r\nm=audio 4000 RTP/AVP 3\r\n",
                std::nullopt},
        SdpCase{"UnspecifiedAddress", "c=IN IP4 0.0.0.0\r\nm=audio 4000 RTP/AVP 3\r\n",
                std::nullopt},
        // The description is framed by its Content-Length: its last line is whole.
        SdpCase{"AddressOnTheLastLineWithoutItsEnd", "m=audio 4000 RTP/AVP 3\r\nc=IN IP4 10.0.0.1",
                TMediaTarget{"10.0.0.1", 4000}},
        SdpCase{"NulInsideTheAddress", "c=IN IP4 10.0.0.1\0 9\r\nm=audio 4000 RTP/AVP 3\r\n"s,
                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallQualityBar, FollowsTheDelayAndLeavesItForNoMeasure) {
    TMainCalls calls;
    THookRecorder rec;
    rec.Bind(calls);
    struct Row {
        std::intptr_t delay;
        const char* line; // nullptr: the bar stays
    };
    const Row rows[] = {{1, "delay 5"},   {30, "delay 5"},  {31, "delay 4"},  {50, "delay 4"},
                        {51, "delay 3"},  {100, "delay 3"}, {101, "delay 2"}, {200, "delay 2"},
                        {201, "delay 1"}, {500, "delay 1"}, {501, "delay 0"}, {60000, "delay 0"},
                        {0, nullptr},     {-5, nullptr}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.delay);
        rec.lines.clear();
        calls.WMCodecEvent(cePayload, r.delay);
        if (r.line)
            EXPECT_EQ(rec.lines, std::vector<std::string>{r.line});
        else
            EXPECT_TRUE(rec.lines.empty());
    }
    // Other codes never move it.
    rec.lines.clear();
    for (std::uintptr_t code : {ceThreadStarted, ceThreadEnded, ceNoPayload, ceRingFull, cePlayed})
        calls.WMCodecEvent(code, 40);
    EXPECT_TRUE(rec.lines.empty());
}

TEST(CodecErrors, GoToTheLogExceptTheHarmlessSendResult) {
    testsupport::TempDir dir;
    SetLogFileName(dir.file("log.txt"));
    TMainCalls calls;
    calls.WMCodecEvent(cePlayError, 11);
    calls.WMCodecEvent(ceSent240, 252);
    calls.WMCodecEvent(ceSent240, -1);
    std::string log = testsupport::ReadFile(dir.file("log.txt"));
    EXPECT_NE(log.find(std::string("Ошибка Windows #11"_cp) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Ошибка -1"_cp) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("252"), std::string::npos) << log;
}

namespace {

struct DeviceCase {
    const char* name;
    TSIPStep step; // where the SIP client stands when the devices change
    bool devices;  // devices left after the change
    std::vector<std::string> atChange;
    std::vector<std::string> atCallEnd; // once the call has ended by endStep
    TSIPStep endStep = csREGISTERED;
    // An outgoing call the user placed, its frames dialling when it ends; otherwise the
    // frames have just shown the call's end.
    bool dialling = false;
};

// A SIP client whose call mode the test sets, as dialling would.
class CallingSip : public TSIPClient {
  public:
    CallingSip() { fMode = smCALL; }
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceChangeTable : public testing::TestWithParam<DeviceCase> {};

} // namespace

TEST_P(DeviceChangeTable, LeavesARunningCallItsButton) {
    const DeviceCase& c = GetParam();
    platform::WavFileSystem sound(platform::WavFileConfig{});
    platform::SetWaveSystem(&sound);
    {
        TMainCalls calls;
        THookRecorder rec;
        rec.Bind(calls);
        TCodec codec(&calls, 0);
        calls.SetCodec(&codec);
        std::unique_ptr<TSIPClient> owned =
            c.dialling ? std::make_unique<CallingSip>() : std::make_unique<TSIPClient>();
        TSIPClient& sip = *owned;
        calls.SetSIP(&sip); // the step is set by hand here, without its handler
        sip.SetStepValue(c.step);
        rec.floatingView = c.step == csREGISTERED ? 0 : 2;

        if (c.devices)
            sound.SetDevices({"Speakers", "Headset"}, {"Microphone"});
        else
            sound.SetDevices({}, {});
        calls.WMDeviceChange();
        EXPECT_EQ(rec.lines, c.atChange) << rec.Joined();

        rec.lines.clear();
        sip.OnStep = [&](TSIPClient& s) { calls.SIPStep(s); };
        rec.floatingView = c.dialling ? 1 : 4;
        sip.SetStepValue(c.endStep);
        std::vector<std::string> end = rec.lines;
        std::erase(end, "mess on");
        EXPECT_EQ(end, c.atCallEnd) << rec.Joined();
    }
    platform::SetWaveSystem(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DeviceChangeTable,
    testing::Values(DeviceCase{"IdleWithDevices",
                               csREGISTERED,
                               true,
                               {"lists Speakers,Headset/Microphone", "enabled 1", "btn 0"},
                               {}},
                    DeviceCase{"IdleWithoutDevices",
                               csREGISTERED,
                               false,
                               {"btn -1", "enabled 0", "ok аудиоустройство не готово"},
                               {}},
                    DeviceCase{"TalkingWithDevices",
                               csONLINE,
                               true,
                               {"lists Speakers,Headset/Microphone"},
                               {"enabled 1"}},
                    DeviceCase{"TalkingWithoutDevices",
                               csONLINE,
                               false,
                               {"ok аудиоустройство не готово"},
                               {"btn -1", "enabled 0"}},
                    DeviceCase{"RingingIncomingWithoutDevices",
                               csRECVINVITE,
                               false,
                               {"ok аудиоустройство не готово"},
                               {"btn -1", "enabled 0"}},
                    // However the call ends, the change is applied then.
                    DeviceCase{"TalkingWithoutDevicesPeerHangsUp",
                               csONLINE,
                               false,
                               {"ok аудиоустройство не готово"},
                               {"btn 4", "btn -1", "enabled 0"},
                               csRECVBYE},
                    DeviceCase{"CallingWithoutDevicesServerError",
                               csRINGING,
                               false,
                               {"ok аудиоустройство не готово"},
                               {"btn -1", "enabled 0"},
                               csERROR},
                    // A call that ends in a server error has no view of its own: the frames
                    // leave the dialling view for idle before the button goes out of use.
                    DeviceCase{"DiallingWithoutDevicesServerError",
                               csRINGING,
                               false,
                               {"ok аудиоустройство не готово"},
                               {"frames 0", "btn -1", "enabled 0"},
                               csERROR,
                               true},
                    DeviceCase{"DiallingWithDevicesServerError",
                               csRINGING,
                               true,
                               {"lists Speakers,Headset/Microphone"},
                               {"frames 0", "enabled 1"},
                               csERROR,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallerInfo, FillsTheIncomingCallLabelsFromTheProfileFoundOrNot) {
    TMainCalls calls;
    THookRecorder rec;
    rec.Bind(calls);
    TUserProfile p;
    p.Surname = std::string("Иванов"_cp);
    p.GivenName = std::string("Пётр"_cp);
    p.Patronymic = std::string("Ильич"_cp);
    p.Organization = std::string("ООО \"Ромашка\" <b>"_cp);
    CallerProfile.set(p);
    calls.WMCallerInfo(true);
    calls.WMCallerInfo(false);
    EXPECT_EQ(rec.lines,
              (std::vector<std::string>{"caller Иванов Пётр Ильич|ООО \"Ромашка\" <b>",
                                        "caller Иванов Пётр Ильич|ООО \"Ромашка\" <b>"}));
    CallerProfile.set({});
}

namespace {

struct StepCase {
    const char* name;
    TSIPStep step;
    int floatingView; // the floating window's call frame when the step comes
    std::vector<std::string> lines;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

class StepRows : public testing::TestWithParam<StepCase> {};

} // namespace

TEST_P(StepRows, ReachTheWindowsInOrder) {
    const StepCase& c = GetParam();
    TMainCalls calls;
    THookRecorder rec;
    rec.Bind(calls);
    rec.floatingView = c.floatingView;
    TSIPClient sip;
    calls.BindSIP(sip);
    sip.SetStepValue(c.step);
    // A box waits for the user: none opens while the step is handled, which may be on
    // behalf of the SIP receive thread.
    for (const auto& line : rec.lines)
        EXPECT_NE(line.rfind("ok ", 0), 0u) << line;
    // Then the box opens, once the step's handling is over.
    (void)QTest::qWaitFor([&] { return rec.lines.size() >= c.lines.size(); }, 5000);
    EXPECT_EQ(rec.lines, c.lines) << rec.Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepRows,
    testing::Values(StepCase{"RegisteredWhenIdle", csREGISTERED, 0, {"frames 0", "mess on"}},
                    StepCase{"RegisteredWhenOffline", csREGISTERED, -2, {"frames 0", "mess on"}},
                    // A call just ended: the frames go back to idle by their own timer.
                    StepCase{"RegisteredRightAfterACall", csREGISTERED, 4, {"mess on"}},
                    StepCase{"RegisteredWhileTalking", csREGISTERED, 2, {"mess on"}},
                    StepCase{
                        "CredentialsRefused",
                        csWRONG,
                        0,
                        {"frames -2", "connect off",
                         "ok Ошибка аутентификации на VoIP-сервере.\rОбратитесь в техподдержку."}},
                    StepCase{"Unregistered", csNONE, 0, {"frames -2"}},
                    StepCase{"Answered", csCALLACCEPTED, 1, {"frames 2"}},
                    StepCase{"Refused", csCALLREFUSED, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The call handling with the SIP client, RTP port, codec and STUN client it announces from.
class PublicAddress : public testing::Test {
  protected:
    void SetUp() override {
        platform::SetWaveSystem(&sound);
        codec.emplace(&calls, 1);
        calls.SetCodec(&*codec);
        calls.SetRTP(&rtp);
        calls.BindSIP(sip);
        calls.BindSTUN(stun);
        // The settings' codec, as the program gives it to the SIP client at its start.
        sip.SetLocal("", rtp.Port(), codec->codecType());
    }
    void TearDown() override {
        codec.reset();
        platform::SetWaveSystem(nullptr);
    }
    void Answer(const char* address) {
        in_addr mapped{};
        ASSERT_EQ(inet_pton(AF_INET, address, &mapped), 1);
        stun.ProcessMessage(mapped.s_addr, 40000);
    }
    std::string Announced() {
        auto target = ParseMediaTarget(sip.LocalSDP());
        return target ? target->Address : std::string();
    }

    platform::WavFileSystem sound{platform::WavFileConfig{}};
    TMainCalls calls;
    std::optional<TCodec> codec;
    TRTPClient rtp{23456};
    TSIPClient sip;
    TSTUNClient stun;
};

} // namespace

TEST_F(PublicAddress, PutsTheMappedAddressWithTheRtpPortAndCodecIntoTheOffer) {
    Answer("203.0.113.5");
    auto target = ParseMediaTarget(sip.LocalSDP());
    ASSERT_TRUE(target) << sip.LocalSDP();
    EXPECT_EQ(*target, (TMediaTarget{"203.0.113.5", 23456}));
    EXPECT_NE(sip.LocalSDP().find("RTP/AVP 8\r\n"), std::string::npos) << sip.LocalSDP();
}

// STUN's answer during a call leaves the call's description alone; it is announced from the
// call's end on.
TEST_F(PublicAddress, LearntDuringACallIsAnnouncedFromItsEnd) {
    sip.SetLocal("10.0.0.7", rtp.Port(), 1);
    auto handler = std::move(sip.OnStep);
    sip.SetStepValue(csONLINE);
    sip.OnStep = std::move(handler);
    Answer("203.0.113.5");
    EXPECT_EQ(Announced(), "10.0.0.7");
    sip.SetStepValue(csRECVBYE);
    EXPECT_EQ(Announced(), "203.0.113.5");
}

TEST(LostConnection, SilencesTheCallAndClosesTheIncomingCallWindow) {
    platform::WavFileSystem sound(platform::WavFileConfig{});
    platform::SetWaveSystem(&sound);
    {
        TMainCalls calls;
        THookRecorder rec;
        rec.Bind(calls);
        TSIPClient sip;
        calls.BindSIP(sip);
        calls.StartCalling();
        ASSERT_TRUE(WaitForPlaying());
        sip.OnError(sip);
        EXPECT_FALSE(SoundChannel().Playing());
        sip.SetStepValue(csNONE);
        EXPECT_EQ(rec.lines, (std::vector<std::string>{"incoming close", "frames -2"}));
    }
    platform::SetWaveSystem(nullptr);
}

namespace {

// A SIP client that takes a peer's description as an incoming call does, in the codec the
// call agreed on.
class OfferedSip : public TSIPClient {
  public:
    void Offer(std::uint8_t codec, const std::string& sdp) {
        BeginCallMedia(codec);
        fData = sdp;
        DoStart();
    }
};

// Runs task on a thread of its own on which no socket can be opened (EMFILE), as when the
// program has run out of descriptors; the rest of the process is not touched. False when
// the system does not let a thread filter its calls.
bool WithoutSockets(const std::function<void()>& task) {
    return testsupport::WithSyscallFailing(__NR_socket, EMFILE, task);
}

} // namespace

// The call speaks the other codec than the settings' and its media cannot start (its sockets
// cannot open): the settings' codec is back at once, not only after some later call's end.
TEST(MediaStart, AFailedStartAfterTheCodecSwitchBringsTheSettingsCodecBack) {
    if (!WithoutSockets([] {}))
        GTEST_SKIP() << "this system does not let a thread filter its system calls";
    platform::WavFileSystem sound(platform::WavFileConfig{});
    platform::SetWaveSystem(&sound);
    {
        TMainCalls calls;
        TCodec codec(&calls, 1);
        TRTPClient rtp(testsupport::FreePortPair());
        TRTCPClient rtcp(&rtp);
        calls.SetCodec(&codec);
        calls.SetRTP(&rtp);
        calls.SetRTCP(&rtcp);
        OfferedSip sip;
        calls.BindSIP(sip);
        sip.SetLocal("127.0.0.1", rtp.Port(), 1);
        const std::string gsm = "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                std::to_string(testsupport::FreePortPair()) + " RTP/AVP 3\r\n";
        bool threw = false;
        ASSERT_TRUE(WithoutSockets([&] {
            try {
                sip.Offer(0, gsm);
            } catch (const platform::SilentAbort&) {
                threw = true;
            }
        }));
        EXPECT_TRUE(threw);
        EXPECT_FALSE(calls.MediaRunning());
        EXPECT_EQ(codec.codecType(), 1);

        // A start that works speaks the call's codec until its media stop.
        sip.Offer(0, gsm);
        EXPECT_TRUE(calls.MediaRunning());
        EXPECT_EQ(codec.codecType(), 0);
        calls.StopMedia();
        EXPECT_EQ(codec.codecType(), 1);
    }
    platform::SetWaveSystem(nullptr);
}
