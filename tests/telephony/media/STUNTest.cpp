// The STUN client against real servers (coturn, stund) and against stand-ins that stay
// silent, answer late or forge answers, all on loopback.
#include "MediaTestUtil.h"

#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using mediatest::Loopback;
using mediatest::Peer;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

std::uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = steady::now() + limit;
    while (!done()) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds the GUI thread until released, so that a test can look at the client before the
// answer is handed over.
class Gate {
  public:
    void hold(platform::MainThread& mt) {
        mt.post([this] {
            std::unique_lock l(fLock);
            fWake.wait(l, [this] { return fOpen; });
        });
    }
    void open() {
        std::lock_guard l(fLock);
        fOpen = true;
        fWake.notify_all();
    }

  private:
    std::mutex fLock;
    std::condition_variable fWake;
    bool fOpen = false;
};

std::string Answer(const std::string& request, const char* addr, std::uint16_t port,
                   std::uint16_t type = 0x0101) {
    std::string a{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF), 0, 12};
    a += request.substr(4, 16);
    a += std::string("\x00\x01\x00\x08\x00\x01", 6);
    a += static_cast<char>(port >> 8);
    a += static_cast<char>(port & 0xFF);
    std::uint32_t ip = Addr(addr);
    a.append(reinterpret_cast<const char*>(&ip), 4);
    return a;
}

// A tick count that moves only when the test moves it; the receive thread reads it.
struct TickClock : platform::Clock {
    std::atomic<std::uint32_t> ticks{0};
    platform::TDateTime Now() override { return 0; }
    platform::TDateTime NowUTC() override { return 0; }
    std::uint32_t GetTickCount() override { return ticks.load(); }
};

struct STUN : ::testing::Test {
    TickClock clock; // outlives every client of the test
    platform::LoopThread loop;
    std::unique_ptr<TSTUNClient> stun;
    std::atomic<int> binds{0};
    std::atomic<bool> bindOnGUI{false};
    std::atomic<std::uint32_t> boundAddress{0};
    std::atomic<std::uint16_t> boundPort{0};

    void SetUp() override {
        platform::SetMainThread(&loop);
        Make();
    }
    void Make() {
        stun = std::make_unique<TSTUNClient>();
        stun->SetOnBind([this](TSTUNClient* s) {
            bindOnGUI = loop.isMainThread();
            boundAddress = s->Address();
            boundPort = s->Port();
            ++binds;
        });
    }
    void TearDown() override {
        stun.reset();
        platform::SetClock(nullptr);
        loop.stop();
        platform::SetMainThread(nullptr);
    }
    bool WaitBind() {
        return WaitUntil([&] { return binds > 0; }, 12s);
    }
};

struct Server {
    const char* name;
    std::function<testsupport::Process(std::uint16_t port, const testsupport::TempDir& dir)> start;
};

} // namespace

TEST_F(STUN, RealServersReportTheSocketsPort) {
    Server servers[] = {
        {"coturn",
         [](std::uint16_t port, const testsupport::TempDir& dir) {
             return testsupport::Process({"turnserver", "-c",
                                          testsupport::Fixture("stun/turnserver.conf"), "-p",
                                          std::to_string(port), "--db", dir.file("turndb"),
                                          "--pidfile", dir.file("turnserver.pid")},
                                         dir.file("coturn.log"));
         }},
        // stund wants a second address and port for its change requests.
        {"stund",
         [](std::uint16_t port, const testsupport::TempDir& dir) {
             return testsupport::Process({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p",
                                          std::to_string(port), "-o",
                                          std::to_string(testsupport::FreePort(true))},
                                         dir.file("stund.log"));
         }},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(
            testsupport::HaveCommand(s.name == std::string("coturn") ? "turnserver" : "stund"));
        testsupport::TempDir dir;
        std::uint16_t port = testsupport::FreePort(true);
        testsupport::Process server = s.start(port, dir);
        binds = 0;
        Gate gate;
        gate.hold(loop);
        stun->Request("127.0.0.1", port);
        std::uint16_t local = stun->LocalPort();
        EXPECT_NE(local, 0);
        gate.open();
        ASSERT_TRUE(WaitBind()) << server.log();
        EXPECT_TRUE(bindOnGUI);
        EXPECT_EQ(boundAddress, Addr("127.0.0.1"));
        EXPECT_EQ(boundPort, local);
        EXPECT_FALSE(stun->Active());
        EXPECT_TRUE(WaitUntil([&] { return stun->Idle(); }, 2s));
        EXPECT_FALSE(stun->Opened());
        EXPECT_EQ(binds, 1);
    }
}

// Nine sends at 0, 100, 300, 700, 1500, 3100, 4700, 6300, 7900 ms of the tick count, none
// before its time, and the asking given up at 9500 ms; also when the tick count wraps round
// on the way (after 49.7 days of uptime). Their pace on the real clock is measured in bench/.
TEST_F(STUN, SilentServerIsAskedOnScheduleThenGivenUp) {
    platform::SetClock(&clock);
    for (std::uint32_t start : {0u, 0xFFFFFFFFu - 3000u}) {
        SCOPED_TRACE(start);
        Make();
        binds = 0;
        Peer silent;
        clock.ticks = start;
        stun->Request("127.0.0.1", silent.port());
        std::vector<std::string> requests;
        for (std::size_t i = 0; i < kSTUNSchedule.size(); ++i) {
            if (i > 0) {
                clock.ticks = start + kSTUNSchedule[i] - 1;
                // Longer than the client ever sleeps, so that it has looked at the clock.
                EXPECT_FALSE(silent.recv(200ms).has_value()) << "sent early: " << i;
            }
            clock.ticks = start + kSTUNSchedule[i];
            auto d = silent.recv(10s);
            ASSERT_TRUE(d.has_value()) << "not sent: " << i;
            requests.push_back(*d);
        }
        clock.ticks = start + kSTUNGiveUpMs - 1;
        EXPECT_FALSE(silent.recv(200ms).has_value()) << "a tenth send";
        EXPECT_TRUE(stun->Active()) << "given up early";
        clock.ticks = start + kSTUNGiveUpMs;
        ASSERT_TRUE(WaitUntil([&] { return stun->Idle(); }, 10s)) << "never given up";
        EXPECT_FALSE(silent.recv(50ms).has_value());
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i], requests[0]) << "retransmissions repeat the request";
        EXPECT_EQ(requests[0].size(), 20u);
        EXPECT_EQ(binds, 0);
        EXPECT_FALSE(stun->Active());
        EXPECT_FALSE(stun->Opened());
        // Asking again after giving up starts afresh: at once, as a new transaction.
        stun->Request("127.0.0.1", silent.port());
        auto again = silent.recv(10s);
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(again->substr(4), requests[0].substr(4));
        EXPECT_TRUE(stun->Active());
        stun.reset();
    }
}

// The second request asks from the same socket: the first server's late answer still counts,
// and the second server was asked from the same port.
TEST_F(STUN, SecondRequestKeepsTheFirstAnswerable) {
    Peer first, second;
    stun->Request("127.0.0.1", first.port());
    sockaddr_in client{};
    auto req = first.recv(2s, &client);
    ASSERT_TRUE(req.has_value());
    stun->Request("127.0.0.1", second.port());
    sockaddr_in client2{};
    auto req2 = second.recv(2s, &client2);
    ASSERT_TRUE(req2.has_value());
    EXPECT_EQ(client2.sin_port, client.sin_port);
    EXPECT_NE(req2->substr(4), req->substr(4)) << "each request its own identifier";
    first.sendTo(Answer(*req, "203.0.113.9", 40001), client);
    ASSERT_TRUE(WaitBind());
    EXPECT_EQ(boundAddress, Addr("203.0.113.9"));
    EXPECT_EQ(boundPort, 40001);
    // The second server's answer, after the first won, changes nothing.
    second.sendTo(Answer(*req2, "203.0.113.10", 40002), client2);
    std::this_thread::sleep_for(100ms);
    loop.drain();
    EXPECT_EQ(binds, 1);
    EXPECT_EQ(boundAddress, Addr("203.0.113.9"));
}

TEST_F(STUN, OnlyTheServerAskedWithItsIdentifierIsBelieved) {
    Peer server;
    Peer otherPort;
    Peer otherHost(server.port(), "127.0.0.2");
    stun->Request("127.0.0.1", server.port());
    sockaddr_in client{};
    auto req = server.recv(2s, &client);
    ASSERT_TRUE(req.has_value());
    std::string wrongID = *req;
    wrongID[10] = static_cast<char>(wrongID[10] ^ 0x55);
    struct Forgery {
        const char* what;
        Peer* from;
        std::string datagram;
    } forgeries[] = {
        {"another port of the server's host", &otherPort, Answer(*req, "10.6.6.6", 666)},
        {"another host on the server's port", &otherHost, Answer(*req, "10.6.6.7", 667)},
        {"another transaction", &server, Answer(wrongID, "10.6.6.8", 668)},
        {"an error response", &server, Answer(*req, "10.6.6.9", 669, 0x0111)},
    };
    for (const auto& f : forgeries)
        f.from->sendTo(f.datagram, client);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(binds, 0);
    EXPECT_TRUE(stun->Active());
    server.sendTo(Answer(*req, "198.51.100.7", 4242), client);
    ASSERT_TRUE(WaitBind());
    EXPECT_EQ(boundAddress, Addr("198.51.100.7"));
    EXPECT_EQ(boundPort, 4242);
}

// The owner goes away while the answer waits for the GUI thread: nothing hangs and nothing
// is reported.
TEST_F(STUN, DestroyWhileTheAnswerWaitsForTheGUIThread) {
    Peer server;
    Gate gate;
    gate.hold(loop);
    stun->Request("127.0.0.1", server.port());
    sockaddr_in client{};
    auto req = server.recv(2s, &client);
    ASSERT_TRUE(req.has_value());
    server.sendTo(Answer(*req, "198.51.100.7", 4242), client);
    std::this_thread::sleep_for(100ms);
    auto done = std::async(std::launch::async, [&] { stun.reset(); });
    EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
    gate.open();
    done.wait();
    loop.drain();
    EXPECT_EQ(binds, 0);
}

TEST_F(STUN, UnknownHostAsksNobody) {
    stun->Request("", 3478);
    EXPECT_TRUE(stun->Idle());
    EXPECT_FALSE(stun->Opened());
}

// As the main window does on the answer: the session description offers the mapped address.
TEST_F(STUN, AnswerReplacesTheAddressInTheSessionDescription) {
    TSIPClient sip;
    sip.SetLocal("127.0.0.1", 15654, 0);
    stun->SetOnBind([&](TSTUNClient* s) {
        sip.SetLocal(AddressToText(s->Address()), 15654, 0);
        ++binds;
    });
    Peer server;
    stun->Request("127.0.0.1", server.port());
    sockaddr_in client{};
    auto req = server.recv(2s, &client);
    ASSERT_TRUE(req.has_value());
    server.sendTo(Answer(*req, "198.51.100.7", 4242), client);
    ASSERT_TRUE(WaitBind());
    loop.drain();
    EXPECT_NE(sip.LocalSDP().find("\r\nc=IN IP4 198.51.100.7\r\n"), std::string::npos)
        << sip.LocalSDP();
    EXPECT_NE(sip.LocalSDP().find("\r\nm=audio 15654 RTP/AVP 3\r\n"), std::string::npos);
}

// The console driver asks the server given by --stun before it registers.
TEST(SipcallSTUN, PrintsAndAnnouncesTheMappedAddress) {
    Peer server;
    testsupport::TempDir dir;
    std::thread answer([&] {
        sockaddr_in client{};
        if (auto req = server.recv(10s, &client))
            server.sendTo(Answer(*req, "198.51.100.7", 4242), client);
    });
    testsupport::Process sipcall(
        {testsupport::BinaryDir() + "/bin/sipcall", "--server", "127.0.0.1", "--port",
         std::to_string(testsupport::FreePort()), "--user", "101", "--password", "x", "--stun",
         "127.0.0.1:" + std::to_string(server.port()), "--rtp-port", "40000"},
        dir.file("sipcall.log"));
    EXPECT_EQ(sipcall.wait(20s), 1); // no SIP server: not registered
    answer.join();
    EXPECT_NE(sipcall.log().find("stun 198.51.100.7:4242\n"), std::string::npos) << sipcall.log();
}
