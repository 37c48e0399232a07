/*
 * Starts a private Xvfb server and drives it with the standard X command-line tools, for tests
 * that run the real program on a screen of its own. The constructor spawns the server with
 * -displayfd on a pipe, reads the display number the server writes once it serves, and keeps it as
 * ":N"; ok() is false if either step failed. Every tool call goes through Run, which sets DISPLAY
 * to that server. Windows, WaitPainted, Screenshot and Click are built on Run, and Windows and
 * WaitPainted poll with fixed attempt counts. The destructor ends the server, first with SIGTERM
 * and then with SIGKILL.
 */
#include "XvfbRun.h"

#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawnp so the server inherits the test process's environment.
extern char** environ;

namespace testsupport {

namespace {

// Starts the X server with its standard streams on /dev/null and fd on descriptor 3, where
// -displayfd names it. -1 when it could not start.
pid_t SpawnServer(const std::vector<std::string>& argv, int fd) {
    // posix_spawnp takes a null-terminated array of char*; these pointers into argv's strings stay
    // valid because argv outlives the call.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 0 to 2 are reopened on /dev/null in the child only, so nothing the server prints
    // reaches the test's streams.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the copy: the server keeps descriptor 3 and only that.
    posix_spawn_file_actions_adddup2(&fa, fd, 3);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; any nonzero rc gives -1, and the file actions are
    // destroyed on both outcomes.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Reads from fd until end of file or a newline when `line`, within the hang guard.
std::string ReadAll(int fd, bool line, int guardMs) {
    // Each poll waits at most 100 ms so the deadline is rechecked often; a timeout or EINTR
    // retries, while another poll error, end of file (n 0) or a read error ends the loop. With
    // line set, it stops after the read that brings the first newline, which may carry text past
    // it.
    std::string out;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (line && out.find('\n') != std::string::npos) break;
    }
    return out;
}

} // namespace

std::string ArtefactDir() {
    std::string dir = BinaryDir() + "/test-artefacts";
    std::filesystem::create_directories(dir);
    return dir;
}

XvfbDisplay::XvfbDisplay(int width, int height) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the server except for the dup2 copy on descriptor 3. If
    // pipe2 fails, fPid stays -1 and ok() is false.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    fPid = SpawnServer(
        {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        fds[1]);
    // The parent drops its write end at once, so if the server exits without naming a display the
    // read sees end of file instead of waiting out the 30 s guard.
    close(fds[1]);
    // Xvfb picks a free display itself and names it on the descriptor once it serves.
    std::string n = ReadAll(fds[0], true, 30000);
    close(fds[0]);
    // Trailing line ends are stripped: "5\n" becomes "5" and fDisplay ":5".
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r'))
        n.pop_back();
    // A server that started but wrote nothing leaves fDisplay empty and ok() false, yet the
    // destructor still stops fPid.
    if (fPid > 0 && !n.empty()) fDisplay = ":" + n;
}

XvfbDisplay::~XvfbDisplay() {
    if (fPid <= 0) return;
    kill(fPid, SIGTERM);
    // Up to 200 checks 25 ms apart, about 5 s, for the server to exit and be reaped before it is
    // killed and waited for without a limit.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(fPid, nullptr, WNOHANG) == fPid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
}

std::map<std::string, std::string> XvfbDisplay::Env() const {
    // xcb makes a Qt program started with this environment use X, so its windows appear on this
    // display.
    return {{"DISPLAY", fDisplay}, {"QT_QPA_PLATFORM", "xcb"}};
}

std::string XvfbDisplay::Run(const std::vector<std::string>& argv, bool* ok) {
    TempDir dir;
    Process tool(argv, dir.file("out.txt"), {{"DISPLAY", fDisplay}});
    // Success means an exit code of 0 within 30 s; the text the tool wrote is returned in every
    // case.
    int rc = tool.wait(std::chrono::seconds(30));
    if (ok) *ok = rc == 0;
    return tool.log();
}

std::vector<XWindow> XvfbDisplay::Windows(pid_t pid, std::size_t atLeast) {
    std::vector<XWindow> found;
    // Up to 300 rounds 100 ms apart. Each round rebuilds the list from scratch, so windows seen in
    // an earlier round are not counted twice.
    for (int attempt = 0; attempt < 300; ++attempt) {
        found.clear();
        std::istringstream ids(
            Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
        for (std::string id; std::getline(ids, id);) {
            // A window that goes while xdotool looks makes it report an X error among the
            // ids; given to xwininfo, such a line would have it wait for a click.
            if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
            XWindow w;
            w.id = id;
            std::string info = Run({"xwininfo", "-id", id});
            // Reads the integer after "name:"; atoi skips the leading spaces, and a field that is
            // not found leaves the member at 0.
            auto field = [&](const std::string& name, int& to) {
                auto at = info.find(name + ":");
                if (at != std::string::npos) to = std::atoi(info.c_str() + at + name.size() + 1);
            };
            field("Absolute upper-left X", w.x);
            field("Absolute upper-left Y", w.y);
            field("Width", w.width);
            field("Height", w.height);
            found.push_back(w);
        }
        // When the guard runs out, what the last round found is returned, possibly fewer than
        // atLeast windows or none.
        if (found.size() >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
}

bool XvfbDisplay::WaitPainted(const XWindow& window) {
    TempDir dir;
    std::string shot = dir.file("window.png");
    for (int attempt = 0; attempt < 300; ++attempt) {
        bool ok = false;
        Run({"import", "-display", fDisplay, "-window", window.id, shot}, &ok);
        // identify's %k prints the number of distinct colours; a window just mapped and filled
        // with its background gives 1, so more than 1 means something was drawn.
        if (ok && std::atoi(Run({"identify", "-format", "%k", shot}).c_str()) > 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool XvfbDisplay::Screenshot(const std::string& path) {
    bool ok = false;
    Run({"import", "-display", fDisplay, "-window", "root", path}, &ok);
    // Success needs both a zero exit and the file present at path.
    return ok && std::filesystem::exists(path);
}

bool XvfbDisplay::Click(int x, int y) {
    bool ok = false;
    // --sync makes xdotool wait until the pointer has reached x,y in root coordinates before it
    // presses button 1.
    Run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
        &ok);
    return ok;
}

} // namespace testsupport
