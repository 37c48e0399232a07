#pragma once
// Where the peer wants the call's audio, read from its session description. Kept free of the
// windows so that the fuzzer reaches it on its own.
#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TMediaTarget {
    std::string Address; // dotted IPv4, as the description gives it
    std::uint16_t Port = 0;
    bool operator==(const TMediaTarget&) const = default;
};

// The port is the number right after the first "m=audio "; the address the text after the
// first "c=IN IP4 " anywhere in the description, up to the end of its line (CR LF or a bare
// LF). No media without both, with a port outside 1..65535, with an address that is not a
// plain dotted IPv4 address, or with the unspecified address 0.0.0.0 (nobody to send to).
inline std::optional<TMediaTarget> ParseMediaTarget(std::string_view sdp) {
    constexpr std::string_view kMedia = "m=audio ";
    constexpr std::string_view kConnection = "c=IN IP4 ";
    auto m = sdp.find(kMedia);
    auto c = sdp.find(kConnection);
    if (m == std::string_view::npos || c == std::string_view::npos) return std::nullopt;

    std::uint32_t port = 0;
    std::size_t i = m + kMedia.size();
    std::size_t digits = 0;
    for (; i < sdp.size() && sdp[i] >= '0' && sdp[i] <= '9'; ++i, ++digits) {
        port = port * 10 + static_cast<std::uint32_t>(sdp[i] - '0');
        if (port > 65535) return std::nullopt;
    }
    if (digits == 0 || port == 0) return std::nullopt;

    std::size_t from = c + kConnection.size();
    std::size_t end = sdp.find_first_of("\r\n", from);
    // A line that never ends may have been cut short: its address cannot be trusted.
    if (end == std::string_view::npos) return std::nullopt;
    std::string address(sdp.substr(from, end - from));
    in_addr parsed{};
    if (address.empty() || address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return std::nullopt;
    if (parsed.s_addr == 0) return std::nullopt;
    return TMediaTarget{address, static_cast<std::uint16_t>(port)};
}
