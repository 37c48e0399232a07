/*
 * Checks the MD5 routines against the RFC 1321 suite and against md5sum run on the same bytes,
 * covering whole strings, files and piecewise updates. It also checks that finishing wipes the
 * context and that unreadable paths give the empty-input digest without blocking.
 */
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "service/md5.h"
#include "tests/support/TestSupport.h"

namespace {

// The digest of zero bytes, which MD5File is expected to return for anything it cannot read.
const char* kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// md5sum as the independent oracle.
std::string Md5sumOf(const std::string& path) {
    // md5sum's output goes to a temporary file, and its first 32 characters are the hex digest.
    testsupport::TempDir out;
    testsupport::Process p({"/usr/bin/md5sum", path}, out.file("md5sum.txt"));
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
    return testsupport::ReadFile(out.file("md5sum.txt")).substr(0, 32);
}

// Seeding by the caller makes each size's content reproducible across runs.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MD5Print(MD5String(c.input)), c.digest) << c.input;
}

TEST(Md5, BytesAreHashedWithoutTerminatorAndZeroBytesCount) {
    // A NUL inside the string is data, not an end.
    std::string withNul("a\0b", 3);
    EXPECT_NE(MD5Print(MD5String(withNul)), MD5Print(MD5String("a")));
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("nul"), withNul);
    EXPECT_EQ(MD5Print(MD5String(withNul)), Md5sumOf(dir.file("nul")));
}

// Files around the padding boundaries, and a large one fed to MD5Update in random pieces.
TEST(Md5, FilesAndChunkedUpdatesMatchMd5sum) {
    testsupport::TempDir dir;
    std::mt19937 rng(1321);
    // Sizes around 55, 56 and 57, and around 119 and 120, straddle the point where padding and the
    // 8-byte length stop fitting in the current 64-byte block. Sizes 63, 64 and 65 sit at a block
    // edge, and 1 MiB plus 3 gives many blocks and a partial one.
    for (std::size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1048576u + 3u}) {
        std::string data = RandomBytes(size, static_cast<unsigned>(size));
        std::string path = dir.file("f" + std::to_string(size));
        testsupport::WriteFile(path, data);
        std::string expected = Md5sumOf(path);

        EXPECT_EQ(MD5Print(MD5File(path)), expected) << size;
        EXPECT_EQ(MD5Print(MD5String(data)), expected) << size;

        MD5Context ctx;
        MD5Init(ctx);
        std::size_t pos = 0;
        while (pos < data.size()) {
            // rng() % 200 can be 0, so zero-length updates are exercised too. The min keeps the
            // last piece inside the data.
            std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 200);
            MD5Update(ctx, data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(MD5Print(MD5Final(ctx)), expected) << size;
    }
}

TEST(Md5, FinalWipesTheContext) {
    MD5Context ctx;
    MD5Init(ctx);
    MD5Update(ctx, "secret", 6);
    MD5Final(ctx);
    // Every byte of the context must be zero after MD5Final, so no trace of the hashed input stays
    // in memory.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
    for (std::size_t i = 0; i < sizeof ctx; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

// Everything that is not a readable regular file gives the digest of empty input, at once.
TEST(Md5, UnreadableFilesGiveTheEmptyDigestWithoutBlocking) {
    // Runs unprivileged because a privileged process could still read the mode-0 file.
    testsupport::RunUnprivileged([] {
        testsupport::TempDir dir;
        std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string noAccess = dir.file("noaccess");
        testsupport::WriteFile(noAccess, "data");
        chmod(noAccess.c_str(), 0);

        struct Case {
            std::string path;
            const char* what;
        } cases[] = {
            {dir.file("missing"), "missing file"},
            {dir.path().string(), "folder"},
            {fifo, "FIFO without a writer"},
            {"/dev/zero", "endless device"},
            {noAccess, "file without read permission"},
        };
        // A FIFO without a writer would block on open and /dev/zero never ends, so the empty
        // digest here shows MD5File checks the file before reading it.
        for (const auto& c : cases)
            EXPECT_EQ(MD5Print(MD5File(c.path)), kEmptyDigest) << c.what;
    });
}

} // namespace
