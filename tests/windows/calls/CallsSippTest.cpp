// Calls from the main window's handlers with the real SIP client, RTP, RTCP and codec on the
// WAV-file sound devices: sipp as the called specialist (ringing, echoing the call's RTP,
// refusing, taking a CANCEL), kamailio between a sipp caller and us for incoming calls, and
// the stand-in agent server receiving the call record and the missed-call mail.
#include "CallsHarness.h"

#include "platform/CodePage.h"
#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "service/Chat.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Statistics.h"
#include "service/Transport.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "telephony/g711a.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/AudioRoundTrip.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/telephony/media/MediaTestUtil.h"
#include "windows/Dispatch.h"
#include "windows/QtClientUi.h"
#include "windows/SoundChannel.h"
#include "windows/U_RefuseAcceptCallFrm.h"
#include "windows/U_SupportFrame.h"

#include <QLabel>
#include <QTest>
#include <gsm.h>
#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace std::chrono_literals;
using namespace platform::literals;
using testsupport::Kamailio;
using testsupport::Sipp;

namespace {

const std::string kUser = "100200";
const std::string kSpecialist = "300400";

std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}

bool WaitFor(const std::function<bool()>& cond, int ms = 15000) {
    return QTest::qWaitFor(cond, ms);
}

// The main window's handlers, counting the captured buffers that reach them.
class CountingCalls : public TMainCalls {
  public:
    int buffers = 0;
    void WaveInData(platform::WaveIn& d, platform::WaveHeader& h) override {
        ++buffers;
        TMainCalls::WaveInData(d, h);
    }
};

// Everything the main window holds for calls, wired as it wires them, logged in to a SIP
// server on loopback.
class CallRig {
  public:
    CallRig(std::uint8_t codecType, std::vector<std::int16_t> microphone, bool silentRings)
        : fSound(Config(std::move(microphone))), fRTP(testsupport::FreePortPair()), fRTCP(&fRTP) {
        AgentScriptURL = server.AgentScript();
        ChatScriptURL = server.ChatScript();
        SetLogFileName(dir.file("log.txt"));
        EmptyLog();
        AgentID.set(kUser);
        TUserProfile me;
        me.Surname = Cp("Петров");
        me.GivenName = Cp("Иван");
        me.Patronymic = Cp("Сергеевич");
        UserProfile.set(me);
        CallingServiceName.set(Cp("Юрист"));
        CallingServiceMail.set("partner@mail.test");
        {
            std::lock_guard lock(ServicesLock);
            Services.clear();
            service s;
            s.code = "12";
            s.Name = Cp("Юрист");
            s.IDSrvc = "4711";
            Services.push_back(s);
            ServicesCount = 1;
            CurrentService = 0;
        }
        platform::SetWaveSystem(&fSound);
        fFolder = SoundFolder();
        if (silentRings) SetSoundFolder(QString::fromStdString(dir.path().string()));
        fCodec = std::make_unique<TCodec>(&calls, codecType);
        fStat = std::make_unique<TCallStatistic>(&fHttp, kUser);
        calls.SetCodec(fCodec.get());
        calls.SetRTP(&fRTP);
        calls.SetRTCP(&fRTCP);
        calls.SetCallStatistic(fStat.get());
        calls.BindSIP(sip);
        rec.Bind(calls);
        fType = codecType;
    }

    ~CallRig() {
        try {
            sip.Close();
        } catch (...) {
        }
        fCodec->Close();
        SoundChannel().Stop();
        StopCallerNameLookups();
        // Posted codec events for the handlers still queued are served while they live.
        QTest::qWait(50);
        platform::SetWaveSystem(nullptr);
        SetSoundFolder(fFolder);
        std::lock_guard lock(ServicesLock);
        Services.clear();
        ServicesCount = 0;
    }

    bool Login(std::uint16_t port) {
        sip.SetServerPort(port);
        sip.SetLocal("127.0.0.1", fRTP.Port(), fType);
        sip.Login(kUser, "127.0.0.1", kUser, "secret");
        return WaitFor([&] { return sip.Step() == csREGISTERED; });
    }
    bool Logout() {
        if (sip.Step() != csREGISTERED) sip.Cancel();
        sip.Logout();
        return WaitFor([&] { return sip.Step() == csNONE; });
    }

    // The call button's part of an outgoing call: the record started, then the dial.
    void Call() {
        fStat->start(kSpecialist, 1, Cp("Юрист"));
        calls.Dial(QString::fromStdString(kSpecialist));
    }

    // The fields of every call record the agent server received.
    std::vector<std::vector<std::string>> Records() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : server.Requests()) {
            if (r.keyword != "SENDSTATISTIC") continue;
            std::string t = r.text;
            const std::string head = "SENDSTATISTIC:\\n\\r", end = "\\n\\rEND.";
            if (t.rfind(head, 0) != 0 || t.size() < head.size() + end.size()) continue;
            t = t.substr(head.size(), t.size() - head.size() - end.size());
            std::vector<std::string> fields;
            std::size_t from = 0, tab;
            while ((tab = t.find("\\t", from)) != std::string::npos) {
                fields.push_back(t.substr(from, tab - from));
                from = tab + 2;
            }
            fields.push_back(t.substr(from));
            out.push_back(fields);
        }
        return out;
    }
    std::vector<std::string> Keywords() const {
        std::vector<std::string> out;
        for (const auto& r : server.Requests())
            out.push_back(r.keyword);
        return out;
    }

    std::vector<std::int16_t> Played() { return fSound.Played(); }
    platform::WavFileSystem& Sound() { return fSound; }
    TRTPClient& RTP() { return fRTP; }
    TCallStatistic& Stat() { return *fStat; }
    TCodec& Codec() { return *fCodec; }

    agentserver::Server server;
    testsupport::TempDir dir;
    CountingCalls calls;
    THookRecorder rec;
    TSIPClient sip;

  private:
    static platform::WavFileConfig Config(std::vector<std::int16_t> microphone) {
        platform::WavFileConfig c;
        c.realTime = true;
        c.inputSamples = std::move(microphone);
        return c;
    }

    platform::WavFileSystem fSound;
    TRTPClient fRTP;
    TRTCPClient fRTCP;
    std::unique_ptr<TCodec> fCodec;
    TCurlHttpClient fHttp;
    std::unique_ptr<TCallStatistic> fStat;
    std::uint8_t fType = 0;
    QString fFolder;
};

// The views shown, in order: what went to the call frames and the call button.
std::vector<std::string> Views(const THookRecorder& rec) {
    std::vector<std::string> out;
    for (const auto& l : rec.lines)
        if (l.rfind("frames ", 0) == 0 || l.rfind("btn ", 0) == 0) out.push_back(l);
    return out;
}

bool HavePeers() {
    return testsupport::HaveCommand("sipp") && testsupport::HaveCommand("php");
}

class EchoCall : public testing::TestWithParam<int> {};

} // namespace

TEST_P(EchoCall, RingsTalksAndHearsTheCodecRoundTripOfTheMicrophone) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    const std::uint8_t type = static_cast<std::uint8_t>(GetParam());
    constexpr std::size_t kInput = 8000; // one second of voice, then silence
    auto input = testsupport::Voice(kInput);
    CallRig rig(type, input, /*silentRings=*/true);
    Sipp sipp("ring_echo_call.xml", {"-rtp_echo"}, Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csONLINE; })) << sipp.report();
    ASSERT_TRUE(rig.calls.MediaRunning());
    ASSERT_TRUE(WaitFor([&] { return rig.Played().size() >= kInput + 1600; }))
        << rig.Played().size();
    rig.sip.Cancel(); // the call button hangs up: BYE
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csREGISTERED; })) << sipp.report();
    EXPECT_FALSE(rig.calls.MediaRunning());
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    EXPECT_EQ(Views(rig.rec),
              (std::vector<std::string>{"frames 0", "btn 1", "frames 2", "btn 4", "frames -2"}))
        << rig.rec.Joined();

    auto recorded = rig.Played();
    ASSERT_GE(recorded.size(), kInput);
    auto padded = input;
    padded.resize(recorded.size() + 320, 0);
    auto want = type == 0 ? testsupport::GsmRoundTrip(padded) : testsupport::ALawRoundTrip(padded);
    want.resize(recorded.size());
    EXPECT_EQ(recorded, want);

    auto records = rig.Records();
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(rig.Keywords());
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][0], kUser);
    EXPECT_EQ(records[0][1], kSpecialist);
    EXPECT_EQ(records[0][4], "1"); // outgoing
    EXPECT_EQ(records[0][5], "0"); // took place
    EXPECT_EQ(records[0][7], "Юрист");
    EXPECT_FALSE(records[0][8].empty()); // the call's Call-Info

    // The SIP traffic is in the log as the client sent and received it.
    std::string log = testsupport::ReadFile(rig.dir.file("log.txt"));
    EXPECT_NE(log.find(std::string("ЗАПРОС КЛИЕНТА"_cp) + "\n\rINVITE sip:" + kSpecialist + "@"),
              std::string::npos);
    EXPECT_NE(log.find("X-ServiceID : 4711\r\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("ОТВЕТ СЕРВЕРА"_cp) + "\n\rSIP/2.0 180 Ringing\r\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EchoCall, testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "GSM" : "ALaw"; });

// A refused unregistration (a second challenge, a refusal, a server away) is no call that
// failed: the log-out ends as after a 200, with no status text, box, record or mail.
class RefusedUnregistration : public testing::TestWithParam<const char*> {};

TEST_P(RefusedUnregistration, EndsTheLogOutQuietly) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/true);
    std::vector<QString> errorBoxes;
    SetErrorBoxHook([&](const QString& t) { errorBoxes.push_back(t); });
    Sipp sipp("server_unregister_refuse.xml", {"-set", "code", GetParam()}, Sipp::kServer, 1);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.server.ClearRequests();
    rig.rec.lines.clear();

    ASSERT_TRUE(rig.Logout()) << sipp.report() << rig.rec.Joined();
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
    // Whatever the step handling queued for later (a box) has run once this has.
    bool drained = false;
    platform::GetMainThread().post([&] { drained = true; });
    ASSERT_TRUE(WaitFor([&] { return drained; }));
    SetErrorBoxHook(
        [](const QString& text) { ADD_FAILURE() << "error box: " << text.toStdString(); });

    EXPECT_EQ(rig.rec.lines, (std::vector<std::string>{"frames -2"})) << rig.rec.Joined();
    EXPECT_FALSE(rig.sip.Registered());
    EXPECT_FALSE(rig.sip.Opened());
    EXPECT_TRUE(rig.Keywords().empty()); // no call record, no missed-call mail
    EXPECT_TRUE(errorBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedUnregistration, testing::Values("401", "403", "503"),
                         [](const auto& info) { return "Status" + std::string(info.param); });

TEST(CallHangUp, WhileRingingStopsTheRingbackWithCancel) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/false);
    Sipp sipp("server_cancel.xml", {"-set", "user", kUser}, Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRINGING; })) << sipp.report();
    EXPECT_TRUE(SoundChannel().Playing()); // the ringback
    rig.sip.Cancel();
    EXPECT_FALSE(SoundChannel().Playing());
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csCANCELED; })) << sipp.report();
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
    EXPECT_EQ(Views(rig.rec), (std::vector<std::string>{"frames 0", "btn 1", "frames -2"}))
        << rig.rec.Joined();
}

namespace {

struct RefusalCase {
    const char* name;
    int statisticStatus; // what the agent server answers SENDSTATISTIC with
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedCall : public testing::TestWithParam<RefusalCase> {};

} // namespace

TEST_P(RefusedCall, ShowsUnavailableMailsTheMissedCallAndPostsResultThree) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    const RefusalCase& c = GetParam();
    CallRig rig(1, {}, /*silentRings=*/false);
    rig.server.Set("SENDSTATISTIC", agentserver::Reply{"1", 0, c.statisticStatus});
    std::vector<QString> errorBoxes;
    SetErrorBoxHook([&](const QString& t) { errorBoxes.push_back(t); });
    Sipp sipp("server_refuse.xml", {"-set", "user", kUser, "-set", "code", "486"}, Sipp::kServer,
              2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.server.ClearRequests();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("btn 3") >= 0; })) << rig.rec.Joined();
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    EXPECT_FALSE(SoundChannel().Playing());
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
    SetErrorBoxHook(
        [](const QString& text) { ADD_FAILURE() << "error box: " << text.toStdString(); });

    // The record goes first (from the nested registered step), the status and the mail after
    // it, whatever became of the record.
    int status = rig.rec.Find("status Номер временно недоступен");
    ASSERT_GE(status, 0) << rig.rec.Joined();
    EXPECT_GT(rig.rec.Find("btn 3", status), status);
    EXPECT_EQ(rig.Keywords(), (std::vector<std::string>{"SENDSTATISTIC", "SENDEMAIL"}));
    EXPECT_TRUE(errorBoxes.empty()); // a lost record is logged, never put in a box
    std::string log = testsupport::ReadFile(rig.dir.file("log.txt"));
    EXPECT_EQ(log.find("SENDSTATISTIC: the call record was not sent") != std::string::npos,
              c.statisticStatus != 200)
        << log;

    auto records = rig.Records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][5], "3");

    const std::string body = "Уведомляем о пропущенном звонке от Пользователя.\n\rАгент: 100200\r"
                             "ФИО: Петров Иван Сергеевич\rСервис: Юрист\r"
                             "INSERTDATEПричина: Агент 300400 отклонил вызов.";
    std::string mail;
    for (const auto& r : rig.server.Requests())
        if (r.keyword == "SENDEMAIL") mail = r.text;
    // The mail goes in the protocol's code page, as the server decodes it.
    EXPECT_EQ(mail, Cp("SENDEMAIL:\\n\\rpartner@mail.test\\tУведомление о пропущенном звонке.\\t" +
                       body + "\n\rpartner@mail.test\\n\\rEND."));
}

INSTANTIATE_TEST_SUITE_P(Records, RefusedCall,
                         testing::Values(RefusalCase{"RecordTaken", 200},
                                         RefusalCase{"RecordRefusedByTheServer", 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// The called side rings, then ends the attempt itself (487, 491) while the user waits: that
// is a number nobody took, handled as a refusal, not as the user's hang-up.
class EndedWhileRinging : public testing::TestWithParam<const char*> {};

TEST_P(EndedWhileRinging, StopsTheRingbackAndShowsTheNumberUnavailable) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/false);
    Sipp sipp("server_ring_end.xml", {"-set", "user", kUser, "-set", "code", GetParam()},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.server.ClearRequests();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRINGING; })) << sipp.report();
    EXPECT_TRUE(SoundChannel().Playing()); // the ringback
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("btn 3") >= 0; }))
        << rig.rec.Joined() << sipp.report();
    EXPECT_FALSE(SoundChannel().Playing());
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    EXPECT_EQ(Views(rig.rec), (std::vector<std::string>{"frames 0", "btn 1", "btn 3", "frames -2"}))
        << rig.rec.Joined();
    int status = rig.rec.Find("status Номер временно недоступен");
    ASSERT_GE(status, 0) << rig.rec.Joined();
    EXPECT_LT(status, rig.rec.Find("btn 3"));
    auto keywords = rig.Keywords();
    std::erase(keywords, "GETNAME"); // the caller-name lookup of the ringing step
    EXPECT_EQ(keywords, (std::vector<std::string>{"SENDSTATISTIC", "SENDEMAIL"}));
    auto records = rig.Records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][5], "3");
}

INSTANTIATE_TEST_SUITE_P(Statuses, EndedWhileRinging, testing::Values("487", "491"));

// The sound devices vanish while the call rings and the far side then ends it: the user still
// sees the refusal's view 3 (which leads the frames back to idle by its own timer), and only
// then is the call button taken out of use; a disabled button would have ignored view 3 and
// left the frames dialling.
TEST(EndedWhileRingingWithoutDevices, ShowsTheRefusalBeforeTheButtonGoesOutOfUse) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/true);
    Sipp sipp("server_ring_end.xml", {"-set", "user", kUser, "-set", "code", "487"}, Sipp::kServer,
              2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    auto steps = std::move(rig.sip.OnStep);
    rig.sip.OnStep = [&](TSIPClient& s) {
        steps(s);
        if (s.Step() != csRINGING) return;
        rig.Sound().SetDevices({}, {});
        rig.calls.WMDeviceChange();
    };
    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("enabled 0") >= 0; }))
        << rig.rec.Joined() << sipp.report();
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    rig.sip.OnStep = std::move(steps);
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    int status = rig.rec.Find("status Номер временно недоступен");
    int failed = rig.rec.Find("btn 3");
    ASSERT_GE(status, 0) << rig.rec.Joined();
    EXPECT_LT(status, failed) << rig.rec.Joined();
    EXPECT_LT(failed, rig.rec.Find("btn -1", failed)) << rig.rec.Joined();
    EXPECT_LT(rig.rec.Find("btn -1", failed), rig.rec.Find("enabled 0")) << rig.rec.Joined();
}

// A server error ends the attempt without a view of its own: the frames go back to idle and
// the next click of the call button dials again, without a new login.
TEST(ServerErrorCall, LeavesTheNextCallDiallable) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/true);
    Sipp sipp("server_refuse.xml", {"-set", "user", kUser, "-set", "code", "500"}, Sipp::kServer,
              3);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int from = static_cast<int>(rig.rec.lines.size());
        rig.Call();
        ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("frames 0", from) >= 0; }))
            << attempt << ": " << rig.rec.Joined() << sipp.report();
        EXPECT_TRUE(WaitFor([&] { return rig.sip.Step() == csREGISTERED; })) << attempt;
        EXPECT_FALSE(SoundChannel().Playing()) << attempt;
        // Idle once: each idle view of the two call frames posts the presence, so one error
        // posts it twice.
        EXPECT_EQ(std::count(rig.rec.lines.begin() + from, rig.rec.lines.end(), "frames 0"), 1)
            << attempt << ": " << rig.rec.Joined();
    }
    ASSERT_TRUE(rig.Logout());
    // Both INVITEs reached the server and were acknowledged there.
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
    EXPECT_TRUE(WaitFor([&] { return rig.Records().size() == 2u; })) << rig.Records().size();
}

// The called side refuses at the moment the user hangs up the ringing call, and someone
// calls the user meanwhile: the refusal is acknowledged and nothing more, no "number
// unavailable", no missed-call mail, no result 3, and the incoming call keeps its ring and
// media.
class RefusalCrossingTheHangUp : public testing::TestWithParam<const char*> {};

TEST_P(RefusalCrossingTheHangUp, LeavesTheIncomingCallRinging) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, {}, /*silentRings=*/false);
    Sipp sipp("server_cross_refuse.xml", {"-set", "user", kUser, "-set", "code", GetParam()},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.sip.SetAccept(true);
    rig.server.ClearRequests();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRINGING; })) << sipp.report();
    // The call button's hang-up while it rings: CANCEL, and back to the registered step.
    rig.calls.HangUp();
    rig.sip.SetStepValue(csREGISTERED);
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("incoming show") >= 0; })) << sipp.report();
    rig.calls.StartRinging(); // as the incoming-call window does when it shows
    const std::string refusal = "SIP/2.0 " + std::string(GetParam()) + " ";
    ASSERT_TRUE(WaitFor([&] {
        return testsupport::ReadFile(rig.dir.file("log.txt")).find(refusal) != std::string::npos;
    })) << sipp.report();
    QTest::qWait(100);
    EXPECT_EQ(rig.sip.Step(), csRECVINVITE);
    EXPECT_TRUE(SoundChannel().Playing());
    EXPECT_TRUE(rig.calls.MediaRunning());
    EXPECT_LT(rig.rec.Find("status Номер временно недоступен"), 0) << rig.rec.Joined();
    EXPECT_LT(rig.rec.Find("btn 3"), 0) << rig.rec.Joined();

    rig.sip.AnswerCall();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRECVBYE; })) << sipp.report();
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    auto keywords = rig.Keywords();
    EXPECT_EQ(std::count(keywords.begin(), keywords.end(), "SENDEMAIL"), 0)
        << testing::PrintToString(keywords);
    auto records = rig.Records();
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        ASSERT_EQ(r.size(), 9u);
        EXPECT_NE(r[5], "3");
    }
    EXPECT_EQ(records.back()[4], "0"); // the incoming call
    EXPECT_EQ(records.back()[5], "0"); // took place
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusalCrossingTheHangUp, testing::Values("486", "500"),
                         [](const auto& info) { return "Status" + std::string(info.param); });

// How many ACKs the client has received, as its log shows them.
static int Acks(CallRig& rig) {
    std::string log = testsupport::ReadFile(rig.dir.file("log.txt"));
    int n = 0;
    for (std::size_t at = log.find("\n\rACK sip:"); at != std::string::npos;
         at = log.find("\n\rACK sip:", at + 1))
        ++n;
    return n;
}

// The call button pressed while the registration is renewed (as every hour): the SIP client
// places no call then, so no specialist is asked for, no record is started and the button
// stays idle. Once registered again the same press rings.
TEST(CallButton, PressedWhileTheRegistrationIsRenewedAsksForNoSpecialist) {
    if (!testsupport::HaveCommand("php") || !testsupport::HaveCommand("kamailio"))
        GTEST_SKIP() << "php or kamailio is not installed";
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();
    CallRig rig(0, {}, /*silentRings=*/true);
    ASSERT_TRUE(rig.Login(proxy.port())) << proxy.report();
    rig.server.Set("RINGCONFORM", "SIPNUMBER:\n\r" + kSpecialist + "\n\rEND.");
    ConnectionID.set("conn-1");
    // The card bound to the call handling as the main window binds it.
    TSupportFrame card;
    auto& s = card.Hooks;
    s.SetFrameViewBoth = rig.calls.Hooks.SetFrameViewBoth;
    s.Dial = [&](const QString& number) { rig.calls.Dial(number); };
    s.CallStatistic = [&] { return &rig.Stat(); };
    s.Cancel = [&] { rig.calls.HangUp(); };
    s.Leave = s.Close = [&] { rig.calls.StopMedia(); };
    s.CallExists = [&] { return rig.calls.CallExists(); };
    s.CanDial = [&] { return rig.calls.CanDial(); };
    s.Registered = [&] { return rig.sip.Registered(); };
    CallBtnView = 0;
    CallingServiceIndex = -1;
    rig.server.ClearRequests();
    rig.rec.lines.clear();

    // The renewal unregisters and registers again on a new connection. Its answers are
    // served on this thread, so the press comes while it is under way.
    rig.sip.Login(kUser, "127.0.0.1", kUser, "secret");
    ASSERT_EQ(rig.sip.Step(), csREGISTER);
    QTest::mouseClick(card.CallBtn, Qt::LeftButton);
    EXPECT_EQ(CallBtnView, 0);
    EXPECT_EQ(CallingServiceIndex, -1);
    // Registered again: the step's row posts the record of a call, if one was started.
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csREGISTERED; })) << proxy.report();
    EXPECT_EQ(rig.Keywords(), std::vector<std::string>{}) << rig.rec.Joined();
    EXPECT_EQ(rig.rec.Find("frames 1"), -1) << rig.rec.Joined();

    QTest::mouseClick(card.CallBtn, Qt::LeftButton);
    EXPECT_EQ(CallBtnView, 1);
    ASSERT_FALSE(rig.Keywords().empty());
    EXPECT_EQ(rig.Keywords().front(), "RINGCONFORM");
    EXPECT_EQ(rig.sip.Step(), csINVITE);
    // Nobody of that number is registered: the proxy refuses the call.
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csREGISTERED; })) << proxy.report();
    ASSERT_TRUE(rig.Logout());
}

// Ten incoming calls answered and hung up by the user: each call's session goes with it.
TEST(IncomingCalls, AnsweredAndHungUpLeaveNoSessionBehind) {
    if (!HavePeers() || !testsupport::HaveCommand("kamailio"))
        GTEST_SKIP() << "sipp, php or kamailio is not installed";
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();
    CallRig rig(0, {}, /*silentRings=*/true);
    ASSERT_TRUE(rig.Login(proxy.port())) << proxy.report();
    ASSERT_TRUE(proxy.registered(kUser, 10s)) << proxy.report();
    rig.sip.SetAccept(true);
    Sipp caller("caller.xml", {"-s", kUser, "-set", "outcome", "byepeer", "-l", "1"}, proxy.port(),
                10);
    for (int call = 0; call < 10; ++call) {
        ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRECVINVITE; }))
            << call << caller.report() << proxy.report();
        rig.sip.AnswerCall();
        ASSERT_EQ(rig.sip.Step(), csONLINE) << call;
        // The caller has taken the answer once its ACK is here; a BYE before it would
        // overtake the answer on the proxy.
        ASSERT_TRUE(WaitFor([&] { return Acks(rig) > call; })) << call << caller.report();
        // The call button's hang-up of a call in progress: BYE, and back to the registered
        // step before the BYE's answer comes.
        rig.calls.HangUp();
        rig.sip.SetStepValue(csREGISTERED);
    }
    EXPECT_EQ(caller.wait(20s), 0) << caller.report() << proxy.report();
    EXPECT_TRUE(WaitFor([&] { return rig.sip.SessionCount() == 0; })) << rig.sip.SessionCount();
    ASSERT_TRUE(rig.Logout());
}

TEST(RefusedCall, AfterEarlyMediaStopsTheMedia) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, testsupport::Voice(8000 * 5), /*silentRings=*/true);
    Sipp sipp("server_early_refuse.xml", {}, Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();

    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("btn 3") >= 0; })) << sipp.report();
    EXPECT_GT(rig.RTP().Sequence(), 0u); // the early media did start
    EXPECT_FALSE(rig.calls.MediaRunning());
    EXPECT_FALSE(rig.Codec().Active());
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
}

namespace {

// What a loopback port received, read without blocking from the GUI thread's waits.
struct Received {
    std::vector<std::string> rtp, rtcp;
};

void Drain(mediatest::Peer& peer, std::vector<std::string>& into) {
    while (auto d = peer.recv(0ms))
        into.push_back(*d);
}

std::uint32_t SSRCOf(const std::string& rtp) {
    return rtp.size() < 12
               ? 0
               : (std::uint32_t(std::uint8_t(rtp[8])) << 24) |
                     (std::uint32_t(std::uint8_t(rtp[9])) << 16) |
                     (std::uint32_t(std::uint8_t(rtp[10])) << 8) | std::uint8_t(rtp[11]);
}

std::uint16_t SequenceOf(const std::string& rtp) {
    return rtp.size() < 4 ? 0 : std::uint16_t((std::uint8_t(rtp[2]) << 8) | std::uint8_t(rtp[3]));
}

// Whether a compound RTCP datagram holds a BYE packet.
bool HasBye(const std::string& rtcp) {
    std::size_t at = 0;
    while (at + 4 <= rtcp.size()) {
        if (std::uint8_t(rtcp[at + 1]) == 203) return true;
        std::size_t words =
            (std::size_t(std::uint8_t(rtcp[at + 2])) << 8) | std::uint8_t(rtcp[at + 3]);
        at += (words + 1) * 4;
    }
    return false;
}

int Byes(const std::vector<std::string>& rtcp) {
    return static_cast<int>(std::count_if(rtcp.begin(), rtcp.end(), HasBye));
}

} // namespace

// The called side moves its media, holds, resumes and offers a codec we do not speak, from
// inside the call: our RTP follows it from the same socket with the same SSRC and numbers
// running on, stops while we are held and comes back at the resume; the refused offer leaves
// the call as it was, and the only RTCP BYE is the one at the end.
TEST(OffersInACall, MoveHoldResumeAndARefusedCodecAgainstARealPeer) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, testsupport::Voice(8000 * 18), /*silentRings=*/true);
    std::uint16_t a = testsupport::FreePortPair(), b = testsupport::FreePortPair();
    mediatest::Peer rtpA(a), rtcpA(a + 1), rtpB(b), rtcpB(b + 1);
    Received atA, atB;
    auto drain = [&] {
        Drain(rtpA, atA.rtp);
        Drain(rtcpA, atA.rtcp);
        Drain(rtpB, atB.rtp);
        Drain(rtcpB, atB.rtcp);
    };
    Sipp sipp("server_offers.xml",
              {"-set", "user", kUser, "-set", "number", kSpecialist, "-set", "porta",
               std::to_string(a), "-set", "portb", std::to_string(b)},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csONLINE; })) << sipp.report();

    // The answer's port first.
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return atA.rtp.size() >= 5;
    })) << sipp.report();
    const std::uint32_t ssrc = SSRCOf(atA.rtp.front());

    // Moved: the media-level address under a session-level 0.0.0.0, a new port.
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return atB.rtp.size() >= 5;
    })) << sipp.report();
    for (const auto& p : atB.rtp)
        EXPECT_EQ(SSRCOf(p), ssrc);
    EXPECT_EQ(SequenceOf(atB.rtp.front()), std::uint16_t(SequenceOf(atA.rtp.back()) + 1));
    const std::size_t leftAtA = atA.rtp.size();

    // Held: the peer only sends, so nothing goes out.
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return rig.sip.RemoteSDP().find("a=sendonly") != std::string::npos;
    })) << sipp.report();
    QTest::qWait(100); // a packet already on its way
    drain();
    const std::size_t held = atB.rtp.size();
    QTest::qWait(800);
    drain();
    EXPECT_EQ(atB.rtp.size(), held) << "RTP went out while held";

    // Resumed by UPDATE: the same stream goes on.
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return atB.rtp.size() >= held + 5;
    })) << sipp.report();
    EXPECT_NE(rig.sip.RemoteSDP().find("a=sendrecv"), std::string::npos);
    for (std::size_t i = held; i < atB.rtp.size(); ++i)
        EXPECT_EQ(SSRCOf(atB.rtp[i]), ssrc);

    // The refused offer and then the peer's BYE.
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRECVBYE; }, 20000)) << sipp.report();
    EXPECT_FALSE(rig.calls.MediaRunning());
    QTest::qWait(200);
    drain();
    // The refused offer named port A again: nothing went back there.
    EXPECT_EQ(atA.rtp.size(), leftAtA);
    EXPECT_EQ(Byes(atA.rtcp), 0);
    EXPECT_EQ(Byes(atB.rtcp), 1);
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
}

namespace {

int MaxAbs(const std::vector<std::int16_t>& v, std::size_t from = 0) {
    int m = 0;
    for (std::size_t i = from; i < v.size(); ++i)
        m = std::max(m, std::abs(static_cast<int>(v[i])));
    return m;
}

// A sipp caller rings us through kamailio; the incoming-call window has shown.
class IncomingCall : public testing::Test {
  protected:
    void Ring(const std::string& outcome, std::vector<std::int16_t> microphone, bool silentRings,
              const std::vector<std::string>& extra = {}) {
        if (!HavePeers() || !testsupport::HaveCommand("kamailio"))
            GTEST_SKIP() << "sipp, php or kamailio is not installed";
        proxy = std::make_unique<Kamailio>();
        ASSERT_TRUE(proxy->ready(10s)) << proxy->report();
        rig = std::make_unique<CallRig>(0, std::move(microphone), silentRings);
        // How the call's media end is read from the wire: a capture that cannot run fails
        // the test rather than leave the check out.
        ASSERT_TRUE(testsupport::HaveCommand("tshark")) << "tshark is not installed";
        rtcp = std::make_unique<testsupport::RtcpCapture>(
            static_cast<std::uint16_t>(rig->RTP().Port() + 1));
        ASSERT_TRUE(rtcp->capturing(30s))
            << "tshark cannot capture on lo (root or the capture right)";
        ASSERT_TRUE(rig->Login(proxy->port())) << proxy->report();
        ASSERT_TRUE(proxy->registered(kUser, 10s)) << proxy->report();
        rig->sip.SetAccept(true);
        std::vector<std::string> args{"-s", kUser, "-set", "outcome", outcome};
        args.insert(args.end(), extra.begin(), extra.end());
        caller = std::make_unique<Sipp>("caller.xml", args, proxy->port());
        ASSERT_TRUE(WaitFor([&] { return rig->rec.Find("incoming show") >= 0; }))
            << caller->report() << proxy->report();
    }
    std::string Report() const { return caller->report() + proxy->report(); }
    // However the call ended, its media stopped once: one RTCP BYE, nothing after it.
    void ExpectOneRtcpBye() {
        ASSERT_TRUE(rtcp);
        EXPECT_TRUE(WaitFor([&] { return rtcp->byes() >= 1; }, 10000));
        const int packets = rtcp->packets();
        QTest::qWait(1500);
        EXPECT_EQ(rtcp->byes(), 1);
        EXPECT_EQ(rtcp->packets(), packets);
    }

    std::unique_ptr<testsupport::RtcpCapture> rtcp;
    std::unique_ptr<Kamailio> proxy;
    std::unique_ptr<CallRig> rig;
    std::unique_ptr<Sipp> caller;
};

} // namespace

// The caller echoes what we send. While the call rings nothing it sends is taken, though our
// media run and the microphone is captured; from the answer on, the voice comes back.
TEST_F(IncomingCall, AnsweredSendsTheMicrophoneOnlyFromTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(Ring("bye", testsupport::Voice(8000 * 20), true, {"-rtp_echo"}));
    if (IsSkipped()) return;
    CallRig& rig = *this->rig;
    EXPECT_TRUE(rig.calls.MediaRunning());
    // Half a second of ringing: the microphone was captured all along, nothing was heard.
    ASSERT_TRUE(WaitFor([&] { return rig.calls.buffers >= 12; })) << caller->report();
    QTest::qWait(200);
    auto before = rig.Played();
    EXPECT_TRUE(before.empty()) << before.size() << " samples of the caller before the answer";

    rig.sip.AnswerCall();
    ASSERT_TRUE(WaitFor([&] { return MaxAbs(rig.Played(), before.size()) > 2000; }))
        << caller->report();
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("btn 4") >= 0; })) << caller->report();
    EXPECT_FALSE(rig.calls.MediaRunning());
    ExpectOneRtcpBye();
    EXPECT_EQ(caller->wait(20s), 0) << Report();
    ASSERT_TRUE(rig.Logout());

    EXPECT_EQ(Views(rig.rec),
              (std::vector<std::string>{"frames 0", "frames 2", "frames 2", "btn 4", "frames -2"}))
        << rig.rec.Joined();
    auto records = rig.Records();
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(rig.Keywords());
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][0], "caller");
    EXPECT_EQ(records[0][1], kUser);
    EXPECT_EQ(records[0][4], "0"); // incoming
    EXPECT_EQ(records[0][5], "0"); // took place
    EXPECT_EQ(records[0][8], "0123456789abcdef0123456789abcdef");
}

TEST_F(IncomingCall, CancelledByTheCallerStopsTheRingAndPostsResultFour) {
    ASSERT_NO_FATAL_FAILURE(Ring("cancel", {}, false));
    if (IsSkipped()) return;
    CallRig& rig = *this->rig;
    rig.calls.StartRinging(); // as the incoming-call window does when it shows
    EXPECT_TRUE(SoundChannel().Playing());
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Find("incoming close") >= 0; })) << caller->report();
    EXPECT_FALSE(SoundChannel().Playing());
    EXPECT_FALSE(rig.calls.MediaRunning());
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    ExpectOneRtcpBye();
    EXPECT_EQ(caller->wait(20s), 0) << Report();
    ASSERT_TRUE(rig.Logout());

    EXPECT_EQ(Views(rig.rec),
              (std::vector<std::string>{"frames 0", "frames 0", "frames 0", "frames -2"}))
        << rig.rec.Joined();
    auto records = rig.Records();
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(rig.Keywords());
    ASSERT_EQ(records[0].size(), 9u);
    EXPECT_EQ(records[0][4], "0");
    EXPECT_EQ(records[0][5], "4"); // the caller cancelled
}

TEST_F(IncomingCall, RefusedStopsTheMedia) {
    ASSERT_NO_FATAL_FAILURE(Ring("refused", {}, false));
    if (IsSkipped()) return;
    CallRig& rig = *this->rig;
    ASSERT_TRUE(rig.calls.MediaRunning());
    ASSERT_TRUE(rig.Codec().Active());
    // The incoming-call window's refusal as the program binds it: refuse, then its own stop
    // of the media, which finds them stopped.
    rig.sip.RefuseCall();
    rig.calls.StopMedia();
    EXPECT_EQ(rig.sip.Step(), csREGISTERED);
    EXPECT_FALSE(rig.calls.MediaRunning());
    EXPECT_FALSE(rig.Codec().Active());
    ExpectOneRtcpBye();
    EXPECT_EQ(caller->wait(20s), 0) << Report();
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(Views(rig.rec), (std::vector<std::string>{"frames 0", "frames 0", "frames -2"}))
        << rig.rec.Joined();
}

namespace {

std::vector<std::string> GsmFrames(std::vector<std::int16_t> pcm) {
    gsm g = gsm_create();
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 160 <= pcm.size(); i += 160) {
        std::string frame(33, '\0');
        gsm_encode(g, pcm.data() + i, reinterpret_cast<gsm_byte*>(frame.data()));
        out.push_back(frame);
    }
    gsm_destroy(g);
    return out;
}

} // namespace

// The called side's answer names 0.0.0.0, the answer its ACK brings to our offer removes the
// stream, and only a later offer names where to send: the media start with it, our RTP
// reaches the peer and the peer is heard.
TEST(LateMedia, ACallStartedWithoutMediaGetsThemAtALaterOffer) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(0, testsupport::Voice(8000 * 20), /*silentRings=*/true);
    const std::uint16_t a = testsupport::FreePortPair();
    mediatest::Peer rtpA(a), rtcpA(static_cast<std::uint16_t>(a + 1));
    std::vector<std::string> atA;
    Sipp sipp(
        "server_late_media.xml",
        {"-set", "user", kUser, "-set", "number", kSpecialist, "-set", "porta", std::to_string(a)},
        Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csONLINE; })) << sipp.report();
    EXPECT_FALSE(rig.calls.MediaRunning());

    // Our offer, answered with port 0: still nowhere to send.
    ASSERT_TRUE(WaitFor([&] {
        return rig.sip.RemoteSDP().find("m=audio 0 ") != std::string::npos;
    })) << sipp.report();
    QTest::qWait(300);
    EXPECT_FALSE(rig.calls.MediaRunning());
    Drain(rtpA, atA);
    EXPECT_TRUE(atA.empty());

    // The offer with an address.
    ASSERT_TRUE(WaitFor([&] {
        Drain(rtpA, atA);
        return atA.size() >= 5;
    })) << sipp.report();
    EXPECT_TRUE(rig.calls.MediaRunning());
    const auto frames = GsmFrames(testsupport::Voice(160 * 50));
    const sockaddr_in us = mediatest::Loopback(rig.RTP().Port());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        rtpA.sendTo(BuildRTPPacket(3, static_cast<std::uint16_t>(100 + i),
                                   static_cast<std::uint32_t>(160 * i), 0x5EED, frames[i]),
                    us);
        QTest::qWait(20);
    }
    EXPECT_TRUE(WaitFor([&] { return MaxAbs(rig.Played()) > 2000; })) << "the peer is heard";

    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRECVBYE; }, 20000)) << sipp.report();
    EXPECT_FALSE(rig.calls.MediaRunning());
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();
}

namespace {

// The far side's network during a call, every 20 ms on a thread of its own: the peer's RTP
// from where its NAT puts it (with `pairs`, two packets at once every 40 ms), a stranger on
// 127.0.0.3 flooding single packets from many ports (or, once told, a steady stream from
// one), and a neighbour behind the peer's NAT (on its address) sending its own stream. Each
// sends its own constant A-law byte, so that the speakers show whose audio played. What
// each socket receives is counted.
class FarNetwork {
  public:
    enum Peer { kSilent, kFirst, kRebound, kMoved };
    static constexpr char kPeerByte = 'P', kNeighbourByte = 'N', kStrangerByte = 'S';

    explicit FarNetwork(std::uint16_t to, bool pairs = false)
        : fPairs(pairs), fTo(mediatest::Loopback(to)), fFirst(testsupport::FreePortPair()),
          fFirstRTCP(static_cast<std::uint16_t>(fFirst.port() + 1)),
          fRebound(testsupport::FreePortPair()),
          fReboundRTCP(static_cast<std::uint16_t>(fRebound.port() + 1)),
          fMoved(testsupport::FreePortPair(), "127.0.0.4"),
          fMovedRTCP(static_cast<std::uint16_t>(fMoved.port() + 1), "127.0.0.4"),
          fNeighbour(testsupport::FreePortPair()) {
        for (int i = 0; i < 40; ++i)
            fStrangers.push_back(std::make_unique<mediatest::Peer>(0, "127.0.0.3"));
        fThread = std::jthread([this](std::stop_token st) { Run(st); });
    }

    std::atomic<int> peer{kFirst};
    std::atomic<bool> neighbour{false};
    std::atomic<bool> movedSends{false}; // the moved host's stream, sent ahead of the move
    std::atomic<bool> strangerRuns{false};
    std::atomic<int> strangerRun{0}; // packets of the stranger's steady stream sent
    std::atomic<int> atFirst{0}, atRebound{0}, atMoved{0}, atNeighbour{0}, atStrangers{0};

    void Stop() { fThread = std::jthread(); }

    // How many of the samples played are the sound of a sender's byte.
    static long SamplesOf(const std::vector<std::int16_t>& played, char sender) {
        return std::count(played.begin(), played.end(),
                          ALawToLinear(static_cast<std::uint8_t>(sender)));
    }

  private:
    void Run(std::stop_token st) {
        const std::string peerAudio(160, kPeerByte), neighbourAudio(160, kNeighbourByte),
            strangerAudio(160, kStrangerByte);
        std::uint16_t seq = 1000, movedSeq = 7000, neighbourSeq = 40000, strangerSeq = 3000;
        std::uint32_t strangerSSRC = 0x53000000;
        std::size_t stranger = 0;
        bool second = false; // of a pair's 20 ms slots
        auto next = std::chrono::steady_clock::now();
        while (!st.stop_requested()) {
            if (strangerRuns.load()) {
                fStrangers[0]->sendTo(
                    BuildRTPPacket(8, strangerSeq++, 0, 0x5353F00D, strangerAudio), fTo);
                ++strangerRun;
            } else {
                for (int i = 0; i < 8; ++i) {
                    auto& s = *fStrangers[stranger++ % fStrangers.size()];
                    s.sendTo(BuildRTPPacket(8, static_cast<std::uint16_t>(strangerSSRC), 0,
                                            strangerSSRC, strangerAudio),
                             fTo);
                    ++strangerSSRC;
                }
            }
            if (neighbour.load())
                fNeighbour.sendTo(BuildRTPPacket(8, neighbourSeq++, 0, 0x4E4E4E4E, neighbourAudio),
                                  fTo);
            if (movedSends.load())
                fMoved.sendTo(BuildRTPPacket(8, movedSeq++, 0, 0x51515151, peerAudio), fTo);
            second = !second;
            switch (peer.load()) {
            case kFirst:
                if (!fPairs) {
                    fFirst.sendTo(BuildRTPPacket(8, seq++, 0, 0x50505050, peerAudio), fTo);
                } else if (second) {
                    for (int i = 0; i < 2; ++i)
                        fFirst.sendTo(BuildRTPPacket(8, seq++, 0, 0x50505050, peerAudio), fTo);
                }
                break;
            case kRebound:
                fRebound.sendTo(BuildRTPPacket(8, seq++, 0, 0x50505050, peerAudio), fTo);
                break;
            default:
                break;
            }
            Count(fFirst, atFirst);
            Count(fRebound, atRebound);
            Count(fMoved, atMoved);
            Count(fNeighbour, atNeighbour);
            for (auto& s : fStrangers)
                Count(*s, atStrangers);
            for (auto* rtcp : {&fFirstRTCP, &fReboundRTCP, &fMovedRTCP})
                while (rtcp->recv(0ms)) {
                }
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }
    static void Count(mediatest::Peer& p, std::atomic<int>& n) {
        while (auto d = p.recv(0ms))
            if (d->size() > 12) ++n;
    }

    const bool fPairs;
    sockaddr_in fTo;
    mediatest::Peer fFirst, fFirstRTCP, fRebound, fReboundRTCP, fMoved, fMovedRTCP, fNeighbour;
    std::vector<std::unique_ptr<mediatest::Peer>> fStrangers;
    std::jthread fThread;
};

// The call button's call to the sipp server, logged in, up to its answer.
void CallUntilAnswered(CallRig& rig, Sipp& sipp) {
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    ASSERT_TRUE(rig.Login(sipp.port())) << sipp.report();
    rig.Call();
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csONLINE; })) << sipp.report();
}

} // namespace

// A called side behind a NAT: it announces an address it cannot be reached at and sends from
// loopback, while a stranger floods our RTP port and a neighbour on its address sends a stream
// of its own. Through a hold, the resume, a new port of the peer's stream, a session refresh
// and a move, the peer receives our RTP whenever the direction lets us send, the stranger and
// the neighbour never do, and nothing of theirs is played.
TEST(MediaLock, FollowsTheNatPeerThroughItsNegotiationsAndNeverAStranger) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(1, testsupport::Voice(8000 * 40), /*silentRings=*/true);
    std::atomic<int> offers{0};
    auto renegotiate = std::move(rig.sip.OnRenegotiate);
    rig.sip.OnRenegotiate = [&](TSIPClient& s) {
        renegotiate(s);
        ++offers;
    };
    const std::uint16_t unreachable = testsupport::FreePortPair();
    const std::uint16_t movedAnnounced = testsupport::FreePortPair();
    FarNetwork far(rig.RTP().Port());
    Sipp sipp("server_lock.xml",
              {"-set", "user", kUser, "-set", "number", kSpecialist, "-set", "porta",
               std::to_string(unreachable), "-set", "moved", "127.0.0.4", "-set", "portb",
               std::to_string(movedAnnounced)},
              Sipp::kServer, 2);
    ASSERT_NO_FATAL_FAILURE(CallUntilAnswered(rig, sipp));

    // Locked to the peer's run while the stranger floods; then the neighbour starts.
    ASSERT_TRUE(WaitFor([&] { return far.atFirst >= 10; })) << "our RTP never reached the peer";
    far.neighbour = true;

    // Held: nothing goes out, and the peer sends nothing.
    ASSERT_TRUE(WaitFor([&] { return offers >= 1; })) << sipp.report();
    far.peer = FarNetwork::kSilent;
    QTest::qWait(200); // a packet already on its way
    const int held = far.atFirst;
    QTest::qWait(1000);
    EXPECT_EQ(far.atFirst, held) << "RTP went out while held";

    // Resumed: our RTP goes to the same peer.
    ASSERT_TRUE(WaitFor([&] { return offers >= 2; })) << sipp.report();
    far.peer = FarNetwork::kFirst;
    ASSERT_TRUE(WaitFor([&] { return far.atFirst >= held + 10; })) << "not after the resume";

    // The peer's NAT gives its stream a new port.
    far.peer = FarNetwork::kRebound;
    ASSERT_TRUE(WaitFor([&] { return far.atRebound >= 10; })) << "the new port was not followed";
    far.movedSends = true;

    // A refresh with the same description keeps the lock.
    ASSERT_TRUE(WaitFor([&] { return offers >= 3; })) << sipp.report();
    const int refreshed = far.atRebound;
    ASSERT_TRUE(WaitFor([&] { return far.atRebound >= refreshed + 10; }))
        << "the lock was lost at the refresh";

    // Moved to 127.0.0.4: its stream is taken there.
    ASSERT_TRUE(WaitFor([&] { return offers >= 4; })) << sipp.report();
    far.peer = FarNetwork::kSilent;
    ASSERT_TRUE(WaitFor([&] { return far.atMoved >= 10; })) << "the moved peer was not followed";

    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csRECVBYE; }, 20000)) << sipp.report();
    far.Stop();
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    EXPECT_EQ(far.atStrangers, 0) << "the stranger heard us";
    EXPECT_EQ(far.atNeighbour, 0) << "the neighbour heard us";
    const auto played = rig.Played();
    auto count = [&](char c) { return FarNetwork::SamplesOf(played, c); };
    EXPECT_GT(count(FarNetwork::kPeerByte), 0) << "the peer was never heard";
    EXPECT_EQ(count(FarNetwork::kNeighbourByte), 0) << "the neighbour was played";
    EXPECT_EQ(count(FarNetwork::kStrangerByte), 0) << "the stranger was played";
}

// A called side behind a NAT whose packets come two at a time every 40 ms, from another
// address than the one it announces, while a stranger floods our RTP port and then, once the
// call has settled, sends a steady stream of its own: the peer receives our RTP, the
// stranger nothing, and only the peer is played.
TEST(MediaLock, LearnsAPeerWhosePacketsComeInPairsAndNeverTheStrangersLaterRun) {
    if (!HavePeers()) GTEST_SKIP() << "sipp or php is not installed";
    CallRig rig(1, testsupport::Voice(8000 * 20), /*silentRings=*/true);
    const std::uint16_t unreachable = testsupport::FreePortPair();
    FarNetwork far(rig.RTP().Port(), /*pairs=*/true);
    Sipp sipp("server_lock_pairs.xml", {"-set", "porta", std::to_string(unreachable)},
              Sipp::kServer, 2);
    ASSERT_NO_FATAL_FAILURE(CallUntilAnswered(rig, sipp));

    ASSERT_TRUE(WaitFor([&] { return far.atFirst >= 10; })) << "our RTP never reached the peer";
    far.strangerRuns = true;
    ASSERT_TRUE(WaitFor([&] { return far.strangerRun >= 100; }));
    const int before = far.atFirst;
    ASSERT_TRUE(WaitFor([&] { return far.atFirst >= before + 10; }))
        << "the stranger's stream took our RTP from the peer";

    rig.sip.Cancel(); // the call button hangs up: BYE
    ASSERT_TRUE(WaitFor([&] { return rig.sip.Step() == csREGISTERED; })) << sipp.report();
    far.Stop();
    ASSERT_TRUE(rig.Logout());
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    EXPECT_EQ(far.atStrangers, 0) << "the stranger heard us";
    const auto played = rig.Played();
    auto count = [&](char c) { return FarNetwork::SamplesOf(played, c); };
    EXPECT_GT(count(FarNetwork::kPeerByte), 0) << "the peer was never heard";
    EXPECT_EQ(count(FarNetwork::kStrangerByte), 0) << "the stranger was played";
}

namespace {

// The incoming-call window bound as the main window binds it, and the caller-name lookup's
// answers handed to the call handling as the program hands them; a call that comes in is
// refused from the window.
class IncomingCallWindowNames : public testing::Test {
  protected:
    void SetUp() override {
        if (!HavePeers() || !testsupport::HaveCommand("kamailio"))
            GTEST_SKIP() << "sipp, php or kamailio is not installed";
        rig = std::make_unique<CallRig>(0, std::vector<std::int16_t>{}, /*silentRings=*/true);
        ui.OnCallerInfo = [this](bool found) { rig->calls.WMCallerInfo(found); };
        SetClientUi(&ui);
        window = std::make_unique<TRefuseAcceptCallFrm>();
        auto& h = rig->calls.Hooks;
        h.ShowIncomingCall = [this] {
            window->show();
            rig->rec.add("incoming show [" + Labels() + "]");
        };
        h.CloseIncomingCall = [this] {
            rig->rec.add("incoming close");
            window->CallerCancelled();
        };
        h.SetCallerInfo = [this](const QString& fio, const QString& organisation) {
            rig->rec.add("caller " + fio.toStdString());
            window->ShowCallerInfo(fio, organisation);
        };
        window->Hooks.RefuseCall = [this] { rig->sip.RefuseCall(); };
        window->Hooks.Leave = [this] { rig->calls.StopMedia(); };
    }
    void TearDown() override {
        window.reset();
        rig.reset();
        SetClientUi(nullptr);
    }

    std::string Labels() const {
        return window->CallerFIOLb->text().toStdString() + "|" +
               window->CallerOrganizationLb->text().toStdString();
    }
    static std::string NameReply(const std::string& surname, const std::string& organisation) {
        return Cp("SENDNAME:\n\r" + surname + "\tИван\tИванович\t\t\t" + organisation +
                  "\t\t\n\rEND.");
    }
    // A caller through kamailio whose call ends as outcome says.
    std::unique_ptr<Sipp> Caller(Kamailio& proxy, const std::string& outcome) {
        return std::make_unique<Sipp>(
            "caller.xml", std::vector<std::string>{"-s", kUser, "-set", "outcome", outcome},
            proxy.port());
    }
    // The next call rings with the window empty; its own lookup fills the labels, and the
    // user refuses it.
    void NextCallShowsOnlyItsOwnCaller(Kamailio& proxy) {
        rig->server.Set("GETNAME", agentserver::Reply(NameReply("Сидоров", "ООО Лютик"), 500));
        const int from = static_cast<int>(rig->rec.lines.size());
        auto caller = Caller(proxy, "refused");
        ASSERT_TRUE(WaitFor([&] { return rig->rec.Find("incoming show [|]", from) >= 0; }))
            << rig->rec.Joined() << caller->report() << proxy.report();
        EXPECT_TRUE(window->isVisible());
        ASSERT_TRUE(WaitFor([&] { return !window->CallerFIOLb->text().isEmpty(); }))
            << rig->rec.Joined();
        EXPECT_EQ(Labels(), "Сидоров Иван Иванович|ООО Лютик");
        window->RefuseCallBtnClick();
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(caller->wait(20s), 0) << caller->report() << proxy.report();
        EXPECT_EQ(Labels(), "|");
    }

    TQtClientUi ui;
    std::unique_ptr<CallRig> rig;
    std::unique_ptr<TRefuseAcceptCallFrm> window;
};

} // namespace

// The ringing step of an outgoing call looks the caller up too, with the window hidden.
TEST_F(IncomingCallWindowNames, AfterAnOutgoingCallsRingingTheWindowOpensEmpty) {
    rig->server.Set("GETNAME", NameReply("Иванов", "ООО Ромашка"));
    {
        Sipp specialist("server_cancel.xml", {"-set", "user", kUser}, Sipp::kServer, 2);
        ASSERT_TRUE(specialist.ready(5s)) << specialist.report();
        ASSERT_TRUE(rig->Login(specialist.port())) << specialist.report();
        rig->Call();
        ASSERT_TRUE(WaitFor([&] { return rig->sip.Step() == csRINGING; })) << specialist.report();
        ASSERT_TRUE(WaitFor([&] { return rig->rec.Find("caller Иванов Иван Иванович") >= 0; }))
            << rig->rec.Joined();
        rig->sip.Cancel();
        ASSERT_TRUE(WaitFor([&] { return rig->sip.Step() == csCANCELED; })) << specialist.report();
        ASSERT_TRUE(rig->Logout());
        EXPECT_EQ(specialist.wait(10s), 0) << specialist.report();
    }
    EXPECT_FALSE(window->isVisible());

    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();
    ASSERT_TRUE(rig->Login(proxy.port())) << proxy.report();
    ASSERT_TRUE(proxy.registered(kUser, 10s)) << proxy.report();
    rig->sip.SetAccept(true);
    NextCallShowsOnlyItsOwnCaller(proxy);
    ASSERT_TRUE(rig->Logout());
}

// The caller hangs up while the lookup is still on its way; its answer comes after the window
// has closed.
TEST_F(IncomingCallWindowNames, AfterACallerWhoHungUpBeforeTheLookupTheWindowOpensEmpty) {
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();
    ASSERT_TRUE(rig->Login(proxy.port())) << proxy.report();
    ASSERT_TRUE(proxy.registered(kUser, 10s)) << proxy.report();
    rig->sip.SetAccept(true);

    rig->server.Set("GETNAME", agentserver::Reply(NameReply("Иванов", "ООО Ромашка"), 4000));
    auto caller = Caller(proxy, "cancel");
    ASSERT_TRUE(WaitFor([&] { return rig->rec.Find("incoming close") >= 0; }))
        << rig->rec.Joined() << caller->report() << proxy.report();
    ASSERT_TRUE(WaitFor([&] { return rig->rec.Find("caller Иванов Иван Иванович") >= 0; }))
        << rig->rec.Joined();
    ASSERT_LT(rig->rec.Find("incoming close"), rig->rec.Find("caller Иванов Иван Иванович"))
        << "the lookup answered before the caller hung up" << rig->rec.Joined();
    EXPECT_EQ(caller->wait(20s), 0) << caller->report() << proxy.report();
    EXPECT_FALSE(window->isVisible());

    NextCallShowsOnlyItsOwnCaller(proxy);
    ASSERT_TRUE(rig->Logout());
}
