// The self-updater against PHP's built-in server publishing the version file and the
// downloads. The program's own update runs in a small stand-in of the program's start
// (updater_probe) copied into a folder of its own, so the swap and the restart really
// happen; the remote-control programs' update runs in this process.
#include "support/InetUpdater.h"
#include "support/Sha256.h"
#include "tests/updater/UpdateServer.h"

#include "service/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace updatertest;
namespace fs = std::filesystem;

namespace {

constexpr char kRunning[] = "3.0.0.21";

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string Md5(const std::string& bytes) {
    return MD5Print(MD5String(bytes));
}

std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// Whether the file holds exactly these bytes; a mismatch of program files names the sizes
// rather than printing both.
testing::AssertionResult Holds(const std::string& file, const std::string& bytes) {
    std::string got = ReadFile(file);
    if (got == bytes) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << file << " holds " << got.size() << " other bytes (expected " << bytes.size() << ")";
}

int Mode(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// The probe's output split: what the windows were asked to do, and the maintainer's notes
// ("kalvo3: ..." on standard error).
struct ProbeOutput {
    std::string ui;
    std::string notes;
};
ProbeOutput Split(const std::string& out) {
    ProbeOutput o;
    for (const std::string& line : updatertest::Split(out, '\n'))
        (line.rfind("kalvo3: ", 0) == 0 ? o.notes : o.ui) += line + "\n";
    return o;
}

// A program folder holding the probe as "kalvo3".
struct ProgramFolder {
    TempDir dir;
    std::string probe = ReadFile(ProbeProgram());
    ProgramFolder() {
        WriteFile(dir.file("kalvo3"), probe);
        ::chmod(dir.file("kalvo3").c_str(), 0755);
    }
    std::string program() const { return dir.file("kalvo3"); }
    // Runs the probe; what it and whatever replaced it printed.
    std::string Run(const UpdateServer& server, const std::vector<std::string>& args = {},
                    std::map<std::string, std::string> env = {}) const {
        std::vector<std::string> argv{program()};
        argv.insert(argv.end(), args.begin(), args.end());
        env["UPDATE_INFO_URL"] = server.InfoUrl();
        env["UPDATE_VERSION"] = kRunning;
        Process p(argv, dir.file("probe.log"), env, dir.path().string());
        int code = p.wait(120s);
        EXPECT_EQ(code, 0) << p.log();
        return p.log();
    }
};

std::string ProgramInfo(const std::string& file, const std::string& extra = {},
                        const std::string& version = "3.0.0.22") {
    return "[Kalvo3]\r\nVersion=" + version + "\r\nFile=" + file + "\r\n" + extra;
}

TEST(Sha256, KnownDigests) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha256Hex(c.input), c.digest) << '"' << c.input << '"';
    // Fed in uneven pieces, so blocks are split every way.
    TSha256 h;
    std::string a(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        std::size_t n = std::min(left, a.size() - left % 7);
        h.Update(a.data(), n);
        left -= n;
    }
    auto d = h.Final();
    EXPECT_EQ(HexDigits(d.data(), d.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(VersionCompare, AnyDifferenceCountsDigestsIgnoreCase) {
    std::string digest = Md5("tv");
    struct {
        const char* name;
        std::string info;
        std::string section;
        std::string mine;
        bool ignoreCase;
        bool update;
        std::string url;
    } cases[] = {
        {"same", "[Kalvo3]\nVersion=3.0.0.21\nFile=u", "Kalvo3", "3.0.0.21", false, false, ""},
        {"blanks around", "[Kalvo3]\nVersion=  3.0.0.21  \nFile=u", "Kalvo3", " 3.0.0.21", false,
         false, ""},
        {"lower published", "[Kalvo3]\nVersion=3.0.0.20\nFile=u", "Kalvo3", "3.0.0.21", false, true,
         "u"},
        {"program version case", "[Kalvo3]\nVersion=3.0.0.21B\nFile=u", "Kalvo3", "3.0.0.21b",
         false, true, "u"},
        {"no section", "[TVUser]\nVersion=1\nFile=u", "Kalvo3", "3.0.0.21", false, false, ""},
        {"no Version key", "[Kalvo3]\nFile=u", "Kalvo3", "3.0.0.21", false, false, ""},
        {"no File key", "[Kalvo3]\nVersion=4", "Kalvo3", "3.0.0.21", false, true, ""},
        {"digest in capitals", "[TVUser]\nVersion=" + Upper(digest) + "\nFile=u", "TVUser", digest,
         true, false, ""},
        {"other digest", "[TVUser]\nVersion=" + Md5("x") + "\nFile=u", "TVUser", digest, true, true,
         "u"},
    };
    for (const auto& c : cases) {
        TInetUpdater up;
        up.SetInfo(c.info);
        up.FProductName = c.section;
        up.FProductVersion = c.mine;
        up.FIgnoreCase = c.ignoreCase;
        std::string url;
        EXPECT_EQ(up.CheckUpdate(url), c.update) << c.name;
        EXPECT_EQ(url, c.url) << c.name;
    }
}

// A program folder for the swap: "kalvo3" and "kalvo3.new" are scripts that say which
// they are.
struct SwapFolder {
    TempDir dir, logs;
    std::string program = dir.file("kalvo3");
    SwapFolder() {
        Script(program, "old");
        Script(program + ".new", "new");
    }
    static void Script(const std::string& file, const std::string& word) {
        WriteFile(file, "#!/bin/sh\necho " + word + "\n");
        ::chmod(file.c_str(), 0755);
    }
    // What the program path runs.
    std::string Runs() const {
        Process p({program}, logs.file("run.log"));
        return p.wait(60s) == 0 ? p.log() : "cannot run: " + p.log();
    }
};

// Ends the swap right after a step, as a crash or a power cut would.
struct Interrupted {};

// The real steps, counted; the step numbered failAt fails with EIO, the swap ends right
// after the step numbered stopAfter. Without exchange the file system refuses it (EINVAL).
TSwapSteps Faulty(int& count, int failAt, int stopAfter, bool exchange) {
    TSwapSteps real = RealSwapSteps();
    if (!exchange)
        real.Exchange = [](const char*, const char*) {
            errno = EINVAL;
            return -1;
        };
    auto wrap = [&count, failAt, stopAfter](auto step) {
        return [&count, failAt, stopAfter, step](auto... args) -> int {
            if (++count == failAt) {
                errno = EIO;
                return -1;
            }
            int rc = step(args...);
            if (count == stopAfter) throw Interrupted{};
            return rc;
        };
    };
    TSwapSteps s;
    s.Exchange = wrap(real.Exchange);
    s.Rename = wrap(real.Rename);
    s.Link = wrap(real.Link);
    s.Unlink = wrap(real.Unlink);
    s.SyncFolder = wrap(real.SyncFolder);
    return s;
}

// Every step of the swap fails, or the swap stops after it: the program path always runs a
// program, the old one whenever the swap said it failed, and the next start's clean-up
// leaves the program alone in its folder. With and without a file system that exchanges.
TEST(ProgramSwap, EveryStepFailedOrInterruptedLeavesARunnableProgram) {
    for (bool exchange : {true, false}) {
        for (int step = 1;; ++step) {
            int steps = 0;
            for (bool stop : {false, true}) {
                SCOPED_TRACE(std::string(exchange ? "exchange" : "link and rename") + ", step " +
                             std::to_string(step) + (stop ? " interrupted" : " failed"));
                SwapFolder f;
                int count = 0;
                bool swapped = false, interrupted = false;
                std::string why;
                try {
                    swapped = SwapProgram(
                        f.program, why, Faulty(count, stop ? 0 : step, stop ? step : 0, exchange));
                } catch (const Interrupted&) {
                    interrupted = true;
                }
                steps = count;
                std::string runs = f.Runs();
                if (interrupted) {
                    EXPECT_TRUE(runs == "old\n" || runs == "new\n") << runs;
                } else {
                    EXPECT_EQ(runs, swapped ? "new\n" : "old\n") << why;
                    if (!swapped) {
                        EXPECT_FALSE(why.empty());
                    }
                }
                RemoveUpdateLeftovers(f.program, f.dir.path());
                EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"kalvo3"});
                EXPECT_EQ(f.Runs(), runs);
            }
            if (steps < step) break; // the swap ran through without reaching this step
        }
    }
}

TEST(ProgramSwap, UndoFailedOrInterruptedLeavesARunnableProgram) {
    for (int step = 1;; ++step) {
        int steps = 0;
        for (bool stop : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(step) + (stop ? " interrupted" : " failed"));
            SwapFolder f;
            std::string why;
            ASSERT_TRUE(SwapProgram(f.program, why)) << why;
            ASSERT_EQ(f.Runs(), "new\n");
            int count = 0;
            bool undone = false, interrupted = false;
            try {
                undone =
                    UndoSwap(f.program, why, Faulty(count, stop ? 0 : step, stop ? step : 0, true));
            } catch (const Interrupted&) {
                interrupted = true;
            }
            steps = count;
            std::string runs = f.Runs();
            EXPECT_TRUE(runs == "old\n" || runs == "new\n") << runs;
            if (undone) {
                EXPECT_EQ(runs, "old\n");
            } else if (!interrupted) {
                EXPECT_FALSE(why.empty());
            }
            RemoveUpdateLeftovers(f.program, f.dir.path());
            EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"kalvo3"});
        }
        if (steps < step) break;
    }
    // Undone in full: the old program, and nothing else.
    SwapFolder f;
    std::string why;
    ASSERT_TRUE(SwapProgram(f.program, why)) << why;
    ASSERT_TRUE(UndoSwap(f.program, why)) << why;
    EXPECT_EQ(f.Runs(), "old\n");
    EXPECT_EQ(Entries(f.dir.path()), std::set<std::string>{"kalvo3"});
}

// The clean-up at start removes what an interrupted update left, and only that: the user's
// own regular files of the updater's names.
TEST(UpdateLeftovers, OnlyTheUsersOwnFilesOfTheUpdatersNames) {
    TempDir program, work;
    std::string kalvo = program.file("kalvo3");
    WriteFile(kalvo, "program");
    fs::create_directories(work.path() / "TeamViewer");
    fs::create_directories(work.path() / "LM");
    for (const char* leftover : {"kalvo3.old", "kalvo3.new", ".kalvo3.new.Ab12Cd"})
        WriteFile(program.file(leftover), "left");
    WriteFile(work.file("TeamViewer/.TeamViewer.x1Y2z3"), "left");
    WriteFile(work.file("LM/.ROMServer.Q1w2E3"), "left");
    // Kept: the programs themselves, other names, a link, a folder.
    WriteFile(work.file("TeamViewer/TeamViewer"), "tv");
    WriteFile(work.file("LM/ROMServer"), "lm");
    WriteFile(program.file(".kalvo3.new.toolong"), "other");
    WriteFile(program.file("elsewhere"), "target");
    fs::create_symlink(program.file("elsewhere"), program.file(".kalvo3.new.link01"));
    fs::create_directories(program.path() / ".kalvo3.new.dir001");
    bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // Someone else's file of the same name pattern.
        WriteFile(work.file("LM/.ROMServer.other1"), "theirs");
        ASSERT_EQ(::chown(work.file("LM/.ROMServer.other1").c_str(), 65534, 65534), 0);
    }

    RemoveUpdateLeftovers(kalvo, work.path());

    EXPECT_EQ(Entries(program.path()),
              (std::set<std::string>{"kalvo3", ".kalvo3.new.toolong", "elsewhere",
                                     ".kalvo3.new.link01", ".kalvo3.new.dir001"}));
    EXPECT_EQ(ReadFile(program.file("elsewhere")), "target");
    EXPECT_EQ(Entries(work.path() / "TeamViewer"), std::set<std::string>{"TeamViewer"});
    std::set<std::string> lm{"ROMServer"};
    if (asRoot) lm.insert(".ROMServer.other1");
    EXPECT_EQ(Entries(work.path() / "LM"), lm);
}

// Where the program header of `type` lies in a 64-bit ELF file; npos when it has none.
std::size_t ProgramHeaderOf(const std::string& elf, std::uint32_t type) {
    Elf64_Ehdr h;
    std::memcpy(&h, elf.data(), sizeof h);
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        std::size_t at = h.e_phoff + i * sizeof(Elf64_Phdr);
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type == type) return at;
    }
    return std::string::npos;
}

// The rows that take the recorder apart stand for a position-independent program: with a
// fixed-address one (ET_EXEC), or one without the PIE flag, they would pass or fail for
// another reason than the one they name.
testing::AssertionResult PositionIndependentProgram(const std::string& elf) {
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.substr(0, 4) != ELFMAG ||
        elf[EI_CLASS] != ELFCLASS64)
        return testing::AssertionFailure() << "not a 64-bit ELF file";
    Elf64_Ehdr h;
    std::memcpy(&h, elf.data(), sizeof h);
    if (h.e_type != ET_DYN)
        return testing::AssertionFailure() << "type " << h.e_type << ", not ET_DYN";
    std::size_t at = ProgramHeaderOf(elf, PT_DYNAMIC);
    if (at == std::string::npos) return testing::AssertionFailure() << "no dynamic section";
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_offset > elf.size() || ph.p_filesz > elf.size() - ph.p_offset)
        return testing::AssertionFailure() << "the dynamic section lies outside the file";
    for (std::uint64_t o = ph.p_offset; o + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
         o += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, elf.data() + o, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no DF_1_PIE in its dynamic section";
}

// A position-independent file is a program when it names an interpreter or carries the PIE
// flag (as a static PIE does); a shared library has neither.
TEST(ProgramFile, OnlyAProgramPasses) {
    std::string recorder = ReadFile(RecorderProgram());
    ASSERT_TRUE(PositionIndependentProgram(recorder));
    std::size_t interp = ProgramHeaderOf(recorder, PT_INTERP);
    ASSERT_NE(interp, std::string::npos);
    struct {
        const char* name;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"program with an interpreter", recorder, true},
        {"program with the PIE flag alone", PatchHeader(recorder, interp, PT_NULL, 4), true},
        {"shared library", ReadFile(UPDATER_LIBRARY), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.file("file"), c.bytes);
        platform::UniqueFd fd(::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::string why;
        EXPECT_EQ(AcceptProgramFile(fd.get(), c.bytes.size(), "", why), c.taken) << why;
        if (!c.taken) {
            EXPECT_EQ(why, "a shared library, not a program");
        }
    }
}

TEST(ProgramUpdate, NewerVersionIsSwappedInAndRunsWithTheSameArguments) {
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    std::string recorder = ReadFile(RecorderProgram());
    server.Publish("new", recorder);
    // The digest in capitals: hexadecimal digits compare without regard to case.
    server.PublishInfo(ProgramInfo(server.Url("/new"), "SHA256=" + Upper(Sha256Hex(recorder))));
    ProgramFolder folder;

    std::string out = folder.Run(server, {"--alpha", "beta gamma", ""});

    EXPECT_NE(out.find("WINDOW\nWINDOW CLOSED\nRESTART\nRECORDER\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("MESSAGE"), std::string::npos) << out;
    EXPECT_EQ(out.find("GOES ON"), std::string::npos) << out;
    // The new program learnt that it comes from an update, and what it starts does not.
    EXPECT_EQ(ReadFile(folder.dir.file("recorded.txt")),
              folder.program() + "\n--alpha\nbeta gamma\n\nrestarted=1\nchild=absent\n");
    EXPECT_TRUE(Holds(folder.program(), recorder));
    EXPECT_TRUE(Holds(folder.dir.file("kalvo3.old"), folder.probe));
    EXPECT_EQ(Mode(folder.program()), 0755);
    EXPECT_EQ(Entries(folder.dir.path()),
              (std::set<std::string>{"kalvo3", "kalvo3.old", "probe.log", "recorded.txt"}));
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"GET /updates.htm no-cache", "GET /new no-cache"}));
}

TEST(ProgramUpdate, SameVersionDownloadsNothing) {
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    server.Publish("new", ReadFile(RecorderProgram()));
    server.PublishInfo("[Kalvo3]\r\nVersion= 3.0.0.21 \r\nFile=" + server.Url("/new") + "\r\n");
    ProgramFolder folder;

    std::string out = folder.Run(server);

    EXPECT_EQ(out, "GOES ON\n");
    EXPECT_TRUE(Holds(folder.program(), folder.probe));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /updates.htm no-cache"});
}

// One refused program download: the user is told once, nothing is replaced or left behind,
// and the start goes on with the program as it was.
struct Refused {
    const char* name;
    std::string served; // published as "new"
    std::string path;   // the File key's path
    std::string extra;  // more keys of the section
    std::string why;    // what the maintainer's note says
    std::map<std::string, std::string> env = {};
    std::string version = "3.0.0.22"; // the published one
};

void ExpectRefused(const Refused& c) {
    SCOPED_TRACE(c.name);
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    server.Publish("new", c.served);
    std::string file = c.path.empty() ? "" : server.Url(c.path);
    server.PublishInfo(c.path.empty() ? "[Kalvo3]\r\nVersion=3.0.0.22\r\n"
                                      : ProgramInfo(file, c.extra, c.version));
    ProgramFolder folder;

    std::map<std::string, std::string> env = c.env;
    if (c.path.starts_with("/trickle/")) env["UPDATE_DOWNLOAD_LIMIT_MS"] = "2000";
    ProbeOutput out = Split(folder.Run(server, {}, env));

    std::string restart =
        c.why.ends_with("execve: ") ? "WINDOW CLOSED\nRESTART\nRESTART FAILED\n" : "";
    EXPECT_EQ(out.ui,
              "WINDOW\n" + restart + "WINDOW CLOSED\nMESSAGE Обновление не удалось!\nGOES ON\n");
    EXPECT_NE(out.notes.find("kalvo3: update of the program failed: "), std::string::npos)
        << out.notes;
    EXPECT_NE(out.notes.find(c.why), std::string::npos) << out.notes;
    EXPECT_TRUE(Holds(folder.program(), folder.probe));
    EXPECT_EQ(Mode(folder.program()), 0755);
    EXPECT_EQ(Entries(folder.dir.path()), (std::set<std::string>{"kalvo3", "probe.log"}));
}

// Whatever goes wrong with the download, nothing is replaced.
TEST(ProgramUpdate, RefusedDownloadsLeaveTheProgramAsItWas) {
    std::string recorder = ReadFile(RecorderProgram());
    std::uint16_t machine =
        static_cast<unsigned char>(recorder[18]) | static_cast<unsigned char>(recorder[19]) << 8;
    std::uint16_t otherMachine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    Refused cases[] = {
        {"not found", recorder, "/missing", "", "HTTP status 404"},
        {"empty file", "", "/new", "", "empty file"},
        {"cut short with a length", recorder, "/cut/new", "", "transfer closed"},
        {"cut short without a length", recorder, "/nolength/new", "",
         "did not say where the body ends"},
        {"trickling past the overall limit", recorder, "/trickle/new", "",
         "time limit of the whole transfer"},
        {"truncated ELF whose header is whole", recorder.substr(0, recorder.size() / 2), "/new", "",
         "outside the file"},
        {"not an ELF file", "#!/bin/sh\necho updated\n", "/new", "", "not an ELF file"},
        {"ELF for another machine", PatchHeader(recorder, 18, otherMachine), "/new", "",
         "for another machine"},
        {"wrong SHA256", recorder, "/new", "SHA256=" + Sha256Hex(recorder + "x"), "SHA256 differs"},
        {"malformed SHA256", recorder, "/new", "SHA256=abc", "not 64 hexadecimal digits"},
        {"no File key", recorder, "", "", "no file named"},
        {"chunked body that never ends",
         recorder,
         "/endless/new",
         "",
         "larger than 1048576 bytes",
         {{"UPDATE_DOWNLOAD_MAX_BYTES", "1048576"}}},
    };
    for (const auto& c : cases)
        ExpectRefused(c);
}

// Only a program that runs here replaces the program: a shared library, a program the
// loader or the kernel refuses, one that fails, hangs or answers another version.
TEST(ProgramUpdate, ProgramsThatDoNotRunHereAreRefused) {
    std::string recorder = ReadFile(RecorderProgram());
    ASSERT_TRUE(PositionIndependentProgram(recorder));
    std::string library = ReadFile(UPDATER_LIBRARY);
    Refused cases[] = {
        {"shared library, whole and with its published SHA256", library, "/new",
         "SHA256=" + Sha256Hex(library), "a shared library, not a program"},
        // Its tables lie inside the file, yet it names neither an interpreter nor the PIE flag.
        {"ELF header alone", HeaderOnly(recorder), "/new", "", "not a program"},
        {"load check ends with an error",
         recorder,
         "/new",
         "",
         "ended with status 3",
         {{"RECORDER_ON_VERSION", "fail"}}},
        {"load check never ends",
         recorder,
         "/new",
         "",
         "did not answer --version",
         {{"RECORDER_ON_VERSION", "hang"}, {"UPDATE_LOAD_CHECK_MS", "1000"}}},
        {"program that ignores --version",
         recorder,
         "/new",
         "",
         "says it is version \"RECORDER\"",
         {{"RECORDER_ON_VERSION", "ignore"}}},
        {"program of another version",
         recorder,
         "/new",
         "",
         "says it is version \"3.0.0.22\", not the published \"3.0.0.23\"",
         {},
         "3.0.0.23"},
        // Passes every check but the system refuses to start it.
        {"cannot be started", recorder, "/new", "", "update of the program failed: execve: ",
         ExecFails(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "")},
    };
    for (const auto& c : cases)
        ExpectRefused(c);
}

TEST(ProgramUpdate, ReadOnlyProgramFolderIsLeftAloneWithoutABox) {
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    server.Publish("new", ReadFile(RecorderProgram()));
    server.PublishInfo(ProgramInfo(server.Url("/new")));
    RunUnprivileged([&] {
        TempDir dir;
        fs::create_directories(dir.path() / "opt");
        std::string program = (dir.path() / "opt" / "kalvo3").string();
        WriteFile(program, "the installed program");
        ::chmod((dir.path() / "opt").c_str(), 0555);
        TUpdateSetup setup;
        setup.InfoURL = server.InfoUrl();
        setup.ClientVersion = kRunning;
        setup.Program = program;
        setup.Args = {program};
        setup.WorkingDir = dir.path();
        std::vector<std::string> seen;
        TUpdaterUi ui;
        ui.ShowUpdateWindow = [&] { seen.push_back("window"); };
        ui.Message = [&](const std::string& text) { seen.push_back(text); };
        ui.BeforeRestart = [&] { seen.push_back("restart"); };

        CheckForUpdates(setup, ui);

        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(ReadFile(program), "the installed program");
        EXPECT_EQ(Entries(dir.path() / "opt"), std::set<std::string>{"kalvo3"});
        ::chmod((dir.path() / "opt").c_str(), 0755);
    });
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /updates.htm no-cache"});
}

// The load check's folder goes whatever the checked program left in it: folders it closed
// to everyone are opened again to their owner, and a link is not followed out of it.
TEST(LoadCheck, ItsFolderGoesWhateverTheProgramLeft) {
    const UnprivilegedDir shared;
    const std::string recorder = shared.Copy(RecorderProgram());
    RunUnprivileged([&] {
        TempDir tmp, outside;
        ASSERT_EQ(::chmod(outside.path().c_str(), 0500), 0);
        std::map<std::string, std::string> env{{"TMPDIR", tmp.path().string()},
                                               {"RECORDER_ON_VERSION", "seal"},
                                               {"RECORDER_LINK_TO", outside.path().string()}};
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::string why;
        bool loads = ProgramLoads(recorder, "3.0.0.22", why);
        for (const auto& [name, value] : env)
            ::unsetenv(name.c_str());

        EXPECT_TRUE(loads) << why;
        EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{});
        EXPECT_EQ(Mode(outside.path()), 0500);
        ::chmod(outside.path().c_str(), 0700);
    });
}

// The remote-control programs, checked in this process: no program section is published.
struct RemoteRun {
    TempDir dir;
    std::vector<std::string> seen;
    void Run(const UpdateServer& server) { Run(server.InfoUrl()); }
    void Run(const std::string& infoUrl) {
        TUpdateSetup setup;
        setup.InfoURL = infoUrl;
        setup.ClientVersion = kRunning;
        setup.WorkingDir = dir.path();
        TUpdaterUi ui;
        ui.ShowUpdateWindow = [&] { seen.push_back("window"); };
        ui.HideUpdateWindow = [&] { seen.push_back("closed"); };
        ui.Message = [&](const std::string& text) { seen.push_back(text); };
        CheckForUpdates(setup, ui);
    }
    std::string TeamViewer() const { return dir.file("TeamViewer/TeamViewer"); }
};

TEST(RemoteUpdate, TeamViewerByItsDigest) {
    const std::string local = "teamviewer 1", fresh = "teamviewer 2";
    struct {
        const char* name;
        bool haveLocal;
        std::string section; // the TVUser section, "" for none
        std::string served;
        std::string expectFile; // "" for no file
        std::vector<std::string> seen;
        bool downloaded;
        std::string path = "/tv"; // where the File key points
    } cases[] = {
        {"same digest in capitals", true, "Version=" + Upper(Md5(local)), fresh, local, {}, false},
        {"other digest", true, "Version=" + Md5(fresh), fresh, fresh, {"window", "closed"}, true},
        {"missing folder",
         false,
         "Version=" + Md5(fresh),
         fresh,
         fresh,
         {"window", "closed"},
         true},
        {"served body is not the published one",
         true,
         "Version=" + Md5(fresh),
         "tampered",
         local,
         {"window", "closed", "загрузка не удалась!"},
         true},
        {"no section", true, "", fresh, local, {}, false},
        // The published digest proves a body whole however the server ends it.
        {"served whole without a length",
         true,
         "Version=" + Md5(fresh),
         fresh,
         fresh,
         {"window", "closed"},
         true,
         "/unframed/tv"},
        {"cut short without a length",
         true,
         "Version=" + Md5(fresh),
         fresh,
         local,
         {"window", "closed", "загрузка не удалась!"},
         true,
         "/nolength/tv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer server;
        ASSERT_TRUE(server.ready());
        server.Publish("tv", c.served);
        server.PublishInfo(c.section.empty() ? std::string("[LMUser]\r\n")
                                             : "[TVUser]\r\n" + c.section +
                                                   "\r\nFile=" + server.Url(c.path) + "\r\n");
        RemoteRun run;
        if (c.haveLocal) {
            fs::create_directories(run.dir.path() / "TeamViewer");
            WriteFile(run.TeamViewer(), local);
            ::chmod(run.TeamViewer().c_str(), 0700);
        }

        run.Run(server);

        EXPECT_EQ(run.seen, c.seen);
        EXPECT_EQ(ReadFile(run.TeamViewer()), c.expectFile);
        EXPECT_EQ(Mode(run.TeamViewer()), c.expectFile == local ? 0700 : 0755);
        EXPECT_EQ(Entries(run.dir.path() / "TeamViewer"), std::set<std::string>{"TeamViewer"});
        std::vector<std::string> requests{"GET /updates.htm no-cache"};
        if (c.downloaded) requests.push_back("GET " + c.path + " no-cache");
        EXPECT_EQ(server.Requests(), requests);
    }
}

// TeamViewer before LightManager, each on its own: a refused TeamViewer does not stop the
// LightManager server's update.
TEST(RemoteUpdate, TeamViewerThenLightManager) {
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    server.Publish("tv", "tampered");
    server.Publish("lm", "rom server 2");
    server.PublishInfo("[LMUser]\r\nVersion=" + Md5("rom server 2") + "\r\nFile=" +
                       server.Url("/lm") + "\r\n[TVUser]\r\nVersion=" + Md5("teamviewer 2") +
                       "\r\nFile=" + server.Url("/tv") + "\r\n");
    RemoteRun run;

    run.Run(server);

    EXPECT_EQ(run.seen, (std::vector<std::string>{"window", "closed", "загрузка не удалась!",
                                                  "window", "closed"}));
    EXPECT_FALSE(fs::exists(run.TeamViewer()));
    EXPECT_EQ(ReadFile(run.dir.file("LM/ROMServer")), "rom server 2");
    EXPECT_EQ(Mode(run.dir.file("LM/ROMServer")), 0755);
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"GET /updates.htm no-cache", "GET /tv no-cache",
                                        "GET /lm no-cache"}));
}

// A server that takes the connection and then says nothing: the start goes on once the time
// limit has passed, silently for the version file, telling the user for a download.
TEST(UpdateCheck, SilentServerLetsTheStartGoOn) {
    SilentDownload d(1000);
    ASSERT_TRUE(d.ready());
    SilentServer& silent = d.silent;
    UpdateServer& server = d.server;
    struct {
        const char* name;
        std::string infoUrl;
        std::vector<std::string> seen;
    } cases[] = {
        {"version file", silent.Url("/updates.htm"), {}},
        {"download", server.InfoUrl(), {"window", "closed", "загрузка не удалась!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteRun run;
        run.Run(c.infoUrl);
        EXPECT_EQ(run.seen, c.seen);
        EXPECT_FALSE(fs::exists(run.TeamViewer()));
    }
}

// A version file that keeps coming a few bytes at a time ends at its overall limit, however
// steadily the bytes flow: nothing of it is used and the start goes on.
TEST(UpdateCheck, TricklingVersionFileEndsAtItsOverallLimit) {
    UpdateServer server;
    ASSERT_TRUE(server.ready());
    server.Publish("tv", "teamviewer 2");
    server.PublishInfo("[TVUser]\r\nVersion=" + Md5("teamviewer 2") +
                       "\r\nFile=" + server.Url("/tv") + "\r\n" + std::string(4096, ';') + "\r\n");
    TUpdateLimits before = GetUpdateLimits();
    TUpdateLimits limits = before;
    limits.infoTotalMs = 1500;
    SetUpdateLimits(limits);
    RemoteRun run;

    run.Run(server.Url("/trickle/updates.htm"));

    SetUpdateLimits(before);
    EXPECT_TRUE(run.seen.empty());
    EXPECT_FALSE(fs::exists(run.TeamViewer()));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /trickle/updates.htm no-cache"});
}

} // namespace
