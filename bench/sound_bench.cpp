// A call's cost on a sound server, ours beside baresip's: every phone here plays and records
// on ALSA's default device, which leads to a PulseAudio server of the benchmark's own, as on a
// desktop; baresip reaches it through ALSA's pulse plugin, our phones on the server itself. baresip is pinned: the alsa module on "default"
// both ways, no alert stream, GSM only in 20 ms packets at 8 kHz, answering by itself.
//
// Measured in the same window of each call, from the kernel's account of every thread
// (schedstat, exact, not the 10 ms ticks), the median of the runs:
//  - the console driver (sipcall --sound) in a call with baresip through kamailio;
//  - two baresips in the same kind of call: the sound server's baseline;
//  - the whole program on a display of its own, logged in to the stand-in service and
//    calling its specialist, which is baresip here, by a user's clicks as the end-to-end
//    tests make them.
// For each: CPU seconds per second of call, and the voluntary wakeups per second of the
// sound threads (those the program names "kalvo-...", libpulse's and the ALSA pulse
// plugin's, and, in a program that names none, the unnamed threads that came with the call
// other than the one waiting for its network packets); the sound server's CPU and wakeups.
// Then the round trip against sipp echoing the call: tone bursts played into the microphone's
// sink, heard back on the speaker's, both recorded by one client of the server; baresip's
// beside it as a yardstick. And in such calls, what a stall of the phone costs the speaker:
// stopped (SIGSTOP) for 40 ms, or 60, now and then, while noise plays into the microphone's
// sink, the longest gap in the speaker's sound after each stall, median and worst.
//
// Goals: the driver's CPU at most 1.0 of baresip's and the program's at most 1.2; the sound
// threads' wakeups at most 1.1 of baresip's; a stall costs the speaker at most its own length,
// the sound going on after it; the sound server's cost and the round trip (at most 20 ms
// longer) against an earlier run of this benchmark saved with --save and named with --against.
//
//   sound_bench [--seconds N] [--runs N] [--save FILE] [--against FILE] [--no-program]
//     --seconds  the window of each call (default 20)      --runs  calls of each kind (5)
//     --save     keeps the figures in FILE                 --against  compares with such a FILE
//     --no-program  leaves the whole program out
#include "ProgramRun.h"
#include "PulseServer.h"
#include "platform/WaveFile.h"

#include <dlfcn.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using bench::ThreadCounts;

constexpr int kSettle = 3; // seconds of call before a window opens

// ---- a window of measurement -------------------------------------------------------------

struct ThreadRow {
    int tid = 0;
    std::string name;
    double cpu = 0, wakeups = 0; // per second
    bool sound = false;
    bool born = false; // in the window
};

struct Figures {
    double cpu = 0;          // CPU seconds per second, all threads
    double soundWakeups = 0; // voluntary wakeups per second, the sound threads summed
    double wakeups = 0;      // voluntary wakeups per second, all threads
    double mainCpu = 0, mainWakeups = 0;
    double netWakeups = 0; // of the threads that wait for packets
    std::vector<ThreadRow> threads;
};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Whether a thread of pid plays or records: see the top of the file. before holds the
// threads from before the call, when known; net those seen waiting for network packets. An
// unnamed thread that never woke in a call is no sound thread (the device watch, a worker).
bool SoundThread(pid_t pid, int tid, const std::string& name, const std::string& mainName,
                 const std::map<int, ThreadCounts>* before, const std::set<int>& net, bool woke) {
    if (tid == pid || net.count(tid)) return false;
    if (StartsWith(name, "kalvo-") || name == "threaded-ml") return true;
    if (name != mainName || !woke) return false;
    return !before || !before->count(tid);
}

struct Watched {
    pid_t pid = -1;
    const std::map<int, ThreadCounts>* before = nullptr;
    Figures* out = nullptr;
};

// Measures the processes over the same window of the given length. A thread born in the
// window counts from its start; one that ends in it is lost with its account.
void Window(const std::vector<Watched>& procs, int seconds) {
    std::vector<std::map<int, ThreadCounts>> first;
    for (const auto& p : procs)
        first.push_back(bench::Threads(p.pid));
    auto start = steady_clock::now();
    // Which threads wait for packets: a few looks at what each is blocked in.
    std::vector<std::set<int>> net(procs.size());
    const auto end = start + std::chrono::seconds(seconds);
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 100 * look + 50));
        for (std::size_t i = 0; i < procs.size(); ++i)
            for (const auto& [tid, c] : bench::Threads(procs[i].pid)) {
                std::string path =
                    "/proc/" + std::to_string(procs[i].pid) + "/task/" + std::to_string(tid);
                long call = std::atol(bench::ReadText(path + "/syscall").c_str());
                if (call == SYS_recvfrom || call == SYS_recvmsg || call == SYS_recvmmsg)
                    net[i].insert(tid);
            }
    }
    std::this_thread::sleep_until(end);
    const double wall = duration<double>(steady_clock::now() - start).count();
    for (std::size_t i = 0; i < procs.size(); ++i) {
        auto last = bench::Threads(procs[i].pid);
        Figures& f = *procs[i].out;
        f = Figures{};
        const std::string mainName = last.count(procs[i].pid) ? last[procs[i].pid].name : "";
        for (const auto& [tid, now] : last) {
            auto was = first[i].find(tid);
            const ThreadCounts then = was == first[i].end() ? ThreadCounts{} : was->second;
            ThreadRow r;
            r.tid = tid;
            r.name = now.name;
            r.born = was == first[i].end();
            r.cpu = static_cast<double>(now.cpuNs - then.cpuNs) / 1e9 / wall;
            r.wakeups = static_cast<double>(now.voluntary - then.voluntary) / wall;
            r.sound = SoundThread(procs[i].pid, tid, now.name, mainName, procs[i].before, net[i],
                                  r.wakeups > 0);
            f.cpu += r.cpu;
            f.wakeups += r.wakeups;
            if (r.sound) f.soundWakeups += r.wakeups;
            if (net[i].count(tid)) f.netWakeups += r.wakeups;
            if (tid == procs[i].pid) f.mainCpu = r.cpu, f.mainWakeups = r.wakeups;
            f.threads.push_back(r);
        }
    }
}

// ---- the peers -----------------------------------------------------------------------------

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the file holds the text more than `had` times.
bool WaitFor(const std::string& path, const std::string& what, std::size_t had = 0,
             int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (Count(bench::ReadText(path), what) > had) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// Whether the child ended by itself within the time, and well.
bool EndedWell(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// baresip as pinned, in a folder of its own; account is its accounts line, less the media
// parameters.
void WriteBaresip(const std::string& dir, const std::string& account) {
    std::filesystem::create_directories(dir + "/sounds"); // no ring or alert files
    std::uint16_t rtp = bench::FreePort() & 0xFFF0;
    std::ofstream(dir + "/config") << "poll_method epoll\n"
                                      "net_interface 127.0.0.1\n"
                                      "sip_listen 127.0.0.1:"
                                   << bench::FreePort()
                                   << "\n"
                                      "sip_trans_def tcp\n"
                                      "audio_player alsa,default\n"
                                      "audio_source alsa,default\n"
                                      "ausrc_srate 8000\n"
                                      "auplay_srate 8000\n"
                                      "ausrc_channels 1\n"
                                      "auplay_channels 1\n"
                                      "ringback_disabled yes\n"
                                      "statmode_default off\n"
                                      "rtp_ports "
                                   << rtp << "-" << rtp + 9
                                   << "\n"
                                      "rtcp_mux no\n"
                                      "module_path /usr/lib/baresip/modules\n"
                                      "module gsm.so\n"
                                      "module alsa.so\n"
                                      "module account.so\n"
                                      "module menu.so\n";
    std::ofstream(dir + "/accounts") << account << ";audio_codecs=GSM;ptime=20\n";
    std::ofstream(dir + "/contacts");
}

std::vector<std::string> BaresipArgs(const std::string& dir) {
    return {"baresip", "-f", dir, "-p", dir + "/sounds"};
}

class Kamailio {
  public:
    explicit Kamailio(const std::string& dir) : fDir(dir), fPort(bench::FreePort()) {
        std::filesystem::create_directories(dir);
        std::string listen = "127.0.0.1:" + std::to_string(fPort);
        fPid = bench::Spawn({"kamailio", "-DD", "-E", "-f",
                             KALVO_SOURCE_DIR "/tests/fixtures/sip/kamailio.cfg", "-l",
                             "udp:" + listen, "-l", "tcp:" + listen, "-P", dir + "/kamailio.pid",
                             "-Y", dir, "-w", dir, "-m", "16", "-M", "4"},
                            Log(), {bench::PulseServer::Path()}, true);
    }
    ~Kamailio() { bench::Stop(fPid, true); }
    bool Ready() const {
        for (int i = 0; i < 100; ++i) {
            if (bench::Listening(fPort)) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return false;
    }
    std::uint16_t Port() const { return fPort; }
    std::string Log() const { return fDir + "/kamailio.log"; }
    std::string Registered(const std::string& user) const {
        return "location stored for " + user + " ";
    }

  private:
    std::string fDir;
    std::uint16_t fPort;
    pid_t fPid = -1;
};

// ---- the calls -----------------------------------------------------------------------------

// The console driver on the sound devices, calling number at the SIP server on port.
std::vector<std::string> Driver(std::uint16_t port, const std::string& user,
                                const std::string& number, int talk) {
    return {SIPCALL_BINARY,
            "--server",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--user",
            user,
            "--password",
            "secret",
            "--call",
            number,
            "--talk",
            std::to_string(talk),
            "--codec",
            "gsm",
            "--sound",
            "--rtp-port",
            std::to_string(bench::FreePort() & 0xFFFE)};
}

struct CallRun {
    bool ok = false;
    Figures near, far, server;
};

// A callee baresip registered at kamailio as user; its pid, -1 when it did not register.
pid_t Callee(const std::string& dir, const Kamailio& k, const std::string& user,
             const bench::PulseServer& pulse) {
    WriteBaresip(dir, "<sip:" + user + "@127.0.0.1:" + std::to_string(k.Port()) +
                          ";transport=tcp>;regint=600;answermode=auto");
    std::size_t had = Count(bench::ReadText(k.Log()), k.Registered(user));
    pid_t p = bench::Spawn(BaresipArgs(dir), dir + "/baresip.log", pulse.Env());
    if (p > 0 && WaitFor(k.Log(), k.Registered(user), had)) return p;
    std::fprintf(stderr, "baresip did not register: %s/baresip.log\n", dir.c_str());
    bench::Stop(p);
    return -1;
}

// The driver calls a baresip; both sides and the sound server are measured.
CallRun DriverCall(const std::string& dir, const Kamailio& k, bench::PulseServer& pulse, int run,
                   int seconds) {
    CallRun r;
    const std::string tag = dir + "/driver-" + std::to_string(run);
    const std::string user = std::to_string(3000 + run);
    pid_t callee = Callee(tag + "-callee", k, user, pulse);
    if (callee <= 0) return r;
    const std::string log = tag + ".log";
    pid_t driver =
        bench::Spawn(Driver(k.Port(), std::to_string(1000 + run), user, kSettle + seconds + 3), log,
                     pulse.Env());
    if (driver > 0 && WaitFor(log, "step csONLINE") &&
        WaitFor(tag + "-callee/baresip.log", "Call established")) {
        std::this_thread::sleep_for(std::chrono::seconds(kSettle));
        Window({{driver, nullptr, &r.near},
                {callee, nullptr, &r.far},
                {pulse.Pid(), nullptr, &r.server}},
               seconds);
        r.ok = EndedWell(driver, 30);
        if (!r.ok) std::fprintf(stderr, "the driver's call went wrong: %s\n", log.c_str());
    } else {
        std::fprintf(stderr, "the driver's call did not start: %s\n", log.c_str());
    }
    if (waitpid(driver, nullptr, WNOHANG) == 0) bench::Stop(driver);
    bench::Stop(callee);
    return r;
}

// Two baresips in a call, for the sound server's cost with the pinned phone at both ends.
CallRun BaresipCall(const std::string& dir, const Kamailio& k, bench::PulseServer& pulse, int run,
                    int seconds) {
    CallRun r;
    const std::string tag = dir + "/baseline-" + std::to_string(run);
    const std::string user = std::to_string(4000 + run);
    pid_t callee = Callee(tag + "-callee", k, user, pulse);
    if (callee <= 0) return r;
    const std::string port = std::to_string(k.Port());
    WriteBaresip(tag + "-caller", "<sip:" + std::to_string(5000 + run) + "@127.0.0.1:" + port +
                                      ";transport=tcp>;regint=0");
    auto args = BaresipArgs(tag + "-caller");
    args.insert(args.end(), {"-e", "/dial sip:" + user + "@127.0.0.1:" + port + ";transport=tcp"});
    pid_t caller = bench::Spawn(args, tag + "-caller/baresip.log", pulse.Env());
    if (caller > 0 && WaitFor(tag + "-caller/baresip.log", "Call established") &&
        WaitFor(tag + "-callee/baresip.log", "Call established")) {
        std::this_thread::sleep_for(std::chrono::seconds(kSettle));
        Window({{caller, nullptr, &r.near},
                {callee, nullptr, &r.far},
                {pulse.Pid(), nullptr, &r.server}},
               seconds);
        r.ok = waitpid(caller, nullptr, WNOHANG) == 0 && waitpid(callee, nullptr, WNOHANG) == 0;
    } else {
        std::fprintf(stderr, "the baresips' call did not start: %s-caller/baresip.log\n",
                     tag.c_str());
    }
    bench::Stop(caller);
    bench::Stop(callee);
    return r;
}

// The audio port that the program announces, and whether a UDP port is free on this machine.
constexpr int kRtpPort = 15654;
bool UdpFree(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return free;
}

// The whole program calls the stand-in's specialist, which is baresip: a stand-in build
// folder whose bin/sipcall starts baresip with the credentials the stand-in hands it.
std::string SpecialistBuild(const std::string& dir, const bench::PulseServer& pulse) {
    const std::string build = dir + "/specialist-build";
    std::filesystem::create_directories(build + "/bin");
    const std::string phone = dir + "/specialist";
    WriteBaresip(phone, "@ACCOUNT@");
    std::ofstream(build + "/bin/sipcall")
        << "#!/usr/bin/env bash\n"
           "# The stand-in's specialist as baresip, answering by itself.\n"
           "set -eu\n"
           "while [ $# -gt 0 ]; do\n"
           "  case $1 in\n"
           "  --port) port=$2; shift ;;\n"
           "  --user) user=$2; shift ;;\n"
           "  --password) password=$2; shift ;;\n"
           "  esac\n"
           "  shift\n"
           "done\n"
           "account=\"<sip:$user@127.0.0.1:$port;transport=tcp>;auth_pass=$password;"
           "regint=600;answermode=auto\"\n"
           "sed \"s|@ACCOUNT@|$account|\" '"
        << phone << "/accounts.in' >'" << phone
        << "/accounts'\n"
           "export PULSE_SERVER='unix:"
        << pulse.Socket() << "' HOME='" << pulse.Home()
        << "'\n"
           "exec baresip -f '"
        << phone << "' -p '" << phone << "/sounds'\n";
    std::filesystem::rename(phone + "/accounts", phone + "/accounts.in");
    chmod((build + "/bin/sipcall").c_str(), 0700);
    return build;
}

struct ProgramRunFigures {
    std::vector<CallRun> calls;
};

ProgramRunFigures ProgramCalls(const std::string& dir, bench::PulseServer& pulse, int runs,
                               int seconds) {
    ProgramRunFigures out;
    const std::string build = SpecialistBuild(dir, pulse);
    bench::ProgramRun run(dir + "/program", build, {"PULSE_SERVER=unix:" + pulse.Socket()});
    std::filesystem::create_directories(run.AppDir());
    std::filesystem::copy_file(pulse.Home() + "/.asoundrc", run.AppDir() + "/.asoundrc");
    if (!run.StartStandin() || !run.StartDisplay()) return out;
    const std::string specialist = run.StandinDir() + "/specialist.log";
    // The program takes the audio port it announces only when it is free: held by another
    // program (another copy under test on this machine), the far end's audio would go there.
    for (int i = 0; i < 120 && !(UdpFree(kRtpPort) && UdpFree(kRtpPort + 1)); ++i) {
        if (i == 0)
            std::fprintf(stderr,
                         "another program holds UDP port %d, which the program takes for "
                         "its audio: waiting for it\n",
                         kRtpPort);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!run.StartProgram()) return out;
    // Registered, as the demo account's agent; then the floating window.
    if (!WaitFor(run.StandinDir() + "/kamailio.log", "location stored for 123456 ", 0, 90)) {
        std::fprintf(stderr, "the program did not register: %s/program/kalvo3.log\n", dir.c_str());
        return out;
    }
    bench::XWindow floating, menu, main;
    if (!run.WaitWindow([](const bench::XWindow& w) { return w.width == 270 && w.height == 155; },
                        floating, 90)) {
        std::fprintf(stderr, "the program showed no floating window: %s/program/kalvo3.log\n",
                     dir.c_str());
        return out;
    }
    // Logged in and painted: the services menu lists what the login brought.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.Click(floating.x + 9 + 81 + 45, floating.y + 28 + 4 + 45);
    if (!run.WaitWindow(
            [&](const bench::XWindow& w) {
                return w.id != floating.id && w.width < 400 && w.height < 200;
            },
            menu)) {
        std::fprintf(stderr, "no services menu\n");
        return out;
    }
    run.Click(menu.x + menu.width / 2, menu.y + menu.height / 4);
    if (!run.WaitWindow([](const bench::XWindow& w) { return w.width >= 800; }, main)) {
        std::fprintf(stderr, "the main window did not show\n");
        return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < runs; ++i) {
        CallRun r;
        const std::size_t established = Count(bench::ReadText(specialist), "Call established");
        const std::size_t ended = Count(bench::ReadText(specialist), "terminated");
        auto before = bench::Threads(run.Program());
        run.Click(main.x + 150, main.y + 21 + 2 + 25);       // the first service's panel
        run.Click(main.x + 357 + 16 + 65, main.y + 72 + 22); // its call button
        pid_t phone = -1;
        if (WaitFor(specialist, "Call established", established)) {
            phone = std::atoi(bench::ReadText(run.StandinDir() + "/sipcall.pid").c_str());
            std::this_thread::sleep_for(std::chrono::seconds(kSettle));
            Window({{run.Program(), &before, &r.near},
                    {phone, nullptr, &r.far},
                    {pulse.Pid(), nullptr, &r.server}},
                   seconds);
            r.ok = run.ProgramRunning();
            // A call whose far end's audio went elsewhere is no call to measure.
            if (r.ok && r.near.netWakeups < 10) {
                std::fprintf(stderr, "no audio reached the program in its call %d\n", i + 1);
                r.ok = false;
            }
        } else {
            std::fprintf(stderr, "the program's call %d did not start: %s\n", i + 1,
                         specialist.c_str());
        }
        run.Click(main.x + 357 + 16 + 65, main.y + 72 + 22); // hang up
        if (!WaitFor(specialist, "terminated", ended)) {
            std::fprintf(stderr, "the program's call %d did not end\n", i + 1);
            r.ok = false;
        }
        out.calls.push_back(r);
        if (!r.ok) break;
        // The call record goes to the agent server, and the frames back to the idle view.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return out;
}

// ---- the round trip --------------------------------------------------------------------------

// libpulse's simple API, looked up at run time: only this measurement needs it, and the
// server's own package brings the library.
class PulseSimple {
  public:
    struct SampleSpec {
        int format;
        std::uint32_t rate;
        std::uint8_t channels;
    };
    struct BufferAttr {
        std::uint32_t maxlength, tlength, prebuf, minreq, fragsize;
    };
    using NewFn = void* (*)(const char*, const char*, int, const char*, const char*,
                            const SampleSpec*, const void*, const BufferAttr*, int*);
    using ReadFn = int (*)(void*, void*, std::size_t, int*);
    using FreeFn = void (*)(void*);

    PulseSimple() : fLib(dlopen("libpulse-simple.so.0", RTLD_NOW)) {
        if (!fLib) return;
        fNew = reinterpret_cast<NewFn>(dlsym(fLib, "pa_simple_new"));
        fRead = reinterpret_cast<ReadFn>(dlsym(fLib, "pa_simple_read"));
        fFree = reinterpret_cast<FreeFn>(dlsym(fLib, "pa_simple_free"));
    }
    ~PulseSimple() {
        if (fLib) dlclose(fLib);
    }
    bool ok() const { return fNew && fRead && fFree; }

    // Records a source at 8 kHz until stop; each 10 ms piece with the time it arrived.
    struct Recording {
        std::vector<std::int16_t> samples;
        std::vector<std::pair<std::size_t, steady_clock::time_point>> arrivals;
        bool ok = false;
        // When sample n was taken, as far as the arrivals tell: each piece arrives a little
        // after its last sample was taken, never before; the earliest says the most.
        double Seconds(std::size_t n) const {
            double offset = 1e18;
            for (const auto& [end, at] : arrivals)
                offset = std::min(offset, duration<double>(at.time_since_epoch()).count() -
                                              static_cast<double>(end) / 8000);
            return offset + static_cast<double>(n) / 8000;
        }
    };
    void Record(const std::string& server, const std::string& source, const std::atomic<bool>& stop,
                Recording& out) const {
        SampleSpec format{3 /* S16LE */, 8000, 1};
        BufferAttr attr{~0u, ~0u, ~0u, ~0u, 160};
        int error = 0;
        void* s = fNew(server.c_str(), "sound_bench", 2 /* record */, source.c_str(), "measure",
                       &format, nullptr, &attr, &error);
        if (!s) return;
        std::int16_t piece[80];
        while (!stop.load()) {
            if (fRead(s, piece, sizeof piece, &error) < 0) break;
            out.samples.insert(out.samples.end(), piece, piece + 80);
            out.arrivals.emplace_back(out.samples.size(), steady_clock::now());
        }
        fFree(s);
        out.ok = true;
    }

  private:
    void* fLib;
    NewFn fNew = nullptr;
    ReadFn fRead = nullptr;
    FreeFn fFree = nullptr;
};

constexpr std::size_t kBurstPeriod = 12000, kBurstLength = 640; // 1.5 s, 80 ms

std::vector<std::int16_t> Bursts(int count) {
    std::vector<std::int16_t> s(kBurstPeriod * static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::size_t at = i % kBurstPeriod;
        if (at < 2000 || at >= 2000 + kBurstLength) continue;
        double t = static_cast<double>(at - 2000);
        double ramp = std::min({1.0, t / 40, (static_cast<double>(kBurstLength) - t) / 40});
        s[i] = static_cast<std::int16_t>(12000 * ramp *
                                         std::sin(2 * std::numbers::pi * 1000 * t / 8000));
    }
    return s;
}

// Where bursts begin: the first 5 ms stretch above a murmur after at least 0.3 s of quiet,
// once the burst grows loud; a murmur that dies away again is no burst.
std::vector<std::size_t> Onsets(const std::vector<std::int16_t>& s) {
    std::vector<std::size_t> out;
    std::size_t quiet = 0;
    std::optional<std::size_t> rise;
    for (std::size_t at = 0; at + 40 <= s.size(); at += 40) {
        double sum = 0;
        for (std::size_t i = at; i < at + 40; ++i)
            sum += static_cast<double>(s[i]) * s[i];
        const double rms = std::sqrt(sum / 40);
        if (rms < 1000) {
            if (rise) quiet = 0;
            rise.reset();
            quiet += 40;
            continue;
        }
        if (!rise && quiet >= 2400) rise = at;
        if (!rise) {
            quiet = 0;
        } else if (rms > 2000) {
            out.push_back(*rise);
            rise.reset();
            quiet = 0;
        }
    }
    return out;
}

// Starts a phone that calls the SIP server on the port.
using Dial = std::function<std::vector<std::string>(std::uint16_t)>;

// A phone started by call(port) calls sipp, which echoes the call's RTP; established says, from
// its log, that the call is up. While it lasts, during(phone) runs with the microphone's and
// the speaker's sinks recorded by one client of the server, the recordings kept in dir for a
// look at a call that went wrong. False when the call did not start.
bool EchoCall(const std::string& dir, bench::PulseServer& pulse, const std::string& tag,
              int sippCalls, const Dial& call, const std::string& established,
              const std::function<void(pid_t)>& during, PulseSimple::Recording& mic,
              PulseSimple::Recording& speaker) {
    PulseSimple pa;
    if (!pa.ok()) {
        std::fprintf(stderr, "libpulse-simple.so.0 is missing: no echoed call\n");
        return false;
    }
    std::uint16_t port = bench::FreePort(), media = bench::FreePort() & 0xFFFE;
    pid_t sipp = bench::Spawn({"sipp", "-sf", KALVO_SOURCE_DIR "/tests/fixtures/sip/echo_call.xml",
                               "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                               std::to_string(sippCalls), "-mp", std::to_string(media), "-rtp_echo",
                               "-nostdin", "-timeout", "90s", "-timeout_error"},
                              dir + "/sipp-" + tag + ".log");
    for (int i = 0; i < 100 && !bench::Listening(port); ++i)
        std::this_thread::sleep_for(milliseconds(50));
    const std::string log = dir + "/" + tag + ".log";
    pid_t phone = bench::Spawn(call(port), log, pulse.Env());
    const bool up = phone > 0 && WaitFor(log, established);
    if (up) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::atomic<bool> stop{false};
        const std::string server = "unix:" + pulse.Socket();
        std::thread a([&] { pa.Record(server, "mic.monitor", stop, mic); });
        std::thread b([&] { pa.Record(server, "speaker.monitor", stop, speaker); });
        std::this_thread::sleep_for(milliseconds(500));
        during(phone);
        stop = true;
        a.join();
        b.join();
        platform::WriteWav(dir + "/" + tag + "-microphone.wav", mic.samples);
        platform::WriteWav(dir + "/" + tag + "-speaker.wav", speaker.samples);
    } else {
        std::fprintf(stderr, "the echoed call did not start: %s\n", log.c_str());
    }
    bench::Stop(phone);
    bench::Stop(sipp);
    return up;
}

// Round trips in milliseconds of an echoed call: tone bursts played into the microphone's
// sink, each matched with the first heard back.
std::vector<double> RoundTrips(const std::string& dir, bench::PulseServer& pulse,
                               const std::string& tag, int bursts, int sippCalls, const Dial& call,
                               const std::string& established) {
    std::vector<double> out;
    const std::string wav = dir + "/bursts.wav";
    platform::WriteWav(wav, Bursts(bursts));
    PulseSimple::Recording mic, speaker;
    if (!EchoCall(
            dir, pulse, tag, sippCalls, call, established,
            [&](pid_t) {
                pulse.Tool({"paplay", "-d", "mic", wav});
                std::this_thread::sleep_for(milliseconds(1500));
            },
            mic, speaker))
        return out;
    auto said = Onsets(mic.samples), heard = Onsets(speaker.samples);
    for (std::size_t s : said) {
        double at = mic.Seconds(s);
        for (std::size_t h : heard) {
            double delay = speaker.Seconds(h) - at;
            if (delay > 0 && delay < 1.2) {
                out.push_back(delay * 1000);
                break;
            }
        }
    }
    return out;
}

// The phones of the echoed calls, each calling sipp's port and talking for talk seconds: ours,
// and the pinned baresip in its folder phone.
Dial DriverToEcho(int talk) {
    return [talk](std::uint16_t port) { return Driver(port, "100200", "300400", talk); };
}
Dial BaresipToEcho(const std::string& phone, int talk) {
    WriteBaresip(phone, "<sip:100200@127.0.0.1;transport=tcp>;regint=0");
    return [phone, talk](std::uint16_t port) {
        auto args = BaresipArgs(phone);
        args.insert(args.end(),
                    {"-e", "/dial sip:300400@127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                     "-t", std::to_string(talk)});
        return args;
    };
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- stalls --------------------------------------------------------------------------------

// Each call stops the phone (SIGSTOP, all its threads) this many times for each length, by
// turns, a spacing apart; each stall's look at the speaker lasts a little less than half the
// spacing, and as long a look halfway between two stalls says what the call loses without one.
constexpr int kStallLengths[] = {40, 60}; // ms
constexpr int kStallsEach = 3;
constexpr double kStallSpacing = 4, kStallLook = 1.9, kStallSettle = 5; // s

// What the microphone hears meanwhile: noise, not a steady tone. A GSM decoder that loses a few
// frames of a steady tone lacks the history the encoder predicts from and plays the rest of it
// as a whisper, which would be counted against the stall; after noise, as after speech, the
// two agree again at once.
std::vector<std::int16_t> Noise(double seconds) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * 8000));
    std::uint32_t x = 12345;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<int>(x >> 18) - 8192);
    }
    return s;
}

// Per stall length in ms, 0 for the looks without a stall: the longest stretch of the speaker's
// sound lost in each look, and all it lost, in ms.
struct Gaps {
    std::map<int, std::vector<double>> longest, lost;
    void Add(const Gaps& g) {
        for (const auto& [ms, v] : g.longest)
            longest[ms].insert(longest[ms].end(), v.begin(), v.end());
        for (const auto& [ms, v] : g.lost)
            lost[ms].insert(lost[ms].end(), v.begin(), v.end());
    }
};

constexpr std::size_t kPiece = 40; // 5 ms

double Rms(const std::vector<std::int16_t>& s, std::size_t at) {
    double sum = 0;
    for (std::size_t i = at; i < at + kPiece; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / kPiece);
}

// The sound the recording lost in the look from `from` to `to` (seconds of the steady clock):
// 5 ms pieces far below the call's usual level. The longest run of them that begins in the
// look, to wherever it ends, and all of them in the look, in ms.
std::pair<double, double> Lost(const PulseSimple::Recording& r, double level, double from,
                               double to) {
    const double zero = r.Seconds(0);
    auto piece = [&](double t) {
        return std::min(r.samples.size() / kPiece,
                        static_cast<std::size_t>(std::max(0.0, (t - zero) * 8000)) / kPiece);
    };
    const std::size_t first = piece(from), last = piece(to), end = r.samples.size() / kPiece;
    std::size_t longest = 0, run = 0, all = 0;
    for (std::size_t p = first; p < end; ++p) {
        const bool lost = Rms(r.samples, p * kPiece) < level / 4;
        if (lost && p < last) ++all;
        if (lost) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
            if (p >= last) break;
        }
    }
    const double ms = 1000.0 * kPiece / 8000;
    return {static_cast<double>(longest) * ms, static_cast<double>(all) * ms};
}

// An echoed call whose phone is stalled now and then while noise plays into the microphone's
// sink; what the speaker lost after each stall and between them.
Gaps StallGaps(const std::string& dir, bench::PulseServer& pulse, const std::string& tag,
               int sippCalls, const Dial& call, const std::string& established) {
    Gaps out;
    constexpr int stalls = kStallsEach * static_cast<int>(std::size(kStallLengths));
    const std::string wav = dir + "/noise.wav";
    platform::WriteWav(wav, Noise(kStallSettle + stalls * kStallSpacing + 2));
    struct Stall {
        int ms;
        double at;
    };
    std::vector<Stall> done;
    PulseSimple::Recording mic, speaker;
    auto during = [&](pid_t phone) {
        pid_t player = bench::Spawn({"paplay", "-d", "mic", wav}, dir + "/" + tag + "-paplay.log",
                                    pulse.Env());
        const auto start = steady_clock::now();
        for (int i = 0; i < stalls; ++i) {
            const int ms = kStallLengths[i % std::size(kStallLengths)];
            std::this_thread::sleep_until(start +
                                          duration_cast<steady_clock::duration>(
                                              duration<double>(kStallSettle + i * kStallSpacing)));
            const auto stopped = steady_clock::now();
            if (kill(phone, SIGSTOP) != 0) break;
            std::this_thread::sleep_until(stopped + milliseconds(ms));
            kill(phone, SIGCONT);
            done.push_back({ms, duration<double>(stopped.time_since_epoch()).count()});
        }
        std::this_thread::sleep_for(milliseconds(static_cast<int>(kStallLook * 1000) + 300));
        bench::Stop(player);
    };
    if (!EchoCall(dir, pulse, tag, sippCalls, call, established, during, mic, speaker) ||
        done.empty() || speaker.samples.size() < kPiece)
        return out;
    // The call's usual level: the median piece from the first look on.
    const double zero = speaker.Seconds(0);
    std::vector<double> levels;
    for (std::size_t p = static_cast<std::size_t>(
                             std::max(0.0, (done.front().at - kStallSpacing / 2 - zero) * 8000)) /
                         kPiece;
         (p + 1) * kPiece <= speaker.samples.size(); ++p)
        levels.push_back(Rms(speaker.samples, p * kPiece));
    const double level = Median(levels);
    for (const auto& s : done) {
        // Its effect cannot come before it; the recording's clock may be a few ms off.
        auto [longest, lost] = Lost(speaker, level, s.at - 0.01, s.at + kStallLook);
        out.longest[s.ms].push_back(longest);
        out.lost[s.ms].push_back(lost);
        auto [calm, calmLost] =
            Lost(speaker, level, s.at - kStallSpacing / 2, s.at - kStallSpacing / 2 + kStallLook);
        out.longest[0].push_back(calm);
        out.lost[0].push_back(calmLost);
    }
    return out;
}

// ---- the report --------------------------------------------------------------------------

template <class Get> double MedianOf(const std::vector<CallRun>& runs, Get get) {
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.ok) v.push_back(get(r));
    return Median(v);
}

std::size_t Good(const std::vector<CallRun>& runs) {
    return static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [](const CallRun& r) { return r.ok; }));
}

void Row(const char* what, double cpu, double sound, double all) {
    if (sound < 0)
        std::printf("  %-30s %8.4f %10s %12.0f\n", what, cpu, "", all);
    else
        std::printf("  %-30s %8.4f %10.0f %12.0f\n", what, cpu, sound, all);
}

// The figures of one kind of call, medians over its good runs; saved under key.
void Rows(const char* title, const std::vector<CallRun>& runs, const char* nearName,
          const char* farName, std::map<std::string, double>& saved, const std::string& key) {
    std::printf("%s (%zu of %zu runs)\n", title, Good(runs), runs.size());
    auto put = [&](const std::string& k, double v) {
        saved[key + "." + k] = v;
        return v;
    };
    Row(nearName, put("near.cpu", MedianOf(runs, [](auto& r) { return r.near.cpu; })),
        put("near.sound", MedianOf(runs, [](auto& r) { return r.near.soundWakeups; })),
        put("near.wakeups", MedianOf(runs, [](auto& r) { return r.near.wakeups; })));
    if (key == "program")
        Row("  of it its main (GUI) thread", MedianOf(runs, [](auto& r) { return r.near.mainCpu; }),
            -1, MedianOf(runs, [](auto& r) { return r.near.mainWakeups; }));
    Row(farName, put("far.cpu", MedianOf(runs, [](auto& r) { return r.far.cpu; })),
        put("far.sound", MedianOf(runs, [](auto& r) { return r.far.soundWakeups; })),
        put("far.wakeups", MedianOf(runs, [](auto& r) { return r.far.wakeups; })));
    Row("the sound server", put("server.cpu", MedianOf(runs, [](auto& r) { return r.server.cpu; })),
        -1, put("server.wakeups", MedianOf(runs, [](auto& r) { return r.server.wakeups; })));
}

// The threads of the first good run, for a look at what was counted as sound.
void Threads(const char* who, const std::vector<CallRun>& runs, bool near) {
    for (const auto& r : runs) {
        if (!r.ok) continue;
        std::printf("  %s:\n", who);
        for (const auto& t : (near ? r.near : r.far).threads)
            if (t.cpu >= 0.0005 || t.wakeups >= 1 || t.sound)
                std::printf("    %-16s %-8d cpu %7.4f  wakeups %6.0f /s%s%s\n", t.name.c_str(),
                            t.tid, t.cpu, t.wakeups, t.sound ? "  sound" : "",
                            t.born ? "  (born in the window)" : "");
        return;
    }
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

std::map<std::string, double> Load(const std::string& path) {
    std::map<std::string, double> m;
    std::istringstream in(bench::ReadText(path));
    std::string k;
    double v;
    while (in >> k >> v)
        m[k] = v;
    return m;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20, runs = 5;
    std::string save, against;
    bool program = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--seconds" && more)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && more)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--save" && more)
            save = argv[++i];
        else if (a == "--against" && more)
            against = argv[++i];
        else if (a == "--no-program")
            program = false;
        else {
            std::fprintf(stderr, "usage: sound_bench [--seconds N] [--runs N] [--save FILE] "
                                 "[--against FILE] [--no-program]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/kalvo-soundbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    bench::PulseServer pulse(dir + "/pulse");
    if (!pulse.Ready()) {
        std::fprintf(stderr, "the sound server did not start: %s/pulse/pulseaudio.log\n",
                     dir.c_str());
        return 1;
    }
    Kamailio kamailio(dir + "/kamailio");
    if (!kamailio.Ready()) {
        std::fprintf(stderr, "kamailio did not start: %s\n", kamailio.Log().c_str());
        return 1;
    }

    // Ours and the baseline by turns, so that a busy spell of the machine hits both.
    std::vector<CallRun> driver, baseline, calls;
    for (int i = 0; i < runs; ++i) {
        driver.push_back(DriverCall(dir, kamailio, pulse, i, seconds));
        baseline.push_back(BaresipCall(dir, kamailio, pulse, i, seconds));
    }
    const int bursts = 6;
    const int talk = 1 + 1 + bursts * 3 / 2 + 4;
    std::vector<double> oursRt, theirsRt;
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        auto ours = RoundTrips(dir, pulse, "echo-driver-" + n, bursts, 2, DriverToEcho(talk),
                               "step csONLINE");
        oursRt.insert(oursRt.end(), ours.begin(), ours.end());
        auto theirs =
            RoundTrips(dir, pulse, "echo-baresip-" + n, bursts, 1,
                       BaresipToEcho(dir + "/echo-baresip-" + n, talk), "Call established");
        theirsRt.insert(theirsRt.end(), theirs.begin(), theirs.end());
    }
    constexpr int stallTalk =
        1 + 1 + static_cast<int>(kStallSettle) +
        kStallsEach * static_cast<int>(std::size(kStallLengths)) * static_cast<int>(kStallSpacing) +
        4;
    Gaps oursStalls, theirsStalls;
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        oursStalls.Add(StallGaps(dir, pulse, "stall-driver-" + n, 2, DriverToEcho(stallTalk),
                                 "step csONLINE"));
        theirsStalls.Add(StallGaps(dir, pulse, "stall-baresip-" + n, 1,
                                   BaresipToEcho(dir + "/stall-baresip-" + n, stallTalk),
                                   "Call established"));
    }
    if (program) calls = ProgramCalls(dir, pulse, runs, seconds).calls;

    std::map<std::string, double> saved;
    std::printf("A GSM call on a PulseAudio server of its own, %d s windows, medians (logs in "
                "%s)\n",
                seconds, dir.c_str());
    std::printf("  %-30s %8s %10s %12s\n", "", "cpu s/s", "sound", "all wakeups/s");
    Rows("sipcall --sound calls baresip", driver, "sipcall", "baresip (far end)", saved, "driver");
    Rows("baresip calls baresip (the baseline)", baseline, "baresip (caller)", "baresip (callee)",
         saved, "baseline");
    if (program)
        Rows("the program calls the stand-in's specialist, baresip", calls, "kalvo3",
             "baresip (far end)", saved, "program");
    saved["roundtrip.driver"] = Median(oursRt);
    saved["roundtrip.baresip"] = Median(theirsRt);
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[64] = "none";
        if (!v.empty())
            std::snprintf(text, sizeof text, "%.0f ms (%.0f-%.0f, %zu bursts)", Median(v),
                          v.front(), v.back(), v.size());
        return std::string(text);
    };
    std::printf("round trip against sipp's echo, microphone to speaker: sipcall %s, baresip %s\n",
                spread(oursRt).c_str(), spread(theirsRt).c_str());
    std::printf("stalls of the phone (SIGSTOP) in a call with sipp's echo, noise into the "
                "microphone: the longest gap in the speaker's sound after each (all it lost in "
                "%.1f s)\n",
                kStallLook);
    auto gaps = [&](Gaps g, int ms, const std::string& key) {
        const std::vector<double>& v = g.longest[ms];
        const std::vector<double>& all = g.lost[ms];
        saved[key + ".gap"] = Median(v);
        saved[key + ".worst"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        saved[key + ".lost"] = Median(all);
        char text[96];
        std::snprintf(text, sizeof text, "median %.0f ms, worst %.0f ms (%.0f ms, %zu %s)",
                      saved[key + ".gap"], saved[key + ".worst"], saved[key + ".lost"], v.size(),
                      ms ? "stalls" : "looks");
        return std::string(text);
    };
    for (int ms : kStallLengths) {
        const std::string key = "stall" + std::to_string(ms);
        const std::string ours = gaps(oursStalls, ms, key + ".driver");
        std::printf("  stall %d ms: output gap %s (goal <= %d); baresip %s\n", ms, ours.c_str(), ms,
                    gaps(theirsStalls, ms, key + ".baresip").c_str());
    }
    {
        const std::string ours = gaps(oursStalls, 0, "nostall.driver");
        std::printf("  no stall: output gap %s; baresip %s\n", ours.c_str(),
                    gaps(theirsStalls, 0, "nostall.baresip").c_str());
    }
    std::printf("threads of the first good run (sound: counted as sound threads)\n");
    Threads("sipcall", driver, true);
    Threads("baresip", driver, false);
    if (program) Threads("kalvo3", calls, true);

    auto s = [&](const std::string& k) { return saved[k]; };
    std::printf("sipcall / baresip: cpu %.2f (goal <= 1.00)   sound wakeups %.2f (goal <= 1.10)\n",
                Ratio(s("driver.near.cpu"), s("driver.far.cpu")),
                Ratio(s("driver.near.sound"), s("driver.far.sound")));
    if (program)
        std::printf("kalvo3 / baresip: cpu %.2f (goal <= 1.20)   sound wakeups %.2f (goal <= "
                    "1.10)\n",
                    Ratio(s("program.near.cpu"), s("program.far.cpu")),
                    Ratio(s("program.near.sound"), s("program.far.sound")));
    std::printf("sound server, our call / two baresips: cpu %.2f   wakeups %.2f\n",
                Ratio(s("driver.server.cpu"), s("baseline.server.cpu")),
                Ratio(s("driver.server.wakeups"), s("baseline.server.wakeups")));
    if (!against.empty()) {
        auto then = Load(against);
        std::printf("against %s:\n", against.c_str());
        std::printf("  sound server in our call: cpu %.4f then %.4f, wakeups %.0f then %.0f "
                    "(goal: no higher)\n",
                    s("driver.server.cpu"), then["driver.server.cpu"], s("driver.server.wakeups"),
                    then["driver.server.wakeups"]);
        if (program)
            std::printf("  sound server in the program's call: cpu %.4f then %.4f, wakeups %.0f "
                        "then %.0f (goal: no higher)\n",
                        s("program.server.cpu"), then["program.server.cpu"],
                        s("program.server.wakeups"), then["program.server.wakeups"]);
        std::printf("  round trip: %.0f ms then %.0f ms, %+.0f ms (goal <= +20)\n",
                    s("roundtrip.driver"), then["roundtrip.driver"],
                    s("roundtrip.driver") - then["roundtrip.driver"]);
        for (int ms : kStallLengths) {
            const std::string key = "stall" + std::to_string(ms) + ".driver.";
            std::printf("  stall %d ms: output gap median %.0f ms then %.0f ms, worst %.0f ms then "
                        "%.0f ms (goal <= %d)\n",
                        ms, s(key + "gap"), then[key + "gap"], s(key + "worst"),
                        then[key + "worst"], ms);
        }
    }
    if (!save.empty()) {
        std::ofstream out(save);
        for (const auto& [k, v] : saved)
            out << k << ' ' << v << '\n';
    }
    return 0;
}
