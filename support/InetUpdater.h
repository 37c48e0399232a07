#pragma once
// The self-updater: at start, before any login, the program asks the service's web server
// which versions are published, replaces itself with a newer program file and restarts in
// place, then keeps the two remote-control programs current by their MD5 digests. Nothing
// downloaded is put in place unless it arrived whole and passed its checks, and every file
// reaches its place by a rename, so a failure at any step leaves the old files as they were.
#include "service/Params.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Time limits of the updater's transfers; tests shorten them.
struct TUpdateLimits {
    long connectTimeoutMs = 10000;
    long noDataTimeoutMs = 30000;
    std::size_t maxInfoBytes = 1024 * 1024;
    // The whole transfer, however slowly its bytes keep coming: a trickling server must not
    // hold the start.
    long infoTotalMs = 60 * 1000;
    long downloadTotalMs = 15 * 60 * 1000;
    // Far above any program published here: a body that never ends must not fill the disk.
    std::uint64_t maxDownloadBytes = 256u * 1024u * 1024u;
    // How long a downloaded program has to answer --version.
    long loadCheckMs = 10000;
};
void SetUpdateLimits(const TUpdateLimits& limits);
TUpdateLimits GetUpdateLimits();

// One published item of the version-information file.
struct TPublished {
    bool Present = false; // the section exists
    std::string Version;  // trimmed; the caller's own version when the key is missing
    std::string File;     // URL of the file
    std::string Sha256;   // optional digest of the program file
};

class TInetUpdater {
  public:
    std::string FUpdateInfoFile;             // URL of the version-information file
    std::string FProductVersion = "1.0.0.0"; // the local version to compare with
    std::string FProductName;                // the section to look at
    // Digests compare without regard to letter case, program versions exactly.
    bool FIgnoreCase = false;
    TProxySettings FProxy;
    // Why the last step failed, for a maintainer.
    std::string FError;

    // Fetches the version-information file into memory; false when it cannot be had.
    bool LoadInfo(std::stop_token stop = {});
    void SetInfo(std::string text) { fInfo = std::move(text); }
    TPublished Published() const;
    // True when the section names a version other than FProductVersion; DownloadURL then
    // holds the section's File (empty when it has none).
    bool CheckUpdate(std::string& DownloadURL) const;

    // Downloads url to a temporary file beside `target` and renames it there once the whole
    // transfer has come and `accept` (given the open file and its size) agreed; mode 0755.
    // Nothing is left behind on failure. A body that ends only when the server closes the
    // connection is refused unless `digestProvesWhole`: `accept` then checks a published
    // digest, which a cut body cannot match.
    bool UpdateFile(const std::string& url, const std::filesystem::path& target,
                    const std::function<bool(int fd, std::size_t size, std::string& why)>& accept,
                    std::stop_token stop = {}, bool digestProvesWhole = false);

  private:
    std::string fInfo;
};

// The checks of a downloaded program file: not empty, an ELF program (not a shared library)
// for the machine the running program was built for, and, when a digest is published, the
// same SHA-256.
bool AcceptProgramFile(int fd, std::size_t size, std::string_view sha256, std::string& why);
// Whether the downloaded program loads on this system: started once as `<file> --version`
// with nothing to show itself on and no one-copy lock of the user's to find, it must end
// with 0 within the limit and print exactly `version`. One that does not is killed.
bool ProgramLoads(const std::filesystem::path& file, const std::string& version, std::string& why);
// The check of a downloaded remote-control program: its MD5 is the published digest.
bool AcceptRemoteFile(int fd, std::string_view md5, std::string& why);

// The files beside the program that the swap uses.
std::filesystem::path NewProgramFile(const std::filesystem::path& program);
std::filesystem::path OldProgramFile(const std::filesystem::path& program);

// The file-system steps of the swap, each returning 0 or -1 with errno set; a test replaces
// them to fail or stop at any step.
struct TSwapSteps {
    std::function<int(const char* a, const char* b)> Exchange; // both names at once
    std::function<int(const char* from, const char* to)> Rename;
    std::function<int(const char* from, const char* to)> Link;
    std::function<int(const char* file)> Unlink;
    std::function<int(const char* folder)> SyncFolder;
};
TSwapSteps RealSwapSteps();

// ".new" takes the program's place and the program becomes ".old", by exchanging the two
// names at once, or where the file system cannot, by a second name for the old program and
// one rename. False, with the old program in place, when it could not be done.
bool SwapProgram(const std::filesystem::path& program, std::string& why,
                 const TSwapSteps& steps = RealSwapSteps());
// The swap undone: ".old" back in the program's place in one rename.
bool UndoSwap(const std::filesystem::path& program, std::string& why,
              const TSwapSteps& steps = RealSwapSteps());
// What an interrupted update may have left: ".old" and ".new" beside the program and the
// temporary files of the downloads, the user's own regular files only. Only the copy that
// holds the one-copy lock may call it: another copy's downloads may be running.
void RemoveUpdateLeftovers(const std::filesystem::path& program,
                           const std::filesystem::path& workingDir);
// Replaces this process with the program file and the same arguments. The new image is told
// that it comes from an update and looks for no further program update in that start, so a
// published version that differs from the served file's own cannot restart it for ever.
// Returns only when that failed.
// The new image learns it from a mark in its environment, which its main takes before any
// thread runs (TakeRestartMark), so that nothing it starts inherits the mark.
void ExecProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::string& why);

// Set across the restart into a freshly installed program: that start does not look for
// another program update, so a server whose published version never matches the file it
// serves cannot make the program restart for ever.
inline constexpr char kRestartedMark[] = "KALVO_UPDATE_RESTARTED";
// Whether this process was started by an update's restart; the mark leaves the environment,
// so that nothing this process starts inherits it. Only while no other thread runs: unsetenv
// races with any getenv.
inline bool TakeRestartMark() {
    bool restarted = std::getenv(kRestartedMark) != nullptr;
    ::unsetenv(kRestartedMark);
    return restarted;
}

// Whether this user may create and rename files in folder.
bool FolderWritable(const std::filesystem::path& folder);

// What the check needs from the program that runs it.
struct TUpdateSetup {
    std::string InfoURL;              // [general] updateURL
    std::string ClientVersion;        // the running program's version
    std::filesystem::path Program;    // the program file as started, taken before any swap
    std::vector<std::string> Args;    // the arguments as started, the program's name first
    std::filesystem::path WorkingDir; // where the remote-control programs live
    TProxySettings Proxy;
    // This copy holds the one-copy lock: the leftovers of an interrupted update go first.
    bool RemoveLeftovers = false;
    // This start is an update's restart (TakeRestartMark): no further program update.
    bool Restarted = false;
};

// What the check asks of the windows. Every member may be left empty.
struct TUpdaterUi {
    // The update window while a download runs.
    std::function<void()> ShowUpdateWindow;
    std::function<void()> HideUpdateWindow;
    // The information box with a UTF-8 text; returns when the user has closed it.
    std::function<void(const std::string& text)> Message;
    // Runs job on a worker and returns when it has ended, serving the windows meanwhile.
    // Inline when empty.
    std::function<void(const std::function<void(std::stop_token)>& job)> RunWorker;
    // Before the new program replaces this process: release what a fresh start takes (the
    // one-copy lock, the notification-area icon). RestartFailed takes them back and says
    // whether this copy goes on (false: another copy took the lock meanwhile).
    std::function<void()> BeforeRestart;
    std::function<bool()> RestartFailed;
    // Replaces this process with the new program; ExecProgram when empty.
    std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::string& why)>
        Exec;
};

inline constexpr char kProgramUpdateFailed[] = "Обновление не удалось!";
inline constexpr char kRemoteDownloadFailed[] = "загрузка не удалась!";

// The whole check of the start: the program first (it may restart), then TeamViewer, then
// LightManager. Returns when the start is to go on; false when this copy is to end.
bool CheckForUpdates(const TUpdateSetup& setup, const TUpdaterUi& ui);
