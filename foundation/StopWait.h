#pragma once
// The stop test and the cancellable wait of a worker that blocks its own
// thread (an upgrade, a diagnostic session): a worker stops when its own
// cancel flag is set or its thread is asked to stop, and it sleeps in slices
// short enough that either is seen within a slice.

#include <atomic>
#include <functional>

// Longest sleep between two looks at a stop, in ms.
constexpr int kStopSliceMs = 20;

// True when cancel is set or the calling thread has been asked to stop.
bool stopRequested(const std::atomic<bool> &cancel);

// Sleeps ms in sleeps of at most sliceMs (at least 1), with stopped asked
// before each and once more at the end; true when the whole time passed
// without a stop, false as soon as one is seen.
bool sleepUnlessStopped(int ms, const std::function<bool()> &stopped, int sliceMs = kStopSliceMs);
