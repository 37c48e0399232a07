#pragma once
// Windows-1251 is the code page of every protocol text the service speaks. The table is our
// own so that conversion needs no locale and is safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Unicode code point of each Windows-1251 byte 0x80..0xFF. 0x98 is unassigned in the code
// page; like the Windows converter we pass it through as U+0098 so no byte is ever lost.
inline constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411,
    0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432,
    0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D,
    0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448,
    0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// The byte for a code point; '?' where the code page has none (as the Windows converter does).
constexpr unsigned char Cp1251FromUnicode(char32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    for (std::size_t i = 0; i < kCp1251High.size(); ++i)
        if (kCp1251High[i] == cp) return static_cast<unsigned char>(0x80 + i);
    return '?';
}

constexpr char32_t UnicodeFromCp1251(unsigned char b) {
    return b < 0x80 ? char32_t(b) : char32_t(kCp1251High[b - 0x80]);
}

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input gives U+FFFD and moves on
// by one byte, so hostile text can never stall a loop.
constexpr char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) { ++i; return b0; }
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
        int c1 = cont(1);
        if (c1 >= 0) { i += 2; return char32_t(((b0 & 0x1F) << 6) | c1); }
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) { i += 3; return cp; }
        }
    } else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if (cp >= 0x10000 && cp <= 0x10FFFF) { i += 4; return cp; }
        }
    }
    ++i;
    return 0xFFFD;
}

// Runtime conversions between UTF-8 and Windows-1251 byte strings.
std::string Utf8ToCp1251(std::string_view utf8);
std::string Cp1251ToUtf8(std::string_view cp1251);

namespace detail {
template <std::size_t N> struct Utf8Literal {
    char text[N]{};
    constexpr Utf8Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <Utf8Literal L> struct Cp1251Of {
    static constexpr std::size_t length = [] {
        std::size_t n = 0;
        std::string_view s(L.text, sizeof(L.text) - 1);
        for (std::size_t i = 0; i < s.size(); ++n) {
            char32_t cp = DecodeUtf8(s, i);
            // A literal must be representable: a compile error is better than a '?' on the wire.
            if (cp == 0xFFFD || (cp >= 0x80 && Cp1251FromUnicode(cp) == '?'))
                throw "literal has a character outside Windows-1251";
        }
        return n;
    }();
    static constexpr std::array<char, length + 1> bytes = [] {
        std::array<char, length + 1> out{};
        std::string_view s(L.text, sizeof(L.text) - 1);
        std::size_t n = 0;
        for (std::size_t i = 0; i < s.size();)
            out[n++] = static_cast<char>(Cp1251FromUnicode(DecodeUtf8(s, i)));
        return out;
    }();
};
} // namespace detail

namespace literals {
// "200 ОК"_cp is the Windows-1251 bytes of a UTF-8 source literal, made at compile time.
template <detail::Utf8Literal L> constexpr std::string_view operator""_cp() {
    return {detail::Cp1251Of<L>::bytes.data(), detail::Cp1251Of<L>::length};
}
} // namespace literals

} // namespace platform
