#pragma once
// The second remote-control program, the server `LM/ROMServer`. Each start draws a fresh
// identifier (8 digits) and password (4 digits), ends the user's leftover server processes,
// starts the server in LM/ with an argument vector and the password in its environment
// (ROMSERVER_PASSWORD: the argument vector is readable by every local user), and reports the
// identifier to the agent server. The server sends each state as a datagram of 4 bytes, an
// unsigned little-endian integer, to a socket of ours in the user's runtime folder, named by
// /MSGHANDLE:; the states reach the main window in their order.
#include "support/RemoteConnections.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class TRemoteWorker;

class TLightManager {
  public:
    // The relay host names are resolved on the worker, never on the GUI thread.
    TLightManager(TRemoteWindow Handle, const std::string& NoIP1, const std::string& NoIP2,
                  const std::string& NoIPPort, const std::string& ID, const std::string& Pass,
                  bool startpart);
    virtual ~TLightManager();
    TLightManager(const TLightManager&) = delete;
    TLightManager& operator=(const TLightManager&) = delete;

    // A new identifier and password, then the server (re)started on the worker.
    void StartServer();
    // Ends the server and the leftovers on the worker; never waits.
    void StopServer();

    bool fActivePart;
    std::string fPassword;
    std::string fId;
    std::string fNoIP1, fNoIP2; // host names as given
    std::string fNoIPPort;

  private:
    TRemoteWindow fHandle;
    std::shared_ptr<bool> fAlive; // GUI thread only
    std::unique_ptr<TRemoteWorker> fWorker;
};

// `length` decimal digits, each drawn uniformly from the system's cryptographic source.
std::string RandomString(int length);

// The first IPv4 address of host in dotted form; `fallback` when it does not resolve.
std::string ResolveRelay(const std::string& host, const std::string& fallback);

// The server's arguments after its own path.
std::vector<std::string> ServerArguments(const std::string& msgHandle, const std::string& noIP,
                                         const std::string& noIPPort, const std::string& id);

// Ends our own server child `child` first (when given), then the user's own processes named
// exactly "ROMFUSClient", then "ROMServer": TERM, up to 2 s, then KILL, in a bounded loop.
void KillServerProcesses(pid_t child = -1);

// Where the server program lives under the folder (the working directory when empty).
std::filesystem::path LightManagerProgram(const std::filesystem::path& folder);

// The server's callback socket "ROMFUSCallbackNotify32" beside our /MSGHANDLE: socket.
std::string CallbackPath(std::string& error);

// The one limit of the whole exchange of NotifyDisconnect.
inline constexpr std::chrono::milliseconds kDisconnectLimit{2000};

// Asks the server to cut the connection: 201 and 7 as little-endian unsigned 32-bit
// integers, then one such integer read back, all within kDisconnectLimit, from a server of
// our own user. True when all three went through. It blocks: never on the GUI thread.
bool NotifyDisconnect(std::string& error);
