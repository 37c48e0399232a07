#pragma once
// Shared by the media tests: byte fixtures written as commented hex, and a plain loopback
// datagram socket standing in for a peer.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mediatest {

// Reads tests/fixtures/<rel>: hex byte pairs, blanks ignored, "#" to the end of a line is a
// comment.
std::string HexFixture(const std::string& rel);
std::string Hex(const std::string& bytes);

sockaddr_in Loopback(std::uint16_t port, const char* addr = "127.0.0.1");

// A UDP socket bound on a loopback address; port 0 lets the system pick.
class Peer {
  public:
    explicit Peer(std::uint16_t port = 0, const char* addr = "127.0.0.1");
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    std::uint16_t port() const;
    void sendTo(const std::string& bytes, const sockaddr_in& to);
    // One datagram within timeout, with its sender.
    std::optional<std::string> recv(std::chrono::milliseconds timeout, sockaddr_in* from = nullptr);

  private:
    int fFd = -1;
};

} // namespace mediatest
