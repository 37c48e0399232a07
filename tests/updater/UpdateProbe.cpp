// The start of the program reduced to its update check: the version file's URL and the
// running version come from the environment (UPDATE_INFO_URL, UPDATE_VERSION), the program
// and its arguments are this process's own, and every request to the windows is printed, so
// a test sees what a user would have seen and in which order.
#include "support/InetUpdater.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    TUpdateSetup setup;
    const char* url = std::getenv("UPDATE_INFO_URL");
    const char* version = std::getenv("UPDATE_VERSION");
    setup.InfoURL = url ? url : "";
    setup.ClientVersion = version ? version : "";
    std::error_code ec;
    setup.Program = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (int i = 0; i < argc; ++i)
        setup.Args.emplace_back(argv[i]);
    setup.WorkingDir = std::filesystem::current_path(ec);
    // The stand-in runs alone, as the holder of the one-copy lock would.
    setup.RemoveLeftovers = true;
    // UPDATE_DOWNLOAD_LIMIT_MS: a shorter limit on each whole download.
    if (const char* limit = std::getenv("UPDATE_DOWNLOAD_LIMIT_MS")) {
        TUpdateLimits limits = GetUpdateLimits();
        limits.downloadTotalMs = std::atol(limit);
        SetUpdateLimits(limits);
    }
    auto say = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    TUpdaterUi ui;
    ui.ShowUpdateWindow = [&] { say("WINDOW"); };
    ui.HideUpdateWindow = [&] { say("WINDOW CLOSED"); };
    ui.Message = [&](const std::string& text) { say("MESSAGE " + text); };
    ui.BeforeRestart = [&] { say("RESTART"); };
    ui.RestartFailed = [&] {
        say("RESTART FAILED");
        return true;
    };
    CheckForUpdates(setup, ui);
    say("GOES ON");
    return 0;
}
