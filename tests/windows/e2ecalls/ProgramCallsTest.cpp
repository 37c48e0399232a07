// Calls placed and taken in the program binary on a display of its own, by pointer clicks on
// its windows: logged in with the stored credentials against the stand-in agent server and
// kamailio, the main window opened from the floating window's services menu, a service panel
// and the call button clicked. sipp is the specialist (registered as the number RINGCONFORM
// gives, echoing the call's RTP) and the caller of incoming calls. The microphone is a WAV
// file of a voice-like signal, the speakers another WAV file; or the program runs its real
// sound backend on a PulseAudio server of the test's own, where a tone plays into the
// microphone and a recorder listens to the speakers. One program start serves the cases of a
// codec, in order.
#include "platform/CodePage.h"
#include "platform/Connectivity.h"
#include "platform/WaveFile.h"
#include "telephony/RTP.h"
#include "telephony/g711a.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/AudioRoundTrip.h"
#include "tests/support/Signals.h"
#include "tests/support/SipPeers.h"
#include "tests/support/SoundServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gsm.h>
#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace mainwintest;

namespace {

// The specialist of the default table: RINGCONFORM answers 000700, dialled as 700.
const char kSpecialist[] = "000700";
const char kSpecialistPassword[] = "specialist-secret";
// The services of the default table by their place in USERAUTH, with their codes.
const char kFirstCode[] = "0123456789abcdef0123456789abcdef";
const char kSecondCode[] = "fedcba9876543210fedcba9876543210";
constexpr std::size_t kVoice = 8000; // one second
// The tone in the microphone on the sound server, and its level; the far end plays 1 kHz.
constexpr double kMicTone = 440, kMicLevel = 8000;

std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The fields of a SENDSTATISTIC request.
std::vector<std::string> RecordFields(const std::string& text) {
    const std::string head = "SENDSTATISTIC:\\n\\r", end = "\\n\\rEND.";
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + end.size()) return {};
    std::string t = text.substr(head.size(), text.size() - head.size() - end.size());
    std::vector<std::string> fields;
    std::size_t from = 0, tab;
    while ((tab = t.find("\\t", from)) != std::string::npos) {
        fields.push_back(t.substr(from, tab - from));
        from = tab + 2;
    }
    fields.push_back(t.substr(from));
    return fields;
}

// One program run: its display, its peers, its copy and settings, its sound files.
struct Session {
    // With a sound server the program runs its real sound backend on it; else WAV files.
    explicit Session(int codec, SoundServer* server = nullptr) : codec(codec), server(server) {}

    bool Start(std::string& why) {
        if (!x.ok()) return why = "Xvfb did not start", false;
        if (!sip.ready(30s)) return why = "kamailio did not start", false;
        program = dir.file("kalvo3");
        std::filesystem::copy_file(KALVO3_BINARY, program);
        std::filesystem::create_directories(dir.file("run"));
        chmod(dir.file("run").c_str(), 0700);
        WriteSettings(dir.path().string(), agent.Root(), sip.port(), false);
        std::string ini = ReadFile(dir.file("Oskel.ini"));
        ini.insert(ini.find("[general]\n") + 10, "codec=" + std::to_string(codec) + "\n");
        WriteFile(dir.file("Oskel.ini"), ini);
        auto env = x.Env();
        if (server) {
            for (auto& [k, v] : SoundEnv())
                env[k] = v;
            env["KALVO_SOUND"] = ""; // the real backend, whatever the caller's shell says
        } else {
            // Speech all along: an incoming call rings while the microphone already hears it.
            microphone = testsupport::Speech(kVoice * 60, 1);
            platform::WriteWav(dir.file("microphone.wav"), microphone);
            env["KALVO_SOUND"] = "wav";
            env["KALVO_SOUND_CLOCK"] = "realtime";
            env["KALVO_SOUND_IN"] = dir.file("microphone.wav");
            env["KALVO_SOUND_OUT"] = dir.file("speakers.wav");
        }
        env["XDG_RUNTIME_DIR"] = dir.file("run");
        env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
        proc = Process({program}, dir.file("kalvo3.log"), env, dir.path().string());
        if (proc.pid() <= 0) return why = "the program did not start", false;
        if (!PollFor([&] { return sip.registered(kAgentID); }, 90s))
            return why = "not registered:\n" + proc.log() + sip.log(), false;
        if (!PollFor(
                [&] {
                    auto w = x.Windows(proc.pid());
                    for (const auto& one : w)
                        if (one.width == 270 && one.height == 155) floating = one;
                    return !floating.id.empty();
                },
                60s))
            return why = "no floating window:\n" + proc.log(), false;
        x.WaitPainted(floating);
        return true;
    }

    ~Session() {
        if (proc.pid() > 0) {
            proc.terminate();
            proc.wait(30s);
        }
    }

    // The sound server's clients, and a home of the program's own whose ALSA configuration
    // makes the first device PortAudio lists a null device, standing for a card nobody hears
    // (a desktop lists its cards first), and the default device the sound server.
    std::map<std::string, std::string> SoundEnv() {
        std::filesystem::create_directories(dir.file("home"));
        WriteFile(dir.file("home/.asoundrc"), "pcm.!pulse { type null }\n"
                                              "pcm.!default { type pulse }\n");
        auto env = server->clientEnv();
        env["HOME"] = dir.file("home");
        return env;
    }

    std::vector<std::int16_t> Speakers() {
        return server ? server->heard() : testsupport::WavSamples(dir.file("speakers.wav"));
    }
    std::vector<std::int16_t> RoundTrip(std::size_t n) const {
        auto in = microphone;
        in.resize(n + 320, 0);
        auto out = codec == 0 ? testsupport::GsmRoundTrip(in) : testsupport::ALawRoundTrip(in);
        out.resize(n);
        return out;
    }

    // The visible windows now, other than the floating window.
    std::vector<XWindow> Others() {
        std::vector<XWindow> out;
        for (auto& w : x.Windows(proc.pid()))
            if (w.id != floating.id) out.push_back(w);
        return out;
    }
    // A window of that size shows; its place in w.
    bool WaitWindow(int width, int height, XWindow& w, std::chrono::milliseconds limit = 30s) {
        return PollFor(
            [&] {
                for (auto& one : Others())
                    if (one.width == width && one.height == height) {
                        w = one;
                        return true;
                    }
                return false;
            },
            limit);
    }
    bool WaitGone(const XWindow& w, std::chrono::milliseconds limit = 30s) {
        return PollFor(
            [&] {
                for (auto& one : Others())
                    if (one.id == w.id) return false;
                return true;
            },
            limit);
    }

    // The main window: opened once from the floating window's call-state button, whose menu
    // lists the services; its first item selects the first service.
    bool ShowMain(std::string& why) {
        if (!main.id.empty()) return true;
        x.Click(floating.x + 9 + 81 + 45, floating.y + 28 + 4 + 45);
        XWindow menu;
        if (!PollFor(
                [&] {
                    for (auto& w : Others())
                        if (w.width < 400 && w.height < 200) {
                            menu = w;
                            return true;
                        }
                    return false;
                },
                30s))
            return why = "no services menu", false;
        x.WaitPainted(menu);
        x.Screenshot(ArtefactDir() + "/kalvo3-calls-services-menu.png");
        x.Click(menu.x + menu.width / 2, menu.y + menu.height / 4);
        if (!PollFor(
                [&] {
                    for (auto& w : Others())
                        if (w.width >= 800) {
                            main = w;
                            return true;
                        }
                    return false;
                },
                30s))
            return why = "the main window did not show", false;
        x.WaitPainted(main);
        return true;
    }
    // The i-th panel of the services column (below the 21-pixel call strip, 50 pixels each
    // with a gap of one).
    void ClickPanel(int i) { x.Click(main.x + 150, main.y + 21 + 2 + i * 51 + 25); }
    // The call button of the support card: 130 by 44 at 16, 72 of the card, which starts
    // right of the services column and the splitter's handle (357 pixels on the window of
    // the default settings).
    void ClickCallButton() { x.Click(main.x + 357 + 16 + 65, main.y + 72 + 22); }

    std::vector<agentserver::Request> Only(std::initializer_list<const char*> keywords) {
        std::vector<agentserver::Request> out;
        for (auto& r : agent.Requests())
            for (const char* k : keywords)
                if (r.keyword == k) out.push_back(r);
        return out;
    }
    std::vector<std::string> Keywords(std::initializer_list<const char*> keywords) {
        std::vector<std::string> out;
        for (auto& r : Only(keywords))
            out.push_back(r.keyword);
        return out;
    }
    bool Logged(const std::string& keyword, std::chrono::milliseconds limit = 30s) {
        return PollFor([&] { return !Only({keyword.c_str()}).empty(); }, limit);
    }
    std::string Log() { return ReadFile(dir.file("log.txt")); }
    // The call frames are back in the idle view: it reports the presence, which no view of a
    // call does, after the call's RINGCONFORM. Its value in *state.
    bool Idle(std::string* state = nullptr) {
        return PollFor(
            [&] {
                auto all = agent.Requests();
                bool ring = false;
                for (auto& r : all) {
                    if (r.keyword == "RINGCONFORM") ring = true;
                    if (ring && r.keyword == "SENDPARTNERSTATE") {
                        if (state) *state = r.text;
                        return true;
                    }
                }
                return false;
            },
            30s);
    }

    int codec;
    SoundServer* server;
    XvfbDisplay x{1024, 768};
    TempDir dir;
    agentserver::Server agent;
    SipServer sip;
    std::string program;
    std::vector<std::int16_t> microphone;
    Process proc;
    XWindow floating, main;
};

// The specialist's line: sipp registered at kamailio as the number RINGCONFORM gives, taking
// the call with the given out-of-call scenario.
struct Specialist {
    Specialist(Session& s, const std::string& scenario, std::vector<std::string> extra = {})
        : session(s) {
        before = Count(s.sip.log(), std::string("location stored for ") + kSpecialist + " ");
        std::vector<std::string> args{
            "-s",  kSpecialist,         "-au",    kSpecialist,
            "-ap", kSpecialistPassword, "-oocsf", Fixture("sip/" + scenario)};
        args.insert(args.end(), extra.begin(), extra.end());
        sipp = std::make_unique<Sipp>("consultant_register.xml", args, s.sip.port());
    }
    bool Registered() {
        return PollFor(
            [&] {
                return Count(session.sip.log(),
                             std::string("location stored for ") + kSpecialist + " ") > before;
            },
            20s);
    }
    Session& session;
    std::size_t before = 0;
    std::unique_ptr<Sipp> sipp;
};

bool HavePeers(std::string& why) {
    if (!HaveCommand("Xvfb") || !HaveCommand("xdotool") || !HaveCommand("import") ||
        !HaveKamailio() || !HaveCommand("sipp"))
        return why = "Xvfb, xdotool, ImageMagick, kamailio, php or sipp missing "
                     "(scripts/install-deps)",
               false;
    if (!platform::InternetConnectionState())
        return why = "this machine has no default route: the program would take it for "
                     "offline",
               false;
    return true;
}

// Before each case: the main window open, the agent server's own answers, no requests.
void NextCase(Session& s) {
    std::string why;
    ASSERT_TRUE(s.ShowMain(why)) << why;
    s.agent.Reset();
    s.agent.ClearRequests();
}

// The speakers' recording as an artefact, for a look at a failure.
std::string KeepSpeakers(Session& s, const std::string& artefact) {
    std::string to = ArtefactDir() + "/" + artefact + ".speakers.wav";
    platform::WriteWav(to, s.Speakers());
    return to;
}

// The whole call: the requests of the call road in order, the echo of the microphone heard
// as the codec's round trip of it, BYE from the call button, the call record at the end.
void TalkAndHangUp(Session& s, const std::string& artefact) {
    Specialist specialist(s, "consultant_answer.xml", {"-rtp_echo"});
    ASSERT_TRUE(specialist.Registered()) << specialist.sipp->report() << s.sip.log();
    std::size_t heard = s.Speakers().size();

    s.ClickPanel(0);
    s.ClickCallButton();
    // Two seconds of the echo within half a minute, stretch by stretch: nothing promises that
    // a loaded machine loses no audio on the way.
    auto want = s.RoundTrip(30 * kVoice);
    ASSERT_TRUE(PollFor(
        [&] {
            auto all = s.Speakers();
            if (all.size() < heard + 2 * kVoice) return false;
            std::vector<std::int16_t> mine(all.begin() + static_cast<std::ptrdiff_t>(heard),
                                           all.end());
            // Nothing is heard before it was said: the round trip need not run further than
            // the recording, which began before the call.
            std::vector<std::int16_t> said(
                want.begin(),
                want.begin() + static_cast<std::ptrdiff_t>(std::min(want.size(), mine.size())));
            return RoundTripHeard(s.codec, mine, said) >= 2 * kVoice;
        },
        30s, 500ms))
        << "the echo never matched the codec round trip of the microphone (speakers in "
        << KeepSpeakers(s, artefact) << ")\n"
        << specialist.sipp->report() << s.proc.log();
    s.x.Screenshot(ArtefactDir() + "/" + artefact);
    EXPECT_EQ(s.Keywords({"RINGCONFORM", "GETPARTNERMAIL", "SETCALLINGSERVICE", "SENDSTATISTIC"}),
              (std::vector<std::string>{"RINGCONFORM", "GETPARTNERMAIL", "SETCALLINGSERVICE"}));
    auto ring = s.Only({"RINGCONFORM"});
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_NE(ring[0].text.find(std::string("SERVICECODE:") + kFirstCode), std::string::npos)
        << ring[0].text;

    s.ClickCallButton(); // hang up: BYE
    ASSERT_TRUE(s.Logged("SENDSTATISTIC")) << specialist.sipp->report();
    EXPECT_TRUE(PollFor(
        [&] { return specialist.sipp->report().find("BYE sip:") != std::string::npos; }, 10s))
        << specialist.sipp->report();
    EXPECT_EQ(s.Keywords({"RINGCONFORM", "GETPARTNERMAIL", "SETCALLINGSERVICE", "SENDSTATISTIC"}),
              (std::vector<std::string>{"RINGCONFORM", "GETPARTNERMAIL", "SETCALLINGSERVICE",
                                        "SENDSTATISTIC"}));
    auto fields = RecordFields(s.Only({"SENDSTATISTIC"})[0].text);
    ASSERT_EQ(fields.size(), 9u) << s.Only({"SENDSTATISTIC"})[0].text;
    EXPECT_EQ(fields[0], kAgentID);
    // Numbers of fewer than six digits go into the record as 000000.
    EXPECT_EQ(fields[1], "000000");
    EXPECT_EQ(fields[4], "1");           // outgoing
    EXPECT_EQ(fields[5], "0");           // took place
    EXPECT_EQ(fields[7], "Бухгалтерия"); // the record goes in UTF-8
    EXPECT_FALSE(fields[8].empty());     // the call's Call-Info
    EXPECT_TRUE(s.Idle());
}

void HangUpWhileRinging(Session& s) {
    Specialist specialist(s, "consultant_cancelled.xml");
    ASSERT_TRUE(specialist.Registered()) << specialist.sipp->report();
    std::size_t rings = Count(s.Log(), "SIP/2.0 180 Ringing");
    s.ClickPanel(0);
    s.ClickCallButton();
    ASSERT_TRUE(PollFor([&] { return Count(s.Log(), "SIP/2.0 180 Ringing") > rings; }, 30s))
        << specialist.sipp->report();
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-ringing.png");
    s.ClickCallButton();
    EXPECT_TRUE(PollFor(
        [&] {
            return specialist.sipp->report().find("SIP/2.0 487 Request Terminated") !=
                   std::string::npos;
        },
        20s))
        << specialist.sipp->report();
    EXPECT_NE(specialist.sipp->report().find("CANCEL sip:"), std::string::npos);
    EXPECT_EQ(specialist.sipp->report().find("BYE sip:"), std::string::npos);
    EXPECT_TRUE(s.Idle());
}

void RefusedCall(Session& s) {
    Specialist specialist(s, "consultant_busy.xml");
    ASSERT_TRUE(specialist.Registered()) << specialist.sipp->report();
    s.ClickPanel(0);
    s.ClickCallButton();
    ASSERT_TRUE(s.Logged("SENDEMAIL")) << specialist.sipp->report() << s.proc.log();
    // The status strip says why ("Номер временно недоступен"), on the floating window too,
    // which the test brings above the main window for the picture (no window manager keeps
    // it on top here).
    s.x.Run({"xdotool", "windowraise", s.floating.id});
    std::this_thread::sleep_for(500ms); // the next paint, for the picture only
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-refused.png");
    const std::string body = Cp("Уведомляем о пропущенном звонке от Пользователя.\n\rАгент: ") +
                             kAgentID +
                             Cp("\rФИО: Иванов Иван Иванович\rСервис: Бухгалтерия\r"
                                "INSERTDATEПричина: Агент 700 отклонил вызов.");
    EXPECT_EQ(s.Only({"SENDEMAIL"})[0].text,
              Cp("SENDEMAIL:\\n\\rpartner@example.invalid\\tУведомление о пропущенном звонке.\\t") +
                  body + "\n\rpartner@example.invalid\\n\\rEND.");
    ASSERT_TRUE(s.Logged("SENDSTATISTIC"));
    auto fields = RecordFields(s.Only({"SENDSTATISTIC"})[0].text);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[5], "3");
    EXPECT_TRUE(s.Idle());
}

void NoSpecialist(Session& s) {
    s.agent.Set("RINGCONFORM", "SIPNUMBER:\n\r-1\n\rEND.");
    s.ClickPanel(1);
    s.ClickCallButton();
    XWindow box;
    ASSERT_TRUE(s.WaitWindow(298, 198, box)) << s.proc.log();
    ASSERT_TRUE(s.x.WaitPainted(box));
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-no-specialist.png");
    ASSERT_TRUE(s.Logged("SENDEMAIL"));
    auto ring = s.Only({"RINGCONFORM"});
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_NE(ring[0].text.find(std::string("SERVICECODE:") + kSecondCode), std::string::npos);
    const std::string body = Cp("Уведомляем о пропущенном звонке от Пользователя.\n\rАгент: ") +
                             kAgentID +
                             Cp("\rФИО: Иванов Иван Иванович\rСервис: Поддержка пользователей\r"
                                "INSERTDATEПричина: не было свободного специалиста.");
    EXPECT_EQ(s.Only({"SENDEMAIL"})[0].text,
              Cp("SENDEMAIL:\\n\\rpartner@example.invalid\\tУведомление о пропущенном звонке.\\t") +
                  body + "\n\rpartner@example.invalid\\n\\rEND.");
    // OK closes the message.
    s.x.Click(box.x + 120 + 27, box.y + 168 + 13);
    EXPECT_TRUE(s.WaitGone(box));
    EXPECT_TRUE(s.Idle());
}

// The agent server fails the call record: the call still ends as usual, the frames go back
// to the idle view, which reports the user online again.
void StatisticRefused(Session& s) {
    s.agent.Set("SENDSTATISTIC", agentserver::Reply("", 0, 500));
    Specialist specialist(s, "consultant_answer.xml");
    ASSERT_TRUE(specialist.Registered()) << specialist.sipp->report();
    s.ClickPanel(0);
    s.ClickCallButton();
    ASSERT_TRUE(PollFor(
        [&] { return specialist.sipp->report().find("ACK sip:") != std::string::npos; }, 30s))
        << specialist.sipp->report();
    s.ClickCallButton();
    ASSERT_TRUE(s.Logged("SENDSTATISTIC")) << specialist.sipp->report();
    std::string state;
    EXPECT_TRUE(s.Idle(&state)) << s.proc.log();
    EXPECT_EQ(state, std::string("SENDPARTNERSTATE:\\n\\r1\\t") + kAgentID + "\\n\\rEND.");
    EXPECT_NE(specialist.sipp->report().find("BYE sip:"), std::string::npos);
    // The lost record is logged; no box stands in the way of the next call.
    for (auto& w : s.Others())
        EXPECT_EQ(w.id, s.main.id) << "a window opened: " << w.width << "x" << w.height;
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-record-refused.png");
}

// The agent server sends the services in the other order at the next login: the program is
// told its registration failed (CONFORMREGISTRATION 2), goes offline and logs in again on its
// own. The first panel then shows the service the server now names first, and a click on it
// rings that service.
void ServicesReordered(Session& s) {
    const std::string first = std::string(kFirstCode) +
                              "11111111-2222-3333-4444-555555555555P1\tБухгалтерия\n"
                              "Консультации по бухгалтерскому учёту\rПартнёр\v01.01.2026\v"
                              "31.12.2027";
    const std::string second = std::string(kSecondCode) +
                               "66666666-7777-8888-9999-000000000000P1\tПоддержка пользователей\n"
                               "Техническая поддержка\rПартнёр\v01.01.2026\v31.12.2027";
    s.agent.Set("USERAUTH", Cp("CONFORMAUTH:\n\rAGENTID:123456\n\rCONNECTIONID:demo-connection"
                               "\n\rSERVICES:" +
                               second + "\t" + first + "\t\n\rEND."));
    s.agent.Set("CONFORMREGISTRATION", "CONFORMREGISTRATION:\n\r2\n\rEND.");
    const std::string stored = std::string("location stored for ") + kAgentID + " ";
    std::size_t registrations = Count(s.sip.log(), stored);
    // The registration check runs every half minute.
    ASSERT_TRUE(s.Logged("USERAUTH", 90s)) << s.proc.log();
    s.agent.Set("CONFORMREGISTRATION", "CONFORMREGISTRATION:\n\r0\n\rEND.");
    ASSERT_TRUE(PollFor([&] { return Count(s.sip.log(), stored) > registrations; }, 60s))
        << s.sip.log();
    // The login hides the main window again; it is opened as before.
    s.main = XWindow{};
    std::string why;
    ASSERT_TRUE(s.ShowMain(why)) << why;
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-services-reordered.png");

    Specialist specialist(s, "consultant_busy.xml");
    ASSERT_TRUE(specialist.Registered()) << specialist.sipp->report();
    s.agent.ClearRequests();
    s.ClickPanel(0);
    s.ClickCallButton();
    ASSERT_TRUE(s.Logged("SENDEMAIL")) << specialist.sipp->report();
    auto ring = s.Only({"RINGCONFORM"});
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_NE(ring[0].text.find(std::string("SERVICECODE:") + kSecondCode), std::string::npos)
        << ring[0].text;
    EXPECT_TRUE(s.Idle());
}

// What the program sends to the caller's audio port, one line per RTP packet (its payload in
// hexadecimal), captured by tshark on loopback.
class RtpCapture {
  public:
    explicit RtpCapture(std::uint16_t port) {
        std::string p = std::to_string(port);
        fProc = Process({"tshark", "-i", "lo", "-l", "-n", "-f", "udp dst port " + p, "-d",
                         "udp.port==" + p + ",rtp", "-T", "fields", "-e", "rtp.payload"},
                        fDir.file("rtp.txt"));
    }
    ~RtpCapture() {
        fProc.terminate();
        fProc.wait(10s);
    }
    bool Capturing() {
        return PollFor([&] { return fProc.log().find("Capturing on") != std::string::npos; }, 30s);
    }
    // The payloads so far, in order.
    std::vector<std::string> Payloads() {
        std::vector<std::string> out;
        std::istringstream in(fProc.log());
        for (std::string line; std::getline(in, line);) {
            std::string hex;
            for (char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    hex += c;
                else if (c != ':') {
                    hex.clear();
                    break;
                }
            if (hex.size() == 66) out.push_back(hex);
        }
        return out;
    }

  private:
    TempDir fDir;
    Process fProc;
};

// The loudest sample of each GSM packet, decoded in order.
std::vector<int> Loudness(const std::vector<std::string>& payloads) {
    gsm dec = gsm_create();
    std::vector<int> out;
    for (const auto& hex : payloads) {
        gsm_byte f[33];
        for (int i = 0; i < 33; ++i)
            f[i] = static_cast<gsm_byte>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        gsm_signal pcm[160];
        gsm_decode(dec, f, pcm);
        int m = 0;
        for (auto v : pcm)
            m = std::max(m, std::abs(static_cast<int>(v)));
        out.push_back(m);
    }
    gsm_destroy(dec);
    return out;
}

// The specialist rings the client through kamailio; the incoming-call window shows, with
// the program's audio towards the caller captured from the moment the INVITE went out (the
// call's media start with it, but nobody answers before the test clicks). outcome as
// consultant_calls.xml has it.
struct IncomingCall {
    IncomingCall(Session& s, const std::string& outcome) : session(s) {
        caller = std::make_unique<Sipp>(
            "consultant_calls.xml",
            std::vector<std::string>{"-s", kAgentID, "-au", kSpecialist, "-ap", kSpecialistPassword,
                                     "-set", "from", kSpecialist, "-set", "outcome", outcome},
            s.sip.port());
        // The caller's audio port, from the INVITE it sent.
        std::uint16_t port = 0;
        PollFor(
            [&] {
                std::string trace = caller->report();
                auto at = trace.find("m=audio ");
                if (at != std::string::npos)
                    port = static_cast<std::uint16_t>(std::atoi(trace.c_str() + at + 8));
                return port != 0;
            },
            20s);
        if (port == 0) return;
        capture = std::make_unique<RtpCapture>(port);
        if (!capture->Capturing()) capture.reset();
    }
    bool Shown() {
        return capture && session.WaitWindow(383, 187, window) && session.x.WaitPainted(window);
    }
    // Packets of the call sent before now, once some have come.
    std::size_t Sent(std::size_t atLeast) {
        std::size_t n = 0;
        PollFor([&] { return (n = capture->Payloads().size()) >= atLeast; }, 20s);
        return n;
    }
    std::string Report() { return caller->report() + session.sip.log(); }

    Session& session;
    std::unique_ptr<Sipp> caller;
    std::unique_ptr<RtpCapture> capture;
    XWindow window;
};

// The incoming-call window answered by its button: nothing of the microphone went out while
// it rang (the packets decode to silence), the voice once the user answered; the record of
// the incoming call that took place.
void IncomingAnswered(Session& s) {
    IncomingCall call(s, "bye");
    ASSERT_TRUE(call.capture) << "tshark could not capture on lo (it needs root or the capture "
                                 "permission)\n"
                              << call.Report();
    ASSERT_TRUE(call.Shown()) << call.Report() << s.proc.log();
    s.x.Screenshot(ArtefactDir() + "/kalvo3-calls-incoming.png");
    std::size_t before = call.Sent(25);
    ASSERT_GE(before, 25u) << call.Report();
    s.x.Click(call.window.x + 122 + 38, call.window.y + 108 + 38);
    EXPECT_TRUE(s.WaitGone(call.window));
    EXPECT_EQ(call.caller->wait(30s), 0) << call.Report();
    auto loud = Loudness(call.capture->Payloads());
    ASSERT_GT(loud.size(), before);
    EXPECT_LT(*std::max_element(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(before)),
              64);
    EXPECT_GT(*std::max_element(loud.begin() + static_cast<std::ptrdiff_t>(before), loud.end()),
              2000);
    ASSERT_TRUE(s.Logged("SENDSTATISTIC"));
    auto fields = RecordFields(s.Only({"SENDSTATISTIC"})[0].text);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[1], kAgentID);
    EXPECT_EQ(fields[4], "0"); // incoming
    EXPECT_EQ(fields[5], "0"); // took place
    EXPECT_EQ(fields[8], "0123456789abcdef0123456789abcdef");
}

// Refused by the window's button: the caller gets 480 and the audio towards it stops.
void IncomingRefused(Session& s) {
    IncomingCall call(s, "refused");
    ASSERT_TRUE(call.capture) << "tshark could not capture on lo (it needs root or the capture "
                                 "permission)\n"
                              << call.Report();
    ASSERT_TRUE(call.Shown()) << call.Report() << s.proc.log();
    ASSERT_GE(call.Sent(10), 10u) << call.Report();
    s.x.Click(call.window.x + 203 + 26, call.window.y + 123 + 25);
    EXPECT_TRUE(s.WaitGone(call.window));
    EXPECT_EQ(call.caller->wait(30s), 0) << call.Report();
    // Whatever was on its way has arrived a second after the answer; nothing follows it.
    std::this_thread::sleep_for(1s);
    std::size_t sent = call.capture->Payloads().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(call.capture->Payloads().size(), sent);
}

// The caller gives up while it rings: the window closes by itself, the record says so.
void IncomingCancelled(Session& s) {
    IncomingCall call(s, "cancel");
    ASSERT_TRUE(call.capture) << "tshark could not capture on lo (it needs root or the capture "
                                 "permission)\n"
                              << call.Report();
    ASSERT_TRUE(call.Shown()) << call.Report() << s.proc.log();
    EXPECT_TRUE(s.WaitGone(call.window)) << call.Report();
    EXPECT_EQ(call.caller->wait(30s), 0) << call.Report();
    ASSERT_TRUE(s.Logged("SENDSTATISTIC"));
    auto fields = RecordFields(s.Only({"SENDSTATISTIC"})[0].text);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[4], "0");
    EXPECT_EQ(fields[5], "4"); // the caller cancelled
}

// The threads of a process by id: name and voluntary context switches so far, that is how
// often each has gone to sleep and woken again.
struct ThreadWakes {
    std::string name;
    long long wakes = 0;
};
std::map<std::string, ThreadWakes> Threads(pid_t pid) {
    std::map<std::string, ThreadWakes> threads;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        ThreadWakes t;
        bool counted = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                t.wakes = std::atoll(line.c_str() + 24);
                counted = true;
            }
        }
        if (counted) threads[task.path().filename().string()] = t;
    }
    return threads;
}

// No thread of the call's sound spins: the streams' own threads, and the threads that
// libraries brought into the program during the call (ALSA's plugin and the sound server's
// client library name theirs), each wake well under 1000 times a second. The program's other
// threads keep its own name and are not counted: its receive thread wakes per packet, as often
// as a flood sends. A path that wakes once per device block stays under 250; a spinning one
// wakes some 15 000 times.
void SoundThreadsCalm(Session& s, const std::map<std::string, ThreadWakes>& beforeCall) {
    constexpr double kMostPerSecond = 1000;
    auto first = Threads(s.proc.pid());
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    auto last = Threads(s.proc.pid());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const std::string program = last[std::to_string(s.proc.pid())].name;
    bool sound = false;
    for (const auto& [id, now] : last) {
        auto was = first.find(id);
        if (was == first.end()) continue;
        bool ours = now.name.rfind("kalvo-play", 0) == 0 || now.name.rfind("kalvo-rec", 0) == 0 ||
                    now.name.rfind("kalvo-sound", 0) == 0;
        if (!ours && (beforeCall.count(id) || now.name == program)) continue;
        sound |= ours;
        double rate = static_cast<double>(now.wakes - was->second.wakes) / seconds;
        EXPECT_LE(rate, kMostPerSecond) << "the sound thread " << now.name << " (" << id
                                        << ") woke " << rate << " times a second in the call";
    }
    EXPECT_TRUE(sound) << "no sound thread of the program was found in the call";
}

// A stranger on 127.0.0.3 that floods the program's audio port, until it goes out of scope,
// with one A-law stream carrying a loud 2 kHz tone: perMs packets every millisecond, unpaced,
// as a plain RTP flooding tool sends them. What reaches it is counted.
class StreamFlood {
  public:
    static constexpr double kTone = 2000;

    StreamFlood(std::uint16_t port, int perMs)
        : fThread([=, this](std::stop_token st) { Run(st, port, perMs); }) {}
    long Sent() const { return fSent.load(); }
    long Heard() const { return fHeard.load(); }

    // The 10 ms stretches of what was played that are the flood's tone.
    static int Played(const std::vector<std::int16_t>& speakers, std::size_t from) {
        int n = 0;
        for (std::size_t at = from; at + 80 <= speakers.size(); at += 80) {
            std::vector<std::int16_t> block(speakers.begin() + static_cast<std::ptrdiff_t>(at),
                                            speakers.begin() +
                                                static_cast<std::ptrdiff_t>(at + 80));
            auto heard = Listen(block, kTone);
            n += heard.peak >= 2000 && heard.toneShare >= 0.5;
        }
        return n;
    }

  private:
    void Run(std::stop_token st, std::uint16_t port, int perMs) {
        std::string payload;
        for (auto v : Tone(160, kTone, 16000))
            payload += static_cast<char>(LinearToALaw(v));
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::uint16_t seq = 0;
        long sent = 0;
        const auto start = std::chrono::steady_clock::now();
        while (!st.stop_requested()) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            for (const long due = us * perMs / 1000; sent < due; ++sent) {
                const std::string packet =
                    BuildRTPPacket(TPCMA::kPayloadType, seq, static_cast<std::uint32_t>(160 * seq),
                                   0x0BADF00D, payload);
                ++seq;
                sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
            }
            fSent.store(sent);
            char buf[2048];
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
                fHeard.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fd);
    }

    std::atomic<long> fSent{0}, fHeard{0};
    std::jthread fThread;
};

// Whether a socket on this machine holds the UDP port.
bool UdpPortHeld(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool held =
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return held;
}

// The specialist's line as a real phone: sipcall registered as the number RINGCONFORM gives,
// answering and playing a loud 1 kHz tone of its own, so what the speakers carry can only have
// come from the far end, at its level. With floodPerMs, the phone is behind a NAT (it announces
// an address where nothing listens, so the program learns where its audio comes from) while a
// stranger floods the program's audio port from before the answer to the end of the call: the
// phone is still heard and hears us, and nothing of the flood is played.
//
// The tone pauses for 40 ms every 1.5 s. A GSM decoder that misses the first frames of a
// steady tone (played before the device has started, or dropped while its buffers were full)
// lacks the history the encoder predicts from and plays the tone as a whisper for as long as
// it lasts; speech, or a pause longer than the predictor looks back, brings the two together
// again, as it would in a real call.
void CallFarEnd(Session& s, int floodPerMs) {
    TempDir farDir;
    std::vector<std::int16_t> tone = testsupport::Tone(8000 * 40, 1000);
    for (std::size_t at = 8000 * 3 / 2; at < tone.size(); at += 8000 * 3 / 2)
        std::fill(tone.begin() + static_cast<std::ptrdiff_t>(at - 320),
                  tone.begin() + static_cast<std::ptrdiff_t>(at), std::int16_t{0});
    platform::WriteWav(farDir.file("tone.wav"), tone);
    std::size_t before =
        Count(s.sip.log(), std::string("location stored for ") + kSpecialist + " ");
    // Both ends run on this machine: the phone's media must not take the program's own port.
    std::vector<std::string> argv{SIPCALL_BINARY,
                                  "--server",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(s.sip.port()),
                                  "--rtp-port",
                                  std::to_string(FreePortPair()),
                                  "--user",
                                  kSpecialist,
                                  "--password",
                                  kSpecialistPassword,
                                  "--answer",
                                  "--wait",
                                  "60",
                                  "--talk",
                                  "60",
                                  "--codec",
                                  s.codec == 0 ? "gsm" : "pcma",
                                  "--play",
                                  farDir.file("tone.wav"),
                                  "--record",
                                  farDir.file("heard.wav")};
    if (floodPerMs > 0) argv.insert(argv.end(), {"--announce", "127.0.0.9"});
    Process far(argv, farDir.file("sipcall.log"));
    ASSERT_TRUE(PollFor(
        [&] {
            return Count(s.sip.log(), std::string("location stored for ") + kSpecialist + " ") >
                   before;
        },
        20s))
        << far.log() << s.sip.log();
    std::size_t heard = s.Speakers().size();
    const std::size_t logged = s.Log().size();
    const auto beforeCall = s.server ? Threads(s.proc.pid()) : std::map<std::string, ThreadWakes>();

    s.ClickPanel(0);
    s.ClickCallButton();
    // The stranger learns the program's audio port from its INVITE, as one on the signalling
    // path would, and floods it while the phone still rings.
    std::unique_ptr<StreamFlood> flood;
    std::uint16_t port = 0;
    if (floodPerMs > 0) {
        ASSERT_TRUE(PollFor(
            [&] {
                std::string trace = s.Log();
                auto at = trace.find("m=audio ", logged);
                if (at != std::string::npos)
                    port = static_cast<std::uint16_t>(std::atoi(trace.c_str() + at + 8));
                return port != 0;
            },
            30s))
            << far.log() << s.proc.log();
        flood = std::make_unique<StreamFlood>(port, floodPerMs);
    }
    const std::string artefact = std::string("kalvo3-calls-far-") + (s.server ? "server-" : "") +
                                 (floodPerMs > 0 ? "flood-" : "") + (s.codec == 0 ? "gsm" : "alaw");
    EXPECT_TRUE(PollFor([&] { return LoudSecondOf(s.Speakers(), 1000, 8000, heard); }, 30s))
        << "the far end's tone never reached the speakers at its level (speakers in "
        << KeepSpeakers(s, artefact) << ")\n"
        << far.log() << s.proc.log() << (s.server ? s.server->report() : "");
    if (s.server) {
        s.x.Screenshot(ArtefactDir() + "/" + artefact + ".png");
        SoundThreadsCalm(s, beforeCall);
        // The call plays and records on the server itself, not through ALSA's plugin.
        const std::string streams = s.server->streams();
        EXPECT_NE(streams.find("media.role = \"phone\""), std::string::npos) << streams;
        EXPECT_EQ(streams.find("ALSA plug-in"), std::string::npos) << streams;
    }
    // The program's audio socket takes the port it announces when it is free, as it is here:
    // otherwise the flood would miss it.
    if (flood) {
        EXPECT_TRUE(UdpPortHeld(port)) << "nothing listens on the announced port " << port;
    }

    s.ClickCallButton(); // hang up: BYE
    EXPECT_TRUE(s.Logged("SENDSTATISTIC")) << far.log();
    EXPECT_TRUE(s.Idle());
    far.wait(30s);
    if (flood) {
        const long sent = flood->Sent(), reached = flood->Heard();
        flood.reset();
        EXPECT_GT(sent, 1000L * floodPerMs) << "the flood ran for more than a second";
        EXPECT_EQ(reached, 0) << "the stranger heard us";
        EXPECT_EQ(StreamFlood::Played(s.Speakers(), heard), 0)
            << "the flood was played (speakers in " << KeepSpeakers(s, artefact) << ")";
    }

    // And the phone heard the program's microphone: the sound server's tone at its level, or
    // a whole second of the speech near its own level (its power is about 4600 RMS), not a
    // murmur.
    std::vector<std::int16_t> phone;
    ASSERT_TRUE(platform::ReadWav(farDir.file("heard.wav"), phone, nullptr)) << far.log();
    if (s.server) {
        EXPECT_TRUE(LoudSecondOf(phone, kMicTone, kMicLevel))
            << "the phone never heard the microphone's tone at its level (" << phone.size()
            << " samples heard)\n"
            << far.log() << s.server->report();
        return;
    }
    bool loud = false;
    for (std::size_t at = 0; at + 8000 <= phone.size() && !loud; at += 800) {
        double power = 0;
        for (std::size_t i = at; i < at + 8000; ++i)
            power += double(phone[i]) * phone[i];
        loud = std::sqrt(power / 8000) >= 2500;
    }
    EXPECT_TRUE(loud) << "the phone never heard the microphone at its level (" << phone.size()
                      << " samples heard)\n"
                      << far.log();
}

// Before any call on the sound server: the first playback device that the program's sound
// backend lists is a null device that it plays through ALSA, so that a call which plays on
// device 0 rather than the preferred one is heard by nobody; the preferred device is ALSA's
// default, the sound server's plugin, which the program plays on the server itself.
void FirstDeviceHearsNobody(Session& s) {
    auto env = s.SoundEnv();
    env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0"; // ALSA keeps its configuration
    Process check({SOUND_DEVICES_BINARY}, s.dir.file("devices.txt"), env);
    ASSERT_EQ(check.wait(30s), 0) << check.log();
    std::istringstream in(check.log());
    std::vector<std::vector<std::string>> listed;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');)
            fields.push_back(field);
        if (fields.size() >= 2) listed.push_back(fields);
    }
    ASSERT_GE(listed.size(), 3u) << check.log();
    EXPECT_EQ(listed.front(), (std::vector<std::string>{listed.front()[0], "NULL", "alsa"}))
        << check.log();
    EXPECT_EQ(listed.back(), (std::vector<std::string>{"preferred", "default"})) << check.log();
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        std::vector<std::string>{"default", "IOPLUG", "server"}),
              listed.end())
        << "ALSA's default device is not the sound server's plugin (libasound2-plugins), or the "
           "program does not play it on the server\n"
        << check.log();
}

// One program start for the cases of a codec, each case on the state the one before left;
// with a sound server, on the program's real sound backend.
void RunSession(int codec, const std::vector<std::pair<const char*, void (*)(Session&)>>& cases,
                bool soundServer = false) {
    std::string why;
    if (!HavePeers(why)) GTEST_SKIP() << why;
    std::unique_ptr<SoundServer> server;
    if (soundServer) {
        if (why = SoundServer::Missing(); !why.empty()) GTEST_SKIP() << why;
        server = std::make_unique<SoundServer>();
        ASSERT_TRUE(server->ready(30s, why)) << why;
        ASSERT_TRUE(server->speak(Tone(kVoice * 180, kMicTone, kMicLevel))) << server->report();
        ASSERT_TRUE(server->listen()) << server->report();
    }
    Session s(codec, server.get());
    ASSERT_TRUE(s.Start(why)) << why;
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        NextCase(s);
        if (testing::Test::HasFatalFailure()) return;
        run(s);
    }
}

void TalkGsm(Session& s) {
    TalkAndHangUp(s, "kalvo3-calls-talking-gsm.png");
}
void HearsFarEnd(Session& s) {
    CallFarEnd(s, 0);
}
void HearsNatPhoneBesideAFloodOf1PerMs(Session& s) {
    CallFarEnd(s, 1);
}
void HearsNatPhoneBesideAFloodOf10PerMs(Session& s) {
    CallFarEnd(s, 10);
}
void TalkALaw(Session& s) {
    TalkAndHangUp(s, "kalvo3-calls-talking-alaw.png");
}

} // namespace

TEST(ProgramCalls, GsmSession) {
    RunSession(0, {{"outgoing call, hang-up while talking", TalkGsm},
                   {"outgoing call to a phone that plays its own sound", HearsFarEnd},
                   {"hang-up while ringing", HangUpWhileRinging},
                   {"refused call", RefusedCall},
                   {"no specialist", NoSpecialist},
                   {"call record refused by the server", StatisticRefused},
                   {"incoming call answered", IncomingAnswered},
                   {"incoming call refused", IncomingRefused},
                   {"incoming call cancelled by the caller", IncomingCancelled},
                   {"services in another order after a new login", ServicesReordered}});
}

TEST(ProgramCalls, ALawSession) {
    RunSession(1, {{"outgoing call, hang-up while talking", TalkALaw},
                   {"outgoing call to a phone that plays its own sound", HearsFarEnd},
                   {"outgoing call to a phone behind a NAT while a stranger floods one stream "
                    "of 1 packet per ms",
                    HearsNatPhoneBesideAFloodOf1PerMs},
                   {"outgoing call to a phone behind a NAT while a stranger floods one stream "
                    "of 10 packets per ms",
                    HearsNatPhoneBesideAFloodOf10PerMs}});
}

// The real sound backend, no WAV files: the call is heard on the sound server's speaker sink
// and the phone hears the tone in its microphone.
TEST(ProgramCalls, GsmOnSoundServer) {
    RunSession(0,
               {{"the first device listed plays to nobody", FirstDeviceHearsNobody},
                {"outgoing call to a phone that plays its own sound", HearsFarEnd}},
               true);
}

TEST(ProgramCalls, ALawOnSoundServer) {
    RunSession(1,
               {{"the first device listed plays to nobody", FirstDeviceHearsNobody},
                {"outgoing call to a phone that plays its own sound", HearsFarEnd}},
               true);
}
