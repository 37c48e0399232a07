// Outgoing calls against sipp as the SIP server: the scenario checks the numbers and
// transactions of what the client sends, and its exit code is the verdict.
#include "SipHarness.h"

#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace siptest;
using namespace std::chrono_literals;

namespace {

// The client's sent requests of one method, in order.
std::vector<std::string> SentRequests(Harness& h, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& m : h.Sent())
        if (m.rfind(method + " ", 0) == 0) out.push_back(m);
    return out;
}

std::uint32_t CSeqOf(const std::string& msg) {
    return static_cast<std::uint32_t>(std::stoul(Header(msg, "CSeq")));
}

} // namespace

// A call given up before any answer and redialled at once; the old call's answer crosses its
// CANCEL and is ended with a BYE of its own dialog. The new call's CANCEL and the ACK of its
// 487 then still carry the number of its own INVITE.
TEST(SippOutgoing, ARedialAfterACrossedHangUpKeepsItsOwnSequenceNumbers) {
    if (!testsupport::HaveCommand("sipp")) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    testsupport::Sipp sipp("server_redial.xml", {"-set", "user", "100200"},
                           testsupport::Sipp::kServer, 3);
    ASSERT_TRUE(sipp.ready(5s)) << sipp.report();
    h.Gui([&] {
        h.Sip().SetServerPort(sipp.port());
        h.Sip().SetLocal("127.0.0.1", 40000, 0);
        h.Sip().Login("Tester", "127.0.0.1", "100200", "secret");
    });
    ASSERT_TRUE(h.WaitStep(csREGISTERED)) << sipp.report();

    h.Gui([&] {
        h.Sip().Dial("2001");
        h.Sip().Cancel();
        h.Sip().Dial("2002");
    });
    ASSERT_TRUE(testsupport::PollFor([&] { return !SentRequests(h, "BYE").empty(); }, 10s))
        << sipp.report();
    ASSERT_TRUE(h.WaitStep(csRINGING)) << sipp.report();
    h.Gui([&] { h.Sip().Cancel(); });
    ASSERT_TRUE(h.WaitStep(csCANCELED)) << sipp.report();
    h.Gui([&] { h.Sip().Logout(); });
    ASSERT_TRUE(h.WaitStep(csNONE)) << sipp.report();
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.report();

    auto invites = SentRequests(h, "INVITE");
    auto byes = SentRequests(h, "BYE");
    ASSERT_EQ(invites.size(), 2u);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(Header(byes[0], "Call-ID"), Header(invites[0], "Call-ID"));
    EXPECT_EQ(CSeqOf(byes[0]), CSeqOf(invites[0]) + 1);
}
