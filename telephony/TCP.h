#pragma once
// Blocking IPv4 stream client that the SIP user agent derives from, and the network routines
// shared by every socket class of the telephony.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Codes kept in a socket object's `Error`. Operating-system error numbers are stored as
// kSocketErrorBase + errno, so they never meet the small codes below.
enum : std::int32_t {
    errSocket = 1,    // no socket could be made, or the server's address did not resolve
    errSend = 3,      // a send on the SIP connection moved no bytes
    errStatus = 5,    // a reply with no "SIP/2.0 " status line or a status outside 100..699
    errChallenge = 6, // digest challenge missing or naming an algorithm other than MD5
    errNotOpen = 7,   // a SIP message was to be sent with no socket open
    errClosed = 8,    // the server ended the SIP connection
};
constexpr std::int32_t kSocketErrorBase = 10000;
constexpr std::int32_t SocketErrorCode(int err) {
    return kSocketErrorBase + err;
}

constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu; // what a failed look-up gives

// A socket handle that one thread may read on while another closes it. Close shuts the
// socket down at once, which wakes a blocked read, but the handle is released only when no
// reader still holds it, so its number is never reused under a running receive.
class TSocketHandle {
  public:
    TSocketHandle() = default;
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;
    ~TSocketHandle();

    operator int() const { return fFd.load(); }
    int get() const { return fFd.load(); }
    void assign(int fd); // closes the previous socket first
    void close();
    // Shuts the socket down without releasing it: a read blocked on it returns.
    void shutdown();

    // Holds the handle for the length of one blocking call. fd is -1 when none is open.
    class Use {
      public:
        explicit Use(TSocketHandle& h);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        int fd;

      private:
        TSocketHandle& fOwner;
    };

  private:
    void releaseLocked(int fd);
    std::atomic<int> fFd{-1};
    std::mutex fLock;
    int fUsers = 0;
    std::vector<int> fRetired;
};

class TCustomTCPClient {
  public:
    TCustomTCPClient();
    virtual ~TCustomTCPClient();
    TCustomTCPClient(const TCustomTCPClient&) = delete;
    TCustomTCPClient& operator=(const TCustomTCPClient&) = delete;

    virtual void Open();
    virtual void Close();

    // Host must be a dotted IPv4 address; a name is not looked up. Gives up after
    // ConnectTimeoutMs with the code of a timed-out connect.
    void Connect(const std::string& Host, std::uint16_t Port);
    // Takes a socket connected elsewhere (see ConnectStream) as this client's connection.
    void Adopt(int Connected);
    // One receive of at most 1500 bytes; empty when the peer closed or the socket failed.
    // Failure, when given, gets the socket's errno, or 0 when the peer closed the stream.
    std::string Read(int* Failure = nullptr);

    [[noreturn]] void RaiseError(std::int32_t Code);
    void Check(int Result);

    std::int32_t Error() const { return fError.load(); }
    bool Opened() const { return fSocket.get() >= 0; }
    const sockaddr_in& From() const { return fFrom; }

    // Sends all of Data with MSG_NOSIGNAL; the bytes sent, or -1 with errno set.
    long SendAll(const std::string& Data);
    // Shuts the connection down without releasing it: the reader sees it end.
    void Shutdown() { fSocket.shutdown(); }
    // How many reads have brought bytes since the connection was opened: a keep-alive sees
    // from it whether the peer said anything since its ping.
    std::uint64_t Received() const { return fReceived.load(); }
    // How many bare line ends the connection's reader found between messages since it was
    // opened: the answers (RFC 5626 pongs) to our keep-alive pings.
    std::uint64_t Pongs() const { return fPongs.load(); }
    void CountPongs(std::uint64_t n) { fPongs += n; }

    int ConnectTimeoutMs = 10000;
    static constexpr std::size_t kReadSize = 1500;

    // How long sent data may stay unacknowledged before the kernel gives the connection up.
    static constexpr unsigned kUserTimeoutMs = 20000;

  protected:
    std::atomic<std::int32_t> fError{0};
    std::atomic<std::uint64_t> fReceived{0};
    std::atomic<std::uint64_t> fPongs{0};
    TSocketHandle fSocket;
    sockaddr_in fFrom{};
};

// A socket connected on a worker on its way to the client that adopts it; closed with this
// object unless released, so a connection that nobody takes any more never leaks.
struct TConnectedSocket {
    TConnectedSocket() = default;
    TConnectedSocket(TConnectedSocket&& o) noexcept : fd(o.Release()), Error(o.Error) {}
    TConnectedSocket& operator=(TConnectedSocket&&) = delete;
    ~TConnectedSocket();
    int Release();
    int fd = -1;
    std::int32_t Error = 0; // a socket error code when fd is -1
};

// Makes a TCP connection to Address (network order):Port as TCustomTCPClient::Connect does,
// for a worker: it gives up after TimeoutMs, or within a moment once Stop is requested.
TConnectedSocket ConnectStream(std::uint32_t Address, std::uint16_t Port, int TimeoutMs,
                               const std::stop_token& Stop);

// Waits for a receive thread with a time limit. A thread of this kind is never ended from
// outside: its body gets a stop token, which also cancels a pending hand-off to the GUI
// thread, and the owner wakes a blocked read by shutting its socket down.
class TWaitableThread {
  public:
    TWaitableThread() = default;
    ~TWaitableThread();
    TWaitableThread(const TWaitableThread&) = delete;
    TWaitableThread& operator=(const TWaitableThread&) = delete;

    // Starts body on a new thread; a previous thread must have been waited for.
    void Start(std::function<void(std::stop_token)> body);
    bool Started() const { return fThread.joinable(); }
    bool Finished() const;
    bool OnThisThread() const { return fThread.get_id() == std::this_thread::get_id(); }
    void RequestStop() { fThread.request_stop(); }
    // Waits up to ms for the body to end and joins it; false on a time-out.
    bool WaitFor(std::uint32_t ms);
    // Asks the body to stop and joins it.
    void Stop();

  private:
    std::jthread fThread;
    mutable std::mutex fLock;
    std::condition_variable fDone;
    bool fFinished = false;
};

// Waits up to Milliseconds for Thread to end. When it has not ended by then, Wake is called
// (it shuts the thread's socket down, so a blocked read returns), the thread is asked to stop
// and is joined. Does nothing for a thread that was never started. True when it ended within
// the wait.
bool WaitThread(TWaitableThread& Thread, std::uint32_t Milliseconds,
                const std::function<void()>& Wake = {});

// Keeps a TCP connection known to be alive with RFC 5626 double-CRLF pings: a ping goes out
// after IntervalMs of quiet. A server may ignore pings, so their answer (a bare CRLF between
// messages, nothing else) is awaited for AnswerMs only on a connection whose server has
// answered one before; without it the connection is shut down, so its reader ends as for
// any other loss. Elsewhere the kernel's own time-outs catch a dead path. Poll runs on the
// thread that sends on the connection, so pings never cut into a message; the clock is
// handed in.
class TKeepAlive {
  public:
    std::uint32_t IntervalMs = 30000;
    std::uint32_t AnswerMs = 10000;
    static constexpr std::string_view kPing = "\r\n\r\n";

    // True when this poll found the connection dead and shut it down.
    bool Poll(TCustomTCPClient& Client, std::uint64_t NowMs);
    // Forget the connection polled so far (a new one is opened).
    void Reset() { fState = {}; }
    bool Waiting() const { return fState.pingAt != 0; }
    // The server of this connection has answered a ping.
    bool Answering() const { return fState.answering; }

  private:
    struct State {
        const TCustomTCPClient* client = nullptr;
        std::uint64_t received = 0; // the client's count at the last change seen
        std::uint64_t pongs = 0;    // the client's answers at the last change seen
        std::uint64_t quietSince = 0;
        std::uint64_t pingAt = 0; // 0: no ping outstanding
        bool answering = false;
    } fState;
};

// All ones for an empty or unresolvable host; dotted addresses are taken as they stand, and
// a name looked up ahead by LookUpHost is answered from that, so the caller never waits.
std::uint32_t ResolveHost(const std::string& Host);
// Looks Host up now (it may take long: call it on a worker) and keeps the answer, a failure
// too, for ResolveHost.
std::uint32_t LookUpHost(const std::string& Host);
std::string StrToHex(const std::string& Bytes);
std::string NewGUIDBytes();
std::string NewGUIDHex();
// Dotted form of an address in network order.
std::string AddressToText(std::uint32_t Address);
