/*
 * Tests opening the settings file from a given folder. A fresh start writes a fixed file with mode
 * 0600. An existing file is migrated (HTTPHOST cut to its root, SIPHOST dropped, missing keys
 * added), and addresses in use follow the configured root. Stored login and proxy values survive,
 * proxy text is limited to 255 bytes, and scrambler constants come from the file. OpenSettingsFile
 * fills globals such as AgentScriptURL and SettingsIni, and each case closes the file before the
 * next open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/Params.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Closing in TearDown leaves no settings file open for the next test.
struct OpenSequence : ::testing::Test {
    TempDir dir;
    std::string ini() const { return dir.file("Oskel.ini"); }
    void TearDown() override { CloseSettingsFile(); }
};

// python3's configparser as an independent reader of the file we wrote: section/key=value
// lines, in file order.
std::string ReadWithConfigParser(const std::string& path) {
    TempDir out;
    std::string script = "import configparser, sys\n"
                         "c = configparser.RawConfigParser(strict=True, interpolation=None)\n"
                         "c.optionxform = str\n"
                         "c.read(sys.argv[1], encoding='latin-1')\n"
                         "for s in c.sections():\n"
                         "    for k, v in c.items(s):\n"
                         "        print(f'{s}/{k}={v}')\n";
    testsupport::Process p({"/usr/bin/python3", "-c", script, path}, out.file("out.txt"));
    // Waits at most 20 seconds, and prints the process log if python3 fails.
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.log();
    return ReadFile(out.file("out.txt"));
}

TEST_F(OpenSequence, FreshStartWritesTheGoldenFile) {
    // With no file in the folder, OpenSettingsFile writes the defaults byte for byte as the
    // fixture and builds the addresses from kDefaultWebRoot.
    OpenSettingsFile(dir.path());
    std::string written = ReadFile(ini());
    EXPECT_EQ(written, ReadFile(testsupport::Fixture("settings/Oskel.fresh.ini")));
    struct stat st {};
    ASSERT_EQ(stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(ReadWithConfigParser(ini()),
              ReadFile(testsupport::Fixture("settings/Oskel.fresh.configparser.txt")));
    EXPECT_EQ(AgentScriptURL, std::string(kDefaultWebRoot) + "/AgentServer/k3.php");
    EXPECT_EQ(ChatScriptURL, std::string(kDefaultWebRoot) + "/AgentServer/chat2.php");
    EXPECT_EQ(UpdatePageURL, std::string(kDefaultWebRoot) + "/distribs/updates.htm");
    EXPECT_EQ(SipServerHost, kDefaultSipServerHost);

    // A second start changes nothing.
    CloseSettingsFile();
    OpenSettingsFile(dir.path());
    EXPECT_EQ(ReadFile(ini()), written);
}

TEST_F(OpenSequence, MigrationsOfAnExistingFile) {
    const std::string root(kDefaultWebRoot);
    struct Case {
        const char* what;
        std::string before;
        std::string after;
        std::string agentURL;
    } cases[] = {
        {"script path in HTTPHOST gives way to the root",
         "[general]\r\nupdateURL=u\r\nHTTPHOST=http://old.host/AgentServer/k3.php\r\nx=1\r\n",
         "[general]\r\nupdateURL=u\r\nx=1\r\nHTTPHOST=" + root + "\r\n",
         root + "/AgentServer/k3.php"},
        {"another root stays, SIPHOST goes",
         "[general]\nupdateURL=u\nSIPHOST=10.0.0.1\nhttphost=http://127.0.0.1:9000\n",
         "[general]\nupdateURL=u\nhttphost=http://127.0.0.1:9000\n",
         "http://127.0.0.1:9000/AgentServer/k3.php"},
        {"updateURL and HTTPHOST are written once when missing", "[login]\nOskelID=yMYYsrAE\n",
         "[login]\nOskelID=yMYYsrAE\n\n[general]\nupdateURL=" + root +
             "/distribs/updates.htm\nHTTPHOST=" + root + "\n",
         root + "/AgentServer/k3.php"},
    };
    // The agent address is the HTTPHOST root plus "/AgentServer/k3.php". Migration keeps each
    // file's line endings: the first case stays "\r\n" and the others "\n". A lower-case
    // "httphost" key is recognised, and missing keys go into a new [general] section after a blank
    // line.
    for (const auto& c : cases) {
        WriteFile(ini(), c.before);
        OpenSettingsFile(dir.path());
        EXPECT_EQ(ReadFile(ini()), c.after) << c.what;
        EXPECT_EQ(AgentScriptURL, c.agentURL) << c.what;
        CloseSettingsFile();
    }
}

// A deployment that sets only HTTPHOST finds its update page and password recovery on its
// own host; addresses set on purpose stay, and the file keeps what it holds.
TEST_F(OpenSequence, DefaultPageAddressesFollowTheConfiguredRoot) {
    const std::string root(kDefaultWebRoot);
    struct Case {
        const char* what;
        std::string file;
        std::string updatePage;
        std::string storedForget;
        std::string forgetPage;
    } cases[] = {
        {"only HTTPHOST set", "[general]\nHTTPHOST=http://svc.test:81\n",
         "http://svc.test:81/distribs/updates.htm", root + "/forget", "http://svc.test:81/forget"},
        {"addresses of their own",
         "[general]\nupdateURL=http://up.test/u.htm\nHTTPHOST=http://svc.test\n",
         "http://up.test/u.htm", "http://help.test/forget", "http://help.test/forget"},
        {"the built-in root", "", root + "/distribs/updates.htm", root + "/forget",
         root + "/forget"},
    };
    for (const auto& c : cases) {
        WriteFile(ini(), c.file);
        OpenSettingsFile(dir.path());
        EXPECT_EQ(UpdatePageURL, c.updatePage) << c.what;
        EXPECT_EQ(FollowWebRoot(c.storedForget, kForgetPath), c.forgetPage) << c.what;
        // The file keeps the default it was given: only the address in use follows the root.
        EXPECT_EQ(SettingsIni->ReadString("general", "updateURL", ""),
                  c.updatePage == "http://up.test/u.htm" ? c.updatePage
                                                         : root + "/distribs/updates.htm")
            << c.what;
        CloseSettingsFile();
    }
}

// Stored credentials and proxy survive a start, whatever the working directory.
TEST_F(OpenSequence, KeepsStoredLoginAndProxy) {
    // The scrambler entries are absent, so LoadScramblerKey gives the default key, and Password
    // decrypts to "123456" below.
    WriteFile(ini(), "[login]\nShowLoginForm=0\nPassword=yMYYsrAE\nOskelID=M/DkRj8F\n"
                     "[general]\nupdateURL=u\nHTTPHOST=http://h\nSipServer=10.1.2.3\n"
                     "[proxy]\nUseProxy=1\nhost=proxy.local\nport=3128\nAuthentication=1\n"
                     "user=u1\npassword=p w\n");
    std::string before = ReadFile(ini());
    auto cwd = std::filesystem::current_path();
    TempDir elsewhere;
    // Changing the working directory shows the file is found through the folder passed in, not
    // relative to the current directory. The directory is restored before any check can stop the
    // test.
    std::filesystem::current_path(elsewhere.path());
    OpenSettingsFile(dir.path());
    LoadProxySettings();
    std::filesystem::current_path(cwd);

    // The file already holds updateURL and HTTPHOST, so opening it writes nothing.
    EXPECT_EQ(ReadFile(ini()), before);
    TProxySettings p = ProxySettings.get();
    EXPECT_TRUE(p.UseProxy);
    EXPECT_EQ(p.Host, "proxy.local");
    EXPECT_EQ(p.Port, 3128);
    EXPECT_TRUE(p.Authentication);
    EXPECT_EQ(p.User, "u1");
    EXPECT_EQ(p.Password, "p w");
    EXPECT_EQ(SipServerHost, "10.1.2.3");
    EXPECT_EQ(
        Decrypt(SettingsIni->ReadString("login", "Password", ""), LoadScramblerKey(*SettingsIni)),
        "123456");
}

// Host, user and password are cut to 255 bytes. A non-numeric port reads as 0, and a missing
// UseProxy reads as false.
TEST_F(OpenSequence, ProxyTextIsCutTo255Bytes) {
    std::string longText(300, 'h');
    WriteFile(ini(), "[proxy]\nhost=" + longText + "\nuser=" + longText + "\npassword=" + longText +
                         "\nport=x\n");
    TSettingsIni settings(ini());
    TProxySettings p;
    LoadProxySettings(settings, p);
    EXPECT_EQ(p.Host, std::string(255, 'h'));
    EXPECT_EQ(p.User.size(), 255u);
    EXPECT_EQ(p.Password.size(), 255u);
    EXPECT_EQ(p.Port, 0);
    EXPECT_FALSE(p.UseProxy);

    // ProxySettings.set applies the same 255-byte limit.
    p.Host = longText;
    ProxySettings.set(p);
    EXPECT_EQ(ProxySettings.get().Host.size(), 255u);
}

// Each constant falls back to its TScramblerKey default on its own: "x" is not a number, 65536 is
// above 16 bits and -1 is negative.
TEST_F(OpenSequence, ScramblerKeyComesFromTheSettings) {
    WriteFile(ini(), "[login]\nScramblerKey=4660\nScramblerMultiplier=17\nScramblerAddend=x\n");
    TSettingsIni settings(ini());
    TScramblerKey key = LoadScramblerKey(settings);
    EXPECT_EQ(key.Key, 4660);
    EXPECT_EQ(key.Multiplier, 17);
    EXPECT_EQ(key.Addend, TScramblerKey{}.Addend);
    WriteFile(ini(), "[login]\nScramblerKey=65536\nScramblerMultiplier=-1\n");
    key = LoadScramblerKey(settings);
    EXPECT_EQ(key.Key, TScramblerKey{}.Key);
    EXPECT_EQ(key.Multiplier, TScramblerKey{}.Multiplier);
}

} // namespace
