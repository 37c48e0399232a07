// The local stand-in service that scripts/run starts: scripts/standin on free ports, each
// test with its own run folder, checked with the client's own agent-server requests and the
// console call driver against its kamailio and its demo specialist.
#include "platform/WaveFile.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "service/Transport.h"
#include "tests/support/SipPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

const std::string kParts[] = {"agentserver", "kamailio", "specialist"};

bool HavePeers() {
    return testsupport::HaveCommand("php") && testsupport::HaveCommand("kamailio") &&
           testsupport::HaveCommand("sox") && testsupport::HaveCommand("ss");
}

// Whether any process is left in the process group (ESRCH once the last one is gone).
bool GroupAlive(pid_t group) {
    return kill(-group, 0) == 0 || errno != ESRCH;
}

class Standin {
  public:
    // scripts/standin [command...] on free ports (the agent server's on http when given),
    // with a run folder of its own.
    explicit Standin(const std::vector<std::string>& command = {}, std::uint16_t http = 0)
        : fHttp(http ? http : testsupport::FreePort()), fSip(testsupport::FreePort()),
          fRtp(testsupport::FreePortPair()) {
        std::vector<std::string> argv{"bash", testsupport::SourceDir() + "/scripts/standin"};
        argv.insert(argv.end(), command.begin(), command.end());
        fProc = Process(argv, fDir.file("standin.log"),
                        {{"KALVO_STANDIN_HTTP_PORT", std::to_string(fHttp)},
                         {"KALVO_STANDIN_SIP_PORT", std::to_string(fSip)},
                         {"KALVO_STANDIN_RTP_PORT", std::to_string(fRtp)},
                         {"KALVO_STANDIN_BUILD", testsupport::BinaryDir()},
                         {"KALVO_STANDIN_DIR", run()}});
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;
    ~Standin() {
        // Should the launcher not end, neither it nor its parts outlive the test.
        if (stop(SIGTERM) == -1)
            for (pid_t g : fGroups)
                kill(-g, SIGKILL);
    }

    std::string run() const { return fDir.file("run"); }
    std::uint16_t http() const { return fHttp; }
    std::uint16_t sip() const { return fSip; }

    // Waits for the ready mark; records the process groups of the parts for the checks.
    bool ready(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!std::filesystem::exists(run() + "/ready")) {
            if (!fProc.running() || std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        fGroups = Groups(run());
        return !fGroups.empty();
    }

    // The process groups of the parts, as the pid files in folder name them; empty when one
    // is missing.
    static std::vector<pid_t> Groups(const std::string& folder) {
        std::vector<pid_t> out;
        for (const auto& part : kParts) {
            std::string text = ReadFile(folder + "/" + part + ".pid");
            pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
            if (pid <= 0) return {};
            out.push_back(pid);
        }
        return out;
    }
    const std::vector<pid_t>& groups() const { return fGroups; }

    // Signals the launcher alone (its parts are its own to end); its exit code.
    int stop(int signal) {
        if (fProc.pid() > 0) kill(fProc.pid(), signal);
        return fProc.wait(60s);
    }
    int wait(std::chrono::milliseconds timeout) { return fProc.wait(timeout); }

    std::string log() const { return ReadFile(fDir.file("standin.log")); }
    std::string report() const {
        std::string out = "\n--- standin ---\n" + log();
        for (const auto& part : kParts)
            out += "\n--- " + part + " ---\n" + ReadFile(run() + "/" + part + ".log");
        return out;
    }

  private:
    TempDir fDir;
    std::uint16_t fHttp, fSip, fRtp;
    Process fProc;
    std::vector<pid_t> fGroups;
};

// One run of the console call driver against the stand-in's SIP server.
class Sipcall {
  public:
    Sipcall(const Standin& s, const std::string& user, const std::string& password,
            const std::vector<std::string>& options) {
        std::vector<std::string> argv{testsupport::BinaryDir() + "/bin/sipcall",
                                      "--server",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(s.sip()),
                                      "--user",
                                      user,
                                      "--password",
                                      password};
        argv.insert(argv.end(), options.begin(), options.end());
        fProc = Process(argv, fDir.file("sipcall.log"), {{"KALVO_SOUND", "wav"}});
    }
    int wait() { return fProc.wait(60s); }
    std::vector<std::string> steps() const { return testsupport::PrintedSteps(fProc.log()); }
    std::string report() const { return "\n--- sipcall ---\n" + fProc.log(); }

  private:
    TempDir fDir;
    Process fProc;
};

bool Has(const std::vector<std::string>& steps, const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

class StandinTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!HavePeers()) GTEST_SKIP() << "php, kamailio, sox or ss is not installed";
        ASSERT_TRUE(standin.ready(60s)) << standin.report();
    }
    Standin standin;
};

} // namespace

TEST_F(StandinTest, AgentServerServesTheDemoAccount) {
    AgentScriptURL = "http://127.0.0.1:" + std::to_string(standin.http()) + "/AgentServer/k3.php";
    ProxySettings.set(TProxySettings{});
    ClientVersion.set("3.0.0.7");
    struct Case {
        std::string password;
        bool accepted;
    };
    for (const Case& c : {Case{"wrong", false}, Case{"demo", true}}) {
        AgentID.set("");
        EXPECT_EQ(UserAuth("demo", c.password), c.accepted) << c.password << standin.report();
        EXPECT_EQ(AgentID.get(), c.accepted ? "123456" : "") << c.password;
    }
    // The number that the client dials for a service: the demo specialist's.
    EXPECT_EQ(RingConform("0123456789abcdef0123456789abcdef", "demo-connection", 0), 700);
}

TEST_F(StandinTest, SipServerChecksThePassword) {
    struct Case {
        std::string user, password;
        int exit;
        std::string last;
    };
    const Case cases[] = {
        {"123456", "demo", 0, "csREGISTERED"},
        {"123456", "wrong", 1, "csWRONG"},
        // The demo password does not open the specialist's number.
        {"000700", "demo", 1, "csWRONG"},
    };
    for (const Case& c : cases) {
        Sipcall run(standin, c.user, c.password, {});
        EXPECT_EQ(run.wait(), c.exit) << c.user << "/" << c.password << run.report();
        auto steps = run.steps();
        // Challenged first: credentials go out only in answer to the server's 401.
        ASSERT_GE(steps.size(), 3u) << run.report();
        EXPECT_EQ(steps[0], "csREGISTER");
        EXPECT_EQ(steps[1], "csAUTH");
        EXPECT_EQ(steps[2], c.last) << c.user << "/" << c.password << run.report();
    }
}

// The client dials the number as the agent server gives it and as the program dials it (in
// decimal); the specialist answers and its greeting reaches the client's speaker.
class StandinCall : public StandinTest, public testing::WithParamInterface<std::string> {};

TEST_P(StandinCall, SpecialistAnswersWithTheGreeting) {
    TempDir out;
    Sipcall run(standin, "123456", "demo",
                {"--call", GetParam(), "--talk", "3", "--record", out.file("speaker.wav"),
                 "--rtp-port", std::to_string(testsupport::FreePortPair())});
    ASSERT_EQ(run.wait(), 0) << run.report() << standin.report();
    auto steps = run.steps();
    EXPECT_TRUE(Has(steps, "csONLINE")) << run.report();
    std::vector<std::int16_t> speaker;
    std::string why;
    ASSERT_TRUE(platform::ReadWav(out.file("speaker.wav"), speaker, &why)) << why;
    int peak = 0;
    for (auto s : speaker)
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    // The greeting is played at 40 % of full scale; GSM keeps it well above a tenth.
    EXPECT_GT(peak, 3000) << "the speaker heard only silence" << standin.report();
}

INSTANTIATE_TEST_SUITE_P(Numbers, StandinCall, testing::Values("000700", "700"));

// Stopping the launcher, by a signal or by the end of the command it runs, ends every part.
TEST(StandinStop, EveryPartEnds) {
    if (!HavePeers()) GTEST_SKIP() << "php, kamailio, sox or ss is not installed";
    struct Case {
        const char* how;
        int signal; // 0: the command ends by itself
        int exit;
    };
    for (const Case& c : {Case{"TERM", SIGTERM, 143}, Case{"INT", SIGINT, 130},
                          Case{"HUP", SIGHUP, 129}, Case{"command", 0, 7}}) {
        TempDir seen;
        std::vector<std::string> command;
        // The command runs against the ready service and keeps what the pid files say.
        if (c.signal == 0)
            command = {"bash", "-c",
                       "test -e \"$KALVO_STANDIN_DIR/ready\" && "
                       "cp \"$KALVO_STANDIN_DIR\"/*.pid \"$0\" && exit 7",
                       seen.path().string()};
        Standin standin(command);
        std::vector<pid_t> groups;
        if (c.signal == 0) {
            EXPECT_EQ(standin.wait(60s), c.exit) << c.how << standin.report();
            groups = Standin::Groups(seen.path().string());
            ASSERT_FALSE(groups.empty()) << standin.report();
        } else {
            ASSERT_TRUE(standin.ready(60s)) << c.how << standin.report();
            groups = standin.groups();
            for (pid_t g : groups)
                ASSERT_TRUE(GroupAlive(g)) << c.how << " " << g;
            EXPECT_EQ(standin.stop(c.signal), c.exit) << c.how << standin.report();
        }
        for (pid_t g : groups)
            EXPECT_FALSE(GroupAlive(g)) << c.how << ": process group " << g << " is left";
        EXPECT_FALSE(std::filesystem::exists(standin.run() + "/ready")) << c.how;
    }
}

TEST(StandinStop, TakenPortIsRefused) {
    if (!HavePeers()) GTEST_SKIP() << "php, kamailio, sox or ss is not installed";
    // Something else listens on the agent server's port.
    std::uint16_t port = testsupport::FreePort();
    struct Socket {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() {
            if (fd >= 0) close(fd);
        }
    } holder;
    int fd = holder.fd;
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);

    Standin standin({}, port);
    EXPECT_EQ(standin.wait(60s), 1) << standin.log();
    EXPECT_NE(standin.log().find("port " + std::to_string(port) + "/tcp"), std::string::npos)
        << standin.log();
    // Nothing was started: the run folder was not even made.
    EXPECT_FALSE(std::filesystem::exists(standin.run())) << standin.log();
}
