#include "platform/CodePage.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string cp = platform::Utf8ToCp1251(in);
    // Every Windows-1251 byte string survives the trip through UTF-8 unchanged.
    if (platform::Utf8ToCp1251(platform::Cp1251ToUtf8(in)) != in) __builtin_trap();
    (void)cp;
    return 0;
}
