#pragma once
// What the benchmarks that drive whole programs share: free loopback ports, a child started
// from an argument vector with its output in a log, and ended again, the text of a file, and
// the kernel's account of a process's threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// A TCP port on 127.0.0.1 that nothing listens on now.
inline std::uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Starts argv (searched on PATH) with its standard output and error appended to log, with
// env as its whole environment (this process's when empty), in a process group of its own
// when asked, so that everything it starts can be ended with it. -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::string>& env = {}, bool ownGroup = false) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    if (ownGroup) {
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&at, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, &at, args.data(), env.empty() ? environ : envp.data()) !=
        0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return pid;
}

// Whether something accepts connections on the TCP port of 127.0.0.1 now.
inline bool Listening(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Ends a child (with its process group when it has one of its own): asked first, then made.
inline void Stop(pid_t pid, bool group = false) {
    if (pid <= 0) return;
    kill(group ? -pid : pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(group ? -pid : pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Runs argv to its end; what it wrote, and in status its exit code (-1 when it did not end
// by itself).
inline std::string Output(const std::vector<std::string>& argv, const std::string& scratch,
                          const std::vector<std::string>& env = {}, int* status = nullptr) {
    unlink(scratch.c_str());
    pid_t p = Spawn(argv, scratch, env);
    int st = -1;
    if (p > 0 && waitpid(p, &st, 0) != p) st = -1;
    if (status) *status = p > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return ReadText(scratch);
}

// One thread as the kernel counts it: its name, nanoseconds on a processor (schedstat, exact,
// not the 10 ms ticks of stat) and context switches, voluntary (it slept: a wakeup follows)
// and not.
struct ThreadCounts {
    std::string name;
    long long cpuNs = 0;
    long voluntary = 0, involuntary = 0;
};

// Every thread of pid, by thread id.
inline std::map<int, ThreadCounts> Threads(pid_t pid) {
    std::map<int, ThreadCounts> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    auto field = [](const std::string& status, const std::string& name) {
        auto at = status.find("\n" + name + ":");
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 2);
    };
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string t = base + "/" + e->d_name;
        ThreadCounts c;
        c.name = ReadText(t + "/comm");
        if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
        std::string status = ReadText(t + "/status");
        c.voluntary = field(status, "voluntary_ctxt_switches");
        c.involuntary = field(status, "nonvoluntary_ctxt_switches");
        c.cpuNs = std::atoll(ReadText(t + "/schedstat").c_str());
        if (!c.name.empty()) out[std::atoi(e->d_name)] = c;
    }
    closedir(d);
    return out;
}

} // namespace bench
