// The windows' timer: what enabling, disabling and a new interval do to a running timer.
#include "HouseSupport.h"

#include "windows/TTimer.h"

#include <stdexcept>

using namespace house;

namespace {
// A timer that never fires within a test, so the time left shows whether it restarted.
constexpr int kLong = 1000000;

// Serves events until some of the running timer's time has passed.
int AfterSomeTime(const TTimer& t) {
    // Waits until the remaining time has dropped more than 3 below where it started and returns
    // the new value; a later reading above it can then only come from a restart.
    int start = t.RemainingTime();
    EXPECT_TRUE(SpinUntil([&] { return t.RemainingTime() < start - 3; }));
    return t.RemainingTime();
}
} // namespace

// One change applied to a running timer: running is whether it must still run afterwards,
// restarted whether its countdown must begin again.
struct TimerStep {
    const char* name;
    std::function<void(TTimer&)> act;
    bool running;
    bool restarted;
};

TEST(TTimerSemantics, WhatEachChangeDoesToARunningTimer) {
    const std::vector<TimerStep> table = {
        {"enable again", [](TTimer& t) { t.SetEnabled(true); }, true, false},
        {"same interval", [](TTimer& t) { t.SetInterval(kLong); }, true, false},
        {"new interval", [](TTimer& t) { t.SetInterval(kLong - 1); }, true, true},
        {"new handler", [](TTimer& t) { t.SetOnTimer([] {}); }, true, true},
        {"disable", [](TTimer& t) { t.SetEnabled(false); }, false, false},
        {"interval 0", [](TTimer& t) { t.SetInterval(0); }, false, false},
        {"no handler", [](TTimer& t) { t.SetOnTimer(nullptr); }, false, false},
    };
    for (auto& step : table) {
        SCOPED_TRACE(step.name);
        // A new timer is enabled by default, so an interval and a handler are all it needs to run.
        TTimer t;
        t.SetInterval(kLong);
        t.SetOnTimer([] {});
        ASSERT_TRUE(t.Enabled());
        ASSERT_TRUE(t.Running());
        int before = AfterSomeTime(t);
        step.act(t);
        EXPECT_EQ(t.Running(), step.running);
        // Time left above the earlier reading shows a restart; at or below it, the countdown went
        // on.
        if (step.running && step.restarted) {
            EXPECT_GT(t.RemainingTime(), before);
        }
        if (step.running && !step.restarted) {
            EXPECT_LE(t.RemainingTime(), before);
        }
    }
}

TEST(TTimerSemantics, RunsOnlyEnabledWithIntervalAndHandler) {
    TTimer t;
    EXPECT_TRUE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    EXPECT_FALSE(t.Running()); // no handler yet
    t.SetEnabled(false);
    t.SetOnTimer([] {});
    EXPECT_FALSE(t.Running());
    t.SetInterval(0);
    t.SetEnabled(true);
    EXPECT_FALSE(t.Running());
    t.SetInterval(50);
    EXPECT_TRUE(t.Running());
}

// With an interval of 1 the handler runs repeatedly; the first run throws, and the test expects
// the timer to keep firing and the message to reach the error box exactly once.
TEST(TTimerSemantics, HandlerFiresAgainAndItsErrorsReachTheErrorBox) {
    BoxWatch watch;
    TTimer t;
    int fired = 0;
    t.SetInterval(1);
    t.SetOnTimer([&] {
        ++fired;
        if (fired == 1) throw std::runtime_error("таймер");
    });
    ASSERT_TRUE(SpinUntil([&] { return fired >= 3; }));
    t.SetEnabled(false);
    int stopped = fired;
    // Pending events are served once more; a disabled timer must not add another call.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, stopped);
    EXPECT_EQ(watch.Texts(), QStringList{"таймер"});
}
