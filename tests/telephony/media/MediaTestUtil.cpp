/*
 * Helpers for the media tests. HexFixture turns a commented hex text file into raw bytes so that
 * expected packets can be compared with Hex, which prints bytes as spaced lowercase pairs so a
 * failing comparison shows the differing byte. Loopback builds IPv4 socket addresses, and Peer
 * wraps one bound UDP socket that sends with sendTo and takes one datagram at a time through recv.
 */
#include "MediaTestUtil.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace mediatest {

std::string HexFixture(const std::string& rel) {
    std::istringstream in(testsupport::ReadFile(testsupport::Fixture(rel)));
    std::string line, digits;
    while (std::getline(in, line)) {
        // Everything from the first '#' on a line is dropped before the hex digits are collected.
        line = line.substr(0, line.find('#'));
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
            else if (!std::isspace(static_cast<unsigned char>(c)))
                throw std::runtime_error("bad character in fixture " + rel);
    }
    // Digits are paired across line breaks, so only the total count has to be even.
    if (digits.size() % 2) throw std::runtime_error("odd digit count in fixture " + rel);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// For example the bytes 0x0a 0xff print as "0a ff", and an empty string prints as "".
std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

sockaddr_in Loopback(std::uint16_t port, const char* addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

Peer::Peer(std::uint16_t port, const char* addr) {
    fFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port, addr);
    if (fFd < 0 || ::bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind the test peer");
    // Room for a burst from several senders while a slow (sanitized) reader catches up.
    int size = 4 << 20;
    // SO_RCVBUFFORCE needs privilege on Linux; if it fails, SO_RCVBUF is tried instead, and the
    // kernel may cap that value. The result of the fallback is not checked.
    if (::setsockopt(fFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Peer::~Peer() {
    if (fFd >= 0) ::close(fFd);
}

// Reads back the bound port, which is how a caller learns the port the system chose when 0 was
// given.
std::uint16_t Peer::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fFd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void Peer::sendTo(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::string> Peer::recv(std::chrono::milliseconds timeout, sockaddr_in* from) {
    pollfd p{fFd, POLLIN, 0};
    // A timeout and a poll error both give nullopt, so callers cannot tell the two apart.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Any datagram longer than 2048 bytes is cut to this size by recvfrom.
    char buf[2048];
    sockaddr_in f{};
    socklen_t len = sizeof f;
    ssize_t n = ::recvfrom(fFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = f;
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace mediatest
