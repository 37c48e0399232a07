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
#include "ProgramRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    char tmpl[] = "/tmp/kalvo-idlebench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    bench::ProgramRun run(dir, KALVO_BUILD_DIR);
    if (!run.StartStandin() || !run.StartDisplay()) return 1;

    std::string remote;
    if (argc > 3) {
        const bool second = std::string(argv[2]) == "1";
        const std::string to = run.AppDir() + (second ? "/LM/ROMServer" : "/TeamViewer/TeamViewer");
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(argv[3], to);
        remote = std::string("RemoteType=") + (second ? "1" : "0") + "\n";
    }
    if (!run.StartProgram(remote)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(25));
    if (!run.ProgramRunning()) {
        std::fprintf(stderr, "the program ended: %s\n", (dir + "/kalvo3.log").c_str());
        return 1;
    }

    auto before = bench::Threads(run.Program());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = bench::Threads(run.Program());
    long total = 0;
    std::printf("The logged-in program at rest, %d s (logs in %s)\n", seconds, dir.c_str());
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        long then = was == before.end() ? 0 : was->second.voluntary + was->second.involuntary;
        long d = now.voluntary + now.involuntary - then;
        total += d;
        if (d > 0)
            std::printf("  %-16s %-8d %7.2f /s\n", now.name.c_str(), tid,
                        static_cast<double>(d) / seconds);
    }
    std::printf("in all: %.2f context switches per second (goal <= 5)\n",
                static_cast<double>(total) / seconds);
    return 0;
}
