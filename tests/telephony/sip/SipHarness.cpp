/*
 * Provides a test harness for a SIP client. A loopback TCP server runs a background thread that
 * accepts one connection at a time, splits incoming bytes into SIP messages with a framer and
 * queues them for the test thread. Helper functions build replies and mask 32-character hex runs.
 * The harness installs a fixed clock and a main-thread dispatcher, creates the client on that
 * dispatcher, and records its callbacks as event strings and sent payloads under a lock. Tests
 * read requests with Next, answer with Send, and poll client state through WaitUntil, which runs
 * each check on the dispatcher.
 */
#include "SipHarness.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace siptest {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer() {
    // FreePort's port can be taken before bind, so this retries up to 20 times and stops as soon
    // as a listening socket is held.
    for (int attempt = 0; attempt < 20 && fListen < 0; ++attempt) {
        fPort = testsupport::FreePort();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(fPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
            fListen = fd;
        else
            ::close(fd);
    }
    if (fListen < 0) throw std::runtime_error("no port for the scripted server");
    // The thread starts only once fListen is valid, because Run polls it.
    fThread = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard g(fLock);
        // Run reads this flag at the top of each loop, and its waits last at most 20 ms, so the
        // join below returns soon after.
        fStop = true;
    }
    fThread.join();
    std::lock_guard g(fLock);
    // The connection is closed only after the join, so Run can never recv on a descriptor closed
    // here.
    if (fConn >= 0) ::close(fConn);
    ::close(fListen);
}

void ScriptedServer::Run() {
    char buf[4096];
    for (;;) {
        int conn;
        {
            std::unique_lock g(fLock);
            if (fStop) return;
            conn = fConn;
            // While paused with a client, unread bytes stay in the kernel buffer; Pause does not
            // notify, so unpausing takes effect on the next 20 ms check.
            if (fPaused && conn >= 0) {
                fCv.wait_for(g, 20ms);
                continue;
            }
        }
        // Watches the client socket when one is connected, otherwise the listening socket; the 20
        // ms timeout lets stop and pause be rechecked.
        pollfd p{conn >= 0 ? conn : fListen, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (conn < 0) {
            int c = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1; // scripted replies go out at once, not after a delayed ACK
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard g(fLock);
            fConn = c;
            ++fConnections;
            // Clearing the framer keeps partial bytes from an earlier connection from joining the
            // new one.
            fFramer.Clear();
            fCv.notify_all();
            continue;
        }
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        std::lock_guard g(fLock);
        if (n <= 0) {
            // Hangup or Reset may already have closed this descriptor under the lock, so it is
            // closed here only if it is still current.
            if (fConn == conn) {
                ::close(conn);
                fConn = -1;
            }
            fCv.notify_all();
            continue;
        }
        fFramer.Add(std::string_view(buf, static_cast<std::size_t>(n)));
        TSIPFramer::Message m;
        while (fFramer.Next(m))
            fQueue.push_back(m.head + "\r\n" + m.body);
        fCv.notify_all();
    }
}

std::string ScriptedServer::Next(std::chrono::milliseconds timeout) {
    std::unique_lock g(fLock);
    // Returns an empty string on timeout, which callers such as Register treat as failure.
    if (!fCv.wait_for(g, timeout, [&] { return !fQueue.empty(); })) return {};
    std::string m = fQueue.front();
    fQueue.erase(fQueue.begin());
    return m;
}

bool ScriptedServer::Quiet(std::chrono::milliseconds time) {
    std::unique_lock g(fLock);
    // True only if no message is queued or arrives within the time; a message already waiting
    // gives false at once.
    return !fCv.wait_for(g, time, [&] { return !fQueue.empty(); });
}

void ScriptedServer::Send(const std::string& bytes) {
    std::lock_guard g(fLock);
    // ASSERT macros return from Send only; the calling test keeps running but is marked failed.
    ASSERT_GE(fConn, 0) << "no client connected";
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE; the loop covers
        // partial sends.
        ssize_t n = ::send(fConn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

void ScriptedServer::Hangup() {
    std::lock_guard g(fLock);
    if (fConn >= 0) ::close(fConn);
    fConn = -1;
}

void ScriptedServer::Pause(bool paused) {
    std::lock_guard g(fLock);
    fPaused = paused;
}

void ScriptedServer::Reset() {
    std::lock_guard g(fLock);
    if (fConn < 0) return;
    // A zero linger time makes close send a reset instead of a normal shutdown.
    linger hard{1, 0};
    ::setsockopt(fConn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fConn);
    fConn = -1;
}

bool ScriptedServer::WaitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock g(fLock);
    return fCv.wait_for(g, timeout, [&] { return fConn >= 0; });
}

int ScriptedServer::Connections() const {
    std::lock_guard g(fLock);
    return fConnections;
}

std::string Header(const std::string& msg, const std::string& name) {
    return GetHeaderOf(msg, name);
}

std::string ReplyTo(const std::string& request, const std::string& status, const std::string& extra,
                    const std::string& body, const std::string& toTag) {
    std::string to = Header(request, "To");
    // A To header that already carries a tag is left unchanged; otherwise toTag is appended, when
    // it is non-empty.
    if (!toTag.empty() && to.find(";tag=") == std::string::npos) to += ";tag=" + toTag;
    std::string out = "SIP/2.0 " + status + "\r\n";
    // Every Via of the request is copied in its original order.
    for (const auto& v : GetHeadersOf(request, "Via"))
        out += "Via: " + v + "\r\n";
    out += "From: " + Header(request, "From") + "\r\n" + "To: " + to + "\r\n" +
           "Call-ID: " + Header(request, "Call-ID") + "\r\n" + "CSeq: " + Header(request, "CSeq") +
           "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

std::string Normalize(const std::string& msg) {
    // Only digits and uppercase A to F count, so lowercase hex is never masked.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    std::string out;
    std::size_t i = 0;
    while (i < msg.size()) {
        std::size_t j = i;
        while (j < msg.size() && hex(msg[j]))
            ++j;
        // Only a run of exactly 32 is replaced; runs of 31 or 33 are copied unchanged.
        if (j - i == 32) {
            out += "<GUID>";
            i = j;
        } else {
            // The max with 1 copies a single non-hex character and steps past it, so the loop
            // always advances.
            out.append(msg, i, std::max<std::size_t>(j - i, 1));
            i = std::max(j, i + 1);
        }
    }
    return out;
}

Harness::Harness() {
    Clock.ticks = 3000000001u;
    Clock.local = platform::EncodeDateTime({2024, 3, 5, 14, 7, 9, 42});
    platform::SetClock(&Clock);
    platform::SetMainThread(&fGui);
    // The client is built on the dispatcher thread, where all its calls and callbacks then run.
    Gui([this] {
        fSip = std::make_unique<TSIPClient>();
        auto& s = *fSip;
        s.SetServerPort(Server.Port());
        // Callbacks run on the dispatcher while tests read from their own thread, hence the shared
        // lock.
        auto note = [this](std::string e) {
            std::lock_guard g(fLock);
            fEvents.push_back(std::move(e));
        };
        s.OnStep = [note](TSIPClient& c) { note(std::string("step ") + SIPStepName(c.Step())); };
        s.OnOpen = [note](TSIPClient&) { note("open"); };
        s.OnStart = [note](TSIPClient&) { note("start"); };
        s.OnStop = [note](TSIPClient&) { note("stop"); };
        s.OnRenegotiate = [note](TSIPClient&) { note("renegotiate"); };
        s.OnClose = [note](TSIPClient&) { note("close"); };
        s.OnError = [note](TSIPClient& c) { note("error " + std::to_string(c.Error())); };
        s.OnSend = [this](TSIPClient& c) {
            std::lock_guard g(fLock);
            fSent.push_back(c.Send());
        };
        s.SetLocal("127.0.0.1", 15654, 0);
    });
}

Harness::~Harness() {
    // The client is destroyed on the dispatcher before it stops, and before the globals are
    // cleared.
    Gui([this] { fSip.reset(); });
    fGui.stop();
    platform::SetMainThread(nullptr);
    platform::SetClock(nullptr);
}

void Harness::Register(const std::string& password) {
    Gui([&] { Sip().Login("Tester", "127.0.0.1", "100200", password); });
    std::string reg = Server.Next();
    ASSERT_NE(reg, "");
    // The first REGISTER is challenged with 401; the client must resend it with digest
    // credentials, which receive 200.
    Server.Send(ReplyTo(reg, "401 Unauthorized",
                        "WWW-Authenticate: Digest realm=\"kalvo\", nonce=\"abc123\"\r\n"));
    std::string reg2 = Server.Next();
    ASSERT_NE(reg2, "");
    Server.Send(ReplyTo(reg2, "200 OK"));
    ASSERT_TRUE(WaitStep(csREGISTERED)) << "not registered";
}

bool Harness::WaitUntil(const std::function<bool(TSIPClient&)>& cond,
                        std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool done = false;
        // The condition always runs on the dispatcher; a check that succeeds after the deadline
        // still returns true.
        Gui([&] { done = cond(Sip()); });
        if (done) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

std::vector<std::string> Harness::Events() {
    // Draining first ensures that callbacks still queued on the dispatcher are recorded before the
    // copy is taken.
    fGui.drain();
    std::lock_guard g(fLock);
    return fEvents;
}

void Harness::ClearEvents() {
    fGui.drain();
    std::lock_guard g(fLock);
    fEvents.clear();
}

std::vector<std::string> Harness::Sent() {
    fGui.drain();
    std::lock_guard g(fLock);
    return fSent;
}

} // namespace siptest
