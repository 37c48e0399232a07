#pragma once
// The remote-access holder: the one object of the main window that owns the chosen
// remote-control integration, 0 the first program (TTeamViewer), 1 the second
// (TLightManager). Created, freed and replaced on the GUI thread; each integration runs one
// worker of its own (support/RemoteWorker.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class TTeamViewer;
class TLightManager;

// What the integrations reach of the main window. Both functions run on the GUI thread.
struct TRemoteWindow {
    // The remote-access event: the first program's integration sends (wParam the
    // integration, lParam 1) and waits; the second program's states come posted (wParam the
    // state, lParam 0), in the order the program sent them.
    std::function<void(std::uintptr_t wParam, std::intptr_t lParam)> RemoteEvent;
    // A message box for a failure the user must see (UTF-8).
    std::function<void(const std::string& text)> ShowMessage;
    // The folder holding TeamViewer/ and LM/; empty: the working directory.
    std::filesystem::path Folder;
    // Put in place of a relay host name that does not resolve.
    std::string FallbackIP;
};

class TRemoteConnection {
  public:
    TRemoteConnection(std::uint8_t RemoteType, TRemoteWindow Handle, const std::string& id,
                      const std::string& pass, const std::string& NoIP1, const std::string& NoIP2,
                      const std::string& NoIPPort, bool startpart);
    virtual ~TRemoteConnection();
    TRemoteConnection(const TRemoteConnection&) = delete;
    TRemoteConnection& operator=(const TRemoteConnection&) = delete;

    std::uint8_t fRemoteType;
    std::unique_ptr<TTeamViewer> TV;
    std::unique_ptr<TLightManager> LM;
};

// The folder the programs' folders lie in: Folder, or the working directory when empty, made
// absolute (programs are started by absolute path only).
std::filesystem::path RemoteFolder(const std::filesystem::path& folder);

// Waits until every remote-access program that a freed integration is ending has ended.
// The program's end calls it after freeing the holder, so that it leaves no program behind.
void WaitRemoteWorkers();

// The relay port every holder is made with.
inline constexpr const char* kNoIPPort = "15652";

// Defaults of the settings [general] NoIPHost1, NoIPHost2 (the relay hosts) and
// NoIPFallback (put in place of a relay host that does not resolve).
inline constexpr const char* kDefaultNoIPHost = "localhost";
inline constexpr const char* kDefaultNoIPFallback = "127.0.0.1";
