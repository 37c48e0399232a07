/*
 * Wraps one blocking IPv4 UDP socket for its subclasses. Open creates the socket, and Bind can
 * then fix its port. Read receives one datagram and records its sender for From(), and SendTo
 * sends one datagram. Bind, Read and SendTo report a closed socket through their results instead
 * of throwing. Free helpers for byte swapping, the host name, the local address and GUID text
 * follow.
 */
#include "telephony/UDP.h"

#include "platform/Errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

TCustomUDPClient::TCustomUDPClient() {
    // Gives From() a valid address family before any datagram has arrived.
    fFrom.sin_family = AF_INET;
}

TCustomUDPClient::~TCustomUDPClient() {
    TCustomUDPClient::Close();
}

void TCustomUDPClient::Open() {
    // Closes any earlier socket first, so a second Open replaces it instead of leaking it; if
    // socket() then fails, the client stays closed and RaiseError throws.
    fSocket.close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) RaiseError(errSocket);
    fSocket.assign(fd);
}

void TCustomUDPClient::Close() {
    fSocket.close();
}

void TCustomUDPClient::RaiseError(std::int32_t Code) {
    fError = Code;
    // The code is kept in the atomic fError, readable through Error(), before the silent exception
    // unwinds the caller.
    throw platform::SilentAbort();
}

bool TCustomUDPClient::Bind(std::uint16_t Port) {
    // Recorded even when the bind fails, so BoundPort() gives the port asked for while LocalPort()
    // gives the one actually in use.
    fPort = Port;
    TSocketHandle::Use use(fSocket);
    if (use.fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(Port);
    return ::bind(use.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::uint16_t TCustomUDPClient::LocalPort() const {
    int fd = fSocket.get();
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

std::string TCustomUDPClient::Read() {
    std::string datagram;
    Read(datagram);
    return datagram;
}

bool TCustomUDPClient::Read(std::string& Datagram) {
    Datagram.clear();
    TSocketHandle::Use use(fSocket);
    if (use.fd < 0) return false;
    char buf[kReadSize];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(use.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A signal interrupting the wait retries the receive; every other failure ends it.
        if (n < 0 && errno == EINTR) continue;
        // A socket shut down under the read returns 0 with no sender; an empty datagram
        // has one.
        if (n < 0 || len == 0) return false;
        fFrom = from;
        // A datagram longer than kReadSize arrives cut to 1500 bytes, with the rest dropped by the
        // system; fFrom changes only on a successful receive.
        Datagram.assign(buf, static_cast<std::size_t>(n));
        return true;
    }
}

long TCustomUDPClient::SendTo(const std::string& Data, const sockaddr_in& To) {
    TSocketHandle::Use use(fSocket);
    if (use.fd < 0) {
        // Reports a closed socket the way sendto reports a bad descriptor: -1 with errno set.
        errno = EBADF;
        return -1;
    }
    return ::sendto(use.fd, Data.data(), Data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&To), sizeof To);
}

long TCustomUDPClient::SendTo(const std::string& Data, std::uint32_t Address,
                              std::uint16_t PortNetOrder) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Address;
    to.sin_port = PortNetOrder;
    return SendTo(Data, to);
}

std::uint32_t SwapBytes32(std::uint32_t Value) {
    // Reverses the four bytes, e.g. 0x0A000001 becomes 0x0100000A.
    return __builtin_bswap32(Value);
}

std::string GetLocalHostName() {
    char buf[81] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    // gethostname may leave a truncated name unterminated, so the last byte is forced to zero; a
    // failing call yields "localhost" instead.
    buf[80] = 0;
    return buf;
}

std::uint32_t GetLocalIP(std::uint32_t Towards) {
    if (Towards != kNoAddress && Towards != 0) {
        // A connected datagram socket sends nothing; it only lets the system pick the route.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = Towards;
            to.sin_port = htons(9);
            sockaddr_in me{};
            socklen_t len = sizeof me;
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
            ::close(fd);
            // An unspecified source address from getsockname falls through to the interface scan.
            if (ok && me.sin_addr.s_addr != 0) return me.sin_addr.s_addr;
        }
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return kNoAddress;
    std::uint32_t out = kNoAddress;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        // Takes the first match in the order getifaddrs lists the interfaces.
        out = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        break;
    }
    ::freeifaddrs(list);
    return out;
}

std::string StrToGUIDText(const std::string& Bytes) {
    std::string hex = StrToHex(Bytes);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Dashes go before hex digits 8, 12, 16 and 20, so 32 digits come out lowercased in
        // 8-4-4-4-12 groups.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    }
    return out;
}

std::string NewGUIDString() {
    return StrToGUIDText(NewGUIDBytes());
}
