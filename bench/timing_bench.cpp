// The timing targets of what the tests check only for outcome and order: the STUN
// retransmission schedule on the real clock, the pace of the WAV devices' real-time clock, and
// how long Close of a call's audio takes before its receive thread has reached the window.
#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"
#include "telephony/STUN.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double Ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A server that never answers: when each request of one asking arrives, and when the client
// has given up, in milliseconds after the request. Counters: send<i>_ms, the latest arrival
// against its scheduled time (late_max_ms) and give_up_ms (due at 9500).
void BM_STUNScheduleOnTheRealClock(benchmark::State& state) {
    platform::LoopThread gui;
    platform::SetMainThread(&gui);
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<double> arrivals;
    double gaveUp = 0;
    for (auto _ : state) {
        arrivals.clear();
        TSTUNClient stun;
        auto begin = clock_type::now();
        stun.Request("127.0.0.1", ntohs(a.sin_port));
        while (!stun.Idle()) {
            pollfd p{silent, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char buf[64];
                if (recv(silent, buf, sizeof buf, 0) > 0)
                    arrivals.push_back(Ms(clock_type::now() - begin));
            }
        }
        gaveUp = Ms(clock_type::now() - begin);
        state.SetIterationTime(gaveUp / 1000);
    }
    if (arrivals.size() != kSTUNSchedule.size()) state.SkipWithError("not every request arrived");
    double late = 0;
    for (std::size_t i = 0; i < arrivals.size() && i < kSTUNSchedule.size(); ++i) {
        state.counters["send" + std::to_string(i) + "_ms"] = arrivals[i];
        late = std::max(late, arrivals[i] - kSTUNSchedule[i]);
    }
    state.counters["late_max_ms"] = late;
    state.counters["give_up_ms"] = gaveUp;
    close(silent);
    platform::SetMainThread(nullptr);
}

// 200 ms of sound queued on a real-time WAV device, from the write until the device marks it
// played; samples_per_s is the clock's pace (8000 due).
void BM_WavRealTimeClockPace(benchmark::State& state) {
    std::vector<std::int16_t> data(1600, 7);
    std::vector<double> ms;
    for (auto _ : state) {
        platform::WavFileConfig c;
        c.realTime = true;
        platform::WavFileSystem sys(c);
        platform::WaveOutHandle out;
        if (sys.OpenOut(out, 0, platform::PcmFormat()) != platform::MMSYSERR_NOERROR) {
            state.SkipWithError("no device");
            break;
        }
        platform::WaveHeader h;
        h.data = reinterpret_cast<char*>(data.data());
        h.bufferLength = 3200;
        out->Prepare(&h);
        auto begin = clock_type::now();
        out->Write(&h);
        while (!(h.flags.load() & platform::WHDR_DONE))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double took = Ms(clock_type::now() - begin);
        ms.push_back(took);
        state.SetIterationTime(took / 1000);
        out->Close();
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["played_ms_median"] = ms[ms.size() / 2];
        state.counters["samples_per_s"] = 1600 / (ms[ms.size() / 2] / 1000);
    }
}

struct QuietWindow : platform::WaveWindow {
    void WaveInData(platform::WaveIn&, platform::WaveHeader&) override {}
    void WindowMessage(unsigned, std::uintptr_t, std::intptr_t) override {}
};

// Listen, open capture and Close in one task of the GUI thread, so that the receive thread's
// start event is still waiting for the window when Close runs (arg: 0 GSM, 1 A-law).
void BM_CloseBeforeTheThreadReachesTheWindow(benchmark::State& state) {
    platform::LoopThread gui;
    platform::SetMainThread(&gui);
    platform::WavFileSystem sys(platform::WavFileConfig{});
    platform::SetWaveSystem(&sys);
    TRTPClient rtp(0);
    TRTCPClient rtcp(&rtp);
    rtcp.Start("bench", "127.0.0.1", 9);
    rtcp.Enter();
    QuietWindow w;
    std::unique_ptr<TCodec> codec;
    gui.send(
        [&] { codec = std::make_unique<TCodec>(&w, static_cast<std::uint8_t>(state.range(0))); });
    std::vector<double> ms;
    for (auto _ : state) {
        double took = 0;
        gui.send([&] {
            codec->Listen(1027, &rtcp);
            codec->OpenIn();
            auto t0 = clock_type::now();
            codec->Close();
            took = Ms(clock_type::now() - t0);
        });
        gui.drain(); // the thread's events, dropped by the quiet window
        ms.push_back(took);
        state.SetIterationTime(took / 1000);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
    gui.send([&] { codec.reset(); });
    gui.drain();
    platform::SetWaveSystem(nullptr);
    platform::SetMainThread(nullptr);
}

} // namespace

BENCHMARK(BM_STUNScheduleOnTheRealClock)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavRealTimeClockPace)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseBeforeTheThreadReachesTheWindow)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
