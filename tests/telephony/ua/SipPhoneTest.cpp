// Calls between the console call driver and baresip, a real phone, through kamailio as a
// record-routing proxy. baresip reports on its control interface what reached it: a call it
// answered becomes established only when our ACK arrives, and it closes only on our BYE.
#include "SipcallRun.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testsupport::Baresip;
using testsupport::Kamailio;
using uatest::InOrder;
using uatest::Joined;
using uatest::SipcallRun;

namespace {

const std::string kPhone = "2000";

bool HavePeers() {
    return testsupport::HaveCommand("kamailio") && testsupport::HaveCommand("baresip");
}

// The heads of a sipcall SIP log that match: received ones follow the server's title, sent
// ones the client's; each entry's text runs to its empty line.
std::vector<std::string> LoggedHeads(const std::string& log, const std::string& start,
                                     const std::string& cseqMethod) {
    std::vector<std::string> out;
    for (auto at = log.find("\n\r" + start); at != std::string::npos;
         at = log.find("\n\r" + start, at + 2)) {
        auto end = log.find("\r\n\r\n", at);
        std::string head = log.substr(at + 2, end == std::string::npos ? end : end - at - 2);
        auto cseq = head.find("\r\nCSeq: ");
        if (cseq == std::string::npos) cseq = head.find("\r\nCSeq:");
        auto eol = head.find("\r\n", cseq + 2);
        std::string line = head.substr(cseq, eol == std::string::npos ? eol : eol - cseq);
        if (line.size() > cseqMethod.size() &&
            line.compare(line.size() - cseqMethod.size() - 1, std::string::npos,
                         " " + cseqMethod) == 0)
            out.push_back(head);
    }
    return out;
}

} // namespace

TEST(SipPhone, OutgoingCallIsAcknowledgedAndEndedAtThePhone) {
    if (!HavePeers()) GTEST_SKIP() << "kamailio or baresip is not installed";
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();
    Baresip phone(kPhone, proxy.port(), true);
    ASSERT_TRUE(phone.ready(10s)) << phone.report();
    ASSERT_TRUE(proxy.registered(kPhone, 10s)) << phone.report() << proxy.report();

    testsupport::TempDir dir;
    SipcallRun run(proxy.port(),
                   {"--call", kPhone, "--talk", "2", "--wait", "10", "--sip-log", dir.file("sip")});
    EXPECT_EQ(run.wait(30s), 0) << run.report() << phone.report() << proxy.report();

    // Established at the phone only once our ACK reached it; closed by our BYE.
    EXPECT_NE(phone.event("CALL_ESTABLISHED", 5s), "") << phone.report() << proxy.report();
    std::string closed = phone.event("CALL_CLOSED", 5s);
    EXPECT_NE(closed, "") << phone.report() << proxy.report();
    EXPECT_TRUE(InOrder(run.steps(), {"csINVITE", "csONLINE", "csSENDBYE", "csREGISTERED"}))
        << Joined(run.steps()) << run.report();
    // The phone had no reason to repeat its answer.
    std::string log = testsupport::ReadFile(dir.file("sip"));
    EXPECT_EQ(LoggedHeads(log, "SIP/2.0 200 ", "INVITE").size(), 1u) << log;
    auto byes = LoggedHeads(log, "BYE ", "BYE");
    ASSERT_EQ(byes.size(), 1u) << log;
    EXPECT_NE(byes[0].find("\r\nRoute: "), std::string::npos) << byes[0];
}

TEST(SipPhone, IncomingCallHeldAndResumedByThePhone) {
    if (!HavePeers()) GTEST_SKIP() << "kamailio or baresip is not installed";
    Kamailio proxy;
    ASSERT_TRUE(proxy.ready(10s)) << proxy.report();

    testsupport::TempDir dir;
    SipcallRun run(proxy.port(), {"--answer", "--talk", "5", "--sip-log", dir.file("sip")});
    ASSERT_TRUE(proxy.registered(uatest::kUser, 10s)) << run.report() << proxy.report();
    ASSERT_TRUE(run.printed("csREGISTERED", 10s)) << run.report() << proxy.report();
    // The driver takes calls a turn of its loop after it printed the step.
    std::this_thread::sleep_for(100ms);

    Baresip phone(kPhone, proxy.port(), false);
    ASSERT_TRUE(phone.ready(10s)) << phone.report();
    ASSERT_TRUE(phone.command("dial", "sip:" + uatest::kUser +
                                          "@127.0.0.1:" + std::to_string(proxy.port())))
        << phone.report();
    ASSERT_NE(phone.event("CALL_ESTABLISHED", 10s), "") << run.report() << phone.report();
    // Each re-INVITE is answered with a description, which the phone takes as its answer.
    for (const char* step : {"hold", "resume"}) {
        ASSERT_TRUE(phone.command(step)) << step << phone.report();
        EXPECT_NE(phone.event("CALL_REMOTE_SDP", 5s), "")
            << step << run.report() << phone.report() << proxy.report();
    }
    EXPECT_NE(phone.event("CALL_CLOSED", 15s), "") << run.report() << phone.report();
    EXPECT_EQ(run.wait(20s), 0) << run.report() << phone.report() << proxy.report();
    EXPECT_TRUE(InOrder(
        run.steps(), {"csRECVINVITE", "csCALLACCEPTED", "csONLINE", "csSENDBYE", "csREGISTERED"}))
        << Joined(run.steps()) << run.report();
    std::string log = testsupport::ReadFile(dir.file("sip"));
    EXPECT_EQ(LoggedHeads(log, "INVITE ", "INVITE").size(), 3u) << log;
    EXPECT_EQ(LoggedHeads(log, "SIP/2.0 200 OK", "INVITE").size(), 3u) << log;
}
