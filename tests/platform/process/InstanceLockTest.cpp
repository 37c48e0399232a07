/*
 * Tests the single-instance lock: the first copy holds a socket in the given folder, and each
 * later copy asks it to show itself and then leaves. Copies run as child processes that print
 * first, other or show. The in-process test calls Acquire directly; there the holder's callback
 * runs on another thread and reports through a condition variable.
 */
#include "platform/InstanceLock.h"
#include "ProcessTestSupport.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>

using namespace platform;
using namespace proctest;

namespace {

// Starts the test child in its instance mode with output piped, so each line it prints can be
// read; a failed start throws and so fails the test.
SpawnedProcess StartCopy(const testsupport::TempDir& dir) {
    SpawnOptions options;
    options.pipeOutput = true;
    std::string error;
    auto child = SpawnProcess(kChild, {"instance", dir.path().string(), "kalvo3"}, options, error);
    if (!child) throw std::runtime_error(error);
    return std::move(*child);
}

} // namespace

TEST(InstanceLock, LaterStartsShowTheRunningCopyAndLeave) {
    testsupport::TempDir dir;
    SpawnedProcess first = StartCopy(dir);
    ASSERT_EQ(ReadLine(first.output.get()), "first");

    for (int start = 0; start < 2; ++start) {
        SpawnedProcess later = StartCopy(dir);
        EXPECT_EQ(ReadLine(later.output.get()), "other");
        int status = -1;
        ASSERT_EQ(WaitChild(later.pid, std::chrono::seconds(20), &status), ChildEnd::Ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadLine(first.output.get()), "show");
    }
    // A zero timeout only polls, so TimedOut means the first copy is still running after it has
    // handled two show requests.
    EXPECT_EQ(WaitChild(first.pid, std::chrono::milliseconds(0)), ChildEnd::TimedOut)
        << "the running copy ended";

    // A copy that was killed leaves its socket behind; the next start is the first again.
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(WaitChild(first.pid, std::chrono::seconds(20)), ChildEnd::Ended);
    SpawnedProcess next = StartCopy(dir);
    EXPECT_EQ(ReadLine(next.output.get()), "first");
    SpawnedProcess after = StartCopy(dir);
    EXPECT_EQ(ReadLine(after.output.get()), "other");
    EXPECT_EQ(ReadLine(next.output.get()), "show");
    // The later copy exits by itself after asking; next is still running and is ended here.
    EXPECT_EQ(WaitChild(after.pid, std::chrono::seconds(20)), ChildEnd::Ended);
    EXPECT_EQ(EndChild(next.pid, std::chrono::seconds(5)), ChildEnd::Ended);
}

TEST(InstanceLock, ShowRequestReachesTheHolderInProcess) {
    testsupport::TempDir dir;
    std::mutex lock;
    std::condition_variable shown;
    int shows = 0;
    std::string error;
    InstanceLock holder(dir.path().string(), "kalvo3");
    ASSERT_EQ(holder.Acquire(
                  [&] {
                      std::lock_guard g(lock);
                      ++shows;
                      shown.notify_all();
                  },
                  error),
              InstanceLock::Result::First)
        << error;
    EXPECT_TRUE(error.empty()) << error;

    InstanceLock later(dir.path().string(), "kalvo3");
    EXPECT_EQ(later.Acquire([] { FAIL() << "a later copy was asked to show itself"; }, error),
              InstanceLock::Result::OtherShown);
    std::unique_lock g(lock);
    EXPECT_TRUE(shown.wait_for(g, std::chrono::seconds(20), [&] { return shows == 1; }));
    // Any other bytes on the channel show nothing.
    g.unlock();
    // The mutex is released while sending, so the holder's callback, which takes the same mutex,
    // is not held up by this thread.
    ASSERT_TRUE(SendLocalMessage(holder.SocketPath(), "SHOWME", error)) << error;
    ASSERT_TRUE(SendLocalMessage(holder.SocketPath(), kShowYourself, error)) << error;
    g.lock();
    EXPECT_TRUE(shown.wait_for(g, std::chrono::seconds(20), [&] { return shows == 2; }));
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockFails) {
    testsupport::TempDir dir;
    std::string error;
    InstanceLock lock(dir.file("missing"), "kalvo3");
    // The lock folder is a path that does not exist. Acquire fails with a message, and since it
    // never gets as far as a callback, an empty one is passed.
    EXPECT_EQ(lock.Acquire({}, error), InstanceLock::Result::Failed);
    EXPECT_FALSE(error.empty());
}
