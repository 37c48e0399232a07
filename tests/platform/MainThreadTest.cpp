/*
 * Exercises the code that runs tasks on one loop thread: send blocks until its task has run, post
 * queues tasks in order, and drain waits for the queue to empty. LoopThread serves on a thread of
 * its own, while EventLoop serves whichever thread calls run. A waiting send can be released unrun
 * by its owner's stop token or by shutdown.
 */
#include "platform/Errors.h"
#include "platform/MainThread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(MainThread, SendRunsOnTheLoopThreadAndWaits) {
    LoopThread loop;
    std::thread::id ranOn;
    int value = 0;
    ASSERT_TRUE(loop.send([&] {
        ranOn = std::this_thread::get_id();
        value = 42;
    }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(MainThread, SendFromTheLoopThreadRunsInline) {
    LoopThread loop;
    bool inner = false;
    // The nested send comes from the loop thread itself, so it has to run inline; waiting for the
    // loop to take it would mean waiting on itself.
    ASSERT_TRUE(loop.send([&] { EXPECT_TRUE(loop.send([&] { inner = true; })); }));
    EXPECT_TRUE(inner);
}

TEST(MainThread, PostKeepsOrder) {
    LoopThread loop;
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) loop.post([&seen, i] { seen.push_back(i); });
    loop.drain();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(MainThread, OwnerCancelsAWaitingSend) {
    // The GUI thread is busy; the owner going away must release the waiting worker without
    // running its task.
    LoopThread loop;
    std::atomic<bool> release{false};
    loop.post([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    std::stop_source owner;
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    std::thread worker([&] { result = loop.send([&] { ran = true; }, owner.get_token()); });
    // The pause only lets the worker's send get queued behind the busy task before the stop is
    // requested.
    std::this_thread::sleep_for(20ms);
    owner.request_stop();
    worker.join();
    // A send released by the stop reports false, stored here as 0, and the drain below shows its
    // task never ran.
    EXPECT_EQ(result, 0);
    release = true;
    loop.drain();
    EXPECT_FALSE(ran);
}

TEST(MainThread, ShutdownReleasesWaitingSendsAndRefusesNewOnes) {
    auto loop = std::make_unique<EventLoop>();
    std::atomic<int> result{-1};
    std::thread worker([&] { result = loop->send([] {}); });
    std::this_thread::sleep_for(20ms); // nobody serves the loop: the send waits
    loop->shutdown();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(loop->send([] {}));
}

TEST(MainThread, TaskErrorsAreContainedAndReported) {
    std::vector<std::string> reported;
    SetErrorReporter([&](const std::string& t) { reported.push_back(t); });
    LoopThread loop;
    // A SilentAbort is swallowed without a report, while a std::runtime_error is reported by its
    // message; either way send still returns true.
    EXPECT_TRUE(loop.send([] { throw SilentAbort(); }));
    EXPECT_TRUE(loop.send([] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(loop.send([] {})); // the loop lives on
    SetErrorReporter(nullptr);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "boom");
}

TEST(MainThread, EventLoopServesTheCallingThread) {
    EventLoop loop;
    std::thread::id ranOn;
    std::thread worker([&] {
        loop.send([&] { ranOn = std::this_thread::get_id(); });
        loop.quit();
    });
    // run serves tasks on this thread until quit, which the worker calls after its send has
    // returned.
    loop.run();
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}
