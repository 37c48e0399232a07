/*
 * Implements the local channel. Helpers find the user's runtime folder, bind and connect Unix
 * sockets and check the peer's user. A server polls its listener and accepted connections on one
 * thread, and a sender writes length-prefixed frames. The server buffers each connection's bytes,
 * and TakeMessages cuts out whole messages for the receiver. Stop, which the destructor and each
 * Start also call, ends and joins that thread.
 */
#include "platform/LocalChannel.h"

#include "platform/Errors.h"
#include "platform/StopWaker.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// A server that stops reading must not hold a sender for ever.
constexpr int kSendTimeoutMs = 5000;
// Connections accepted beyond this many are not served; their descriptor is left to go out of
// scope.
constexpr std::size_t kMaxConnections = 16;

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A folder that is ours, not a link, and closed to everyone else.
bool PrivateFolder(const std::string& path) {
    // lstat does not follow a link, so a link to a folder fails S_ISDIR; the 077 test requires no
    // group or other permission bits.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal; a zero or
        // failed send, including a send timeout, ends with false.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Connection {
    UniqueFd fd;
    std::string pending;
};

// Hands every whole message in `pending` to the receiver. False when a length is beyond
// what any sender of ours writes: the connection is then dropped.
bool TakeMessages(std::string& pending, const LocalChannelServer::Receiver& receiver) {
    // Messages are cut by offset, and the consumed prefix is erased once at the end. Example: 00
    // 00 00 04 S H O W 00 00 hands over "SHOW", at becomes 8, and the two trailing bytes wait for
    // the next recv.
    std::size_t at = 0;
    bool good = true;
    while (pending.size() - at >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(pending.data() + at);
        std::uint32_t len = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
        // Checked before the body is waited for, so a bogus length fails at once instead of
        // buffering up to 4 GiB.
        if (len > kMaxLocalMessage) {
            good = false;
            break;
        }
        if (pending.size() - at - 4 < len) break;
        std::string message = pending.substr(at + 4, len);
        at += 4 + len;
        // RunGuarded keeps an exception from the receiver from ending the serving thread.
        RunGuarded([&] { receiver(std::move(message)); });
    }
    pending.erase(0, at);
    return good;
}

} // namespace

bool LocalAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // Equal size is refused too, so the zeroed sun_path always keeps a terminating zero.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

UniqueFd BindLocal(const std::string& path, int type, std::string& error) {
    sockaddr_un addr;
    if (!LocalAddress(path, addr, error)) return {};
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = ErrnoText("socket");
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = ErrnoText("bind " + path);
        return {};
    }
    // bind created the file, so a failed chmod removes it again before returning.
    if (::chmod(path.c_str(), 0600) != 0) {
        error = ErrnoText("chmod " + path);
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

UniqueFd ConnectLocal(const std::string& path, std::string& error,
                      std::chrono::milliseconds limit) {
    sockaddr_un addr;
    if (!LocalAddress(path, addr, error)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = ErrnoText("socket");
        return {};
    }
    if (limit.count() > 0) {
        // A Unix socket's connect waits for room in the server's queue as long as its
        // sending limit allows.
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = ErrnoText("connect " + path);
        return {};
    }
    return fd;
}

bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the peer's credentials from when the connection was made; the length
    // check rejects a short answer.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

std::string RuntimeDir(std::string& error) {
    // Only an absolute XDG_RUNTIME_DIR is considered; one that fails PrivateFolder falls through
    // to the /tmp folder.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        if (PrivateFolder(xdg)) return xdg;
    }
    const std::string own = "/tmp/kalvo3-" + std::to_string(::geteuid());
    // EEXIST is accepted here; the checks that follow decide whether the existing entry can be
    // used.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ErrnoText("mkdir " + own);
        return {};
    }
    // An older folder of ours may have lost its mode; /tmp is sticky, so nobody else can
    // have put another in its place, and O_NOFOLLOW keeps a link from being followed.
    UniqueFd fd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
        error = own + " is not a folder of ours";
        return {};
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        error = ErrnoText("chmod " + own);
        return {};
    }
    return own;
}

LocalChannelServer::~LocalChannelServer() {
    Stop();
}

bool LocalChannelServer::Start(const std::string& path, Receiver receiver, std::string& error) {
    Stop();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            error = path + " exists and is not a socket of ours";
            return false;
        }
        std::string ignored;
        // A socket that accepts a connection belongs to a live server; one that refuses is left
        // over and is removed.
        if (ConnectLocal(path, ignored)) {
            error = path + " is served by another program";
            return false;
        }
        ::unlink(path.c_str());
    }

    UniqueFd listenFd = BindLocal(path, SOCK_STREAM, error);
    if (!listenFd) return false;
    // This lstat records the device and inode that Stop compares before it removes the file.
    if (::lstat(path.c_str(), &st) != 0 || ::listen(listenFd.get(), 16) != 0) {
        error = ErrnoText("listen " + path);
        ::unlink(path.c_str());
        return false;
    }
    // A stop_source that has been asked to stop stays stopped, so each start needs a fresh one.
    fStop = std::stop_source();
    auto waker = std::make_unique<StopWaker>(fStop.get_token());
    if (!*waker) {
        error = ErrnoText("eventfd");
        ::unlink(path.c_str());
        return false;
    }
    fPath = path;
    fDev = st.st_dev;
    fIno = st.st_ino;
    fListen = std::move(listenFd);
    fWaker = std::move(waker);
    fReceiver = std::move(receiver);
    fThread = std::thread([this] { Serve(); });
    return true;
}

void LocalChannelServer::Stop() {
    // Nothing is done when no thread was started or it was already joined, so Stop may be called
    // repeatedly.
    if (!fThread.joinable()) return;
    // The waker built on this token is the first descriptor Serve polls; the loop breaks when it
    // reports an event.
    fStop.request_stop();
    fThread.join();
    // Remove the socket only when it is still the one made here.
    struct stat st {};
    if (::lstat(fPath.c_str(), &st) == 0 && st.st_dev == fDev && st.st_ino == fIno)
        ::unlink(fPath.c_str());
    fListen.reset();
    fWaker.reset();
    fReceiver = nullptr;
}

void LocalChannelServer::Serve() {
    const std::stop_token stop = fStop.get_token();
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
        fds.clear();
        // fds is rebuilt each round in a fixed order: waker, listener, then connections in list
        // order. So fds[i] for i >= 2 belongs to the connection at position i - 2.
        fds.push_back({fWaker->fd(), POLLIN, 0});
        fds.push_back({fListen.get(), POLLIN, 0});
        for (const Connection& c : connections)
            fds.push_back({c.fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // On a stop, open connections and their buffered partial messages are dropped as the
        // function returns.
        if (fds[0].revents) break;
        auto it = connections.begin();
        // it advances in step with i, and connections accepted below are appended after this loop,
        // so the pairing holds for the whole round.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Connection& c = *it;
            bool keep = true;
            if (fds[i].revents) {
                char buf[4096];
                ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
                if (n > 0) {
                    c.pending.append(buf, static_cast<std::size_t>(n));
                    keep = TakeMessages(c.pending, fReceiver);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    keep = false; // a message cut short by a hang-up is dropped whole
                }
            }
            it = keep ? std::next(it) : connections.erase(it);
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                UniqueFd fd(
                    ::accept4(fListen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) break;
                // Another user's program never gets a word in, whatever the file mode says.
                if (!PeerIsUs(fd.get()) || connections.size() >= kMaxConnections) continue;
                connections.push_back({std::move(fd), {}});
            }
        }
    }
}

bool SendLocalMessages(const std::string& path, const std::vector<std::string>& messages,
                       std::string& error) {
    for (const std::string& m : messages) {
        // Lengths are checked before connecting, so no part of the batch is sent when one message
        // is too long.
        if (m.size() > kMaxLocalMessage) {
            error = "message too long";
            return false;
        }
    }
    UniqueFd fd = ConnectLocal(path, error);
    if (!fd) return false;
    if (!PeerIsUs(fd.get())) {
        error = path + " is served by another user";
        return false;
    }
    // The 5-second limit makes SendAll fail instead of blocking when the server stops reading.
    timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (const std::string& m : messages) {
        const auto len = static_cast<std::uint32_t>(m.size());
        // Big-endian length: 300 bytes give 00 00 01 2C.
        char frame[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
        if (!SendAll(fd.get(), frame, sizeof frame) || !SendAll(fd.get(), m.data(), m.size())) {
            error = ErrnoText("send " + path);
            return false;
        }
    }
    return true;
}

bool SendLocalMessage(const std::string& path, std::string_view message, std::string& error) {
    return SendLocalMessages(path, {std::string(message)}, error);
}

} // namespace platform
