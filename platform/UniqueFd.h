/*
 * Move-only: a move hands the number over and leaves -1 in the source, so two owners never close
 * the same descriptor.
 */
#pragma once
// One owner for a file descriptor: closed when the owner goes.
#include <unistd.h>
#include <utility>

namespace platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fFd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fFd(std::exchange(o.fFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fFd; }
    explicit operator bool() const { return fFd >= 0; }
    // Gives up ownership without closing; the caller must then close the returned number.
    int release() { return std::exchange(fFd, -1); }
    // Closes any descriptor held, then holds fd; with no argument the owner becomes empty.
    void reset(int fd = -1) {
        if (fFd >= 0) ::close(fFd);
        fFd = fd;
    }

  private:
    int fFd = -1;
};

} // namespace platform
