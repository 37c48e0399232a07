#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Errors.h"
#include "service/Params.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A file as people and older versions leave it: CR LF breaks, comments, odd spacing, names
// in other cases, quotes, a stray key before any section and a section that comes twice.
const char* kHandWritten = "stray=1\r\n"
                           "; comment=1\r\n"
                           "[General]\r\n"
                           "  Top = 120  \r\n"
                           "HTTPHOST=http://127.0.0.1:9000\r\n"
                           "quoted=\"  spaced  \"\r\n"
                           "single='x'\r\n"
                           "half=\"x\r\n"
                           "empty=\r\n"
                           "dup=first\r\n"
                           "dup=second\r\n"
                           "\r\n"
                           "[ proxy ]\r\n"
                           "host=proxy.local\r\n"
                           "noequals\r\n"
                           "[general]\r\n"
                           "later=2\r\n";

TEST(IniReader, WindowsSemantics) {
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"general", "top", "120"},
        {"GENERAL", "TOP", "120"},
        {"general", "httphost", "http://127.0.0.1:9000"},
        {"general", "quoted", "  spaced  "},
        {"general", "single", "x"},
        {"general", "half", "\"x"},
        {"general", "empty", ""},
        {"general", "dup", "first"},
        {"general", "later", "2"},
        {"proxy", "host", "proxy.local"},
        {"proxy", "top", std::nullopt},
        {"general", "comment", std::nullopt},
        {"general", "; comment", std::nullopt},
        {"general", "stray", std::nullopt},
        {"proxy", "noequals", std::nullopt},
        {"missing", "top", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IniFindValue(kHandWritten, c.section, c.key), c.value)
            << c.section << "/" << c.key;
    EXPECT_TRUE(IniSectionExists(kHandWritten, "PROXY"));
    EXPECT_FALSE(IniSectionExists(kHandWritten, "login"));
}

TEST(IniReader, TypedValuesFallBackToTheDefault) {
    TempDir dir;
    WriteFile(dir.file("t.ini"), "[s]\n"
                                 "i1=42\n i2 = -7 \ni3=+5\ni4=12abc\ni5=\ni6=99999999999\ni7=0x10\n"
                                 "i8=1.5\n"
                                 "b1=1\nb2=0\nb3=5\nb4=yes\n"
                                 "f1=0.3357\nf2=0,3357\nf3=abc\nf4=1,2.3\nf5=nan\nf6=-2\n");
    TSettingsIni ini(dir.file("t.ini"));
    struct IntCase {
        const char* key;
        std::int32_t expected;
    } ints[] = {{"i1", 42}, {"i2", -7}, {"i3", 5},  {"i4", 99},  {"i5", 99},
                {"i6", 99}, {"i7", 99}, {"i8", 99}, {"none", 99}};
    for (const auto& c : ints)
        EXPECT_EQ(ini.ReadInteger("s", c.key, 99), c.expected) << c.key;

    struct BoolCase {
        const char* key;
        bool def, expected;
    } bools[] = {{"b1", false, true}, {"b2", true, false},  {"b3", false, true},
                 {"b4", true, true},  {"b4", false, false}, {"none", true, true}};
    for (const auto& c : bools)
        EXPECT_EQ(ini.ReadBool("s", c.key, c.def), c.expected) << c.key;

    struct FloatCase {
        const char* key;
        double expected;
    } floats[] = {{"f1", 0.3357}, {"f2", 0.3357}, {"f3", 9.5},  {"f4", 9.5},
                  {"f5", 9.5},    {"f6", -2.0},   {"none", 9.5}};
    for (const auto& c : floats)
        EXPECT_EQ(ini.ReadFloat("s", c.key, 9.5), c.expected) << c.key;
}

TEST(IniWriter, EditsKeepEverythingElse) {
    struct Case {
        const char* what;
        std::string before;
        const char* section;
        const char* key;
        std::optional<std::string> value;
        std::string after;
    } cases[] = {
        {"replace in place, keep CR LF and comments", "[a]\r\n;c\r\nk=1\r\nz=2\r\n", "A", "K", "5",
         "[a]\r\n;c\r\nK=5\r\nz=2\r\n"},
        {"add to a section before its blank lines", "[a]\nk=1\n\n[b]\nx=1\n", "a", "n", "2",
         "[a]\nk=1\nn=2\n\n[b]\nx=1\n"},
        {"add to an empty section at the end without a break", "[a]", "a", "n", "2", "[a]\nn=2\n"},
        {"new section after a blank line", "[a]\r\nk=1\r\n", "b", "n", "",
         "[a]\r\nk=1\r\n\r\n[b]\r\nn=\r\n"},
        {"new section in an empty file", "", "b", "n", "v", "[b]\nn=v\n"},
        {"delete a key in every copy of its section", "[a]\nk=1\nj=2\n[a]\nK=3\n", "a", "k",
         std::nullopt, "[a]\nj=2\n[a]\n"},
        {"delete a missing key", "[a]\nj=2\n", "a", "k", std::nullopt, "[a]\nj=2\n"},
        {"a line break cannot add keys", "[a]\n", "a", "user", "x\nUseProxy=1\r\n[b]",
         "[a]\nuser=x\n"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        if (c.value) v = *c.value;
        EXPECT_EQ(IniSetValue(c.before, c.section, c.key, v), c.after) << c.what;
    }
    EXPECT_EQ(IniEraseSection("[a]\nk=1\n[b]\nx=1\n[A]\nk=2\n", "a"), "[b]\nx=1\n");
    for (const char* bad : {"", "a=b", "a]", "[a", "a\nb", ";a", " a"})
        EXPECT_THROW(IniSetValue("", "s", bad, "v"), std::invalid_argument) << bad;
}

// No cache: every read sees the file as it is now, and every write is there at once, made
// by rename so that a reader never sees half a file.
TEST(SettingsIni, ReadsAndWritesGoStraightToTheFile) {
    TempDir dir;
    std::string path = dir.file("Oskel.ini");
    TSettingsIni a(path), b(path);
    EXPECT_FALSE(a.FileExists());
    a.WriteString("login", "OskelID", "abc");
    EXPECT_TRUE(a.FileExists());
    EXPECT_EQ(b.ReadString("LOGIN", "oskelid", "-"), "abc");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    WriteFile(path, "[login]\nOskelID=edited\n");
    chmod(path.c_str(), 0644);
    EXPECT_EQ(a.ReadString("login", "OskelID", "-"), "edited");
    ino_t before = st.st_ino;
    b.WriteInteger("general", "top", -12);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);        // replaced, not rewritten in place
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the proxy password is in there
    EXPECT_EQ(ReadFile(path), "[login]\nOskelID=edited\n\n[general]\ntop=-12\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    a.DeleteKey("login", "OskelID");
    EXPECT_FALSE(b.ValueExists("login", "OskelID"));
    EXPECT_TRUE(b.SectionExists("login"));
    a.EraseSection("login");
    EXPECT_FALSE(b.SectionExists("login"));
}

TEST(SettingsIni, FloatUsesTheLocaleSeparatorAndReadsEither) {
    TempDir dir;
    TSettingsIni ini(dir.file("Oskel.ini"));
    TFormatSettings saved = FormatSettings;
    for (char sep : {',', '.'}) {
        FormatSettings.DecimalSeparator = sep;
        ini.WriteFloat("general", "Splitter2Pos", 0.3357);
        EXPECT_EQ(ini.ReadString("general", "Splitter2Pos", ""), std::string("0") + sep + "3357");
        EXPECT_EQ(ini.ReadFloat("general", "Splitter2Pos", 1), 0.3357);
    }
    // Written under one locale, read under the other.
    FormatSettings.DecimalSeparator = ',';
    ini.WriteFloat("general", "Splitter2Pos", 0.25);
    FormatSettings.DecimalSeparator = '.';
    EXPECT_EQ(ini.ReadFloat("general", "Splitter2Pos", 1), 0.25);
    FormatSettings = saved;
}

// A folder that cannot be written: said once, and the program goes on with what it set.
TEST(SettingsIni, UnwritableFolderIsReportedOnceAndWorkGoesOnInMemory) {
    testsupport::RunUnprivileged([] {
        TempDir dir;
        WriteFile(dir.file("notafolder"), "");
        std::filesystem::create_directory(dir.file("ro"));
        chmod(dir.file("ro").c_str(), 0500);
        std::vector<std::string> reports;
        platform::SetErrorReporter([&](const std::string& text) { reports.push_back(text); });
        for (const std::string& path :
             {dir.file("notafolder") + "/Oskel.ini", dir.file("ro") + "/Oskel.ini"}) {
            reports.clear();
            TSettingsIni ini(path);
            WriteDefaultSettings(ini);
            ini.WriteInteger("general", "top", 7);
            EXPECT_EQ(reports.size(), 1u) << path;
            EXPECT_TRUE(ini.InMemoryOnly());
            EXPECT_EQ(ini.ReadInteger("general", "top", 0), 7);
            EXPECT_TRUE(ini.ReadBool("login", "ShowLoginForm", false));
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        platform::SetErrorReporter(nullptr);
        chmod(dir.file("ro").c_str(), 0700);
    });
}

// The box that tells of a failed write waits for the user; a timer that reads a setting
// meanwhile must get its value, not wait for the box.
TEST(SettingsIni, FailureIsReportedWithoutHoldingTheSettings) {
    TempDir dir;
    WriteFile(dir.file("notafolder"), "");
    TSettingsIni ini(dir.file("notafolder") + "/Oskel.ini");
    std::vector<std::future_status> readsDuringTheBox;
    platform::SetErrorReporter([&](const std::string&) {
        auto timer =
            std::async(std::launch::async, [&] { return ini.ReadInteger("general", "top", 0); });
        readsDuringTheBox.push_back(timer.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(timer.get(), 7);
    });
    ini.WriteInteger("general", "top", 7);
    platform::SetErrorReporter(nullptr);
    EXPECT_EQ(readsDuringTheBox, std::vector<std::future_status>{std::future_status::ready});
    EXPECT_TRUE(ini.InMemoryOnly());
}

// A folder the user may not write, holding an Oskel.ini of the user's own: the file is
// updated where it stands and keeps its owner-only mode; a link there is not written through.
TEST(SettingsIni, ReadOnlyFolderWithAWritableFileIsUpdatedInPlace) {
    testsupport::RunUnprivileged([] {
        TempDir dir;
        std::string path = dir.file("Oskel.ini");
        WriteFile(path, "[login]\nOskelID=kept\n");
        chmod(path.c_str(), 0600);
        WriteFile(dir.file("elsewhere.ini"), "[login]\n");
        std::filesystem::create_directory(dir.file("linked"));
        std::filesystem::create_symlink(dir.file("elsewhere.ini"), dir.file("linked/Oskel.ini"));
        for (const char* folder : {"", "linked"})
            chmod((dir.path() / folder).c_str(), 0500);
        int reports = 0;
        platform::SetErrorReporter([&](const std::string&) { ++reports; });

        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        TSettingsIni ini(path);
        ini.WriteInteger("general", "top", 7);
        ini.WriteString("login", "OskelID", "x");
        EXPECT_FALSE(ini.InMemoryOnly());
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(ReadFile(path), "[login]\nOskelID=x\n\n[general]\ntop=7\n");
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 0777, 0600u);
        // A shorter text leaves nothing of the longer one behind.
        ini.DeleteKey("general", "top");
        EXPECT_EQ(TSettingsIni(path).ReadInteger("general", "top", -1), -1);

        TSettingsIni linked(dir.file("linked/Oskel.ini"));
        linked.WriteInteger("general", "top", 7);
        EXPECT_TRUE(linked.InMemoryOnly());
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(ReadFile(dir.file("elsewhere.ini")), "[login]\n");

        platform::SetErrorReporter(nullptr);
        for (const char* folder : {"", "linked"})
            chmod((dir.path() / folder).c_str(), 0700);
    });
}

// A file rewritten where it stands meets a size limit (as it would a full disk): it keeps its
// old text whole, and the box tells of the limit, not of the folder that sent us there.
TEST(SettingsIni, InPlaceRewriteThatDoesNotFitLeavesTheFileWhole) {
    testsupport::RunUnprivileged([] {
        TempDir dir;
        const std::string path = dir.file("Oskel.ini");
        const std::string old = "[login]\nOskelID=kept\n";
        WriteFile(path, old);
        chmod(path.c_str(), 0600);
        chmod(dir.path().c_str(), 0500);
        std::vector<std::string> reports;
        platform::SetErrorReporter([&](const std::string& text) { reports.push_back(text); });

        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = old.size() + 8;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        TSettingsIni ini(path);
        ini.WriteString("login", "OskelID", std::string(64, 'n'));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        EXPECT_EQ(ReadFile(path), old);
        EXPECT_TRUE(ini.InMemoryOnly());
        EXPECT_EQ(ini.ReadString("login", "OskelID", ""), std::string(64, 'n'));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(std::strerror(EFBIG)), std::string::npos) << reports[0];
        EXPECT_EQ(reports[0].find(std::strerror(EACCES)), std::string::npos) << reports[0];

        platform::SetErrorReporter(nullptr);
        chmod(dir.path().c_str(), 0700);
    });
}

// Runs task where fallocate fails as on a file system that has none (the C library then
// reserves by writing itself).
bool WithoutFallocate(const std::function<void()>& task) {
    return testsupport::WithSyscallFailing(__NR_fallocate, EOPNOTSUPP, task);
}

// A file that has to be rewritten where it stands grows on a file system that cannot reserve
// room, whatever its size; a size limit met halfway through the reservation leaves it as it
// was, with no zeros after its text.
TEST(SettingsIni, InPlaceRewriteGrowsWithoutAReservingFileSystem) {
    if (!WithoutFallocate([] {}))
        GTEST_SKIP() << "this system does not let a thread filter its system calls";
    testsupport::RunUnprivileged([] {
        struct {
            std::size_t before, after;
            rlim_t limit; // of the file size, 0 for none
        } cases[] = {
            {1024, 1126, 0},
            {4096, 4200, 0},
            {3000, 5000, 0},
            {9216, 9728, 0},
            // The first block of the new tail is written, the last one is refused.
            {1000, 6000, 4000},
        };
        std::signal(SIGXFSZ, SIG_IGN);
        platform::SetErrorReporter([](const std::string&) {});
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
            TempDir dir;
            const std::string path = dir.file("Oskel.ini");
            const std::string head = "[login]\nOskelID=kept\n\n[general]\nnote=";
            const std::string note(c.before - head.size() - 1, 'o');
            const std::string old = head + note + "\n";
            const std::string longer = note + std::string(c.after - c.before, 'n');
            WriteFile(path, old);
            chmod(path.c_str(), 0600);
            chmod(dir.path().c_str(), 0500);
            rlimit saved{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            bool inMemory = false;
            ASSERT_TRUE(WithoutFallocate([&] {
                rlimit limited = saved;
                if (c.limit) limited.rlim_cur = c.limit;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
                TSettingsIni ini(path);
                ini.WriteString("general", "note", longer);
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
                inMemory = ini.InMemoryOnly();
            }));
            chmod(dir.path().c_str(), 0700);
            const std::string now = ReadFile(path);
            EXPECT_EQ(now.size(), c.limit ? c.before : c.after);
            // Compared whole without printing kilobytes of filler.
            EXPECT_TRUE(now == (c.limit ? old : head + longer + "\n")) << "the text differs";
            EXPECT_EQ(inMemory, c.limit != 0);
        }
        platform::SetErrorReporter(nullptr);
    });
}

// A settings file that is there but cannot be read is never replaced by the next write.
TEST(SettingsIni, UnreadableFileIsKeptAndWorkGoesOnInMemory) {
    testsupport::RunUnprivileged([] {
        TempDir dir;
        std::vector<std::string> reports;
        platform::SetErrorReporter([&](const std::string& text) { reports.push_back(text); });
        std::filesystem::create_directory(dir.file("Oskel.ini"));
        WriteFile(dir.file("locked.ini"), "[login]\nOskelID=kept\n");
        chmod(dir.file("locked.ini").c_str(), 0);
        for (const std::string& path : {dir.file("Oskel.ini"), dir.file("locked.ini")}) {
            reports.clear();
            TSettingsIni ini(path);
            EXPECT_EQ(ini.ReadString("login", "OskelID", "def"), "def") << path;
            ini.WriteString("login", "OskelID", "new");
            EXPECT_EQ(ini.ReadString("login", "OskelID", "def"), "new") << path;
            EXPECT_EQ(reports.size(), 1u) << path;
        }
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("Oskel.ini")));
        platform::SetErrorReporter(nullptr);
        chmod(dir.file("locked.ini").c_str(), 0600);
        EXPECT_EQ(ReadFile(dir.file("locked.ini")), "[login]\nOskelID=kept\n");
    });
}

// An existing file in a folder we may not write: reading it costs no write and no report.
TEST(SettingsIni, ReadingNeedsNoWrite) {
    testsupport::RunUnprivileged([] {
        TempDir dir;
        std::string path = dir.file("Oskel.ini");
        WriteFile(path, "[general]\nupdateURL=u\nHTTPHOST=http://h\n");
        chmod(dir.path().c_str(), 0500);
        int reports = 0;
        platform::SetErrorReporter([&](const std::string&) { ++reports; });
        OpenSettingsFile(dir.path());
        EXPECT_EQ(AgentScriptURL, "http://h/AgentServer/k3.php");
        EXPECT_EQ(reports, 0);
        CloseSettingsFile();
        platform::SetErrorReporter(nullptr);
        chmod(dir.path().c_str(), 0700);
    });
}

} // namespace
