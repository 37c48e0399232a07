/*
 * Table-driven checks of byte-string helpers: finding a character from a start position, copying a
 * tail, trimming a leading set of bytes, counting and replacing single characters. Embedded NUL
 * bytes and bytes above 0x7F are treated as ordinary data.
 */
#include <gtest/gtest.h>

#include "service/ByteStrings.h"

namespace {

constexpr auto npos = std::string::npos;

TEST(ByteStrings, FindAndCopyFromAPosition) {
    struct Case {
        std::string s;
        char ch;
        std::size_t from, pos;
        std::string tail;
    } cases[] = {
        {"a:b:c", ':', 0, 1, "a:b:c"},
        {"a:b:c", ':', 2, 3, "b:c"},
        {"a:b:c", ':', 4, npos, "c"},
        {"a:b:c", ':', 5, npos, ""},
        {"a:b:c", ':', 99, npos, ""},
        {"", ':', 0, npos, ""},
        {std::string("x\0y", 3), '\0', 0, 1, std::string("x\0y", 3)},
    };
    // Past the end, PosFrom gives npos and CopyFrom gives an empty tail. With "a:b:c", a start of
    // 5 or 99 yields npos and "", while a start of 4 finds no ':' but still copies "c".
    for (const auto& c : cases) {
        EXPECT_EQ(PosFrom(c.ch, c.s, c.from), c.pos) << c.s << " from " << c.from;
        EXPECT_EQ(CopyFrom(c.s, c.from), c.tail) << c.s << " from " << c.from;
    }
}

TEST(ByteStrings, TrimCountReplace) {
    struct Case {
        std::string s, set, trimmed;
    } trims[] = {
        {"\n\r\n\rUSERAUTH:\n\rEND.\n", "\n\r", "USERAUTH:\n\rEND.\n"},
        {"\r\n\r", "\n\r", ""},
        {"", "\n\r", ""},
        {"abc", "", "abc"},
        {std::string("\0\0x", 3), std::string("\0", 1), "x"},
    };
    // Only leading bytes in the set are removed, so the inner "\n\r" of the first case stays. An
    // empty set leaves the text as it is, and a NUL in the set strips NULs like any other byte.
    for (const auto& c : trims)
        EXPECT_EQ(TrimLeadingSet(c.s, c.set), c.trimmed);

    EXPECT_EQ(CountChar("a;b;;c;", ';'), 4u);
    EXPECT_EQ(CountChar("", ';'), 0u);
    // A high byte such as 0xE0 is counted like any other char, whatever the signedness of char.
    EXPECT_EQ(CountChar("\xE0\xE0x", '\xE0'), 2u);
    EXPECT_EQ(ReplaceChar("0,3357", ',', '.'), "0.3357");
    EXPECT_EQ(ReplaceChar("a\tb\tc", '\t', ' '), "a b c");
    EXPECT_EQ(ReplaceChar("", 'a', 'b'), "");
}

} // namespace
