#pragma once
// A scripted SIP server on loopback and a client driven on a GUI loop thread, for the tests
// of the SIP wire text and of the user agent's steps.
#include "telephony/SIP.h"

#include "platform/Clock.h"
#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace siptest {

// Accepts one connection at a time; what the client sends is framed into messages.
class ScriptedServer {
  public:
    ScriptedServer();
    ~ScriptedServer();
    std::uint16_t Port() const { return fPort; }
    // The next message the client sent (head and body together); empty on time-out.
    std::string Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // True when nothing more arrives within the time.
    bool Quiet(std::chrono::milliseconds time = std::chrono::milliseconds(100));
    void Send(const std::string& bytes);
    void Hangup();           // closes the current connection
    void Reset();            // aborts it: the client's next send fails at once
    void Pause(bool paused); // stops reading what the client sends, or reads on
    bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    int Connections() const;

  private:
    void Run();
    int fListen = -1;
    std::uint16_t fPort = 0;
    mutable std::mutex fLock;
    std::condition_variable fCv;
    int fConn = -1;
    int fConnections = 0;
    TSIPFramer fFramer;
    std::vector<std::string> fQueue;
    bool fStop = false;
    bool fPaused = false;
    std::thread fThread;
};

// Values taken from a request the client sent, for building the server's replies.
std::string Header(const std::string& msg, const std::string& name);
// A reply to request with the status line given, copying Via, From, To (with a tag added when
// toTag is not empty), Call-ID and CSeq; extra lines and body as given.
std::string ReplyTo(const std::string& request, const std::string& status,
                    const std::string& extra = "", const std::string& body = "",
                    const std::string& toTag = "srv1");
// Replaces the values that change from run to run (GUIDs) by a fixed text.
std::string Normalize(const std::string& msg);

// A TSIPClient owned by a GUI loop thread, with every event recorded in order.
class Harness {
  public:
    Harness();
    ~Harness();
    void Gui(const std::function<void()>& task) { fGui.send(task); }
    TSIPClient& Sip() { return *fSip; }
    // Frees the client; call on the GUI thread.
    void DestroyClient() { fSip.reset(); }
    // Registers against the scripted server (401 challenge, then 200).
    void Register(const std::string& password = "secret");
    std::vector<std::string> Events(); // "step csX", "open", "start", "stop", "close", "error N",
                                       // "renegotiate"
    void ClearEvents();
    std::vector<std::string> Sent(); // every message the client sent, as OnSend saw it
    // Polls a condition on the GUI thread until it holds; false after the time-out.
    bool WaitUntil(const std::function<bool(TSIPClient&)>& cond,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    bool WaitStep(TSIPStep step) {
        return WaitUntil([step](TSIPClient& c) { return c.Step() == step; });
    }

    platform::FakeClock Clock;
    ScriptedServer Server;

  private:
    platform::LoopThread fGui;
    std::unique_ptr<TSIPClient> fSip;
    std::mutex fLock;
    std::vector<std::string> fEvents, fSent;
};

inline constexpr const char* kSDP = "v=0\r\n"
                                    "o=peer 1 1 IN IP4 127.0.0.1\r\n"
                                    "s=-\r\n"
                                    "c=IN IP4 127.0.0.1\r\n"
                                    "t=0 0\r\n"
                                    "m=audio 40000 RTP/AVP 3\r\n";

} // namespace siptest
