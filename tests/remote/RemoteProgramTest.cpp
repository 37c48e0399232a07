// The program binary on a display of its own, logged in at the stand-in agent server and
// kamailio, with the fake remote-control programs in its working folder: the identifier
// reaches the agent server, the second program's states reach the windows, "Отключить"
// reaches the server, and the program's end leaves no remote-control program behind.
#include "platform/Connectivity.h"
#include "platform/Process.h"
#include "tests/remote/SecretCheck.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/e2e/ProgramRun.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;
using namespace mainwintest;
namespace fs = std::filesystem;

namespace {

class RemoteProgram : public ProgramUnderXvfb {
  protected:
    void SetUp() override {
        ProgramUnderXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(dir.file("record"));
    }

    void Install(const std::string& relative) {
        fs::path to = dir.path() / relative;
        fs::create_directories(to.parent_path());
        fs::copy_file(REMOTE_FAKE, to);
        fs::permissions(to, fs::perms(0755));
    }

    void SetRemoteType(int type) {
        std::string ini = ReadFile(dir.file("Oskel.ini"));
        ini.insert(ini.find("\n") + 1, "RemoteType=" + std::to_string(type) + "\n");
        WriteFile(dir.file("Oskel.ini"), ini);
    }

    Process Start(std::map<std::string, std::string> extra = {}) {
        auto env = Env();
        env["FAKE_REMOTE_RECORD"] = dir.file("record");
        for (auto& [k, v] : extra)
            env[k] = v;
        return Process({program}, dir.file("kalvo3.log"), env, dir.path().string());
    }

    std::vector<std::string> ReportedIDs() {
        std::vector<std::string> ids;
        const std::string head = "SENDTEAMVIEWERID:\\n\\r", tail = "\\t123456\\n\\rEND.";
        for (const auto& r : agent.Requests())
            if (r.keyword == "SENDTEAMVIEWERID" && r.text.starts_with(head) &&
                r.text.ends_with(tail))
                ids.push_back(
                    r.text.substr(head.size(), r.text.size() - head.size() - tail.size()));
        return ids;
    }

    std::optional<XWindow> Window(pid_t pid, int width, int height) {
        for (const XWindow& w : x.Windows(pid))
            if (w.width == width && w.height == height) return w;
        return std::nullopt;
    }

    // "Закрыть программу" from the floating window's menu.
    void CloseProgram(Process& p) {
        std::optional<XWindow> floating;
        ASSERT_TRUE(
            PollFor([&] { return (floating = Window(p.pid(), 270, 155)).has_value(); }, 60s));
        ASSERT_TRUE(x.Click(floating->x + 225 + 9, floating->y + 7 + 9));
        for (const char* key : {"Down", "Down", "Down", "Return"}) {
            std::this_thread::sleep_for(200ms);
            x.Run({"xdotool", "key", key});
        }
        EXPECT_EQ(p.wait(60s), 0) << p.log();
    }

    // What the fake programs wrote, for a failure's message.
    std::string Records() {
        std::string out;
        for (const auto& e : fs::directory_iterator(dir.file("record")))
            out += e.path().filename().string() + ":\n" + ReadFile(e.path().string()) + "\n";
        return out;
    }

    // Nothing the program wrote holds the secret's value.
    void ExpectKeptSecret(const Process& p, const std::string& secret) {
        ASSERT_FALSE(secret.empty());
        EXPECT_FALSE(remotetest::HoldsWord(ReadFile(dir.file("Oskel.ini")), secret));
        EXPECT_FALSE(remotetest::HoldsWord(p.log(), secret)) << p.log();
        if (fs::exists(dir.file("log.txt"))) {
            EXPECT_FALSE(remotetest::HoldsWord(ReadFile(dir.file("log.txt")), secret));
        }
        for (const auto& r : agent.Requests())
            EXPECT_FALSE(remotetest::CarriesField(r.text, secret)) << r.text;
    }
};

TEST_F(RemoteProgram, SecondProgramStatesReachTheWindowsAndDisconnectReachesTheServer) {
    Install("LM/ROMServer");
    SetRemoteType(1);
    Process p = Start({{"FAKE_ROMSERVER_STATES", "0,2"}, {"FAKE_ROMSERVER_ON_DISCONNECT", "3"}});
    ASSERT_TRUE(PollFor([&] { return !ReportedIDs().empty(); }, 90s)) << p.log();

    // State 2: after its pause the notice shows at the bottom right of the work area.
    std::optional<XWindow> notice;
    ASSERT_TRUE(PollFor([&] { return (notice = Window(p.pid(), 329, 115)).has_value(); }, 60s))
        << p.log();
    EXPECT_EQ(notice->x + notice->width, 1024);
    EXPECT_EQ(notice->y + notice->height, 768);
    ASSERT_TRUE(x.WaitPainted(*notice));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-remote-notice.png"));

    // The server that took the click is the one that wrote its callback record; a reconnect
    // may have started another than the first.
    pid_t server = 0;
    auto answered = [&] {
        for (const auto& e : fs::directory_iterator(dir.file("record"))) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("ROMServer.") && name.ends_with(".callback"))
                server = std::stoi(name.substr(10));
        }
        return server != 0;
    };
    // A click that a busy display drops is clicked again, as a user would.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        ASSERT_TRUE(x.Click(notice->x + 113 + 52, notice->y + 84 + 12));
        PollFor(answered, 10s);
    }
    ASSERT_NE(server, 0) << "no server heard the click; records: " << Records() << p.log();
    const std::string record = dir.file("record/ROMServer." + std::to_string(server));
    EXPECT_EQ(ReadFile(record + ".callback"), "201 7\n");
    EXPECT_TRUE(PollFor([&] { return !Window(p.pid(), 329, 115); }, 30s));
    // State 3 follows: its record shows for its pause, then the progress window closes.
    EXPECT_TRUE(PollFor([&] { return !Window(p.pid(), 353, 255); }, 30s));

    // The server as started: the identifier that reached the agent server in its arguments,
    // its password only in its environment.
    const std::string started = ReadFile(record);
    std::string id;
    for (const std::string& reported : ReportedIDs())
        if (started.find("ARG /ID:" + reported + "\n") != std::string::npos) id = reported;
    EXPECT_EQ(id.size(), 8u) << started << "reported: " << ReportedIDs().size();
    auto at = started.find("ENV ROMSERVER_PASSWORD=");
    ASSERT_NE(at, std::string::npos) << started;
    const std::string password = started.substr(at + 23, started.find('\n', at) - at - 23);
    EXPECT_EQ(password.size(), 4u);
    EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
    for (std::size_t a = started.find("ARG "); a != std::string::npos;
         a = started.find("ARG ", a + 4))
        EXPECT_EQ(started.substr(a, started.find('\n', a) - a).find("PASSWORD"), std::string::npos)
            << started;

    CloseProgram(p);
    EXPECT_TRUE(platform::FindOwnProcesses("ROMServer").empty()) << "the end leaves no server";
    ExpectKeptSecret(p, password);
}

TEST_F(RemoteProgram, FirstProgramIsReportedOnceAndEndsWithTheProgram) {
    Install("TeamViewer/TeamViewer");
    WriteFile(dir.file("tv-output"), "ID 98765\nID 987 654 321 0\nPASSWORD s3cr3t-tv\n");
    Process p = Start({{"FAKE_TEAMVIEWER_OUTPUT", dir.file("tv-output")}});
    ASSERT_TRUE(PollFor([&] { return !ReportedIDs().empty(); }, 90s)) << p.log();
    EXPECT_EQ(ReportedIDs(), std::vector<std::string>{"987 654 321 0"});
    EXPECT_NE(ReadFile(dir.file("Oskel.ini")).find("RemoteType=0"), std::string::npos)
        << "a missing choice is written as the first program";
    ASSERT_EQ(platform::FindOwnProcesses("TeamViewer").size(), 1u);

    CloseProgram(p);
    EXPECT_TRUE(platform::FindOwnProcesses("TeamViewer").empty());
    ExpectKeptSecret(p, "s3cr3t-tv");
}

} // namespace
