/*
 * Converts between civil dates and the day-count form declared in the header, and supplies the
 * program-wide clock. SystemClock reads the real-time clock, splits it into local or UTC parts and
 * encodes them, getting the day count from DaysFromCivil. DecodeDateTime reverses this through
 * CivilFromDays. GetClock returns whatever clock SetClock last stored, or the system clock when
 * none is set.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

namespace platform {

namespace {
// Days from 1899-12-30 to the civil date (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end; 2000-02-29 is worked as 1999.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, so 584388 +
    // 135080 - 719468 = 0, and adding 25569 gives 25569.
    return era * 146097 + static_cast<long>(doe) - 719468 + 25569; // 25569: 1899-12-30 -> 1970-01-01
}

void CivilFromDays(long z, int& y, int& m, int& d) {
    // Undoes both offsets of DaysFromCivil, so z counts from the March-based epoch that 719468
    // stands for there.
    z -= 25569;
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe) + static_cast<int>(era) * 400 + (m <= 2);
}

class SystemClock : public Clock {
public:
    TDateTime Now() override { return fromTimePoint(true); }
    TDateTime NowUTC() override { return fromTimePoint(false); }
    std::uint32_t GetTickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The milliseconds are cut to 32 bits, so the count wraps about every 49.7 days.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
    }

private:
    static TDateTime fromTimePoint(bool local) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        time_t secs = ts.tv_sec;
        tm parts{};
        if (local) localtime_r(&secs, &parts);
        else gmtime_r(&secs, &parts);
        DateTimeParts p{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min,         parts.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
        return EncodeDateTime(p);
    }
};

SystemClock gSystemClock;
// Atomic so that SetClock and GetClock may run on different threads.
std::atomic<Clock*> gClock{nullptr};
} // namespace

bool IsValidDateTime(const DateTimeParts& p) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12) return false;
    // Every fourth year is a leap year, except century years not divisible by 400: 2000 is a leap
    // year, 1900 is not.
    bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
    int dim = kDays[p.month - 1] + (p.month == 2 && leap ? 1 : 0);
    return p.day >= 1 && p.day <= dim && p.hour >= 0 && p.hour < 24 && p.minute >= 0 &&
           p.minute < 60 && p.second >= 0 && p.second < 60 && p.millisecond >= 0 &&
           p.millisecond < 1000;
}

TDateTime EncodeDateTime(const DateTimeParts& p) {
    double days = static_cast<double>(DaysFromCivil(p.year, p.month, p.day));
    // The time of day as a fraction of 86400000 ms; 12:00:00.000 gives 0.5.
    double frac = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) /
                  86400000.0;
    // Before 1899-12-30 the fraction counts away from zero, as the date-time type does.
    return days >= 0 ? days + frac : days - frac;
}

DateTimeParts DecodeDateTime(TDateTime t) {
    DateTimeParts p;
    // Truncating toward zero matches the away-from-zero fraction: -1.25 gives whole -1 and frac
    // 0.25.
    double whole = std::trunc(t);
    double frac = std::fabs(t - whole);
    long ms = std::lround(frac * 86400000.0);
    long days = static_cast<long>(whole);
    // Rounding can reach a full day, as 0.9999999999 does; it then moves one day further from
    // zero.
    if (ms >= 86400000L) {
        ms -= 86400000L;
        days += t >= 0 ? 1 : -1;
    }
    CivilFromDays(days, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.millisecond = static_cast<int>(ms % 1000);
    return p;
}

void SetClock(Clock* clock) { gClock.store(clock); }

Clock& GetClock() {
    Clock* c = gClock.load();
    // With no clock installed, the system clock is used.
    return c ? *c : gSystemClock;
}

} // namespace platform
