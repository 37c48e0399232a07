/*
 * Shares one socket between a reading thread and the thread that closes it, and builds a blocking
 * IPv4 stream client on that handle. Every blocking call holds a TSocketHandle::Use, so a close
 * only shuts the socket down and leaves the final close to the last user. A connect is bounded by
 * a time limit, and either the client connects itself or a worker connects with ConnectStream and
 * the client takes the result with Adopt. TWaitableThread records under a lock when its body ends,
 * which lets WaitFor join with a time limit. TKeepAlive watches the client's Received and Pongs
 * counters, and ResolveHost answers from the cache that LookUpHost fills.
 */
#include "telephony/TCP.h"

#include "platform/Errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/tcp.h>
#include <stdexcept>

// ---- TSocketHandle ----

TSocketHandle::~TSocketHandle() {
    // The current socket is released first. Retired descriptors are then closed whatever fUsers
    // says, because a Use holds a reference to this handle and must be gone by now.
    close();
    std::lock_guard g(fLock);
    for (int fd : fRetired)
        ::close(fd);
    fRetired.clear();
}

// The caller holds fLock, and -1 means there is nothing to release. The shutdown wakes a recv
// blocked under another thread's Use. The close waits for the last Use, so a new socket cannot
// take this number while that recv runs.
void TSocketHandle::releaseLocked(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    if (fUsers == 0)
        ::close(fd);
    else
        fRetired.push_back(fd);
}

void TSocketHandle::assign(int fd) {
    std::lock_guard g(fLock);
    // exchange returns the previous descriptor, so assign(7) over 5 shuts 5 down and closes or
    // retires it.
    releaseLocked(fFd.exchange(fd));
}

void TSocketHandle::close() {
    std::lock_guard g(fLock);
    releaseLocked(fFd.exchange(-1));
}

// The descriptor is kept, so Opened stays true and a later close still has to release it.
void TSocketHandle::shutdown() {
    std::lock_guard g(fLock);
    int fd = fFd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The descriptor is read and counted under the same lock that releaseLocked uses. A close
// therefore either comes first, leaving fd at -1, or sees this user and retires the descriptor.
TSocketHandle::Use::Use(TSocketHandle& h) : fOwner(h) {
    std::lock_guard g(h.fLock);
    fd = h.fFd.load();
    ++h.fUsers;
}

TSocketHandle::Use::~Use() {
    std::lock_guard g(fOwner.fLock);
    // The last user out closes whatever was retired while it held the handle.
    if (--fOwner.fUsers == 0) {
        for (int f : fOwner.fRetired)
            ::close(f);
        fOwner.fRetired.clear();
    }
}

// ---- TCustomTCPClient ----

TCustomTCPClient::TCustomTCPClient() {
    fFrom.sin_family = AF_INET;
}

TCustomTCPClient::~TCustomTCPClient() {
    TCustomTCPClient::Close();
}

// If socket fails, RaiseError throws and fSocket is left at -1.
void TCustomTCPClient::Open() {
    fSocket.close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) RaiseError(errSocket);
    fSocket.assign(fd);
}

void TCustomTCPClient::Close() {
    fSocket.close();
}

// Callers learn the cause from Error() after catching SilentAbort.
void TCustomTCPClient::RaiseError(std::int32_t Code) {
    fError = Code;
    throw platform::SilentAbort();
}

// Only -1 counts as failure, and errno e is stored as 10000 + e.
void TCustomTCPClient::Check(int Result) {
    if (Result == -1) RaiseError(SocketErrorCode(errno));
}

namespace {

// Connects fd to `to` within TimeoutMs, looking at Stop between short waits; then gives the
// connection the options every connection of ours has. 0, or the errno of the failure.
int ConnectSocket(int fd, const sockaddr_in& to, int TimeoutMs, const std::stop_token& Stop) {
    // The connect is made non-blocking so that its wait can be bounded and cut short. The original
    // flags are restored afterwards.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    // An immediate success skips the wait, and any error other than EINPROGRESS is returned as it
    // is.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                // The deadline is checked before the stop request, so a TimeoutMs of 0 gives
                // ETIMEDOUT without polling.
                if (left <= 0) {
                    err = ETIMEDOUT;
                    break;
                }
                if (Stop.stop_requested()) {
                    err = ECANCELED;
                    break;
                }
                // Short waits, so that a worker asked to stop ends within a moment.
                int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    err = errno;
                    break;
                }
                // A slice that ends with nothing ready only loops round to check the deadline and
                // the stop request again.
                if (n == 0) continue;
                // Being writable does not mean the connect worked: SO_ERROR holds its result, and
                // 0 means it succeeded.
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (err != 0) return err;
    // A peer that vanished without a reset must not keep a send waiting for ever: the kernel
    // gives the connection up once sent data stays unacknowledged, and probes a quiet one.
    unsigned timeout = TCustomTCPClient::kUserTimeoutMs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    // Probes start after 30 s of quiet and repeat every 10 s, three times, so a silent peer is
    // dropped after about 30 + 3 × 10 = 60 s.
    int on = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return 0;
}

} // namespace

void TCustomTCPClient::Connect(const std::string& Host, std::uint16_t Port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    // A name is never looked up here; what is not a dotted address cannot be reached.
    if (::inet_pton(AF_INET, Host.c_str(), &to.sin_addr) != 1)
        RaiseError(SocketErrorCode(EADDRNOTAVAIL));

    // The Use keeps the descriptor number from being reused if Close runs during the connect. An
    // empty stop token leaves the time limit as the only way to end the wait.
    TSocketHandle::Use use(fSocket);
    if (use.fd < 0) RaiseError(SocketErrorCode(EBADF));
    int err = ConnectSocket(use.fd, to, ConnectTimeoutMs, {});
    if (err != 0) RaiseError(SocketErrorCode(err));
    // Resetting the counters makes TKeepAlive see them fall, so it starts counting afresh for this
    // connection.
    fReceived = 0;
    fPongs = 0;
}

// The connected descriptor becomes this client's own, and any previous socket is released by
// assign.
void TCustomTCPClient::Adopt(int Connected) {
    fSocket.assign(Connected);
    fReceived = 0;
    fPongs = 0;
}

TConnectedSocket::~TConnectedSocket() {
    if (fd >= 0) ::close(fd);
}

// The caller now owns the descriptor, and -1 keeps the destructor from closing it. The move
// constructor relies on this.
int TConnectedSocket::Release() {
    int out = fd;
    fd = -1;
    return out;
}

TConnectedSocket ConnectStream(std::uint32_t Address, std::uint16_t Port, int TimeoutMs,
                               const std::stop_token& Stop) {
    TConnectedSocket out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    to.sin_addr.s_addr = Address;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        out.Error = errSocket;
        return out;
    }
    // kNoAddress marks a failed look-up, so it is refused rather than used as 255.255.255.255.
    int err = Address == kNoAddress ? EADDRNOTAVAIL : ConnectSocket(fd, to, TimeoutMs, Stop);
    if (err != 0) {
        ::close(fd);
        out.Error = SocketErrorCode(err);
        return out;
    }
    out.fd = fd;
    return out;
}

// A stream has no sender address, so From is cleared to a bare AF_INET address.
std::string TCustomTCPClient::Read(int* Failure) {
    fFrom = sockaddr_in{};
    fFrom.sin_family = AF_INET;
    TSocketHandle::Use use(fSocket);
    // The preset EBADF stands when no socket is open.
    if (Failure) *Failure = EBADF;
    if (use.fd < 0) return {};
    char buf[kReadSize];
    for (;;) {
        ssize_t n = ::recv(use.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte recv means the peer closed the stream, so Failure is set to 0 and the result
        // is empty. Only reads that bring bytes raise fReceived.
        if (Failure) *Failure = n < 0 ? errno : 0;
        if (n <= 0) return {};
        ++fReceived;
        return std::string(buf, static_cast<std::size_t>(n));
    }
}

// Partial sends are repeated until everything is out. A send that moves zero bytes ends the loop
// with a short count, which callers compare against the size. Empty Data gives 0.
long TCustomTCPClient::SendAll(const std::string& Data) {
    TSocketHandle::Use use(fSocket);
    if (use.fd < 0) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < Data.size()) {
        ssize_t n = ::send(use.fd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// ---- TWaitableThread ----

TWaitableThread::~TWaitableThread() {
    Stop();
}

// Stop joins the previous thread first, or detaches it when Start runs from inside that thread's
// own body.
void TWaitableThread::Start(std::function<void(std::stop_token)> body) {
    Stop();
    {
        std::lock_guard g(fLock);
        fFinished = false;
    }
    fThread = std::jthread([this, body = std::move(body)](std::stop_token st) {
        platform::RunGuarded([&] { body(st); });
        std::lock_guard g(fLock);
        fFinished = true;
        fDone.notify_all();
    });
}

bool TWaitableThread::Finished() const {
    std::lock_guard g(fLock);
    return fFinished;
}

// A thread that never started counts as ended. Waiting from inside the thread itself gives false,
// since joining itself would deadlock.
bool TWaitableThread::WaitFor(std::uint32_t ms) {
    if (!fThread.joinable()) return true;
    if (OnThisThread()) return false;
    bool ended;
    {
        std::unique_lock g(fLock);
        ended = fDone.wait_for(g, std::chrono::milliseconds(ms), [&] { return fFinished; });
    }
    if (ended) fThread.join();
    return ended;
}

// The stop is requested before the join, so the body can see it and return.
void TWaitableThread::Stop() {
    if (!fThread.joinable()) return;
    fThread.request_stop();
    if (OnThisThread()) {
        // A body that stops its own thread: it will end on return; nobody is left to join.
        fThread.detach();
        return;
    }
    fThread.join();
}

// The stop is requested before Wake, so a body woken from its read finds the stop already
// requested.
bool WaitThread(TWaitableThread& Thread, std::uint32_t Milliseconds,
                const std::function<void()>& Wake) {
    if (!Thread.Started()) return true;
    if (Thread.WaitFor(Milliseconds)) return true;
    Thread.RequestStop();
    if (Wake) Wake();
    Thread.Stop();
    return false;
}

// ---- routines ----

// ---- TKeepAlive ----

bool TKeepAlive::Poll(TCustomTCPClient& Client, std::uint64_t NowMs) {
    if (!Client.Opened()) {
        fState = {};
        return false;
    }
    std::uint64_t received = Client.Received();
    std::uint64_t pongs = Client.Pongs();
    // On one connection both counters only grow, and Connect or Adopt resets them to 0. For
    // example, a stored 12 followed by a reading of 3 means a new connection.
    if (fState.client != &Client || received < fState.received || pongs < fState.pongs) {
        // Another client, or the same one connected anew: start counting from here.
        fState = {&Client, received, pongs, NowMs, 0, false};
        return false;
    }
    // A pong while a ping is outstanding marks the server as answering. Without an outstanding
    // ping, the pong is only recorded.
    if (pongs != fState.pongs) {
        fState.pongs = pongs;
        if (fState.pingAt != 0) {
            fState.answering = true;
            fState.pingAt = 0;
        }
    }
    // Any received data restarts the quiet timer, but only a pong clears the outstanding ping.
    if (received != fState.received) {
        fState.received = received;
        fState.quietSince = NowMs;
    }
    // With the defaults, quiet since 0 sends a ping at 30000. An answering server that has not
    // replied by 40000 gets its connection shut down, while a server that never answers is simply
    // pinged again once 30000 ms pass with no data.
    if (fState.pingAt != 0) {
        if (fState.answering) {
            if (NowMs - fState.pingAt < AnswerMs) return false;
            Client.Shutdown();
            fState = {};
            return true;
        }
        // A server that has never answered is pinged again in the next round, not given up.
        if (NowMs - fState.pingAt < IntervalMs) return false;
    }
    if (NowMs - fState.quietSince < IntervalMs) return false;
    // A ping that cannot even be written means the connection is gone already.
    if (Client.SendAll(std::string(kPing)) != static_cast<long>(kPing.size())) {
        Client.Shutdown();
        fState = {};
        return true;
    }
    fState.pingAt = NowMs;
    return false;
}

// ---- names ----

namespace {

// The cache is shared by ResolveHost and LookUpHost and is guarded by gLookedUpLock.
std::mutex gLookedUpLock;
std::map<std::string, std::uint32_t>& LookedUp() {
    static std::map<std::string, std::uint32_t> names;
    return names;
}

// Only the first IPv4 result is used, and any failure gives kNoAddress.
std::uint32_t GetAddrInfo(const std::string& Host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &hints, &res) != 0 || !res) return kNoAddress;
    std::uint32_t out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return out;
}

} // namespace

// A name not yet cached is looked up here, on the caller's thread, and the answer is not stored.
std::uint32_t ResolveHost(const std::string& Host) {
    if (Host.empty()) return kNoAddress;
    in_addr a{};
    if (::inet_pton(AF_INET, Host.c_str(), &a) == 1) return a.s_addr;
    {
        std::lock_guard g(gLookedUpLock);
        auto it = LookedUp().find(Host);
        if (it != LookedUp().end()) return it->second;
    }
    return GetAddrInfo(Host);
}

std::uint32_t LookUpHost(const std::string& Host) {
    if (Host.empty()) return kNoAddress;
    in_addr a{};
    if (::inet_pton(AF_INET, Host.c_str(), &a) == 1) return a.s_addr;
    // The look-up runs outside the lock, so a slow name does not hold up ResolveHost. A failure is
    // cached too.
    std::uint32_t address = GetAddrInfo(Host);
    std::lock_guard g(gLookedUpLock);
    LookedUp()[Host] = address;
    return address;
}

std::string StrToHex(const std::string& Bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(Bytes.size() * 2);
    for (unsigned char c : Bytes) {
        // The high nibble comes first in uppercase, so byte 0xAB becomes "AB".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string NewGUIDBytes() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        // A zero return is treated as a failure so that the loop cannot spin without making
        // progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes from the system");
        got += static_cast<std::size_t>(n);
    }
    // A version-4 GUID as the system keeps it: the third field is little-endian in memory.
    b[7] = static_cast<unsigned char>((b[7] & 0x0F) | 0x40);
    // This sets the top two bits of byte 8 to 10, the variant that the version nibble above goes
    // with.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return std::string(reinterpret_cast<char*>(b), sizeof b);
}

std::string NewGUIDHex() {
    return StrToHex(NewGUIDBytes());
}

std::string AddressToText(std::uint32_t Address) {
    in_addr a{};
    a.s_addr = Address;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}
