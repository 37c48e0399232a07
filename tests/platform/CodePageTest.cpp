#include "platform/CodePage.h"

#include <gtest/gtest.h>
#include <iconv.h>

using namespace platform;
using namespace platform::literals;

namespace {
// glibc's converter is the independent oracle for the table.
std::string Iconv(const char* to, const char* from, const std::string& in, bool* ok) {
    iconv_t cd = iconv_open(to, from);
    std::string src = in, out(in.size() * 4 + 8, '\0');
    char* ip = src.data();
    char* op = out.data();
    size_t il = src.size(), ol = out.size();
    *ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}
} // namespace

TEST(CodePage, EveryByteMatchesIconvBothWays) {
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, static_cast<char>(b));
        bool ok = false;
        std::string utf8 = Iconv("UTF-8", "CP1251", byte, &ok);
        if (b == 0x98) {
            // Unassigned in the code page; we carry it through as U+0098 instead of losing it.
            EXPECT_FALSE(ok);
            EXPECT_EQ(Cp1251ToUtf8(byte), "\xC2\x98");
            EXPECT_EQ(Utf8ToCp1251("\xC2\x98"), byte);
            continue;
        }
        ASSERT_TRUE(ok) << b;
        EXPECT_EQ(Cp1251ToUtf8(byte), utf8) << "byte " << b;
        EXPECT_EQ(Utf8ToCp1251(utf8), byte) << "byte " << b;
    }
}

TEST(CodePage, CompileTimeLiteralsAreWindows1251Bytes) {
    static_assert("200 ОК"_cp == std::string_view("\x32\x30\x30\x20\xCE\xCA"));
    constexpr auto title = "Зельвано"_cp;
    static_assert(title.size() == 8);
    EXPECT_EQ(std::string(title), Utf8ToCp1251("Зельвано"));
    EXPECT_EQ(std::string("ЁёЇїІі№"_cp), "\xA8\xB8\xAF\xBF\xB2\xB3\xB9");
    EXPECT_EQ(std::string(""_cp), "");
}

TEST(CodePage, UnmappableAndMalformedInput) {
    struct Case {
        std::string utf8, cp1251;
    } cases[] = {
        {"日本", "??"},                 // no such characters in the code page
        {"a\xFF" "b", "a?b"},             // stray byte
        {"\xD0", "?"},                  // cut sequence
        {"\xE2\x82\xAC", "\x88"},       // euro sign
        {"\xF0\x9F\x98\x80x", "?x"},    // outside the BMP
    };
    for (auto& c : cases) EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251) << c.utf8;
}
