// The program binary on a display of its own, against the stand-in agent server and kamailio:
// it logs in with the stored credentials, registers, shows the floating window alone, and a
// second start leaves it running. Each run has its own copy of the program, since the settings
// file lives beside the program file.
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/e2e/ProgramRun.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include "platform/Connectivity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;
using namespace mainwintest;

namespace {

std::vector<std::string> Keywords(const std::vector<agentserver::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.keyword);
    return out;
}

class ProgramLogin : public ProgramUnderXvfb {
  protected:
    Process Start(const std::string& log) {
        return Process({program}, dir.file(log), Env(), dir.path().string());
    }
};

TEST_F(ProgramLogin, StoredCredentialsReachTheFloatingWindow) {
    Process first = Start("kalvo3.log");
    ASSERT_GT(first.pid(), 0);

    ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << first.log() << sip.log();
    auto requests = agent.Requests();
    std::vector<std::string> order = Keywords(requests);
    order.resize(std::min<std::size_t>(order.size(), 6));
    EXPECT_EQ(order, (std::vector<std::string>{"USERAUTH", "GETLOGO", "GETSERVICEPARTNER",
                                               "GETLOGOTITLE", "GETNAME", "GETDATE"}));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].text, "USERAUTH:\\n\\rLOGIN:demo\\tPASSWORD:demo\\v3.0.0.0\\n\\rEND.");

    // Only the floating window shows (the caption of the hidden main window is checked
    // in-process).
    std::vector<XWindow> windows;
    ASSERT_TRUE(PollFor(
        [&] {
            windows = x.Windows(first.pid());
            return windows.size() == 1 && windows[0].width == 270 && windows[0].height == 155;
        },
        60s))
        << first.log();
    ASSERT_TRUE(x.WaitPainted(windows[0]));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-logged-in.png"));

    // A second start asks the first to show itself and leaves; the first runs on.
    Process second = Start("second.log");
    EXPECT_EQ(second.wait(60s), 0) << second.log();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(std::count(order.begin(), order.end(), "USERAUTH"), 1);

    // "Закрыть программу" from the floating window's menu ends the program cleanly: the
    // session is left at the agent server and the places are written.
    agent.ClearRequests();
    ASSERT_TRUE(x.Click(windows[0].x + 225 + 9, windows[0].y + 7 + 9));
    for (const char* key : {"Down", "Down", "Down", "Return"}) {
        std::this_thread::sleep_for(200ms);
        x.Run({"xdotool", "key", key});
    }
    EXPECT_EQ(first.wait(60s), 0) << first.log();
    auto keywords = Keywords(agent.Requests());
    EXPECT_EQ(std::count(keywords.begin(), keywords.end(), "CANCELLOGIN"), 1);
    std::string ini = ReadFile(dir.file("Oskel.ini"));
    for (const char* key : {"Maximized=", "SplitterPos=", "Splitter2Pos="})
        EXPECT_NE(ini.find(key), std::string::npos) << key << "\n" << ini;
    EXPECT_NE(ini.find("[button]"), std::string::npos) << ini;
    // The settings hold the scrambled credentials: only their owner may read them.
    struct stat st {};
    ASSERT_EQ(stat(dir.file("Oskel.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The desktop session ends (SIGTERM, SIGHUP) or the user interrupts (SIGINT) while the agent
// server stalls: the program leaves both servers without waiting for the agent server's
// answer, writes its places and ends with 0; the stalled server gets its CANCELLOGIN.
class ProgramSignal : public ProgramLogin, public testing::WithParamInterface<int> {};

TEST_P(ProgramSignal, EndsCleanlyWhileTheAgentServerStalls) {
    Process first = Start("kalvo3.log");
    ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << first.log();
    ASSERT_TRUE(PollFor([&] { return !x.Windows(first.pid()).empty(); }, 60s)) << first.log();
    // The stalls outlast the test, so an end that waited for an answer never comes.
    agent.Set("CANCELLOGIN", agentserver::Reply("", 600000));
    agent.Set("CONFORMREGISTRATION", agentserver::Reply("", 600000));
    agent.Set("GETCLIENTREFUSEMESSAGESNEW", agentserver::Reply("", 600000));
    agent.ClearRequests();
    ASSERT_EQ(::kill(first.pid(), GetParam()), 0);
    EXPECT_EQ(first.wait(60s), 0) << first.log();
    EXPECT_NE(ReadFile(dir.file("log.txt")).find("Expires: 0"), std::string::npos);
    EXPECT_NE(ReadFile(dir.file("Oskel.ini")).find("[button]"), std::string::npos);
    EXPECT_TRUE(PollFor(
        [&] {
            auto k = Keywords(agent.Requests());
            return std::count(k.begin(), k.end(), "CANCELLOGIN") == 1;
        },
        30s));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignal, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGTERM  ? "Term"
                                                : i.param == SIGHUP ? "Hangup"
                                                                    : "Interrupt");
                         });

TEST_F(ProgramLogin, LostSipServerIsRegisteredAgainWithoutANewLogin) {
    Process first = Start("kalvo3.log");
    ASSERT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 60s)) << first.log();
    auto logins = [&] {
        auto k = Keywords(agent.Requests());
        return std::count(k.begin(), k.end(), "USERAUTH");
    };
    ASSERT_EQ(logins(), 1);
    // The loss shows the offline view and the SIP login is tried again until the server is
    // back; the agent server's session stands, so no new USERAUTH is sent.
    sip.stop();
    sip.start();
    EXPECT_TRUE(PollFor([&] { return sip.registered(kAgentID); }, 90s)) << first.log();
    EXPECT_EQ(logins(), 1);
    EXPECT_TRUE(first.running());
    first.terminate();
}

} // namespace
