/*
 * Scrambles byte strings with a 16-bit running key and turns the result into printable text over
 * the Base64 alphabet, and back. Encrypt scrambles then encodes; Decrypt decodes then unscrambles.
 * The two byte routines stay each other's inverse because each advances its key from the scrambled
 * byte: the output in one, the input in the other.
 */
#include "service/CriptString.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Any other character, a padding sign included, reads as 0 rather than failing.
    return 0;
}

// Unsigned 32-bit all through: the product of two 16-bit values does not fit a signed int.
std::uint16_t Step(unsigned char scrambled, std::uint16_t k, const TScramblerKey& key) {
    std::uint32_t sum = std::uint32_t{scrambled} + k;
    // Only the low 16 bits survive, so the next key is (scrambled + k) * Multiplier + Addend
    // modulo 65536.
    return static_cast<std::uint16_t>(sum * key.Multiplier + key.Addend);
}
} // namespace

std::string EncryptBytes(std::string_view s, const TScramblerKey& key) {
    std::string out(s.size(), '\0');
    std::uint16_t k = key.Key;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto o = static_cast<unsigned char>(static_cast<unsigned char>(s[i]) ^ (k >> 8));
        out[i] = static_cast<char>(o);
        k = Step(o, k, key);
    }
    return out;
}

std::string DecryptBytes(std::string_view s, const TScramblerKey& key) {
    std::string out(s.size(), '\0');
    std::uint16_t k = key.Key;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto in = static_cast<unsigned char>(s[i]);
        out[i] = static_cast<char>(in ^ (k >> 8));
        k = Step(in, k, key);
    }
    return out;
}

std::string Encode64(std::string_view s) {
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < s.size(); i += 3) {
        std::size_t n = s.size() - i < 3 ? s.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < n; ++j)
            v |= std::uint32_t(static_cast<unsigned char>(s[i + j])) << (8 * j);
        // n input bytes give n+1 characters, lowest six bits first: the single byte 0x41 gives the
        // values 1 and 1, "BB"; a full group of three gives four.
        for (std::size_t j = 0; j < n + 1; ++j)
            out += kAlphabet[(v >> (6 * j)) & 63];
    }
    return out;
}

std::string Decode64(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 4 * 3 + 2);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        std::size_t n = s.size() - i < 4 ? s.size() - i : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < n; ++j)
            v |= std::uint32_t(Value64(s[i + j])) << (6 * j);
        // "BB" makes v = 1 + 1·64 = 65, and its two characters give back the one byte 0x41.
        for (std::size_t j = 0; j + 1 < n; ++j)
            out += static_cast<char>((v >> (8 * j)) & 0xFF);
    }
    return out;
}

std::string Encrypt(std::string_view s, const TScramblerKey& key) {
    return Encode64(EncryptBytes(s, key));
}

std::string Decrypt(std::string_view s, const TScramblerKey& key) {
    return DecryptBytes(Decode64(s), key);
}
