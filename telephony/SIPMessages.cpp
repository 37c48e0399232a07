// The wire text of the SIP traffic: requests, replies, the local session description, the
// framing of the received stream and the reading of received heads.
#include "service/ByteStrings.h"
#include "telephony/SIP.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

const std::string kCRLF = "\r\n";

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Digits from position i on, saturating instead of wrapping, so that an oversized number
// never turns into a small valid one.
std::uint64_t Digits(std::string_view s, std::size_t i, bool& any) {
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
                return Digits(line, i, any);
            }
        }
        pos = end;
    }
    return 0;
}

} // namespace

// ---- reading received heads ----

std::string LineSafe(std::string_view value) {
    std::size_t cut = value.find_first_of(std::string_view("\r\n\0", 3));
    return std::string(value.substr(0, cut));
}

namespace {
std::size_t FindHeader(std::string_view head, std::string_view name, std::size_t from) {
    std::string key = "\r\n";
    key += name;
    key += ':';
    return head.find(key, from);
}

std::string HeaderValueAt(std::string_view head, std::size_t at, std::size_t nameLen) {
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
        at = FindHeader(head, name, at + 2);
    }
    return out;
}

std::uint32_t ParseNumberAt(std::string_view s, std::size_t Position) {
    if (Position == 0) return 0;
    bool any;
    return static_cast<std::uint32_t>(Digits(s, Position - 1, any));
}

// ---- the framer ----

bool TSIPFramer::Next(Message& out) {
    for (;;) {
        std::size_t skip = 0;
        while (skip < fBuffer.size() && (fBuffer[skip] == '\r' || fBuffer[skip] == '\n'))
            ++skip;
        fBuffer.erase(0, skip);
        if (fBuffer.empty()) return false;
        if (StartsWith(fBuffer, kKeepAlive)) {
            fBuffer.erase(0, kKeepAlive.size());
            continue;
        }
        if (fBuffer.size() < kKeepAlive.size() && StartsWith(kKeepAlive, fBuffer))
            return false; // maybe a keep-alive still arriving

        std::size_t end = fBuffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (fBuffer.size() > kMaxHead) {
                fBuffer.clear();
                ++fDropped;
            }
            return false;
        }
        std::size_t headLen = end + 2;
        std::uint64_t bodyLen = ContentLength(std::string_view(fBuffer).substr(0, headLen));
        if (headLen > kMaxHead || bodyLen > kMaxBody) {
            // Nothing after this can be framed reliably: start afresh with the next read.
            fBuffer.clear();
            ++fDropped;
            return false;
        }
        std::size_t total = end + 4 + static_cast<std::size_t>(bodyLen);
        if (fBuffer.size() < total) return false;
        out.head = fBuffer.substr(0, headLen);
        out.body = fBuffer.substr(end + 4, static_cast<std::size_t>(bodyLen));
        fBuffer.erase(0, total);
        return true;
    }
}

// ---- what the client sends ----

void TCustomSIPClient::SetLocal(const std::string& Addr, std::uint16_t Port, std::uint8_t codec) {
    if (codec > 1) return;
    std::string addr = LineSafe(Addr);
    std::string sdp = "v=0\r\n"
                      "o=zelvano " +
                      std::to_string(fSessionID) + " " + std::to_string(platform::GetTickCount()) +
                      " IN IP4 " + addr + kCRLF + "s=SIP Call\r\n" + "c=IN IP4 " + addr + kCRLF +
                      "t=0 0\r\n";
    if (codec == 0)
        sdp += "m=audio " + std::to_string(Port) +
               " RTP/AVP 3\r\n"
               "a=rtpmap:3 GSM/8000/1\r\n"
               "a=ptime:20\r\n";
    else
        sdp += "m=audio " + std::to_string(Port) +
               " RTP/AVP 8\r\n"
               "a=rtpmap:8 PCMA/8000\r\n"
               "a=ptime:20\r\n"
               "a=sendrecv\r\n";
    fLocalSDP = sdp;
}

void TCustomSIPClient::Request(const std::string& Method, const std::string& To,
                               const std::string& Body, const std::string& Extra) {
    fRequest = Method;
    fSend = Method + " " + fURI + " SIP/2.0\r\n" + fVia + fBranch + kCRLF + fFrom + "To: " + To +
            kCRLF + "Call-ID: " + fCallID + kCRLF + "CSeq: " + std::to_string(fSequence) + " " +
            Method + kCRLF + "Max-Forwards: 70\r\n" + Extra +
            "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
    DoSend();
}

void TCustomSIPClient::SendRequest(const std::string& Method, const std::string& To,
                                   const std::string& Body, const std::string& Tail) {
    fBranch = NewGUIDHex();
    ++fSequence;
    Request(Method, To, Body,
            fContact + "Expires: " + fExpires + kCRLF + "User-Agent: " + std::string(kUserAgent) +
                kCRLF + Tail);
}

std::string TCustomSIPClient::ReplyVia(const std::string& sep) const {
    // The first Via carries the server's address; the others go back as they came, so that
    // a reply finds its way back through every proxy the request passed.
    std::vector<std::string> vias = GetHeadersOf(fHead, "Via");
    if (vias.empty()) vias.emplace_back();
    std::string out = "Via" + sep + vias[0] + ";received=" + fReceived + kCRLF;
    for (std::size_t i = 1; i < vias.size(); ++i)
        out += "Via" + sep + vias[i] + kCRLF;
    return out;
}

void TCustomSIPClient::Reply(const std::string& Status) {
    fSend = "SIP/2.0 " + Status + kCRLF + ReplyVia(": ") + "From: " + GetHeader("From") + kCRLF +
            "To: " + GetHeader("To") + kCRLF + "Call-ID: " + GetHeader("Call-ID") + kCRLF +
            "CSeq: " + GetHeader("CSeq") + kCRLF + "Content-Length: 0\r\n\r\n";
    DoSend();
}

void TCustomSIPClient::SDPReply(const std::string& Status) {
    fSend = "SIP/2.0 " + Status + kCRLF + ReplyVia(":") + "From:" + GetHeader("From") + kCRLF +
            "To:" + GetHeader("To") + kCRLF + "Call-ID:" + GetHeader("Call-ID") + kCRLF +
            "CSeq:" + GetHeader("CSeq") + kCRLF + fContact +
            "Content-Type: application/sdp\r\n"
            "Content-Length: " +
            std::to_string(fLocalSDP.size()) + "\r\n\r\n" + fLocalSDP;
    DoSend();
}

std::int32_t TCustomSIPClient::GetStatus() {
    if (!StartsWith(fHead, "SIP/2.0 ")) RaiseError(errStatus);
    std::uint32_t n = ParseNumber(9);
    fStatus = static_cast<std::int32_t>(std::min<std::uint32_t>(n, 0x7FFFFFFF));
    if (n < 100 || n > 699) RaiseError(errStatus);
    return fStatus;
}
