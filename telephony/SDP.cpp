/*
 * Reads the first audio stream of a session description into a TAudioMedia and turns an offered
 * direction round for our answer. ParseAudio reads the body once, line by line, and tracks whether
 * it is in the session part, in the audio section, or in a section it ignores. A c= line or
 * direction attribute in the session part is a default that the audio section's own lines
 * override. ReadMediaLine and ConnectionAddress check the port and the address; the TAudioMedia
 * predicates then decide whether the peer is reachable and which side sends.
 */
#include "telephony/SDP.h"

#include <arpa/inet.h>

namespace {

// Payload types beyond this cannot be RTP ones; the line is still read for the others.
constexpr unsigned kMaxPayloadType = 127;

// Only trailing blanks go, so "a=sendonly \t" matches but a line with leading blanks does not.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The address of a "c=IN IP4 " line, empty unless it is a plain dotted IPv4 address.
std::string ConnectionAddress(std::string_view value) {
    std::string address(value);
    // A string with an embedded NUL is refused, since c_str() would end at the NUL and inet_pton
    // would read only the part before it.
    in_addr parsed{};
    if (address.empty() || address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return {};
    return address;
}

// "PORT PROTO FMT ..." of an audio line; false when the port is no number up to 65535.
bool ReadMediaLine(std::string_view rest, TAudioMedia& out) {
    std::uint32_t port = 0;
    std::size_t i = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        // Checking after each digit keeps the number from overflowing: "70000" fails at its fifth
        // digit, while "00080" gives 80.
        port = port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
        if (port > 65535) return false;
    }
    // No digits at all, as in "RTP/AVP 8", fails the whole parse.
    if (i == 0) return false;
    out.Port = static_cast<std::uint16_t>(port);
    // Blank-separated words: the transport first, then the formats.
    std::vector<std::string_view> words;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ')
            ++i;
        if (i > start) words.push_back(rest.substr(start, i - start));
    }
    // Word 0 is the transport. The pt check inside the loop stops long digit strings early; "96"
    // is kept, while "128" and "abc" are skipped.
    for (std::size_t w = 1; w < words.size(); ++w) {
        unsigned pt = 0;
        bool digits = true;
        for (char c : words[w]) {
            if (c < '0' || c > '9' || pt > kMaxPayloadType) {
                digits = false;
                break;
            }
            pt = pt * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && pt <= kMaxPayloadType) out.Formats.push_back(static_cast<std::uint8_t>(pt));
    }
    return true;
}

std::optional<TDirection> DirectionAttribute(std::string_view line) {
    if (line == "a=sendrecv") return TDirection::SendRecv;
    if (line == "a=sendonly") return TDirection::SendOnly;
    if (line == "a=recvonly") return TDirection::RecvOnly;
    if (line == "a=inactive") return TDirection::Inactive;
    return std::nullopt;
}

} // namespace

bool TAudioMedia::Carries(std::uint8_t payloadType) const {
    for (std::uint8_t f : Formats)
        if (f == payloadType) return true;
    return false;
}

bool TAudioMedia::Reachable() const {
    return Port != 0 && !Address.empty() && Address != "0.0.0.0";
}

bool TAudioMedia::Receives() const {
    return Reachable() && (Direction == TDirection::SendRecv || Direction == TDirection::RecvOnly);
}

bool TAudioMedia::Sends() const {
    // The address does not matter here, only the port and the direction.
    return Port != 0 && (Direction == TDirection::SendRecv || Direction == TDirection::SendOnly);
}

std::optional<TAudioMedia> ParseAudio(std::string_view sdp) {
    constexpr std::string_view kConnection = "c=IN IP4 ";
    enum { Session, Audio, Other } section = Session;
    bool seenAudio = false;
    TAudioMedia out;
    std::string sessionAddress, mediaAddress;
    bool mediaConnection = false;
    std::optional<TDirection> sessionDirection, mediaDirection;
    std::size_t pos = 0;
    // The body comes framed by its Content-Length, so a last line without its end is a
    // whole one.
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("m=")) {
            // Every m= line after the audio section is ignored. An audio line that comes after
            // some other media section is still read.
            if (section == Audio || seenAudio) {
                section = Other;
                continue;
            }
            if (line.starts_with("m=audio ")) {
                // A bad audio port fails the whole description, not just the stream.
                if (!ReadMediaLine(line.substr(8), out)) return std::nullopt;
                section = Audio;
                seenAudio = true;
            } else {
                section = Other;
            }
            continue;
        }
        if (section == Other) continue;
        if (line.starts_with(kConnection)) {
            std::string address = ConnectionAddress(line.substr(kConnection.size()));
            if (section == Session) {
                // An invalid session address leaves this empty, so a later session c= line can
                // still fill it.
                if (sessionAddress.empty()) sessionAddress = address;
            } else if (!mediaConnection) {
                // The first c= line in the audio section decides, even when its address is
                // invalid. An empty address then does not fall back to the session's address.
                mediaConnection = true;
                mediaAddress = address;
            }
            continue;
        }
        if (auto d = DirectionAttribute(Trimmed(line))) {
            if (section == Session)
                sessionDirection = *d;
            else
                mediaDirection = *d;
        }
    }
    if (!seenAudio) return std::nullopt;
    out.Address = mediaConnection ? mediaAddress : sessionAddress;
    // The audio section's direction comes first, then the session's, then sendrecv.
    out.Direction = mediaDirection     ? *mediaDirection
                    : sessionDirection ? *sessionDirection
                                       : TDirection::SendRecv;
    return out;
}

// Each side's send and receive swap; inactive and sendrecv stay as they are.
TDirection AnswerDirection(TDirection offered) {
    switch (offered) {
    case TDirection::SendOnly:
        return TDirection::RecvOnly;
    case TDirection::RecvOnly:
        return TDirection::SendOnly;
    case TDirection::Inactive:
        return TDirection::Inactive;
    case TDirection::SendRecv:
        break;
    }
    return TDirection::SendRecv;
}

const char* DirectionName(TDirection d) {
    switch (d) {
    case TDirection::SendOnly:
        return "sendonly";
    case TDirection::RecvOnly:
        return "recvonly";
    case TDirection::Inactive:
        return "inactive";
    case TDirection::SendRecv:
        break;
    }
    return "sendrecv";
}
