#include "RemoteFixture.h"

#include "service/Params.h"
#include "service/SendRequest.h"
#include "support/TeamViewer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace remotetest {

// Polls every 10 ms and gives up after 30 s.
bool Eventually(const std::function<bool()>& condition) {
    return testsupport::PollFor(condition, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

std::map<pid_t, std::vector<std::string>> Records(const std::string& folder,
                                                  const std::string& name) {
    std::map<pid_t, std::vector<std::string>> records;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::string file = e.path().filename().string();
        // Only files named "<name>.<digits>" count, so "ROMServer.42" is read while
        // "ROMServer.42.ready" and "ROMServer.42.callback" are skipped by the digit check below.
        if (!file.starts_with(name + ".")) continue;
        std::string rest = file.substr(name.size() + 1);
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::string> lines;
        std::string text = testsupport::ReadFile(e.path().string()), line;
        // Splits on '\n'; any text after the last newline is not kept as a line.
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        records[static_cast<pid_t>(std::stol(rest))] = lines;
    }
    return records;
}

// Little-endian byte order, lowest byte first: State(2) gives the bytes 02 00 00 00.
std::string State(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

Environment::Environment(bool loop) {
    work = dir.file("work");
    runtime = dir.file("run");
    record = dir.file("record");
    fs::create_directories(work);
    fs::create_directories(record);
    fs::create_directory(runtime);
    // The runtime folder is owner-only (0700), as XDG_RUNTIME_DIR requires, because the fake
    // server's control socket lives in it.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("FAKE_REMOTE_RECORD", record.c_str(), 1);
    ::unsetenv("FAKE_ROMSERVER_STATES");
    ::unsetenv("FAKE_ROMSERVER_ON_DISCONNECT");
    ::unsetenv("FAKE_TEAMVIEWER_OUTPUT");
    Install("TeamViewer/TeamViewer");
    Install("LM/ROMServer");
    AgentScriptURL = server.AgentScript();
    ChatScriptURL = server.ChatScript();
    ProxySettings.set(TProxySettings{});
    // ReportedIDs expects exactly this agent ID in the tail of each SENDTEAMVIEWERID request.
    AgentID.set("123456");
    if (loop) {
        fLoop = std::make_unique<platform::LoopThread>();
        platform::SetMainThread(fLoop.get());
    }
}

Environment::~Environment() {
    // Remote workers are waited for while the loop thread is still the main thread; only after
    // that is the loop stopped and unregistered.
    WaitRemoteWorkers();
    if (fLoop) {
        fLoop->stop();
        platform::SetMainThread(nullptr);
    }
}

std::string Environment::Install(const std::string& relative) const {
    fs::path to = fs::path(relative).is_absolute() ? fs::path(relative) : fs::path(work) / relative;
    fs::create_directories(to.parent_path());
    // Overwriting lets a test install the same name again without failing.
    fs::copy_file(kFake, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
}

TRemoteWindow Environment::Window() {
    TRemoteWindow w;
    w.RemoteEvent = [this](std::uintptr_t wParam, std::intptr_t lParam) {
        Event e{wParam, lParam, {}, {}};
        // For lParam 1, wParam carries a TTeamViewer pointer, so its ID and password are copied
        // when the event is handled rather than read later.
        if (lParam == 1) {
            auto* tv = reinterpret_cast<TTeamViewer*>(wParam);
            e.id = tv->FID;
            e.password = tv->FPassword;
        }
        // The callbacks may run off the test thread, so they and the Events and Messages readers
        // share fLock; the readers return copies.
        std::lock_guard lock(fLock);
        fEvents.push_back(e);
    };
    w.ShowMessage = [this](const std::string& text) {
        std::lock_guard lock(fLock);
        fMessages.push_back(text);
    };
    w.Folder = work;
    w.FallbackIP = "127.0.0.9";
    return w;
}

std::vector<Event> Environment::Events() {
    std::lock_guard lock(fLock);
    return fEvents;
}

std::vector<std::string> Environment::Messages() {
    std::lock_guard lock(fLock);
    return fMessages;
}

std::vector<std::string> Environment::ReportedIDs() {
    std::vector<std::string> ids;
    const std::string head = "SENDTEAMVIEWERID:" + std::string(kReqNL);
    const std::string tail = std::string(kReqTab) + "123456" + std::string(kReqEnd);
    for (const agentserver::Request& r : server.Requests()) {
        if (r.keyword != "SENDTEAMVIEWERID") continue;
        // A request that doesn't fit the expected frame is kept with a "malformed:" prefix, so
        // comparisons against expected IDs fail visibly instead of silently dropping it.
        if (!r.text.starts_with(head) || !r.text.ends_with(tail)) {
            ids.push_back("malformed:" + r.text);
            continue;
        }
        ids.push_back(r.text.substr(head.size(), r.text.size() - head.size() - tail.size()));
    }
    return ids;
}

void Environment::Post(const std::string& bytes) const {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // This is the control socket of the fake server, inside the runtime folder set above.
    std::string path = runtime + "/fake-romserver.ctl";
    std::copy(path.begin(), path.end(), a.sun_path);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

} // namespace remotetest
