#pragma once
// Other programs as this program sees them: the user's own processes read from /proc,
// programs started by absolute path with an argument vector (never through a shell), and
// the ending of processes, which touches only our own children, or, for leftovers of an
// earlier run, only the user's own processes of one exact name.
//
// A process's name is the file name (no folder) of the program it runs: the target of
// /proc/PID/exe where that is readable, otherwise the kernel's command name
// (/proc/PID/comm, which is cut to 15 bytes). Callers match names exactly: Linux file names
// are case-sensitive, so "kalvo3" and "Kalvo3" are different programs.
#include "platform/UniqueFd.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;
};

// The running processes whose real user is ours, in ascending pid order. Processes of other
// users are never listed, and neither are zombies (they run nothing any more).
std::vector<ProcessEntry> ListOwnProcesses();

// The name of one process as above; empty when it cannot be read.
std::string ProcessName(pid_t pid);

// How a process's name is matched: by the name above, or also by the kernel's command name
// alone (a script started under its own name runs an interpreter, whose file name is not
// the one the script was started by).
enum class NameMatch { Program, ProgramOrCommand };

// Whether the process is called `name` in the sense of `match`.
bool ProcessCalled(pid_t pid, std::string_view name, NameMatch match);

// Pids of the user's own running processes named exactly `name`, ascending, this process
// left out.
std::vector<pid_t> FindOwnProcesses(std::string_view name, NameMatch match = NameMatch::Program);

// Whether another of the user's own processes runs the program `processname` (a file name
// without folder). `a` receives the pid of the last one in ascending pid order, `count` how
// many there are; both are 0 when none.
bool IsProcesssRun(std::string_view processname, pid_t& a, int& count);

struct SpawnOptions {
    // The child's working directory; empty keeps ours.
    std::string workingDirectory;
    // Connect the child's standard output to a pipe whose reading end is returned.
    bool pipeOutput = false;
    // "NAME=value" entries added to our environment for the child only (one of the same
    // name in ours is replaced). A secret passed here is readable by the user alone, unlike
    // the argument vector, which every local user may read.
    std::vector<std::string> environment;
    // Names left out of the environment the child gets.
    std::vector<std::string> removeEnvironment;
    // Standard input from /dev/null rather than ours.
    bool nullInput = false;
};

struct SpawnedProcess {
    pid_t pid = -1;
    UniqueFd output; // reading end of the child's standard output, when asked for
    // Readable once the child has ended, to wait for it beside other descriptors; -1 on a
    // kernel without process descriptors.
    UniqueFd pidfd;
};

// Starts the program at the absolute path `program` with `args` as its arguments (argv[0]
// is `program`). Nothing is interpreted: no shell, no search path. The child inherits only
// standard input, output and error, our environment, default signal handling and an empty
// signal mask. Returns nothing and sets `error` when the path is not absolute or the
// program cannot be started; `errorCode`, when given, receives the system's error number.
std::optional<SpawnedProcess> SpawnProcess(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const SpawnOptions& options, std::string& error,
                                           int* errorCode = nullptr);

enum class ChildEnd {
    Ended,       // the child has ended and is reaped; `status` holds its wait status
    NotOurChild, // the pid is not a child of this process: nothing was done
    TimedOut,    // still running (WaitChild only)
};

// Waits at most `timeout` for our child `pid` to end and reaps it.
ChildEnd WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

// Waits, with no time limit, until our child ends (then reaps it and returns true) or
// `wakeFd` becomes readable or `stop` is asked (false; the child is left as it is). Without
// a wake descriptor (-1) the stop is looked at in short slices.
bool AwaitChild(const SpawnedProcess& child, int wakeFd, std::stop_token stop = {});

// Ends our child `pid`: TERM, up to `grace` for it to go, then KILL; always reaps it. A child
// that has already ended is only reaped. A pid that is not our child is refused untouched.
ChildEnd EndChild(pid_t pid, std::chrono::milliseconds grace, int* status = nullptr);

// Ends leftovers of an earlier run: the user's own processes named exactly `name` (never
// this process), TERM, up to `grace`, then KILL. Processes that come back or resist are
// tried again, at most `rounds` times in all. Returns true when none is left.
bool EndOwnProcesses(std::string_view name, std::chrono::milliseconds grace, int rounds = 3,
                     NameMatch match = NameMatch::Program);

} // namespace platform
