#pragma once
// Time as the service's protocol counts it: date-times are days since 1899-12-30 with the
// time of day as the fraction (so "server date minus local now" is plain arithmetic), and
// the tick count is milliseconds since start, wrapping at 32 bits.
#include <cstdint>

namespace platform {

using TDateTime = double;

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

TDateTime EncodeDateTime(const DateTimeParts& p);
DateTimeParts DecodeDateTime(TDateTime t);
// False when the parts do not make a real date and time.
bool IsValidDateTime(const DateTimeParts& p);

class Clock {
public:
    virtual ~Clock() = default;
    virtual TDateTime Now() = 0;      // local time
    virtual TDateTime NowUTC() = 0;   // universal time
    virtual std::uint32_t GetTickCount() = 0;
};

// The program-wide clock; a test may install its own and put the system clock back with
// SetClock(nullptr).
void SetClock(Clock* clock);
Clock& GetClock();

inline TDateTime Now() { return GetClock().Now(); }
inline TDateTime NowUTC() { return GetClock().NowUTC(); }
inline std::uint32_t GetTickCount() { return GetClock().GetTickCount(); }

// A clock that stands still until the test moves it.
class FakeClock : public Clock {
public:
    TDateTime local = 0, utc = 0;
    std::uint32_t ticks = 0;
    TDateTime Now() override { return local; }
    TDateTime NowUTC() override { return utc; }
    std::uint32_t GetTickCount() override { return ticks; }
};

} // namespace platform
