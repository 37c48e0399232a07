// sipcall: registers with a SIP server, places or takes one call and unregisters, printing
// every call step as "step csNAME". For tests and for trying the telephony without windows.
// Exit code 0 when the run went as asked, 1 otherwise.
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "telephony/UDP.h"

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "platform/WavePortAudio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform::literals;
using Clock = std::chrono::steady_clock;

namespace {

// Filled by Parse from the command line. A port of 0 means the port was not given, and Parse
// rejects it. talk and wait are in seconds.
struct Options {
    std::string server, user, password, call, serviceId, sipLog;
    int port = 0;
    bool answer = false, refuse = false;
    int talk = 5, wait = 30;
    // Audio on the WAV-file sound devices in real time.
    std::string codec, play, record;
    // Audio on the real sound devices instead, the preferred ones as the program picks them.
    bool sound = false;
    // The public address for the session description, and the RTP port it announces.
    std::string stunHost;
    // Read together with stunHost; an empty stunHost means no STUN request is made.
    int stunPort = 0;
    // An address to announce in place of our own, as a peer behind a NAT would.
    std::string announce;
    // The RTP client is constructed with this port, and SetLocal announces the RTP client's port.
    int rtpPort = kRTPPort;
};

// Passed to the codec's Listen together with the RTCP client when media starts.
constexpr unsigned kCodecEventMsg = 0x0400 + 3;

// Printed on standard output for --help, and on standard error after a parse error.
const char* const kUsage =
    "usage: sipcall --server HOST --port PORT --user NUMBER --password SECRET\n"
    "               [--call NUMBER --service-id ID] [--answer | --refuse]\n"
    "               [--talk SECONDS] [--wait SECONDS] [--codec gsm|pcma]\n"
    "               [--play IN.wav] [--record OUT.wav | --sound] [--rtp-port N]\n"
    "               [--stun HOST:PORT]"
    "               [--announce ADDRESS] [--sip-log FILE]\n"
    "With --stun the session description carries the address that the STUN server\n"
    "reports (printed as \"stun ADDRESS:PORT\"); --rtp-port (default 15654) is the port it\n"
    "announces and the RTP socket takes when it is free. --announce puts ADDRESS in the\n"
    "session description instead, while the audio still comes from this machine, as from a\n"
    "phone behind a NAT.\n"
    "Registers, then with --call dials NUMBER and talks --talk seconds (default 5) once\n"
    "answered; with --answer or --refuse waits up to --wait seconds (default 30) for an\n"
    "incoming call and, after one second of ringing, answers or refuses it. With --codec,\n"
    "--play or --record the call carries audio (GSM by default): the microphone is IN.wav\n"
    "(8 kHz 16-bit mono; silence after its end) and what is played goes to OUT.wav.\n"
    "With --sound the call plays and records on the real sound devices instead (the\n"
    "program's own backend and device choice, whatever KALVO_SOUND says), printed as\n"
    "\"sound out NAME\" and \"sound in NAME\". Unregisters and\n"
    "exits 0 when the run went as asked, 1 otherwise. Each call step is printed as\n"
    "\"step csNAME\". A lost connection to the SIP server is printed and ends the run.\n";

// Parses the whole string in base 10. An empty string, trailing characters ("12a") or a value
// outside lo..hi fails and leaves out unchanged. A value that overflows long is clamped by strtol
// and then fails the range check.
bool ToInt(const std::string& s, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != 0 || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// Every option is one row: its name, whether it takes a value, and what it does with it.
// Returns an error text, empty when the value is good.
struct OptionRow {
    const char* name;
    bool takesValue;
    // Stores the value into the options and returns an error text, which is empty when the value
    // is good.
    std::function<std::string(Options&, const std::string&)> apply;
};

// Built once, on the first call, as a function-local static.
const std::vector<OptionRow>& OptionTable() {
    static const std::vector<OptionRow> rows = {
        {"--server", true,
         [](Options& o, const std::string& v) {
             o.server = v;
             return std::string();
         }},
        {"--port", true,
         [](Options& o, const std::string& v) {
             // Both branches become std::string, because the empty-string branch fixes the type of
             // the conditional.
             return ToInt(v, 1, 65535, o.port) ? std::string() : "--port needs 1..65535";
         }},
        {"--user", true,
         [](Options& o, const std::string& v) {
             o.user = v;
             return std::string();
         }},
        {"--password", true,
         [](Options& o, const std::string& v) {
             o.password = v;
             return std::string();
         }},
        {"--call", true,
         [](Options& o, const std::string& v) {
             o.call = v;
             return std::string();
         }},
        {"--service-id", true,
         [](Options& o, const std::string& v) {
             o.serviceId = v;
             return std::string();
         }},
        {"--answer", false,
         [](Options& o, const std::string&) {
             o.answer = true;
             return std::string();
         }},
        {"--refuse", false,
         [](Options& o, const std::string&) {
             o.refuse = true;
             return std::string();
         }},
        {"--talk", true,
         [](Options& o, const std::string& v) {
             return ToInt(v, 0, 86400, o.talk) ? std::string() : "--talk needs seconds";
         }},
        {"--wait", true,
         [](Options& o, const std::string& v) {
             return ToInt(v, 0, 86400, o.wait) ? std::string() : "--wait needs seconds";
         }},
        {"--sip-log", true,
         [](Options& o, const std::string& v) {
             o.sipLog = v;
             return std::string();
         }},
        {"--codec", true,
         [](Options& o, const std::string& v) {
             if (v != "gsm" && v != "pcma") return std::string("--codec is gsm or pcma");
             o.codec = v;
             return std::string();
         }},
        {"--play", true,
         [](Options& o, const std::string& v) {
             o.play = v;
             return std::string();
         }},
        {"--record", true,
         [](Options& o, const std::string& v) {
             o.record = v;
             return std::string();
         }},
        {"--sound", false,
         [](Options& o, const std::string&) {
             o.sound = true;
             return std::string();
         }},
        {"--announce", true,
         [](Options& o, const std::string& v) {
             // The address is checked by resolving it here; if it does not resolve, it is rejected
             // before any network work starts.
             if (ResolveHost(v) == kNoAddress) return std::string("--announce needs an address");
             o.announce = v;
             return std::string();
         }},
        {"--rtp-port", true,
         [](Options& o, const std::string& v) {
             if (!ToInt(v, 1, 65535, o.rtpPort)) return std::string("--rtp-port needs 1..65535");
             return std::string();
         }},
        {"--stun", true,
         [](Options& o, const std::string& v) {
             // Splits at the last colon, so the host keeps any earlier colons. A colon in first
             // place, which means an empty host, and a missing or out-of-range port are both
             // rejected: "HOST:3478" gives host "HOST" and port 3478.
             auto colon = v.rfind(':');
             if (colon == std::string::npos || colon == 0 ||
                 !ToInt(v.substr(colon + 1), 1, 65535, o.stunPort))
                 return std::string("--stun needs HOST:PORT");
             o.stunHost = v.substr(0, colon);
             return std::string();
         }},
    };
    return rows;
}

// Returns nullopt with an empty error for --help, and with a message for any other failure.
// Options are applied in order, so a repeated option overwrites the earlier value. The rules that
// tie options together are checked only after every argument is read.
std::optional<Options> Parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            error = "";
            return std::nullopt;
        }
        const OptionRow* row = nullptr;
        // The table is searched in full, so if two rows shared a name, the last one would win.
        for (const auto& r : OptionTable())
            if (arg == r.name) row = &r;
        if (!row) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        std::string value;
        if (row->takesValue) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like: "--server --port"
            // sets the server to "--port".
            value = argv[++i];
        }
        error = row->apply(o, value);
        if (!error.empty()) return std::nullopt;
    }
    // The rules are tried in this order, and only the first one that fails is reported.
    if (o.server.empty() || o.port == 0 || o.user.empty() || o.password.empty())
        error = "--server, --port, --user and --password are required";
    else if (o.answer && o.refuse)
        error = "--answer and --refuse exclude each other";
    else if (!o.call.empty() && (o.answer || o.refuse))
        error = "--call and --answer/--refuse exclude each other";
    else if (o.call.empty() && !o.serviceId.empty())
        error = "--service-id goes with --call";
    else if (o.sound && (!o.play.empty() || !o.record.empty()))
        error = "--sound and --play/--record exclude each other";
    if (!error.empty()) return std::nullopt;
    return o;
}

// The SIP traffic, written as the program's log writes it.
class SipLog {
  public:
    // With an empty path no file is opened, and every Entry returns at once.
    explicit SipLog(const std::string& path) {
        if (!path.empty()) fOut.open(path, std::ios::binary | std::ios::trunc);
    }
    // True only when a file is open and one of its writes failed.
    bool Bad() const { return fOut.is_open() && !fOut.good(); }
    void Entry(std::string_view title, const std::string& text) {
        if (!fOut.is_open()) return;
        platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
        char stamp[32];
        // The stamp is day, month, four-digit year, then the time, from the platform clock's
        // decoded parts.
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%04d %02d:%02d:%02d", p.day, p.month, p.year,
                      p.hour, p.minute, p.second);
        fOut << stamp << ' ' << title << "\n\r" << text << "\r\n";
        // Flushed after every entry, so each entry reaches the file at once.
        fOut.flush();
    }

  private:
    std::ofstream fOut;
};

// The port and address of the peer's audio in its session description, read as the main
// window reads them: the first "m=audio " line's number and the first "c=IN IP4 " address.
bool MediaTarget(const std::string& sdp, std::string& address, std::uint16_t& port) {
    auto m = sdp.find("m=audio ");
    auto c = sdp.find("c=IN IP4 ");
    if (m == std::string::npos || c == std::string::npos) return false;
    unsigned long p = 0;
    // Reads the digits that follow "m=audio ": "m=audio 49170 RTP/AVP" gives 49170. No digits give
    // port 0.
    for (auto i = m + 8; i < sdp.size() && sdp[i] >= '0' && sdp[i] <= '9' && p <= 65535; ++i)
        p = p * 10 + static_cast<unsigned long>(sdp[i] - '0');
    port = static_cast<std::uint16_t>(p);
    // The address runs up to the next carriage return. Without one the address comes out empty,
    // yet the function still returns true.
    auto cr = sdp.find('\r', c);
    address = cr == std::string::npos ? std::string() : sdp.substr(c + 9, cr - c - 9);
    return true;
}

// Stands in for the main window towards the audio: captured buffers go to the codec, errors
// of the audio paths to standard error.
class AudioWindow : public platform::WaveWindow {
  public:
    // Null until StartCodec. Run clears it before destroying the codec, so no captured buffer
    // reaches a destroyed codec.
    TCodec* codec = nullptr;
    void WaveInData(platform::WaveIn& d, platform::WaveHeader& h) override {
        if (codec) codec->WaveInMessage(d, h);
    }
    void WindowMessage(unsigned, std::uintptr_t code, std::intptr_t value) override {
        // This one code and value pair is dropped silently. Play errors and other ceSent240 values
        // are printed, and all other codes are ignored.
        if (code == ceSent240 && value == 252) return;
        if (code == cePlayError || code == ceSent240)
            std::fprintf(stderr, "sipcall: audio event %u value %ld\n", static_cast<unsigned>(code),
                         static_cast<long>(value));
    }
};

class Driver {
  public:
    // Keeps a reference to the options, so they must outlive the Driver; main's options do.
    Driver(const Options& o, platform::EventLoop& loop) : fOpt(o), fLoop(loop), fLog(o.sipLog) {}

    int Run();

  private:
    void OnStep(TSIPClient& s);
    // Serves the loop until cond holds or the time runs out; false on time-out.
    bool Until(const std::function<bool()>& cond, Clock::duration limit);
    void Guard(const std::function<void()>& op);
    bool StartAudio();
    bool StartSoundDevices();
    void StartCodec();
    void MediaStart();
    void MediaStop();
    // Asks the STUN server and, as the main window does, puts the mapped address into the
    // session description.
    void LearnPublicAddress();

    const Options& fOpt;
    platform::EventLoop& fLoop;
    SipLog fLog;
    TSIPClient fSip;
    // Set by OnStep and by the error callback while the loop runs, and read by the conditions
    // handed to Until.
    bool fRinging = false, fOnline = false, fEnded = false, fFailed = false;
    bool fNoLine = false;
    bool fLost = false; // the SIP connection went away
    // When the incoming INVITE arrived; the one second of ringing is timed from it.
    Clock::time_point fRangAt{};
    // Call audio, when asked for.
    AudioWindow fWindow;
    std::unique_ptr<platform::WavFileSystem> fSound;
    // Uses fOpt during construction, which works only because fOpt is declared, and so
    // initialised, before this member.
    TRTPClient fRTP{static_cast<std::uint16_t>(fOpt.rtpPort)};
    // Holds a pointer to fRTP, which is declared before it.
    TRTCPClient fRTCP{&fRTP};
    std::unique_ptr<TCodec> fCodec;
    TSTUNClient fStun;
};

// With no audio option at all, no codec is made and the media callbacks stay unset, so the call
// carries signalling only.
bool Driver::StartAudio() {
    if (fOpt.codec.empty() && fOpt.play.empty() && fOpt.record.empty() && !fOpt.sound) return true;
    if (fOpt.sound) return StartSoundDevices();
    platform::WavFileConfig cfg;
    cfg.realTime = true;
    cfg.inputPath = fOpt.play;
    cfg.outputPath = fOpt.record;
    if (!fOpt.play.empty()) {
        std::vector<std::int16_t> probe;
        std::string why;
        // The input file is read here only to check it, so a bad file fails the run before
        // anything is registered.
        if (!platform::ReadWav(fOpt.play, probe, &why)) {
            std::fprintf(stderr, "sipcall: %s\n", why.c_str());
            return false;
        }
    }
    fSound = std::make_unique<platform::WavFileSystem>(cfg);
    // The WAV system is installed before the codec is made. Run removes it before fSound is
    // destroyed.
    platform::SetWaveSystem(fSound.get());
    StartCodec();
    return true;
}

bool Driver::StartSoundDevices() {
    // The backend the program itself starts with; the WAV files that KALVO_SOUND may name
    // are for the other mode.
    unsetenv("KALVO_SOUND");
    platform::UseRealSoundDevices();
    StartCodec();
    const auto& outs = fCodec->WaveOutList();
    const auto& ins = fCodec->WaveInList();
    const int out = fCodec->DevOut(), in = fCodec->DevIn();
    // Both the selected indices and the device lists are checked. A negative index or one past the
    // end of its list fails before any call is made.
    if (out < 0 || in < 0 || static_cast<std::size_t>(out) >= outs.size() ||
        static_cast<std::size_t>(in) >= ins.size()) {
        // The word says which side is missing: "sound" when both indices are negative, "playback"
        // when the output is, and "recording" otherwise, which includes an index past the end of
        // its list.
        std::fprintf(stderr, "sipcall: no %s device\n",
                     out < 0 && in < 0 ? "sound"
                     : out < 0         ? "playback"
                                       : "recording");
        return false;
    }
    std::printf("sound out %s\nsound in %s\n", outs[static_cast<std::size_t>(out)].c_str(),
                ins[static_cast<std::size_t>(in)].c_str());
    std::fflush(stdout);
    return true;
}

void Driver::StartCodec() {
    // Codec choice 1 stands for "pcma" and 0 for anything else, so GSM is the default. Every
    // SetLocal call passes the same number.
    fCodec = std::make_unique<TCodec>(&fWindow, fOpt.codec == "pcma" ? 1 : 0);
    fWindow.codec = fCodec.get();
    // The media callbacks are attached only here, so MediaStart and MediaStop never run without a
    // codec.
    fSip.OnStart = [this](TSIPClient&) { MediaStart(); };
    fSip.OnStop = [this](TSIPClient&) { MediaStop(); };
}

void Driver::MediaStart() {
    std::string address;
    std::uint16_t port = 0;
    // If the far end's description lacks an audio line or a connection line, no media is started.
    if (!MediaTarget(fSip.RemoteSDP(), address, port)) return;
    fRTCP.Start(fSip.UserID(), address, port);
    // Another phone on this machine (the program itself, by default) may hold the port that
    // the session description announced: the far end's audio would then go to it, not here.
    if (fRTP.LocalPort() != fRTP.Port())
        std::fprintf(stderr, "sipcall: RTP port %u is taken; choose another with --rtp-port\n",
                     static_cast<unsigned>(fRTP.Port()));
    fCodec->Listen(kCodecEventMsg, &fRTCP);
    // A microphone that cannot be opened is only reported; the call goes on.
    if (!fCodec->OpenIn()) std::fprintf(stderr, "sipcall: the microphone cannot be opened\n");
    fRTCP.Enter();
    // An outgoing call talks, and learns its peer's media, from the start of its media;
    // an incoming one from the answer.
    if (!fOpt.call.empty()) {
        // An incoming call opens sending and learning in Run, after AnswerCall.
        fCodec->SetSendOpen(true);
        fRTP.StartLearning();
    }
}

void Driver::MediaStop() {
    fRTCP.Leave();
    fCodec->Close();
}

// The callback captures the local `bound` by reference, so the callback is cleared before the
// function returns.
void Driver::LearnPublicAddress() {
    bool bound = false;
    fStun.SetOnBind([&](TSTUNClient* s) {
        // The description gets the mapped address with the RTP client's port. The printed port is
        // the one the STUN server reports, which may differ.
        fSip.SetLocal(AddressToText(s->Address()), fRTP.Port(), fOpt.codec == "pcma" ? 1 : 0);
        std::printf("stun %s:%u\n", AddressToText(s->Address()).c_str(),
                    static_cast<unsigned>(s->Port()));
        std::fflush(stdout);
        bound = true;
    });
    Guard([&] { fStun.Request(fOpt.stunHost, static_cast<std::uint16_t>(fOpt.stunPort)); });
    // The asking ends by itself on its schedule when nobody answers.
    Until([&] { return bound || fStun.Idle(); }, std::chrono::seconds(15));
    if (!bound) std::fprintf(stderr, "sipcall: no STUN answer, keeping the local address\n");
    fStun.SetOnBind(nullptr);
}

// Only SilentAbort is caught. It sets fNoLine, which makes every later Until return at once; any
// other exception propagates.
void Driver::Guard(const std::function<void()>& op) {
    try {
        op();
    } catch (const platform::SilentAbort&) {
        std::fprintf(stderr, "sipcall: SIP error %d\n", static_cast<int>(fSip.Error()));
        fNoLine = true;
    }
}

bool Driver::Until(const std::function<bool()>& cond, Clock::duration limit) {
    // The loop sleeps until a task comes or the time is up; every change that cond or a lost
    // line depends on arrives as a task.
    fLoop.runUntil([&] { return fNoLine || cond(); }, Clock::now() + limit);
    // The loop stops early on fNoLine, but the result is cond() alone, so a lost line reads as a
    // time-out unless the condition already holds. A limit that is already past returns without
    // waiting.
    return cond();
}

void Driver::OnStep(TSIPClient& s) {
    // Every step is printed before it is handled, and flushed so that a process reading the output
    // sees it at once.
    std::printf("step %s\n", SIPStepName(s.Step()));
    std::fflush(stdout);
    switch (s.Step()) {
    case csRECVINVITE:
        fRinging = true;
        fRangAt = Clock::now();
        break;
    case csONLINE:
        fOnline = true;
        break;
    case csRECVBYE:
        fEnded = true;
        break;
    case csUNAVAILABLE:
        // As the main window does: a refused call falls back to the registered state.
        fFailed = true;
        // Cancel brings the client back to the registered state.
        fSip.Cancel();
        break;
    case csRECVCANCEL:
        fFailed = true;
        fSip.Cancel();
        break;
    case csWRONG:
    case csERROR:
    case csCANCELED:
        fFailed = true;
        break;
    case csREGISTERED:
        // Before the call is online, this is the registration itself and is ignored.
        if (fOnline) fEnded = true; // the 200 to our BYE
        break;
    default:
        break;
    }
}

// Order of the run: callbacks, server lookup, audio, local address, optional STUN, registration,
// optional announced address, the call or the wait for one, then unregistration, closing and audio
// teardown.
int Driver::Run() {
    fSip.OnStep = [this](TSIPClient& s) { OnStep(s); };
    fSip.OnError = [this](TSIPClient& s) {
        std::fprintf(stderr, "sipcall: connection to the SIP server lost (error %d)\n",
                     static_cast<int>(s.Error()));
        // The lost connection also marks the run failed and ends every wait.
        fLost = fNoLine = fFailed = true;
    };
    fSip.OnSend = [this](TSIPClient& s) { fLog.Entry("ЗАПРОС КЛИЕНТА"_cp, s.Send()); };
    fSip.OnRecv = [this](TSIPClient& s) { fLog.Entry("ОТВЕТ СЕРВЕРА"_cp, s.Head()); };
    fSip.SetServerPort(static_cast<std::uint16_t>(fOpt.port));
    std::uint32_t server = ResolveHost(fOpt.server);
    if (server == kNoAddress) {
        std::fprintf(stderr, "sipcall: cannot resolve %s\n", fOpt.server.c_str());
        return 1;
    }
    if (!StartAudio()) return 1;
    // The local address is the one this machine uses towards the server.
    fSip.SetLocal(AddressToText(GetLocalIP(server)), fRTP.Port(), fOpt.codec == "pcma" ? 1 : 0);
    if (!fOpt.stunHost.empty()) LearnPublicAddress();

    bool ok = false;
    Guard([&] { fSip.Login(fOpt.user, fOpt.server, fOpt.user, fOpt.password); });
    // Fails on a time-out as well as on a failed step. The client is then closed without a logout.
    if (!Until([&] { return fSip.Step() == csREGISTERED || fFailed; }, std::chrono::seconds(10)) ||
        fFailed) {
        std::fprintf(stderr, "sipcall: not registered\n");
        Guard([&] { fSip.Close(); });
        return 1;
    }
    // Set only after registration, so the announced address is used from this point on.
    if (!fOpt.announce.empty())
        fSip.SetLocal(fOpt.announce, fRTP.Port(), fOpt.codec == "pcma" ? 1 : 0);

    if (!fOpt.call.empty()) {
        fSip.SetXServiceID(fOpt.serviceId);
        Guard([&] { fSip.Dial(fOpt.call); });
        // Counts as answered only if the online step came within the wait. A failure before it
        // leaves answered false.
        bool answered =
            Until([&] { return fOnline || fFailed; }, std::chrono::seconds(fOpt.wait)) && fOnline;
        if (answered) {
            // The talk time is counted from the answer.
            auto talkEnd = Clock::now() + std::chrono::seconds(fOpt.talk);
            Until([&] { return fEnded; }, talkEnd - Clock::now());
            if (!fEnded) {
                // Waits up to 5 seconds for the registered step that sets fEnded.
                Guard([&] { fSip.Cancel(); }); // BYE
                Until([&] { return fEnded; }, std::chrono::seconds(5));
            }
            // Succeeds whether the far end hung up first or our BYE was confirmed.
            ok = fEnded;
        } else {
            // Runs only on a time-out without failure; a refusal has already fallen back through
            // OnStep.
            if (!fFailed) {
                std::fprintf(stderr, "sipcall: no answer within %d s\n", fOpt.wait);
                Guard([&] { fSip.Cancel(); }); // CANCEL, or a CANCEL at the first reply
                Until([&] { return fSip.Step() == csCANCELED; }, std::chrono::seconds(5));
                // Then waits up to 10 seconds more for the abandoned call to close.
                Until([&] { return !fSip.AbandonedCallOpen(); }, std::chrono::seconds(10));
            }
            Until([&] { return fSip.Step() == csREGISTERED || fSip.Step() == csCANCELED; },
                  std::chrono::seconds(2));
        }
    } else if (fOpt.answer || fOpt.refuse) {
        // Incoming calls are accepted only after this flag is set.
        fSip.SetAccept(true);
        if (!Until([&] { return fRinging; }, std::chrono::seconds(fOpt.wait))) {
            std::fprintf(stderr, "sipcall: no call within %d s\n", fOpt.wait);
        } else {
            // A second of ringing, as a person would take, so that a caller may still cancel.
            Until([&] { return fFailed; }, fRangAt + std::chrono::seconds(1) - Clock::now());
            if (fFailed) {
                std::fprintf(stderr, "sipcall: the caller cancelled\n");
            } else if (fOpt.refuse) {
                Guard([&] { fSip.RefuseCall(); });
                // Succeeds only if the line is still up and the client is back in the registered
                // state right after RefuseCall returns.
                ok = !fNoLine && fSip.Step() == csREGISTERED;
            } else {
                Guard([&] { fSip.AnswerCall(); });
                // fCodec is null when the run carries no audio.
                if (fCodec) fCodec->SetSendOpen(true);
                fRTP.StartLearning();
                // Checked at once after AnswerCall returns, with no wait. If the call is not
                // online by then, ok stays false.
                if (fOnline) {
                    auto talkEnd = Clock::now() + std::chrono::seconds(fOpt.talk);
                    Until([&] { return fEnded; }, talkEnd - Clock::now());
                    if (!fEnded) {
                        Guard([&] { fSip.Cancel(); }); // the session's BYE
                        Until([&] { return fEnded; }, std::chrono::seconds(5));
                    }
                    ok = fEnded;
                }
            }
        }
    } else {
        // With neither a call nor an answer asked for, registering alone is the run.
        ok = true;
    }

    // Unregister, and wait for the server to confirm it; with the connection gone there is
    // nobody to tell.
    if (fLost) {
        // With the connection gone there is no unregistration, and the run counts as failed.
        ok = false;
    } else {
        // A call still open is ended first, then the logout is confirmed by the step returning to
        // csNONE.
        if (fSip.Step() != csREGISTERED) Guard([&] { fSip.Cancel(); });
        Guard([&] { fSip.Logout(); });
        if (!Until([&] { return fSip.Step() == csNONE; }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "sipcall: unregistration not confirmed\n");
            ok = false;
        }
    }
    // Closed on every path, after the lost-connection branch as well.
    Guard([&] { fSip.Close(); });
    // Teardown order matters: the codec is closed, the window stops forwarding to it, the codec is
    // destroyed, and the wave system is removed before the object behind it goes.
    if (fCodec) {
        fCodec->Close();
        fWindow.codec = nullptr;
        fCodec.reset();
        platform::SetWaveSystem(nullptr);
        fSound.reset();
    }
    // A failed write to the SIP log fails an otherwise good run.
    if (fLog.Bad()) {
        std::fprintf(stderr, "sipcall: cannot write %s\n", fOpt.sipLog.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    auto opt = Parse(argc, argv, error);
    if (!opt) {
        if (error.empty()) {
            // Help goes to standard output and exits 0; errors exit 1.
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "sipcall: %s\n%s", error.c_str(), kUsage);
        return 1;
    }
    platform::EventLoop loop;
    // The loop becomes the main thread before the Driver and its clients are built, and stays so
    // until they are gone.
    loop.adoptCurrentThread();
    platform::SetMainThread(&loop);
    int rc = 1;
    {
        // The inner scope destroys the Driver before the loop shuts down.
        Driver d(*opt, loop);
        rc = d.Run();
    }
    loop.shutdown();
    platform::SetMainThread(nullptr);
    return rc;
}
