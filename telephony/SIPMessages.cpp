// The wire text of the SIP traffic: requests, replies, the local session description, the
// framing of the received stream and the reading of received heads.
#include "service/ByteStrings.h"
#include "telephony/SIP.h"
#include "telephony/UDP.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

const std::string kCRLF = "\r\n";

// A prefix longer than s never matches, because substr clamps at the end of s and the shorter
// piece compares unequal.
bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Digits from position i on, saturating instead of wrapping, so that an oversized number
// never turns into a small valid one.
std::uint64_t Digits(std::string_view s, std::size_t i, bool& any) {
    // Each step clamps at 4294967295, so v*10+9 always fits in 64 bits; "99999999999" gives
    // 4294967295, and any stays false when position i holds no digit, as a value of 0 would.
    std::uint64_t v = 0;
    any = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        any = true;
        v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(s[i] - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
    }
    return v;
}

// The body length a head announces: Content-Length in any case, or compact "l"; 0 when none.
std::uint64_t ContentLength(std::string_view head) {
    // The search starts at the first CRLF, so the start line is never taken for a header; each
    // later line is cut at the next CRLF and only its name before the colon is compared.
    std::size_t pos = head.find(kCRLF);
    while (pos != std::string_view::npos) {
        std::size_t start = pos + 2;
        std::size_t end = head.find(kCRLF, start);
        std::string_view line = head.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            if (SameText(name, "Content-Length") || SameText(name, "l")) {
                std::size_t i = colon + 1;
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                    ++i;
                bool any;
                // The first matching line decides, and a value with no digits gives 0, since any
                // is not consulted.
                return Digits(line, i, any);
            }
        }
        // When no CRLF follows, end is npos and the loop ends after that last line.
        pos = end;
    }
    return 0;
}

} // namespace

// ---- reading received heads ----

std::string LineSafe(std::string_view value) {
    // The set is built with an explicit length of 3 so that NUL belongs to it; with no such byte,
    // cut is npos and the whole value is kept.
    std::size_t cut = value.find_first_of(std::string_view("\r\n\0", 3));
    return std::string(value.substr(0, cut));
}

bool IsRequestHead(std::string_view head) {
    // The start line must be token, space, non-empty URI, space, exactly "SIP/2.0"; a status line
    // such as "SIP/2.0 200 OK" fails at once because '/' is not a token character.
    std::string_view line = head.substr(0, head.find("\r\n"));
    std::size_t sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return false;
    for (char c : line.substr(0, sp1)) {
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
        if (!token) return false;
    }
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    // A URI holding a space leaves more than " SIP/2.0" after the second space, so the head is
    // refused.
    return line.substr(sp2) == " SIP/2.0";
}

// Splits each header value at commas outside quotes and angle brackets and trims blanks; one value
// `"A, B" <sip:p1;lr>, <sip:p2>` yields two entries, and empty entries are dropped.
std::vector<std::string> RouteEntries(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        std::size_t start = 0;
        bool inAngle = false, inQuote = false;
        for (std::size_t i = 0; i <= v.size(); ++i) {
            // Running one step past the end with a made-up comma flushes the last entry.
            char c = i < v.size() ? v[i] : ',';
            if (c == '"' && !inAngle) inQuote = !inQuote;
            if (inQuote) continue;
            if (c == '<') inAngle = true;
            if (c == '>') inAngle = false;
            if (c != ',' || inAngle) continue;
            std::string_view e(v.data() + start, i - start);
            while (!e.empty() && (e.front() == ' ' || e.front() == '\t'))
                e.remove_prefix(1);
            while (!e.empty() && (e.back() == ' ' || e.back() == '\t'))
                e.remove_suffix(1);
            if (!e.empty()) out.emplace_back(e);
            start = i + 1;
        }
    }
    return out;
}

// With '<', the text up to the next '>' (or to the end) is kept with its parameters, so
// "<sip:p1;lr>" gives "sip:p1;lr"; without brackets, everything from the first ';' goes, so
// "sip:x@y;tag=1" gives "sip:x@y".
std::string AddressURI(std::string_view value) {
    std::size_t lt = value.find('<');
    if (lt != std::string_view::npos) {
        std::size_t gt = value.find('>', lt);
        return std::string(value.substr(lt + 1, gt == std::string_view::npos ? gt : gt - lt - 1));
    }
    std::string_view v = value.substr(0, value.find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return std::string(v);
}

namespace {
// A route entry whose URI lacks the lr parameter belongs to a strict router.
bool LooseRouter(const std::string& entry) {
    std::string uri = AddressURI(entry);
    for (std::size_t at = uri.find(';'); at != std::string::npos; at = uri.find(';', at + 1)) {
        std::string_view p = std::string_view(uri).substr(at + 1);
        // Only a whole parameter named lr counts: ";lr", ";lr;..." or ";lr=...", never ";lrx".
        if (p.substr(0, 2) == "lr" && (p.size() == 2 || p[2] == ';' || p[2] == '=')) return true;
    }
    return false;
}
} // namespace

// No route set sends to Fallback; a strict first hop becomes the Request-URI itself; a loose one
// leaves the peer's Target there, or Fallback when Target is empty.
std::string TDialogRoute::RequestURI(const std::string& Fallback) const {
    if (Set.empty()) return Fallback;
    if (!LooseRouter(Set.front())) return AddressURI(Set.front());
    return Target.empty() ? Fallback : Target;
}

std::string TDialogRoute::Lines() const {
    std::string out;
    // For a strict first hop its entry is skipped here, since it already stands in the
    // Request-URI, and Target is put last as a Route in its place.
    bool strict = !Set.empty() && !LooseRouter(Set.front());
    for (std::size_t i = strict ? 1 : 0; i < Set.size(); ++i)
        out += "Route: " + Set[i] + kCRLF;
    if (strict && !Target.empty()) out += "Route: <" + Target + ">" + kCRLF;
    return out;
}

namespace {
// The key "\r\nName:" never matches the start line, a name in another case, a compact name, or a
// name with a blank before the colon.
std::size_t FindHeader(std::string_view head, std::string_view name, std::size_t from) {
    std::string key = "\r\n";
    key += name;
    key += ':';
    return head.find(key, from);
}

std::string HeaderValueAt(std::string_view head, std::size_t at, std::size_t nameLen) {
    // Skips the CRLF, the name and the colon, then spaces only; a tab after the colon stays in the
    // value.
    std::size_t i = at + 2 + nameLen + 1;
    while (i < head.size() && head[i] == ' ')
        ++i;
    std::size_t end = head.find('\r', i);
    // A received value never brings a bare LF or NUL into what we send back.
    return LineSafe(
        head.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}
} // namespace

std::string GetHeaderOf(std::string_view head, std::string_view name) {
    std::size_t at = FindHeader(head, name, 0);
    if (at == std::string_view::npos) return {};
    return HeaderValueAt(head, at, name.size());
}

std::vector<std::string> GetHeadersOf(std::string_view head, std::string_view name) {
    std::vector<std::string> out;
    std::size_t at = FindHeader(head, name, 0);
    while (at != std::string_view::npos) {
        out.push_back(HeaderValueAt(head, at, name.size()));
        // Searching on from at+2 steps past the CRLF just matched, so each occurrence is collected
        // once, in order.
        at = FindHeader(head, name, at + 2);
    }
    return out;
}

// Position counts from 1, with 0 giving 0: on "SIP/2.0 180 Ringing", position 9 reads from index 8
// and gives 180. The cast loses nothing, as Digits never exceeds 4294967295.
std::uint32_t ParseNumberAt(std::string_view s, std::size_t Position) {
    if (Position == 0) return 0;
    bool any;
    return static_cast<std::uint32_t>(Digits(s, Position - 1, any));
}

// ---- the framer ----

bool TSIPFramer::Next(Message& out) {
    // The loop only repeats after a whole keep-alive text has been removed, so anything behind it
    // is framed in the same call.
    for (;;) {
        std::size_t skip = 0;
        while (skip < fBuffer.size() && (fBuffer[skip] == '\r' || fBuffer[skip] == '\n'))
            ++skip;
        // Only a lone CRLF answers our ping (RFC 5626 4.4.1): a double one is the server's
        // own ping, and the line end that closes its keep-alive text answers nothing.
        if (skip == 2 && fBuffer.compare(0, 2, kCRLF) == 0 && !fAfterKeepAlive) ++fLineEnds;
        // Any line end clears the flag, so it excuses only the line end right after the keep-alive
        // text.
        if (skip > 0) fAfterKeepAlive = false;
        fBuffer.erase(0, skip);
        // With only line ends received, the caller waits for more data.
        if (fBuffer.empty()) return false;
        if (StartsWith(fBuffer, kKeepAlive)) {
            fBuffer.erase(0, kKeepAlive.size());
            fAfterKeepAlive = true;
            continue;
        }
        fAfterKeepAlive = false;
        // A partial keep-alive is kept whole until the rest arrives, rather than being taken for
        // the start of a head.
        if (fBuffer.size() < kKeepAlive.size() && StartsWith(kKeepAlive, fBuffer))
            return false; // maybe a keep-alive still arriving

        std::size_t end = fBuffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            // A head without its blank line yet is kept until it outgrows kMaxHead, then dropped
            // and counted.
            if (fBuffer.size() > kMaxHead) {
                fBuffer.clear();
                ++fDropped;
            }
            return false;
        }
        // headLen keeps the CRLF of the last header line but not the blank line; for "A\r\n\r\n",
        // end is 1, headLen 3 and the body starts at 5.
        std::size_t headLen = end + 2;
        std::uint64_t bodyLen = ContentLength(std::string_view(fBuffer).substr(0, headLen));
        if (headLen > kMaxHead || bodyLen > kMaxBody) {
            // Nothing after this can be framed reliably: start afresh with the next read.
            fBuffer.clear();
            ++fDropped;
            return false;
        }
        std::size_t total = end + 4 + static_cast<std::size_t>(bodyLen);
        // A body not yet complete leaves the buffer untouched for the next read.
        if (fBuffer.size() < total) return false;
        out.head = fBuffer.substr(0, headLen);
        out.body = fBuffer.substr(end + 4, static_cast<std::size_t>(bodyLen));
        fBuffer.erase(0, total);
        return true;
    }
}

// ---- what the client sends ----

void TCustomSIPClient::SetLocal(const std::string& Addr, std::uint16_t Port, std::uint8_t codec) {
    // Only codec 0 (GSM) and 1 (PCMA) are known; any other leaves every local setting unchanged.
    if (codec > 1) return;
    // The address is written into description lines, so it is cut at the first line break.
    fLocalAddr = LineSafe(Addr);
    fLocalPort = Port;
    fLocalCodec = codec;
    BuildLocalSDP();
}

namespace {
std::string Describe(std::uint32_t SessionID, std::uint32_t Version, const std::string& Addr,
                     std::uint16_t Port, std::uint8_t Codec, TDirection Direction) {
    // The o= line carries the session ID and a version; receivers tell a changed description by a
    // new version.
    std::string sdp = "v=0\r\n"
                      "o=zelvano " +
                      std::to_string(SessionID) + " " + std::to_string(Version) + " IN IP4 " +
                      Addr + kCRLF + "s=SIP Call\r\n" + "c=IN IP4 " + Addr + kCRLF + "t=0 0\r\n";
    if (Codec == 0)
        sdp += "m=audio " + std::to_string(Port) +
               " RTP/AVP 3\r\n"
               "a=rtpmap:3 GSM/8000/1\r\n"
               "a=ptime:20\r\n";
    else
        sdp += "m=audio " + std::to_string(Port) +
               " RTP/AVP 8\r\n"
               "a=rtpmap:8 PCMA/8000\r\n"
               "a=ptime:20\r\n";
    // The GSM description has always left the default direction unsaid.
    if (Codec != 0 || Direction != TDirection::SendRecv)
        sdp += std::string("a=") + DirectionName(Direction) + kCRLF;
    return sdp;
}
} // namespace

void TCustomSIPClient::BuildLocalSDP() {
    // The far end sends its audio where we say; only the address our SIP traffic leaves from
    // is one that the server and the far end are known to reach.
    fLocalBuiltAddr = !fLocalAddr.empty()  ? fLocalAddr
                      : !fConnAddr.empty() ? fConnAddr
                                           : AddressToText(GetLocalIP());
    // The current tick count serves as the o= version of each rebuilt local description.
    fLocalVersion = platform::GetTickCount();
    fLocalSDP = Describe(fSessionID, fLocalVersion, fLocalBuiltAddr, fLocalPort, fLocalCodec,
                         TDirection::SendRecv);
}

// Each call starts from the local settings; the prebuilt description is reused when the codec
// matches, otherwise one is written for this codec with the same version.
void TCustomSIPClient::BeginCallMedia(std::uint8_t Codec) {
    fOfferInAnswer = false;
    fCall = TCallMedia{};
    fCall.Addr = fLocalBuiltAddr;
    fCall.Port = fLocalPort;
    fCall.Codec = Codec;
    fCall.Version = fLocalVersion;
    fCall.SDP = Codec == fLocalCodec ? fLocalSDP : DescribeCall();
}

std::string TCustomSIPClient::DescribeCall() const {
    // A removed stream is described with port 0, the SDP way of refusing it.
    return Describe(fSessionID, fCall.Version, fCall.Addr, fCall.Removed ? 0 : fCall.Port,
                    fCall.Codec, fCall.Direction);
}

void TCustomSIPClient::SetCallDirection(TDirection Direction, bool Removed) {
    TCallMedia before = fCall;
    fCall.Direction = Direction;
    fCall.Removed = Removed;
    // An identical description leaves SDP and version alone.
    if (DescribeCall() == fCall.SDP) return;
    // A changed description must say so by its version; an unchanged one keeps it.
    if (Direction != before.Direction || Removed != before.Removed) ++fCall.Version;
    fCall.SDP = DescribeCall();
}

// Branch is appended to fVia on the same line; From, Routes and Extra are inserted raw, so each
// must bring its own header name and line end.
std::string TCustomSIPClient::Compose(const std::string& Method, const std::string& URI,
                                      const std::string& Branch, const std::string& From,
                                      const std::string& To, const std::string& CallID,
                                      std::uint32_t CSeq, const std::string& Routes,
                                      const std::string& Extra, const std::string& Body) const {
    return Method + " " + URI + " SIP/2.0\r\n" + fVia + Branch + kCRLF + From + "To: " + To +
           kCRLF + "Call-ID: " + CallID + kCRLF + "CSeq: " + std::to_string(CSeq) + " " + Method +
           kCRLF + "Max-Forwards: 70\r\n" + Routes + Extra +
           "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

std::string TCustomSIPClient::Standard() const {
    return fContact + "Expires: " + fExpires + kCRLF + "User-Agent: " + std::string(kUserAgent) +
           kCRLF;
}

void TCustomSIPClient::Request(const std::string& Method, const std::string& To,
                               const std::string& Body, const std::string& Extra) {
    // fRequest is recorded so that Authorize can repeat this method once challenged.
    fRequest = Method;
    fSend = Compose(Method, fURI, fBranch, fFrom, To, fCallID, fSequence, "", Extra, Body);
    DoSend();
}

// A new transaction gets a new branch and the next CSeq; Request alone resends under the current
// ones, as Authorize does for the ACK of a challenged INVITE.
void TCustomSIPClient::SendRequest(const std::string& Method, const std::string& To,
                                   const std::string& Body, const std::string& Tail) {
    fBranch = NewGUIDHex();
    ++fSequence;
    Request(Method, To, Body, Standard() + Tail);
}

std::string TCustomSIPClient::ReplyVia(const std::string& sep) const {
    // The first Via carries the server's address; the others go back as they came, so that
    // a reply finds its way back through every proxy the request passed.
    std::vector<std::string> vias = GetHeadersOf(fHead, "Via");
    // A request without Via still gets a reply with one Via line.
    if (vias.empty()) vias.emplace_back();
    std::string out = "Via" + sep + vias[0] + ";received=" + fReceived + kCRLF;
    for (std::size_t i = 1; i < vias.size(); ++i)
        out += "Via" + sep + vias[i] + kCRLF;
    return out;
}

void TCustomSIPClient::Reply(const std::string& Status) {
    // From, To, Call-ID and CSeq are echoed as received; no tag is added to To.
    fSend = "SIP/2.0 " + Status + kCRLF + ReplyVia(": ") + "From: " + GetHeader("From") + kCRLF +
            "To: " + GetHeader("To") + kCRLF + "Call-ID: " + GetHeader("Call-ID") + kCRLF +
            "CSeq: " + GetHeader("CSeq") + kCRLF + "Content-Length: 0\r\n\r\n";
    DoSend();
}

void TCustomSIPClient::SDPReply(const std::string& Status, const std::string& Body) {
    fSend = "SIP/2.0 " + Status + kCRLF + ReplyVia(":") + "From:" + GetHeader("From") + kCRLF +
            "To:" + GetHeader("To") + kCRLF + "Call-ID:" + GetHeader("Call-ID") + kCRLF +
            "CSeq:" + GetHeader("CSeq") + kCRLF + fContact +
            "Content-Type: application/sdp\r\n"
            "Content-Length: " +
            std::to_string(Body.size()) + "\r\n\r\n" + Body;
    DoSend();
}

std::int32_t TCustomSIPClient::GetStatus() {
    if (!StartsWith(fHead, "SIP/2.0 ")) RaiseError(errStatus);
    std::uint32_t n = ParseNumber(9);
    // The clamp keeps a saturated 4294967295 from turning negative, giving 2147483647; fStatus is
    // stored before the range check, so it holds the value even when errStatus is raised.
    fStatus = static_cast<std::int32_t>(std::min<std::uint32_t>(n, 0x7FFFFFFF));
    if (n < 100 || n > 699) RaiseError(errStatus);
    return fStatus;
}
