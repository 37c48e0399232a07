/*
 * Tests for date formatting, locale separators, the log file and SIP address parsing. The Log
 * fixture points the log at a temporary file and installs a fake clock with fixed separators, so
 * every entry's timestamp is predictable byte for byte. The log tests cover entry layout and
 * CP1251 labels, masking of Digest responses, file modes, refusal to follow a symbolic link, and
 * errors thrown to the caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "service/Params.h"
#include "tests/support/TestSupport.h"

using namespace platform::literals;

namespace {

using testsupport::ReadFile;

// The milliseconds default to 0, so logged seconds are exact.
platform::TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return platform::EncodeDateTime({y, mo, d, h, mi, s, ms});
}

TEST(FormatDateTimeStr, PatternsOfTheCallers) {
    platform::TDateTime t = At(2012, 3, 5, 9, 7, 3, 45);
    // In patterns, ':' becomes the third separator and '/' the second, as "other" shows:
    // "dd:mm:yyyy hh:nn:ss" gives "05.03.2012 09.07.03".
    TFormatSettings colon{'.', '.', ':'};
    TFormatSettings other{',', '/', '.'};
    struct Case {
        const char* pattern;
        const TFormatSettings& settings;
        const char* text;
    } cases[] = {
        {"dd:mm:yyyy hh:nn:ss", colon, "05:03:2012 09:07:03"},
        {"dd:mm:yyyy hh:nn:ss", other, "05.03.2012 09.07.03"},
        {"dd.mm.yyyy", colon, "05.03.2012"},
        {"hh:nn", colon, "09:07"},
        {"nn:ss", colon, "07:03"},
        {"yyyymmddhhnnss", colon, "20120305090703"},
        {"dd/mm/yy", other, "05/03/12"},
        {"d.m.yyyy h:n:s", colon, "5.3.2012 9:7:3"},
        {"hh:mm", colon, "09:07"},       // minutes right after an hour
        {"mm hh mm", colon, "03 09 07"}, //
        {"hh:nn:ss.zzz", colon, "09:07:03.045"},
        {"'dd' \"mm\" dd", colon, "dd mm 05"},
        {"", colon, ""},
    };
    // "mm" right after an hour means minutes (09:07), otherwise month. Single letters drop leading
    // zeros, "zzz" gives three-digit milliseconds (45 becomes 045), and quoted text is copied
    // literally.
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTimeStr(c.pattern, t, c.settings), c.text) << c.pattern;
    EXPECT_EQ(FormatDateTimeStr("yyyy-mm-dd hh:nn:ss", At(1999, 12, 31, 23, 59, 59), colon),
              "1999-12-31 23:59:59");
}

TEST(FormatDateTimeStr, SeparatorsOfTheCLocale) {
    ::setenv("LC_ALL", "C", 1);
    // Clearing FormatSettings first ensures the checked separators come from
    // LoadLocaleFormatSettings and not from an earlier test.
    FormatSettings = {};
    LoadLocaleFormatSettings();
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
    EXPECT_EQ(FormatSettings.DateSeparator, '/');
    EXPECT_EQ(FormatSettings.TimeSeparator, ':');
}

// TearDown unplugs the fake clock and points the log back at a relative "log.txt", so later tests
// do not write into this test's deleted folder.
struct Log : ::testing::Test {
    testsupport::TempDir dir;
    platform::FakeClock clock;
    void SetUp() override {
        SetLogFileName(dir.file("log.txt"));
        clock.local = At(2012, 3, 5, 9, 7, 3);
        platform::SetClock(&clock);
        FormatSettings = {'.', '.', ':'};
    }
    void TearDown() override {
        platform::SetClock(nullptr);
        SetLogFileName("log.txt");
    }
    std::string log() const { return ReadFile(dir.file("log.txt")); }
};

TEST_F(Log, EntriesByteForByte) {
    EmptyLog();
    struct stat st {};
    ASSERT_EQ(stat(dir.file("log.txt").c_str(), &st), 0);
    // EmptyLog creates the file readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LogClientRequest("REGISTER sip:h SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n");
    clock.local = At(2012, 3, 5, 23, 59, 59);
    LogServerAnswer("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n");
    WriteLog("");
    // Each entry is a "dd:mm:yyyy hh:nn:ss" stamp, a space, the CP1251 label, "\n\r", the message
    // and "\r\n". WriteLog("") leaves just the stamp and "\r\n". The clock change before the
    // answer shows the stamp is read at write time.
    std::string expected = "05:03:2012 09:07:03 " + std::string("ЗАПРОС КЛИЕНТА"_cp) +
                           "\n\rREGISTER sip:h SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n\r\n"
                           "05:03:2012 23:59:59 " +
                           std::string("ОТВЕТ СЕРВЕРА"_cp) +
                           "\n\rSIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n"
                           "05:03:2012 23:59:59 \r\n";
    EXPECT_EQ(log(), expected);

    // iconv reads the labels back as the Russian words they are.
    testsupport::TempDir out;
    testsupport::Process iconv(
        {"/usr/bin/iconv", "-f", "CP1251", "-t", "UTF-8", dir.file("log.txt")},
        out.file("utf8.txt"));
    ASSERT_EQ(iconv.wait(std::chrono::seconds(10)), 0);
    std::string utf8 = ReadFile(out.file("utf8.txt"));
    EXPECT_NE(utf8.find("09:07:03 ЗАПРОС КЛИЕНТА\n\rREGISTER"), std::string::npos);
    EXPECT_NE(utf8.find("23:59:59 ОТВЕТ СЕРВЕРА\n\rSIP/2.0 200 OK"), std::string::npos);

    // Emptying an existing log truncates it to zero bytes.
    EmptyLog();
    EXPECT_EQ(log(), "");
}

TEST_F(Log, DigestResponseNeverReachesTheFile) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Authorization: Digest username=\"100001\", realm=\"r\", nonce=\"n1\", "
         "uri=\"sip:h\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5",
         "Authorization: Digest username=\"100001\", realm=\"r\", nonce=\"n1\", "
         "uri=\"sip:h\", response=\"********\", algorithm=MD5"},
        {"\rproxy-authorization:Digest response = \"ab\\\"cd\",nonce=\"x\"\r",
         "\rproxy-authorization:Digest response = \"********\",nonce=\"x\"\r"},
        {"AUTHORIZATION: Digest response=abcdef , cnonce=\"c\"",
         "AUTHORIZATION: Digest response=******** , cnonce=\"c\""},
        {"Authorization: Digest username=\"response=\\\"x\\\"\", response=\"s\"",
         "Authorization: Digest username=\"response=\\\"x\\\"\", response=\"********\""},
        {"Authorization: Digest response=\"unterminated",
         "Authorization: Digest response=\"********"},
        {"Subject: response=\"kept\"", "Subject: response=\"kept\""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""},
    };
    // Digest response values in Authorization and Proxy-Authorization become eight asterisks.
    // Header names match in any case, spaces around '=' are allowed, escaped quotes stay inside
    // the value, an unquoted value ends at the space, and an unterminated quote masks to the end.
    // A response= text inside another parameter, Subject and WWW-Authenticate are left alone.
    for (const auto& c : cases)
        EXPECT_EQ(MaskLogSecrets(c.in), c.out) << c.in;

    std::string secret = "5f933566e6a228758725650790720349";
    LogClientRequest("REGISTER sip:h SIP/2.0\r\nAuthorization: Digest username=\"1\", response=\"" +
                     secret + "\"\r\nCSeq: 2 REGISTER\r\n\r\n");
    // LogClientRequest masks before writing, so the file never holds the digest.
    EXPECT_EQ(log().find(secret), std::string::npos);
    EXPECT_NE(log().find("response=\"********\"\r\nCSeq: 2 REGISTER\r\n\r\n\r\n"),
              std::string::npos);
}

// An older log that others could read is the user's alone from the next entry on.
TEST_F(Log, AnExistingLogBecomesTheUsersAlone) {
    // Both ways of opening the log, emptying and appending, are tried on an existing 0644 file.
    // The 07777 mask also checks that no setuid, setgid or sticky bit remains.
    for (auto open : {+[] { EmptyLog(); }, +[] { WriteLog("x"); }}) {
        testsupport::WriteFile(dir.file("log.txt"), "old\r\n");
        ASSERT_EQ(chmod(dir.file("log.txt").c_str(), 0644), 0);
        open();
        struct stat st {};
        ASSERT_EQ(stat(dir.file("log.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// A log.txt that is a symbolic link never leads the log into the file it points at.
TEST_F(Log, ASymbolicLinkIsNotFollowed) {
    const std::string target = dir.file("elsewhere.txt");
    testsupport::WriteFile(target, "precious\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.file("log.txt").c_str()), 0);
    // Writing through the link throws std::system_error, and the target keeps its bytes.
    EXPECT_THROW(WriteLog("x"), std::system_error);
    EXPECT_EQ(ReadFile(target), "precious\n");

    // The program's start empties the log: the link goes, a file of the log's own comes.
    EmptyLog();
    WriteLog("y");
    EXPECT_EQ(ReadFile(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The target's mode is also untouched.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(lstat(dir.file("log.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(log(), "05:03:2012 09:07:03 y\r\n");
}

TEST_F(Log, AWriteThatFailsReachesTheCaller) {
    // With a folder that does not exist, both appending and emptying throw rather than failing
    // silently.
    SetLogFileName(dir.file("nofolder/log.txt"));
    EXPECT_THROW(WriteLog("x"), std::system_error);
    EXPECT_THROW(EmptyLog(), std::system_error);
}

TEST(ExtractSipUser, UserPartOfAnAddress) {
    struct Case {
        const char* address;
        const char* user;
    } cases[] = {
        {"\"Иван\" <sip:654321@sip.example;transport=tcp>;tag=as12", "654321"},
        {"<sip:100001@10.0.0.1>", "100001"},
        {"sip:100001@10.0.0.1", "100001"}, // no "<sip:": from the fifth character
        {"To: 654321@h", "654321"},
        {"<sip:100001>", ""}, // no "@"
        {"a@b <sip:100001@h>", "100001"},
        {"\"Пётр @ офис\" <sip:654321@sip.example>;tag=as12", "654321"},
        {"\"x@y\" <sip:@h>", ""},
        {"<sip:@h>", ""},
        {"", ""},
        {"abc@", ""},
        {"<sip:", ""},
    };
    // The user is the text between "<sip:" and the next '@'. Without "<sip:" it starts at index 4,
    // so "To: 654321@h" gives "654321". An '@' before "<sip:" is ignored, and no '@' or an empty
    // user gives "".
    for (const auto& c : cases)
        EXPECT_EQ(ExtractSipUser(c.address), c.user) << c.address;
}

} // namespace
