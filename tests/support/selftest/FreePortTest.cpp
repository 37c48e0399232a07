// The free-port helper shared by the tests: what one test process has been handed never goes
// to another one running beside it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The helper's ways of handing out ports, each as the ports it covers.
constexpr std::size_t kTaken = 8 + 4 * 2;
std::vector<std::uint16_t> TakePorts() {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 8; ++i)
        ports.push_back(testsupport::FreePort(i % 2 == 1));
    for (int i = 0; i < 4; ++i) {
        std::uint16_t p = testsupport::FreePortPair();
        ports.push_back(p);
        ports.push_back(static_cast<std::uint16_t>(p + 1));
    }
    return ports;
}

} // namespace

// A forked process walks the range from where its parent stands, as two processes whose ids
// fall on the same place of the range do; it keeps its ports while the parent takes its own.
TEST(FreePort, TwoProcessesSideBySideNeverShareAPort) {
    testsupport::FreePort(); // the walk has begun before the fork
    int ports[2], release[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        close(release[1]);
        int code = 0;
        try {
            auto mine = TakePorts();
            code = write(ports[1], mine.data(), mine.size() * sizeof mine[0]) < 0;
        } catch (...) {
            code = 2;
        }
        close(ports[1]);
        char c;
        (void)!read(release[0], &c, 1); // holds its ports until the parent has taken its own
        _exit(code);
    }
    close(ports[1]);
    close(release[0]);
    std::vector<std::uint16_t> theirs(kTaken);
    std::size_t got = 0;
    while (got < theirs.size() * sizeof theirs[0]) {
        ssize_t n = read(ports[0], reinterpret_cast<char*>(theirs.data()) + got,
                         theirs.size() * sizeof theirs[0] - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::vector<std::uint16_t> mine = TakePorts();
    close(release[1]);
    close(ports[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, theirs.size() * sizeof theirs[0]);
    std::set<std::uint16_t> both(theirs.begin(), theirs.end());
    both.insert(mine.begin(), mine.end());
    EXPECT_EQ(both.size(), mine.size() + theirs.size()) << "a port went to both processes";
}
