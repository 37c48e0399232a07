#pragma once
// Shared by the tests: real peer programs started on free loopback ports, temporary folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

std::string SourceDir();                     // the repository root
std::string BinaryDir();                     // the build folder
std::string Fixture(const std::string& rel); // SourceDir()/tests/fixtures/rel

// A port on 127.0.0.1 that nothing listens on now. A port handed out (with its odd neighbour)
// is not handed to any other test process on this machine while this process lives, so
// tests running side by side never race for one port.
std::uint16_t FreePort(bool udp = false);
// Whether nothing holds the port on 127.0.0.1 now (a TCP port must be free for UDP too).
bool PortFree(std::uint16_t port, bool udp);
// Two consecutive free UDP ports (RTP beside RTCP), the first one even.
std::uint16_t FreePortPair();

bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout);
// Looks again every step until cond holds or limit has passed; whether it held. For waits on
// something another thread or process does: the limit only bounds a test that went wrong.
bool PollFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));
bool HaveCommand(const std::string& name);

// A child process run from an argument vector (never through a shell). Standard output and
// error go to files the test can read. The destructor ends it (TERM, then KILL).
class Process {
  public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::string& logPath = {},
            const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return fPid; }
    bool running();
    // Waits for the exit; the exit code, 128+signal for a signal, -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    void terminate();
    std::string log() const; // what the process wrote so far

  private:
    pid_t fPid = -1;
    int fStatus = -1;
    std::string fLog;
};

// A temporary folder removed with all its content at the end of the test.
class TempDir {
  public:
    // Under TMPDIR (/tmp when it is not set).
    TempDir();
    // Under parent: "/tmp" for a folder that another user may be let into, since TMPDIR may
    // be closed to everyone but its owner (as /tmp/user/0 is).
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return fPath; }
    std::string file(const std::string& name) const { return (fPath / name).string(); }

  private:
    std::filesystem::path fPath;
};

// A folder for what a test runs or opens as the unprivileged user `nobody`. TMPDIR, the
// checkout and the build folder may all be closed to that user (a checkout in a 0700 home,
// TMPDIR at /tmp/user/0), so the folder is made under /tmp itself and, when this process is
// root, handed over to `nobody`; otherwise it is simply this user's own.
class UnprivilegedDir {
  public:
    UnprivilegedDir();
    const std::filesystem::path& path() const { return fDir.path(); }
    std::string file(const std::string& name) const { return fDir.file(name); }
    // Copies a file of the checkout or the build (a program, a fixture) into the folder,
    // readable and, where the file it copies is, runnable by everyone, and hands the copy over
    // too; its path. Made by this process, before it drops its privileges.
    std::string Copy(const std::string& from, const std::string& name = {}) const;

  private:
    TempDir fDir{"/tmp"};
};

// Runs body where file permissions really apply: directly when this process is not root,
// otherwise in a forked child that has become the unprivileged user `nobody` (root reads and
// writes anything, so a test of an unreadable or unwritable file would prove nothing). The
// child's failures are printed by the child and fail the calling test. The child's TMPDIR is
// an UnprivilegedDir of its own, so that the body's TempDirs are its to use; anything of the
// checkout or the build that the body needs, the caller copies into an UnprivilegedDir first.
void RunUnprivileged(const std::function<void()>& body);

// Runs task on a thread of its own on which the system call nr fails with err; the rest of
// the process is not touched. False, without running task, when the system does not let a
// thread filter its calls.
bool WithSyscallFailing(long nr, int err, const std::function<void()>& task);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

} // namespace testsupport
