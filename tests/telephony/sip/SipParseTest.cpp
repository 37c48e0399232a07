// Reading what the server sends: framing the stream, headers, status lines and challenges.
#include "telephony/SIP.h"

#include "platform/Errors.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// Builds a message with a fixed Via, Call-ID and CSeq and a length header spelled as the caller
// asks, always carrying the body's real size; for example Msg("SIP/2.0 200 OK", "xyz", "l: ") ends
// its head with "l: 3" and a blank line.
std::string Msg(const std::string& first, const std::string& body,
                const std::string& lengthHeader = "Content-Length: ") {
    return first + "\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\nCall-ID: abc\r\n" +
           "CSeq: 1 INVITE\r\n" + lengthHeader + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Feeds the reads to a single framer in order and rebuilds each message as head, CRLF, body. The
// tests require this to equal Msg's text, so a framed head keeps its last header line's CRLF but
// leaves out the blank line.
std::vector<std::string> Frame(const std::vector<std::string>& reads) {
    TSIPFramer f;
    std::vector<std::string> out;
    TSIPFramer::Message m;
    for (const auto& r : reads) {
        f.Add(r);
        // Next is drained after every Add, so a read holding several messages yields them all
        // before the next read arrives.
        while (f.Next(m))
            out.push_back(m.head + "\r\n" + m.body);
    }
    return out;
}

// Gives the protected parts of the client to the tests of challenge handling.
class Probe : public TSIPClient {
  public:
    using TCustomSIPClient::fHead;
    using TCustomSIPClient::fPasswd;
    using TCustomSIPClient::fStatus;
    using TCustomSIPClient::fUserID;
};

} // namespace

TEST(SipFramer, EveryCutOfTheStreamGivesTheSameMessages) {
    const std::string body120(120, 'b');
    const std::vector<std::string> messages = {
        Msg("SIP/2.0 200 OK", ""),
        Msg("SIP/2.0 183 Session Progress", body120),
        Msg("INVITE sip:1@h SIP/2.0", std::string(4096, 's')),
    };
    for (const auto& msg : messages) {
        // Every cut is tried on the short messages; the 4096-byte one steps by 7 to keep the run
        // short. Cut 0 puts everything in the second read.
        for (std::size_t cut = 0; cut <= msg.size(); cut += (msg.size() > 1000 ? 7 : 1)) {
            auto got = Frame({msg.substr(0, cut), msg.substr(cut)});
            // ASSERT rather than EXPECT stops at the first bad cut, so one fault does not produce
            // thousands of reports.
            ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
            ASSERT_EQ(got[0], msg) << "cut at " << cut;
        }
        // Byte by byte, as a slow link delivers it.
        std::vector<std::string> bytes;
        for (char c : msg)
            bytes.emplace_back(1, c);
        EXPECT_EQ(Frame(bytes), std::vector<std::string>{msg});
    }
}

TEST(SipFramer, SeveralMessagesKeepAlivesAndLengthSpellings) {
    const std::string a = Msg("SIP/2.0 100 Trying", "");
    const std::string b = Msg("SIP/2.0 180 Ringing", "");
    const std::string c = Msg("SIP/2.0 200 OK", std::string(120, 'x'));
    const std::string ka = std::string(kKeepAlive);
    const std::string lower = Msg("SIP/2.0 200 OK", "xyz", "content-length: ");
    const std::string compact = Msg("SIP/2.0 200 OK", "xyz", "l: ");
    const std::string blank = Msg("SIP/2.0 200 OK", "xyz", "CONTENT-LENGTH : ");
    // Without any length header the body is empty, so the message ends at its blank line and the
    // following a frames on its own.
    const std::string noLength = "SIP/2.0 200 OK\r\nCall-ID: q\r\n\r\n";
    // Keep-alive text and stray CRLFs between messages give no message of their own. Incomplete
    // heads or bodies give nothing yet: they stay buffered for later reads.
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> want;
    } cases[] = {
        {"two in one read", {a + b}, {a, b}},
        {"three in one read", {a + b + c}, {a, b, c}},
        {"keep-alives between", {ka + a + ka + "\r\n" + b + "\r\n\r\n" + ka, c}, {a, b, c}},
        {"keep-alive split", {ka.substr(0, 10), ka.substr(10) + a}, {a}},
        {"lower-case length", {lower + a}, {lower, a}},
        {"compact length", {compact + a}, {compact, a}},
        {"blank before colon", {blank}, {blank}},
        {"no length means no body", {noLength + a}, {noLength, a}},
        {"head not complete", {"SIP/2.0 200 OK\r\nCall-ID: q\r\n"}, {}},
        {"body not complete", {c.substr(0, c.size() - 1)}, {}},
    };
    // Each case gets a new framer through Frame, so nothing left over from one case reaches the
    // next.
    for (const auto& k : cases)
        EXPECT_EQ(Frame(k.reads), k.want) << k.name;
}

TEST(SipFramer, AnAbsurdLengthDropsTheStreamAndTheNextReadStartsAfresh) {
    TSIPFramer f;
    TSIPFramer::Message m;
    // 99999999999999999999 is more than 2^64, so the length cannot be read in any integer width.
    // The whole buffer is dropped, including the trailing "xx".
    f.Add("SIP/2.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nxx");
    EXPECT_FALSE(f.Next(m));
    EXPECT_EQ(f.Dropped(), 1u);
    std::string ok = Msg("SIP/2.0 200 OK", "");
    // Framing starts afresh after the drop, so this message is read as if it were first.
    f.Add(ok);
    ASSERT_TRUE(f.Next(m));
    EXPECT_EQ(m.head + "\r\n" + m.body, ok);
    // A head that never ends is not kept for ever.
    f.Add(std::string(TSIPFramer::kMaxHead + 10, 'a'));
    EXPECT_FALSE(f.Next(m));
    EXPECT_EQ(f.Pending(), 0u);
}

TEST(SipHead, HeadersNumbersAndStatus) {
    const std::string head = "SIP/2.0 180 Whatever\r\n"
                             "Call-ID:   spaced@h\r\n"
                             "i: compact\r\n"
                             "X-ServiceID : blank\r\n"
                             "Via: v1\r\n"
                             "Via: v2\r\n"
                             "To: evil\nInjected: yes\r\n"
                             "From: nul" +
                             std::string(1, '\0') + "tail\r\n";
    // Names are matched against what comes right before the colon. That is why "X-ServiceID :
    // blank" does not match X-ServiceID, and why the status line is never taken for a header.
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"Call-ID", "spaced@h"}, {"i", "compact"},
        {"X-ServiceID", ""},     {"Via", "v1"},
        {"To", "evil"},          {"From", "nul"},
        {"Missing", ""},         {"SIP/2.0 180 Whatever", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetHeaderOf(head, c.name), c.want) << c.name;
    // GetHeaderOf returns only the first Via, while GetHeadersOf returns every Via in order.
    EXPECT_EQ(GetHeadersOf(head, "Via"), (std::vector<std::string>{"v1", "v2"}));
    // Positions count from 1: position 9 is the '1' of 180, and position 1 is the 'S', where no
    // digits follow, giving 0.
    EXPECT_EQ(ParseNumberAt(head, 9), 180u);
    EXPECT_EQ(ParseNumberAt(head, 1), 0u);
    // 99999999999 does not fit in 32 bits, and the result saturates at 0xFFFFFFFF instead of
    // wrapping.
    EXPECT_EQ(ParseNumberAt("x99999999999", 2), 0xFFFFFFFFu);

    // Only 100 to 699 after exactly "SIP/2.0 " is accepted. 4294967496 is 2^32 + 200, which would
    // read as 200 if the number wrapped, so this row checks that it is refused.
    struct Status {
        const char* head;
        std::int32_t want; // 0: fails with code 5
    } statuses[] = {
        {"SIP/2.0 180 Ringing\r\n", 180}, {"SIP/2.0 699 x\r\n", 699},
        {"SIP/2.0 100 x\r\n", 100},       {"SIP/2.0 099 x\r\n", 0},
        {"SIP/2.0 700 x\r\n", 0},         {"SIP/2.0 4294967496 x\r\n", 0},
        {"SIP/2.0  200 OK\r\n", 0},       {"SIP/1.0 200 OK\r\n", 0},
        {"INVITE sip:x SIP/2.0\r\n", 0},
    };
    for (const auto& s : statuses) {
        // Each row gets a new Probe, so Error() reflects only this row's GetStatus.
        Probe p;
        p.fHead = s.head;
        if (s.want) {
            EXPECT_EQ(p.GetStatus(), s.want) << s.head;
            EXPECT_EQ(p.Error(), 0);
        } else {
            // A rejected status line throws SilentAbort and records errStatus; it never returns a
            // value.
            EXPECT_THROW(p.GetStatus(), platform::SilentAbort) << s.head;
            EXPECT_EQ(p.Error(), errStatus) << s.head;
        }
    }
}

// Parameters match only as whole names in any case, with blanks allowed around the '='. Quoted
// text is never searched, a backslash escapes a quote, an unclosed quote runs to the end, and a
// missing value gives "".
TEST(SipDigest, ParametersAreWholeNameValuePairs) {
    struct Case {
        const char* name;
        const char* value;
        const char* want;
    } cases[] = {
        {"nonce", "Digest realm=\"r\", nonce=\"abc\"", "abc"},
        {"realm", "Digest realm=\"r\",nonce=\"abc\"", "r"},
        {"algorithm", "Digest algorithm=MD5,realm=\"r\"", "MD5"},
        {"algorithm", "Digest realm=\"r\", algorithm=MD5", "MD5"},
        {"nonce", "Digest cnonce=\"wrong\", nonce=\"right\"", "right"},
        {"nonce", "Digest realm=\"nonce=wrong\", nonce=\"right\"", "right"},
        {"nonce", "Digest realm=\"x\", nonce = \"spaced\"", "spaced"},
        {"nonce", "Digest NONCE=\"upper\"", "upper"},
        {"opaque", "Digest realm=\"r\", nonce=\"abc\"", ""},
        {"nonce", "Digest nonce=\"a\\\"b\"", "a\"b"},
        {"nonce", "Digest nonce=\"unterminated", "unterminated"},
        {"nonce", "", ""},
        {"nonce", "Digest nonce", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetParam(c.name, c.value), c.want) << c.value;
}

TEST(SipDigest, RfcExampleAndStoredHA1) {
    // RFC 2617 section 3.5.
    std::string ha1 = Crunch("Mufasa", "testrealm@host.com", "Circle Of Life");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    // HA2 is the MD5 of "method:uri".
    std::string ha2 = MD5Hex("GET:/dir/index.html");
    // This is the qop=auth response, built with nc 00000001 and cnonce 0a4f113b.
    EXPECT_EQ(MD5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
              "6629fae49393a05397450978507c4ef1");
    // A password in braces is the stored HA1 itself, taken as it stands.
    EXPECT_EQ(Crunch("u", "r", "{0123456789abcdef0123456789ABCDEF}"),
              "0123456789abcdef0123456789ABCDEF");
    // Only 31 hex digits sit inside the braces here, so this is not a stored HA1 and is hashed as
    // an ordinary password.
    EXPECT_EQ(Crunch("u", "r", "{0123456789abcdef0123456789ABCDE}"),
              MD5Hex("u:r:{0123456789abcdef0123456789ABCDE}"));

    // Sets the fields that a login and a 401 reply would leave on the client.
    Probe p;
    p.fUserID = "Mufasa";
    p.fPasswd = "Circle Of Life";
    p.fStatus = 401;
    p.fHead = "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
              "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
    // The line carries no qop, nc or cnonce, so its response differs from the qop one above. The
    // field order is username, realm, nonce, response, uri, algorithm, opaque.
    EXPECT_EQ(p.DigestAuthorization("GET", "/dir/index.html"),
              "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
              "response=\"670fd8c2df070c60b045671b8b24ff02\",uri=\"/dir/index.html\","
              "algorithm=MD5,opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");

    // The braced password is used as HA1 as it stands.
    p.fUserID = "100200";
    p.fPasswd = "{0123456789abcdef0123456789ABCDEF}";
    p.fHead = "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"kalvo\", "
              "nonce=\"abc123\"\r\n";
    // opaque is written as an empty quoted value even though the challenge sent none.
    EXPECT_EQ(p.DigestAuthorization("REGISTER", "sip:127.0.0.1"),
              "Authorization: Digest username=\"100200\",realm=\"kalvo\",nonce=\"abc123\","
              "response=\"73dce01fe0a355f0967358a852272845\",uri=\"sip:127.0.0.1\","
              "algorithm=MD5,opaque=\"\"\r\n");
}

// A 401 must carry WWW-Authenticate and a 407 must carry Proxy-Authenticate. MD5 is accepted in
// any case, while SHA-256, MD5-sess or a mismatched header fails with errChallenge.
TEST(SipDigest, ChallengeKindsAndAlgorithms) {
    struct Case {
        std::int32_t status;
        const char* header;
        bool ok;
        const char* prefix;
    } cases[] = {
        {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5", true, "Auth"},
        {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=md5", true, "Auth"},
        {407, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"", true, "Proxy-Auth"},
        {407, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", false, ""},
        {401, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"", false, ""},
        {401, "WWW-Authenticate: Digest realm=\"r\", algorithm=SHA-256", false, ""},
        {401, "WWW-Authenticate: Digest realm=\"r\", algorithm=MD5-sess", false, ""},
    };
    for (const auto& c : cases) {
        Probe p;
        p.fUserID = "u";
        p.fPasswd = "p";
        p.fStatus = c.status;
        p.fHead = std::string("SIP/2.0 ") + std::to_string(c.status) + " x\r\n" + c.header + "\r\n";
        if (c.ok) {
            std::string line = p.DigestAuthorization("REGISTER", "sip:h");
            // rfind with position 0 tests for a prefix: Proxy-Authorization answers a 407 and
            // Authorization answers a 401.
            EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << c.header;
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        } else {
            EXPECT_THROW(p.DigestAuthorization("REGISTER", "sip:h"), platform::SilentAbort)
                << c.header;
            EXPECT_EQ(p.Error(), errChallenge) << c.header;
        }
    }
}

TEST(SdpAudio, DirectionAddressAndFormatsOfTheAudioStream) {
    const std::string head =
        "v=0\r\no=p 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
    // Session-level a= lines set the default direction, and those after the audio m= line override
    // it until the next m= line. A media-level c= line replaces the address. Formats outside 0 to
    // 127, or that are not numbers, are skipped, and a port above 65535 gives no audio at all.
    struct Case {
        const char* name;
        std::string sdp;
        std::optional<TDirection> direction; // none: no audio read at all
        std::string address;
        std::uint16_t port;
        std::vector<std::uint8_t> formats;
    } cases[] = {
        {"none said",
         head + "m=audio 4000 RTP/AVP 3 8\r\n",
         TDirection::SendRecv,
         "10.0.0.1",
         4000,
         {3, 8}},
        {"session level",
         head + "a=sendonly\r\nm=audio 4000 RTP/AVP 3\r\n",
         TDirection::SendOnly,
         "10.0.0.1",
         4000,
         {3}},
        {"media level wins",
         head + "a=sendonly\r\nm=audio 4000 RTP/AVP 3\r\na=recvonly\r\n",
         TDirection::RecvOnly,
         "10.0.0.1",
         4000,
         {3}},
        {"another stream's direction is not the audio's",
         head + "m=audio 4000 RTP/AVP 8\r\nm=video 5000 RTP/AVP 31\r\na=inactive\r\n"
                "c=IN IP4 10.0.0.9\r\n",
         TDirection::SendRecv,
         "10.0.0.1",
         4000,
         {8}},
        {"inactive with bare LF",
         "c=IN IP4 10.0.0.2\nm=audio 4000 RTP/AVP 0 3\na=inactive\n",
         TDirection::Inactive,
         "10.0.0.2",
         4000,
         {0, 3}},
        {"removed stream",
         head + "m=audio 0 RTP/AVP 3\r\n",
         TDirection::SendRecv,
         "10.0.0.1",
         0,
         {3}},
        {"media-level address",
         head + "m=audio 4000 RTP/AVP 3\r\nc=IN IP4 10.0.0.7\r\n",
         TDirection::SendRecv,
         "10.0.0.7",
         4000,
         {3}},
        // The body is framed by its Content-Length: a last line without its end is whole.
        {"a hold whose last line lacks its end",
         head + "m=audio 4000 RTP/AVP 3\r\na=sendonly",
         TDirection::SendOnly,
         "10.0.0.1",
         4000,
         {3}},
        {"a media address on the last line without its end",
         head + "m=audio 4000 RTP/AVP 3 8\r\nc=IN IP4 10.0.0.8",
         TDirection::SendRecv,
         "10.0.0.8",
         4000,
         {3, 8}},
        {"the media line itself without its end",
         "c=IN IP4 10.0.0.2\r\na=recvonly\r\nm=audio 4002 RTP/AVP 8",
         TDirection::RecvOnly,
         "10.0.0.2",
         4002,
         {8}},
        {"formats out of range or not numbers",
         head + "m=audio 4000 RTP/AVP 3 128 x 99999 8\r\n",
         TDirection::SendRecv,
         "10.0.0.1",
         4000,
         {3, 8}},
        {"port beyond 16 bits", head + "m=audio 70000 RTP/AVP 3\r\n", std::nullopt, "", 0, {}},
        {"no audio", head + "m=video 4000 RTP/AVP 31\r\n", std::nullopt, "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = ParseAudio(c.sdp);
        // ASSERT stops a row before *c.direction or audio-> could touch an empty optional.
        ASSERT_EQ(audio.has_value(), c.direction.has_value());
        if (!audio) continue;
        EXPECT_EQ(audio->Direction, *c.direction);
        EXPECT_EQ(audio->Address, c.address);
        EXPECT_EQ(audio->Port, c.port);
        EXPECT_EQ(audio->Formats, c.formats);
    }
}

TEST(SdpAudio, TheAnswerTurnsTheDirectionRoundAndOnlyAReceivingPeerGetsAudio) {
    struct Row {
        TDirection offered, answered;
        // receives is true only when the offer lets the peer receive: SendRecv or RecvOnly.
        bool receives; // at a usable address and port
    } rows[] = {
        {TDirection::SendRecv, TDirection::SendRecv, true},
        {TDirection::SendOnly, TDirection::RecvOnly, false},
        {TDirection::RecvOnly, TDirection::SendOnly, true},
        {TDirection::Inactive, TDirection::Inactive, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(DirectionName(r.offered));
        // The answer swaps sending and receiving, while SendRecv and Inactive stay as they are.
        EXPECT_EQ(AnswerDirection(r.offered), r.answered);
        // The aggregate order is address, port, formats, direction.
        TAudioMedia m{"10.0.0.1", 4000, {3}, r.offered};
        EXPECT_EQ(m.Receives(), r.receives);
        // Old hold to 0.0.0.0 and a removed stream receive nothing whatever they say.
        m.Address = "0.0.0.0";
        EXPECT_FALSE(m.Receives());
        m.Address = "10.0.0.1";
        m.Port = 0;
        EXPECT_FALSE(m.Receives());
    }
}
