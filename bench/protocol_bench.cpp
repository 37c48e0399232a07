// Taking apart a big message fetch, and one request round trip against the stand-in agent
// server beside the curl command posting the same body.
#include "BenchProcess.h"
#include "service/Chat.h"
#include "service/Params.h"
#include "service/SendRequest.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared for posix_spawnp, so that each curl process inherits this program's environment.
extern char** environ;

namespace {

// A fetch reply of `entries` messages spread over `services` services.
std::string FetchReply(int services, int entries) {
    // Each service gets entries / services entries, and integer division drops the remainder: 1250
    // / 20 = 62, so 1240 entries in all. An entry is the number (alternating with e's parity), the
    // 36-letter id, the time, the text, and two tabs. Each service ends with two vertical tabs.
    // For e = 25, the time is month 1, day 2, 01:25:55.
    std::string reply;
    int perService = entries / services;
    for (int s = 0; s < services; ++s) {
        for (int e = 0; e < perService; ++e) {
            char stime[32];
            std::snprintf(stime, sizeof stime, "2026-%02d-%02d %02d:%02d:%02d", 1 + e / 600 % 12,
                          1 + e / 24 % 28, e % 24, e % 60, (e * 7) % 60);
            reply += (e % 2 ? "123456" : "654321") + std::string(36, 'a' + e % 26) + stime +
                     "Message text of a usual length, in a few words." + "\t\t";
        }
        reply += "\v\v";
    }
    return reply;
}

void BM_TakeApartFetch(benchmark::State& state) {
    const int services = 20;
    const int entries = static_cast<int>(state.range(0));
    std::string reply = FetchReply(services, entries);
    // The 20 services carry distinct ids of 36 copies of 'A' to 'T'.
    std::vector<service> base(services);
    for (int i = 0; i < services; ++i)
        base[i].IDSrvc = std::string(36, 'A' + i);
    std::vector<std::size_t> drops(services, 0);
    TFetchContext ctx{"123456", 46000.0, 0.125, false};
    for (auto _ : state) {
        // The copy is made inside the timed loop, so every ApplyFetchReply starts from the same
        // untouched services, and the copy's cost is counted too.
        std::vector<service> work = base;
        auto wrote = ApplyFetchReply(reply, work, drops, ctx);
        benchmark::DoNotOptimize(wrote);
    }
    // With Complexity(oN), the library fits the times against entries. reply_bytes reports the
    // reply's size for each argument.
    state.SetComplexityN(entries);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_TakeApartFetch)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The stand-in server, started once for the round-trip benchmarks.
class StandIn {
  public:
    // Spawns PHP's built-in server on a free port, rooted at the fixtures, and polls for up to 200
    // × 20 ms = 4 s. AgentScriptURL is set whether or not the server came up.
    StandIn() {
        port = bench::FreePort();
        std::string addr = "127.0.0.1:" + std::to_string(port);
        std::string root = std::string(KALVO_SOURCE_DIR) + "/tests/fixtures/agentserver";
        pid = bench::Spawn({"php", "-S", addr, "-t", root}, "/dev/null", {}, true);
        for (int i = 0; i < 200 && !Listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        AgentScriptURL = "http://" + addr + "/AgentServer/k3.php";
    }
    ~StandIn() {
        if (pid > 0) {
            // The negative pid sends SIGTERM to the process group whose id is pid. waitpid then
            // reaps the child.
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool Listening() const { return bench::Listening(port); }
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// The function-local static starts the server on first use and shares it across every round-trip
// benchmark. It is destroyed at exit.
StandIn& Server() {
    static StandIn s;
    return s;
}

const std::string kRequest = "GETDATE:\\n\\r\\n\\rEND.";

void BM_RoundTripOurs(benchmark::State& state) {
    Server();
    for (auto _ : state) {
        auto date = GetServerDate();
        if (!date) state.SkipWithError("no reply");
        benchmark::DoNotOptimize(date);
    }
}
// Real time is measured because most of a round trip is spent waiting on another process, not on
// this one's CPU.
BENCHMARK(BM_RoundTripOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripCurlCommand(benchmark::State& state) {
    Server();
    std::string body = RequestFormBody(kRequest);
    std::vector<std::string> args = {"curl", "-sS",           "-o", "/dev/null",   "--noproxy",
                                     "*",    "--data-binary", body, AgentScriptURL};
    // The pointers point into args' strings, so args must stay unchanged while argv is used. Each
    // iteration starts a fresh curl, so process start is part of the time.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start curl");
            break;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_RoundTripCurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same post on a bare libcurl handle: what the transport adds over the library itself.
size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

void BM_RoundTripBareLibcurl(benchmark::State& state) {
    Server();
    std::string body = RequestFormBody(kRequest);
    for (auto _ : state) {
        // A new handle per iteration means no connection is reused, as with the curl command. An
        // empty CURLOPT_PROXY turns off any proxy. CURLOPT_POSTFIELDS does not copy, so body must
        // outlive curl_easy_perform, and it does.
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, AgentScriptURL.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
        if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("post failed");
        curl_easy_cleanup(c);
    }
}
BENCHMARK(BM_RoundTripBareLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
