// The console call driver against sipp as the SIP server over TCP. The scenarios check the
// exact lines the client sends and the transaction each one belongs to; sipp's exit code is
// the verdict, and the driver's printed steps show what the client made of the answers.
#include "SipcallRun.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using testsupport::Sipp;
using uatest::InOrder;
using uatest::Joined;
using uatest::SipcallRun;

namespace {

const std::string kCalled = "2000";
const std::string kService = "5d1e7a90";

bool HavePeers() {
    return testsupport::HaveCommand("sipp");
}

// The response the client must give to the 407 of server_call.xml, from an outside MD5.
std::string InviteDigest(const std::string& password) {
    using testsupport::Md5Hex;
    std::string ha1 = Md5Hex(uatest::kUser + ":kalvo.test:" + password);
    std::string ha2 = Md5Hex("INVITE:sip:" + kCalled + "@127.0.0.1");
    return Md5Hex(ha1 + ":c0d3b84e576f2a91:" + ha2);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Login: the digest of a 401, with the password or with the stored HA1 in braces; a second
// challenge after the credentials ends the login as refused instead of waiting for ever.

struct LoginCase {
    const char* name;
    bool storedHa1;
    bool challengeAgain;
    int driverExit;
    std::vector<std::string> steps;
};
void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class SipServerLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(SipServerLogin, AnswersTheChallenge) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    const LoginCase& c = GetParam();
    std::vector<std::string> args{"-set", "user",     uatest::kUser,
                                  "-set", "password", uatest::kPassword};
    if (c.challengeAgain) args.insert(args.end(), {"-set", "again", "yes"});
    Sipp sipp("server_login.xml", args);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    std::string password = uatest::kPassword;
    if (c.storedHa1)
        password =
            "{" + testsupport::Md5Hex(uatest::kUser + ":kalvo.test:" + uatest::kPassword) + "}";
    SipcallRun run(sipp.port(), {}, password);

    EXPECT_EQ(run.wait(15s), c.driverExit) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_TRUE(InOrder(run.steps(), c.steps)) << Joined(run.steps()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(
    Digest, SipServerLogin,
    testing::Values(
        LoginCase{"Password",
                  false,
                  false,
                  0,
                  {"csREGISTER", "csAUTH", "csREGISTERED", "csREGISTER", "csNONE"}},
        LoginCase{"StoredHa1",
                  true,
                  false,
                  0,
                  {"csREGISTER", "csAUTH", "csREGISTERED", "csREGISTER", "csNONE"}},
        LoginCase{"SecondChallengeRefuses", false, true, 1, {"csREGISTER", "csAUTH", "csWRONG"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// An outgoing call: a 407 answered with the ACK of the challenged INVITE and a new INVITE with
// credentials; then 100, 180, 183 with a description and 200 arrive in one write, and the
// call is ended by either side.

struct CallCase {
    const char* name;
    const char* hangup; // who sends the BYE: "client" or "peer"
    const char* talk;
    std::vector<std::string> steps;
};
void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

class SipServerCall : public testing::TestWithParam<CallCase> {};

TEST_P(SipServerCall, ChallengedAnsweredAndEnded) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    const CallCase& c = GetParam();
    Sipp sipp("server_call.xml",
              {"-set", "user", uatest::kUser, "-set", "number", kCalled, "-set", "service",
               kService, "-set", "authresp", InviteDigest(uatest::kPassword), "-set", "hangup",
               c.hangup},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(),
                   {"--call", kCalled, "--service-id", kService, "--talk", c.talk, "--wait", "5"});

    EXPECT_EQ(run.wait(20s), 0) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_TRUE(InOrder(run.steps(), c.steps)) << Joined(run.steps()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(Bye, SipServerCall,
                         testing::Values(CallCase{"ByTheClient",
                                                  "client",
                                                  "1",
                                                  {"csINVITE", "csAUTH", "csTRYING", "csRINGING",
                                                   "csONLINE", "csSENDBYE", "csREGISTERED",
                                                   "csNONE"}},
                                         CallCase{"ByThePeer",
                                                  "peer",
                                                  "10",
                                                  {"csINVITE", "csAUTH", "csTRYING", "csRINGING",
                                                   "csONLINE", "csRECVBYE", "csNONE"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Credentials refused once more: that 407 is acknowledged too, and the call is given up as
// unavailable instead of waiting for ever or sending the same credentials again.
TEST(SipServerCallChallenge, RefusedAgainGivesTheCallUp) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    Sipp sipp("server_call.xml",
              {"-set", "user", uatest::kUser, "-set", "number", kCalled, "-set", "service",
               kService, "-set", "authresp", InviteDigest(uatest::kPassword), "-set", "again",
               "yes"},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(), {"--call", kCalled, "--service-id", kService, "--wait", "5"});

    EXPECT_EQ(run.wait(20s), 1) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_TRUE(InOrder(run.steps(), {"csINVITE", "csAUTH", "csUNAVAILABLE", "csNONE"}))
        << Joined(run.steps()) << run.report();
}

// ---------------------------------------------------------------------------------------------
// A hang-up while the call rings (the driver gives up after --wait seconds without an answer):
// CANCEL in the INVITE's transaction, its 200, the 487 acknowledged. When no provisional
// answer has come yet, the CANCEL waits for the first one; when the 200 crosses the CANCEL,
// the call is acknowledged and ended with BYE, so that nothing is left standing.

struct CancelCase {
    const char* name;
    std::vector<std::string> sets;
    std::vector<std::string> steps;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class SipServerCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(SipServerCancel, HangUpWhileRinging) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    const CancelCase& c = GetParam();
    std::vector<std::string> args{"-set", "user", uatest::kUser};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    Sipp sipp("server_cancel.xml", args, Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(),
                   {"--call", kCalled, "--service-id", kService, "--wait", "1", "--talk", "1"});

    // No answer came as asked, so the driver reports a failed run; it must still end.
    EXPECT_NE(run.wait(20s), -1) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_TRUE(InOrder(run.steps(), c.steps)) << Joined(run.steps()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(
    Cancel, SipServerCancel,
    testing::Values(
        CancelCase{"WhileRinging", {}, {"csRINGING", "csCANCEL", "csCANCELED", "csNONE"}},
        CancelCase{"BeforeAnyAnswer",
                   {"-set", "late", "yes"},
                   // Hung up in csINVITE: the step reads csCANCELED at once, and the CANCEL
                   // goes out later, with the first provisional answer.
                   {"csINVITE", "csCANCELED", "csNONE"}},
        CancelCase{"AnswerCrossesTheCancel", {"-set", "cross", "yes"}, {"csCANCEL", "csNONE"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Every refusal of the call is acknowledged in the INVITE's transaction, and the call ends as
// unavailable.

class SipServerRefusal : public testing::TestWithParam<const char*> {};

TEST_P(SipServerRefusal, IsAcknowledged) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    Sipp sipp("server_refuse.xml", {"-set", "user", uatest::kUser, "-set", "code", GetParam()},
              Sipp::kServer, 2);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(), {"--call", kCalled, "--service-id", kService, "--wait", "5"});

    EXPECT_NE(run.wait(20s), -1) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_TRUE(InOrder(run.steps(), {"csINVITE", "csTRYING", "csUNAVAILABLE", "csNONE"}))
        << Joined(run.steps()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(Codes, SipServerRefusal,
                         testing::Values("404", "408", "480", "486", "503", "603"),
                         [](const auto& info) { return "Status" + std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// A server that misbehaves: a login refused with a failure status ends unregistered, and the
// refusal is not answered; a response of no transaction and bytes that are no SIP message get
// no reply at all; a server that goes away mid-registration is noticed at once.

class SipServerLoginFailure : public testing::TestWithParam<const char*> {};

TEST_P(SipServerLoginFailure, EndsUnregistered) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    Sipp sipp("server_misbehave.xml", {"-set", "case", "fail", "-set", "code", GetParam()});
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(), {"--call", kCalled});

    EXPECT_EQ(run.wait(20s), 1) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    // The server ends its side then; the loss may be seen before the driver leaves.
    auto steps = run.steps();
    EXPECT_TRUE(InOrder(steps, {"csREGISTER", "csERROR"})) << Joined(steps) << run.report();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "csREGISTERED"), 0) << Joined(steps);
}

INSTANTIATE_TEST_SUITE_P(Codes, SipServerLoginFailure, testing::Values("404", "500", "503"),
                         [](const auto& info) { return "Status" + std::string(info.param); });

TEST(SipServerMisbehave, StrayResponsesAndGarbageGetNoReply) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    Sipp sipp("server_misbehave.xml", {"-set", "case", "stray"});
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    // Waits a second for a call that does not come, so the server has its say before the
    // unregistration; no call came, so the run did not go as asked.
    testsupport::TempDir dir;
    SipcallRun run(sipp.port(), {"--answer", "--wait", "1", "--sip-log", dir.file("sip.log")});

    EXPECT_EQ(run.wait(20s), 1) << run.report() << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_EQ(run.steps(),
              (std::vector<std::string>{"csREGISTER", "csREGISTERED", "csREGISTER", "csNONE"}))
        << Joined(run.steps()) << run.report();
    // sipp drops what names no call of its own; the driver's log shows all that was sent.
    std::string log = testsupport::ReadFile(dir.file("sip.log"));
    EXPECT_EQ(log.find("SIP/2.0 481"), std::string::npos) << log;
    EXPECT_NE(log.find("HELLO THERE"), std::string::npos) << log; // logged, though dropped
}

TEST(SipServerMisbehave, AServerGoneMidRegistrationIsNoticed) {
    if (!HavePeers()) GTEST_SKIP() << "sipp is not installed";
    Sipp sipp("server_misbehave.xml", {"-set", "case", "vanish"});
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();

    SipcallRun run(sipp.port(), {"--call", kCalled});

    EXPECT_EQ(sipp.wait(10s), 0) << run.report() << sipp.report();
    EXPECT_EQ(run.wait(20s), 1) << run.report() << sipp.report();
    // Told by the loss itself, not by the registration's own time limit running out.
    EXPECT_NE(run.output().find("sipcall: connection to the SIP server lost"), std::string::npos)
        << run.report();
    EXPECT_EQ(run.steps(), (std::vector<std::string>{"csREGISTER", "csNONE"}))
        << Joined(run.steps()) << run.report();
}
