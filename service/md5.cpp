/*
 * Computes MD5 digests of memory and of files. MD5Init sets the state, MD5Update gathers bytes in
 * the context's 64-byte buffer and passes whole blocks to Transform, and MD5Final pads, appends
 * the bit count, reads the digest out and wipes the context. Calls must go in that order, and a
 * context has to be initialised again after MD5Final before any reuse. MD5String and MD5File are
 * one-shot wrappers over the same three calls, and MD5Print turns a digest into text.
 */
#include "service/md5.h"

#include "service/ByteStrings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Rotates left by n. Every call passes one of the step shifts, all between 4 and 23, so neither
// shift ever reaches the 32-bit width of the type.
inline std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Reads four bytes as a little-endian word by shifting, whatever the host's byte order, so the
// digest does not depend on the machine.
inline std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Each step adds the message word and the constant first: they do not wait for the previous
// step, so only the round function, one addition and the rotation stand on the chain from one
// step to the next. The round functions are written so that the part that waits for the
// previous step's result (b) is a single operation: G as two masked terms added separately,
// I with the complement taken of d, which is ready earlier.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to three statements without braces, so it is used only as a whole statement of its own.
// `a` is the register being updated, and `b` is added back after the rotation.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                           \
    a += (x) + (t);                                                                                \
    a += f(b, c, d);                                                                               \
    a = Rotl(a, s) + (b);
// G picks c where a bit of d is 0 and b where it is 1. The two masked terms never share a set bit,
// so adding them gives the same value as ORing them, and c & ~d can be computed before b is ready.
#define MD5_STEP_G(a, b, c, d, x, t, s)                                                            \
    a += (x) + (t);                                                                                \
    a += (c) & ~(d);                                                                               \
    a += (b) & (d);                                                                                \
    a = Rotl(a, s) + (b);

// Runs `count` consecutive 64-byte blocks through four rounds of 16 steps each. The state stays in
// locals and is written back once at the end, so `blocks` must point at count * 64 readable bytes.
void Transform(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count; --count, blocks += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = Load32(blocks + 4 * i);
        // Copies of the state this block started from, added back after the 64 steps.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step shifts the roles of a, b, c and d by one place, so every four steps update
        // each register once.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_STEP_G
#undef MD5_H
#undef MD5_I

// Zeroes through a volatile pointer, so the compiler cannot drop the stores as dead writes to a
// context that is never read again.
void Wipe(void* p, std::size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

} // namespace

// The context must pass through here before MD5Update, and again after MD5Final, because MD5Final
// wipes the state.
void MD5Init(MD5Context& context) {
    context.State[0] = 0x67452301;
    context.State[1] = 0xefcdab89;
    context.State[2] = 0x98badcfe;
    context.State[3] = 0x10325476;
    context.Count = 0;
    std::memset(context.Buffer, 0, sizeof context.Buffer);
}

void MD5Update(MD5Context& context, const void* data, std::size_t length) {
    if (length == 0) return;
    auto in = static_cast<const std::uint8_t*>(data);
    // Count is in bits, so the bytes already waiting in Buffer are (Count / 8) mod 64. After 10
    // bytes, Count is 80, used is 10 and room is 54.
    std::size_t used = static_cast<std::size_t>((context.Count >> 3) & 63);
    // Count grows before the data is consumed, so it includes bytes still waiting in the buffer.
    // MD5Final relies on that for the length it appends.
    context.Count += static_cast<std::uint64_t>(length) << 3;
    if (used) {
        std::size_t room = 64 - used;
        // Too few bytes to fill the buffer: they only wait there, and no block is transformed.
        if (length < room) {
            std::memcpy(context.Buffer + used, in, length);
            return;
        }
        // The waiting bytes are completed to one block and hashed first, which keeps the byte
        // order before whole blocks are taken straight from the input.
        std::memcpy(context.Buffer + used, in, room);
        Transform(context.State, context.Buffer, 1);
        in += room;
        length -= room;
    }
    if (length >= 64) {
        // Whole blocks are hashed in place from the caller's memory without copying. For 150
        // remaining bytes, this hashes 2 blocks, advances by 128 and leaves 22.
        Transform(context.State, in, length / 64);
        in += length & ~std::size_t(63);
        length &= 63;
    }
    // The tail of fewer than 64 bytes goes to the start of the buffer, which is empty at this
    // point.
    if (length) std::memcpy(context.Buffer, in, length);
}

MD5Digest MD5Final(MD5Context& context) {
    // The length is taken before padding because both MD5Update calls below add to Count. It is
    // stored low byte first.
    std::uint8_t bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = static_cast<std::uint8_t>(context.Count >> (8 * i));
    // Only the first byte is 0x80; the rest of the array is zero.
    static const std::uint8_t kPadding[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((context.Count >> 3) & 63);
    // Pads until 56 bytes of a block are used, leaving 8 for the length. With 3 bytes waiting the
    // padding is 53 bytes; with 60 it is 60, spilling into a second block; with exactly 56 it is a
    // full 64.
    MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    // These 8 bytes complete a block, so Transform runs and the buffer ends empty.
    MD5Update(context, bits, 8);
    MD5Digest digest;
    // Each state word is written low byte first, giving 16 bytes in state order.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(context.State[i] >> (8 * j));
    Wipe(&context, sizeof context);
    return digest;
}

// An empty view gives the digest of empty input, because MD5Update returns at once when the length
// is 0.
MD5Digest MD5String(std::string_view s) {
    MD5Context context;
    MD5Init(context);
    MD5Update(context, s.data(), s.size());
    return MD5Final(context);
}

MD5Digest MD5File(const std::string& fileName) {
    MD5Context context;
    MD5Init(context);
    // Non-blocking open so that a FIFO without a writer cannot hang the caller; only regular
    // files are read.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // When the open fails, the still-empty context is finalised, which gives the digest of no
    // data.
    if (fd < 0) return MD5Final(context);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return MD5Final(context);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Reads go through one heap buffer of 1 MiB, reused for every read.
    std::vector<std::uint8_t> chunk(1 << 20);
    bool failed = false;
    for (;;) {
        // Any positive count is hashed and reading continues. Only 0 ends the loop, and EINTR
        // retries the read.
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            MD5Update(context, chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    // Finalising wipes the partly fed context, and MD5Init starts it over, so the result equals
    // the digest of a missing file.
    if (failed) {
        // A half-read file must not pass for a whole one.
        MD5Final(context);
        MD5Init(context);
    }
    return MD5Final(context);
}

std::string MD5Print(const MD5Digest& digest) {
    return HexDigits(digest.data(), digest.size());
}
