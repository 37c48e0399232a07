// The exact bytes of every request, reply and session description the client sends, checked
// over a real connection against a scripted server.
#include "SipHarness.h"

#include "platform/CodePage.h"

#include <gtest/gtest.h>

using namespace siptest;
using namespace platform::literals;
using namespace std::chrono_literals;

namespace {

// The From tag here is the same number as the o= line of kGsmSDP and the To tag the client puts on
// its replies to incoming INVITEs, so one constant runs through every expectation below.
const std::string kFrom = "From: Tester <sip:100200@127.0.0.1>;tag=3000000001\r\n";
// The branch reads <GUID>, so this line only matches after Normalize; where the real branch
// matters, the tests compare Header(..., "Via") of the raw messages instead.
const std::string kVia = "Via: SIP/2.0/TCP 127.0.0.1;rport;branch=z9hG4bK<GUID>\r\n";
const std::string kUA = "User-Agent: zelvano (2011-10-14)\r\n";
const std::string kContact = "Contact: Tester <sip:100200@127.0.0.1>\r\n";
// The description the client is expected to send with the harness's settings: GSM as payload type
// 3 on audio port 15654, with no a=sendrecv line. Its byte size feeds every Content-Length that
// carries it.
const std::string kGsmSDP = "v=0\r\n"
                            "o=zelvano 3000000001 3000000001 IN IP4 127.0.0.1\r\n"
                            "s=SIP Call\r\n"
                            "c=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\n"
                            "m=audio 15654 RTP/AVP 3\r\n"
                            "a=rtpmap:3 GSM/8000/1\r\n"
                            "a=ptime:20\r\n";

// Builds the expected REGISTER. cseq counts up across the session (1 and 2 for the challenged
// login, 3 for the logout), expires is "3600" to register and "0" to unregister, and auth, when
// given, must be a whole header line ending in CRLF, placed just before Content-Length.
std::string Register(int cseq, const char* expires, const std::string& auth = "") {
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n" + kVia + kFrom +
           "To: Tester <sip:100200@127.0.0.1>\r\n"
           "Call-ID: <GUID>@127.0.0.1\r\n"
           "CSeq: " +
           std::to_string(cseq) +
           " REGISTER\r\n"
           "Max-Forwards: 70\r\n" +
           kContact + "Expires: " + expires + "\r\n" + kUA + auth + "Content-Length: 0\r\n\r\n";
}

} // namespace

// The login is challenged once and retried with a digest, and the logout is a REGISTER with
// Expires 0 in the same Call-ID.
TEST(SipWire, RegisterChallengeAndUnregister) {
    Harness h;
    h.Gui([&] { h.Sip().Login("Tester", "127.0.0.1", "100200", "secret"); });
    // The first REGISTER carries no Authorization header at all.
    std::string reg = h.Server.Next();
    EXPECT_EQ(Normalize(reg), Register(1, "3600"));
    // This 401 has no opaque, yet the retry is expected to end its Authorization header with
    // opaque="".
    h.Server.Send(ReplyTo(reg, "401 Unauthorized",
                          "WWW-Authenticate: Digest realm=\"kalvo\", nonce=\"abc123\", "
                          "algorithm=MD5\r\n"));
    // The retry raises CSeq from 1 to 2. Its response value is fixed, so any change to the digest
    // inputs (the login's user and password, or the header's realm, nonce and uri) breaks this
    // line.
    std::string reg2 = h.Server.Next();
    EXPECT_EQ(Normalize(reg2),
              Register(2, "3600",
                       "Authorization: Digest username=\"100200\",realm=\"kalvo\","
                       "nonce=\"abc123\",response=\"e2238b180178735ce2defaeb0bc37eae\","
                       "uri=\"sip:127.0.0.1\",algorithm=MD5,opaque=\"\"\r\n"));
    // The two REGISTERs share Call-ID and tag but not the branch.
    EXPECT_EQ(Header(reg, "Call-ID"), Header(reg2, "Call-ID"));
    // Each REGISTER is its own transaction, so the Via branch must change while Call-ID and tag
    // stay.
    EXPECT_NE(Header(reg, "Via"), Header(reg2, "Via"));
    h.Server.Send(ReplyTo(reg2, "200 OK"));
    // Only the 200 to the retry moves the client to csREGISTERED, and the test stops if it never
    // gets there.
    ASSERT_TRUE(h.WaitStep(csREGISTERED));

    h.Gui([&] { h.Sip().Logout(); });
    std::string unreg = h.Server.Next();
    // The logout goes out with CSeq 3, one past the retry, and with no Authorization header.
    EXPECT_EQ(Normalize(unreg), Register(3, "0"));
    EXPECT_EQ(Header(unreg, "Call-ID"), Header(reg, "Call-ID"));
}

// An outgoing call checked byte for byte: the INVITE, a 407 challenge and its ACK, the
// authenticated INVITE, the 200 and its ACK, and the closing BYE.
TEST(SipWire, OutgoingCallRequests) {
    Harness h;
    // The CSeq counter is shared with registration, so after h.Register the first INVITE goes out
    // as CSeq 3.
    h.Register();
    h.Gui([&] {
        // The service id and host set before dialing come out as the X-ServiceID and X-Host
        // headers of the INVITE.
        h.Sip().SetXServiceID("svc-42");
        h.Sip().SetXHost("host.example");
        h.Sip().Dial("555");
    });
    std::string inv = h.Server.Next();
    // The expected Call-Info value is taken as given. head holds it, so both INVITEs must send the
    // same value.
    const std::string callInfo = "a869401683f274fafcecbd12de44b72b";
    const std::string head = "INVITE sip:555@127.0.0.1 SIP/2.0\r\n" + kVia + kFrom +
                             "To: <sip:555@127.0.0.1>\r\n"
                             "Call-Info: " +
                             callInfo + "\r\n";
    // In this first INVITE the X- headers are expected with a space before the colon, while the
    // authenticated INVITE below expects none. Content-Length is the byte size of kGsmSDP.
    EXPECT_EQ(Normalize(inv), head +
                                  "X-ServiceID : svc-42\r\n"
                                  "X-Host : host.example\r\n"
                                  "Call-ID: <GUID>@127.0.0.1\r\n"
                                  "CSeq: 3 INVITE\r\n"
                                  "Max-Forwards: 70\r\n" +
                                  kContact + "Expires: 3600\r\n" + kUA +
                                  "Content-Type: application/sdp\r\n"
                                  "Content-Length: " +
                                  std::to_string(kGsmSDP.size()) + "\r\n\r\n" + kGsmSDP);

    // ReplyTo's last argument becomes the reply's To tag, which the ACK must echo as t407. This
    // challenge carries an opaque, and the retry must return it.
    h.Server.Send(ReplyTo(inv, "407 Proxy Authentication Required",
                          "Proxy-Authenticate: Digest realm=\"pbx\",nonce=\"n0nce\","
                          "opaque=\"op1\",algorithm=MD5\r\n",
                          "", "t407"));
    // The ACK to a failure reply keeps the INVITE's CSeq number and its Via branch (checked next).
    // It carries no Contact, Expires or User-Agent.
    std::string ack = h.Server.Next();
    EXPECT_EQ(Normalize(ack), "ACK sip:555@127.0.0.1 SIP/2.0\r\n" + kVia + kFrom +
                                  "To: <sip:555@127.0.0.1>;tag=t407\r\n"
                                  "Call-ID: <GUID>@127.0.0.1\r\n"
                                  "CSeq: 3 ACK\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(Header(ack, "Via"), Header(inv, "Via"));
    // The retry is a new INVITE with CSeq 4 in the same Call-ID. Proxy-Authorization sits after
    // User-Agent and before the body headers.
    std::string inv2 = h.Server.Next();
    EXPECT_EQ(Normalize(inv2),
              head +
                  "X-ServiceID: svc-42\r\n"
                  "X-Host: host.example\r\n"
                  "Call-ID: <GUID>@127.0.0.1\r\n"
                  "CSeq: 4 INVITE\r\n"
                  "Max-Forwards: 70\r\n" +
                  kContact + "Expires: 3600\r\n" + kUA +
                  "Proxy-Authorization: Digest username=\"100200\",realm=\"pbx\",nonce=\"n0nce\","
                  "response=\"8944da48a8b5ae78f48eb3b00dab8754\",uri=\"sip:555@127.0.0.1\","
                  "algorithm=MD5,opaque=\"op1\"\r\n"
                  "Content-Type: application/sdp\r\n"
                  "Content-Length: " +
                  std::to_string(kGsmSDP.size()) + "\r\n\r\n" + kGsmSDP);
    EXPECT_EQ(Header(inv2, "Call-ID"), Header(inv, "Call-ID"));

    // kSDP comes from the harness. The tag peer9 given here is the remote tag of the dialog from
    // now on.
    h.Server.Send(ReplyTo(inv2, "200 OK", "Content-Type: application/sdp\r\n", kSDP, "peer9"));
    // The ACK to the 200 takes CSeq 4, the number of the INVITE it confirms.
    std::string ack2 = h.Server.Next();
    EXPECT_EQ(Normalize(ack2), "ACK sip:555@127.0.0.1 SIP/2.0\r\n" + kVia + kFrom +
                                   "To: <sip:555@127.0.0.1>;tag=peer9\r\n"
                                   "Call-ID: <GUID>@127.0.0.1\r\n"
                                   "CSeq: 4 ACK\r\n"
                                   "Max-Forwards: 70\r\n"
                                   "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h.WaitStep(csONLINE));
    // On an established call, Cancel sends a BYE rather than a CANCEL. It takes the next CSeq, 5,
    // and carries the peer's tag peer9.
    h.Gui([&] { h.Sip().Cancel(); });
    std::string bye = h.Server.Next();
    EXPECT_EQ(Normalize(bye), "BYE sip:555@127.0.0.1 SIP/2.0\r\n" + kVia + kFrom +
                                  "To: <sip:555@127.0.0.1>;tag=peer9\r\n"
                                  "Call-ID: <GUID>@127.0.0.1\r\n"
                                  "CSeq: 5 BYE\r\n"
                                  "Max-Forwards: 70\r\n" +
                                  kContact + "Expires: 3600\r\n" + kUA +
                                  "Content-Length: 0\r\n\r\n");
}

TEST(SipWire, CancelWhileRinging) {
    Harness h;
    h.Register();
    // A full sip: URI is used as the request URI as it stands, without the server's host.
    h.Gui([&] { h.Sip().Dial("sip:777@10.1.1.1"); });
    std::string inv = h.Server.Next();
    // Only the request line is compared; the rest of this INVITE repeats what the previous test
    // checks.
    EXPECT_EQ(inv.substr(0, inv.find("\r\n")), "INVITE sip:777@10.1.1.1 SIP/2.0");
    h.Server.Send(ReplyTo(inv, "180 Ringing"));
    ASSERT_TRUE(h.WaitStep(csRINGING));
    h.Gui([&] { h.Sip().Cancel(); });
    // The CANCEL keeps the INVITE's CSeq number 3 and branch, and its To header has no tag.
    std::string cancel = h.Server.Next();
    EXPECT_EQ(Normalize(cancel), "CANCEL sip:777@10.1.1.1 SIP/2.0\r\n" + kVia + kFrom +
                                     "To: <sip:777@10.1.1.1>\r\n"
                                     "Call-ID: <GUID>@127.0.0.1\r\n"
                                     "CSeq: 3 CANCEL\r\n"
                                     "Max-Forwards: 70\r\n"
                                     "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(Header(cancel, "Via"), Header(inv, "Via"));
}

namespace {
// The Via the scripted server puts on its own requests. The client's replies must copy it and
// append received=127.0.0.1.
const std::string kServerVia = "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv\r\n";

// Builds a request as the server sends it: a fixed caller with tag c1, our user as To with no tag,
// extra lines inserted just before Content-Length, and the body's byte count as that length (for
// example, "hi" gives Content-Length: 2).
std::string ServerRequest(const std::string& line, const std::string& callId,
                          const std::string& cseq, const std::string& extra = "",
                          const std::string& body = "") {
    return line + "\r\n" + kServerVia +
           "From: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
           "To: <sip:100200@127.0.0.1>\r\n"
           "Call-ID: " +
           callId + "\r\nCSeq: " + cseq + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
} // namespace

// Requests outside any dialog: OPTIONS and MESSAGE are answered, stray traffic is dropped, and an
// unknown NOTIFY is refused.
TEST(SipWire, RepliesToServerRequests) {
    Harness h;
    h.Register();

    h.Server.Send(ServerRequest("OPTIONS sip:100200@127.0.0.1 SIP/2.0", "opt1", "7 OPTIONS"));
    // Compared raw, since every ID here is the server's. The copied headers are expected with no
    // space after the colon, followed by our Contact and our full description.
    EXPECT_EQ(h.Server.Next(),
              "SIP/2.0 200 OK\r\n"
              "Via:SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n"
              "From:\"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
              "To:<sip:100200@127.0.0.1>\r\n"
              "Call-ID:opt1\r\n"
              "CSeq:7 OPTIONS\r\n" +
                  kContact +
                  "Content-Type: application/sdp\r\n"
                  "Content-Length: " +
                  std::to_string(kGsmSDP.size()) + "\r\n\r\n" + kGsmSDP);

    h.Server.Send(ServerRequest("MESSAGE sip:100200@127.0.0.1 SIP/2.0", "msg1", "8 MESSAGE",
                                "Content-Type: text/plain\r\n", "hi"));
    // The MESSAGE reply copies the same headers with a space after each colon and adds no Contact.
    std::string replyA = "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n"
                         "From: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
                         "To: <sip:100200@127.0.0.1>\r\n";
    // The reason phrase is built through the _cp literal, so the expected bytes are those of the
    // platform code page; the end of the test checks those bytes.
    EXPECT_EQ(h.Server.Next(), "SIP/2.0 " + std::string("200 ОК"_cp) + "\r\n" + replyA +
                                   "Call-ID: msg1\r\n"
                                   "CSeq: 8 MESSAGE\r\n"
                                   "Content-Length: 0\r\n\r\n");

    // A request of no dialog gets the 481, with its own headers; a response of no
    // transaction, or what is no SIP message at all, gets nothing.
    h.Server.Send(ServerRequest("SIP/2.0 200 OK", "stray", "9 BYE"));
    h.Server.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nhello\r\n\r\n");
    h.Server.Send(ServerRequest("NOTIFY sip:100200@127.0.0.1 SIP/2.0", "stray2", "10 NOTIFY"));
    EXPECT_EQ(h.Server.Next(), "SIP/2.0 481 Call/Transaction Does Not Exist\r\n" + replyA +
                                   "Call-ID: stray2\r\n"
                                   "CSeq: 10 NOTIFY\r\n"
                                   "Content-Length: 0\r\n\r\n");
    // Nothing more may arrive within 100 ms, which confirms the two dropped inputs got no late
    // reply.
    EXPECT_TRUE(h.Server.Quiet(100ms));
    // "SIP/2.0 " is 8 bytes, so substr(8) leaves the code and the phrase. The 6-byte expectation,
    // 4 bytes for "200 " and 2 for the phrase, shows each of the two letters encodes as one byte.
    std::string bytes = "SIP/2.0 200 " + std::string("ОК"_cp);
    EXPECT_EQ(bytes.substr(8), std::string("\x32\x30\x30\x20\xCE\xCA", 6));
}

// An incoming call: the 180 goes out at once, the answer carries our description, and our BYE
// follows the caller's Contact and the recorded route.
TEST(SipWire, IncomingCallRepliesAndSessionBye) {
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    // A second Via from the caller, which every reply must repeat after the server's own.
    const std::string via2 = "Via: SIP/2.0/UDP 127.0.0.1:6000;branch=z9hG4bKcaller\r\n";
    h.Server.Send(ServerRequest("INVITE sip:100200@127.0.0.1 SIP/2.0", "in1", "20 INVITE",
                                via2 + "Record-Route: <sip:127.0.0.1;lr>\r\n"
                                       "Contact: <sip:300@127.0.0.1:6000;transport=udp>\r\n"
                                       "Call-Info: feedbeef\r\n"
                                       "X-ServiceID: svc-7\r\n"
                                       "Content-Type: application/sdp\r\n",
                                kSDP));
    const std::string vias =
        "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n" + via2 +
        "Record-Route: <sip:127.0.0.1;lr>\r\n";
    // The lines shared by the 180 and the 200: our To tag is added, and Max-Forwards, Expires and
    // User-Agent follow the Call-ID.
    const std::string session = "From: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
                                "To: <sip:100200@127.0.0.1>;tag=3000000001\r\n"
                                "Call-ID: in1\r\n"
                                "Max-Forwards: 70\r\n"
                                "Expires: 3600\r\n" +
                                kUA;
    // Its To tag makes an early dialog, which needs our Contact.
    EXPECT_EQ(h.Server.Next(), "SIP/2.0 180 RINGING\r\n" + vias + session +
                                   "Contact: Tester <sip:100200@127.0.0.1>\r\n"
                                   "CSeq: 20 INVITE\r\n"
                                   "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] {
        // The INVITE's Call-Info, X-ServiceID, From and body are read back through the client's
        // accessors while the call waits.
        EXPECT_EQ(h.Sip().CallInfo(), "feedbeef");
        EXPECT_EQ(h.Sip().XServiceID(), "svc-7");
        EXPECT_EQ(h.Sip().Caller(), "\"Caller\" <sip:300@127.0.0.1>");
        EXPECT_EQ(h.Sip().RemoteSDP(), kSDP);
    });
    // A message of another dialog in between does not change what the answer carries.
    h.Server.Send(ServerRequest("MESSAGE sip:100200@127.0.0.1 SIP/2.0", "msg2", "3 MESSAGE"));
    EXPECT_NE(h.Server.Next(), "");
    h.Gui([&] { h.Sip().AnswerCall(); });
    // The 200 writes CSeq with no space after the colon, then our Contact and kGsmSDP, and the
    // session lines still show Call-ID in1 rather than msg2.
    EXPECT_EQ(h.Server.Next(), "SIP/2.0 200 OK\r\n" + vias + session + "CSeq:20 INVITE\r\n" +
                                   kContact +
                                   "Content-Type: application/sdp\r\n"
                                   "Content-Length: " +
                                   std::to_string(kGsmSDP.size()) + "\r\n\r\n" + kGsmSDP);
    ASSERT_TRUE(h.WaitStep(csONLINE));
    // Our BYE starts its own CSeq at 1 and swaps From and To: our tag goes on From, with no
    // display name, and c1 goes on To.
    h.Gui([&] { h.Sip().Cancel(); });
    // The INVITE came through a record-routing proxy: the BYE goes to the caller's Contact
    // along the route set.
    EXPECT_EQ(Normalize(h.Server.Next()), "BYE sip:300@127.0.0.1:6000;transport=udp SIP/2.0\r\n" +
                                              kVia +
                                              "From: <sip:100200@127.0.0.1>;tag=3000000001\r\n"
                                              "To: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
                                              "Call-ID: in1\r\n"
                                              "CSeq: 1 BYE\r\n"
                                              "Max-Forwards: 70\r\n"
                                              "Route: <sip:127.0.0.1;lr>\r\n"
                                              "Expires: 3600\r\n" +
                                              kUA + "Content-Length: 0\r\n\r\n");
}

// A refused incoming call, followed by an answered one that the caller ends.
TEST(SipWire, IncomingByeAndRefusalReplies) {
    Harness h;
    h.Register();
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Server.Send(
        ServerRequest("INVITE sip:100200@127.0.0.1 SIP/2.0", "in2", "5 INVITE", "", kSDP));
    EXPECT_NE(h.Server.Next(), ""); // 180
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    // The refusal answers 480 with the same tagged To and session lines as the 180, and the client
    // returns to csREGISTERED.
    h.Gui([&] { h.Sip().RefuseCall(); });
    const std::string head =
        "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n"
        "From: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
        "To: <sip:100200@127.0.0.1>;tag=3000000001\r\n"
        "Call-ID: in2\r\n"
        "Max-Forwards: 70\r\n"
        "Expires: 3600\r\n" +
        kUA;
    EXPECT_EQ(h.Server.Next(), "SIP/2.0 480 Temporarily Unavailable\r\n" + head +
                                   "CSeq: 5 INVITE\r\n"
                                   "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h.WaitStep(csREGISTERED));

    // The answered call ended by the caller: 200 in the session's layout.
    h.Server.Send(
        ServerRequest("INVITE sip:100200@127.0.0.1 SIP/2.0", "in3", "6 INVITE", "", kSDP));
    EXPECT_NE(h.Server.Next(), "");
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] { h.Sip().AnswerCall(); });
    EXPECT_NE(h.Server.Next(), "");
    // The caller's BYE reuses Call-ID in3 with the caller's own CSeq 7.
    h.Server.Send(ServerRequest("BYE sip:100200@127.0.0.1 SIP/2.0", "in3", "7 BYE"));
    std::string ok = h.Server.Next();
    // The 200 for the BYE follows the refusal's layout. find hits the only "in2", in the Call-ID
    // line, and its 3 characters become in3.
    std::string expect = "SIP/2.0 200 OK\r\n" + head + "CSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n";
    expect.replace(expect.find("in2"), 3, "in3");
    EXPECT_EQ(ok, expect);
    // The test waits for csRECVBYE only after the 200 has been read.
    ASSERT_TRUE(h.WaitStep(csRECVBYE));
}

// LocalSDP built straight from a TSIPClient, with the clock faked so the o= numbers are fixed.
TEST(SipWire, LocalDescriptions) {
    platform::FakeClock clock;
    // The largest 32-bit value, so the o= line must print it in full as an unsigned number.
    clock.ticks = 4294967295u;
    platform::SetClock(&clock);
    TSIPClient fresh;
    // Codec 1 gives PCMA as payload type 8, and it is the only description here with a=sendrecv.
    fresh.SetLocal("192.0.2.7", 15654, 1);
    EXPECT_EQ(fresh.LocalSDP(), "v=0\r\n"
                                "o=zelvano 4294967295 4294967295 IN IP4 192.0.2.7\r\n"
                                "s=SIP Call\r\n"
                                "c=IN IP4 192.0.2.7\r\n"
                                "t=0 0\r\n"
                                "m=audio 15654 RTP/AVP 8\r\n"
                                "a=rtpmap:8 PCMA/8000\r\n"
                                "a=ptime:20\r\n"
                                "a=sendrecv\r\n");
    // A later SetLocal keeps the o= session id from the first call and takes the current ticks, 7,
    // as the version.
    clock.ticks = 7;
    // Codec 0 gives GSM as payload type 3; the result matches kGsmSDP apart from address and port.
    fresh.SetLocal("10.0.0.2", 2000, 0);
    EXPECT_EQ(fresh.LocalSDP(), "v=0\r\n"
                                "o=zelvano 4294967295 7 IN IP4 10.0.0.2\r\n"
                                "s=SIP Call\r\n"
                                "c=IN IP4 10.0.0.2\r\n"
                                "t=0 0\r\n"
                                "m=audio 2000 RTP/AVP 3\r\n"
                                "a=rtpmap:3 GSM/8000/1\r\n"
                                "a=ptime:20\r\n");
    std::string before = fresh.LocalSDP();
    // Codec 2 matches neither codec, so the new address and port are not taken either and the text
    // stays as it was.
    fresh.SetLocal("10.0.0.3", 1, 2); // an unknown codec keeps the description
    EXPECT_EQ(fresh.LocalSDP(), before);
    // SetClock was given a pointer to a local, so it is cleared before that local goes out of
    // scope.
    platform::SetClock(nullptr);
}

// The description follows the SIP connection's own address, not the machine's first
// interface (a LAN address where the server is on loopback), and is taken again at every
// connect; an address that STUN reported stays.
TEST(SipWire, AnnouncesTheConnectionsOwnAddress) {
    Harness h;
    // Set before registering, so the announced address can only come from the connection that
    // Register makes.
    h.Gui([&] { h.Sip().SetLocal("", 15654, 0); });
    h.Register();
    std::string own;
    h.Gui([&] { own = h.Sip().ConnectionAddress(); });
    ASSERT_EQ(own, "127.0.0.1");
    // Dials, keeps the INVITE, and has the server drop the connection. Waiting for csNONE means
    // the next Register has to connect anew.
    auto invite = [&] {
        h.Gui([&] { h.Sip().Dial("555"); });
        std::string inv = h.Server.Next();
        h.Server.Hangup();
        EXPECT_TRUE(h.WaitUntil([](TSIPClient& c) { return c.Step() == csNONE; }));
        return inv;
    };
    std::string inv = invite();
    // Both the c= line and the end of the o= line must carry the connection's address.
    EXPECT_NE(inv.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << inv;
    EXPECT_NE(inv.find(" IN IP4 127.0.0.1\r\ns=SIP Call"), std::string::npos) << inv;

    // An explicit address replaces the connection's, and a fresh connect does not override it.
    h.Gui([&] { h.Sip().SetLocal("198.51.100.9", 15654, 0); });
    h.Register();
    inv = invite();
    EXPECT_NE(inv.find("\r\nc=IN IP4 198.51.100.9\r\n"), std::string::npos) << inv;
}

namespace {
// A call to 555 that the peer answers at once; the INVITE as it went out, once our ACK is gone.
std::string AnsweredCall(Harness& h) {
    h.Gui([&] { h.Sip().Dial("555"); });
    std::string inv = h.Server.Next();
    // The 200 has no extra headers, kSDP as body and tag peer9. Reading the ACK next drains it, so
    // the caller's next Next sees only what follows.
    h.Server.Send(ReplyTo(inv, "200 OK", "", kSDP, "peer9"));
    h.Server.Next(); // ACK
    return inv;
}
} // namespace

// Requests the peer sends inside our own outgoing call, which is matched by its Call-ID and the
// swapped tags.
TEST(SipWire, RepliesInsideTheOwnCall) {
    Harness h;
    h.Register();
    std::string inv = AnsweredCall(h);
    const std::string callId = Header(inv, "Call-ID");
    // The peer's side of the dialog: its tag peer9 on From and ours on To.
    const std::string peerSide = "From: <sip:555@127.0.0.1>;tag=peer9\r\n"
                                 "To: Tester <sip:100200@127.0.0.1>;tag=3000000001\r\n"
                                 "Call-ID: " +
                                 callId + "\r\n";
    // A re-INVITE with no body and CSeq 2, from the peer's own counter.
    h.Server.Send("INVITE sip:100200@127.0.0.1 SIP/2.0\r\n" + kServerVia + peerSide +
                  "CSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n");
    // The re-INVITE's 200 uses the no-space header layout and offers our description again.
    EXPECT_EQ(h.Server.Next(),
              "SIP/2.0 200 OK\r\n"
              "Via:SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n"
              "From:<sip:555@127.0.0.1>;tag=peer9\r\n"
              "To:Tester <sip:100200@127.0.0.1>;tag=3000000001\r\n"
              "Call-ID:" +
                  callId + "\r\nCSeq:2 INVITE\r\n" + kContact +
                  "Content-Type: application/sdp\r\n"
                  "Content-Length: " +
                  std::to_string(kGsmSDP.size()) + "\r\n\r\n" + kGsmSDP);
    h.Server.Send("BYE sip:100200@127.0.0.1 SIP/2.0\r\n" + kServerVia + peerSide +
                  "CSeq: 3 BYE\r\nContent-Length: 0\r\n\r\n");
    // The BYE's 200 copies the headers with a space after each colon and adds nothing of ours.
    EXPECT_EQ(h.Server.Next(),
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKsrv;received=127.0.0.1\r\n"
              "From: <sip:555@127.0.0.1>;tag=peer9\r\n"
              "To: Tester <sip:100200@127.0.0.1>;tag=3000000001\r\n"
              "Call-ID: " +
                  callId + "\r\nCSeq: 3 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(h.WaitStep(csRECVBYE));
}

namespace {
// Each request a peer may send inside a call, with the status line of its answer and whether
// the answer carries our description.
struct InDialogCase {
    const char* method;
    // Must be the whole first line with its CRLF, since the answer is matched against it as a
    // prefix.
    const char* status;
    bool description;
};
// The table order sets each request's CSeq, from INFO at 21 to PUBLISH at 25.
const InDialogCase kInDialog[] = {
    {"INFO", "SIP/2.0 200 OK\r\n", false},
    {"NOTIFY", "SIP/2.0 200 OK\r\n", false},
    {"OPTIONS", "SIP/2.0 200 OK\r\n", true},
    {"UPDATE", "SIP/2.0 200 OK\r\n", false}, // no offer: nothing to answer
    {"PUBLISH", "SIP/2.0 501 Not Implemented\r\n", false},
};

// Sends each table entry inside the dialog given by peerSide, which must end with the Call-ID line
// and its CRLF. It then checks the answer's status, its CSeq and whether our m=audio line is
// present.
void ExpectInDialogAnswers(Harness& h, const std::string& peerSide) {
    // Incremented before use, so the first request goes out with CSeq 21.
    int cseq = 20;
    for (const auto& c : kInDialog) {
        SCOPED_TRACE(c.method);
        h.Server.Send(std::string(c.method) + " sip:100200@127.0.0.1 SIP/2.0\r\n" + kServerVia +
                      peerSide + "CSeq: " + std::to_string(++cseq) + " " + c.method +
                      "\r\nContent-Length: 0\r\n\r\n");
        std::string answer = h.Server.Next();
        // rfind at position 0 checks that the answer begins with the expected status line.
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_EQ(Header(answer, "CSeq"), std::to_string(cseq) + " " + c.method) << answer;
        // Our description is detected by its m=audio line on 15654, the harness's port.
        EXPECT_EQ(answer.find("\r\nm=audio 15654 ") != std::string::npos, c.description) << answer;
    }
    // An ACK gets nothing; the call stands.
    h.Server.Send("ACK sip:100200@127.0.0.1 SIP/2.0\r\n" + kServerVia + peerSide +
                  "CSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(h.Server.Quiet());
    // The call must still be csONLINE after all these requests.
    EXPECT_TRUE(h.WaitStep(csONLINE));
}
} // namespace

TEST(SipWire, RequestsInsideAnOutgoingCallAreAnswered) {
    Harness h;
    h.Register();
    std::string inv = AnsweredCall(h);
    ASSERT_TRUE(h.WaitStep(csONLINE));
    ExpectInDialogAnswers(h, "From: <sip:555@127.0.0.1>;tag=peer9\r\n"
                             "To: Tester <sip:100200@127.0.0.1>;tag=3000000001\r\n"
                             "Call-ID: " +
                                 Header(inv, "Call-ID") + "\r\n");
}

TEST(SipWire, RequestsInsideAnIncomingCallAreAnswered) {
    Harness h;
    // Here accepting is switched on before registering, not after.
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Register();
    h.Server.Send(
        ServerRequest("INVITE sip:100200@127.0.0.1 SIP/2.0", "in9", "6 INVITE", "", kSDP));
    EXPECT_NE(h.Server.Next(), ""); // 180
    ASSERT_TRUE(h.WaitStep(csRECVINVITE));
    h.Gui([&] { h.Sip().AnswerCall(); });
    EXPECT_NE(h.Server.Next(), ""); // 200
    ASSERT_TRUE(h.WaitStep(csONLINE));
    ExpectInDialogAnswers(h, "From: \"Caller\" <sip:300@127.0.0.1>;tag=c1\r\n"
                             "To: <sip:100200@127.0.0.1>;tag=3000000001\r\n"
                             "Call-ID: in9\r\n");
}

// An INVITE that carries the registration's Call-ID, or an ended call's, belongs to no call
// of ours: 481, and the client stays where it was.
TEST(SipWire, InviteWithOurOwnCallIdOutsideACallIsRefused) {
    Harness h;
    h.Gui([&] { h.Sip().SetAccept(true); });
    h.Register();
    // The first message the harness sent is the first REGISTER, so its Call-ID is the
    // registration's.
    std::string regId = Header(h.Sent().front(), "Call-ID");
    // Each offer clears the recorded events first, so Events().empty() shows that the refused
    // INVITE raised none.
    auto offer = [&](const std::string& id, const char* cseq) {
        h.ClearEvents();
        h.Server.Send(ServerRequest("INVITE sip:100200@127.0.0.1 SIP/2.0", id, cseq, "", kSDP));
        std::string answer = h.Server.Next();
        EXPECT_EQ(answer.rfind("SIP/2.0 481 Call/Transaction Does Not Exist\r\n", 0), 0u) << answer;
        EXPECT_TRUE(h.Server.Quiet());
        EXPECT_TRUE(h.Events().empty());
        EXPECT_TRUE(h.WaitStep(csREGISTERED));
    };
    offer(regId, "30 INVITE");

    // A call placed by us, answered by the peer and ended by us.
    std::string inv = AnsweredCall(h);
    ASSERT_TRUE(h.WaitStep(csONLINE));
    // The BYE is answered with 200 before the client is expected back in csREGISTERED.
    h.Gui([&] { h.Sip().Cancel(); }); // BYE
    std::string bye = h.Server.Next();
    h.Server.Send(ReplyTo(bye, "200 OK", "", "", ""));
    ASSERT_TRUE(h.WaitStep(csREGISTERED));
    // The ended call's Call-ID gets 481 just as the registration's does, and the registration's is
    // tried again after the call.
    offer(Header(inv, "Call-ID"), "31 INVITE");
    offer(regId, "32 INVITE");
}
