#include "support/InetUpdater.h"

#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "service/ByteStrings.h"
#include "service/SendRequest.h"
#include "service/Transport.h"
#include "service/md5.h"
#include "support/LightManager.h"
#include "support/Sha256.h"
#include "support/TeamViewer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex gLimitsLock;
TUpdateLimits gLimits;

std::string Trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// One GET of the updater. Its own policy: the user's proxy only when the settings ask for
// one, redirects followed but never down from https (that would give up the check of the
// server), no cached copy from the server or a proxy, and a limit on the whole transfer.
HttpResult Fetch(const std::string& url, const TProxySettings& proxy, long totalMs, int fd,
                 std::stop_token stop, bool requireKnownEnd = true) {
    TUpdateLimits limits = GetUpdateLimits();
    HttpRequest r;
    r.url = url;
    if (proxy.UseProxy) r.proxy = ApplyProxySettings(proxy);
    r.limits.connectTimeoutMs = limits.connectTimeoutMs;
    r.limits.noDataTimeoutMs = limits.noDataTimeoutMs;
    r.limits.totalTimeoutMs = totalMs;
    r.limits.maxReplyBytes =
        fd >= 0 ? static_cast<std::size_t>(limits.maxDownloadBytes) : limits.maxInfoBytes;
    r.followRedirects = true;
    r.httpsOnlyRedirects =
        url.size() >= 8 && SameText(std::string_view(url).substr(0, 8), "https://");
    r.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
    // A file is put in place only when it surely came whole.
    r.bodyFd = fd;
    r.requireKnownEnd = fd >= 0 && requireKnownEnd;
    return HttpSend(r, stop);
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

// Whether count entries of entrySize bytes from offset lie within size bytes.
bool Inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize,
            std::uint64_t size) {
    if (offset > size) return false;
    return count == 0 || (entrySize != 0 && count <= (size - offset) / entrySize);
}

// Reads exactly bytes at offset; a short read is a failure, said in why.
bool ReadAt(int fd, void* to, std::size_t bytes, std::uint64_t offset, std::string& why) {
    if (::pread(fd, to, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes))
        return true;
    why = Errno("read");
    return false;
}

// The header's tables and the loaded segments lie inside the file. A download cut past its
// header passes every other check and then crashes at every start.
template <class Ehdr, class Phdr, class Shdr>
bool TablesInside(int fd, std::uint64_t size, std::string& why) {
    Ehdr h;
    if (size < sizeof h || ::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        why = "the ELF header is cut short";
        return false;
    }
    if (h.e_phnum != 0 &&
        (h.e_phentsize != sizeof(Phdr) || !Inside(h.e_phoff, h.e_phnum, sizeof(Phdr), size))) {
        why = "the program headers lie outside the file";
        return false;
    }
    for (std::uint64_t i = 0; i < h.e_phnum; ++i) {
        Phdr ph;
        if (!ReadAt(fd, &ph, sizeof ph, h.e_phoff + i * sizeof ph, why)) return false;
        if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) {
            why = "a segment lies outside the file";
            return false;
        }
    }
    if (h.e_shoff == 0) return true;
    std::uint64_t sections = h.e_shnum;
    if (h.e_shentsize != sizeof(Shdr) || !Inside(h.e_shoff, 1, sizeof(Shdr), size)) {
        why = "the section headers lie outside the file";
        return false;
    }
    if (sections == 0) {
        // Past 0xff00 sections the count is kept in the first section header.
        Shdr first;
        if (!ReadAt(fd, &first, sizeof first, h.e_shoff, why)) return false;
        sections = first.sh_size;
    }
    if (!Inside(h.e_shoff, sections, sizeof(Shdr), size)) {
        why = "the section headers lie outside the file";
        return false;
    }
    return true;
}

// An ELF file of type ET_DYN is a shared library unless it names an interpreter or carries
// the position-independent-executable flag (a static PIE has no interpreter).
template <class Ehdr, class Phdr, class Dyn>
bool IsProgram(int fd, std::uint64_t size, std::string& why) {
    Ehdr h;
    if (!ReadAt(fd, &h, sizeof h, 0, why)) return false;
    if (h.e_type == ET_EXEC) return true;
    bool dynamicSeen = false;
    for (std::uint64_t i = 0; i < h.e_phnum; ++i) {
        Phdr ph;
        if (!ReadAt(fd, &ph, sizeof ph, h.e_phoff + i * sizeof ph, why)) return false;
        if (ph.p_type == PT_INTERP) return true;
        // The loader reads one dynamic section; a real one holds a few dozen entries.
        if (ph.p_type != PT_DYNAMIC || dynamicSeen) continue;
        dynamicSeen = true;
        std::uint64_t count = std::min<std::uint64_t>(ph.p_filesz / sizeof(Dyn), 65536);
        if (!Inside(ph.p_offset, count, sizeof(Dyn), size)) continue;
        std::vector<Dyn> entries(count);
        std::size_t bytes = count * sizeof(Dyn);
        if (bytes != 0 && !ReadAt(fd, entries.data(), bytes, ph.p_offset, why)) return false;
        for (const Dyn& d : entries) {
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) return true;
        }
    }
    why = "a shared library, not a program";
    return false;
}

bool IsHex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char ch : s)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

int SyncFolder(const std::filesystem::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? ::fsync(fd.get()) : -1;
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

// The program's own update; returns when the start is to go on with this program, false
// when this copy is to end.
bool UpdateProgram(const TUpdateSetup& setup, const TUpdaterUi& ui, TInetUpdater& up) {
    up.FProductName = "Kalvo3";
    up.FProductVersion = setup.ClientVersion;
    up.FIgnoreCase = false;
    std::string url;
    if (!up.CheckUpdate(url)) return true;
    // A system install the user cannot change is kept current by its package manager.
    if (setup.Program.empty() || !FolderWritable(setup.Program.parent_path())) return true;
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
    // A program built for a newer system than this one would die in the loader at every
    // start: it replaces nothing until it has run here once.
    if (ok) {
        Run(ui, [&](std::stop_token) {
            ok = ProgramLoads(NewProgramFile(setup.Program), published.Version, up.FError);
        });
    }
    bool goOn = true;
    if (ok) ok = SwapProgram(setup.Program, up.FError);
    if (ok) {
        Hide(ui);
        if (ui.BeforeRestart) ui.BeforeRestart();
        if (ui.Exec)
            ui.Exec(setup.Program, setup.Args, up.FError);
        else
            ExecProgram(setup.Program, setup.Args, up.FError);
        std::string undo;
        if (!UndoSwap(setup.Program, undo)) up.FError += "; " + undo;
        if (ui.RestartFailed) goOn = ui.RestartFailed();
    }
    Hide(ui);
    std::error_code ec;
    std::filesystem::remove(NewProgramFile(setup.Program), ec);
    Tell(ui, kProgramUpdateFailed, "the program", up.FError);
    return goOn;
}

void UpdateRemote(const TUpdaterUi& ui, TInetUpdater& up, const char* section,
                  const std::filesystem::path& target) {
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
        // The published MD5 proves the body whole, however the server ends it.
        ok = up.UpdateFile(
            url, target,
            [&](int fd, std::size_t, std::string& why) {
                return AcceptRemoteFile(fd, digest, why);
            },
            stop, true);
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
    HttpResult r = Fetch(Trim(FUpdateInfoFile), FProxy, GetUpdateLimits().infoTotalMs, -1, stop);
    if (!r.ok) {
        FError = r.error;
        return false;
    }
    fInfo = std::move(r.body);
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
    std::stop_token stop, bool digestProvesWhole) {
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
    HttpResult r = Fetch(Trim(url), FProxy, GetUpdateLimits().downloadTotalMs, fd.get(), stop,
                         !digestProvesWhole);
    if (!r.ok) return fail(r.error);
    std::string why;
    if (!accept(fd.get(), r.received, why)) return fail(why);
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
    if (!(got.e_ident[EI_CLASS] == ELFCLASS64
              ? TablesInside<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, size, why) &&
                    IsProgram<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, size, why)
              : TablesInside<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, size, why) &&
                    IsProgram<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, size, why)))
        return false;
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

TSwapSteps RealSwapSteps() {
    TSwapSteps steps;
    steps.Exchange = [](const char* a, const char* b) {
        return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
    };
    steps.Rename = [](const char* from, const char* to) { return ::rename(from, to); };
    steps.Link = [](const char* from, const char* to) { return ::link(from, to); };
    steps.Unlink = [](const char* file) { return ::unlink(file); };
    steps.SyncFolder = [](const char* folder) { return SyncFolder(folder); };
    return steps;
}

// At every step of the swap and of its undo the program path holds a whole program: the
// old one or the new one, never nothing.
bool SwapProgram(const std::filesystem::path& program, std::string& why, const TSwapSteps& steps) {
    std::string old = OldProgramFile(program), fresh = NewProgramFile(program);
    std::string folder = program.parent_path().empty() ? "." : program.parent_path().string();
    // A copy an earlier run left would stand in the way of the link.
    if (steps.Unlink(old.c_str()) != 0 && errno != ENOENT) {
        why = Errno("remove the earlier old program");
        return false;
    }
    if (steps.Exchange(fresh.c_str(), program.c_str()) == 0) {
        if (steps.Rename(fresh.c_str(), old.c_str()) != 0) {
            why = Errno("rename the old program");
            // The new program stays in place when even the way back is refused: it passed
            // every check.
            if (steps.Exchange(fresh.c_str(), program.c_str()) != 0)
                why += "; " + Errno("exchange back");
            return false;
        }
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system that cannot exchange: the old program keeps a second name, then the
        // new one replaces the program's name in one rename.
        if (steps.Link(program.c_str(), old.c_str()) != 0) {
            why = Errno("link the old program");
            return false;
        }
        if (steps.Rename(fresh.c_str(), program.c_str()) != 0) {
            why = Errno("rename the new program");
            steps.Unlink(old.c_str());
            return false;
        }
    } else {
        why = Errno("exchange the programs");
        return false;
    }
    if (steps.SyncFolder(folder.c_str()) != 0) {
        why = Errno("sync the program folder");
        std::string undo;
        if (!UndoSwap(program, undo, steps)) why += "; " + undo;
        return false;
    }
    return true;
}

bool UndoSwap(const std::filesystem::path& program, std::string& why, const TSwapSteps& steps) {
    std::string old = OldProgramFile(program);
    std::string folder = program.parent_path().empty() ? "." : program.parent_path().string();
    if (steps.Rename(old.c_str(), program.c_str()) != 0) {
        why = Errno("put the old program back");
        return false;
    }
    if (steps.SyncFolder(folder.c_str()) != 0) {
        why = Errno("sync the program folder");
        return false;
    }
    return true;
}

namespace {

// Removes folder/name when it is a regular file of this user; a link or someone else's file
// is never touched.
void RemoveOwnFile(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    ::unlinkat(dir, name, 0);
}

// The temporary files of downloads to target that an interrupted run left: "." + its name +
// "." + the six characters of a unique name.
void RemoveDownloadTemporaries(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::string prefix = "." + target.filename().string() + ".";
    std::vector<std::string> found;
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) found.push_back(name);
        }
    }
    for (const std::string& name : found)
        RemoveOwnFile(dir.get(), name.c_str());
}

void RemoveOwn(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) RemoveOwnFile(dir.get(), file.filename().c_str());
}

// Deeper than any program's own files go; a folder below is left to the removal, which then
// says that something stays.
constexpr int kMaxCheckDepth = 64;

// The checked program may have closed folders to itself (mode 0), which no removal could then
// look into. Each folder of this user's below dir is opened to its owner again. Entries are
// looked at without following a link and changed by the entry itself, never through a link,
// so that nothing outside the folder changes. Takes dir.
void OpenFoldersToOwner(int dir, int depth) {
    DIR* d = ::fdopendir(dir);
    if (!d) {
        ::close(dir);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmodat(::dirfd(d), e->d_name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        if (depth >= kMaxCheckDepth) continue;
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) OpenFoldersToOwner(sub, depth + 1);
    }
    ::closedir(d);
}

// The load check's folder goes with whatever the checked program left in it; what still
// stays is said on the console, as the temporary folder would keep it for ever.
void RemoveCheckFolder(const std::string& folder) {
    ::fchmodat(AT_FDCWD, folder.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) OpenFoldersToOwner(dir, 1);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0)
        std::fprintf(stderr, "kalvo3: the load check's folder %s stays: %s\n", folder.c_str(),
                     ec ? ec.message().c_str() : "something was made in it meanwhile");
}

} // namespace

void RemoveUpdateLeftovers(const std::filesystem::path& program,
                           const std::filesystem::path& workingDir) {
    if (!program.empty()) {
        RemoveOwn(OldProgramFile(program));
        RemoveOwn(NewProgramFile(program));
        RemoveDownloadTemporaries(NewProgramFile(program));
    }
    RemoveDownloadTemporaries(TeamViewerProgram(workingDir));
    RemoveDownloadTemporaries(LightManagerProgram(workingDir));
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

bool ProgramLoads(const std::filesystem::path& file, const std::string& version, std::string& why) {
    using Clock = std::chrono::steady_clock;
    std::error_code ec;
    // A runtime folder of its own: the check must not find the user's one-copy lock, nor
    // leave anything in the user's folders.
    std::string folder =
        (std::filesystem::temp_directory_path(ec) / "kalvo3-check.XXXXXX").string();
    if (ec || !::mkdtemp(folder.data())) {
        why = Errno("cannot make a folder for the load check");
        return false;
    }
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() { RemoveCheckFolder(path); }
    } removeFolder{folder};
    platform::SpawnOptions options;
    options.pipeOutput = true;
    options.nullInput = true;
    options.workingDirectory = folder;
    options.removeEnvironment = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    // Every symbol bound at once: a missing symbol version fails now, not at its first call.
    options.environment = {"XDG_RUNTIME_DIR=" + folder, "LD_BIND_NOW=1"};
    std::string error;
    std::optional<platform::SpawnedProcess> child =
        platform::SpawnProcess(file.string(), {"--version"}, options, error);
    if (!child) {
        why = "cannot start the new program: " + error;
        return false;
    }
    long limitMs = GetUpdateLimits().loadCheckMs;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    std::string printed;
    bool open = true;
    int status = 0;
    bool ended = false;
    for (;;) {
        platform::ChildEnd end =
            platform::WaitChild(child->pid, std::chrono::milliseconds(0), &status);
        if (end == platform::ChildEnd::NotOurChild) {
            why = "the load check's process was reaped elsewhere";
            return false;
        }
        if (end == platform::ChildEnd::Ended) {
            ended = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{open ? child->output.get() : -1, POLLIN, 0},
                         {child->pidfd.get(), POLLIN, 0}};
        // Without a process descriptor the child is looked at again in slices.
        long wait = child->pidfd ? left.count() : std::min<long>(left.count(), 100);
        if (::poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) break;
        if (open && fds[0].revents) {
            char buf[4096];
            ssize_t n = ::read(child->output.get(), buf, sizeof buf);
            if (n > 0 && printed.size() < 4096) printed.append(buf, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
        }
    }
    if (!ended) {
        platform::EndChild(child->pid, std::chrono::milliseconds(0));
        why = "the new program did not answer --version within " + std::to_string(limitMs) + " ms";
        return false;
    }
    // What it wrote just before it ended may still wait in the pipe; a program of its own
    // that kept the pipe open is not waited for.
    for (pollfd fd{child->output.get(), POLLIN, 0};
         open && printed.size() < 4096 && ::poll(&fd, 1, 0) > 0;) {
        char buf[4096];
        ssize_t n = ::read(child->output.get(), buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFSIGNALED(status) ? "the new program's load check ended by signal " +
                                        std::to_string(WTERMSIG(status))
                                  : "the new program's load check ended with status " +
                                        std::to_string(WEXITSTATUS(status));
        return false;
    }
    std::string said = printed;
    if (said.ends_with('\n')) said.pop_back();
    if (said != version) {
        why = "the new program says it is version \"" + said.substr(0, 80) +
              "\", not the published \"" + version + "\"";
        return false;
    }
    return true;
}

bool FolderWritable(const std::filesystem::path& folder) {
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

bool CheckForUpdates(const TUpdateSetup& setup, const TUpdaterUi& ui) {
    if (setup.RemoveLeftovers) RemoveUpdateLeftovers(setup.Program, setup.WorkingDir);
    TInetUpdater up;
    up.FUpdateInfoFile = setup.InfoURL;
    up.FProxy = setup.Proxy;
    bool loaded = false;
    Run(ui, [&](std::stop_token stop) { loaded = up.LoadInfo(stop); });
    if (!loaded) return true;
    if (!setup.Restarted && !UpdateProgram(setup, ui, up)) return false;
    UpdateRemote(ui, up, "TVUser", TeamViewerProgram(setup.WorkingDir));
    UpdateRemote(ui, up, "LMUser", LightManagerProgram(setup.WorkingDir));
    return true;
}
