// Side by side in one run: the GSM block coding with the repacking against libgsm's plain
// coding (goal: within 1.03 of it), A-law against spandsp, how long Close of a running call's
// audio takes, what one datagram costs the receive thread (a stranger's against the peer's),
// and the conversion of 20 ms between a 48 kHz device and the paths.
#include "platform/MainThread.h"
#include "platform/Resampler.h"
#include "platform/WaveFile.h"
#include "platform/WaveGsm.h"
#include "telephony/Codecs.h"
#include "telephony/RTCP.h"

#include <benchmark/benchmark.h>
#include <gsm.h>
#include <spandsp.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <vector>

namespace {

std::vector<std::int16_t> Speech(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i);
        v[i] = static_cast<std::int16_t>(6000 * std::sin(0.09 * t) * (1 + std::sin(0.002 * t)) +
                                         2500 * std::sin(0.57 * t) +
                                         static_cast<double>((i * 7919u) % 401) - 200);
    }
    return v;
}

const std::vector<std::int16_t>& Audio() {
    static const auto a = Speech(8000 * 4);
    return a;
}

// What a call does per 40 ms each way: the device codes two frames and packs them into a
// 65-byte block, the path repacks it into two RTP frames; the other way the two frames are
// repacked into a block, which the device unpacks and decodes.
void BM_GsmDeviceCodingAndRepacking(benchmark::State& state) {
    gsm enc = gsm_create(), dec = gsm_create();
    std::vector<std::int16_t> in(Audio());
    std::int16_t out[320];
    std::uint8_t coded[66], block[65], frames[66], back[65], decoded[66];
    std::size_t at = 0;
    for (auto _ : state) {
        gsm_encode(enc, in.data() + at, coded);
        gsm_encode(enc, in.data() + at + 160, coded + 33);
        platform::GsmFramesToBlock(coded, block);
        Wav49ToGsm(block, frames);
        GsmToWav49(frames, back);
        platform::GsmBlockToFrames(back, decoded);
        gsm_decode(dec, decoded, out);
        gsm_decode(dec, decoded + 33, out + 160);
        benchmark::DoNotOptimize(out);
        at = (at + 320) % (in.size() - 320);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2); // 20 ms frames
    gsm_destroy(enc);
    gsm_destroy(dec);
}

void BM_GsmLibgsmPlain(benchmark::State& state) {
    gsm enc = gsm_create(), dec = gsm_create();
    std::vector<std::int16_t> in(Audio());
    std::int16_t out[320];
    std::uint8_t frames[66];
    std::size_t at = 0;
    for (auto _ : state) {
        gsm_encode(enc, in.data() + at, frames);
        gsm_encode(enc, in.data() + at + 160, frames + 33);
        gsm_decode(dec, frames, out);
        gsm_decode(dec, frames + 33, out + 160);
        benchmark::DoNotOptimize(out);
        at = (at + 320) % (in.size() - 320);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
    gsm_destroy(enc);
    gsm_destroy(dec);
}

void BM_GsmRepackingOnly(benchmark::State& state) {
    std::uint8_t block[65], frames[66];
    for (int i = 0; i < 65; ++i)
        block[i] = static_cast<std::uint8_t>(i * 37);
    for (auto _ : state) {
        Wav49ToGsm(block, frames);
        GsmToWav49(frames, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

std::string Pcm() {
    const auto& a = Audio();
    return std::string(reinterpret_cast<const char*>(a.data()), a.size() * 2);
}

void BM_ALawEncodeOurs(benchmark::State& state) {
    std::string pcm = Pcm();
    for (auto _ : state)
        benchmark::DoNotOptimize(PCMToALaw(pcm));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}

void BM_ALawEncodeSpandsp(benchmark::State& state) {
    const auto& a = Audio();
    for (auto _ : state) {
        std::string out(a.size(), '\0');
        for (std::size_t i = 0; i < a.size(); ++i)
            out[i] = static_cast<char>(linear_to_alaw(a[i]));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size() * 2));
}

void BM_ALawDecodeOurs(benchmark::State& state) {
    std::string alaw = PCMToALaw(Pcm());
    for (auto _ : state)
        benchmark::DoNotOptimize(ALawToPCM(alaw));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * alaw.size() * 2));
}

void BM_ALawDecodeSpandsp(benchmark::State& state) {
    std::string alaw = PCMToALaw(Pcm());
    for (auto _ : state) {
        std::string out(alaw.size() * 2, '\0');
        for (std::size_t i = 0; i < alaw.size(); ++i) {
            auto v = static_cast<std::uint16_t>(alaw_to_linear(static_cast<std::uint8_t>(alaw[i])));
            out[2 * i] = static_cast<char>(v & 0xFF);
            out[2 * i + 1] = static_cast<char>(v >> 8);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * alaw.size() * 2));
}

struct Window : platform::WaveWindow {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    TCodec* codec = nullptr;
    void WaveInData(platform::WaveIn& d, platform::WaveHeader& h) override {
        if (codec) codec->WaveInMessage(d, h);
    }
    void WindowMessage(unsigned, std::uintptr_t code, std::intptr_t) override {
        if (code != 0) return;
        std::lock_guard l(m);
        ++started;
        cv.notify_all();
    }
};

// A datagram socket on a loopback address, on a port of the system's choice.
int LoopbackSocket(const char* Address, std::uint16_t& Port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, Address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    return fd;
}

// Close of a call's audio with its receive thread blocked in its read, capture running and
// the peer sending: the median over the runs is what counts.
void BM_CloseOfARunningPath(benchmark::State& state) {
    platform::LoopThread gui;
    platform::SetMainThread(&gui);
    platform::WavFileConfig cfg;
    cfg.inputSamples = Speech(8000);
    platform::WavFileSystem sys(cfg);
    platform::SetWaveSystem(&sys);
    std::uint16_t peerPort = 0;
    int peer = LoopbackSocket("127.0.0.1", peerPort);
    TRTPClient rtp(0);
    TRTCPClient rtcp(&rtp);
    rtcp.Start("bench", "127.0.0.1", peerPort);
    rtp.StartLearning();
    rtcp.Enter();
    Window w;
    std::unique_ptr<TCodec> codec;
    gui.send([&] {
        codec = std::make_unique<TCodec>(&w, static_cast<std::uint8_t>(state.range(0)));
        w.codec = codec.get();
    });
    std::vector<double> ms;
    for (auto _ : state) {
        int want = 0;
        {
            std::lock_guard l(w.m);
            want = w.started + 1;
        }
        gui.send([&] {
            codec->Listen(1027, &rtcp);
            codec->SetSendOpen(true);
            codec->OpenIn();
        });
        {
            std::unique_lock l(w.m);
            w.cv.wait(l, [&] { return w.started >= want; });
        }
        sys.Advance(640);
        std::chrono::steady_clock::duration took{};
        gui.send([&] {
            auto t0 = std::chrono::steady_clock::now();
            codec->Close();
            took = std::chrono::steady_clock::now() - t0;
        });
        double s = std::chrono::duration<double>(took).count();
        ms.push_back(s * 1000);
        state.SetIterationTime(s);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
    gui.send([&] {
        w.codec = nullptr;
        codec.reset();
    });
    gui.drain();
    platform::SetWaveSystem(nullptr);
    platform::SetMainThread(nullptr);
    close(peer);
}

// One datagram sent and read on the call's RTP socket: arg 0 from another host (refused),
// arg 1 from the peer (its payload taken). A reader that stays under 50 us per refusal keeps
// up with 20,000 strangers' datagrams a second.
void BM_ReadOfADatagram(benchmark::State& state) {
    const bool fromPeer = state.range(0) == 1;
    std::uint16_t senderPort = 0;
    int sender = LoopbackSocket(fromPeer ? "127.0.0.1" : "127.0.0.2", senderPort);
    TRTPClient rtp(0);
    TRTCPClient rtcp(&rtp);
    rtcp.Start("bench", "127.0.0.1", senderPort);
    rtp.StartLearning();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(rtp.LocalPort());
    const std::string packet = BuildRTPPacket(8, 1, 0, 0x01020304, std::string(160, 'a'));
    TRTCPClient::TReceived what{};
    for (auto _ : state) {
        sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
        benchmark::DoNotOptimize(rtcp.GetPayload(8, what));
    }
    if (what != (fromPeer ? TRTCPClient::TReceived::Payload : TRTCPClient::TReceived::Refused))
        state.SkipWithError("the datagram was not judged as expected");
    close(sender);
}

// 20 ms each way between a 48 kHz device and the 8 kHz paths.
void BM_ResampleFromDevice(benchmark::State& state) {
    platform::Resampler r(48000, 8000);
    std::vector<std::int16_t> in(960), out;
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = Audio()[i / 6];
    for (auto _ : state) {
        out.clear();
        r.Run(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ResampleToDevice(benchmark::State& state) {
    platform::Resampler r(8000, 48000);
    std::vector<std::int16_t> out;
    std::size_t at = 0;
    for (auto _ : state) {
        out.clear();
        r.Run(Audio().data() + at, 160, out);
        benchmark::DoNotOptimize(out.data());
        at = (at + 160) % (Audio().size() - 160);
    }
}

} // namespace

BENCHMARK(BM_GsmDeviceCodingAndRepacking);
BENCHMARK(BM_GsmLibgsmPlain);
BENCHMARK(BM_GsmRepackingOnly);
BENCHMARK(BM_ALawEncodeOurs);
BENCHMARK(BM_ALawEncodeSpandsp);
BENCHMARK(BM_ALawDecodeOurs);
BENCHMARK(BM_ALawDecodeSpandsp);
BENCHMARK(BM_ReadOfADatagram)->Arg(0)->Arg(1);
BENCHMARK(BM_ResampleFromDevice);
BENCHMARK(BM_ResampleToDevice);
BENCHMARK(BM_CloseOfARunningPath)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
