#pragma once
// Learns the computer's public IPv4 address with the classic STUN Binding Request. One
// socket asks every server it is given; the first valid answer wins, is handed to the GUI
// thread, and ends the asking. Unanswered requests are repeated on the classic schedule and
// then given up.
#include "telephony/UDP.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

constexpr std::uint16_t kSTUNPort = 3478;
constexpr std::size_t kSTUNHeaderSize = 20;
constexpr std::size_t kSTUNTransIDSize = 16;

// When each transmission of one request goes out, in milliseconds after the first: the
// interval doubles from 100 ms up to 1.6 s, nine sends in all; the request is given up
// 1.6 s after the last.
inline constexpr std::array<std::uint32_t, 9> kSTUNSchedule = {0,    100,  300,  700, 1500,
                                                               3100, 4700, 6300, 7900};
constexpr std::uint32_t kSTUNGiveUpMs = 9500;

// 16 random bytes for one request.
std::string NewSTUNTransID();
std::string BuildBindingRequest(const std::string& TransID);

struct TMappedAddress {
    std::uint32_t Address = 0; // network order
    std::uint16_t Port = 0;    // host order
};
// True when Datagram is a Binding Response to TransID that carries an IPv4 MAPPED-ADDRESS.
// Attributes are walked with their lengths rounded up to whole 4-byte words.
bool ParseBindingResponse(const std::string& Datagram, const std::string& TransID,
                          TMappedAddress& Out);

class TCustomSTUNClient : public TCustomUDPClient {
  public:
    TCustomSTUNClient();
    ~TCustomSTUNClient() override;

    // Ends the asking at once; never waits for the receive thread, so it may be called from
    // the hand-off of the answer itself.
    void Close() override;

    // Asks Host:Port for our mapped address. While an earlier request is still waiting the
    // same socket asks this server too; otherwise a new socket and receive thread start.
    void Request(const std::string& Host, std::uint16_t Port = kSTUNPort);
    // The answer, on the GUI thread: stores it and binds.
    void ProcessMessage(std::uint32_t Address, std::uint16_t Port);
    virtual void DoBind();

    // Ends the asking and forgets the answer: a new network is asked afresh.
    void Forget();
    std::uint32_t Address() const { return fAddress.load(); }
    std::uint16_t Port() const { return fPort.load(); }
    bool Active() const { return fActive.load(); }
    // True once the receive thread has ended (or never started).
    bool Idle();

  protected:
    struct TTransaction {
        sockaddr_in Server{};
        std::string TransID;
        std::size_t Sent = 0;
        std::uint32_t First = 0; // the tick count of the first send
    };

    std::atomic<bool> fActive{false};
    std::vector<TTransaction> fTransactions; // guarded by fLock
    TWaitableThread fThread;
    std::atomic<std::uint32_t> fAddress{0};
    std::atomic<std::uint16_t> fPort{0}; // the mapped port (the base's bound port is unused)

  private:
    void ReceiveLoop(std::stop_token Stop);
    std::mutex fLock;
    bool fRunning = false; // the receive thread still serves requests; guarded by fLock
};

class TSTUNClient : public TCustomSTUNClient {
  public:
    using TBindEvent = std::function<void(TSTUNClient* Sender)>;
    TBindEvent EOnBind;
    void SetOnBind(TBindEvent Event) { EOnBind = std::move(Event); }
    const TBindEvent& OnBind() const { return EOnBind; }

  protected:
    void DoBind() override;
};
