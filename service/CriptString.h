#pragma once
// The stored credentials are kept scrambled and in a printable text form. This is not
// encryption: it only keeps them from being read at a glance in Oskel.ini.
#include <cstdint>
#include <string>
#include <string_view>

struct TScramblerKey {
    std::uint16_t Key = 981;
    std::uint16_t Multiplier = 52845;
    std::uint16_t Addend = 22719;
};

std::string EncryptBytes(std::string_view s, const TScramblerKey& key);
std::string DecryptBytes(std::string_view s, const TScramblerKey& key);
// Base64 alphabet, little-endian groups, lowest six bits first, no "=".
std::string Encode64(std::string_view s);
// Characters outside the alphabet count as 0; a final single character gives nothing.
std::string Decode64(std::string_view s);

std::string Encrypt(std::string_view s, const TScramblerKey& key);
std::string Decrypt(std::string_view s, const TScramblerKey& key);
