/*
 * Decides whether the machine has a usable default route by reading /proc/net/route.
 * HasDefaultRoute parses the text and asks a callback about each candidate interface.
 * InternetConnectionState supplies the file and an ioctl check that the interface is up and not
 * loopback.
 */
#include "platform/Connectivity.h"

#include <fstream>
#include <net/if.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool HasDefaultRoute(std::string_view procNetRoute,
                     const std::function<bool(const std::string&)>& isUp) {
    std::istringstream in{std::string(procNetRoute)};
    std::string line;
    std::getline(in, line); // column headings
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        if (iface == "lo" || dest != "00000000" || mask != "00000000") continue;
        unsigned long f = 0;
        try {
            // A flags field that is not hex skips that row instead of failing the whole check.
            f = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        if ((f & 0x1) == 0) continue; // RTF_UP
        if (isUp(iface)) return true;
    }
    return false;
}

static bool InterfaceUp(const std::string& iface) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    // ifr_name stays terminated because req is zeroed and at most IFNAMSIZ-1 characters are
    // copied.
    iface.copy(req.ifr_name, IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) &&
              !(req.ifr_flags & IFF_LOOPBACK);
    close(fd);
    return up;
}

bool InternetConnectionState() {
    std::ifstream f("/proc/net/route");
    if (!f) return false;
    std::stringstream text;
    text << f.rdbuf();
    return HasDefaultRoute(text.str(), InterfaceUp);
}

} // namespace platform
