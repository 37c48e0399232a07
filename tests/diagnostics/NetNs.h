#pragma once
// Network namespaces for the diagnostics tests. The test process moves itself into a fresh
// namespace of its own (its main thread, before any worker exists, so every later thread and
// child follows), where only what the test builds is reachable: nothing ever leaves the
// machine. Router namespaces get names unique to the process and go when the test ends.
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace netns {

// Runs a command from an argument vector; true when it exits with 0.
inline bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    testsupport::TempDir dir;
    testsupport::Process p(argv, dir.file("log"));
    int rc = p.wait(std::chrono::seconds(30));
    if (output) *output = p.log();
    if (rc != 0)
        ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                      << " failed: " << p.log();
    return rc == 0;
}

// Unprivileged ICMP datagram sockets in the current namespace: open to every group, or closed.
inline bool SetPingGroupRange(bool open) {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    f << (open ? "0 2147483647" : "1 0");
    f.close();
    return static_cast<bool>(f);
}

// Moves the process into a new network namespace with loopback up. Empty on success, else the
// reason the test must be skipped.
inline std::string EnterFreshNamespace() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (!testsupport::HaveCommand("ip")) return "the ip command is missing";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    testsupport::TempDir dir;
    testsupport::Process lo({"ip", "link", "set", "lo", "up"}, dir.file("log"));
    if (lo.wait(std::chrono::seconds(30)) != 0) return "loopback cannot be set up: " + lo.log();
    return {};
}

// A link that swallows everything sent to 10.69.0.2: the packets leave 10.69.0.1 for a
// neighbour whose address no interface owns, so nothing ever answers.
inline bool SilentLink() {
    return Run({"ip", "link", "add", "vs0", "type", "veth", "peer", "name", "vs1"}) &&
           Run({"ip", "addr", "add", "10.69.0.1/24", "dev", "vs0"}) &&
           Run({"ip", "link", "set", "vs0", "up"}) && Run({"ip", "link", "set", "vs1", "up"}) &&
           Run({"ip", "neigh", "add", "10.69.0.2", "lladdr", "02:00:00:00:69:02", "dev", "vs0"});
}

// Named namespaces made by a test, removed at its end.
class Routers {
  public:
    ~Routers() {
        for (const auto& n : fNames) {
            testsupport::Process p({"ip", "netns", "del", n});
            p.wait(std::chrono::seconds(30));
        }
    }
    // The new namespace's name, or empty when no named namespace can be made here.
    std::string Add(const std::string& tag) {
        std::string name = "kd" + std::to_string(::getpid()) + tag;
        testsupport::TempDir dir;
        testsupport::Process add({"ip", "netns", "add", name}, dir.file("log"));
        if (add.wait(std::chrono::seconds(30)) != 0) return {};
        fNames.push_back(name);
        Run({"ip", "-n", name, "link", "set", "lo", "up"});
        Run({"ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        return name;
    }

  private:
    std::vector<std::string> fNames;
};

#define NETNS_ENTER_OR_SKIP()                                                                      \
    do {                                                                                           \
        std::string why_ = netns::EnterFreshNamespace();                                           \
        if (!why_.empty()) GTEST_SKIP() << why_;                                                   \
    } while (0)

} // namespace netns
