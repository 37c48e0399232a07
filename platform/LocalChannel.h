#pragma once
// Messages between this program's own processes over a Unix socket in the user's runtime
// folder. Only the same user may talk: the socket file is mode 0600 and both ends check the
// other's user with SO_PEERCRED. Each message is a 4-byte big-endian length and that many
// bytes, delivered whole, in the order sent, exactly as the sender gave them.
#include "platform/StopWaker.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace platform {

// The user's folder for sockets and locks: $XDG_RUNTIME_DIR when it is a folder of ours
// that no one else may enter; otherwise /tmp/kalvo3-<uid>, made mode 0700 when missing, and
// used only when it is a real folder (not a link) of ours. Empty, with `error` set, when
// neither will do.
std::string RuntimeDir(std::string& error);

// The address of the Unix socket at `path`; false, with `error` set, when it does not fit.
bool LocalAddress(const std::string& path, sockaddr_un& addr, std::string& error);

// A Unix socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound at `path`, which must be free,
// and made mode 0600 at once. The umask is left alone: every thread shares it. The folder
// is the user's closed one, so nobody else reaches the socket before its mode is set.
UniqueFd BindLocal(const std::string& path, int type, std::string& error);

// A stream socket connected to `path`; `limit` (when not zero) bounds the wait for a server
// whose queue is full.
UniqueFd ConnectLocal(const std::string& path, std::string& error,
                      std::chrono::milliseconds limit = {});

// Whether the program at the other end of a connected Unix socket runs as our user.
bool PeerIsUs(int fd);

// Longer messages are refused by the sender and end the connection that carries them.
constexpr std::size_t kMaxLocalMessage = 64 * 1024;

class LocalChannelServer {
  public:
    using Receiver = std::function<void(std::string message)>;

    LocalChannelServer() = default;
    ~LocalChannelServer();
    LocalChannelServer(const LocalChannelServer&) = delete;
    LocalChannelServer& operator=(const LocalChannelServer&) = delete;

    // Creates the socket at `path` and serves it on a thread of its own, which hands each
    // whole message to `receiver`. Stop joins that thread, so the receiver must never wait
    // for the thread that stops it: it posts to the GUI thread, it does not send. A socket left at
    // `path` by a program that has ended is replaced; one that is still served, or a file of
    // another kind, is not.
    bool Start(const std::string& path, Receiver receiver, std::string& error);
    // Stops serving, waits for the thread and removes the socket file. Never call it from
    // the receiver.
    void Stop();

  private:
    void Serve();

    std::string fPath;
    dev_t fDev = 0;
    ino_t fIno = 0;
    UniqueFd fListen;
    std::stop_source fStop;
    std::unique_ptr<StopWaker> fWaker;
    Receiver fReceiver;
    std::thread fThread;
};

// Connects to the socket at `path`, checks that the program serving it runs as our user,
// and sends the messages in order. False, with `error` set, when any of that fails.
bool SendLocalMessages(const std::string& path, const std::vector<std::string>& messages,
                       std::string& error);
bool SendLocalMessage(const std::string& path, std::string_view message, std::string& error);

} // namespace platform
