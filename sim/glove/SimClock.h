#pragma once
// The simulator's clock: microseconds of the monotonic clock, the same clock
// for the simulator's record and for a test that compares times with it.

#include <QtGlobal>

#include <chrono>

namespace SimClock {
inline qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace SimClock
