#include "platform/InstanceLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace platform {

namespace {
// The first copy takes the lock a moment before its channel listens; a second start in that
// moment tries again for up to this long.
constexpr auto kReachFor = std::chrono::seconds(5);
} // namespace

InstanceLock::InstanceLock(std::string folder, std::string name)
    : fFolder(std::move(folder)), fName(std::move(name)) {}

InstanceLock::~InstanceLock() {
    // The channel goes first, so that no later start finds the lock free but the socket
    // still there.
    fChannel.Stop();
}

InstanceLock::Result InstanceLock::Acquire(std::function<void()> onShow, std::string& error) {
    // The lock file is never removed: removing it would let two copies lock two files.
    UniqueFd fd(::open(LockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        error = "open " + LockPath() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fLock = std::move(fd);
        auto receiver = [show = std::move(onShow)](std::string message) {
            if (message == kShowYourself && show) show();
        };
        // Without its channel this is still the only copy; `error` then tells why later
        // starts cannot reach it.
        fChannel.Start(SocketPath(), std::move(receiver), error);
        return Result::First;
    }
    if (errno != EWOULDBLOCK) {
        error = "lock " + LockPath() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReachFor;
    for (;;) {
        if (SendLocalMessage(SocketPath(), kShowYourself, error)) return Result::OtherShown;
        if (std::chrono::steady_clock::now() >= deadline) return Result::OtherSilent;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace platform
