/*
 * Tests starting and ending processes, and finding this user's processes by file name. Children
 * are either a renamed copy of sleep or the helper program kChild, whose mode argument picks what
 * it does and prints; its output is read through the pipe that pipeOutput sets up. WaitChild and
 * EndChild act only on children of this process and report Ended, TimedOut or NotOurChild. A pid
 * stops counting as a child once it has been reaped.
 */
#include "platform/Process.h"
#include "ProcessTestSupport.h"
#include "platform/StopWaker.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace platform;
using namespace proctest;
namespace fs = std::filesystem;

namespace {

// A copy of sleep under a name of this test's own, in a folder that `nobody` may enter.
struct NamedProgram {
    testsupport::UnprivilegedDir dir;
    // The pid in the name keeps copies from test runs going on at the same time out of each
    // other's searches.
    std::string name = "kalvo3-proc-" + std::to_string(::getpid());
    std::string path = dir.Copy("/usr/bin/sleep", name);
};

SpawnedProcess Spawn(const std::string& program, const std::vector<std::string>& args,
                     SpawnOptions options = {}) {
    std::string error;
    auto child = SpawnProcess(program, args, options, error);
    // Throwing instead of returning empty fails the calling test, with the spawn error as its
    // message.
    if (!child) throw std::runtime_error(error);
    return std::move(*child);
}

SpawnedProcess SpawnChild(const std::vector<std::string>& args, SpawnOptions options = {}) {
    options.pipeOutput = true;
    return Spawn(kChild, args, options);
}

std::string Upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 out of the negative range that std::toupper
    // does not accept.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

} // namespace

TEST(ProcessList, AnotherUsersProcessOfOurNameIsNeverListed) {
    uid_t uid;
    gid_t gid;
    if (!Nobody(uid, gid)) GTEST_SKIP() << "starting a process as nobody needs root";
    NamedProgram program;
    SpawnedProcess theirs = Spawn("/usr/bin/setpriv", {"--reuid=" + std::to_string(uid),
                                                       "--regid=" + std::to_string(gid),
                                                       "--clear-groups", program.path, "600"});
    SpawnedProcess ours = Spawn(program.path, {"600"});
    // setpriv takes the copy's name once it has become nobody and started it.
    ASSERT_TRUE(Eventually([&] { return ProcessName(theirs.pid) == program.name; }));

    // The other process runs as nobody under our program's name, yet it must be missing from this
    // list and from every search below.
    for (const ProcessEntry& e : ListOwnProcesses())
        EXPECT_NE(e.pid, theirs.pid);
    EXPECT_EQ(FindOwnProcesses(program.name), std::vector<pid_t>{ours.pid});
    pid_t a = 0;
    int count = 0;
    // IsProcesssRun reports a matching pid in a and the number of matches in count.
    EXPECT_TRUE(IsProcesssRun(program.name, a, count));
    EXPECT_EQ(a, ours.pid);
    EXPECT_EQ(count, 1);

    EXPECT_EQ(EndChild(theirs.pid, std::chrono::seconds(5)), ChildEnd::Ended);
    EXPECT_EQ(EndChild(ours.pid, std::chrono::seconds(5)), ChildEnd::Ended);
}

TEST(ProcessList, OwnProcessesAreFoundByTheirExactFileName) {
    NamedProgram program;
    SpawnedProcess first = Spawn(program.path, {"600"});
    SpawnedProcess second = Spawn(program.path, {"600"});

    const auto list = ListOwnProcesses();
    auto listed = [&](pid_t pid) {
        return std::any_of(list.begin(), list.end(), [&](const ProcessEntry& e) {
            return e.pid == pid && e.name == program.name;
        });
    };
    EXPECT_TRUE(listed(first.pid));
    EXPECT_TRUE(listed(second.pid));

    pid_t a = 0;
    int count = 0;
    EXPECT_TRUE(IsProcesssRun(program.name, a, count));
    EXPECT_EQ(count, 2);
    // With two matches, the pid given back is the larger one.
    EXPECT_EQ(a, std::max(first.pid, second.pid));
    // File names differ in case: another program.
    EXPECT_FALSE(IsProcesssRun(Upper(program.name), a, count));
    // A failed search resets both outputs to zero.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(count, 0);
    // This process is never one of "the others".
    const auto others = FindOwnProcesses(ProcessName(::getpid()));
    EXPECT_EQ(std::count(others.begin(), others.end(), ::getpid()), 0);

    EXPECT_EQ(EndChild(first.pid, std::chrono::seconds(5)), ChildEnd::Ended);
    EXPECT_EQ(EndChild(second.pid, std::chrono::seconds(5)), ChildEnd::Ended);
    EXPECT_FALSE(IsProcesssRun(program.name, a, count));
}

TEST(ProcessList, LeftoversEndedOnlyAmongOurOwnProcesses) {
    NamedProgram program;
    uid_t uid;
    gid_t gid;
    const bool root = Nobody(uid, gid);
    std::optional<SpawnedProcess> theirs;
    if (root)
        theirs = Spawn("/usr/bin/setpriv",
                       {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                        "--clear-groups", program.path, "600"});
    // Leftovers of an earlier run are no children of ours.
    SpawnedProcess starter = SpawnChild({"orphan", program.path, "600"});
    // The orphan mode starts the program, prints its pid and exits, so the program is reparented
    // and is no child of this process.
    const pid_t leftover = std::stoi(ReadLine(starter.output.get()));
    int status = -1;
    // The starter is reaped first, so the leftover's parent has already gone before the search.
    ASSERT_EQ(WaitChild(starter.pid, std::chrono::seconds(20), &status), ChildEnd::Ended);
    ASSERT_TRUE(Eventually([&] { return ProcessName(leftover) == program.name; }));
    if (theirs) {
        ASSERT_TRUE(Eventually([&] { return ProcessName(theirs->pid) == program.name; }));
    }

    // EndOwnProcesses must end the leftover within the 5 second limit, while the other user's
    // process of the same name, when root could start one, survives.
    EXPECT_TRUE(EndOwnProcesses(program.name, std::chrono::seconds(5)));
    EXPECT_TRUE(FindOwnProcesses(program.name).empty());
    if (theirs) {
        EXPECT_EQ(ProcessName(theirs->pid), program.name) << "another user's process was ended";
        EXPECT_EQ(EndChild(theirs->pid, std::chrono::seconds(5)), ChildEnd::Ended);
    } else {
        std::cout << "[ SKIPPED  ] the other user's process: needs root\n";
    }
}

TEST(Spawn, RefusesAPathThatIsNotAbsolute) {
    // The empty path, a bare name and relative paths are each refused with an error.
    for (const std::string path : {"", "sleep", "./sleep", "usr/bin/sleep", "../bin/sleep"}) {
        std::string error;
        EXPECT_FALSE(SpawnProcess(path, {"1"}, {}, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

TEST(Spawn, ReportsAProgramThatCannotStart) {
    testsupport::TempDir dir;
    std::string error;
    EXPECT_FALSE(SpawnProcess(dir.file("missing"), {}, {}, error));
    // The error names the program's path.
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(Spawn, ArgumentsArriveVerbatim) {
    // Shell quoting, globbing, substitution and redirection characters, an empty argument, a
    // leading dash and UTF-8 text must all reach the child unchanged.
    const std::vector<std::string> args = {
        "two words", "\"quoted\"",  "'single'", "a;b",       "$HOME",          "*",  "`id`",
        "",          "back\\slash", "x > y",    "tab\there", "/MSGHANDLE:123", "-n", "ЛМ"};
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    SpawnedProcess child = SpawnChild(all);
    std::string expected;
    for (const std::string& a : args)
        expected += a + '\0';
    EXPECT_EQ(ReadAll(child.output.get()), expected);
    int status = -1;
    ASSERT_EQ(WaitChild(child.pid, std::chrono::seconds(20), &status), ChildEnd::Ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, ChildHoldsOnlyStandardDescriptors) {
    // Descriptors opened without close-on-exec, as a library might.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    testsupport::TempDir dir;
    int file = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);

    SpawnedProcess child = SpawnChild({"fds"});
    // The leaked pipe and file are still open in this process, yet the fds mode must see only
    // descriptors 0, 1 and 2.
    EXPECT_EQ(ReadAll(child.output.get()), "0 1 2");
    EXPECT_EQ(WaitChild(child.pid, std::chrono::seconds(20)), ChildEnd::Ended);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ::close(file);
}

TEST(Spawn, StartsInTheGivenWorkingDirectory) {
    testsupport::TempDir dir;
    SpawnOptions options;
    options.workingDirectory = dir.path().string();
    SpawnedProcess child = SpawnChild({"cwd"}, options);
    // The child reports its directory with links resolved, so the temporary folder's path is made
    // canonical before comparing.
    EXPECT_EQ(ReadAll(child.output.get()), fs::canonical(dir.path()).string());
    EXPECT_EQ(WaitChild(child.pid, std::chrono::seconds(20)), ChildEnd::Ended);
}

TEST(EndChild, TermFirstAndKillForAChildThatIgnoresIt) {
    struct Case {
        const char* mode;
        int signal;
    };
    // A program may ignore or block TERM itself; its children must not inherit that.
    ::signal(SIGTERM, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    // TERM is ignored and blocked here, yet the wait child must still die by TERM. The ignore-term
    // child ignores it on its own, so it needs the KILL that follows once the 300 ms limit runs
    // out.
    for (const Case c : {Case{"wait", SIGTERM}, Case{"ignore-term", SIGKILL}}) {
        SpawnedProcess child = SpawnChild({c.mode});
        ASSERT_EQ(ReadLine(child.output.get()), "ready") << c.mode;
        int status = -1;
        ASSERT_EQ(EndChild(child.pid, std::chrono::milliseconds(300), &status), ChildEnd::Ended);
        EXPECT_TRUE(WIFSIGNALED(status)) << c.mode;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.mode;
        // Reaped: no zombie is left, and the pid is no child of ours any more.
        EXPECT_EQ(EndChild(child.pid, std::chrono::milliseconds(300)), ChildEnd::NotOurChild);
    }
}

TEST(EndChild, AChildThatHasEndedIsOnlyReaped) {
    SpawnedProcess child = SpawnChild({"args", "x"});
    EXPECT_EQ(ReadAll(child.output.get()), std::string("x") + '\0');
    // WNOWAIT with WNOHANG polls for the child's end without reaping it, so EndChild meets a child
    // that has already ended.
    ASSERT_TRUE(Eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == child.pid;
    }));
    int status = -1;
    EXPECT_EQ(EndChild(child.pid, std::chrono::milliseconds(300), &status), ChildEnd::Ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(EndChild, RefusesAPidThatIsNotOurChild) {
    // Our parent, init, ourselves, nonsense: none may be touched.
    const pid_t parent = ::getppid();
    // Zero and minus one would address groups of processes or any process in kill and waitpid, so
    // they must be refused just like the real pids.
    for (const pid_t pid : {parent, pid_t{1}, ::getpid(), pid_t{0}, pid_t{-1}}) {
        EXPECT_EQ(EndChild(pid, std::chrono::milliseconds(100)), ChildEnd::NotOurChild) << pid;
        EXPECT_EQ(WaitChild(pid, std::chrono::milliseconds(100)), ChildEnd::NotOurChild) << pid;
    }
    // The parent is still alive and still our parent, so it was not ended.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(parent)));
    EXPECT_EQ(::getppid(), parent);
}

TEST(WaitChild, TellsARunningChildFromAnEndedOne) {
    SpawnedProcess child = SpawnChild({"wait"});
    ASSERT_EQ(ReadLine(child.output.get()), "ready");
    EXPECT_EQ(WaitChild(child.pid, std::chrono::milliseconds(50)), ChildEnd::TimedOut);
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int status = -1;
    // After TERM, the same call reaps the child and hands back a status showing the signal.
    EXPECT_EQ(WaitChild(child.pid, std::chrono::seconds(20), &status), ChildEnd::Ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(AwaitChild, EndsOnTheChildsEndOrOnTheWakeAlone) {
    SpawnedProcess child = SpawnChild({"wait"});
    ASSERT_EQ(ReadLine(child.output.get()), "ready");
    // AwaitChild watches the child through its process descriptor, so the test needs one.
    ASSERT_TRUE(child.pidfd) << "a kernel with process descriptors";
    std::stop_source stop;
    StopWaker waker(stop.get_token());
    // Woken: the child is left running, and unreaped.
    stop.request_stop();
    // With the stop requested, the waker's descriptor is ready and AwaitChild returns false at
    // once, leaving the child running and unreaped.
    EXPECT_FALSE(AwaitChild(child, waker.fd()));
    EXPECT_EQ(WaitChild(child.pid, std::chrono::milliseconds(0)), ChildEnd::TimedOut);
    // Ended: reaped, whatever the wake says.
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    // Minus one means no wake descriptor; the call returns true once the child ends and reaps it,
    // so WaitChild then finds no child.
    EXPECT_TRUE(AwaitChild(child, -1));
    EXPECT_EQ(WaitChild(child.pid, std::chrono::milliseconds(0)), ChildEnd::NotOurChild);
}
