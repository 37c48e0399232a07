// How often the logged-in program wakes at rest: the stand-in service (scripts/standin) on
// free loopback ports, the program on a display of its own with the stored credentials of the
// demo account and the real sound system (PortAudio; on a machine without a sound card, no
// device), then the context switches of all its threads over a stretch of quiet, read from
// /proc before and after. Printed: switches per second in all and per thread.
// Goal: at most 5 a second in all.
//
//   idle_bench [SECONDS [REMOTETYPE PROGRAM]]
//     SECONDS     the stretch of quiet (default 30; the program is given 25 s to log in first)
//     REMOTETYPE  0 or 1: the remote-control program PROGRAM (such as the tests' fake,
//                 build/.../remote_fake) is put in place as the first or the second program,
//                 so that its worker's rest is counted too
#include "BenchProcess.h"
#include "service/CriptString.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

long Field(const std::string& status, const std::string& name) {
    auto at = status.find(name + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 1);
}

// Context switches of every thread of pid, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long>> Switches(pid_t pid) {
    std::map<std::string, std::pair<std::string, long>> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string t = base + "/" + e->d_name;
        std::string status = bench::ReadText(t + "/status");
        std::string name = bench::ReadText(t + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out[e->d_name] = {name, Field(status, "voluntary_ctxt_switches") +
                                    Field(status, "nonvoluntary_ctxt_switches")};
    }
    closedir(d);
    return out;
}

void Stop(pid_t pid, bool group) {
    if (pid <= 0) return;
    kill(group ? -pid : pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(milliseconds(100));
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    char tmpl[] = "/tmp/kalvo-idlebench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string http = std::to_string(bench::FreePort()),
                      sip = std::to_string(bench::FreePort());
    const std::string rtp = std::to_string(bench::FreePort() & 0xFFFE);
    const std::string path =
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");

    pid_t standin =
        bench::Spawn({"bash", KALVO_SOURCE_DIR "/scripts/standin"}, dir + "/standin.log",
                     {path, "KALVO_STANDIN_HTTP_PORT=" + http, "KALVO_STANDIN_SIP_PORT=" + sip,
                      "KALVO_STANDIN_RTP_PORT=" + rtp, "KALVO_STANDIN_BUILD=" KALVO_BUILD_DIR,
                      "KALVO_STANDIN_DIR=" + dir + "/standin"},
                     true);
    for (int i = 0; i < 300 && !std::filesystem::exists(dir + "/standin/ready"); ++i)
        std::this_thread::sleep_for(milliseconds(100));
    if (!std::filesystem::exists(dir + "/standin/ready")) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", (dir + "/standin.log").c_str());
        Stop(standin, true);
        return 1;
    }

    // A display of its own; Xvfb names it through the pipe.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t xvfb = bench::Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                               "1024x768x24", "-nolisten", "tcp"},
                              dir + "/xvfb.log", {path}, true);
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        Stop(xvfb, true);
        Stop(standin, true);
        return 1;
    }
    std::string display = std::string(":") + std::to_string(std::atoi(buf));

    // The program in a folder of its own, with the demo account's stored credentials.
    std::filesystem::create_directories(dir + "/app/run");
    chmod((dir + "/app/run").c_str(), 0700);
    std::filesystem::copy_file(KALVO3_BINARY, dir + "/app/kalvo3");
    TScramblerKey key;
    std::string web = "http://127.0.0.1:" + http;
    std::string remote;
    if (argc > 3) {
        const bool second = std::string(argv[2]) == "1";
        const std::string to = dir + (second ? "/app/LM/ROMServer" : "/app/TeamViewer/TeamViewer");
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(argv[3], to);
        remote = std::string("RemoteType=") + (second ? "1" : "0") + "\n";
    }
    std::ofstream(dir + "/app/Oskel.ini")
        << "[general]\n"
        << remote << "HTTPHOST=" << web << "\nSipServer=127.0.0.1\nSipPort=" << sip
        << "\nStunServer1=\nStunServer2=\nupdateURL=" << web
        << "/distribs/updates.htm\n[login]\nShowLoginForm=0\nOskelID=" << Encrypt("demo", key)
        << "\nPassword=" << Encrypt("demo", key) << "\n";
    std::filesystem::current_path(dir + "/app");
    pid_t program = bench::Spawn({dir + "/app/kalvo3"}, dir + "/kalvo3.log",
                                 {path, "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir + "/app/run",
                                  "HOME=" + dir + "/app", "QT_QPA_PLATFORM=xcb"});
    std::this_thread::sleep_for(std::chrono::seconds(25));
    if (waitpid(program, nullptr, WNOHANG) != 0) {
        std::fprintf(stderr, "the program ended: %s\n", (dir + "/kalvo3.log").c_str());
        Stop(xvfb, true);
        Stop(standin, true);
        return 1;
    }

    auto before = Switches(program);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = Switches(program);
    long total = 0;
    std::printf("The logged-in program at rest, %d s (logs in %s)\n", seconds, dir.c_str());
    for (const auto& [tid, now] : after) {
        long then = before.count(tid) ? before[tid].second : 0;
        long d = now.second - then;
        total += d;
        if (d > 0)
            std::printf("  %-16s %-8s %7.2f /s\n", now.first.c_str(), tid.c_str(),
                        static_cast<double>(d) / seconds);
    }
    std::printf("in all: %.2f context switches per second (goal <= 5)\n",
                static_cast<double>(total) / seconds);
    Stop(program, false);
    Stop(xvfb, true);
    Stop(standin, true);
    return 0;
}
