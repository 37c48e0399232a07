#include <gtest/gtest.h>

#include <random>

#include "platform/CodePage.h"
#include "service/CriptString.h"

using namespace platform::literals;

namespace {

std::string RandomBytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The text coding differs from standard Base64 in byte order, bit order and padding.
TEST(CriptString, TextCodingExamples) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"abc", "hJ2Y"},
        {"ab", "hJG"},
        {"a", "hB"},
        {"", ""},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFF\xFF\xFF", "////"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode64(c.bytes), c.text);
        EXPECT_EQ(Decode64(c.text), c.bytes) << c.text;
    }
}

TEST(CriptString, DecodingOddAndForeignText) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"hJ2Yh", "abc"},     // a lone last character gives nothing
        {"h", ""},            //
        {"hJ2Y=", "abc"},     // "=" is outside the alphabet: a lone 0
        {"*J2Y", "@bc"},      // foreign characters count as 0
        {"hJ2YhJG", "abcab"}, //
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decode64(c.text), c.bytes) << c.text;
}

// Values worked out by an independent implementation of the scrambler; stored credentials
// written by earlier runs depend on them staying the same.
TEST(CriptString, ScramblesAsStoredCredentialsExpect) {
    TScramblerKey builtIn;
    struct Case {
        std::string plain;
        TScramblerKey key;
        const char* stored;
    } cases[] = {
        {"123456", builtIn, "yMYYsrAE"},
        {std::string("Пароль"_cp), builtIn, "M/DkRj8F"},
        {"user42", TScramblerKey{4660, 17, 1}, "n90YD87Z"},
        {"", builtIn, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encrypt(c.plain, c.key), c.stored) << c.plain;
        EXPECT_EQ(Decrypt(c.stored, c.key), c.plain) << c.stored;
    }
}

// Constants at the top of their range make every key step overflow 32 signed bits; the
// key stream still works modulo 65536 (values worked out independently).
TEST(CriptString, KeyStepsWrapAtTheTopOfTheRange) {
    const std::string plain("\xFF\xFF\x00\x7F\x80\xFF", 6);
    struct Case {
        TScramblerKey key;
        std::string scrambled;
    } cases[] = {
        {TScramblerKey{0xFFFF, 0xFFFF, 0xFFFF}, std::string("\x00\xFF\xFF\x7F\x7F\xFF", 6)},
        {TScramblerKey{0xFF00, 0xFFFF, 0}, std::string("\x00\xFE\xFE\x7E\x7E\xFE", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncryptBytes(plain, c.key), c.scrambled) << c.key.Key;
        EXPECT_EQ(DecryptBytes(c.scrambled, c.key), plain) << c.key.Key;
    }
}

TEST(CriptString, RoundTripsOfEveryShortLengthAndRandomLengths) {
    std::mt19937 rng(1108);
    TScramblerKey key;
    TScramblerKey other{static_cast<std::uint16_t>(key.Key + 0x100), key.Multiplier, key.Addend};
    std::vector<std::size_t> lengths{0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 50; ++i)
        lengths.push_back(rng() % 300);
    for (std::size_t n : lengths) {
        std::string s = RandomBytes(n, rng);
        EXPECT_EQ(Decode64(Encode64(s)), s) << n;
        EXPECT_EQ(Encode64(s).size(), n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0)) << n;
        std::string stored = Encrypt(s, key);
        EXPECT_EQ(Decrypt(stored, key), s) << n;
        EXPECT_EQ(EncryptBytes(s, key).size(), n);
        if (n > 0) {
            EXPECT_NE(Decrypt(stored, other), s) << n;
        }
    }
}

} // namespace
