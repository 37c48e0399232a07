/*
 * Feeds route-table text in the kernel's layout, header included, to the default-route check,
 * along with a callback that says whether a named interface is up.
 */
#include "platform/Connectivity.h"

#include <gtest/gtest.h>

using platform::HasDefaultRoute;

namespace {
const char* kHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
}

TEST(Connectivity, DefaultRouteDecision) {
    auto allUp = [](const std::string&) { return true; };
    auto noneUp = [](const std::string&) { return false; };
    struct Case {
        std::string routes;
        bool up, expected;
    } cases[] = {
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true, true},
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false, false},
        {"eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", true, false},
        {"lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true, false},
        {"eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", true, false},
        {"garbage line\n", true, false},
        {"", true, false},
    };
    // Only the first case holds: a zero destination with flags 0003 on an interface the callback
    // calls up. The same line with the interface down, a subnet route, flags lacking either low
    // bit, junk and an empty table each give false.
    for (auto& c : cases)
        EXPECT_EQ(HasDefaultRoute(kHead + c.routes, c.up ? std::function<bool(const std::string&)>(allUp)
                                                         : std::function<bool(const std::string&)>(noneUp)),
                  c.expected)
            << c.routes;
}
