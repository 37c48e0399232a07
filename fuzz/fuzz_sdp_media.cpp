// Where the call's audio goes, read from arbitrary session descriptions: whatever is
// accepted must be a usable target, and reading it again from the accepted parts alone gives
// the same answer.
#include "windows/U_MainCallsSdp.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string sdp(reinterpret_cast<const char*>(data), size);
    auto target = ParseMediaTarget(sdp);
    if (!target) return 0;
    in_addr a{};
    if (target->Port == 0 || target->Address.empty() ||
        ::inet_pton(AF_INET, target->Address.c_str(), &a) != 1 || a.s_addr == 0)
        std::abort();
    std::string again = "m=audio " + std::to_string(target->Port) + " RTP/AVP 3\nc=IN IP4 " +
                        target->Address + "\r\n";
    if (ParseMediaTarget(again) != target) std::abort();
    return 0;
}
