#pragma once
// A call's audio on loopback: the client's RTP and RTCP clients towards a plain UDP socket
// that plays the peer, the WAV-file sound devices on the test-driven clock, and a window
// that records the codec events and hands captured buffers to the path under test.
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "platform/WaveFile.h"
#include "telephony/RTCP.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace audiotest {

struct Event {
    std::uintptr_t code;
    std::intptr_t value;
    bool operator==(const Event&) const = default;
};

class Window : public platform::WaveWindow {
  public:
    std::function<void(platform::WaveIn&, platform::WaveHeader&)> capture;
    platform::WaveIn* lastDevice = nullptr;

    void WaveInData(platform::WaveIn& d, platform::WaveHeader& h) override {
        lastDevice = &d;
        if (capture) capture(d, h);
    }
    void WindowMessage(unsigned, std::uintptr_t code, std::intptr_t value) override {
        std::lock_guard l(fLock);
        fEvents.push_back({code, value});
        fChanged.notify_all();
    }
    void DeviceChange() override {
        std::lock_guard l(fLock);
        ++fDeviceChanges;
    }
    std::vector<Event> Events() {
        std::lock_guard l(fLock);
        return fEvents;
    }
    int Count(std::uintptr_t code) {
        std::lock_guard l(fLock);
        int n = 0;
        for (auto& e : fEvents)
            n += e.code == code;
        return n;
    }
    bool WaitFor(std::uintptr_t code, int count, int ms = 3000) {
        std::unique_lock l(fLock);
        return fChanged.wait_for(l, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (auto& e : fEvents)
                n += e.code == code;
            return n >= count;
        });
    }
    void Clear() {
        std::lock_guard l(fLock);
        fEvents.clear();
    }
    int DeviceChanges() {
        std::lock_guard l(fLock);
        return fDeviceChanges;
    }

  private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<Event> fEvents;
    int fDeviceChanges = 0;
};

// The far end of the call: a UDP socket on 127.0.0.1 (or another loopback address, for a
// host that is not the peer).
class Peer {
  public:
    explicit Peer(std::uint16_t port, const char* address = "127.0.0.1") : fPort(port) {
        fFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "peer bind";
    }
    ~Peer() { close(fFd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    std::uint16_t Port() const { return fPort; }

    // The next datagram, or empty after ms.
    std::string Receive(int ms = 1000) {
        pollfd p{fFd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        char buf[2048];
        ssize_t n = recv(fFd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Payloads of the RTP packets of PayloadType that arrive within ms (others skipped).
    std::vector<std::string> Payloads(std::uint8_t pt, std::size_t count, int ms = 2000) {
        std::vector<std::string> out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < count && std::chrono::steady_clock::now() < until) {
            std::string d = Receive(50);
            if (d.size() >= 12 && static_cast<std::uint8_t>(d[1]) == pt)
                out.push_back(d.substr(12));
        }
        return out;
    }
    void Send(std::uint16_t to, std::uint8_t pt, const std::string& payload) {
        std::string pkt = BuildRTPPacket(pt, fSeq++, 0, 0x01020304, payload);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fFd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void Drain() {
        while (!Receive(20).empty()) {
        }
    }

  private:
    int fFd = -1;
    std::uint16_t fPort;
    std::uint16_t fSeq = 0;
};

// The client's RTP object, with its socket in reach of tests that tune it.
class TestRTPClient : public TRTPClient {
  public:
    using TRTPClient::TRTPClient;
    int Socket() const { return fSocket.get(); }
};

struct ClockGuard {
    explicit ClockGuard(platform::Clock* c) { platform::SetClock(c); }
    ~ClockGuard() { platform::SetClock(nullptr); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
};

class MediaTest : public ::testing::Test {
  protected:
    MediaTest() : peer(testsupport::FreePortPair()), rtp(testsupport::FreePort(true)), rtcp(&rtp) {}

    void SetUp() override {
        platform::SetMainThread(&gui);
        config.realTime = false;
        sys = std::make_unique<platform::WavFileSystem>(config);
        platform::SetWaveSystem(sys.get());
        rtcp.Start("user", "127.0.0.1", peer.Port());
        rtp.StartLearning();
        rtcp.Enter();
        peer.Drain();
    }
    void TearDown() override {
        gui.drain();
        platform::SetWaveSystem(nullptr);
        platform::SetMainThread(nullptr);
    }
    // Recreates the devices with another configuration (before any path opens them).
    void Reconfigure() {
        sys = std::make_unique<platform::WavFileSystem>(config);
        platform::SetWaveSystem(sys.get());
    }
    std::uint16_t LocalPort() { return rtp.LocalPort(); }
    // Runs on the GUI thread, as the window would.
    void OnGui(std::function<void()> f) { gui.send(std::move(f)); }
    // Lets Samples of device time pass and the announced buffers be handled.
    void Advance(std::size_t samples) {
        sys->Advance(samples);
        gui.drain();
    }
    // Waits until the receive thread has handled `count` payload events.
    bool Received(int count) { return window.WaitFor(1, count); }
    // Waits for `count` events of a code; for none, gives the thread a moment to be wrong.
    void Settle(std::uintptr_t code, int count) {
        if (count > 0)
            window.WaitFor(code, count);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gui.drain();
    }

    platform::LoopThread gui;
    platform::WavFileConfig config;
    std::unique_ptr<platform::WavFileSystem> sys;
    Window window;
    Peer peer;
    TestRTPClient rtp;
    TRTCPClient rtcp;
};

inline std::vector<std::int16_t> Speech(std::size_t n, unsigned seed = 1) {
    std::vector<std::int16_t> v(n);
    double a = 0.013 * seed;
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i);
        v[i] =
            static_cast<std::int16_t>(6000 * std::sin(0.09 * t + a) * (1 + std::sin(0.002 * t)) +
                                      2500 * std::sin(0.57 * t) + ((i * 7919u + seed) % 401) - 200);
    }
    return v;
}

inline std::string AsBytes(const std::vector<std::int16_t>& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

inline std::vector<std::int16_t> AsSamples(const std::string& b) {
    std::vector<std::int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

} // namespace audiotest
