#pragma once
// MD5 digests of byte strings and files, printed as 32 lower-case hexadecimal digits. Used by
// the SIP digest authentication and call information, the logo refresh and the update check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct MD5Context {
    std::uint32_t State[4];
    std::uint64_t Count; // bits hashed so far
    std::uint8_t Buffer[64];
};

using MD5Digest = std::array<std::uint8_t, 16>;

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const void* data, std::size_t length);
// Pads, produces the digest and wipes the context.
MD5Digest MD5Final(MD5Context& context);

MD5Digest MD5String(std::string_view s);
// The digest of the whole file. Anything that cannot be read as a regular file (missing, no
// access, a pipe, a device, a folder, a read error) gives the digest of empty input, which
// the logo refresh relies on to ask for a logo it does not have.
MD5Digest MD5File(const std::string& fileName);
std::string MD5Print(const MD5Digest& digest);
