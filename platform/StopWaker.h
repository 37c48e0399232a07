#pragma once
// A descriptor that becomes readable once a stop is asked, to poll beside a thread's own
// descriptors: a wait in poll() then ends on the stop as it ends on input, with no time
// limit to look at the flag again.
#include "platform/UniqueFd.h"

#include <functional>
#include <stop_token>

namespace platform {

class StopWaker {
  public:
    // `makeFd` stands in for eventfd() where a test needs a system out of descriptors.
    explicit StopWaker(std::stop_token stop, int (*makeFd)() = nullptr);
    StopWaker(const StopWaker&) = delete;
    StopWaker& operator=(const StopWaker&) = delete;

    // -1 when the system had no descriptor to give (then nothing wakes a wait).
    int fd() const { return fFd.get(); }
    explicit operator bool() const { return static_cast<bool>(fFd); }

  private:
    void Wake();

    // Made before the callback, which runs at once for a stop asked already.
    UniqueFd fFd;
    std::stop_callback<std::function<void()>> fCallback;
};

} // namespace platform
