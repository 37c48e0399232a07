// The ini reader and writer on any text: no crash, and what is written reads back.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/Params.h"

namespace {
std::string_view Trimmed(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}
} // namespace

// Input: section, key and value on the first three lines, the ini text after them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (auto& p : parts) {
        std::size_t nl = in.find('\n');
        p = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    auto [section, key, value] = parts;
    std::string_view text = in;

    (void)IniFindValue(text, section, key);
    (void)IniSectionExists(text, section);
    (void)IniEraseSection(text, section);
    try {
        std::string written = IniSetValue(text, section, key, value);
        auto back = IniFindValue(written, section, key);
        // A value ends at its first line break; it reads back trimmed and unquoted.
        std::string_view expected = Trimmed(value.substr(0, value.find_first_of("\r\n")));
        if (expected.size() >= 2 && (expected.front() == '"' || expected.front() == '\'') &&
            expected.back() == expected.front())
            expected = expected.substr(1, expected.size() - 2);
        if (!back || *back != expected) __builtin_trap();
        std::string removed = IniSetValue(written, section, key, std::nullopt);
        if (IniFindValue(removed, section, key)) __builtin_trap();
    } catch (const std::invalid_argument&) {
        // a section or key name that cannot be written
    }
    return 0;
}
