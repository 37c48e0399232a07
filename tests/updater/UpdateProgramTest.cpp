// The real program on a display of its own: it replaces itself with the published program
// and starts again in the same process with the same arguments; with a download that never
// comes, its update window stays painted until the time limit, the user is told, and the
// program logs in as usual.
#include "platform/Connectivity.h"
#include "platform/InstanceLock.h"
#include "service/md5.h"
#include "support/Sha256.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/UpdateServer.h"
#include "tests/windows/mainwin/StandinPeers.h"
#include "tests/windows/xvfb/XvfbRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace updatertest;
using namespace mainwintest;
namespace fs = std::filesystem;

namespace {

std::string Md5OfFile(const std::string& path) {
    return MD5Print(MD5File(path));
}

// A UDP port on a loopback address that counts the datagrams it was sent.
struct UdpListener {
    UdpListener(std::string address, std::uint16_t port) : host(std::move(address)) {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bound = fd && ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
                ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool ok() const { return bound; }
    std::size_t Received() const {
        std::size_t n = 0;
        char buf[2048];
        while (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0)
            ++n;
        return n;
    }
    std::string host;
    platform::UniqueFd fd;
    bool bound = false;
};

// A loopback address of this test's own: the STUN port is fixed, and tests run side by side.
std::string LoopbackStunAddress() {
    unsigned pid = static_cast<unsigned>(::getpid());
    return "127.34." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xfe) | 1);
}

// This build as another version: every copy of its version text replaced by one of the same
// length, so that it answers --version with `version`.
std::string BuildOfVersion(const std::string& version) {
    std::string bytes = ReadFile(KALVO3_BINARY);
    const std::string mine = std::string(1, '\0') + KALVO_VERSION + '\0';
    const std::string other = std::string(1, '\0') + version + '\0';
    EXPECT_EQ(mine.size(), other.size());
    int copies = 0;
    for (std::size_t at = bytes.find(mine); at != std::string::npos; at = bytes.find(mine, at)) {
        bytes.replace(at, other.size(), other);
        ++copies;
    }
    EXPECT_GT(copies, 0);
    return bytes;
}

// What /proc shows of a process: its arguments or its environment, NUL-separated.
std::vector<std::string> ProcList(pid_t pid, const char* what) {
    return Split(ReadFile("/proc/" + std::to_string(pid) + "/" + what), '\0');
}

constexpr char kAsanOptions[] = "halt_on_error=1:detect_leaks=0";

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
    Process Start(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& more = {}) {
        auto env = x.Env();
        env["KALVO_SOUND"] = "wav";
        env["XDG_RUNTIME_DIR"] = dir.file("run");
        env["ASAN_OPTIONS"] = kAsanOptions;
        for (const auto& [name, value] : more)
            env[name] = value;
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

    void LeaveToTheNewHolderOfTheLock(bool holderAnswers);

    XvfbDisplay x{1024, 768};
    TempDir dir;
    agentserver::Server agent;
    UpdateServer server;
    std::string program;
};

// The program answers --version before it takes anything of the user's: no display, no
// one-copy lock, no file in its folder.
TEST(ProgramVersion, AnsweredBeforeAnythingElse) {
    TempDir dir, run;
    ::chmod(run.path().c_str(), 0700);
    Process p({KALVO3_BINARY, "--version"}, dir.file("out.log"),
              {{"XDG_RUNTIME_DIR", run.path().string()}, {"LD_BIND_NOW", "1"}},
              dir.path().string());
    EXPECT_EQ(p.wait(60s), 0) << p.log();
    EXPECT_EQ(p.log(), std::string(KALVO_VERSION) + "\n");
    EXPECT_TRUE(fs::is_empty(run.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The published program is this very build under a newer version number, which it also
// answers to --version: after the swap it must find the one-copy lock free, take it, and
// come up, without updating itself again.
TEST_F(ProgramUpdateRun, ReplacesItselfAndStartsAgainWithTheSameArguments) {
    std::string bytes = BuildOfVersion("3.0.0.9");
    server.Publish("kalvo3-9", bytes);
    server.PublishInfo("[Kalvo3]\r\nVersion=3.0.0.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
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

// The restarted program takes the restart mark out of its environment before anything
// starts: the remote-control program it starts at its login does not find it. (/proc shows a
// process's environment as it was started, so only a child can tell.)
TEST_F(ProgramUpdateRun, TheRestartMarkDoesNotReachWhatTheRestartedProgramStarts) {
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline and not log in";
    server.Publish("kalvo3-9", BuildOfVersion("3.0.0.9"));
    server.PublishInfo("[Kalvo3]\r\nVersion=3.0.0.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
    Settings(false);
    fs::create_directories(dir.file("TeamViewer"));
    fs::copy_file(REMOTE_FAKE, dir.file("TeamViewer/TeamViewer"));
    ::chmod(dir.file("TeamViewer/TeamViewer").c_str(), 0755);
    const std::string record = dir.file("record");
    fs::create_directories(record);

    Process p = Start({}, {{"FAKE_REMOTE_RECORD", record}});

    std::vector<std::string> reported;
    ASSERT_TRUE(PollFor(
        [&] {
            for (const auto& e : fs::directory_iterator(record)) {
                const std::string name = e.path().filename().string();
                if (name.starts_with("TeamViewer.") && name.ends_with(".environ"))
                    reported = Split(ReadFile(e.path().string()), '\n');
            }
            return !reported.empty();
        },
        120s))
        << p.log();
    // The restarted program started it, with the mark in its own first environment.
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"GET /updates.htm no-cache", "GET /kalvo3-9 no-cache",
                                        "GET /updates.htm no-cache"}));
    auto started = ProcList(p.pid(), "environ");
    EXPECT_NE(std::find(started.begin(), started.end(), "KALVO_UPDATE_RESTARTED=1"), started.end());
    // The report is the program's environment, all but the mark.
    EXPECT_NE(std::find(reported.begin(), reported.end(), "FAKE_REMOTE_RECORD=" + record),
              reported.end());
    for (const std::string& variable : reported)
        EXPECT_FALSE(variable.starts_with("KALVO_UPDATE_RESTARTED=")) << variable;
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
    server.Publish("kalvo3-9", BuildOfVersion("3.0.0.9"));
    server.PublishInfo("[Kalvo3]\r\nVersion=3.0.0.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
    Settings(true);
    std::string before = Md5OfFile(program);

    Process first = Start({}, ExecFails(kAsanOptions));
    std::vector<XWindow> box;
    // The box of the failed restart, once the restart has failed: on a busy machine the update
    // window may show at another size for a moment before it.
    ASSERT_TRUE(PollFor(
        [&] {
            if (first.log().find("update of the program failed: execve: ") == std::string::npos)
                return false;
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

// A shared library published with its digest: refused before anything is replaced, the
// user is told, and the start goes on with the program as it was.
TEST_F(ProgramUpdateRun, SharedLibraryIsRefusedAndTheProgramGoesOn) {
    if (!platform::InternetConnectionState())
        GTEST_SKIP() << "this machine has no default route: the program would take it for "
                        "offline and not log in";
    std::string library = ReadFile(UPDATER_LIBRARY);
    server.Publish("kalvo3-9", library);
    server.PublishInfo("[Kalvo3]\r\nVersion=3.0.0.9\r\nFile=" + server.Url("/kalvo3-9") +
                       "\r\nSHA256=" + Sha256Hex(library) + "\r\n");
    Settings(true);
    std::string before = Md5OfFile(program);

    Process p = Start({});

    std::vector<XWindow> box;
    ASSERT_TRUE(PollFor(
        [&] {
            if (p.log().find("not a program") == std::string::npos) return false;
            box = x.Windows(p.pid(), 0);
            return box.size() == 1 && box[0].width != 346;
        },
        90s))
        << p.log();
    EXPECT_TRUE(x.Screenshot(ArtefactDir() + "/kalvo3-library-refused.png"));
    Dismiss(p.pid(), box[0]);
    ASSERT_TRUE(PollFor([&] { return !Titles(p.pid()).empty(); }, 60s)) << p.log();
    EXPECT_TRUE(p.running()) << p.log();
    EXPECT_EQ(Md5OfFile(program), before);
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.new")));
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.old")));
    p.terminate();
}

// A copy whose restart failed while another copy took the one-copy lock leaves without
// touching anything of that copy's: the log keeps its lines, no STUN request goes out, and
// no window but the failure box shows. When that copy does not answer, the leaving copy says
// so and fails.
void ProgramUpdateRun::LeaveToTheNewHolderOfTheLock(bool holderAnswers) {
    server.Publish("kalvo3-9", BuildOfVersion("3.0.0.9"));
    server.PublishInfo("[Kalvo3]\r\nVersion=3.0.0.9\r\nFile=" + server.Url("/kalvo3-9") + "\r\n");
    Settings(true);
    // A STUN server of its own on a loopback address; a SIP server elsewhere, so that the
    // set-up would ask it.
    UdpListener stun(LoopbackStunAddress(), 3478);
    ASSERT_TRUE(stun.ok());
    std::string ini = ReadFile(dir.file("Oskel.ini"));
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"StunServer1=\n", "StunServer1=" + stun.host + "\n"},
          {"StunServer2=\n", "StunServer2=" + stun.host + "\n"},
          {"SipServer=127.0.0.1\n", "SipServer=192.0.2.1\n"}}) {
        ASSERT_NE(ini.find(from), std::string::npos) << ini;
        ini.replace(ini.find(from), from.size(), to);
    }
    WriteFile(dir.file("Oskel.ini"), ini);
    const std::string lines = "12:00:00 the other copy's line\r\n";
    WriteFile(dir.file("log.txt"), lines);
    std::string go = dir.file("restart-may-fail");

    Process first = Start({}, ExecFails(kAsanOptions, go));
    // The new program is in place and the lock is free: this test takes it, as a copy
    // started now would, or holds the lock file alone, as a copy that serves no channel.
    std::unique_ptr<platform::InstanceLock> other;
    std::atomic<int> shown{0};
    int silent = -1;
    ASSERT_TRUE(PollFor(
        [&] {
            if (!fs::exists(dir.file("kalvo3.old"))) return false;
            if (!holderAnswers) {
                silent = ::open(dir.file("run/kalvo3.lock").c_str(), O_RDWR | O_CLOEXEC);
                if (silent >= 0 && ::flock(silent, LOCK_EX | LOCK_NB) == 0) return true;
                if (silent >= 0) ::close(silent);
                return false;
            }
            auto lock = std::make_unique<platform::InstanceLock>(dir.file("run"), "kalvo3");
            std::string error;
            if (lock->Acquire([&] { ++shown; }, error) != platform::InstanceLock::Result::First)
                return false;
            other = std::move(lock);
            return true;
        },
        90s))
        << first.log();
    WriteFile(go, "");

    // The failure box, then the copy leaves: with 0 when the holder was asked to show itself.
    std::vector<XWindow> box;
    ASSERT_TRUE(PollFor(
        [&] {
            box = x.Windows(first.pid(), 0);
            return box.size() == 1 && box[0].width != 346;
        },
        90s))
        << first.log();
    Dismiss(first.pid(), box[0]);
    EXPECT_EQ(first.wait(60s), holderAnswers ? 0 : 1) << first.log();
    EXPECT_NE(first.log().find("update of the program failed: execve: "), std::string::npos)
        << first.log();
    const std::string unanswered = "kalvo3: another copy holds the lock but does not answer: "
                                   "connect " +
                                   dir.file("run/kalvo3.sock") + ": ";
    if (holderAnswers) {
        EXPECT_GE(shown.load(), 1);
        EXPECT_EQ(first.log().find(unanswered), std::string::npos) << first.log();
    } else {
        EXPECT_NE(first.log().find(unanswered), std::string::npos) << first.log();
        ::close(silent);
    }
    EXPECT_EQ(ReadFile(dir.file("log.txt")), lines);
    EXPECT_EQ(stun.Received(), 0u);
    EXPECT_EQ(Md5OfFile(program), Md5OfFile(KALVO3_BINARY));
    EXPECT_FALSE(fs::exists(dir.file("kalvo3.new")));
}

TEST_F(ProgramUpdateRun, ACopyThatLeavesAfterAFailedRestartTouchesNothing) {
    LeaveToTheNewHolderOfTheLock(true);
}

TEST_F(ProgramUpdateRun, ACopyThatLeavesAfterAFailedRestartToACopyThatDoesNotAnswerSaysSo) {
    LeaveToTheNewHolderOfTheLock(false);
}

} // namespace
