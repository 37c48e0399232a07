// The public address behind a NAT: the client lives in one network namespace, the STUN server
// in another, and between them a port-translating relay speaks for the client from the
// outside address. The session description must then offer the outside address. Needs the
// right to make network namespaces; says so and skips where it has none.
#include "MediaTestUtil.h"

#include "platform/MainThread.h"
#include "telephony/RTP.h"
#include "telephony/SIP.h"
#include "telephony/STUN.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

const char* kOutside = "198.18.0.1"; // the NAT's public address
const char* kServer = "198.18.0.2";  // the STUN server, in the outside namespace

int Run(const std::vector<std::string>& argv, const testsupport::TempDir& dir) {
    testsupport::Process p(argv, dir.file("cmd.log"));
    return p.wait(10s);
}

// A namespace made for the test and removed with it.
class Netns {
  public:
    Netns(const std::string& name, const testsupport::TempDir& dir) : fName(name), fDir(dir) {
        fMade = Run({"ip", "netns", "add", name}, dir) == 0;
        if (fMade) fMade = Run({"ip", "-n", name, "link", "set", "lo", "up"}, dir) == 0;
    }
    ~Netns() {
        if (fFd >= 0) ::close(fFd);
        Run({"ip", "netns", "del", fName}, fDir);
    }
    bool made() const { return fMade; }
    bool addAddress(const char* addr) {
        return Run({"ip", "-n", fName, "addr", "add", std::string(addr) + "/32", "dev", "lo"},
                   fDir) == 0;
    }
    // Moves the calling thread into the namespace; sockets it makes afterwards live there.
    bool enter() {
        if (fFd < 0) fFd = ::open(("/run/netns/" + fName).c_str(), O_RDONLY | O_CLOEXEC);
        return fFd >= 0 && ::setns(fFd, CLONE_NEWNET) == 0;
    }
    const std::string& name() const { return fName; }

  private:
    std::string fName;
    const testsupport::TempDir& fDir;
    bool fMade = false;
    int fFd = -1;
};

int BoundSocket(const char* addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = mediatest::Loopback(0, addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

TEST(NAT, SessionDescriptionOffersTheOutsideAddress) {
    if (geteuid() != 0 || !testsupport::HaveCommand("ip"))
        GTEST_SKIP() << "SKIPPED: making network namespaces needs root and ip(8)";
    testsupport::TempDir dir;
    const std::string tag = std::to_string(getpid());
    Netns inside("kalvo-in-" + tag, dir), outside("kalvo-out-" + tag, dir);
    if (!inside.made() || !outside.made())
        GTEST_SKIP() << "SKIPPED: network namespaces cannot be made here";
    ASSERT_TRUE(outside.addAddress(kOutside));
    ASSERT_TRUE(outside.addAddress(kServer));

    // The STUN server runs in the outside namespace on the server's address.
    const std::uint16_t serverPort = 3478;
    testsupport::Process server({"ip", "netns", "exec", outside.name(), "stund", "-h", kServer,
                                 "-a", kOutside, "-p", std::to_string(serverPort), "-o",
                                 std::to_string(serverPort + 1)},
                                dir.file("stund.log"));

    // The relay: one socket inside (what the client asks), one outside on the public address.
    int inFd = -1, outFd = -1;
    std::thread([&] {
        if (inside.enter()) inFd = BoundSocket("127.0.0.1");
        if (outside.enter()) outFd = BoundSocket(kOutside);
    }).join();
    ASSERT_GE(inFd, 0);
    ASSERT_GE(outFd, 0);
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        sockaddr_in client{};
        sockaddr_in to = mediatest::Loopback(serverPort, kServer);
        pollfd p[2] = {{inFd, POLLIN, 0}, {outFd, POLLIN, 0}};
        char buf[1500];
        while (!stop) {
            if (::poll(p, 2, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (p[0].revents & POLLIN) {
                ssize_t n =
                    ::recvfrom(inFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                client = from;
                if (n > 0)
                    ::sendto(outFd, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            len = sizeof from;
            if (p[1].revents & POLLIN) {
                ssize_t n =
                    ::recvfrom(outFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0 && client.sin_port)
                    ::sendto(inFd, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
        }
    });

    platform::LoopThread loop;
    platform::SetMainThread(&loop);
    TSIPClient sip;
    sip.SetLocal("127.0.0.1", kRTPPort, 0);
    std::atomic<int> binds{0};
    {
        TSTUNClient stun;
        stun.SetOnBind([&](TSTUNClient* s) {
            sip.SetLocal(AddressToText(s->Address()), kRTPPort, 0);
            ++binds;
        });
        // The client's socket is made in the inside namespace.
        std::thread([&] {
            ASSERT_TRUE(inside.enter());
            stun.Request("127.0.0.1", PortOf(inFd));
        }).join();
        auto until = std::chrono::steady_clock::now() + 12s;
        while (binds == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        loop.drain();
    }
    stop = true;
    relay.join();
    ::close(inFd);
    ::close(outFd);
    loop.stop();
    platform::SetMainThread(nullptr);

    ASSERT_EQ(binds, 1) << server.log();
    const std::string sdp = sip.LocalSDP();
    EXPECT_NE(sdp.find(std::string("\r\nc=IN IP4 ") + kOutside + "\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find(std::string(" IN IP4 ") + kOutside + "\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("127.0.0.1"), std::string::npos) << sdp;
}
