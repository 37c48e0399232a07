// Incoming calls through kamailio as registrar and proxy: the console call driver registers
// over TCP, and a sipp caller over UDP calls it through the proxy. sipp's exit code is the
// verdict on what reached the caller; the driver's steps show what the client went through.
#include "SipcallRun.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testsupport::Kamailio;
using testsupport::Sipp;
using uatest::InOrder;
using uatest::Joined;
using uatest::SipcallRun;

namespace {

struct IncomingCase {
    const char* name;
    const char* outcome; // what caller.xml does and expects
    std::vector<std::string> options;
    int driverExit;
    std::vector<std::string> steps;
};

void PrintTo(const IncomingCase& c, std::ostream* os) {
    *os << c.name;
}

class SipProxyIncoming : public testing::TestWithParam<IncomingCase> {};

} // namespace

TEST_P(SipProxyIncoming, CallThroughTheProxy) {
    if (!testsupport::HaveCommand("sipp") || !testsupport::HaveCommand("kamailio"))
        GTEST_SKIP() << "sipp or kamailio is not installed";
    const IncomingCase& c = GetParam();
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();

    SipcallRun run(proxy.port(), c.options);
    ASSERT_TRUE(proxy.registered(uatest::kUser, 10s)) << run.report() << proxy.report();
    ASSERT_TRUE(run.printed("csREGISTERED", 10s)) << run.report() << proxy.report();
    // The driver takes calls from the moment it has seen its registration confirmed, a turn
    // of its loop after it printed the step.
    std::this_thread::sleep_for(100ms);

    Sipp caller("caller.xml", {"-s", uatest::kUser, "-set", "outcome", c.outcome}, proxy.port());
    EXPECT_EQ(caller.wait(20s), 0) << run.report() << caller.report() << proxy.report();
    EXPECT_EQ(run.wait(20s), c.driverExit) << run.report() << caller.report() << proxy.report();
    EXPECT_TRUE(InOrder(run.steps(), c.steps)) << Joined(run.steps()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SipProxyIncoming,
    testing::Values(IncomingCase{"AnsweredEndedByTheCaller",
                                 "bye",
                                 {"--answer", "--talk", "10"},
                                 0,
                                 {"csRECVINVITE", "csCALLACCEPTED", "csONLINE", "csRECVBYE",
                                  "csNONE"}},
                    IncomingCase{"AnsweredEndedByTheClient",
                                 "byepeer",
                                 {"--answer", "--talk", "1"},
                                 0,
                                 {"csRECVINVITE", "csCALLACCEPTED", "csONLINE", "csSENDBYE",
                                  "csREGISTERED", "csNONE"}},
                    IncomingCase{"Refused",
                                 "refused",
                                 {"--refuse"},
                                 0,
                                 {"csRECVINVITE", "csCALLREFUSED", "csREGISTERED", "csNONE"}},
                    // The driver lets a call ring for a second before it answers; the caller hangs
                    // up within it. The call was not taken, so the run did not go as asked.
                    IncomingCase{"CancelledByTheCaller",
                                 "cancel",
                                 {"--answer"},
                                 1,
                                 {"csRECVINVITE", "csRECVCANCEL", "csNONE"}}),
    [](const auto& info) { return std::string(info.param.name); });
