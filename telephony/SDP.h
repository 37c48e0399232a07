#pragma once
// What a peer's session description says about the call's audio, and how our answer turns
// its direction round. Kept free of sockets and windows so that the fuzzer reaches it alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TDirection : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

inline constexpr std::uint8_t kPayloadGSM = 3;
inline constexpr std::uint8_t kPayloadPCMA = 8;

struct TAudioMedia {
    // The address that applies to the audio: its own c= line, else the session's. Empty when
    // none is a plain dotted IPv4 address on a complete line.
    std::string Address;
    std::uint16_t Port = 0; // 0: the peer refuses or removes the stream
    std::vector<std::uint8_t> Formats;
    TDirection Direction = TDirection::SendRecv;

    bool Carries(std::uint8_t payloadType) const;
    // The peer gave an address other than 0.0.0.0 and a port to send to.
    bool Reachable() const;
    // The peer wants our audio and can be reached: anything else means we send nothing.
    bool Receives() const;
    // The peer means to send its audio; an address of 0.0.0.0 does not stop it (music on
    // hold), a port of 0 does.
    bool Sends() const;
};

// The first audio stream of a description (lines end with CR LF or a bare LF; the last one
// may lack its end). None when there is no audio line or its port is not a number up to
// 65535.
std::optional<TAudioMedia> ParseAudio(std::string_view sdp);

// The direction of our answer to an offer in that direction.
TDirection AnswerDirection(TDirection offered);
const char* DirectionName(TDirection d);
