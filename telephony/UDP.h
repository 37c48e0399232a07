#pragma once
// Blocking IPv4 datagram client that the RTP, RTCP and STUN clients derive from.
#include "telephony/TCP.h"

class TCustomUDPClient {
  public:
    TCustomUDPClient();
    virtual ~TCustomUDPClient();
    TCustomUDPClient(const TCustomUDPClient&) = delete;
    TCustomUDPClient& operator=(const TCustomUDPClient&) = delete;

    virtual void Open();
    virtual void Close();

    // Binds the open socket to Port on every interface (0: a port of the system's choice).
    // When the port is taken the socket stays unbound and the system picks its port at the
    // first send, as it would with no bind at all; the result tells which happened.
    bool Bind(std::uint16_t Port);
    // The local port the socket is bound to now; 0 when it has none yet.
    std::uint16_t LocalPort() const;
    std::uint16_t BoundPort() const { return fPort; }

    // One receive of at most 1500 bytes; the sender goes to From(). Empty on failure.
    std::string Read();
    // The same, telling a socket that brought nothing (closed or failed: false) from an
    // empty datagram (true), so a reader can pause only when the socket itself has nothing.
    bool Read(std::string& Datagram);
    // One datagram to Address:Port (network order), with MSG_NOSIGNAL; the result of sendto.
    long SendTo(const std::string& Data, std::uint32_t Address, std::uint16_t PortNetOrder);
    long SendTo(const std::string& Data, const sockaddr_in& To);

    [[noreturn]] void RaiseError(std::int32_t Code);

    std::int32_t Error() const { return fError.load(); }
    bool Opened() const { return fSocket.get() >= 0; }
    const sockaddr_in& From() const { return fFrom; }

    static constexpr std::size_t kReadSize = 1500;

  protected:
    std::atomic<std::int32_t> fError{0};
    TSocketHandle fSocket;
    sockaddr_in fFrom{};
    std::uint16_t fPort = 0;
};

std::uint32_t SwapBytes32(std::uint32_t Value);
std::string GetLocalHostName();
// The address of the interface that reaches Towards (network order): the route the system
// would take there. With no destination, the first interface that is up and not a loopback;
// all ones when there is none.
std::uint32_t GetLocalIP(std::uint32_t Towards = kNoAddress);
std::string StrToGUIDText(const std::string& Bytes);
std::string NewGUIDString();
