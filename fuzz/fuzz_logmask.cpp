// The log masker reads whole SIP messages, the peer's included: any text, no crash, and the
// lines stay the lines they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/Params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out = MaskLogSecrets(in);
    if (std::count(out.begin(), out.end(), '\n') != std::count(in.begin(), in.end(), '\n'))
        __builtin_trap();
    return 0;
}
