/*
 * Checks conversion between calendar parts and a day count in which 1899-12-30 at midnight is zero
 * and the fraction of a day is the time of day. It also checks the calendar validity test, and
 * that an injected clock replaces the system clock until it is cleared with null.
 */
#include "platform/Clock.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace platform;

TEST(Clock, KnownDates) {
    struct Case {
        DateTimeParts p;
        double value;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
        {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
        {{2026, 12, 14, 6, 0, 0, 0}, 46370.25},
    };
    for (auto& c : cases) {
        // Each case is checked both ways: 2000-02-29 12:00 encodes to 36585.5, the half day being
        // noon, and 36585.5 decodes back to that date and hour.
        EXPECT_DOUBLE_EQ(EncodeDateTime(c.p), c.value);
        auto back = DecodeDateTime(c.value);
        EXPECT_EQ(back.year, c.p.year);
        EXPECT_EQ(back.month, c.p.month);
        EXPECT_EQ(back.day, c.p.day);
        EXPECT_EQ(back.hour, c.p.hour);
    }
}

TEST(Clock, RoundTripToTheMillisecond) {
    DateTimeParts p{2024, 12, 31, 23, 59, 59, 999};
    auto back = DecodeDateTime(EncodeDateTime(p));
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.day, 31);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_EQ(back.second, 59);
    EXPECT_EQ(back.millisecond, 999);
}

TEST(Clock, Validity) {
    EXPECT_TRUE(IsValidDateTime({2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(IsValidDateTime({2023, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(IsValidDateTime({2023, 13, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(IsValidDateTime({2023, 1, 1, 24, 0, 0, 0}));
}

TEST(Clock, InjectedClockIsUsedAndSystemClockRestored) {
    FakeClock fake;
    fake.local = 45000.5;
    fake.ticks = 0xFFFFFFF0u;
    SetClock(&fake);
    EXPECT_EQ(Now(), 45000.5);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    SetClock(nullptr);
    EXPECT_GT(Now(), 45000.0); // the real clock is after 2023
    EXPECT_LT(std::fabs(Now() - NowUTC()), 1.0);
}
