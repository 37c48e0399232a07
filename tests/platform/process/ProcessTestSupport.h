#pragma once
// Small shared pieces of the process tests.
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace proctest {

inline const std::string kChild = PROCESS_TEST_CHILD;

// Everything the descriptor gives until its end.
inline std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// One line without its end; empty at the end of the input.
inline std::string ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line += c;
    }
}

// Looks again until the condition holds or a generous limit passes; the result says which.
inline bool Eventually(const std::function<bool()>& condition) {
    return testsupport::PollFor(condition, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

// The uid and gid of `nobody`, when we may switch to it (only root may).
inline bool Nobody(uid_t& uid, gid_t& gid) {
    if (::geteuid() != 0) return false;
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

} // namespace proctest
