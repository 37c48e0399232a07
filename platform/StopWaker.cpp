#include "platform/StopWaker.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>

namespace platform {

StopWaker::StopWaker(std::stop_token stop, int (*makeFd)())
    : fFd(makeFd ? makeFd() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fCallback(std::move(stop), [this] { Wake(); }) {}

void StopWaker::Wake() {
    if (!fFd) return;
    // The counter stays readable: every later poll sees the stop too.
    std::uint64_t one = 1;
    while (::write(fFd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace platform
