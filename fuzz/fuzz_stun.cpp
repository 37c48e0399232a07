// The STUN answer parser on arbitrary datagrams. The transaction identifier is taken from
// the datagram itself, so that the attribute walk is reached.
#include "telephony/STUN.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string datagram(reinterpret_cast<const char*>(data), size);
    std::string id = size >= kSTUNHeaderSize ? datagram.substr(4, kSTUNTransIDSize)
                                             : std::string(kSTUNTransIDSize, '\0');
    TMappedAddress m;
    ParseBindingResponse(datagram, id, m);
    // A foreign identifier never matches.
    std::string other = id;
    other[0] = static_cast<char>(other[0] ^ 1);
    if (size >= kSTUNHeaderSize && ParseBindingResponse(datagram, other, m)) std::abort();
    return 0;
}
