#pragma once
// A working folder with the fake remote-control programs in place, a runtime folder of the
// test's own, a stand-in agent server, and a loop thread as the GUI thread.
#include "platform/MainThread.h"
#include "support/RemoteConnections.h"
#include "tests/service/protocol/AgentServer.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace remotetest {

inline const std::string kFake = REMOTE_FAKE;

// Looks again until the condition holds or a generous limit passes.
bool Eventually(const std::function<bool()>& condition);

// The lines a fake program recorded, by pid: "ARG ...", "CWD ...", "ENV ...".
std::map<pid_t, std::vector<std::string>> Records(const std::string& folder,
                                                  const std::string& name);

// A 4-byte little-endian state as the server sends it.
std::string State(std::uint32_t value);

struct Event {
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::string id, password; // the first program's, read when its event is handled
};

class Environment {
  public:
    // Sets the process environment the integrations and the fakes read; `loop` false leaves
    // the GUI thread to the caller (a window test's own event loop).
    explicit Environment(bool loop = true);
    ~Environment();

    // Copies the fake under the working folder (or wherever asked) by the name given.
    std::string Install(const std::string& relative) const;
    TRemoteWindow Window();
    std::vector<Event> Events();
    std::vector<std::string> Messages();
    // SENDTEAMVIEWERID payloads at the stand-in, in order.
    std::vector<std::string> ReportedIDs();
    // Sends raw bytes to the fake server's control socket, which forwards them as one
    // datagram to our state socket.
    void Post(const std::string& bytes) const;

    testsupport::TempDir dir;
    std::string work, runtime, record;
    agentserver::Server server;

  private:
    std::unique_ptr<platform::LoopThread> fLoop;
    std::mutex fLock;
    std::vector<Event> fEvents;
    std::vector<std::string> fMessages;
};

} // namespace remotetest
