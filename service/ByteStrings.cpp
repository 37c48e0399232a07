/*
 * Implements the protocol string helpers as standalone functions over std::string_view, sharing no
 * state. A position past the end gives std::string::npos or an empty string instead of reaching
 * substr, which would throw.
 */
#include "service/ByteStrings.h"

#include <algorithm>

std::size_t PosFrom(char ch, std::string_view s, std::size_t from) {
    return from >= s.size() ? std::string::npos : s.find(ch, from);
}

std::string CopyFrom(std::string_view s, std::size_t from) {
    return from >= s.size() ? std::string() : std::string(s.substr(from));
}

std::string TrimLeadingSet(std::string_view s, std::string_view set) {
    std::size_t i = s.find_first_not_of(set);
    // npos means s is empty or every character of s is in set, so the result is empty.
    return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

std::size_t CountChar(std::string_view s, char ch) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), ch));
}

std::string ReplaceChar(std::string_view s, char from, char to) {
    std::string out(s);
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    // Only ASCII A–Z fold, so bytes of any other code page must match exactly, whatever the
    // locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool IsBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlankByte(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlankByte(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string HexDigits(const void* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Read as unsigned char so that >> 4 stays within 0..15 and indexes kHex safely.
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string s;
    s.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble comes first: byte 0x3c gives "3" then "c".
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}
