// Registration against sipp as the registrar over TCP: sipp checks every line it is sent and
// the credentials against the password; its exit code is the verdict.
#include "SipHarness.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace siptest;
using namespace std::chrono_literals;

namespace {

// Starts sipp on construction as a single-call TCP registrar (-t t1) on loopback at the given
// port; -m 1 ends it after one call, and -timeout 15s with -timeout_error turns a hang into a
// failing exit code. Its log and error file sit in the temporary directory, which is also its
// working directory.
struct Sipp {
    testsupport::TempDir dir;
    testsupport::Process proc;
    Sipp(std::uint16_t port, const std::string& scenario) {
        proc = testsupport::Process({"sipp", "-sf", testsupport::Fixture("sip/" + scenario), "-t",
                                     "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
                                     "-nostdin", "-timeout", "15s", "-timeout_error", "-trace_err",
                                     "-error_file", dir.file("errors.log")},
                                    dir.file("sipp.log"), {}, dir.path().string());
    }
    // Joins sipp's output with its error file, so a failed assertion shows why the scenario
    // stopped.
    std::string Report() {
        return proc.log() + "\n" + testsupport::ReadFile(dir.file("errors.log"));
    }
};

} // namespace

TEST(SippRegister, ChallengeVerifiedByTheRegistrarThenUnregister) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    std::uint16_t port = testsupport::FreePort();
    Sipp sipp(port, "register.xml");
    // sipp listens only some time after it starts; a login before that would find nothing on the
    // port.
    ASSERT_TRUE(testsupport::WaitForTcpPort(port, 5s)) << sipp.Report();
    h.Gui([&] {
        h.Sip().SetServerPort(port);
        h.Sip().Login("Tester", "127.0.0.1", "100200", "secret");
    });
    ASSERT_TRUE(h.WaitStep(csREGISTERED)) << sipp.Report();
    h.Gui([&] { h.Sip().Logout(); });
    ASSERT_TRUE(h.WaitStep(csNONE)) << sipp.Report();
    EXPECT_EQ(sipp.proc.wait(10s), 0) << sipp.Report();
    // The second csREGISTER is the unregistration that Logout sends before the step falls back to
    // csNONE.
    EXPECT_EQ(h.Events(),
              (std::vector<std::string>{"step csREGISTER", "step csAUTH", "step csREGISTERED",
                                        "open", "step csREGISTER", "step csNONE", "close"}));
}

TEST(SippRegister, AWrongPasswordFailsTheRegistrarsCheck) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    std::uint16_t port = testsupport::FreePort();
    Sipp sipp(port, "register.xml");
    ASSERT_TRUE(testsupport::WaitForTcpPort(port, 5s)) << sipp.Report();
    h.Gui([&] {
        h.Sip().SetServerPort(port);
        h.Sip().Login("Tester", "127.0.0.1", "100200", "wrong");
    });
    // The registrar refuses the credentials: the login ends as refused, not registered.
    ASSERT_TRUE(h.WaitStep(csWRONG)) << sipp.Report();
    // The scenario's credential check fails, so sipp ends with a non-zero exit code.
    EXPECT_NE(sipp.proc.wait(10s), 0) << sipp.Report();
}
