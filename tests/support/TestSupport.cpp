#include "TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

std::string SourceDir() {
    return KALVO_SOURCE_DIR;
}
std::string BinaryDir() {
    return KALVO_BINARY_DIR;
}
std::string Fixture(const std::string& rel) {
    return SourceDir() + "/tests/fixtures/" + rel;
}

bool PortFree(std::uint16_t port, bool udp) {
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok || udp) return ok;
    // A TCP port must be free for UDP too where a peer uses both (SIP over UDP and TCP).
    return PortFree(port, true);
}

namespace {
// Below the kernel's ephemeral range (32768+). Each process starts its walk at its own place,
// so that a port is not used again at once by the next test; the walk alone separates
// nothing (two processes may start at the same place, or walk into each other).
std::uint16_t NextCandidate() {
    static const unsigned slice = static_cast<unsigned>(getpid()) % 400;
    static std::atomic<unsigned> counter{0};
    unsigned n = counter.fetch_add(1);
    return static_cast<std::uint16_t>(20000 + (slice * 30 + n * 2) % 12000);
}

// The ports handed out to any test process of this machine: a write lock on the bytes
// [port, port + 2) of one shared file, held until the process ends (the kernel drops it
// however it ends). The odd neighbour is covered too, for RTCP beside RTP.
int PortLockFile() {
    static const int fd = [] {
        const char* path = "/tmp/kalvo-test-ports.lock";
        // Opened without O_CREAT first: a file of another user in /tmp cannot be opened
        // with it where the system protects such files.
        int f = open(path, O_RDWR | O_CLOEXEC);
        if (f < 0) {
            f = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (f >= 0) fchmod(f, 0666); // for tests running as another user, whatever the umask
        }
        return f;
    }();
    return fd;
}

// Whether no other process holds the ports; they are then held by this one. A process never
// conflicts with its own locks, so a port may come round again in the same process only
// after the whole range has been walked.
bool Reserve(std::uint16_t port) {
    int fd = PortLockFile();
    if (fd < 0) return true; // no shared file: the bind check alone
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 2;
    return fcntl(fd, F_SETLK, &l) == 0;
}
} // namespace

std::uint16_t FreePort(bool udp) {
    for (int i = 0; i < 2000; ++i) {
        std::uint16_t p = NextCandidate();
        if (Reserve(p) && PortFree(p, udp)) return p;
    }
    throw std::runtime_error("no free port");
}

std::uint16_t FreePortPair() {
    for (int i = 0; i < 2000; ++i) {
        std::uint16_t p = NextCandidate() & 0xFFFE;
        if (Reserve(p) && PortFree(p, true) && PortFree(p + 1, true)) return p;
    }
    throw std::runtime_error("no free port pair");
}

bool PollFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool HaveCommand(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string d;
    while (std::getline(ss, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::map<std::string, std::string>& env, const std::string& cwd)
    : fLog(logPath) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
        envStore.push_back(kv);
    }
    for (auto& [k, v] : env)
        envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!logPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that terminate() also reaches anything it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&fPid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        fPid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Process::Process(Process&& o) noexcept : fPid(o.fPid), fStatus(o.fStatus), fLog(std::move(o.fLog)) {
    o.fPid = -1;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        terminate();
        fPid = o.fPid;
        fStatus = o.fStatus;
        fLog = std::move(o.fLog);
        o.fPid = -1;
    }
    return *this;
}

Process::~Process() {
    terminate();
}

bool Process::running() {
    if (fPid <= 0) return false;
    int st = 0;
    pid_t r = waitpid(fPid, &st, WNOHANG);
    if (r == fPid) {
        fStatus = st;
        fPid = -1;
        return false;
    }
    return r == 0;
}

int Process::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fStatus == -1) return -1;
    if (WIFEXITED(fStatus)) return WEXITSTATUS(fStatus);
    if (WIFSIGNALED(fStatus)) return 128 + WTERMSIG(fStatus);
    return -1;
}

void Process::terminate() {
    if (fPid <= 0) return;
    kill(-fPid, SIGTERM);
    if (wait(std::chrono::milliseconds(2000)) == -1 && fPid > 0) {
        kill(-fPid, SIGKILL);
        int st = 0;
        waitpid(fPid, &st, 0);
        fStatus = st;
        fPid = -1;
    }
}

std::string Process::log() const {
    return fLog.empty() ? std::string() : ReadFile(fLog);
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "kalvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
    fPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
}

namespace {
// The user that root drops to; false when this process is not root or there is no such user.
bool Nobody(uid_t& uid, gid_t& gid) {
    if (geteuid() != 0) return false;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    return true;
}

void HandOver(const std::filesystem::path& path) {
    uid_t uid;
    gid_t gid;
    if (Nobody(uid, gid) && lchown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
}
} // namespace

UnprivilegedDir::UnprivilegedDir() {
    HandOver(fDir.path());
}

std::string UnprivilegedDir::Copy(const std::string& from, const std::string& name) const {
    namespace fs = std::filesystem;
    const fs::path to = fDir.path() / (name.empty() ? fs::path(from).filename() : fs::path(name));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const bool runnable =
        (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none;
    fs::permissions(to, runnable ? fs::perms(0755) : fs::perms(0644));
    HandOver(to);
    return to.string();
}

void RunUnprivileged(const std::function<void()>& body) {
    if (geteuid() != 0) {
        body();
        return;
    }
    uid_t uid;
    gid_t gid;
    if (!Nobody(uid, gid)) GTEST_SKIP() << "there is no user nobody to drop to";
    const UnprivilegedDir tmp;
    // Whatever is buffered now would otherwise be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    if (pid == 0) {
        int code = 0;
        setenv("TMPDIR", tmp.path().c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() == 0) {
            std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
            code = 3;
        } else {
            try {
                body();
                code = ::testing::Test::HasFailure() ? 1 : 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "uncaught exception: %s\n", e.what());
                code = 2;
            } catch (...) {
                code = 2;
            }
        }
        std::fflush(nullptr);
        _exit(code); // no exit handlers of the test program in the child
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged run ended by a signal";
    int childExit = WEXITSTATUS(status);
    EXPECT_EQ(childExit, 0) << "the unprivileged run failed (its output is above)";
}

bool WithSyscallFailing(long nr, int err, const std::function<void()>& task) {
    bool filtered = false;
    std::thread t([&] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
            BPF_STMT(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            return;
        filtered = true;
        task();
    });
    t.join();
    return filtered;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

} // namespace testsupport
