#include "support/InetUpdater.h"

#include "platform/UniqueFd.h"
#include "service/ByteStrings.h"
#include "service/md5.h"
#include "support/Sha256.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gLimitsLock;
TUpdateLimits gLimits;

// Set across the restart into a freshly installed program: that start does not look for
// another program update, so a server whose published version never matches the file it
// serves cannot make the program restart for ever.
constexpr char kRestartedMark[] = "KALVO_UPDATE_RESTARTED";

std::string Trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Where a transfer's bytes go: into memory up to a cap, or into a file.
struct Sink {
    std::string* body = nullptr;
    std::size_t cap = 0;
    int fd = -1;
    std::size_t got = 0;
    bool overflow = false;
    int writeErrno = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body) {
        if (sink->body->size() + n > sink->cap) {
            sink->overflow = true;
            return 0;
        }
        sink->body->append(data, n);
    } else {
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink->writeErrno = w < 0 ? errno : ENOSPC;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    }
    sink->got += n;
    return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET into sink. True only for a whole transfer answered with a 2xx status.
bool Fetch(const std::string& url, const TProxySettings& proxy, Sink& sink, std::stop_token stop,
           std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    TUpdateLimits limits = GetUpdateLimits();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        error = "cannot create an HTTP handle";
        return false;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not step down from https: that would give up the check of the server.
    bool secure = url.size() >= 8 && SameText(std::string_view(url).substr(0, 8), "https://");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 15L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    // A server that stops sending ends the transfer; a big file that keeps flowing does not.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, limits.noDataTimeoutMs / 1000));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Only the user's own proxy settings choose a proxy, as for the agent server.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (proxy.UseProxy && !proxy.Host.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.Host.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.Port));
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (proxy.Authentication) {
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
        }
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    // Neither the server's nor a proxy's cache may hand out a stale version file or program.
    curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (curl_slist* more = list ? curl_slist_append(list, "Pragma: no-cache") : nullptr)
        list = more;
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        error = sink.overflow     ? std::string("reply too large")
                : sink.writeErrno ? std::string("cannot write: ") + std::strerror(sink.writeErrno)
                : stop.stop_requested() ? std::string("stopped")
                : errbuf[0]             ? std::string(errbuf)
                                        : std::string(curl_easy_strerror(rc));
        return false;
    }
    if (status < 200 || status > 299) {
        error = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}

// Reads the whole open file from its start through fn, in blocks.
template <class F> bool ReadAll(int fd, F&& fn) {
    std::array<char, 65536> buf;
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        fn(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
}

bool ReadHeader(int fd, Elf64_Ehdr& h) {
    std::memset(&h, 0, sizeof h);
    ssize_t n = ::pread(fd, &h, sizeof h, 0);
    return n >= static_cast<ssize_t>(EI_NIDENT + 4);
}

bool IsHex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char ch : s)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

void SyncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

using Job = std::function<void(std::stop_token)>;

void Run(const TUpdaterUi& ui, const Job& job) {
    if (ui.RunWorker)
        ui.RunWorker(job);
    else
        job({});
}

void Show(const TUpdaterUi& ui) {
    if (ui.ShowUpdateWindow) ui.ShowUpdateWindow();
}
void Hide(const TUpdaterUi& ui) {
    if (ui.HideUpdateWindow) ui.HideUpdateWindow();
}
// The user learns that an update failed; a maintainer learns why, on standard error (the
// program's log holds the SIP traffic only).
void Tell(const TUpdaterUi& ui, const char* text, const char* item, const std::string& why) {
    std::fprintf(stderr, "kalvo3: update of %s failed: %s\n", item, why.c_str());
    if (ui.Message) ui.Message(text);
}

// The program's own update; returns when the start is to go on with this program.
void UpdateProgram(const TUpdateSetup& setup, const TUpdaterUi& ui, TInetUpdater& up) {
    up.FProductName = "Kalvo3";
    up.FProductVersion = setup.ClientVersion;
    up.FIgnoreCase = false;
    std::string url;
    if (!up.CheckUpdate(url)) return;
    // A system install the user cannot change is kept current by its package manager.
    if (setup.Program.empty() || !FolderWritable(setup.Program.parent_path())) return;
    TPublished published = up.Published();
    Show(ui);
    bool ok = false;
    Run(ui, [&](std::stop_token stop) {
        ok = up.UpdateFile(
            url, NewProgramFile(setup.Program),
            [&](int fd, std::size_t size, std::string& why) {
                return AcceptProgramFile(fd, size, published.Sha256, why);
            },
            stop);
    });
    if (ok) ok = SwapProgram(setup.Program, up.FError);
    if (ok) {
        Hide(ui);
        if (ui.BeforeRestart) ui.BeforeRestart();
        ExecProgram(setup.Program, setup.Args, up.FError);
        UndoSwap(setup.Program);
        if (ui.RestartFailed) ui.RestartFailed();
    }
    Hide(ui);
    std::error_code ec;
    std::filesystem::remove(NewProgramFile(setup.Program), ec);
    Tell(ui, kProgramUpdateFailed, "the program", up.FError);
}

void UpdateRemote(const TUpdateSetup& setup, const TUpdaterUi& ui, TInetUpdater& up,
                  const char* section, std::string_view file) {
    std::filesystem::path target = setup.WorkingDir / file;
    up.FProductName = section;
    up.FProductVersion = MD5Print(MD5File(target.string()));
    up.FIgnoreCase = true;
    std::string url;
    if (!up.CheckUpdate(url)) return;
    std::string digest = up.Published().Version;
    Show(ui);
    bool ok = false;
    Run(ui, [&](std::stop_token stop) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) {
            up.FError = "cannot make " + target.parent_path().string() + ": " + ec.message();
            return;
        }
        ok = up.UpdateFile(
            url, target,
            [&](int fd, std::size_t, std::string& why) {
                return AcceptRemoteFile(fd, digest, why);
            },
            stop);
    });
    Hide(ui);
    if (!ok) Tell(ui, kRemoteDownloadFailed, section, up.FError);
}

} // namespace

void SetUpdateLimits(const TUpdateLimits& limits) {
    std::lock_guard lock(gLimitsLock);
    gLimits = limits;
}

TUpdateLimits GetUpdateLimits() {
    std::lock_guard lock(gLimitsLock);
    return gLimits;
}

bool TInetUpdater::LoadInfo(std::stop_token stop) {
    fInfo.clear();
    FError.clear();
    if (Trim(FUpdateInfoFile).empty()) {
        FError = "no version file";
        return false;
    }
    std::string body;
    Sink sink;
    sink.body = &body;
    sink.cap = GetUpdateLimits().maxInfoBytes;
    if (!Fetch(Trim(FUpdateInfoFile), FProxy, sink, stop, FError)) return false;
    fInfo = std::move(body);
    return true;
}

TPublished TInetUpdater::Published() const {
    TPublished p;
    p.Present = IniSectionExists(fInfo, FProductName);
    if (!p.Present) return p;
    p.Version = Trim(IniFindValue(fInfo, FProductName, "Version").value_or(FProductVersion));
    p.File = Trim(IniFindValue(fInfo, FProductName, "File").value_or(""));
    p.Sha256 = Trim(IniFindValue(fInfo, FProductName, "SHA256").value_or(""));
    return p;
}

bool TInetUpdater::CheckUpdate(std::string& DownloadURL) const {
    TPublished p = Published();
    if (!p.Present) return false;
    std::string mine = Trim(FProductVersion);
    bool differs = FIgnoreCase ? !SameText(p.Version, mine) : p.Version != mine;
    if (differs && !p.File.empty()) DownloadURL = p.File;
    return differs;
}

bool TInetUpdater::UpdateFile(
    const std::string& url, const std::filesystem::path& target,
    const std::function<bool(int fd, std::size_t size, std::string& why)>& accept,
    std::stop_token stop) {
    FError.clear();
    if (Trim(url).empty()) {
        FError = "no file named";
        return false;
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        FError = Errno(("cannot create a file in " + folder.string()).c_str());
        return false;
    }
    auto fail = [&](std::string why) {
        ::unlink(name.c_str());
        FError = std::move(why);
        return false;
    };
    Sink sink;
    sink.fd = fd.get();
    std::string error;
    if (!Fetch(Trim(url), FProxy, sink, stop, error)) return fail(error);
    std::string why;
    if (!accept(fd.get(), sink.got, why)) return fail(why);
    if (::fchmod(fd.get(), 0755) != 0) return fail(Errno("chmod"));
    if (::fsync(fd.get()) != 0) return fail(Errno("fsync"));
    if (::close(fd.release()) != 0) return fail(Errno("close"));
    if (::rename(name.c_str(), target.c_str()) != 0) return fail(Errno("rename"));
    SyncFolder(folder);
    return true;
}

bool AcceptProgramFile(int fd, std::size_t size, std::string_view sha256, std::string& why) {
    if (size == 0) {
        why = "empty file";
        return false;
    }
    Elf64_Ehdr got, mine;
    platform::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self || !ReadHeader(self.get(), mine)) {
        why = "cannot read the running program";
        return false;
    }
    // The identification bytes and e_type/e_machine sit at the same offsets in 32- and 64-bit
    // headers.
    if (!ReadHeader(fd, got) || std::memcmp(got.e_ident, ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return false;
    }
    if (got.e_ident[EI_CLASS] != mine.e_ident[EI_CLASS] ||
        got.e_ident[EI_DATA] != mine.e_ident[EI_DATA] || got.e_machine != mine.e_machine) {
        why = "an ELF file for another machine";
        return false;
    }
    if (got.e_type != ET_EXEC && got.e_type != ET_DYN) {
        why = "not an executable";
        return false;
    }
    if (!sha256.empty()) {
        if (!IsHex(sha256, 64)) {
            why = "the published SHA256 is not 64 hexadecimal digits";
            return false;
        }
        TSha256 h;
        if (!ReadAll(fd, [&](const char* p, std::size_t n) { h.Update(p, n); })) {
            why = Errno("read");
            return false;
        }
        auto d = h.Final();
        if (!SameText(HexDigits(d.data(), d.size()), sha256)) {
            why = "SHA256 differs from the published one";
            return false;
        }
    }
    return true;
}

bool AcceptRemoteFile(int fd, std::string_view md5, std::string& why) {
    MD5Context ctx;
    MD5Init(ctx);
    if (!ReadAll(fd, [&](const char* p, std::size_t n) { MD5Update(ctx, p, n); })) {
        why = Errno("read");
        return false;
    }
    if (!SameText(MD5Print(MD5Final(ctx)), Trim(md5))) {
        why = "MD5 differs from the published one";
        return false;
    }
    return true;
}

std::filesystem::path NewProgramFile(const std::filesystem::path& program) {
    return program.string() + ".new";
}

std::filesystem::path OldProgramFile(const std::filesystem::path& program) {
    return program.string() + ".old";
}

bool SwapProgram(const std::filesystem::path& program, std::string& why) {
    std::filesystem::path old = OldProgramFile(program), fresh = NewProgramFile(program);
    if (::rename(program.c_str(), old.c_str()) != 0) {
        why = Errno("rename the program");
        return false;
    }
    if (::rename(fresh.c_str(), program.c_str()) != 0) {
        why = Errno("rename the new program");
        ::rename(old.c_str(), program.c_str());
        return false;
    }
    SyncFolder(program.parent_path());
    return true;
}

void UndoSwap(const std::filesystem::path& program) {
    std::filesystem::path old = OldProgramFile(program), fresh = NewProgramFile(program);
    if (::rename(program.c_str(), fresh.c_str()) == 0) ::rename(old.c_str(), program.c_str());
    SyncFolder(program.parent_path());
}

void ExecProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 std::string& why) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    std::string mark = std::string(kRestartedMark) + "=1";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(mark.data());
    envp.push_back(nullptr);
    // The new image starts as a fresh start would: no descriptor of ours and no blocked
    // signal carried over.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 1024; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sigset_t none, before;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &before);
    ::execve(program.c_str(), argv.data(), envp.data());
    why = Errno("execve");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool FolderWritable(const std::filesystem::path& folder) {
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

void CheckForUpdates(const TUpdateSetup& setup, const TUpdaterUi& ui) {
    TInetUpdater up;
    up.FUpdateInfoFile = setup.InfoURL;
    up.FProxy = setup.Proxy;
    bool loaded = false;
    Run(ui, [&](std::stop_token stop) { loaded = up.LoadInfo(stop); });
    if (!loaded) return;
    if (!std::getenv(kRestartedMark)) UpdateProgram(setup, ui, up);
    UpdateRemote(setup, ui, up, "TVUser", kTeamViewerFile);
    UpdateRemote(setup, ui, up, "LMUser", kLightManagerFile);
}
