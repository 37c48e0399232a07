// Digest challenges as a server might write them, through the parameter reader and the
// credentials line.
#include "telephony/SIP.h"

#include "platform/Errors.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
class Probe : public TSIPClient {
  public:
    using TCustomSIPClient::fHead;
    using TCustomSIPClient::fPasswd;
    using TCustomSIPClient::fStatus;
    using TCustomSIPClient::fUserID;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const char* name : {"realm", "nonce", "opaque", "algorithm"})
        (void)GetParam(name, value);
    Probe p;
    p.fUserID = "100200";
    p.fPasswd = (data[0] & 1) ? "{0123456789abcdef0123456789abcdef}" : "secret";
    p.fStatus = (data[0] & 2) ? 407 : 401;
    p.fHead = std::string("SIP/2.0 401 x\r\n") +
              ((data[0] & 2) ? "Proxy-Authenticate: " : "WWW-Authenticate: ") + value + "\r\n";
    try {
        std::string line = p.DigestAuthorization("REGISTER", "sip:127.0.0.1");
        // The credentials are one line, whatever the challenge held.
        if (line.find_first_of(std::string("\r\n\0", 3)) != line.size() - 2) __builtin_trap();
    } catch (const platform::SilentAbort&) {
    }
    return 0;
}
