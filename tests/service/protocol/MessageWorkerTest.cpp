// The message worker with a GUI thread of its own: what the user changes while a fetch runs
// (the selection, a draft, read marks) survives the fetch's merge, and the timer is only ever
// switched on the GUI thread. Run under ThreadSanitizer with the threaded tests.
#include "service/MessageWorker.h"
#include "platform/MainThread.h"
#include "tests/service/protocol/ProtocolTest.h"

#include <chrono>
#include <condition_variable>

namespace {

using namespace std::chrono_literals;

// kOther is the sender of the seeded message and of every row in the fetch replies, so each of
// these rows belongs to the other party and not to the agent.
const std::string kMe = "123456";
const std::string kOther = "654321";

// Builds a 36-character identifier of one repeated character, so Id('a') and Id('b') tell the two
// services apart and Id('1') to Id('3') tell the messages apart.
std::string Id(char c) {
    return std::string(36, c);
}
// Builds one message row as the fetch reply lays it out: sender, 36-character id, server time and
// text, closed by two TABs. Rows of one service are joined, and "\v\v" ends that service's block,
// so the first block merges into Services[0] and the second into Services[1].
std::string Entry(const std::string& sender, char id, const std::string& serverTime,
                  const std::string& text) {
    return sender + Id(id) + serverTime + text + "\t\t";
}

class MessageWorkerTest : public ProtocolTest {
  protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        platform::SetMainThread(&gui);
        ServerTimeShift = 0.125;
        {
            std::lock_guard lock(ServicesLock);
            // Two empty services, set up under ServicesLock because the worker's fetch reads and
            // merges them from another thread.
            Services.assign(2, service{});
            Services[0].IDSrvc = Id('a');
            Services[1].IDSrvc = Id('b');
            // Service 0 starts with a row that has no sender and one unread message from kOther,
            // so a merged fetch must append after index 1 and leave these two rows in place.
            Services[0].mess = {
                TMess{"", "01.06.2026", "", "", "", false},
                TMess{kOther, "X", "01.06.2026 10:00:00", "2026-06-01 13:00:00", Id('1'), true}};
            Services[0].UnSeenMess = true;
        }
        // Each hook records whether it ran on the GUI thread. A call from any other thread shows
        // up as an "off-GUI" event and breaks the exact event lists the tests expect.
        worker.Hooks.SetTimerEnabled = [this](bool on) {
            Note(std::string(gui.isMainThread() ? "" : "off-GUI ") +
                 (on ? "timer on" : "timer off"));
        };
        worker.Hooks.Loaded = [this](bool unseen) {
            Note(std::string(gui.isMainThread() ? "" : "off-GUI ") + "loaded" +
                 (unseen ? " unseen" : ""));
        };
    }
    void TearDown() override {
        // Stop is sent to the GUI thread, and this happens before the loop ends, because the
        // worker and its timer hook belong to that thread.
        gui.send([&] { worker.Stop(); });
        gui.stop();
        platform::SetMainThread(nullptr);
        ProtocolTest::TearDown();
    }
    // Called from the GUI thread through the hooks. The push and the notify both happen under
    // fLock, so WaitFor's predicate cannot miss an event.
    void Note(std::string e) {
        std::lock_guard lock(fLock);
        fEvents.push_back(std::move(e));
        fChanged.notify_all();
    }
    // Returns false after 20 s without the event, so a worker that hangs fails the ASSERT instead
    // of blocking the test run.
    bool WaitFor(const std::string& e) {
        std::unique_lock lock(fLock);
        return fChanged.wait_for(lock, 20s, [&] {
            return std::find(fEvents.begin(), fEvents.end(), e) != fEvents.end();
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(fLock);
        return fEvents;
    }
    // Polls every 10 ms, up to 2000 times (about 20 s), until the server has received the fetch.
    // From then on the request is in flight and the GUI changes below land during the fetch.
    void WaitForRequestAtServer() {
        for (int i = 0; i < 2000 && server.Requests().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(server.Requests().empty());
    }

    platform::LoopThread gui;
    TMessageWorker worker;
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<std::string> fEvents;
};

TEST_F(MessageWorkerTest, WhatTheUserChangesDuringAFetchSurvivesTheMerge) {
    // Y goes to service 0 and Z to service 1. The 800 in the reply keeps the fetch running while
    // the GUI thread edits the services.
    server.Set("GETCLIENTREFUSEMESSAGESNEW",
               agentserver::Reply{Entry(kOther, '2', "2026-06-01 14:00:00", "Y") + "\v\v" +
                                      Entry(kOther, '3', "2026-06-01 14:01:00", "Z") + "\v\v",
                                  800});
    gui.send([&] { worker.Start(); });
    WaitForRequestAtServer();
    // Meanwhile on the GUI thread: service 0 read and left with a draft, service 1 opened.
    gui.send([&] {
        // The edits go through WithServices, under the same lock the merge takes, as GUI code
        // would make them.
        WithServices([](std::vector<service>& all) {
            all[0].mess[1].UnRead = false;
            all[0].UnSeenMess = false;
            all[0].UnSent = "draft";
        });
        PreviousService = 0;
        CurrentService = 1;
    });
    ASSERT_TRUE(WaitFor("loaded unseen"));
    // No event carries the "off-GUI" prefix, so the timer was switched off twice and on once, all
    // on the GUI thread, before the load was reported.
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"timer off", "timer off", "timer on", "loaded unseen"}));

    auto after = CopyServices();
    // Three rows: the two seeded ones, then Y appended.
    ASSERT_EQ(after[0].mess.size(), 3u);
    EXPECT_FALSE(after[0].mess[1].UnRead) << "a read mark set during the fetch is kept";
    EXPECT_EQ(after[0].mess[2].Text, "Y");
    EXPECT_TRUE(after[0].mess[2].UnRead);
    EXPECT_TRUE(after[0].UnSeenMess) << "Y is news";
    EXPECT_EQ(after[0].UnSent, "draft");
    // Service 1 had no rows and now has two, with Z second.
    ASSERT_EQ(after[1].mess.size(), 2u);
    EXPECT_EQ(after[1].mess[1].Text, "Z");
    EXPECT_TRUE(after[1].UnSeenMess);
    EXPECT_EQ(CurrentService.load(), 1);
}

TEST_F(MessageWorkerTest, AStartWhileAFetchRunsOnlyKeepsTheTimerOff) {
    // The reply holds two empty service blocks, so the fetch adds nothing.
    server.Set("GETCLIENTREFUSEMESSAGESNEW", agentserver::Reply{"\v\v\v\v", 800});
    bool first = false, second = true;
    gui.send([&] { first = worker.Start(); });
    WaitForRequestAtServer();
    // A second Start while the first fetch is still held returns false and sends no new request.
    gui.send([&] { second = worker.Start(); });
    ASSERT_TRUE(WaitFor("loaded unseen"));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(server.Requests().size(), 1u);
    // The second Start adds a third "timer off" and nothing else; the timer is switched on only
    // once, after the single fetch ends.
    EXPECT_EQ(Events(), (std::vector<std::string>{"timer off", "timer off", "timer off", "timer on",
                                                  "loaded unseen"}));
}

} // namespace
