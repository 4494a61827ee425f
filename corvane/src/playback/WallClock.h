#pragma once
// Wall-clock milliseconds since 1970 (seconds x 1000 + microseconds / 1000),
// the time base of playback's start times. Tests that check the
// "shortly after starting" rule to the millisecond put a clock of their own
// in its place.
//
// Threads: any.
#include <cstdint>

namespace wallclock {

std::int64_t nowMs();
// nullptr restores the system clock.
void setSourceForTesting(std::int64_t (*source)());

}  // namespace wallclock
