// The diagnostics script against the kernel's own ICMP, routes and routers, each test in a
// network namespace of its own: the lines, their order and their formats.
#include "tests/diagnostics/NetNs.h"

#include "platform/MainThread.h"
#include "support/Diagnostic.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

std::uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

class DiagnosticTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NETNS_ENTER_OR_SKIP();
        platform::SetMainThread(&gui);
    }
    void TearDown() override {
        diag.reset();
        gui.stop();
        platform::SetMainThread(nullptr);
    }

    static TDiagnosticTargets Loopback() {
        TDiagnosticTargets t;
        t.InternetHost = t.ServerHost = t.SipHost = t.TraceHost = "127.0.0.1";
        return t;
    }
    void Start(const TDiagnosticTargets& t) {
        diag = std::make_unique<TDiagnostic>(t, [this](const std::string& piece) {
            // The log is written on the GUI thread only.
            EXPECT_TRUE(gui.isMainThread());
            std::lock_guard l(lock);
            pieces.push_back(piece);
        });
        diag->Start();
    }
    std::string Transcript() {
        std::lock_guard l(lock);
        std::string all;
        for (const auto& p : pieces)
            all += p;
        return all;
    }
    // Runs the whole script and returns everything it wrote.
    std::string RunScript(const TDiagnosticTargets& t) {
        Start(t);
        EXPECT_TRUE(testsupport::PollFor([&] { return diag->Finished(); }, std::chrono::minutes(2)))
            << Transcript();
        diag->Stop();
        gui.drain();
        return Transcript();
    }
    // Whether the text came while the script still runs.
    bool WaitFor(const std::string& text) {
        testsupport::PollFor(
            [&] { return Transcript().find(text) != std::string::npos || diag->Finished(); },
            std::chrono::minutes(2));
        return Transcript().find(text) != std::string::npos;
    }

    platform::LoopThread gui;
    std::mutex lock;
    std::vector<std::string> pieces;
    std::unique_ptr<TDiagnostic> diag;
};

const std::string kScriptOk = "Проверяю подключение к интернет...\n"
                              "Успешно.\n"
                              "Пингую сервер...\n"
                              "Успешно.\n"
                              "Пингую VoIP сервер...\n"
                              "Успешно.\n"
                              "Запускаю трассировку\n";

bool IsDotted(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The hop addresses of a transcript, in hop order, checking every hop line's format on the
// way: the hop number right-aligned in three places, a colon and a blank, three fields of nine
// characters (a time right-aligned in six places and " ms", or the asterisk field), two blanks
// and the router as name[address] or as the bare address.
std::vector<std::string> HopAddresses(const std::string& transcript) {
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 5 || line.compare(3, 2, ": ") != 0) continue;
        std::string number = line.substr(0, 3);
        if (number.find_first_not_of(' ') == std::string::npos) continue;
        EXPECT_EQ(std::atoi(number.c_str()), static_cast<int>(out.size()) + 1) << line;
        EXPECT_GE(line.size(), 5u + 27 + 2) << line;
        for (int f = 0; f < 3 && line.size() >= 5u + 27; ++f) {
            std::string field = line.substr(5 + 9 * f, 9);
            bool star = field == "    *    ";
            bool time = field.ends_with(" ms") && field.find_first_not_of(' ') < 6 &&
                        field.find_first_not_of("0123456789", field.find_first_not_of(' ')) == 6;
            EXPECT_TRUE(star || time) << "[" << field << "] in " << line;
        }
        EXPECT_EQ(line.substr(32, 2), "  ") << line;
        std::string tail = line.substr(34);
        std::size_t open = tail.find('[');
        if (open != std::string::npos && tail.ends_with("]"))
            tail = tail.substr(open + 1, tail.size() - open - 2);
        out.push_back(IsDotted(tail) ? tail : "*");
    }
    return out;
}

TEST_F(DiagnosticTest, LoopbackOnlyMachineIsOfflineAndTheScriptEnds) {
    // No default route: the system's connection state says offline.
    TDiagnosticTargets t = Loopback();
    t.InternetHost.clear();
    EXPECT_EQ(RunScript(t),
              "Проверяю подключение к интернет...\n"
              "Не могу установить соединение. Проверьте ваше подключение к интернет\n");
}

TEST_F(DiagnosticTest, LoopbackAnswersEveryPingAndTheTraceEndsAtOnce) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    std::string all = RunScript(Loopback());
    ASSERT_EQ(all.rfind(kScriptOk, 0), 0u) << all;
    std::string trace = all.substr(kScriptOk.size());
    EXPECT_EQ(trace.rfind("Трассировка маршрута к 127.0.0.1 [127.0.0.1]\n"
                          "с максимальным числом прыжков 30:\n",
                          0),
              0u)
        << trace;
    EXPECT_EQ(HopAddresses(trace), std::vector<std::string>{"127.0.0.1"}) << trace;
    // The router's name from the reverse lookup, its address in brackets, or the bare address.
    std::string name = GetHostNameByAddr("127.0.0.1");
    std::string router = name == "Unknown" ? "127.0.0.1" : name + "[127.0.0.1]";
    EXPECT_TRUE(trace.ends_with("  " + router + "\nТрассировка завершена.\n")) << trace;
}

TEST_F(DiagnosticTest, BlackholedServerGetsTheTimeOutAndFirewallLines) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    ASSERT_TRUE(netns::Run({"ip", "route", "add", "blackhole", "10.66.0.0/16"}));
    TDiagnosticTargets t = Loopback();
    t.ServerHost = "10.66.0.1";
    std::string all = RunScript(t);
    EXPECT_EQ(all.rfind("Проверяю подключение к интернет...\n"
                        "Успешно.\n"
                        "Пингую сервер...\n"
                        "Превышен интервал ожидания для запроса.\n"
                        "Проверьте ваш фаервол.\n"
                        "Пингую VoIP сервер...\n"
                        "Успешно.\n"
                        "Запускаю трассировку\n",
                        0),
              0u)
        << all;
    EXPECT_TRUE(all.ends_with("Трассировка завершена.\n")) << all;
}

TEST_F(DiagnosticTest, OnlyAReplyFromTheTargetIsSuccess) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    ASSERT_TRUE(netns::Run({"ip", "route", "add", "blackhole", "10.66.0.0/16"}));
    ASSERT_TRUE(netns::Run({"ip", "route", "add", "unreachable", "10.67.0.0/16"}));
    ASSERT_TRUE(netns::Run({"ip", "route", "add", "prohibit", "10.68.0.0/16"}));
    ASSERT_TRUE(netns::SilentLink());
    struct Case {
        const char* target;
        bool ok;
    } cases[] = {{"127.0.0.1", true},  {"10.69.0.1", true},  {"10.66.0.1", false},
                 {"10.67.0.1", false}, {"10.68.0.1", false}, {"10.69.0.2", false},
                 {"10.70.0.1", false}};
    for (const Case& c : cases)
        EXPECT_EQ(PingHost(Addr(c.target), 2000), c.ok) << c.target;
    // Without unprivileged ICMP sockets no ping can be sent: every one fails.
    ASSERT_TRUE(netns::SetPingGroupRange(false));
    EXPECT_FALSE(PingHost(Addr("127.0.0.1"), 2000));
}

TEST_F(DiagnosticTest, ClosedIcmpSocketsFailThePingsAndTheTraceGoesOverUdp) {
    ASSERT_TRUE(netns::SetPingGroupRange(false));
    EXPECT_EQ(AvailableProbeKind(), TProbeKind::Udp);
    std::string all = RunScript(Loopback());
    EXPECT_EQ(all.rfind("Проверяю подключение к интернет...\n"
                        "Успешно.\n"
                        "Пингую сервер...\n"
                        "Превышен интервал ожидания для запроса.\n"
                        "Проверьте ваш фаервол.\n"
                        "Пингую VoIP сервер...\n"
                        "Превышен интервал ожидания для запроса.\n"
                        "Проверьте ваш фаервол.\n"
                        "Запускаю трассировку\n"
                        "Трассировка маршрута к 127.0.0.1 [127.0.0.1]\n",
                        0),
              0u)
        << all;
    // The port-unreachable of the target ends the trace at the first hop.
    EXPECT_EQ(HopAddresses(all), std::vector<std::string>{"127.0.0.1"}) << all;
    EXPECT_TRUE(all.ends_with("Трассировка завершена.\n")) << all;
}

// A UDP service on the port a probe goes to, in the test's own namespace: it answers every
// datagram, from its own port or from another.
class UdpAnswerer {
  public:
    UdpAnswerer(std::uint16_t port, bool fromOtherPort)
        : fFd(Bound(port)), fOther(fromOtherPort ? Bound(0) : -1) {
        fThread = std::thread([this] {
            char buf[64];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    ::recvfrom(fFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0 || fStop) break;
                ::sendto(fOther >= 0 ? fOther : fFd, "pong", 4, 0,
                         reinterpret_cast<sockaddr*>(&from), len);
                ++fAnswered;
            }
        });
    }
    ~UdpAnswerer() {
        fStop = true;
        ::shutdown(fFd, SHUT_RDWR);
        fThread.join();
        ::close(fFd);
        if (fOther >= 0) ::close(fOther);
    }
    int Answered() const { return fAnswered; }

  private:
    static int Bound(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
        return fd;
    }
    int fFd, fOther;
    std::atomic<bool> fStop{false};
    std::atomic<int> fAnswered{0};
    std::thread fThread;
};

TEST_F(DiagnosticTest, UdpTraceEndsAtTheTargetsOwnReply) {
    ASSERT_TRUE(netns::SetPingGroupRange(false));
    ASSERT_EQ(AvailableProbeKind(), TProbeKind::Udp);
    struct Case {
        const char* name;
        bool fromOtherPort;
        std::vector<std::string> hops;
    } cases[] = {
        // A served port sends no port-unreachable: the reply is what tells the target came.
        {"reply from the probed port", false, {"127.0.0.1"}},
        // Some other program of the target's is no answer to the probe: the first hop goes
        // unanswered, and the second hop's port, served by nobody, brings the port-unreachable.
        {"reply from another port", true, {"*", "127.0.0.1"}},
    };
    for (const Case& c : cases) {
        pieces.clear();
        UdpAnswerer answerer(TraceProbePort(1), c.fromOtherPort);
        TDiagnosticTargets t = Loopback();
        t.ProbeTimeoutMs = 100;
        std::string all = RunScript(t);
        EXPECT_GT(answerer.Answered(), 0) << c.name;
        EXPECT_EQ(HopAddresses(all), c.hops) << c.name << "\n" << all;
        EXPECT_TRUE(all.ends_with("Трассировка завершена.\n")) << c.name << "\n" << all;
    }
}

// A target whose firewall turns the probes away answers them all the same: any
// destination-unreachable of its own ends the trace at its hop, as a port-unreachable does.
TEST_F(DiagnosticTest, UdpTraceEndsAtTheTargetsRejection) {
    if (!testsupport::HaveCommand("iptables")) GTEST_SKIP() << "iptables is not installed";
    ASSERT_TRUE(netns::SetPingGroupRange(false));
    ASSERT_EQ(AvailableProbeKind(), TProbeKind::Udp);
    for (const char* reject :
         {"icmp-host-prohibited", "icmp-admin-prohibited", "icmp-net-prohibited",
          "icmp-host-unreachable", "icmp-port-unreachable"}) {
        pieces.clear();
        // The rule lives in the test's own namespace: it goes with it.
        ASSERT_TRUE(netns::Run({"iptables", "-A", "INPUT", "-p", "udp", "-d", "127.0.0.1", "-j",
                                "REJECT", "--reject-with", reject}));
        std::string all = RunScript(Loopback());
        ASSERT_TRUE(netns::Run({"iptables", "-F", "INPUT"}));
        EXPECT_EQ(HopAddresses(all), std::vector<std::string>{"127.0.0.1"}) << reject << "\n"
                                                                            << all;
        EXPECT_TRUE(all.ends_with("Трассировка завершена.\n")) << reject << "\n" << all;
    }
}

TEST_F(DiagnosticTest, UnresolvableTraceTargetEndsWithTheResolverText) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    TDiagnosticTargets t = Loopback();
    t.TraceHost = "no-such-host.invalid";
    std::string all = RunScript(t);
    ASSERT_EQ(all.rfind(kScriptOk, 0), 0u) << all;
    std::string rest = all.substr(kScriptOk.size());
    // One line of the resolver's own, no trace lines.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    EXPECT_EQ(rest.find("Трассировка"), std::string::npos) << rest;
}

// us -> r1 -> r2 -> r3 (the target), each a namespace forwarding between two veth links.
class ChainTest : public DiagnosticTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChainTest, ThreeHopsAsTracepathSeesThem) {
    if (!testsupport::HaveCommand("tracepath")) GTEST_SKIP() << "tracepath is missing";
    ASSERT_TRUE(netns::SetPingGroupRange(GetParam()));
    netns::Routers ns;
    std::string r1 = ns.Add("r1"), r2 = ns.Add("r2"), r3 = ns.Add("r3");
    if (r1.empty() || r2.empty() || r3.empty())
        GTEST_SKIP() << "named network namespaces cannot be made here (ip netns add)";
    using netns::Run;
    ASSERT_TRUE(
        Run({"ip", "link", "add", "c0", "type", "veth", "peer", "name", "a1", "netns", r1}));
    ASSERT_TRUE(Run(
        {"ip", "-n", r1, "link", "add", "b1", "type", "veth", "peer", "name", "a2", "netns", r2}));
    ASSERT_TRUE(Run(
        {"ip", "-n", r2, "link", "add", "b2", "type", "veth", "peer", "name", "a3", "netns", r3}));
    struct Link {
        std::string ns, dev, addr;
    } links[] = {{"", "c0", "10.77.1.1/24"}, {r1, "a1", "10.77.1.2/24"},
                 {r1, "b1", "10.77.2.1/24"}, {r2, "a2", "10.77.2.2/24"},
                 {r2, "b2", "10.77.3.1/24"}, {r3, "a3", "10.77.3.2/24"}};
    for (const Link& l : links) {
        std::vector<std::string> pre = {"ip"};
        if (!l.ns.empty()) pre.insert(pre.end(), {"-n", l.ns});
        auto cmd = [&](std::vector<std::string> rest) {
            auto v = pre;
            v.insert(v.end(), rest.begin(), rest.end());
            return Run(v);
        };
        ASSERT_TRUE(cmd({"addr", "add", l.addr, "dev", l.dev}));
        ASSERT_TRUE(cmd({"link", "set", l.dev, "up"}));
    }
    ASSERT_TRUE(Run({"ip", "route", "add", "10.77.0.0/16", "via", "10.77.1.2"}));
    ASSERT_TRUE(Run({"ip", "-n", r1, "route", "add", "10.77.3.0/24", "via", "10.77.2.2"}));
    ASSERT_TRUE(Run({"ip", "-n", r2, "route", "add", "10.77.1.0/24", "via", "10.77.2.1"}));
    ASSERT_TRUE(Run({"ip", "-n", r3, "route", "add", "default", "via", "10.77.3.1"}));

    TDiagnosticTargets t = Loopback();
    t.TraceHost = "10.77.3.2";
    std::string all = RunScript(t);
    std::vector<std::string> ours = HopAddresses(all);
    EXPECT_EQ(ours, (std::vector<std::string>{"10.77.1.2", "10.77.2.2", "10.77.3.2"})) << all;
    EXPECT_TRUE(all.ends_with("\nТрассировка завершена.\n")) << all;

    std::string out;
    ASSERT_TRUE(Run({"tracepath", "-n", "10.77.3.2"}, &out));
    // Lines such as " 2:  10.77.2.2   0.101ms": the first address seen for each hop.
    std::map<int, std::string> oracle;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string hop, addr;
        words >> hop >> addr;
        if (hop.empty() || !std::isdigit(static_cast<unsigned char>(hop[0])) || !IsDotted(addr))
            continue;
        oracle.emplace(std::atoi(hop.c_str()), addr);
    }
    std::vector<std::string> theirs;
    for (auto& [hop, addr] : oracle)
        theirs.push_back(addr);
    EXPECT_EQ(ours, theirs) << out;
}

INSTANTIATE_TEST_SUITE_P(Probes, ChainTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Icmp" : "Udp"; });

TEST_F(DiagnosticTest, TargetThatNeverAnswersGetsThirtySilentHops) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    ASSERT_TRUE(netns::SilentLink());
    TDiagnosticTargets t = Loopback();
    t.TraceHost = "10.69.0.2";
    t.ProbeTimeoutMs = 100; // the probes' own limit, shortened: every one of them runs out
    std::string all = RunScript(t);
    const std::string silent =
        "    *        *        *      Превышен интервал ожидания для запроса.\n";
    std::string hops;
    for (int hop = 1; hop <= 30; ++hop) {
        char number[16];
        std::snprintf(number, sizeof number, "%3d: ", hop);
        hops += number + silent;
    }
    EXPECT_EQ(all, kScriptOk +
                       "Трассировка маршрута к 10.69.0.2 [10.69.0.2]\n"
                       "с максимальным числом прыжков 30:\n" +
                       hops + "Трассировка завершена.\n");
}

TEST_F(DiagnosticTest, StoppedMidTraceWritesNothingMore) {
    ASSERT_TRUE(netns::SetPingGroupRange(true));
    ASSERT_TRUE(netns::SilentLink());
    TDiagnosticTargets t = Loopback();
    t.TraceHost = "10.69.0.2"; // every probe vanishes
    Start(t);
    ASSERT_TRUE(WaitFor("с максимальным числом прыжков 30:\n")) << Transcript();
    ASSERT_FALSE(diag->Finished());
    diag->Stop();
    std::string at = Transcript();
    gui.drain();
    EXPECT_EQ(Transcript(), at);
    EXPECT_TRUE(diag->Finished());
    EXPECT_EQ(at.find("Трассировка завершена."), std::string::npos);
}

} // namespace
