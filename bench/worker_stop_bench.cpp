// How long a worker's request takes to give up once it is told to stop, while the server
// holds its answer back: the log-out and exit wait this long at most for a worker's transfer
// (the aim is well under 100 ms).
#include "service/Transport.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A loopback port that takes connections and never answers.
class SilentServer {
  public:
    SilentServer() {
        fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fFd, 64) != 0 ||
            getsockname(fFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        fUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/AgentServer/k3.php";
    }
    ~SilentServer() { close(fFd); }
    // Waits until the next request's connection is there, and keeps it open.
    int accept() { return ::accept4(fFd, nullptr, nullptr, SOCK_CLOEXEC); }
    const std::string& url() const { return fUrl; }

  private:
    int fFd = -1;
    std::string fUrl;
};

void BM_StopWhileTheServerHoldsBack(benchmark::State& state) {
    SilentServer server;
    const std::string body = "request=CONFORMREGISTRATION:%5Cn%5Cr123456%5Cn%5CrEND.";
    double worst = 0;
    for (auto _ : state) {
        std::jthread worker([&](std::stop_token stop) {
            HttpResult r = HttpPost(server.url(), body, ProxyChoice{}, stop);
            benchmark::DoNotOptimize(r);
        });
        int conn = server.accept();
        // Let the request go out and the client settle into waiting for the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto t0 = std::chrono::steady_clock::now();
        worker.request_stop();
        worker.join();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(took.count());
        worst = std::max(worst, took.count() * 1000);
        close(conn);
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_StopWhileTheServerHoldsBack)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

} // namespace
