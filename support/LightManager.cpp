#include "support/LightManager.h"

#include "platform/LocalChannel.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "service/SendRequest.h"
#include "support/Abandonable.h"
#include "support/RemoteWorker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 2s;
constexpr int kKillRounds = 5;
constexpr const char* kCallbackName = "ROMFUSCallbackNotify32";
// How long a refresh or the program's end waits for a relay-host lookup that was asked to stop.
constexpr auto kLookupGrace = 1s;

std::string SystemText(int error) {
    return std::generic_category().message(error);
}

std::string StateSocketPath(const std::string& dir) {
    static std::atomic<unsigned> next{0};
    return dir + "/kalvo3-lm-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

struct TServerStart {
    TRemoteWindow window;
    std::shared_ptr<bool> alive;
    std::string noIP1, noIP2, port, id, password;
};

// Sends the identifier to the agent server on a thread of its own, so that a slow agent
// server never holds the server's states; it goes when the worker stops.
std::jthread ReportID(const std::string& id, std::stop_token worker) {
    return std::jthread([id, worker](std::stop_token own) {
        std::stop_source either;
        std::stop_callback onWorker(worker, [&] { either.request_stop(); });
        std::stop_callback onOwn(own, [&] { either.request_stop(); });
        SendTeamViewerID(id, either.get_token());
    });
}

// Runs on the worker: leftovers, the server, its states, and its end once stopped.
void RunServer(const TServerStart& s, std::stop_token stop, int wake) {
    auto post = [&s](platform::Task task) {
        platform::GetMainThread().post([alive = s.alive, task = std::move(task)] {
            if (*alive) task();
        });
    };
    auto fail = [&](const std::string& text) {
        auto show = s.window.ShowMessage;
        std::string message = "не могу запустить ЛМ " + text;
        post([show, message] {
            if (show) show(message);
        });
    };

    // The second host is resolved as well, as the server's owner asks for both; only the
    // first goes to the server. A lookup cannot be interrupted: a stop leaves it behind.
    std::error_code noThread;
    std::optional<std::string> relay = Abandonable<std::string>(
        [noIP1 = s.noIP1, noIP2 = s.noIP2, fallback = s.window.FallbackIP] {
            std::string first = ResolveRelay(noIP1, fallback);
            (void)ResolveRelay(noIP2, fallback);
            return first;
        },
        stop, kLookupGrace, &noThread);
    if (noThread) {
        if (!stop.stop_requested()) fail(SystemText(noThread.value()));
        return;
    }
    if (!relay || stop.stop_requested()) return;
    KillServerProcesses();
    if (stop.stop_requested()) return;

    std::string error;
    std::string dir = platform::RuntimeDir(error);
    if (dir.empty()) {
        fail(error);
        return;
    }
    const std::string socketPath = StateSocketPath(dir);
    ::unlink(socketPath.c_str());
    platform::UniqueFd states = platform::BindLocal(socketPath, SOCK_DGRAM, error);
    if (!states) {
        fail(error);
        return;
    }
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlinkAtEnd{socketPath};

    const std::filesystem::path program = LightManagerProgram(s.window.Folder);
    platform::SpawnOptions options;
    options.workingDirectory = program.parent_path().string();
    options.environment = {"ROMSERVER_PASSWORD=" + s.password};
    int code = 0;
    auto child = platform::SpawnProcess(
        program.string(), ServerArguments(socketPath, *relay, s.port, s.id), options, error, &code);
    if (!child) {
        fail(SystemText(code ? code : ENOENT));
        return;
    }
    std::jthread report;
    try {
        report = ReportID(s.id, stop);
    } catch (const std::system_error&) {
        SendTeamViewerID(s.id, stop); // no thread to spare: the states wait for it
    }

    bool running = true;
    auto event = s.window.RemoteEvent;
    while (!stop.stop_requested()) {
        // The server's end is watched through its process descriptor; only a kernel without
        // one makes the worker look again in slices.
        pollfd fds[3] = {{states.get(), POLLIN, 0},
                         {wake, POLLIN, 0},
                         {running ? child->pidfd.get() : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, StopPollTimeout(wake, running && !child->pidfd ? 200 : -1));
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && fds[1].revents) break;
        if (n > 0 && fds[0].revents) {
            unsigned char buf[16];
            ssize_t got = ::recv(states.get(), buf, sizeof buf, MSG_TRUNC);
            // Anything but exactly 4 bytes is not a state of the server's.
            if (got == 4) {
                std::uint32_t state = std::uint32_t(buf[0]) | std::uint32_t(buf[1]) << 8 |
                                      std::uint32_t(buf[2]) << 16 | std::uint32_t(buf[3]) << 24;
                post([event, state] {
                    if (event) event(state, 0);
                });
            }
        }
        // A server that ends by itself is reaped at once; its socket stays served until the
        // integration goes. One that is no child of ours any more (reaped elsewhere) has ended
        // too: its descriptor would stay readable for good, and it is not ours to end.
        if (running && (fds[2].revents || !child->pidfd)) {
            const platform::ChildEnd end = platform::WaitChild(child->pid, 0ms);
            if (end != platform::ChildEnd::TimedOut) running = false;
            if (end == platform::ChildEnd::NotOurChild) break;
        }
    }
    KillServerProcesses(running ? child->pid : -1);
}

} // namespace

std::string RandomString(int length) {
    std::string text;
    while (static_cast<int>(text.size()) < length) {
        unsigned char bytes[32];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < n && static_cast<int>(text.size()) < length; ++i)
            // 250 is the largest multiple of 10 in a byte: higher values would favour 0 to 5.
            if (bytes[i] < 250) text += static_cast<char>('0' + bytes[i] % 10);
    }
    return text;
}

std::string ResolveRelay(const std::string& host, const std::string& fallback) {
    if (host.empty()) return fallback;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return fallback;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(list->ai_addr);
    const char* ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ::freeaddrinfo(list);
    return ok ? std::string(text) : fallback;
}

std::vector<std::string> ServerArguments(const std::string& msgHandle, const std::string& noIP,
                                         const std::string& noIPPort, const std::string& id) {
    std::vector<std::string> args{"/MSGHANDLE:" + msgHandle};
    if (!noIP.empty()) {
        args.push_back("/NOIPIP:" + noIP);
        args.push_back("/NOIPPORT:" + noIPPort);
    }
    args.push_back("/ID:" + id);
    args.push_back("/MODE:1");
    return args;
}

void KillServerProcesses(pid_t child) {
    if (child > 0) platform::EndChild(child, kGrace);
    for (const char* name : {"ROMFUSClient", "ROMServer"})
        platform::EndOwnProcesses(name, kGrace, kKillRounds, platform::NameMatch::ProgramOrCommand);
}

std::filesystem::path LightManagerProgram(const std::filesystem::path& folder) {
    return RemoteFolder(folder) / "LM" / "ROMServer";
}

std::string CallbackPath(std::string& error) {
    std::string dir = platform::RuntimeDir(error);
    return dir.empty() ? std::string() : dir + "/" + kCallbackName;
}

bool NotifyDisconnect(std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + kDisconnectLimit;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::max<long long>(ms.count(), 0);
    };
    std::string path = CallbackPath(error);
    if (path.empty()) return false;
    platform::UniqueFd fd = platform::ConnectLocal(path, error, kDisconnectLimit);
    if (!fd) return false;
    if (!platform::PeerIsUs(fd.get())) {
        error = "the callback socket is not served by this user";
        return false;
    }
    // The rest of the exchange shares what is left of the one limit.
    auto await = [&](short events) {
        for (;;) {
            pollfd p{fd.get(), events, 0};
            int n = ::poll(&p, 1, static_cast<int>(left()));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) return true;
            error = n == 0 ? SystemText(ETIMEDOUT) : SystemText(errno);
            return false;
        }
    };
    const unsigned char request[8] = {201, 0, 0, 0, 7, 0, 0, 0};
    std::size_t sent = 0;
    while (sent < sizeof request) {
        if (!await(POLLOUT)) return false;
        ssize_t n =
            ::send(fd.get(), request + sent, sizeof request - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            error = SystemText(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    unsigned char answer[4];
    std::size_t got = 0;
    while (got < sizeof answer) {
        if (!await(POLLIN)) return false;
        ssize_t n = ::recv(fd.get(), answer + got, sizeof answer - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            error = n == 0 ? "the callback socket closed" : SystemText(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

TLightManager::TLightManager(TRemoteWindow Handle, const std::string& NoIP1,
                             const std::string& NoIP2, const std::string& NoIPPort,
                             const std::string& ID, const std::string& Pass, bool startpart)
    : fActivePart(startpart), fPassword(Pass), fId(ID), fNoIP1(NoIP1), fNoIP2(NoIP2),
      fNoIPPort(NoIPPort), fHandle(std::move(Handle)), fAlive(std::make_shared<bool>(true)) {
    if (fActivePart) StartServer();
}

TLightManager::~TLightManager() {
    *fAlive = false;
    if (fActivePart) StopServer();
}

void TLightManager::StartServer() {
    StopServer();
    fId = RandomString(8);
    fPassword = RandomString(4);
    auto start = std::make_shared<TServerStart>(
        TServerStart{fHandle, fAlive, fNoIP1, fNoIP2, fNoIPPort, fId, fPassword});
    fWorker = std::make_unique<TRemoteWorker>(
        [start](std::stop_token stop, int wake) { RunServer(*start, stop, wake); });
}

void TLightManager::StopServer() {
    fWorker.reset();
}
