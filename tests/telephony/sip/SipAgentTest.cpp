// The user agent's steps and notifications, in order, against a scripted server; and the
// mended cases where the far side would otherwise be left waiting.
#include "SipHarness.h"

#include "platform/Errors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>

using namespace siptest;
using namespace std::chrono_literals;

namespace {

using Events = std::vector<std::string>;

// Returns the text up to the first CRLF, or the whole message if there is none. For example,
// "SIP/2.0 200 OK\r\n..." gives "SIP/2.0 200 OK".
std::string FirstLine(const std::string& msg) {
    return msg.substr(0, msg.find("\r\n"));
}
// Returns the text before the first space. For a request that is its method; for a response it is
// "SIP/2.0", which never equals a method name.
std::string Method(const std::string& msg) {
    return msg.substr(0, msg.find(' '));
}

// Registers, dials 555 and returns the INVITE the server received, with the events cleared.
std::string DialFromRegistered(Harness& h) {
    // Clearing after the registration makes the dial's "step csINVITE" the first event. The
    // returned INVITE is the template that ReplyTo answers.
    h.Register();
    h.ClearEvents();
    h.Gui([&] { h.Sip().Dial("555"); });
    return h.Server.Next();
}

std::string InviteFromCaller(const std::string& callId, const std::string& cseq = "1 INVITE") {
    // The length is taken from kSDP, so tests can cut or swap the body by rebuilding everything
    // from "Content-Length:" on. The To has no tag because the call has no dialog yet.
    return "INVITE sip:100200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKin\r\n"
           "From: <sip:300@127.0.0.1>;tag=c1\r\n"
           "To: <sip:100200@127.0.0.1>\r\n"
           "Call-ID: " +
           callId + "\r\nCSeq: " + cseq +
           "\r\nContent-Length: " + std::to_string(std::string(kSDP).size()) + "\r\n\r\n" + kSDP;
}

std::string CallerRequest(const std::string& method, const std::string& callId,
                          const std::string& cseq) {
    // The Via branch ends in the method, e.g. z9hG4bKBYE, so each request kind is its own
    // transaction. The To tag 3000000001 is the one these tests take as ours in the call, and the
    // User-Agent is what the CANCEL test reads back.
    return method +
           " sip:100200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK" +
           method +
           "\r\n"
           "From: <sip:300@127.0.0.1>;tag=c1\r\n"
           "To: <sip:100200@127.0.0.1>;tag=3000000001\r\n"
           "Call-ID: " +
           callId + "\r\nCSeq: " + cseq +
           "\r\nUser-Agent: caller-phone\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

TEST(SipAgent, RegistrationStepsAndOneOpen) {
    // A single registration must report each step in order and the connection opening exactly
    // once.
    Harness h;
    h.Register();
    EXPECT_EQ(h.Events(), (Events{"step csREGISTER", "step csAUTH", "step csREGISTERED", "open"}));
    h.Gui([&] { EXPECT_TRUE(h.Sip().Registered()); });
}

TEST(SipAgent, MediaStartsOnceAtTheFirstDescription) {
    // Every case ends in a 200, and the expected events list media starting exactly once, however
    // many replies carry a description.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> replies; // status, with a description
        Events want;
    } cases[] = {
        {"183 with body then 200",
         {{"183 Session Progress", true}, {"200 OK", true}},
         {"step csRINGING", "start", "step csONLINE"}},
        {"200 without any description before",
         {{"180 Ringing", false}, {"200 OK", false}},
         {"step csRINGING", "start", "step csONLINE"}},
        {"second 180 with body",
         {{"100 Trying", false}, {"180 Ringing", true}, {"180 Ringing", true}, {"200 OK", true}},
         {"step csTRYING", "step csRINGING", "start", "step csONLINE"}},
        {"180 after 183 with body",
         {{"183 Session Progress", true}, {"180 Ringing", true}, {"200 OK", false}},
         {"step csRINGING", "start", "step csONLINE"}},
        {"182 with body in any step",
         {{"182 Queued", true}, {"200 OK", true}},
         {"start", "step csONLINE"}},
    };
    // All replies of a case go out in one Send, so the agent must split several messages out of
    // one read.
    for (const auto& c : cases) {
        Harness h;
        std::string inv = DialFromRegistered(h);
        std::string burst;
        for (const auto& [status, body] : c.replies)
            burst += ReplyTo(inv, status, "", body ? kSDP : "", "peer");
        h.Server.Send(burst);
        // Only the final 200 is acknowledged. The provisional replies draw nothing, or the ACK
        // would not be the next message.
        EXPECT_EQ(Method(h.Server.Next()), "ACK") << c.name;
        Events want = {"step csINVITE"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(h.Events(), want) << c.name;
        // The description in force is kSDP if any reply carried it, else empty. For example, "180
        // Ringing" and "200 OK" without bodies leave RemoteSDP "" even though media started.
        bool described = false;
        for (const auto& r : c.replies)
            described = described || r.second;
        h.Gui([&] { EXPECT_EQ(h.Sip().RemoteSDP(), described ? kSDP : "") << c.name; });
    }
}

// Early media of 181, 182 and 184-189 start only while the call awaits its answer: after the
// hang-up the crossing final answer is only acknowledged, so media started then would never
// be stopped.
TEST(SipAgent, ProvisionalDescriptionsStartMediaOnlyWhileTheCallAwaitsItsAnswer) {
    // In the hung-up cases the CANCEL is answered before the provisional descriptions arrive, so
    // they land while the call is being ended.
    struct Case {
        const char* name;
        bool hangUp;                      // after the 180
        std::vector<const char*> replies; // each with a description
        const char* final;
        Events want; // after "step csRINGING"
    } cases[] = {
        {"181 while ringing",
         false,
         {"181 Call Is Being Forwarded"},
         "200 OK",
         {"start", "step csONLINE"}},
        {"182 after the hang-up",
         true,
         {"182 Queued"},
         "487 Request Terminated",
         {"step csCANCEL", "step csCANCELED", "stop"}},
        {"181 and 189 after the hang-up",
         true,
         {"181 Call Is Being Forwarded", "189 Whatever"},
         "487 Request Terminated",
         {"step csCANCEL", "step csCANCELED", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string inv = DialFromRegistered(h);
        h.Server.Send(ReplyTo(inv, "180 Ringing", "", "", "peer"));
        ASSERT_TRUE(h.WaitStep(csRINGING));
        if (c.hangUp) {
            h.Gui([&] { h.Sip().Cancel(); });
            std::string cancel = h.Server.Next();
            ASSERT_EQ(Method(cancel), "CANCEL");
            h.Server.Send(ReplyTo(cancel, "200 OK"));
        }
        std::string burst;
        for (const char* status : c.replies)
            burst += ReplyTo(inv, status, "", kSDP, "peer");
        // The final answer carries kSDP only when nobody hung up; the 487 has no body.
        h.Server.Send(burst + ReplyTo(inv, c.final, "", c.hangUp ? "" : kSDP, "peer"));
        // Even the 487 of a cancelled call must be acknowledged.
        EXPECT_EQ(Method(h.Server.Next()), "ACK");
        Events want = {"step csINVITE", "step csRINGING"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(h.Events(), want);
    }
}

// An established call hears nothing from a late provisional answer either.
TEST(SipAgent, AProvisionalDescriptionAfterTheAnswerStartsNothing) {
    // The 200 has no body, so media start with no description in force; the 182 after it must then
    // change neither the events nor RemoteSDP.
    Harness h;
    std::string inv = DialFromRegistered(h);
    h.Server.Send(ReplyTo(inv, "200 OK", "", "", "peer"));
    EXPECT_EQ(Method(h.Server.Next()), "ACK");
    h.Server.Send(ReplyTo(inv, "182 Queued", "", kSDP, "peer"));
    // A provisional reply is never acknowledged, so the agent must stay silent.
    EXPECT_TRUE(h.Server.Quiet(100ms));
    EXPECT_EQ(h.Events(), (Events{"step csINVITE", "start", "step csONLINE"}));
    h.Gui([&] { EXPECT_EQ(h.Sip().RemoteSDP(), ""); });
}

TEST(SipAgent, AnySuccessOfTheInviteEstablishesTheCallWithItsDescription) {
    // A description other than kSDP, used to see whether a 200's own body replaces the 183's.
    const std::string moved = "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
                              "127.0.0.1\r\nt=0 0\r\nm=audio 40050 RTP/AVP 3\r\n";
    struct Case {
        const char* name;
        const char* early; // a 183 with our kSDP first, or none
        const char* final;
        std::string body;
        Events want;
    } cases[] = {
        {"202", nullptr, "202 Accepted", kSDP, {"start", "step csONLINE"}},
        {"299 after 180",
         "180 Ringing",
         "299 Whatever",
         kSDP,
         {"step csRINGING", "start", "step csONLINE"}},
        {"200 with another description than the 183's",
         "183 Session Progress",
         "200 OK",
         moved,
         {"step csRINGING", "start", "step csONLINE", "renegotiate"}},
        {"200 without one after the 183's",
         "183 Session Progress",
         "200 OK",
         "",
         {"step csRINGING", "start", "step csONLINE"}},
    };
    // In every case the expected events include exactly one "start"; "renegotiate" follows only
    // when the 200 brings a description that differs from the 183's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string inv = DialFromRegistered(h);
        std::string burst;
        if (c.early) burst += ReplyTo(inv, c.early, "", kSDP, "peer");
        burst += ReplyTo(inv, c.final, "", c.body, "peer");
        h.Server.Send(burst);
        std::string ack = h.Server.Next();
        EXPECT_EQ(Method(ack), "ACK");
        std::string cseq = Header(inv, "CSeq");
        // The ACK takes the INVITE's CSeq number with method ACK, e.g. "3 INVITE" gives "3 ACK".
        EXPECT_EQ(Header(ack, "CSeq"), cseq.substr(0, cseq.find(' ')) + " ACK");
        // A repeated success gets the same ACK again.
        h.Server.Send(ReplyTo(inv, c.final, "", c.body, "peer"));
        EXPECT_EQ(h.Server.Next(), ack);
        Events want = {"step csINVITE"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(h.Events(), want);
        h.Gui([&] {
            EXPECT_EQ(h.Sip().Step(), csONLINE);
            // When the final answer has no body, the 183's kSDP stays in force.
            EXPECT_EQ(h.Sip().RemoteSDP(), c.body.empty() ? std::string(kSDP) : c.body);
        });
        // Once online, Cancel ends the call with a BYE.
        h.Gui([&] { h.Sip().Cancel(); });
        EXPECT_EQ(Method(h.Server.Next()), "BYE");
    }
}

TEST(SipAgent, EveryFinalRefusalOfAnInviteIsAcknowledged) {
    // Most refusals go to csUNAVAILABLE, and the hook below turns that into csREGISTERED. 500 ends
    // in csERROR and 487 in csCANCELED; both stop the media.
    struct Case {
        const char* status;
        Events want;
    } cases[] = {
        {"404 Not Found", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"408 Request Timeout", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"480 Temporarily Unavailable", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"486 Busy Here", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"488 Not Acceptable Here", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"503 Service Unavailable", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"603 Decline", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"403 Forbidden", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"500 Server Internal Error", {"step csERROR", "stop"}},
        // Ended on the way although we sent no CANCEL: the attempt is over all the same.
        {"487 Request Terminated", {"step csCANCELED", "stop"}},
        // Statuses without a meaning of their own end the attempt like the refusals.
        {"415 Unsupported Media Type", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"502 Bad Gateway", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"600 Busy Everywhere", {"step csUNAVAILABLE", "step csREGISTERED"}},
        {"302 Moved Temporarily", {"step csUNAVAILABLE", "step csREGISTERED"}},
    };
    for (const auto& c : cases) {
        Harness h;
        std::string inv = DialFromRegistered(h);
        // A 180 first puts the refusal after a provisional reply, as in a real ringing call.
        h.Server.Send(ReplyTo(inv, "180 Ringing"));
        ASSERT_TRUE(h.WaitStep(csRINGING)) << c.status;
        // As the main window does, a refusal falls back at once to the registered state.
        h.Gui([&] {
            // prev is captured by value, so the harness still records every event before Cancel
            // runs; assigning without it would make the new handler call itself.
            h.Sip().OnStep = [&h, prev = h.Sip().OnStep](TSIPClient& s) {
                prev(s);
                if (s.Step() == csUNAVAILABLE) h.Sip().Cancel();
            };
        });
        // From here the events hold only what the refusal caused.
        h.ClearEvents();
        h.Server.Send(ReplyTo(inv, c.status, "User-Agent: far-phone\r\n"));
        std::string ack = h.Server.Next();
        // The ACK of a refusal goes to the INVITE's own request URI with the INVITE's CSeq number,
        // and its To holds the refusal's tag, srv1 in these replies.
        EXPECT_EQ(FirstLine(ack), "ACK sip:555@127.0.0.1 SIP/2.0") << c.status;
        EXPECT_EQ(Header(ack, "CSeq"), "3 ACK") << c.status;
        EXPECT_EQ(Header(ack, "To"), "<sip:555@127.0.0.1>;tag=srv1") << c.status;
        // A second ACK, or a BYE from the fallback, would break the silence.
        EXPECT_TRUE(h.Server.Quiet(50ms)) << c.status; // exactly one ACK
        EXPECT_EQ(h.Events(), c.want) << c.status;
    }
    // The far side's User-Agent is kept for a refusal that names one.
    Harness h;
    // A second harness answers straight with 486, with no 180 before it.
    std::string inv = DialFromRegistered(h);
    h.Server.Send(ReplyTo(inv, "486 Busy Here", "User-Agent: far-phone\r\n"));
    ASSERT_TRUE(h.WaitStep(csUNAVAILABLE));
    h.Gui([&] { EXPECT_EQ(h.Sip().UserAgent(), "far-phone"); });
}

TEST(SipAgent, RefusedRegistrationIsNotAcknowledged) {
    // A refused REGISTER has no ACK, unlike an INVITE. ErrMsg keeps the status line without
    // "SIP/2.0 ".
    Harness h;
    h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "secret"); });
    std::string reg = h.Server.Next();
    h.Server.Send(ReplyTo(reg, "403 Forbidden"));
    ASSERT_TRUE(h.WaitStep(csWRONG));
    EXPECT_TRUE(h.Server.Quiet(100ms));
    EXPECT_EQ(h.Events(), (Events{"step csREGISTER", "step csWRONG", "stop"}));
    h.Gui([&] { EXPECT_EQ(h.Sip().ErrMsg(), "403 Forbidden"); });
}

TEST(SipAgent, ASecondChallengeEndsTheAttempt) {
    {
        // The first 401 draws a REGISTER with credentials; a second 401 to that one must end in
        // csWRONG with no third try.
        Harness h;
        h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "wrong"); });
        const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
        h.Server.Send(ReplyTo(h.Server.Next(), "401 Unauthorized", challenge));
        h.Server.Send(ReplyTo(h.Server.Next(), "401 Unauthorized", challenge));
        ASSERT_TRUE(h.WaitStep(csWRONG));
        EXPECT_TRUE(h.Server.Quiet(100ms));
        EXPECT_EQ(h.Events(), (Events{"step csREGISTER", "step csAUTH", "step csWRONG", "stop"}));
    }
    {
        // On the INVITE side a 407 is acknowledged and the INVITE goes out again with credentials.
        // A second 407 ends the attempt even with a 100 between them.
        Harness h;
        std::string inv = DialFromRegistered(h);
        const std::string challenge = "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
        h.Server.Send(ReplyTo(inv, "407 Proxy Authentication Required", challenge));
        EXPECT_EQ(Method(h.Server.Next()), "ACK");
        std::string inv2 = h.Server.Next();
        ASSERT_EQ(Method(inv2), "INVITE");
        // A 100 in between used to let the same credentials go out again and again.
        h.Server.Send(ReplyTo(inv2, "100 Trying") +
                      ReplyTo(inv2, "407 Proxy Authentication Required", challenge));
        std::string ack = h.Server.Next();
        EXPECT_EQ(Method(ack), "ACK");
        // "4 ACK" shows that it is the retried INVITE, CSeq 4, being acknowledged, one above the
        // first INVITE's 3.
        EXPECT_EQ(Header(ack, "CSeq"), "4 ACK");
        EXPECT_TRUE(h.Server.Quiet(100ms));
        EXPECT_EQ(h.Events(),
                  (Events{"step csINVITE", "step csAUTH", "step csTRYING", "step csUNAVAILABLE"}));
    }
}

TEST(SipAgent, HangUpBeforeAnyReplySendsTheCancelAtTheFirstOne) {
    // In both cases the INVITE is hung up before any reply arrives. The CANCEL then waits for the
    // first provisional reply and goes out with the INVITE's Via and CSeq number.
    struct Case {
        const char* name;
        const char* final;
        std::vector<std::string> sentAfter; // after the CANCEL
    } cases[] = {
        {"ended with 487", "487 Request Terminated", {"ACK"}},
        {"answer crossed the CANCEL", "200 OK", {"ACK", "BYE"}},
    };
    for (const auto& c : cases) {
        Harness h;
        std::string inv = DialFromRegistered(h);
        h.Gui([&] { h.Sip().Cancel(); });
        // A CANCEL may only follow a provisional reply, so nothing goes out yet.
        EXPECT_TRUE(h.Server.Quiet(100ms)) << c.name; // no CANCEL before a provisional reply
        h.Server.Send(ReplyTo(inv, "100 Trying", "", "", ""));
        std::string cancel = h.Server.Next();
        EXPECT_EQ(FirstLine(cancel), "CANCEL sip:555@127.0.0.1 SIP/2.0") << c.name;
        EXPECT_EQ(Header(cancel, "CSeq"), "3 CANCEL") << c.name;
        EXPECT_EQ(Header(cancel, "Via"), Header(inv, "Via")) << c.name;
        // The CANCEL's 200 and the INVITE's final answer come together. A 487 draws only the ACK;
        // a crossing 200 draws an ACK and then a BYE, both to the peer's tag.
        h.Server.Send(ReplyTo(cancel, "200 OK") + ReplyTo(inv, c.final, "", "", "peer"));
        for (const auto& m : c.sentAfter) {
            std::string got = h.Server.Next();
            EXPECT_EQ(Method(got), m) << c.name;
            EXPECT_EQ(Header(got, "To"), "<sip:555@127.0.0.1>;tag=peer") << c.name;
        }
        EXPECT_TRUE(h.Server.Quiet(100ms)) << c.name;
        // No csCANCEL step appears here, unlike a hang-up after a 180: the events go straight from
        // csINVITE to csCANCELED.
        EXPECT_EQ(h.Events(), (Events{"step csINVITE", "step csCANCELED", "stop"})) << c.name;
    }
}

TEST(SipAgent, AnAnswerCrossingTheCancelIsEndedWithBye) {
    // The 200 for the INVITE arrives ahead of the CANCEL's own 200. The call must still be ended,
    // with an ACK in the INVITE's CSeq 3 and a BYE in the next number, 4.
    Harness h;
    std::string inv = DialFromRegistered(h);
    h.Server.Send(ReplyTo(inv, "180 Ringing", "", "", "peer"));
    ASSERT_TRUE(h.WaitStep(csRINGING));
    h.Gui([&] { h.Sip().Cancel(); });
    std::string cancel = h.Server.Next();
    ASSERT_EQ(Method(cancel), "CANCEL");
    h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer") + ReplyTo(cancel, "200 OK"));
    std::string ack = h.Server.Next(), bye = h.Server.Next();
    EXPECT_EQ(Method(ack), "ACK");
    EXPECT_EQ(Header(ack, "CSeq"), "3 ACK");
    EXPECT_EQ(Method(bye), "BYE");
    EXPECT_EQ(Header(bye, "CSeq"), "4 BYE");
    EXPECT_EQ(Header(bye, "To"), "<sip:555@127.0.0.1>;tag=peer");
    h.Server.Send(ReplyTo(bye, "200 OK"));
    EXPECT_TRUE(h.Server.Quiet(100ms));
    EXPECT_EQ(h.Events(), (Events{"step csINVITE", "step csRINGING", "step csCANCEL",
                                  "step csCANCELED", "stop"}));
    // Dialling works again afterwards.
    h.Gui([&] { h.Sip().Dial("556"); });
    // After the crossing call is closed, the agent is idle enough for a new INVITE.
    EXPECT_EQ(Method(h.Server.Next()), "INVITE");
}

TEST(SipAgent, DialOnlyFromAnIdleStepAndCallInfoIsReadyAtTheInviteStep) {
    // A dial while csREGISTER is still waiting for its answer sends nothing.
    Harness h;
    h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "secret"); });
    std::string reg = h.Server.Next();
    h.Gui([&] { h.Sip().Dial("555"); }); // in csREGISTER: nothing
    EXPECT_TRUE(h.Server.Quiet(100ms));
    h.Server.Send(ReplyTo(reg, "200 OK"));
    ASSERT_TRUE(h.WaitStep(csREGISTERED));
    std::string seen;
    h.Gui([&] {
        // This handler replaces the harness's recorder, so no events are kept after it; it only
        // reads CallInfo at the csINVITE step.
        h.Sip().OnStep = [&](TSIPClient& s) {
            if (s.Step() == csINVITE) seen = s.CallInfo();
        };
        h.Sip().Dial("555");
    });
    std::string inv = h.Server.Next();
    // The value read at the csINVITE step is the one the INVITE carries in Call-Info, 32
    // characters long.
    EXPECT_EQ(seen, Header(inv, "Call-Info"));
    EXPECT_EQ(seen.size(), 32u);
    h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP));
    EXPECT_EQ(Method(h.Server.Next()), "ACK");
    ASSERT_TRUE(h.WaitStep(csONLINE));
    // Dialling while online sends nothing either.
    h.Gui([&] { h.Sip().Dial("777"); }); // in csONLINE: nothing
    EXPECT_TRUE(h.Server.Quiet(100ms));
}

TEST(SipAgent, OptionsDuringACallLeavesTheMessageInHand) {
    // An OPTIONS from another Call-ID arrives while our INVITE rings. The agent answers it but
    // must not lose the call's own message or step.
    Harness h;
    std::string inv = DialFromRegistered(h);
    h.Server.Send(ReplyTo(inv, "180 Ringing"));
    ASSERT_TRUE(h.WaitStep(csRINGING));
    std::string head;
    h.Gui([&] { head = h.Sip().Head(); });
    h.Server.Send("OPTIONS sip:100200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1\r\n"
                  "Call-ID: o1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    std::string ok = h.Server.Next();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    // The agent writes its Call-ID header with no space after the colon.
    EXPECT_NE(ok.find("Call-ID:o1\r\n"), std::string::npos);
    h.Gui([&] {
        EXPECT_EQ(h.Sip().Head(), head);
        EXPECT_EQ(h.Sip().Step(), csRINGING);
    });
}

TEST(SipAgent, ASecondLoginUnregistersAndStartsANewConnection) {
    // A Login while registered first unregisters with Expires 0 on the old connection. It then
    // opens a second connection and registers there under a new Call-ID with Expires 3600.
    Harness h;
    h.Register();
    std::string firstCallId;
    h.Gui([&] { firstCallId = h.Sip().Head(); });
    h.ClearEvents();
    h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "secret"); });
    std::string unreg = h.Server.Next();
    EXPECT_EQ(Header(unreg, "Expires"), "0");
    std::string reg = h.Server.Next();
    EXPECT_EQ(Header(reg, "Expires"), "3600");
    EXPECT_NE(Header(reg, "Call-ID"), Header(unreg, "Call-ID"));
    EXPECT_EQ(h.Server.Connections(), 2);
    // The owner hears of the closing before the unregistration goes out on the old connection.
    EXPECT_EQ(h.Events(), (Events{"close", "step csREGISTER", "step csREGISTER"}));
    h.Server.Send(ReplyTo(reg, "200 OK"));
    EXPECT_TRUE(h.WaitStep(csREGISTERED));
}

TEST(SipAgent, IncomingCallSteps) {
    // Each case starts from an incoming INVITE that was answered 180, then does one act and lists
    // the status lines the caller must see. sessionsLeft checks that ended sessions are freed;
    // only a BYE while ringing leaves one.
    struct Case {
        const char* name;
        std::function<void(Harness&)> act;
        std::vector<std::string> replies; // status lines the caller receives after the 180
        Events want;
        std::size_t sessionsLeft; // ended sessions are freed
    } cases[] = {
        {"answered, then the caller hangs up",
         [](Harness& h) {
             h.Gui([&] { h.Sip().AnswerCall(); });
             EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 200 OK");
             h.Server.Send(CallerRequest("ACK", "in1", "1 ACK"));
             h.Server.Send(CallerRequest("BYE", "in1", "2 BYE"));
         },
         {"SIP/2.0 200 OK"},
         {"step csCALLACCEPTED", "step csONLINE", "step csRECVBYE", "stop"},
         0},
        {"answered, then we hang up",
         [](Harness& h) {
             h.Gui([&] { h.Sip().AnswerCall(); });
             EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 200 OK");
             h.Gui([&] { h.Sip().Cancel(); });
             std::string bye = h.Server.Next();
             EXPECT_EQ(FirstLine(bye), "BYE sip:300@127.0.0.1 SIP/2.0");
             h.Server.Send(ReplyTo(bye, "200 OK", "", "", ""));
         },
         {},
         {"step csCALLACCEPTED", "step csONLINE", "step csSENDBYE", "stop", "step csREGISTERED"},
         0},
        {"refused",
         [](Harness& h) { h.Gui([&] { h.Sip().RefuseCall(); }); },
         {"SIP/2.0 480 Temporarily Unavailable"},
         {"step csCALLREFUSED", "step csREGISTERED"},
         0},
        {"cancelled by the caller",
         [](Harness& h) { h.Server.Send(CallerRequest("CANCEL", "in1", "1 CANCEL")); },
         {"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"},
         {"step csRECVCANCEL", "stop"},
         0},
        {"hung up while ringing",
         [](Harness& h) { h.Gui([&] { h.Sip().Cancel(); }); },
         {"SIP/2.0 480 Temporarily Unavailable"},
         {"stop", "step csREGISTERED"},
         0},
        {"a BYE while ringing changes nothing",
         [](Harness& h) { h.Server.Send(CallerRequest("BYE", "in1", "2 BYE")); },
         {"SIP/2.0 200 OK"},
         {},
         1},
    };
    // Accepting must be on; otherwise the INVITE draws no reply at all, as
    // IncomingCallsAreTakenOnlyWhenAcceptedAndIdle shows.
    for (const auto& c : cases) {
        Harness h;
        h.Register();
        h.Gui([&] { h.Sip().SetAccept(true); });
        h.ClearEvents();
        h.Server.Send(InviteFromCaller("in1"));
        EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 180 RINGING") << c.name;
        ASSERT_TRUE(h.WaitStep(csRECVINVITE)) << c.name;
        h.ClearEvents();
        // The events are cleared again after the ringing, so want lists only what the act caused.
        c.act(h);
        for (const auto& r : c.replies) {
            std::string got = h.Server.Next();
            EXPECT_EQ(FirstLine(got), r) << c.name;
            // A 487 answers the INVITE, not the CANCEL, so it carries the INVITE's CSeq.
            if (r.find("487") != std::string::npos) {
                EXPECT_EQ(Header(got, "CSeq"), "1 INVITE") << c.name;
            }
        }
        EXPECT_TRUE(h.Server.Quiet(100ms)) << c.name;
        EXPECT_EQ(h.Events(), c.want) << c.name;
        h.Gui([&] { EXPECT_EQ(h.Sip().SessionCount(), c.sessionsLeft) << c.name; });
    }
}

TEST(SipAgent, CallerCancelMarksTheCallMissed) {
    // A caller's CANCEL of a ringing call sets the call type to missed and keeps the User-Agent
    // that CallerRequest puts on the CANCEL.
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Server.Send(InviteFromCaller("in9"));
    h.Server.Next();
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Server.Send(CallerRequest("CANCEL", "in9", "1 CANCEL"));
    ASSERT_TRUE(h.WaitStep(csRECVCANCEL));
    h.Gui([&] {
        EXPECT_EQ(h.Sip().CallType(), ctMISSED);
        EXPECT_EQ(h.Sip().UserAgent(), "caller-phone");
    });
    // The caller's ACK of the 487 gets no reply of any kind.
    h.Server.Next();
    h.Server.Next();
    h.Server.Send(CallerRequest("ACK", "in9", "1 ACK"));
    EXPECT_TRUE(h.Server.Quiet(100ms));
}

TEST(SipAgent, IncomingCallsAreTakenOnlyWhenAcceptedAndIdle) {
    // Two INVITEs draw no reply at all: one while calls are not accepted, and a second one while
    // the first still rings.
    Harness h;
    h.Register();
    h.Server.Send(InviteFromCaller("x1")); // not accepting
    EXPECT_TRUE(h.Server.Quiet(100ms));
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Server.Send(InviteFromCaller("x2"));
    EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 180 RINGING");
    h.Server.Send(InviteFromCaller("x3")); // busy with the first
    EXPECT_TRUE(h.Server.Quiet(100ms));
}

TEST(SipAgent, ADeadConnectionEndsTheReceiveLoop) {
    Harness h;
    h.Register();
    // The server side closes the connection under a registered agent.
    h.Server.Hangup();
    // The loop has ended rather than spin on the dead connection.
    ASSERT_TRUE(h.WaitUntil([](TSIPClient& s) { return !s.Receiving(); }));
    // The next login starts cleanly.
    h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "secret"); });
    std::string reg = h.Server.Next();
    ASSERT_NE(reg, "");
    h.Server.Send(ReplyTo(reg, "200 OK"));
    EXPECT_TRUE(h.WaitStep(csREGISTERED));
}

// Each row puts a different From into the INVITE: what Caller shows, and where our BYE goes once
// we hang up. A display name stays in Caller, while the tag and URI parameters such as transport
// are left out.
TEST(SipAgent, CallerTextAndByeTargetFromTheInvitesFrom) {
    struct Case {
        const char* from;
        const char* caller;
        const char* byeLine;
    } cases[] = {
        {"\"Ivan\" <sip:300@127.0.0.1>;tag=c1", "\"Ivan\" <sip:300@127.0.0.1>",
         "BYE sip:300@127.0.0.1 SIP/2.0"},
        {"<sip:301@127.0.0.1;transport=tcp>;tag=c1", "<sip:301@127.0.0.1>",
         "BYE sip:301@127.0.0.1 SIP/2.0"},
        {"<sip:302@127.0.0.1>", "<sip:302@127.0.0.1>\r\n>", "BYE sip:302@127.0.0.1 SIP/2.0"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.Register();
        h.Gui([&] { h.Sip().SetAccept(true); });
        std::string inv = InviteFromCaller("cf");
        inv.replace(inv.find("<sip:300@127.0.0.1>;tag=c1"),
                    std::string("<sip:300@127.0.0.1>;tag=c1").size(), c.from);
        h.Server.Send(inv);
        EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 180 RINGING") << c.from;
        ASSERT_TRUE(h.WaitStep(csRECVINVITE)) << c.from;
        h.Gui([&] {
            EXPECT_EQ(h.Sip().Caller(), c.caller) << c.from;
            h.Sip().AnswerCall();
        });
        h.Server.Next();
        h.Gui([&] { h.Sip().Cancel(); });
        EXPECT_EQ(FirstLine(h.Server.Next()), c.byeLine) << c.from;
    }
}

TEST(SipAgent, AFailedRegistrationEndsTheLoginUnregistered) {
    // A failed REGISTER with any of these statuses ends in csERROR. The hook below is the one the
    // main window adds, yet no csUNAVAILABLE step appears.
    for (const char* status : {"404 Not Found", "480 Temporarily Unavailable", "500 Server Error",
                               "503 Service Unavailable", "302 Moved Temporarily"}) {
        Harness h;
        h.Gui([&] {
            // As the main window does: an unavailable far side falls back to idle.
            h.Sip().OnStep = [&h, prev = h.Sip().OnStep](TSIPClient& s) {
                prev(s);
                if (s.Step() == csUNAVAILABLE) h.Sip().Cancel();
            };
            h.Sip().Login("Tester", "127.0.0.1", "100200", "secret");
        });
        h.Server.Send(ReplyTo(h.Server.Next(), status));
        ASSERT_TRUE(h.WaitStep(csERROR)) << status;
        EXPECT_TRUE(h.Server.Quiet(100ms)) << status; // a REGISTER is never acknowledged
        EXPECT_EQ(h.Events(), (Events{"step csREGISTER", "step csERROR", "stop"})) << status;
        h.Gui([&] {
            EXPECT_FALSE(h.Sip().Registered()) << status;
            // ErrMsg is the status as sent, without "SIP/2.0 ".
            EXPECT_EQ(h.Sip().ErrMsg(), status);
            // A login that failed gives no registered state to dial from, so the check after this
            // expects silence.
            h.Sip().Dial("555"); // not from a failed login
        });
        EXPECT_TRUE(h.Server.Quiet(50ms)) << status;
    }
}

TEST(SipAgent, ARepeatedAnswerGetsTheSameAckAndNeverAnswersTheBye) {
    // One 200 is sent four times, then again while our BYE waits and once more after the call.
    // Each time it must draw the first ACK unchanged, and it must never answer or end anything.
    Harness h;
    std::string inv = DialFromRegistered(h);
    const std::string ok = ReplyTo(inv, "200 OK", "", kSDP, "peer");
    h.Server.Send(ok);
    std::string ack = h.Server.Next();
    ASSERT_EQ(Method(ack), "ACK");
    for (int i = 0; i < 3; ++i) {
        h.Server.Send(ok);
        EXPECT_EQ(h.Server.Next(), ack) << "repeat " << i;
    }
    h.Gui([&] { h.Sip().Cancel(); });
    std::string bye = h.Server.Next();
    ASSERT_EQ(Method(bye), "BYE");
    // While the BYE waits, the INVITE's 200 is acknowledged again and ends nothing.
    h.Server.Send(ok);
    EXPECT_EQ(h.Server.Next(), ack);
    // The step stays csSENDBYE, so the repeated 200 did not end the call early.
    h.Gui([&] { EXPECT_EQ(h.Sip().Step(), csSENDBYE); });
    h.Server.Send(ReplyTo(bye, "200 OK"));
    ASSERT_TRUE(h.WaitStep(csREGISTERED));
    h.Server.Send(ok); // and also after the call
    EXPECT_EQ(h.Server.Next(), ack);
    EXPECT_EQ(h.Events(), (Events{"step csINVITE", "start", "step csONLINE", "step csSENDBYE",
                                  "stop", "step csREGISTERED"}));
}

TEST(SipAgent, AnyFinalAnswerToOurByeEndsTheCall) {
    // Each status is tried twice: once on a call we made and once on a call we answered. Both must
    // end and go back to csREGISTERED.
    for (const char* status : {"481 Call/Transaction Does Not Exist", "408 Request Timeout"}) {
        {
            Harness h;
            std::string inv = DialFromRegistered(h);
            h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer"));
            h.Server.Next(); // ACK
            ASSERT_TRUE(h.WaitStep(csONLINE)) << status;
            h.Gui([&] { h.Sip().Cancel(); });
            h.Server.Send(ReplyTo(h.Server.Next(), status));
            ASSERT_TRUE(h.WaitStep(csREGISTERED)) << status;
            EXPECT_EQ(h.Events(), (Events{"step csINVITE", "start", "step csONLINE",
                                          "step csSENDBYE", "stop", "step csREGISTERED"}))
                << status;
        }
        {
            Harness h;
            h.Register();
            h.Gui([&] { h.Sip().SetAccept(true); });
            h.Server.Send(InviteFromCaller("in4"));
            h.Server.Next(); // 180
            ASSERT_TRUE(h.WaitStep(csRECVINVITE)) << status;
            h.Gui([&] { h.Sip().AnswerCall(); });
            h.Server.Next(); // 200
            h.Gui([&] { h.Sip().Cancel(); });
            h.Server.Send(ReplyTo(h.Server.Next(), status, "", "", ""));
            ASSERT_TRUE(h.WaitStep(csREGISTERED)) << status;
            // The ended incoming call's session is freed even though the BYE was refused.
            h.Gui([&] { EXPECT_EQ(h.Sip().SessionCount(), 0u) << status; });
        }
    }
}

TEST(SipAgent, HangingUpWhileItRingsLetsTheNextCallInAndTheUserDial) {
    // Hanging up an incoming call while it rings answers it 480 and goes back to csREGISTERED.
    // That lets a second INVITE ring, and after refusing that one the user can dial out.
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Server.Send(InviteFromCaller("r1"));
    h.Server.Next(); // 180
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] { h.Sip().Cancel(); });
    EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 480 Temporarily Unavailable");
    ASSERT_TRUE(h.WaitStep(csREGISTERED));
    h.Server.Send(InviteFromCaller("r2"));
    std::string ring = h.Server.Next();
    EXPECT_EQ(FirstLine(ring), "SIP/2.0 180 RINGING");
    // The 180 answers the second INVITE, not the first call.
    EXPECT_EQ(Header(ring, "Call-ID"), "r2");
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] { h.Sip().RefuseCall(); });
    h.Server.Next(); // 480
    h.Gui([&] { h.Sip().Dial("555"); });
    EXPECT_EQ(Method(h.Server.Next()), "INVITE");
}

namespace {

// A peer's description of its audio at Port in the given codecs, with any further lines.
std::string PeerSDP(int port, const std::string& formats, const std::string& session = "",
                    const std::string& media = "") {
    // session lines go before t= and media lines after m=. For example, PeerSDP(40000, "3", "",
    // "a=sendonly\r\n") ends in "m=audio 40000 RTP/AVP 3\r\na=sendonly\r\n".
    return "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n" + session +
           "t=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + formats + "\r\n" + media;
}

std::string Body(const std::string& msg) {
    // Returns what follows the first blank line, or "" when there is none.
    std::size_t at = msg.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : msg.substr(at + 4);
}

// The version of the o= line of a description.
std::string OriginVersion(const std::string& sdp) {
    std::size_t o = sdp.find("o=");
    if (o == std::string::npos) return {};
    std::string line = sdp.substr(o, sdp.find("\r\n", o) - o);
    std::size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    return line.substr(b + 1, c - b - 1);
}

// One request of the peer inside the call; an empty body sends none.
std::string PeerRequest(const std::string& method, const std::string& callId,
                        const std::string& from, const std::string& to, int cseq,
                        const std::string& sdp) {
    // An ACK carries the CSeq number of the INVITE it acknowledges. Content-Type is added only
    // with a body, so a bodiless request has just Content-Length: 0. The branch, e.g.
    // z9hG4bKre11INVITE, differs for each number and method.
    std::string cseqMethod = method == "ACK" ? "INVITE" : method;
    return method + " sip:100200@127.0.0.1 SIP/2.0\r\n" +
           "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKre" + std::to_string(cseq) + method +
           "\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + callId +
           "\r\nCSeq: " + std::to_string(cseq) + " " + (method == "ACK" ? "ACK" : method) +
           (sdp.empty() ? std::string() : "\r\nContent-Type: application/sdp") +
           "\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// One row of ExpectOffersApplied's table: an offer, and what the agent's answer and state must be
// after it.
struct OfferStep {
    const char* name;
    const char* method;
    std::string sdp;
    const char* status;                 // the first line of our answer
    std::optional<TDirection> answered; // our answer's direction; none: no description
    std::uint16_t answeredPort;         // the port our answer announces
    int versionRise;                    // how much our o= version rose
    bool taken;                         // the peer's description is the one in force now
};

// Offers in one call, one after the other: each is answered as RFC 3264 asks, and only an
// accepted one changes the description in force.
void ExpectOffersApplied(Harness& h, const std::string& callId, const std::string& from,
                         const std::string& to, const std::string& ours) {
    // Payload type 3 is GSM among the standard RTP static types.
    const std::string gsm = "3";
    const OfferStep steps[] = {
        {"hold", "INVITE", PeerSDP(40000, gsm, "", "a=sendonly\r\n"), "SIP/2.0 200 OK",
         TDirection::RecvOnly, 15654, 1, true},
        {"hold again", "INVITE", PeerSDP(40000, gsm, "", "a=sendonly\r\n"), "SIP/2.0 200 OK",
         TDirection::RecvOnly, 15654, 0, true},
        {"resume", "INVITE", PeerSDP(40000, gsm, "", "a=sendrecv\r\n"), "SIP/2.0 200 OK",
         TDirection::SendRecv, 15654, 1, true},
        {"session-level recvonly", "UPDATE", PeerSDP(40000, gsm, "a=recvonly\r\n"),
         "SIP/2.0 200 OK", TDirection::SendOnly, 15654, 1, true},
        {"media-level inactive over session-level sendrecv", "INVITE",
         PeerSDP(40000, gsm, "a=sendrecv\r\n", "a=inactive\r\n"), "SIP/2.0 200 OK",
         TDirection::Inactive, 15654, 1, true},
        {"moved with a media-level address", "UPDATE",
         PeerSDP(40010, "0 " + gsm, "", "c=IN IP4 127.0.0.5\r\n"), "SIP/2.0 200 OK",
         TDirection::SendRecv, 15654, 1, true},
        {"old hold to 0.0.0.0", "INVITE", PeerSDP(40010, gsm, "", "c=IN IP4 0.0.0.0\r\n"),
         "SIP/2.0 200 OK", TDirection::SendRecv, 15654, 0, true},
        {"without our codec", "INVITE", PeerSDP(40020, "0 8"), "SIP/2.0 488 Not Acceptable Here",
         std::nullopt, 0, 0, false},
        {"stream removed", "INVITE", PeerSDP(0, gsm), "SIP/2.0 200 OK", TDirection::SendRecv, 0, 1,
         true},
        {"bodiless UPDATE", "UPDATE", "", "SIP/2.0 200 OK", std::nullopt, 0, 0, false},
    };
    // Versions are counted from our own description at call set-up.
    std::string version = OriginVersion(ours);
    std::string inForce;
    h.Gui([&] { inForce = h.Sip().RemoteSDP(); });
    // The peer's in-call requests are numbered 11, 12 and so on, above anything the call used
    // before.
    int cseq = 10;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        h.ClearEvents();
        h.Server.Send(PeerRequest(st.method, callId, from, to, ++cseq, st.sdp));
        std::string answer = h.Server.Next();
        EXPECT_EQ(FirstLine(answer), st.status) << answer;
        EXPECT_EQ(Header(answer, "CSeq"), std::to_string(cseq) + " " + st.method);
        // Only an INVITE needs an ACK; the ACK carries no body here, so it changes nothing.
        if (st.method == std::string("INVITE"))
            h.Server.Send(PeerRequest("ACK", callId, from, to, cseq, ""));
        if (st.taken) inForce = st.sdp;
        if (st.answered) {
            auto audio = ParseAudio(Body(answer));
            ASSERT_TRUE(audio) << answer;
            EXPECT_EQ(audio->Direction, *st.answered) << answer;
            EXPECT_EQ(audio->Port, st.answeredPort) << answer;
            EXPECT_EQ(audio->Formats, std::vector<std::uint8_t>{3}) << answer;
            // Each answer's version must be the previous one plus the row's rise. For example, 7
            // with a rise of 1 must give 8, and 7 with a rise of 0 must stay 7.
            EXPECT_EQ(OriginVersion(Body(answer)),
                      std::to_string(std::stoul(version) + static_cast<unsigned>(st.versionRise)))
                << answer;
            version = OriginVersion(Body(answer));
            // CallSDP must be exactly the description just sent.
            h.Gui([&] { EXPECT_EQ(h.Sip().CallSDP(), Body(answer)); });
        } else {
            EXPECT_EQ(Header(answer, "Content-Length"), "0") << answer;
        }
        EXPECT_TRUE(h.Server.Quiet(50ms));
        // "renegotiate" appears exactly for the rows whose offer was taken.
        EXPECT_EQ(h.Events(), st.taken ? Events{"renegotiate"} : Events{});
        h.Gui([&] {
            EXPECT_EQ(h.Sip().RemoteSDP(), inForce);
            EXPECT_EQ(h.Sip().Step(), csONLINE);
        });
    }

    // A re-INVITE without a body: our 200 carries the offer, and the ACK the answer.
    SCOPED_TRACE("bodiless re-INVITE");
    h.ClearEvents();
    // A re-INVITE with no body: our 200 offers sendrecv at 15654 with the version one higher, and
    // nothing is renegotiated until the ACK brings the peer's answer.
    h.Server.Send(PeerRequest("INVITE", callId, from, to, ++cseq, ""));
    std::string offer = h.Server.Next();
    EXPECT_EQ(FirstLine(offer), "SIP/2.0 200 OK");
    auto ourOffer = ParseAudio(Body(offer));
    ASSERT_TRUE(ourOffer) << offer;
    EXPECT_EQ(ourOffer->Direction, TDirection::SendRecv);
    EXPECT_EQ(ourOffer->Port, 15654);
    EXPECT_EQ(OriginVersion(Body(offer)), std::to_string(std::stoul(version) + 1));
    EXPECT_TRUE(h.Server.Quiet(50ms));
    EXPECT_EQ(h.Events(), Events{});
    const std::string answer = PeerSDP(40030, gsm);
    h.Server.Send(PeerRequest("ACK", callId, from, to, cseq, answer));
    ASSERT_TRUE(h.WaitUntil([&](TSIPClient& c) { return c.RemoteSDP() == answer; }));
    EXPECT_EQ(h.Events(), Events{"renegotiate"});
    // A later ACK without an offer of ours before it changes nothing.
    h.Server.Send(PeerRequest("ACK", callId, from, to, cseq, PeerSDP(40040, gsm)));
    EXPECT_TRUE(h.Server.Quiet(100ms));
    h.Gui([&] { EXPECT_EQ(h.Sip().RemoteSDP(), answer); });
}

} // namespace

TEST(SipAgent, OffersInsideACallAreAnsweredAndApplied) {
    {
        // An answered incoming call: the peer's requests come From the caller's tag c1 and go To
        // our tag.
        SCOPED_TRACE("incoming");
        Harness h;
        h.Register();
        h.Gui([&] { h.Sip().SetAccept(true); });
        h.Server.Send(InviteFromCaller("h1"));
        h.Server.Next();
        ASSERT_TRUE(h.WaitStep(csRECVINVITE));
        h.Gui([&] { h.Sip().AnswerCall(); });
        std::string ok = h.Server.Next();
        h.Server.Send(CallerRequest("ACK", "h1", "1 ACK"));
        ExpectOffersApplied(h, "h1", "<sip:300@127.0.0.1>;tag=c1",
                            "<sip:100200@127.0.0.1>;tag=3000000001", Body(ok));
        h.Gui([&] { h.Sip().Cancel(); });
        EXPECT_EQ(Method(h.Server.Next()), "BYE");
    }
    {
        // An outgoing call: the peer's requests come From its tag "peer" and go To our INVITE's
        // From.
        SCOPED_TRACE("outgoing");
        Harness h;
        std::string inv = DialFromRegistered(h);
        h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer"));
        h.Server.Next(); // ACK
        ASSERT_TRUE(h.WaitStep(csONLINE));
        ExpectOffersApplied(h, Header(inv, "Call-ID"), "<sip:555@127.0.0.1>;tag=peer",
                            Header(inv, "From"), Body(inv));
        h.Gui([&] { h.Sip().Cancel(); });
        EXPECT_EQ(Method(h.Server.Next()), "BYE");
    }
}

// An INVITE without a description is answered with our offer, and the answer its ACK brings
// is the call's first description: the media learn from it where to go.
TEST(SipAgent, AnIncomingCallWithoutAnOfferTakesTheAnswerOfItsAck) {
    // The INVITE's body is cut off and Content-Length set to 0. AnswerCall's 200 must then carry
    // an offer, and the ACK's answer becomes the first description in force.
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    std::string invite = InviteFromCaller("b1");
    h.Server.Send(invite.substr(0, invite.find("Content-Length:")) + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 180 RINGING");
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] { h.Sip().AnswerCall(); });
    std::string ok = h.Server.Next();
    ASSERT_TRUE(ParseAudio(Body(ok))) << ok;
    h.ClearEvents();
    const std::string answer = PeerSDP(40050, "3");
    h.Server.Send(PeerRequest("ACK", "b1", "<sip:300@127.0.0.1>;tag=c1",
                              "<sip:100200@127.0.0.1>;tag=3000000001", 1, answer));
    ASSERT_TRUE(h.WaitUntil([&](TSIPClient& c) { return c.RemoteSDP() == answer; }));
    EXPECT_EQ(h.Events(), Events{"renegotiate"});
    h.Gui([&] { EXPECT_EQ(h.Sip().Step(), csONLINE); });
}

// Our offer in a 200 that is never acknowledged: the peer's next offers cross it and get 491
// until an INVITE transaction's whole lifetime has passed; then the call takes offers again,
// and the ACK that never came cannot undo the newer one.
TEST(SipAgent, AnOfferWhoseAckNeverComesHoldsOffersOnlyForAnInviteLifetime) {
    // Each row leaves one offer of ours unacknowledged: either in the 200 to an INVITE without a
    // body, or in the 200 to a re-INVITE without one.
    struct Case {
        const char* name;
        bool incoming; // the call's own INVITE had no offer; else a re-INVITE without one
    } cases[] = {{"incoming INVITE without an offer", true}, {"re-INVITE without an offer", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string callId, from, to;
        int cseq = 1;
        if (c.incoming) {
            h.Register();
            h.Gui([&] { h.Sip().SetAccept(true); });
            std::string invite = InviteFromCaller("w1");
            h.Server.Send(invite.substr(0, invite.find("Content-Length:")) +
                          "Content-Length: 0\r\n\r\n");
            h.Server.Next(); // 180
            ASSERT_TRUE(h.WaitStep(csRECVINVITE));
            h.Gui([&] { h.Sip().AnswerCall(); });
            callId = "w1";
            from = "<sip:300@127.0.0.1>;tag=c1";
            to = "<sip:100200@127.0.0.1>;tag=3000000001";
        } else {
            std::string inv = DialFromRegistered(h);
            h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer"));
            h.Server.Next(); // ACK
            ASSERT_TRUE(h.WaitStep(csONLINE));
            callId = Header(inv, "Call-ID");
            from = "<sip:555@127.0.0.1>;tag=peer";
            to = Header(inv, "From");
            h.Server.Send(PeerRequest("INVITE", callId, from, to, ++cseq, ""));
        }
        std::string ours = h.Server.Next();
        EXPECT_EQ(FirstLine(ours), "SIP/2.0 200 OK");
        ASSERT_TRUE(ParseAudio(Body(ours))) << ours;
        // The CSeq that the missing ACK would carry: 1 for the incoming INVITE, 2 for the
        // re-INVITE.
        const int unacknowledged = cseq;

        struct Offer {
            std::uint32_t after; // ms since our 200
            const char* status;
        } offers[] = {{31000, "SIP/2.0 491 Request Pending"}, {32000, "SIP/2.0 200 OK"}};
        std::uint32_t start = 0;
        // Clock.ticks counts milliseconds; it is read and set inside Gui, and the offers are timed
        // by setting it directly.
        h.Gui([&] { start = h.Clock.ticks; });
        const std::string moved = PeerSDP(40060, "3");
        h.ClearEvents();
        for (const auto& o : offers) {
            h.Gui([&] { h.Clock.ticks = start + o.after; });
            h.Server.Send(PeerRequest("INVITE", callId, from, to, ++cseq, moved));
            std::string answer = h.Server.Next();
            EXPECT_EQ(FirstLine(answer), o.status) << o.after;
            EXPECT_EQ(Header(answer, "CSeq"), std::to_string(cseq) + " INVITE");
            // Every INVITE is acknowledged, the 491 too, as its transaction needs.
            h.Server.Send(PeerRequest("ACK", callId, from, to, cseq, ""));
        }
        // Only the accepted offer renegotiates.
        EXPECT_EQ(h.Events(), Events{"renegotiate"});
        // A late ACK for our old offer brings an answer, but the newer description must stay in
        // force.
        h.Server.Send(PeerRequest("ACK", callId, from, to, unacknowledged, PeerSDP(40070, "3")));
        EXPECT_TRUE(h.Server.Quiet(100ms));
        h.Gui([&] {
            EXPECT_EQ(h.Sip().RemoteSDP(), moved);
            EXPECT_EQ(h.Sip().Step(), csONLINE);
        });
    }
}

TEST(SipAgent, AnIncomingOfferIsAnsweredInACodecItCarriesOrRefused) {
    // codec is the index of the codec the call should use: 0 answers in GSM, 1 in PCMA. An offer
    // with neither gets a 488 and never rings.
    struct Case {
        const char* name;
        std::string formats;
        const char* status; // the first answer
        std::uint8_t codec;
    } cases[] = {
        {"our codec among others", "0 8 3", "SIP/2.0 180 RINGING", 0},
        {"only our other codec", "0 8", "SIP/2.0 180 RINGING", 1},
        {"neither of ours", "0 18", "SIP/2.0 488 Not Acceptable Here", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Register();
        h.Gui([&] { h.Sip().SetAccept(true); });
        h.ClearEvents();
        std::string sdp = PeerSDP(40000, c.formats);
        std::string invite = InviteFromCaller("c1");
        // The body and its Content-Length are replaced together so that the length still matches.
        invite = invite.substr(0, invite.find("Content-Length:")) +
                 "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        h.Server.Send(invite);
        EXPECT_EQ(FirstLine(h.Server.Next()), c.status);
        if (c.status == std::string("SIP/2.0 488 Not Acceptable Here")) {
            // Nothing rang, no media started, and the next call still comes in.
            h.Server.Send(CallerRequest("ACK", "c1", "1 ACK"));
            EXPECT_TRUE(h.Server.Quiet(100ms));
            EXPECT_EQ(h.Events(), Events{});
            h.Gui([&] {
                EXPECT_EQ(h.Sip().Step(), csREGISTERED);
                EXPECT_EQ(h.Sip().SessionCount(), 0u);
            });
            h.Server.Send(InviteFromCaller("c2"));
            EXPECT_EQ(FirstLine(h.Server.Next()), "SIP/2.0 180 RINGING");
            continue;
        }
        ASSERT_TRUE(h.WaitStep(csRECVINVITE));
        h.Gui([&] { h.Sip().AnswerCall(); });
        std::string ok = h.Server.Next();
        auto audio = ParseAudio(Body(ok));
        ASSERT_TRUE(audio) << ok;
        EXPECT_EQ(audio->Formats,
                  std::vector<std::uint8_t>{c.codec == 0 ? kPayloadGSM : kPayloadPCMA});
        h.Gui([&] {
            // CallCodec follows the offer, while LocalCodec, the codec from the settings, stays 0.
            EXPECT_EQ(h.Sip().CallCodec(), c.codec);
            // The settings keep their codec for the next call.
            EXPECT_EQ(h.Sip().LocalCodec(), 0);
        });
    }
}

TEST(SipAgent, ACodecChosenDuringACallWaitsForItsEnd) {
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Server.Send(InviteFromCaller("r1"));
    h.Server.Next(); // 180
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    // The user picks A-law in the settings while the call rings, then answers it.
    h.Gui([&] {
        // Port 15654 and codec 1, PCMA, are set while the call rings. The answer, an in-call
        // UPDATE offering both 3 and 8, and everything else in this call stay GSM.
        h.Sip().SetLocal("127.0.0.1", 15654, 1);
        h.Sip().AnswerCall();
    });
    auto answered = ParseAudio(Body(h.Server.Next()));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->Formats, std::vector<std::uint8_t>{kPayloadGSM});
    // An offer inside the call is answered in the call's codec as well.
    h.Server.Send(PeerRequest("UPDATE", "r1", "<sip:300@127.0.0.1>;tag=c1",
                              "<sip:100200@127.0.0.1>;tag=3000000001", 5, PeerSDP(40000, "3 8")));
    auto updated = ParseAudio(Body(h.Server.Next()));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->Formats, std::vector<std::uint8_t>{kPayloadGSM});
    h.Server.Send(CallerRequest("BYE", "r1", "6 BYE"));
    h.Server.Next(); // 200
    ASSERT_TRUE(h.WaitStep(csRECVBYE));
    // The next call offers the new codec.
    h.Gui([&] { h.Sip().Dial("555"); });
    auto offered = ParseAudio(Body(h.Server.Next()));
    ASSERT_TRUE(offered);
    // Only the next call offers PCMA.
    EXPECT_EQ(offered->Formats, std::vector<std::uint8_t>{kPayloadPCMA});
}

TEST(SipAgent, ACallGivenUpBeforeAnyAnswerNeverDisturbsTheNextOne) {
    // The INVITE to 555 is hung up before any reply, and 556 is dialled at once. The new INVITE
    // goes out first, while the old one's CANCEL waits for its 100.
    struct Case {
        const char* name;
        const char* final;
        std::vector<std::string> sentForOld; // after its CANCEL
    } cases[] = {
        {"ended with 487", "487 Request Terminated", {"ACK"}},
        {"answered after all", "200 OK", {"ACK", "BYE"}},
    };
    for (const auto& c : cases) {
        Harness h;
        std::string old = DialFromRegistered(h);
        h.Gui([&] {
            h.Sip().Cancel();
            h.Sip().Dial("556"); // at once
        });
        std::string inv = h.Server.Next();
        ASSERT_EQ(FirstLine(inv), "INVITE sip:556@127.0.0.1 SIP/2.0") << c.name;
        h.Server.Send(ReplyTo(old, "100 Trying", "", "", ""));
        std::string cancel = h.Server.Next();
        EXPECT_EQ(FirstLine(cancel), "CANCEL sip:555@127.0.0.1 SIP/2.0") << c.name;
        EXPECT_EQ(Header(cancel, "Call-ID"), Header(old, "Call-ID")) << c.name;
        EXPECT_EQ(Header(cancel, "Via"), Header(old, "Via")) << c.name;
        // The CANCEL carries the old INVITE's Call-ID, Via and CSeq number 3.
        EXPECT_EQ(Header(cancel, "CSeq"), "3 CANCEL") << c.name;
        h.Server.Send(ReplyTo(inv, "180 Ringing", "", "", "new"));
        ASSERT_TRUE(h.WaitStep(csRINGING)) << c.name;
        // The old call's CANCEL answer and final answer arrive only after the new call rings. They
        // must be handled in the old dialog and leave the new call alone.
        h.Server.Send(ReplyTo(cancel, "200 OK") + ReplyTo(old, c.final, "", "", "old"));
        for (const auto& m : c.sentForOld) {
            std::string got = h.Server.Next();
            EXPECT_EQ(Method(got), m) << c.name;
            EXPECT_EQ(Header(got, "Call-ID"), Header(old, "Call-ID")) << c.name;
            EXPECT_EQ(Header(got, "To"), "<sip:555@127.0.0.1>;tag=old") << c.name;
            // Numbered in the kept call's own dialog, past its INVITE's 3.
            EXPECT_EQ(Header(got, "CSeq"), m == "BYE" ? "4 BYE" : "3 ACK") << c.name;
            if (m == "BYE") h.Server.Send(ReplyTo(got, "200 OK"));
        }
        EXPECT_TRUE(h.Server.Quiet(100ms)) << c.name;
        // The new call went on as if nothing had happened.
        h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "new"));
        std::string ack = h.Server.Next();
        EXPECT_EQ(Method(ack), "ACK") << c.name;
        EXPECT_EQ(Header(ack, "Call-ID"), Header(inv, "Call-ID")) << c.name;
        // The new INVITE was numbered 4, one past the old one's 3, so its ACK is "4 ACK".
        EXPECT_EQ(Header(ack, "CSeq"), "4 ACK") << c.name;
        ASSERT_TRUE(h.WaitStep(csONLINE)) << c.name;
        // After the old call's "stop", no event belongs to it; the rest is the new call's own
        // set-up.
        EXPECT_EQ(h.Events(), (Events{"step csINVITE", "step csCANCELED", "stop", "step csINVITE",
                                      "step csRINGING", "start", "step csONLINE"}))
            << c.name;
        h.Gui([&] { EXPECT_FALSE(h.Sip().AbandonedCallOpen()) << c.name; });
    }
}

TEST(SipAgent, RequestsInsideTheDialogFollowItsRouteSet) {
    Harness h;
    std::string inv = DialFromRegistered(h);
    h.Server.Send(ReplyTo(inv, "200 OK",
                          "Record-Route: <sip:10.0.0.2;r2=on;lr>,<sip:10.0.0.1;r2=on;lr>\r\n"
                          "Record-Route: <sip:10.0.0.9;lr>\r\n"
                          "Contact: \"Far\" <sip:far@10.0.0.5:5062;transport=udp>\r\n",
                          kSDP, "peer"));
    const std::string route = "Max-Forwards: 70\r\n"
                              "Route: <sip:10.0.0.9;lr>\r\n"
                              "Route: <sip:10.0.0.1;r2=on;lr>\r\n"
                              "Route: <sip:10.0.0.2;r2=on;lr>\r\n";
    std::string ack = h.Server.Next();
    EXPECT_EQ(FirstLine(ack), "ACK sip:far@10.0.0.5:5062;transport=udp SIP/2.0");
    EXPECT_NE(ack.find(route + "Content-Length: 0\r\n"), std::string::npos) << ack;
    ASSERT_TRUE(h.WaitStep(csONLINE));
    h.Gui([&] { h.Sip().Cancel(); });
    std::string bye = h.Server.Next();
    EXPECT_EQ(FirstLine(bye), "BYE sip:far@10.0.0.5:5062;transport=udp SIP/2.0");
    EXPECT_NE(bye.find(route + "Contact: "), std::string::npos) << bye;
    // A strict router first: it becomes the request URI, and the Contact the last Route.
    Harness s;
    inv = DialFromRegistered(s);
    s.Server.Send(ReplyTo(inv, "200 OK",
                          "Record-Route: <sip:10.0.0.1;lr>\r\nRecord-Route: <sip:10.0.0.7>\r\n"
                          "Contact: <sip:far@10.0.0.5>\r\n",
                          kSDP, "peer"));
    ack = s.Server.Next();
    EXPECT_EQ(FirstLine(ack), "ACK sip:10.0.0.7 SIP/2.0");
    EXPECT_NE(ack.find("Max-Forwards: 70\r\nRoute: <sip:10.0.0.1;lr>\r\n"
                       "Route: <sip:far@10.0.0.5>\r\nContent-Length"),
              std::string::npos)
        << ack;
}

TEST(SipAgent, ALostConnectionReachesTheOwnerAtOnce) {
    {
        // A closed connection while idle reports errClosed and csNONE, and drops the registration.
        Harness h; // registered and idle
        h.Register();
        h.ClearEvents();
        h.Server.Hangup();
        ASSERT_TRUE(h.WaitStep(csNONE));
        EXPECT_EQ(h.Events(), (Events{"error " + std::to_string(errClosed), "step csNONE"}));
        h.Gui([&] { EXPECT_FALSE(h.Sip().Registered()); });
    }
    {
        // In a call, the same loss also stops the media, between the error and csNONE.
        Harness h; // in a call: its media stop too
        std::string inv = DialFromRegistered(h);
        h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer"));
        h.Server.Next();
        ASSERT_TRUE(h.WaitStep(csONLINE));
        h.ClearEvents();
        h.Server.Hangup();
        ASSERT_TRUE(h.WaitStep(csNONE));
        EXPECT_EQ(h.Events(),
                  (Events{"error " + std::to_string(errClosed), "stop", "step csNONE"}));
        // Nothing goes out on the dead connection; a new login starts afresh.
        h.Gui([&] { h.Sip().Cancel(); });
        h.Register();
    }
    {
        // A connection reset while the GUI thread holds the agent. Dial's send must meet the
        // failure itself, report it and throw SilentAbort, before the receive thread can.
        Harness h; // a send that fails: seen by the sender before the receive thread
        h.Register();
        h.ClearEvents();
        h.Gui([&] {
            h.Server.Reset();
            // The GUI thread is held here, so the receive thread cannot report the loss
            // first; the pause lets the reset reach our side of the connection.
            std::this_thread::sleep_for(50ms);
            EXPECT_THROW(h.Sip().Dial("555"), platform::SilentAbort);
            EXPECT_FALSE(h.Sip().Registered());
        });
        auto events = h.Events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], "step csINVITE");
        // Which of the two codes the send gets depends on when the reset reaches the socket.
        EXPECT_TRUE(events[1] == "error " + std::to_string(SocketErrorCode(ECONNRESET)) ||
                    events[1] == "error " + std::to_string(SocketErrorCode(EPIPE)))
            << events[1];
        EXPECT_EQ(events[2], "stop");
        EXPECT_EQ(events[3], "step csNONE");
        h.Gui([&] { EXPECT_FALSE(h.Sip().Receiving()); });
    }
    {
        Harness h; // a send that times out part-way: no half message stays on the stream
        // A 200 ms send timeout, with a server that stops reading.
        h.Gui([&] { h.Sip().SendTimeoutMs = 200; });
        h.Register();
        h.ClearEvents();
        h.Server.Pause(true);
        h.Gui([&] {
            // More than any socket buffers hold, so the send must wait for the server.
            h.Sip().SetLocalSDP(std::string(16 << 20, 'x'));
            EXPECT_THROW(h.Sip().Dial("555"), platform::SilentAbort);
            h.Sip().SetLocalSDP("");
        });
        // The timed-out send reports EAGAIN, then the connection is closed, so a half-sent INVITE
        // is never followed by another message.
        EXPECT_EQ(h.Events(),
                  (Events{"step csINVITE", "error " + std::to_string(SocketErrorCode(EAGAIN)),
                          "stop", "step csNONE"}));
        h.Server.Pause(false);
        // The server reads the part that went out, then the end of the connection.
        EXPECT_TRUE(h.Server.Quiet(500ms));
        h.Gui([&] { EXPECT_FALSE(h.Sip().Opened()); });
    }
}

TEST(SipAgent, ServiceHeadersCannotEndTheirLineAlsoAfterAChallenge) {
    // Values given with CR or LF are cut at the break, so the INVITE carries "svc" and "host" and
    // no X-Evil line. The INVITE sent again after a 407 challenge must keep the cut values.
    Harness h;
    h.Register();
    h.Gui([&] {
        h.Sip().SetXServiceID("svc\r\nX-Evil: 1");
        h.Sip().SetXHost("host\nX-Evil: 2");
        h.Sip().Dial("555");
    });
    std::string inv = h.Server.Next();
    EXPECT_EQ(Header(inv, "X-ServiceID "), "svc");
    EXPECT_EQ(Header(inv, "X-Host "), "host");
    h.Server.Send(ReplyTo(inv, "407 Proxy Authentication Required",
                          "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    h.Server.Next(); // ACK
    std::string inv2 = h.Server.Next();
    ASSERT_EQ(Method(inv2), "INVITE");
    EXPECT_EQ(Header(inv2, "X-ServiceID"), "svc");
    EXPECT_EQ(Header(inv2, "X-Host"), "host");
    for (const auto& m : {inv, inv2})
        EXPECT_EQ(m.find("X-Evil"), std::string::npos) << m;
}
