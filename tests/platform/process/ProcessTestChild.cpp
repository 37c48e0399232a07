// The other end of the process tests: a program that reports what it was given and
// behaves as a test asks.
//   args A...          writes each argument followed by a NUL byte
//   fds                writes the descriptors it holds open, blank-separated
//   cwd                writes its working directory
//   wait               writes "ready" and waits for a signal
//   ignore-term        the same, with TERM ignored
//   orphan PROGRAM...  starts PROGRAM in a grandchild, writes its pid and leaves at once
//   instance DIR NAME  one copy per user over DIR: the first writes "first" and then "show"
//                      for every later start; a later one writes "other" or "silent"
#include "platform/InstanceLock.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void Write(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

[[noreturn]] void WaitForSignal() {
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            Write(std::string(argv[i]) + '\0');
        return 0;
    }
    if (mode == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 3;
        std::string list;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
            list += (list.empty() ? "" : " ") + std::string(e->d_name);
        }
        ::closedir(d);
        Write(list);
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return 3;
        Write(buf);
        return 0;
    }
    if (mode == "wait" || mode == "ignore-term") {
        if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
        Write("ready\n");
        WaitForSignal();
    }
    if (mode == "orphan" && argc >= 3) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execv(argv[2], argv + 2);
            ::_exit(127);
        }
        Write(std::to_string(pid) + "\n");
        return pid > 0 ? 0 : 3;
    }
    if (mode == "instance" && argc == 4) {
        platform::InstanceLock lock(argv[2], argv[3]);
        std::string error;
        switch (lock.Acquire([] { Write("show\n"); }, error)) {
        case platform::InstanceLock::Result::First:
            if (!error.empty()) return 4;
            Write("first\n");
            WaitForSignal();
        case platform::InstanceLock::Result::OtherShown:
            Write("other\n");
            return 0;
        case platform::InstanceLock::Result::OtherSilent:
            Write("silent\n");
            return 0;
        case platform::InstanceLock::Result::Failed:
            return 5;
        }
    }
    return 2;
}
