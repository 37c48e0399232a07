// The console call driver's own contract: its options, the lines it prints and its exit code.
#include "SipHarness.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace siptest;
using namespace std::chrono_literals;

namespace {

// Path of the sipcall binary under the build's bin directory.
std::string Sipcall() {
    return testsupport::BinaryDir() + "/bin/sipcall";
}

// Keeps, in order, only the lines that begin with "step "; rfind at position 0 is a prefix test.
std::vector<std::string> Steps(const std::string& out) {
    std::vector<std::string> steps;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("step ", 0) == 0) steps.push_back(line);
    return steps;
}

} // namespace

// Each bad command line must exit with 1 and print a phrase about the problem. For example, --port
// 0 must be refused with a message naming --port.
TEST(Sipcall, OptionErrorsExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "are required"},
        {{"--server", "127.0.0.1", "--port", "5060", "--user", "1"}, "are required"},
        {{"--server", "h", "--port", "0", "--user", "1", "--password", "p"}, "--port"},
        {{"--server", "h", "--port", "1", "--user", "1", "--password", "p", "--answer", "--refuse"},
         "exclude"},
        {{"--server", "h", "--port", "1", "--user", "1", "--password", "p", "--call", "2",
          "--answer"},
         "exclude"},
        {{"--server", "h", "--port", "1", "--user", "1", "--password", "p", "--codec", "opus"},
         "gsm or pcma"},
        {{"--server", "h", "--port", "1", "--user", "1", "--password", "p", "--talk"},
         "needs a value"},
        {{"--bogus"}, "unknown option"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory for the output file.
        testsupport::TempDir dir;
        std::vector<std::string> argv{Sipcall()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::Process p(argv, dir.file("out"));
        EXPECT_EQ(p.wait(10s), 1) << c.says;
        EXPECT_NE(p.log().find(c.says), std::string::npos) << p.log();
    }
}

// Without --call the driver only registers and then unregisters, exiting with 0.
TEST(Sipcall, RegistersAndUnregistersPrintingEachStep) {
    ScriptedServer server;
    testsupport::TempDir dir;
    testsupport::Process p({Sipcall(), "--server", "127.0.0.1", "--port",
                            std::to_string(server.Port()), "--user", "1001", "--password", "secret",
                            "--sip-log", dir.file("sip.log")},
                           dir.file("out"));
    std::string reg = server.Next(10s);
    ASSERT_NE(reg, "") << p.log();
    // This challenge names no algorithm, and the retry is only checked to carry an Authorization
    // header.
    server.Send(
        ReplyTo(reg, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    std::string reg2 = server.Next();
    EXPECT_NE(Header(reg2, "Authorization"), "");
    server.Send(ReplyTo(reg2, "200 OK"));
    std::string unreg = server.Next();
    // The unregister is recognised by its Expires value of 0.
    EXPECT_EQ(Header(unreg, "Expires"), "0");
    server.Send(ReplyTo(unreg, "200 OK"));
    EXPECT_EQ(p.wait(10s), 0) << p.log();
    // csREGISTER appears twice, because the unregister passes through it on the way to csNONE.
    EXPECT_EQ(Steps(p.log()),
              (std::vector<std::string>{"step csREGISTER", "step csAUTH", "step csREGISTERED",
                                        "step csREGISTER", "step csNONE"}));
    // The SIP log holds every message sent and the head of every one received.
    std::string log = testsupport::ReadFile(dir.file("sip.log"));
    EXPECT_NE(log.find(reg2), std::string::npos);
    // A received message is found in the log by its status line, which the log writes after
    // "\n\r".
    EXPECT_NE(log.find("\n\rSIP/2.0 401 Unauthorized\r\n"), std::string::npos);
}

TEST(Sipcall, ARefusedLoginExitsWithOne) {
    ScriptedServer server;
    testsupport::TempDir dir;
    testsupport::Process p({Sipcall(), "--server", "127.0.0.1", "--port",
                            std::to_string(server.Port()), "--user", "1001", "--password", "x",
                            "--call", "555"},
                           dir.file("out"));
    std::string reg = server.Next(10s);
    ASSERT_NE(reg, "") << p.log();
    // A 403 ends the login as csWRONG, so the --call number is never dialed.
    server.Send(ReplyTo(reg, "403 Forbidden"));
    EXPECT_EQ(p.wait(10s), 1) << p.log();
    EXPECT_EQ(Steps(p.log()), (std::vector<std::string>{"step csREGISTER", "step csWRONG"}));
}

TEST(Sipcall, AnUnansweredCallIsCancelledAndExitsWithOne) {
    ScriptedServer server;
    testsupport::TempDir dir;
    // With --wait 1 the driver gives the ringing call up and cancels it, as the steps below show.
    testsupport::Process p({Sipcall(), "--server", "127.0.0.1", "--port",
                            std::to_string(server.Port()), "--user", "1001", "--password", "x",
                            "--call", "555", "--service-id", "svc", "--wait", "1"},
                           dir.file("out"));
    std::string reg = server.Next(10s);
    ASSERT_NE(reg, "") << p.log();
    server.Send(ReplyTo(reg, "200 OK"));
    std::string inv = server.Next();
    // The header name is looked up with a trailing space, matching the "X-ServiceID :" layout of
    // the first INVITE.
    EXPECT_EQ(Header(inv, "X-ServiceID "), "svc");
    server.Send(ReplyTo(inv, "180 Ringing", "", "", "p"));
    std::string cancel = server.Next();
    EXPECT_EQ(cancel.substr(0, 7), "CANCEL ") << cancel;
    // The 200 for the CANCEL and the 487 for the INVITE go out in one write, so the client must
    // split them and then ACK the 487.
    server.Send(ReplyTo(cancel, "200 OK") + ReplyTo(inv, "487 Request Terminated", "", "", "p"));
    EXPECT_EQ(server.Next().substr(0, 4), "ACK ");
    std::string unreg = server.Next();
    server.Send(ReplyTo(unreg, "200 OK"));
    // An unanswered call exits with 1 even though the unregister succeeds.
    EXPECT_EQ(p.wait(10s), 1) << p.log();
    EXPECT_EQ(Steps(p.log()),
              (std::vector<std::string>{"step csREGISTER", "step csREGISTERED", "step csINVITE",
                                        "step csRINGING", "step csCANCEL", "step csCANCELED",
                                        "step csREGISTER", "step csNONE"}));
}
