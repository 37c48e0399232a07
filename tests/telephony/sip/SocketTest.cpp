/*
 * Exercises the TCP and UDP socket clients and the network helper routines against real loopback
 * sockets opened with the POSIX API. Plain listeners and a Connected fixture give each TCPClient
 * test a live peer whose end the test can close to provoke end-of-stream, failed sends or woken
 * reads. Other tests cover address resolution, hex and GUID text, the local address and host name,
 * connect failures and time limits, UDP binding and truncation, and how WaitThread stops a thread
 * that is blocked in a read.
 */
#include "telephony/TCP.h"
#include "telephony/UDP.h"

#include "platform/Errors.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using testsupport::FreePort;

namespace {

// Returns a loopback-only listening socket, or -1 when the port cannot be bound; SO_REUSEADDR lets
// a port that FreePort just released be bound again.
int Listen(std::uint16_t port, int backlog = 8) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::listen(fd, backlog);
    return fd;
}

// Gives the address in network byte order, as inet_pton writes it, which is how the code under
// test returns addresses.
std::uint32_t Addr(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Opens and connects a client to a fresh loopback listener; the accepted end goes to peer.
struct Connected {
    TCustomTCPClient client;
    int listener = -1;
    int peer = -1;
    // The listener must exist before Connect, and accept comes after it, blocking until the
    // client's connection is queued.
    Connected() {
        std::uint16_t port = FreePort();
        listener = Listen(port);
        client.Open();
        client.Connect("127.0.0.1", port);
        peer = ::accept(listener, nullptr, nullptr);
    }
    // Tests that close the peer themselves set it to -1, so it is not closed a second time here.
    ~Connected() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
};

} // namespace

TEST(NetRoutines, ResolveHost) {
    struct Case {
        const char* host;
        std::uint32_t want;
    } cases[] = {
        {"", kNoAddress},
        {"10.0.0.1", Addr("10.0.0.1")},
        {"127.0.0.1", Addr("127.0.0.1")},
        {"localhost", Addr("127.0.0.1")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveHost(c.host), c.want) << c.host;
    // kNoAddress has every bit set, so it prints as the broadcast address.
    EXPECT_EQ(AddressToText(kNoAddress), "255.255.255.255");
}

TEST(NetRoutines, HexAndGuidTexts) {
    // Bytes count as unsigned: 0x80 and 0xFF print as 80 and FF, and a zero byte is kept by giving
    // the length explicitly.
    EXPECT_EQ(StrToHex(std::string("\x00\xAB", 2)), "00AB");
    EXPECT_EQ(StrToHex(""), "");
    EXPECT_EQ(StrToHex("\x01\x7F\x80\xFF"), "017F80FF");
    std::string seq;
    for (int i = 0; i < 16; ++i)
        seq += static_cast<char>(i);
    // Bytes 0 to 15 come out in their own order, in lowercase, grouped 8-4-4-4-12.
    EXPECT_EQ(StrToGUIDText(seq), "00010203-0405-0607-0809-0a0b0c0d0e0f");

    std::string a = NewGUIDHex(), b = NewGUIDHex();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
    std::string g = NewGUIDString();
    ASSERT_EQ(g.size(), 36u);
    EXPECT_EQ(g[8], '-');
    EXPECT_EQ(g[23], '-');
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef-"), std::string::npos) << g;
    EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
}

TEST(NetRoutines, LocalAddressFollowsTheRouteToTheServer) {
    EXPECT_EQ(GetLocalIP(Addr("127.0.0.1")), Addr("127.0.0.1"));
    EXPECT_EQ(GetLocalIP(Addr("127.0.0.2")), Addr("127.0.0.1"));
    // With no server in view: never a loopback address.
    std::uint32_t any = GetLocalIP();
    // The mask keeps the first octet in network order, so any 127.x.x.x address would compare
    // equal to 0x7F000000.
    EXPECT_NE(any & htonl(0xFF000000u), htonl(0x7F000000u)) << AddressToText(any);
    EXPECT_FALSE(GetLocalHostName().empty());
    EXPECT_LE(GetLocalHostName().size(), 80u);
}

TEST(TCPClient, ConnectFailuresCarryTheSocketErrorAboveTheOwnCodes) {
    struct Case {
        const char* host;
        int err;
    } cases[] = {
        {"localhost", EADDRNOTAVAIL}, // a name is never looked up
        {"127.0.0.1", ECONNREFUSED},
    };
    for (const auto& c : cases) {
        TCustomTCPClient t;
        t.Open();
        EXPECT_THROW(t.Connect(c.host, FreePort()), platform::SilentAbort) << c.host;
        EXPECT_EQ(t.Error(), SocketErrorCode(c.err)) << c.host;
        EXPECT_GT(t.Error(), errNotOpen);
    }
}

TEST(TCPClient, ConnectGivesUpAfterItsTimeLimit) {
    // A listener whose accept queue is full drops further handshakes, so connects hang.
    std::uint16_t port = FreePort();
    // Backlog 0 plus the four non-blocking connects below fill the accept queue; the 50 ms sleep
    // lets their handshakes settle first.
    int l = Listen(port, 0);
    ASSERT_GE(l, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    TCustomTCPClient t;
    t.ConnectTimeoutMs = 300;
    t.Open();
    // Only the 300 ms limit can end this Connect, so the error must be ETIMEDOUT.
    EXPECT_THROW(t.Connect("127.0.0.1", port), platform::SilentAbort);
    EXPECT_EQ(t.Error(), SocketErrorCode(ETIMEDOUT));
    for (int fd : fillers)
        ::close(fd);
    ::close(l);
}

TEST(TCPClient, ReadsAtMost1500BytesAndEmptyForEverAfterThePeerCloses) {
    Connected c;
    ASSERT_GE(c.peer, 0);
    std::string big(4000, 'x');
    ASSERT_EQ(::send(c.peer, big.data(), big.size(), 0), 4000);
    std::size_t total = 0;
    // The 4000 bytes arrive in pieces of at most 1500, so at least three reads are needed; an
    // empty read before the total is reached fails the test.
    while (total < 4000) {
        std::string got = c.client.Read();
        ASSERT_FALSE(got.empty());
        EXPECT_LE(got.size(), 1500u);
        total += got.size();
    }
    ::close(c.peer);
    c.peer = -1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.client.Read(), "");
}

TEST(TCPClient, SendingToAClosedPeerFailsWithoutASignal) {
    Connected c;
    ::close(c.peer);
    c.peer = -1;
    long last = 0;
    // The first sends may still succeed while the kernel buffers them, before the peer's reset
    // arrives; up to 50 tries 2 ms apart, stopping at the first -1.
    for (int i = 0; i < 50 && last >= 0; ++i) {
        last = c.client.SendAll(std::string(1000, 'a'));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(last, -1); // and the process is still here: no SIGPIPE
}

TEST(TCPClient, CloseWakesABlockedReadAtOnce) {
    Connected c;
    std::promise<std::string> got;
    auto fut = got.get_future();
    // The reader blocks in Read, and the 30 ms sleep gives it time to get there before Close must
    // wake it with an empty string.
    std::thread reader([&] { got.set_value(c.client.Read()); });
    std::this_thread::sleep_for(30ms);
    c.client.Close();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "");
    reader.join();
    EXPECT_FALSE(c.client.Opened());
    EXPECT_EQ(c.client.Read(), "");
    EXPECT_EQ(c.client.SendAll("x"), -1);
    c.client.Close(); // closing twice is harmless
}

TEST(UDPClient, BindReadAndSend) {
    TCustomUDPClient a, b;
    a.Open();
    b.Open();
    ASSERT_TRUE(a.Bind(0));
    std::uint16_t port = a.LocalPort();
    ASSERT_NE(port, 0);
    // A port that is taken leaves the socket unbound; the first send picks one.
    EXPECT_FALSE(b.Bind(port));
    EXPECT_EQ(b.BoundPort(), port);
    EXPECT_EQ(b.LocalPort(), 0);
    ASSERT_EQ(b.SendTo("hello", Addr("127.0.0.1"), htons(port)), 5);
    EXPECT_NE(b.LocalPort(), 0);
    EXPECT_EQ(a.Read(), "hello");
    EXPECT_EQ(a.From().sin_addr.s_addr, Addr("127.0.0.1"));
    EXPECT_EQ(ntohs(a.From().sin_port), b.LocalPort());
    std::string big(3000, 'y');
    ASSERT_EQ(b.SendTo(big, a.From().sin_addr.s_addr, htons(port)), 3000);
    // Read gives back 1500 of the 3000 bytes sent in one datagram.
    EXPECT_EQ(a.Read().size(), 1500u);
}

TEST(UDPClient, CloseWakesABlockedReadAndReopenWorks) {
    TCustomUDPClient a;
    a.Open();
    ASSERT_TRUE(a.Bind(0));
    // The read blocks on the bound socket until Close wakes it; Open afterwards must give a usable
    // socket again.
    auto fut = std::async(std::launch::async, [&] { return a.Read(); });
    std::this_thread::sleep_for(30ms);
    a.Close();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "");
    a.Open();
    EXPECT_TRUE(a.Opened());
}

TEST(WaitThreadTest, WaitsStopsAndWakes) {
    TWaitableThread never;
    // A thread that was never started counts as finished at once.
    EXPECT_TRUE(WaitThread(never, 10));

    TWaitableThread quick;
    quick.Start([](std::stop_token) {});
    EXPECT_TRUE(WaitThread(quick, 2000));

    // A receive loop blocked in a read: the wait runs out, the wake closes its socket.
    Connected c;
    std::atomic<int> reads{0};
    TWaitableThread rx;
    rx.Start([&](std::stop_token st) {
        while (!st.stop_requested()) {
            ++reads;
            if (c.client.Read().empty() && !c.client.Opened()) break;
        }
    });
    // The 50 ms wait runs out while the loop is blocked in Read, so WaitThread returns false; the
    // wake callback closes the socket, and by the time WaitThread returns the thread is no longer
    // started.
    EXPECT_FALSE(WaitThread(rx, 50, [&] { c.client.Close(); }));
    EXPECT_FALSE(rx.Started());
    EXPECT_GE(reads.load(), 1);
}
