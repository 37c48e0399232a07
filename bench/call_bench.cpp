// A whole call's cost, ours beside baresip's in one run: each places a 14 s GSM call over TCP
// to sipp, which echoes the call's RTP; each takes its microphone from the same WAV file and
// throws away what it hears. Printed per program: CPU seconds (user + system), peak RSS and
// context switches from the kernel's account of the finished process, and system calls per
// second from a second run under strace; then our figures over baresip's.
// Goals: CPU at most 0.8 of baresip's, peak RSS at most 0.7, system calls per second at most
// baresip's.
#include "BenchProcess.h"
#include "platform/WaveFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
constexpr int kTalkSeconds = 14;

struct Usage {
    double cpu = 0, wall = 0;
    long rssKiB = 0, switches = 0;
    int status = -1;
};

Usage Wait(pid_t pid, steady_clock::time_point started) {
    Usage u;
    rusage ru{};
    if (wait4(pid, &u.status, 0, &ru) != pid) return u;
    u.wall = duration<double>(steady_clock::now() - started).count();
    u.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.rssKiB = ru.ru_maxrss;
    u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return u;
}

bool WaitForPort(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        if (bench::Listening(port)) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// The system calls strace counted in its summary (its "total" row).
long StraceTotal(const std::string& path) {
    std::istringstream in(bench::ReadText(path));
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
        if (line.find("total") == std::string::npos) continue;
        std::istringstream f(line);
        double pct, secs;
        long usecs, calls;
        if (f >> pct >> secs >> usecs >> calls) total = calls;
    }
    return total;
}

struct Run {
    Usage usage;
    double syscallsPerSecond = -1;
};

// One call by a program whose command line Make gives for sipp's port; sipp answers it.
template <class MakeArgs>
Usage OneCall(const std::string& dir, int sippCalls, MakeArgs make, const std::string& tag,
              const std::vector<std::string>& prefix) {
    std::uint16_t port = bench::FreePort(), media = bench::FreePort();
    media &= 0xFFFE;
    pid_t sipp = bench::Spawn({"sipp", "-sf", KALVO_SOURCE_DIR "/tests/fixtures/sip/echo_call.xml",
                               "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                               std::to_string(sippCalls), "-mp", std::to_string(media), "-rtp_echo",
                               "-nostdin", "-timeout", "60s", "-timeout_error"},
                              dir + "/sipp-" + tag + ".log");
    Usage u;
    if (sipp <= 0 || !WaitForPort(port)) {
        std::fprintf(stderr, "sipp did not start (%s)\n", tag.c_str());
        if (sipp > 0) kill(sipp, SIGTERM), waitpid(sipp, nullptr, 0);
        return u;
    }
    std::vector<std::string> argv = prefix;
    for (auto& a : make(port))
        argv.push_back(a);
    auto started = steady_clock::now();
    pid_t p = bench::Spawn(argv, dir + "/" + tag + ".log");
    if (p > 0) u = Wait(p, started);
    // sipp ends with the call; a run that went wrong must not leave it behind.
    for (int i = 0; i < 100 && waitpid(sipp, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(milliseconds(50));
    if (waitpid(sipp, nullptr, WNOHANG) == 0) {
        kill(sipp, SIGTERM);
        waitpid(sipp, nullptr, 0);
    }
    return u;
}

template <class MakeArgs>
Run Measure(const std::string& dir, int sippCalls, MakeArgs make, const std::string& tag) {
    Run r;
    r.usage = OneCall(dir, sippCalls, make, tag, {});
    // A second call under strace, for the system calls only: tracing slows what it counts.
    std::string counts = dir + "/" + tag + ".strace";
    Usage traced =
        OneCall(dir, sippCalls, make, tag + "-traced", {"strace", "-f", "-c", "-qq", "-o", counts});
    long total = StraceTotal(counts);
    if (total >= 0 && traced.wall > 0)
        r.syscallsPerSecond = static_cast<double>(total) / traced.wall;
    return r;
}

void WriteBaresipConfig(const std::string& dir, const std::string& wav) {
    std::ofstream c(dir + "/config");
    c << "poll_method epoll\n"
         "net_interface 127.0.0.1\n"
         "sip_listen 127.0.0.1:"
      << bench::FreePort()
      << "\n"
         "sip_trans_def tcp\n"
         "audio_source aufile,"
      << wav
      << "\n"
         "audio_player aufile,/dev/null\n"
         "audio_alert aufile,/dev/null\n"
         "rtcp_mux no\n"
         "module_path /usr/lib/baresip/modules\n"
         "module gsm.so\n"
         "module aufile.so\n"
         "module account.so\n"
         "module menu.so\n";
    std::ofstream(dir + "/contacts");
    std::ofstream(dir + "/accounts") << "<sip:100200@127.0.0.1;transport=tcp>;regint=0;"
                                        "audio_codecs=GSM\n";
}

void Row(const char* name, const Run& r) {
    std::printf("%-8s cpu %6.2f s   peak rss %7.1f MiB   switches %6ld   syscalls %8.0f /s   "
                "wall %5.1f s   exit %d\n",
                name, r.usage.cpu, static_cast<double>(r.usage.rssKiB) / 1024, r.usage.switches,
                r.syscallsPerSecond, r.usage.wall,
                WIFEXITED(r.usage.status) ? WEXITSTATUS(r.usage.status) : -1);
}

} // namespace

int main() {
    char tmpl[] = "/tmp/kalvo-callbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    // The microphone: speech-like audio for the whole call.
    std::vector<std::int16_t> voice(8000 * (kTalkSeconds + 4));
    for (std::size_t i = 0; i < voice.size(); ++i) {
        double t = static_cast<double>(i);
        voice[i] = static_cast<std::int16_t>(7000 * std::sin(0.07 * t) * std::sin(0.0011 * t) +
                                             2000 * std::sin(0.41 * t));
    }
    const std::string wav = dir + "/voice.wav";
    platform::WriteWav(wav, voice);
    WriteBaresipConfig(dir, wav);

    Run ours = Measure(
        dir, 2,
        [&](std::uint16_t port) {
            return std::vector<std::string>{SIPCALL_BINARY,
                                            "--server",
                                            "127.0.0.1",
                                            "--port",
                                            std::to_string(port),
                                            "--user",
                                            "100200",
                                            "--password",
                                            "secret",
                                            "--call",
                                            "300400",
                                            "--talk",
                                            std::to_string(kTalkSeconds),
                                            "--codec",
                                            "gsm",
                                            "--play",
                                            wav,
                                            "--record",
                                            "/dev/null"};
        },
        "sipcall");
    Run theirs = Measure(
        dir, 1,
        [&](std::uint16_t port) {
            std::string uri = "sip:300400@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
            return std::vector<std::string>{
                "baresip", "-f", dir, "-e", "/dial " + uri, "-t", std::to_string(kTalkSeconds + 1)};
        },
        "baresip");

    std::printf("A %d s GSM echo call against sipp (logs in %s)\n", kTalkSeconds, dir.c_str());
    Row("ours", ours);
    Row("baresip", theirs);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(
        "ours / baresip: cpu %.2f (goal <= 0.80)   peak rss %.2f (goal <= 0.70)   "
        "syscalls per second %.2f (goal <= 1.00)\n",
        ratio(ours.usage.cpu, theirs.usage.cpu),
        ratio(static_cast<double>(ours.usage.rssKiB), static_cast<double>(theirs.usage.rssKiB)),
        ratio(ours.syscallsPerSecond, theirs.syscallsPerSecond));
    return 0;
}
