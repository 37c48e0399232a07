/*
 * Finds, starts and ends processes through /proc, posix_spawn and process descriptors (pidfds).
 * Listing walks the numeric entries of /proc and keeps those whose status shows our real user and
 * a state that has not ended. It names each from its exe link or its comm file and sorts them by
 * pid; the name searches and EndOwnProcesses build on that list. Children are started with
 * posix_spawn and returned with a pidfd opened while the child is still unreaped. Waiting and
 * ending first ask waitid, without reaping, whether the pid is our child, then wait on a pidfd or,
 * without one, look again in 10 ms slices, and reap only at the end.
 */
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here because the standard headers need not declare it; SpawnProcess copies entries from
// it into the child's environment.
extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): the C library's own wrappers lack C linkage in its header.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
// Signals through the pidfd rather than the pid, so the signal cannot reach a later process that
// reuses the number; returns 0 on success and -1 with errno otherwise.
int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads the whole file in 1 KB reads and retries on EINTR. A file that cannot be opened gives an
// empty string, and a read error ends with what was read so far.
std::string ReadSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The value after "Key:" in /proc/PID/status, blanks skipped; empty when absent.
std::string StatusField(const std::string& status, std::string_view key) {
    size_t at = 0;
    while (at < status.size()) {
        size_t end = status.find('\n', at);
        if (end == std::string::npos) end = status.size();
        std::string_view line(status.data() + at, end - at);
        // The colon must follow the key at once, so "Uid" does not match a longer key. Example:
        // "Uid:\t1000\t1000\t1000\t1000" gives "1000\t1000\t1000\t1000", whose first number is the
        // real user.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            return std::string(line);
        }
        // On the last line end is status.size(), so at moves past the end and the loop stops.
        at = end + 1;
    }
    return {};
}

// Whether the process runs under our real user and has not ended. Our user is the real one:
// the kernel lets a process signal those whose real or saved user is its own real user.
bool OwnAndRunning(pid_t pid) {
    std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) return false;
    std::string uid = StatusField(status, "Uid");
    std::string state = StatusField(status, "State");
    if (uid.empty() || state.empty()) return false;
    char* end = nullptr;
    // errno is cleared first so that an out-of-range value (ERANGE) can be told apart; strtoul
    // stops at the first tab, so only the first Uid value, the real user, is read.
    errno = 0;
    unsigned long real = std::strtoul(uid.c_str(), &end, 10);
    if (errno != 0 || end == uid.c_str()) return false;
    if (real != static_cast<unsigned long>(::getuid())) return false;
    // 'Z' is a zombie and 'X' a dead process: both have ended and run nothing.
    return state[0] != 'Z' && state[0] != 'X';
}

// Accepts only names made wholly of digits, so /proc entries such as "self" are refused. The
// INT_MAX test at each digit stops a long run before the long can overflow, and the final test
// refuses "0".
bool ParsePid(const char* text, pid_t& pid) {
    if (*text == '\0') return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return false;
    }
    pid = static_cast<pid_t>(value);
    return pid > 0;
}

// Milliseconds left for poll(): a deadline already passed gives 0, so poll returns at once, and a
// far deadline is clamped to fit an int.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Whether the process behind a pidfd has ended, waiting at most until deadline.
bool PidfdEnded(int pidfd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        // Any poll error other than an interrupt is reported as not ended.
        if (errno != EINTR) return false;
    }
}

// Whether pid is a child of ours that has not been reaped; `ended` tells whether it has
// ended already. Nothing is reaped here.
bool IsOurChild(pid_t pid, bool& ended) {
    if (pid <= 0) return false;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child reapable. With WNOHANG a running child gives 0 and leaves
        // si_pid at its zeroed 0, so ended stays false, while an ended child fills in its pid. A
        // pid that is not our child fails with ECHILD.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            ended = info.si_pid == pid;
            return true;
        }
        if (errno != EINTR) return false;
    }
}

void Reap(pid_t pid, int* status) {
    int st = 0;
    // Blocks until the child is gone; callers reach this only once the child has ended or after
    // KILL was sent to it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
}

// Waits until our child has ended (not reaped), at most until deadline.
bool ChildEnded(pid_t pid, int pidfd, Clock::time_point deadline) {
    if (pidfd >= 0) return PidfdEnded(pidfd, deadline);
    // Kernels without pidfds: look again in short slices.
    for (;;) {
        bool ended = false;
        // A pid that is no longer our child, for example one reaped elsewhere, counts as ended, so
        // the wait does not run on to the deadline.
        if (!IsOurChild(pid, ended) || ended) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SignalChild(pid_t pid, int pidfd, int sig) {
    if (pidfd >= 0)
        PidfdSignal(pidfd, sig);
    else
        ::kill(pid, sig);
}

} // namespace

std::string ProcessName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    // readlink adds no terminating NUL and returns the full buffer size when the target may be
    // cut, so only a strictly shorter result is used. Example: "/opt/tool (deleted)" becomes
    // "tool".
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
        std::string_view path(target, static_cast<size_t>(n));
        // A program file replaced while it runs still is the program that process runs.
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted))
            path.remove_suffix(deleted.size());
        size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
        if (!path.empty()) return std::string(path);
    }
    std::string comm = ReadSmallFile(dir + "/comm");
    // The comm file ends in a newline that is not part of the name.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

std::vector<ProcessEntry> ListOwnProcesses() {
    std::vector<ProcessEntry> list;
    DIR* proc = ::opendir("/proc");
    if (!proc) return list;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        // readdir also lists ".", ".." and other non-pid entries. These are skipped, as are
        // processes that ended or are not ours when their status is read.
        if (!ParsePid(e->d_name, pid) || !OwnAndRunning(pid)) continue;
        std::string name = ProcessName(pid);
        // A process whose name cannot be read, such as one that ended in the meantime, is left
        // out.
        if (!name.empty()) list.push_back({pid, std::move(name)});
    }
    ::closedir(proc);
    // readdir gives no particular order; sorting makes FindOwnProcesses ascending and the pid that
    // IsProcesssRun reports the highest match.
    std::sort(list.begin(), list.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return list;
}

bool ProcessCalled(pid_t pid, std::string_view name, NameMatch match) {
    // The program name is tried first. With ProgramOrCommand the comm name is tried next, which
    // finds a script whose exe link points at its interpreter.
    if (ProcessName(pid) == name) return true;
    if (match != NameMatch::ProgramOrCommand) return false;
    std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return !comm.empty() && comm == name;
}

std::vector<pid_t> FindOwnProcesses(std::string_view name, NameMatch match) {
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    // e.name is already the program name, so ProcessCalled, which reads /proc again, runs only for
    // ProgramOrCommand. Dropping our own pid keeps a program looking for other copies of itself
    // from finding itself.
    for (const ProcessEntry& e : ListOwnProcesses())
        if (e.pid != self && (e.name == name || (match == NameMatch::ProgramOrCommand &&
                                                 ProcessCalled(e.pid, name, match))))
            pids.push_back(e.pid);
    return pids;
}

bool IsProcesssRun(std::string_view processname, pid_t& a, int& count) {
    std::vector<pid_t> pids = FindOwnProcesses(processname);
    a = pids.empty() ? 0 : pids.back();
    count = static_cast<int>(pids.size());
    return !pids.empty();
}

std::optional<SpawnedProcess> SpawnProcess(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const SpawnOptions& options, std::string& error,
                                           int* errorCode) {
    if (errorCode) *errorCode = 0;
    // Example: "tool" or "bin/tool" is refused with EINVAL before anything is created, since no
    // search path is used.
    if (program.empty() || program.front() != '/') {
        error = "program path is not absolute: " + program;
        if (errorCode) *errorCode = EINVAL;
        return std::nullopt;
    }
    UniqueFd readEnd, writeEnd;
    if (options.pipeOutput) {
        int fds[2];
        // Both ends are close-on-exec. The child's descriptor 1, made by dup2, does not carry the
        // flag, so only it survives exec. writeEnd closes when this function returns, so the
        // reader sees end of file once the child closes its output.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            if (errorCode) *errorCode = errno;
            error = std::string("pipe: ") + std::strerror(errno);
            return std::nullopt;
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (writeEnd) posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    if (options.nullInput)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    // Descriptors opened by libraries without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set reset
    // to default.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    // Without this, signals ignored here would stay ignored in the child across exec, and a
    // blocked mask would be inherited.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // posix_spawn takes non-const pointers but does not change the strings, which stay alive in
    // program and args until the call returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    // Keys are compared up to the first '='. An inherited entry is dropped when its key is set in
    // environment or named in removeEnvironment, and then all additions are appended. Example:
    // inherited "LANG=C" with environment {"LANG=en_US.UTF-8"} leaves only the latter.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& add : options.environment)
            replaced = replaced || std::string_view(add).substr(0, add.find('=')) == key;
        for (const std::string& name : options.removeEnvironment)
            replaced = replaced || name == key;
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& add : options.environment)
        envp.push_back(const_cast<char*>(add.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno, so rc is what gets reported.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (errorCode) *errorCode = rc;
        error = program + ": " + std::strerror(rc);
        return std::nullopt;
    }
    SpawnedProcess child;
    child.pid = pid;
    child.output = std::move(readEnd);
    // Unreaped, the child keeps its pid, so the descriptor is surely this child's.
    child.pidfd.reset(PidfdOpen(pid));
    return child;
}

ChildEnd WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    bool ended = false;
    // Checked first so that a pid that is not our child is never signalled, waited on or reaped.
    if (!IsOurChild(pid, ended)) return ChildEnd::NotOurChild;
    if (!ended) {
        // A pidfd that cannot be opened gives -1, and ChildEnded then looks again with waitid in
        // slices.
        UniqueFd pidfd(PidfdOpen(pid));
        if (!ChildEnded(pid, pidfd.get(), Clock::now() + timeout)) return ChildEnd::TimedOut;
    }
    Reap(pid, status);
    return ChildEnd::Ended;
}

bool AwaitChild(const SpawnedProcess& child, int wakeFd, std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // Without a process descriptor the child, without a wake descriptor the stop, is
        // looked at again in slices.
        int n = ::poll(fds, 2, child.pidfd && wakeFd >= 0 ? -1 : 200);
        if (n < 0 && errno != EINTR) return false;
        // The wake descriptor is checked before the child, so a wake that comes together with the
        // child's end returns false and leaves the child unreaped.
        if (n > 0 && fds[1].revents) return false;
        // A zero timeout makes WaitChild look once and reap only an ended child. NotOurChild, for
        // a child reaped elsewhere, also ends the wait.
        if (WaitChild(child.pid, std::chrono::milliseconds(0)) != ChildEnd::TimedOut) return true;
    }
    return false;
}

ChildEnd EndChild(pid_t pid, std::chrono::milliseconds grace, int* status) {
    bool ended = false;
    if (!IsOurChild(pid, ended)) return ChildEnd::NotOurChild;
    if (!ended) {
        // Unreaped, the child keeps its pid, so the pidfd is surely this child's.
        UniqueFd pidfd(PidfdOpen(pid));
        SignalChild(pid, pidfd.get(), SIGTERM);
        // The grace after TERM ends early once the child has gone. After KILL, Reap blocks until
        // the kernel has ended the child.
        if (!ChildEnded(pid, pidfd.get(), Clock::now() + grace))
            SignalChild(pid, pidfd.get(), SIGKILL);
    }
    Reap(pid, status);
    return ChildEnd::Ended;
}

bool EndOwnProcesses(std::string_view name, std::chrono::milliseconds grace, int rounds,
                     NameMatch match) {
    // When rounds is 0 or less, no signal is sent and only the final check runs.
    for (int round = 0; round < rounds; ++round) {
        std::vector<pid_t> pids = FindOwnProcesses(name, match);
        if (pids.empty()) return true;
        std::vector<std::pair<pid_t, UniqueFd>> signalled;
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            UniqueFd pidfd(PidfdOpen(*it));
            // A pidfd that cannot be opened, as for a process that ended since the scan, skips
            // that pid.
            if (!pidfd) continue;
            // The pid may have passed to another process since the scan: look again at the
            // process the pidfd holds. While it has not ended, the pid is still its own.
            if (!OwnAndRunning(*it) || !ProcessCalled(*it, name, match)) continue;
            // A zero wait skips a process that has already ended but still has its /proc entry.
            if (PidfdEnded(pidfd.get(), Clock::now())) continue;
            if (PidfdSignal(pidfd.get(), SIGTERM) == 0)
                signalled.emplace_back(*it, std::move(pidfd));
        }
        // One deadline serves them all, so waiting for the TERMs takes at most grace in total, not
        // grace for each process.
        auto deadline = Clock::now() + grace;
        for (auto& [pid, pidfd] : signalled)
            if (!PidfdEnded(pidfd.get(), deadline)) PidfdSignal(pidfd.get(), SIGKILL);
        // A second grace lets the KILLed processes go before the reaping below and the next scan.
        deadline = Clock::now() + grace;
        for (auto& [pid, pidfd] : signalled)
            PidfdEnded(pidfd.get(), deadline);
        // One of them may be a child of ours; it must not stay behind as a zombie.
        for (auto& entry : signalled) {
            int st = 0;
            // For a process that is not our child, waitpid fails with ECHILD and the loop ends at
            // once; WNOHANG keeps a child that is still going from blocking it.
            while (::waitpid(entry.first, &st, WNOHANG) < 0 && errno == EINTR) {
            }
        }
    }
    // A round that finds none returns true early; after the last round, a fresh scan decides.
    return FindOwnProcesses(name, match).empty();
}

} // namespace platform
