// The receive thread and the hand-off to the GUI thread: nothing lost under bursts, and
// closing never waits on a thread that waits for the GUI thread.
#include "SipHarness.h"

#include <gtest/gtest.h>

using namespace siptest;
using namespace std::chrono_literals;

namespace {
std::string Method(const std::string& msg) {
    return msg.substr(0, msg.find(' '));
}
} // namespace

TEST(SipThreads, NoMessageLostOverAThousandFourResponseBursts) {
    Harness h;
    h.Register();
    h.ClearEvents();
    const int calls = 1000;
    for (int i = 0; i < calls; ++i) {
        h.Gui([&] { h.Sip().Dial("555"); });
        std::string inv = h.Server.Next();
        ASSERT_EQ(Method(inv), "INVITE") << "call " << i;
        // All four answers in one write: the reads cut them wherever they fall.
        h.Server.Send(ReplyTo(inv, "100 Trying", "", "", "") +
                      ReplyTo(inv, "180 Ringing", "", "", "p") +
                      ReplyTo(inv, "183 Session Progress", "", kSDP, "p") +
                      ReplyTo(inv, "200 OK", "", kSDP, "p"));
        ASSERT_EQ(Method(h.Server.Next()), "ACK") << "call " << i;
        std::string bye = "BYE sip:100200@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bKb" +
                          std::to_string(i) + "\r\n" + "From: " + Header(inv, "To") +
                          ";tag=p\r\nTo: " + Header(inv, "From") +
                          "\r\nCall-ID: " + Header(inv, "Call-ID") +
                          "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
        h.Server.Send(bye);
        std::string ok = h.Server.Next();
        ASSERT_EQ(ok.substr(0, 14), "SIP/2.0 200 OK") << "call " << i;
    }
    const std::vector<std::string> one = {"step csINVITE", "step csTRYING", "step csRINGING",
                                          "start",         "step csONLINE", "step csRECVBYE",
                                          "stop"};
    auto events = h.Events();
    ASSERT_EQ(events.size(), one.size() * calls);
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i], one[i % one.size()]) << "event " << i;
}

TEST(SipThreads, CloseDuringABlockedReadReturnsAtOnce) {
    Harness h;
    h.Register();
    ASSERT_TRUE(h.WaitUntil([](TSIPClient& s) { return s.Receiving(); }));
    // Close returns with the thread ended, though its read was blocked; how fast it returns
    // is the benchmarks' business.
    h.Gui([&] {
        h.Sip().Close();
        EXPECT_FALSE(h.Sip().Receiving());
    });
    EXPECT_EQ(Header(h.Server.Next(), "Expires"), "0"); // it unregistered on its way
}

TEST(SipThreads, CloseWhileTheThreadWaitsForTheGuiThread) {
    Harness h;
    h.Register();
    h.Gui([&] {
        // The GUI thread is busy while a message arrives: the receive thread waits in the
        // hand-off. Closing now must not wait for it.
        h.Server.Send("OPTIONS sip:100200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1\r\n"
                      "Call-ID: o1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        std::this_thread::sleep_for(100ms);
        h.Sip().Close();
        EXPECT_FALSE(h.Sip().Receiving());
    });
    // The OPTIONS handed over too late is dropped, not answered on a closed connection.
    EXPECT_EQ(Header(h.Server.Next(), "Expires"), "0");
    EXPECT_TRUE(h.Server.Quiet(100ms));
}

TEST(SipThreads, UnregistrationClosesFromInsideTheHandOffAndLoginRestarts) {
    Harness h;
    for (int round = 0; round < 3; ++round) {
        h.Register();
        h.Gui([&] { h.Sip().Logout(); });
        h.Server.Send(ReplyTo(h.Server.Next(), "200 OK"));
        ASSERT_TRUE(h.WaitStep(csNONE)) << round;
        ASSERT_TRUE(h.WaitUntil([](TSIPClient& s) { return !s.Receiving(); })) << round;
        h.Gui([&] { EXPECT_FALSE(h.Sip().Registered()); });
    }
}

TEST(SipThreads, DestroyingTheClientWhileMessagesArrive) {
    for (int round = 0; round < 20; ++round) {
        Harness h;
        h.Register();
        std::string burst;
        for (int i = 0; i < 20; ++i)
            burst += "OPTIONS sip:100200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1\r\n"
                     "Call-ID: o" +
                     std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        h.Server.Send(burst);
        // The harness ends here, freeing the client on its GUI thread mid-burst.
    }
}
