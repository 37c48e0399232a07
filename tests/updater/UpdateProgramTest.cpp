// The real program on a display of its own: it replaces itself with the published program
// and starts again in the same process with the same arguments; with a download that never
// comes, its update window stays painted until the time limit, the user is told, and the
// program logs in as usual.
#include "platform/Connectivity.h"
#include "service/md5.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/UpdateServer.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

using namespace testsupport;
using namespace updatertest;
using namespace mainwintest;
namespace fs = std::filesystem;

namespace {

std::string Md5OfFile(const std::string& path) {
    return MD5Print(MD5File(path));
}

// What /proc shows of a process: its arguments or its environment, NUL-separated.
std::vector<std::string> ProcList(pid_t pid, const char* what) {
    return Split(ReadFile("/proc/" + std::to_string(pid) + "/" + what), '\0');
}

class ProgramUpdateRun : public testing::Test {
  protected:
    void SetUp() override {
        if (!HaveCommand("Xvfb") || !HaveCommand("xdotool") || !HaveCommand("php"))
            GTEST_SKIP() << "Xvfb, xdotool or php missing (scripts/install-deps)";
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(server.ready());
        program = dir.file("kalvo3");
        fs::copy_file(KALVO3_BINARY, program);
        ::chmod(program.c_str(), 0755);
        fs::create_directories(dir.file("run"));
        ::chmod(dir.file("run").c_str(), 0700);
    }
    // Settings that point at the stand-in agent server and this test's update server.
    void Settings(bool showLoginForm, const std::string& infoUrl = {}) {
        WriteSettings(dir.path().string(), agent.Root(), FreePort(), showLoginForm);
        std::string ini = ReadFile(dir.file("Oskel.ini"));
        std::string from = "updateURL=" + agent.Root() + "/distribs/updates.htm";
        ini.replace(ini.find(from), from.size(),
                    "updateURL=" + (infoUrl.empty() ? server.InfoUrl() : infoUrl));
        WriteFile(dir.file("Oskel.ini"), ini);
    }
    Process Start(const std::vector<std::string>& args) {
        auto env = x.Env();
        env["KALVO_SOUND"] = "wav";
        env["XDG_RUNTIME_DIR"] = dir.file("run");
        env["ASAN_OPTIONS"] = "halt_on_error=1:detect_leaks=0";
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, dir.file("kalvo3.log"), env, dir.path().string());
    }

    // Return on the box until it has gone: a key sent while the box is still taking the focus
    // is lost on a busy machine.
    void Dismiss(pid_t pid, const XWindow& box) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            x.Run({"xdotool", "windowfocus", "--sync", box.id});
            x.Run({"xdotool", "key", "Return"});
            if (PollFor(
                    [&] {
                        auto now = x.Windows(pid, 0);
                        return std::none_of(now.begin(), now.end(),
                                            [&](const XWindow& w) { return w.id == box.id; });
                    },
                    10s))
                return;
        }
    }

    // The titles of the program's visible windows.
    std::vector<std::string> Titles(pid_t pid) {
        std::vector<std::string> titles;
        for (const XWindow& w : x.Windows(pid, 0)) {
            std::string name = x.Run({"xdotool", "getwindowname", w.id});
            if (!name.empty() && name.back() == '\n') name.pop_back();
            titles.push_back(name);
        }
        return titles;
    }

    XvfbDisplay x{1024, 768};
    TempDir dir;
    agentserver::Server agent;
    UpdateServer server;
    std::string program;
};

// The published program is this very build under a newer version number (a few bytes longer,
// so the swap shows): after the swap it
// must find the one-copy lock free, take it, and come up, without updating itself again.
TEST_F(ProgramUpdateRun, ReplacesItselfAndStartsAgainWithTheSameArguments) {
    // Bytes past the end of the file's sections change its digest, not how it runs.
    std::string bytes = ReadFile(KALVO3_BINARY) + "\n# published build";
    server.Publish("kalvo3-9", bytes);
    server.PublishInfo("[Kalvo3]\r\nVersion=9.9.9.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
    Settings(true);

    Process p = Start({"--first", "two words"});

    // The second start fetches the version file again and stops there.
    ASSERT_TRUE(PollFor([&] { return server.Requests().size() >= 3; }, 120s)) << p.log();
    auto windows = x.Windows(p.pid());
    ASSERT_FALSE(windows.empty()) << p.log();
    EXPECT_TRUE(p.running());
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"GET /updates.htm no-cache", "GET /kalvo3-9 no-cache",
                                        "GET /updates.htm no-cache"}));
    EXPECT_EQ(ProcList(p.pid(), "cmdline"),
              (std::vector<std::string>{program, "--first", "two words"}));
    auto env = ProcList(p.pid(), "environ");
    EXPECT_NE(std::find(env.begin(), env.end(), "KALVO_UPDATE_RESTARTED=1"), env.end());
    EXPECT_EQ(Md5OfFile(program), MD5Print(MD5String(bytes)));
    // The new start's set-up has cleared away what the update left.
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.old")));
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.new")));
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-after-update.png"));
    p.terminate();
}

TEST_F(ProgramUpdateRun, SilentDownloadKeepsTheWindowPaintedThenTheStartGoesOn) {
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline and not log in";
    SilentServer silent;
    ASSERT_TRUE(silent.ok());
    server.PublishInfo("[Kalvo3]\r\nVersion=9.9.9.9\r\nFile=" + silent.Url("/kalvo3") + "\r\n");
    Settings(false);
    std::string before = Md5OfFile(program);

    Process p = Start({});

    // The update window first, painted while the worker waits.
    auto windows = x.Windows(p.pid());
    ASSERT_EQ(windows.size(), 1u) << p.log();
    EXPECT_EQ(windows[0].width, 346);
    EXPECT_EQ(windows[0].height, 111);
    EXPECT_TRUE(x.WaitPainted(windows[0]));
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-update-window.png"));
    EXPECT_TRUE(agent.Requests().empty());

    // After the time limit: the information box in its place.
    std::vector<XWindow> box;
    ASSERT_TRUE(PollFor(
        [&] {
            box = x.Windows(p.pid());
            return box.size() == 1 && box[0].width != 346;
        },
        90s))
        << p.log();
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-update-failed.png"));
    Dismiss(p.pid(), box[0]);

    ASSERT_TRUE(PollFor(
        [&] {
            auto r = agent.Requests();
            return std::any_of(r.begin(), r.end(),
                               [](const auto& q) { return q.keyword == "USERAUTH"; });
        },
        60s))
        << p.log();
    EXPECT_EQ(Md5OfFile(program), before);
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.new")));
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.old")));
    p.terminate();
}

// A second start while the first still waits for its version file: the first holds the
// request until its set-up has ended, so no half-built main window shows; the login window
// comes first, the second start leaves with 0, the first lives on.
TEST_F(ProgramUpdateRun, SecondStartDuringASlowVersionFileWaitsForTheSetUp) {
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline and not log in";
    server.PublishInfo("[LMUser]\r\n");
    Settings(true, server.Url("/slow/updates.htm"));

    Process first = Start({});
    ASSERT_TRUE(PollFor([&] { return !server.Requests().empty(); }, 60s)) << first.log();
    Process second = Start({});
    EXPECT_EQ(second.wait(60s), 0) << second.log();
    // Were the request handled now, the main window would show within moments.
    EXPECT_FALSE(PollFor([&] { return !Titles(first.pid()).empty(); }, 3s))
        << testing::PrintToString(Titles(first.pid()));
    EXPECT_TRUE(first.running()) << first.log();

    server.Publish("updates.htm.release", "");
    const std::vector<std::string> login{"Авторизация"};
    ASSERT_TRUE(PollFor([&] { return !Titles(first.pid()).empty(); }, 60s)) << first.log();
    EXPECT_EQ(Titles(first.pid()), login);
    // The held request has been handled by now or soon: it brings the login window forward
    // and shows nothing else.
    EXPECT_FALSE(PollFor([&] { return Titles(first.pid()) != login; }, 3s))
        << testing::PrintToString(Titles(first.pid()));
    EXPECT_TRUE(first.running()) << first.log();
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-second-start-during-setup.png"));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /slow/updates.htm no-cache"});
    first.terminate();
}

// The new program cannot be started: this copy puts the old one back, tells the user, takes
// the one-copy lock back and goes on to the login; a later start is then handled as any
// second start (the login window comes forward, nothing else shows) and leaves with 0.
TEST_F(ProgramUpdateRun, AfterAFailedRestartASecondStartIsHandledAsAnyOther) {
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline and not log in";
    server.Publish("kalvo3-9", HeaderOnly(ReadFile(KALVO3_BINARY)));
    server.PublishInfo("[Kalvo3]\r\nVersion=9.9.9.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
    Settings(true);
    std::string before = Md5OfFile(program);

    Process first = Start({});
    std::vector<XWindow> box;
    // The box of the failed restart, once the restart has failed: on a busy machine the update
    // window may show at another size for a moment before it.
    ASSERT_TRUE(PollFor(
        [&] {
            if (first.log().find("execve") == std::string::npos) return false;
            box = x.Windows(first.pid(), 0);
            return box.size() == 1 && box[0].width != 346;
        },
        90s))
        << first.log();
    Dismiss(first.pid(), box[0]);
    const std::vector<std::string> login{"Авторизация"};
    ASSERT_TRUE(PollFor([&] { return Titles(first.pid()) == login; }, 60s))
        << first.log() << testing::PrintToString(Titles(first.pid()));

    Process second = Start({});
    EXPECT_EQ(second.wait(60s), 0) << second.log();
    EXPECT_FALSE(PollFor([&] { return Titles(first.pid()) != login; }, 3s))
        << testing::PrintToString(Titles(first.pid()));
    EXPECT_TRUE(first.running()) << first.log();
    EXPECT_EQ(Md5OfFile(program), before);
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.new")));
    first.terminate();
}

} // namespace
