#pragma once
// Where the peer wants the call's audio, read from its session description. Kept free of the
// windows so that the fuzzer reaches it on its own.
#include "telephony/SDP.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TMediaTarget {
    std::string Address; // dotted IPv4, as the description gives it
    std::uint16_t Port = 0;
    bool operator==(const TMediaTarget&) const = default;
};

// The audio stream's port and the address that applies to it (its own c= line before the
// session's). No media without both, with a port outside 1..65535, with an address that is
// not a plain dotted IPv4 address, or with the unspecified address 0.0.0.0 (nobody to send
// to).
inline std::optional<TMediaTarget> ParseMediaTarget(std::string_view sdp) {
    auto audio = ParseAudio(sdp);
    if (!audio || !audio->Reachable()) return std::nullopt;
    return TMediaTarget{audio->Address, audio->Port};
}
