#include "platform/LocalChannel.h"
#include "ProcessTestSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace platform;
using namespace proctest;

namespace {

// What a server received, for the test thread to look at.
class Inbox {
  public:
    LocalChannelServer::Receiver receiver() {
        return [this](std::string m) {
            std::lock_guard lock(fLock);
            fMessages.push_back(std::move(m));
            fChanged.notify_all();
        };
    }
    // Waits until `count` messages are in, for a generous while; returns what is in.
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock lock(fLock);
        fChanged.wait_for(lock, std::chrono::seconds(20),
                          [&] { return fMessages.size() >= count; });
        return fMessages;
    }

  private:
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<std::string> fMessages;
};

std::string Frame(const std::string& body, std::uint32_t len) {
    std::string f = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return f + body;
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

// A raw connection that writes `bytes` and hangs up.
void SendRaw(const std::string& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un addr = Address(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ::close(fd);
}

// A server on a socket of its own in a fresh folder, which another user may be let into.
class ServedChannel : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.Start(path, inbox.receiver(), error)) << error; }

    testsupport::TempDir dir{"/tmp"};
    const std::string path = dir.file("c.sock");
    Inbox inbox;
    LocalChannelServer server;
    std::string error;
};

} // namespace

TEST_F(ServedChannel, SocketIsOursAloneAndMessagesArriveWholeInOrder) {

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::vector<std::string> sent = {"SHOW",
                                           "",
                                           std::string("nul\0inside", 10),
                                           std::string(kMaxLocalMessage, 'x'),
                                           "\xCD\xE5 UTF-8 \xD0\x9B",
                                           "last"};
    ASSERT_TRUE(SendLocalMessages(path, sent, error)) << error;
    EXPECT_EQ(inbox.await(sent.size()), sent);

    EXPECT_FALSE(SendLocalMessage(path, std::string(kMaxLocalMessage + 1, 'y'), error));
    server.Stop();
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file stays after Stop";
    EXPECT_FALSE(SendLocalMessage(path, "after", error));
}

TEST_F(ServedChannel, CutOrOversizedFramesAreDroppedAndTheServerGoesOn) {

    SendRaw(path, Frame("whole", 5) + Frame("cut", 10));
    SendRaw(path, Frame("", kMaxLocalMessage + 1) + std::string(100, 'z'));
    SendRaw(path, std::string("\x00\x00", 2));
    ASSERT_TRUE(SendLocalMessage(path, "after", error)) << error;
    std::vector<std::string> got = inbox.await(2);
    // "whole" and "after" come on two connections; only their presence is promised.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"after", "whole"}));
}

TEST_F(ServedChannel, APeerOfAnotherUserIsRefused) {
    uid_t uid;
    gid_t gid;
    if (!Nobody(uid, gid)) GTEST_SKIP() << "connecting as nobody needs root";
    // Open the way on purpose, so that only the check of the peer's user stands in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const std::string intrusion = Frame("SHOW", 4);
    const sockaddr_un addr = Address(path);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here on: the test process has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(11);
        // The server may have hung up already, so that the sending fails; either way it
        // hangs up without a word.
        ::send(fd, intrusion.data(), intrusion.size(), MSG_NOSIGNAL);
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno != EAGAIN) ? 0 : 13);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(SendLocalMessage(path, "ours", error)) << error;
    EXPECT_EQ(inbox.await(1), std::vector<std::string>{"ours"});
}

TEST(LocalChannel, TakesOverOnlyASocketNobodyServes) {
    testsupport::TempDir dir;
    Inbox inbox;
    std::string error;

    const std::string served = dir.file("served.sock");
    LocalChannelServer first, second;
    ASSERT_TRUE(first.Start(served, inbox.receiver(), error)) << error;
    EXPECT_FALSE(second.Start(served, inbox.receiver(), error));
    ASSERT_TRUE(SendLocalMessage(served, "still first", error)) << error;
    EXPECT_EQ(inbox.await(1), std::vector<std::string>{"still first"});

    const std::string file = dir.file("file.sock");
    testsupport::WriteFile(file, "data");
    EXPECT_FALSE(second.Start(file, inbox.receiver(), error));
    EXPECT_EQ(testsupport::ReadFile(file), "data");

    // A socket left behind by a program that has ended.
    const std::string stale = dir.file("stale.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(stale);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(second.Start(stale, inbox.receiver(), error)) << error;
    ASSERT_TRUE(SendLocalMessage(stale, "second", error)) << error;
    EXPECT_EQ(inbox.await(2), (std::vector<std::string>{"still first", "second"}));
}

TEST(LocalChannel, RuntimeFolderIsPrivate) {
    testsupport::TempDir own;
    ASSERT_EQ(::chmod(own.path().c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", own.path().c_str(), 1);
    std::string error;
    EXPECT_EQ(RuntimeDir(error), own.path().string());

    // A folder that others may enter is not used; the fallback is a private one of ours.
    ASSERT_EQ(::chmod(own.path().c_str(), 0755), 0);
    const std::string fallback = RuntimeDir(error);
    EXPECT_EQ(fallback, "/tmp/kalvo3-" + std::to_string(::geteuid())) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
