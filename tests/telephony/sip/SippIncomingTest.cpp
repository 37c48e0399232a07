// New offers inside an incoming call at the moments where the client must not take them,
// against sipp as the SIP server that relays the call: sipp checks every answer, and its
// exit code is the verdict.
#include "SipHarness.h"

#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace siptest;
using namespace std::chrono_literals;

namespace {

// How many replies with this status the client has sent.
int Replies(Harness& h, const std::string& status) {
    auto sent = h.Sent();
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const std::string& m) {
        return m.rfind("SIP/2.0 " + status + " ", 0) == 0;
    }));
}

bool WaitReplies(Harness& h, const std::string& status, int n) {
    return testsupport::PollFor([&] { return Replies(h, status) >= n; }, 10s);
}

} // namespace

// While the call rings a re-INVITE and an UPDATE get 500 with a Retry-After; once answered,
// an UPDATE that crosses our own offer gets 491, and a hold whose last line lacks its CRLF
// is answered recvonly; after our BYE, and after its answer, offers get 481 and no new call
// comes of them. Every session is gone at the end.
TEST(SippIncoming, EveryOfferInsideTheCallGetsItsFinalAnswer) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    testsupport::Sipp sipp("server_incoming_offers.xml", {"-set", "user", "100200"});
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    h.Gui([&] {
        h.Sip().SetAccept(true);
        h.Sip().SetServerPort(sipp.port());
        h.Sip().SetLocal("127.0.0.1", 40000, 0);
        h.Sip().Login("Tester", "127.0.0.1", "100200", "secret");
    });

    ASSERT_TRUE(WaitReplies(h, "500", 2)) << sipp.report();
    h.Gui([&] {
        EXPECT_EQ(h.Sip().Step(), csRECVINVITE);
        h.Sip().AnswerCall();
    });
    ASSERT_TRUE(WaitReplies(h, "491", 1)) << sipp.report();
    ASSERT_TRUE(testsupport::PollFor(
        [&] {
            auto sent = h.Sent();
            return std::any_of(sent.begin(), sent.end(), [](const std::string& m) {
                return m.rfind("SIP/2.0 200", 0) == 0 &&
                       m.find("CSeq:6 INVITE") != std::string::npos &&
                       m.find("a=recvonly\r\n") != std::string::npos;
            });
        },
        10s))
        << sipp.report();
    h.Gui([&] {
        EXPECT_EQ(h.Sip().Step(), csONLINE);
        h.Sip().Cancel();
    });
    ASSERT_TRUE(WaitReplies(h, "481", 3)) << sipp.report();
    ASSERT_TRUE(h.WaitUntil([](TSIPClient& c) { return c.SessionCount() == 0; }));
    h.Gui([&] {
        EXPECT_EQ(h.Sip().Step(), csREGISTERED);
        h.Sip().Logout();
    });
    ASSERT_TRUE(h.WaitStep(csNONE)) << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    auto events = h.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "step csRECVINVITE"), 1);
    EXPECT_EQ(Replies(h, "500"), 2);
    EXPECT_EQ(Replies(h, "481"), 3);
}
