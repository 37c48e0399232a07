// Stored credentials come from a file anyone may edit: any text must restore without harm,
// and anything scrambled must restore to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/CriptString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    TScramblerKey key;
    if (in.size() >= 6) {
        key.Key = static_cast<std::uint16_t>(data[0] | data[1] << 8);
        key.Multiplier = static_cast<std::uint16_t>(data[2] | data[3] << 8);
        key.Addend = static_cast<std::uint16_t>(data[4] | data[5] << 8);
    }
    std::string plain = Decrypt(in, key);
    std::size_t n = in.size();
    if (plain.size() != n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0)) __builtin_trap();
    if (Decrypt(Encrypt(in, key), key) != in) __builtin_trap();
    return 0;
}
