/*
 * Converts between UTF-8 and Windows-1251 at run time over the header's table for bytes
 * 0x80..0xFF. Encoding finds Cyrillic code points in a reverse table built once on first use and
 * searches the header's array for the rest. Decoding maps each byte through the array and writes
 * UTF-8.
 */
#include "platform/CodePage.h"

namespace platform {

namespace {
struct ReverseTable {
    // Direct index for the two Unicode blocks that hold almost every character we meet.
    unsigned char cyrillic[0x100]{}; // U+0400..U+04FF
    ReverseTable() {
        for (std::size_t i = 0; i < kCp1251High.size(); ++i) {
            char16_t u = kCp1251High[i];
            // A zero entry means no byte, and no real entry can be zero because each is 0x80 + i.
            // Example: U+0410 sits at index 0x40, so cyrillic[0x10] = 0xC0.
            if (u >= 0x400 && u < 0x500) cyrillic[u - 0x400] = static_cast<unsigned char>(0x80 + i);
        }
    }
};
const ReverseTable& reverse() {
    static const ReverseTable t;
    return t;
}
} // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto& rt = reverse();
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = DecodeUtf8(utf8, i);
        unsigned char b;
        if (cp < 0x80) b = static_cast<unsigned char>(cp);
        else if (cp >= 0x400 && cp < 0x500 && rt.cyrillic[cp - 0x400]) b = rt.cyrillic[cp - 0x400];
        else b = Cp1251FromUnicode(cp);
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (char c : cp1251) {
        char32_t cp = UnicodeFromCp1251(static_cast<unsigned char>(c));
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // The table's largest value is below 0x10000, so three bytes always suffice; for
            // example 0x88 gives U+20AC, written as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace platform
