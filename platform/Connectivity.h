#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// True when a default route leaves through an interface other than loopback that is up:
// the closest Linux has to "this computer has an Internet connection".
bool InternetConnectionState();

// The same decision over the text of /proc/net/route, with the interface state asked of
// isUp; kept apart so that it can be checked without changing the machine's routes.
bool HasDefaultRoute(std::string_view procNetRoute,
                     const std::function<bool(const std::string& iface)>& isUp);

} // namespace platform
