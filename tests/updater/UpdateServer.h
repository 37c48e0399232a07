#pragma once
// The web server that publishes the version file and the downloads: PHP's built-in server
// on a free loopback port, serving a folder of its own through the updater's router, which
// logs every request. Also a server that takes connections and never answers.
#include "platform/UniqueFd.h"
#include "service/md5.h"
#include "support/InetUpdater.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace updatertest {

using namespace std::chrono_literals;

// The items of a text, each ended by `end`.
inline std::vector<std::string> Split(const std::string& all, char end) {
    std::vector<std::string> items;
    std::string item;
    for (char ch : all) {
        if (ch == end) {
            items.push_back(item);
            item.clear();
        } else {
            item.push_back(ch);
        }
    }
    return items;
}

class UpdateServer {
  public:
    UpdateServer() : fPort(testsupport::FreePort()) {
        std::filesystem::create_directories(fRoot.path() / "www");
        fProcess = std::make_unique<testsupport::Process>(
            std::vector<std::string>{"php", "-S", "127.0.0.1:" + std::to_string(fPort), "-t",
                                     (fRoot.path() / "www").string(),
                                     testsupport::Fixture("updater/router.php")},
            fRoot.file("php.log"), std::map<std::string, std::string>{{"UPDATER_LOG", LogPath()}});
        fReady = testsupport::WaitForTcpPort(fPort, 10s);
    }
    bool ready() const { return fReady; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(fPort) + path;
    }
    // A file of the document root.
    void Publish(const std::string& name, const std::string& bytes) const {
        testsupport::WriteFile((fRoot.path() / "www" / name).string(), bytes);
    }
    // The version file at /updates.htm.
    void PublishInfo(const std::string& text) const { Publish("updates.htm", text); }
    std::string InfoUrl() const { return Url("/updates.htm"); }
    std::string LogPath() const { return fRoot.file("requests.log"); }
    // "GET /path cache-control" per request, in order.
    std::vector<std::string> Requests() const {
        return Split(testsupport::ReadFile(LogPath()), '\n');
    }

  private:
    testsupport::TempDir fRoot;
    std::uint16_t fPort;
    std::unique_ptr<testsupport::Process> fProcess;
    bool fReady = false;
};

// Listens and lets the kernel complete the connections, but never reads nor answers: a
// server that has stopped serving.
class SilentServer {
  public:
    SilentServer() {
        fFd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fPort = testsupport::FreePort();
        a.sin_port = htons(fPort);
        fOk = fFd && ::bind(fFd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fFd.get(), 16) == 0;
    }
    bool ok() const { return fOk; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(fPort) + path;
    }

  private:
    platform::UniqueFd fFd;
    std::uint16_t fPort = 0;
    bool fOk = false;
};

// A version file that names a TeamViewer download on a silent server, with the time limits
// shortened to `limitMs` while the object lives.
struct SilentDownload {
    explicit SilentDownload(long limitMs) : before(GetUpdateLimits()) {
        SetUpdateLimits({limitMs, limitMs, before.maxInfoBytes});
        server.PublishInfo("[TVUser]\r\nVersion=" + MD5Print(MD5String("tv")) +
                           "\r\nFile=" + silent.Url("/tv") + "\r\n");
    }
    ~SilentDownload() { SetUpdateLimits(before); }
    bool ready() const { return silent.ok() && server.ready(); }
    TUpdateLimits before;
    SilentServer silent;
    UpdateServer server;
};

// A copy of an ELF file with one field of its header changed (16 or 64 bits).
inline std::string PatchHeader(std::string elf, std::size_t offset, std::uint64_t value,
                               std::size_t bytes = 2) {
    for (std::size_t i = 0; i < bytes; ++i)
        elf[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return elf;
}

// A 64-bit ELF header alone that names no program header and no section: every table it
// names lies inside the file, yet the kernel cannot start it.
inline std::string HeaderOnly(const std::string& elf) {
    std::string h = PatchHeader(elf.substr(0, 64), 56, 0); // e_phnum
    h = PatchHeader(h, 40, 0, 8);                          // e_shoff
    return PatchHeader(PatchHeader(h, 60, 0), 62, 0);      // e_shnum, e_shstrndx
}

// The helper programs built beside the tests.
inline std::string ProbeProgram() {
    return testsupport::BinaryDir() + "/bin/updater_probe";
}
inline std::string RecorderProgram() {
    return testsupport::BinaryDir() + "/bin/updater_recorder";
}

// The environment of a started program whose execve fails with EACCES, as where the system
// refuses to start the new program: a library of the tests preloaded before the program's
// own. With a file, only once that file exists. The sanitizer's runtime is then not the
// first library, which it must be told to accept, with the options given.
inline std::map<std::string, std::string> ExecFails(const std::string& asanOptions,
                                                    const std::string& when = {}) {
    std::map<std::string, std::string> env{
        {"LD_PRELOAD", testsupport::BinaryDir() + "/bin/libupdater_exec_fails.so"},
        {"ASAN_OPTIONS", asanOptions + ":verify_asan_link_order=0"}};
    if (!when.empty()) env["EXEC_FAILS_WHEN"] = when;
    return env;
}

} // namespace updatertest
