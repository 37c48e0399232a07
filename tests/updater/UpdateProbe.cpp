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
    setup.Restarted = TakeRestartMark();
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
    // UPDATE_DOWNLOAD_MAX_BYTES: a smaller bound on each download's size.
    // UPDATE_LOAD_CHECK_MS: a shorter limit on the new program's answer to --version.
    TUpdateLimits limits = GetUpdateLimits();
    if (const char* limit = std::getenv("UPDATE_DOWNLOAD_LIMIT_MS"))
        limits.downloadTotalMs = std::atol(limit);
    if (const char* limit = std::getenv("UPDATE_DOWNLOAD_MAX_BYTES"))
        limits.maxDownloadBytes = std::strtoull(limit, nullptr, 10);
    if (const char* limit = std::getenv("UPDATE_LOAD_CHECK_MS"))
        limits.loadCheckMs = std::atol(limit);
    SetUpdateLimits(limits);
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
