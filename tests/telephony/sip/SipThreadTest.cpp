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
        // The first of them is being answered: the burst is on its way through the hand-off.
        ASSERT_EQ(h.Server.Next().substr(0, 14), "SIP/2.0 200 OK") << "round " << round;
        // Freeing the client on its GUI thread mid-burst ends its receive thread with it, and
        // the client leaves the server as every closing client does: with its unregistration,
        // after which nothing more goes out.
        h.Gui([&] { h.DestroyClient(); });
        std::string last;
        for (std::string msg = h.Server.Next(); !msg.empty(); msg = h.Server.Next(300ms))
            last = msg;
        EXPECT_EQ(Header(last, "Expires"), "0") << "round " << round << ": " << last;
    }
}

namespace {

// A keep-alive run against the scripted server on a clock of the test's own: each step is
// the time of one poll and what the server does just before it.
struct KeepAliveStep {
    std::uint64_t at;
    std::string serverSends; // sent, and seen by the client's reader, before the poll
    bool pingOut;            // a ping waits for its answer after the poll
    bool givenUp;            // the poll gave the connection up
};

const std::string kOptions = "OPTIONS sip:100200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP "
                             "127.0.0.1\r\nCall-ID: ka\r\nCSeq: 7 OPTIONS\r\n"
                             "Content-Length: 0\r\n\r\n";

void RunKeepAlive(const std::vector<KeepAliveStep>& steps) {
    Harness h;
    h.Register();
    TKeepAlive ka;
    for (const auto& step : steps) {
        if (!step.serverSends.empty()) {
            std::uint64_t received = 0, pongs = 0;
            h.Gui([&] {
                received = h.Sip().Received();
                pongs = h.Sip().Pongs();
            });
            h.Server.Send(step.serverSends);
            bool pong = step.serverSends == "\r\n";
            ASSERT_TRUE(h.WaitUntil([&](TSIPClient& c) {
                return c.Received() > received && (!pong || c.Pongs() > pongs);
            })) << "at "
                << step.at;
            // An OPTIONS is answered by the client on the GUI thread before the next poll.
            if (step.serverSends.rfind("OPTIONS", 0) == 0) {
                ASSERT_FALSE(h.Server.Next().empty());
            }
        }
        bool gone = false, waiting = false;
        h.Gui([&] {
            gone = ka.Poll(h.Sip(), step.at);
            waiting = ka.Waiting();
        });
        EXPECT_EQ(gone, step.givenUp) << "at " << step.at;
        EXPECT_EQ(waiting, step.pingOut) << "at " << step.at;
        if (gone) {
            EXPECT_TRUE(h.WaitUntil([](TSIPClient& c) { return !c.Receiving(); }));
            return;
        }
    }
    h.Gui([&] { EXPECT_TRUE(h.Sip().Opened()); });
}

} // namespace

// A server that never answers pings (RFC 5626 lets it) keeps its connection however long it
// stays quiet, also while it sends requests of its own; the pings go on every interval.
TEST(SipKeepAlive, ServerThatNeverAnswersKeepsItsConnection) {
    RunKeepAlive({{0, "", false, false},
                  {29999, "", false, false},
                  {30000, "", true, false},
                  {40000, "", true, false},
                  {45000, kOptions, true, false},
                  {59999, "", true, false},
                  {75000, "", true, false},
                  {600000, "", true, false}});
}

// A server that has answered a ping once is expected to answer every later one: silent for
// the answer time after a ping, it is given up, whatever else it sends meanwhile.
TEST(SipKeepAlive, ServerThatAnsweredOnceIsGivenUpWhenSilent) {
    RunKeepAlive({{0, "", false, false},
                  {30000, "", true, false},
                  {30500, "\r\n", false, false},
                  {60500, "", true, false},
                  {65000, kOptions, true, false},
                  {70499, "", true, false},
                  {70500, "", false, true}});
}

// The server's own keep-alive text is no answer to a ping.
TEST(SipKeepAlive, ServerKeepAliveTextIsNoAnswer) {
    RunKeepAlive({{0, "", false, false},
                  {30000, "", true, false},
                  {30500, std::string(kKeepAlive) + "\r\n", true, false},
                  {45000, "", true, false},
                  {200000, "", true, false}});
}

// A double CRLF is the server's own ping (RFC 5626 4.4.1), no answer to ours even while ours
// waits: the server is not taken for one that answers, so its later silence ends nothing.
TEST(SipKeepAlive, ServersOwnPingIsNoAnswer) {
    RunKeepAlive({{0, "", false, false},
                  {30000, "", true, false},
                  {30500, "\r\n\r\n", true, false},
                  {60500, "", true, false},
                  {70500, "", true, false},
                  {200000, "", true, false}});
}
