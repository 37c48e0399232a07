// The presence worker against a stand-in agent server that holds its answer back: while one
// post is on its way only the newest state waits, and stopping the worker stops the post on
// its way and drops the waiting one, so that nothing of it arrives after the stop.
#include "tests/service/protocol/ProtocolTest.h"

#include "service/Presence.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

class PresenceTest : public ProtocolTest {
  protected:
    void TearDown() override {
        StopPresencePosts();
        ProtocolTest::TearDown();
    }
    // The states the server was told, in order.
    std::vector<std::string> States() const {
        std::vector<std::string> out;
        for (const auto& r : server.Requests()) {
            std::size_t from = r.text.find("\\n\\r") + 4;
            out.push_back(r.text.substr(from, r.text.find("\\t", from) - from));
        }
        return out;
    }
    bool Told(std::size_t n) {
        return testsupport::PollFor([&] { return States().size() >= n; }, 30s);
    }
};

TEST_F(PresenceTest, OnlyTheNewestStateWaitsAndAStopDropsIt) {
    server.Set("SENDPARTNERSTATE", agentserver::Reply("", 1500));
    StartPresencePosts();
    SendPartnerState(2);
    ASSERT_TRUE(Told(1));
    // Three changes while the first is held: only the last goes out, so the server hears the
    // same state twice and neither of the ones between.
    for (int state : {1, 0, 2})
        SendPartnerState(state);
    ASSERT_TRUE(Told(2));
    EXPECT_EQ(States(), (std::vector<std::string>{"2", "2"}));

    // A stop while a post is on its way and another waits: the next worker's first post is
    // the first thing the server hears after the stop.
    SendPartnerState(0);
    ASSERT_TRUE(Told(3));
    SendPartnerState(2);
    StopPresencePosts();
    server.Set("SENDPARTNERSTATE", "");
    StartPresencePosts();
    SendPartnerState(1);
    ASSERT_TRUE(Told(4));
    EXPECT_EQ(States(), (std::vector<std::string>{"2", "2", "0", "1"}));
}

} // namespace
