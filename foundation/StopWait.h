#pragma once
// The stop test and the cancellable waits of a worker that blocks its own
// thread (an upgrade, a diagnostic session): a worker stops when its own
// cancel flag is set or its thread is asked to stop, and it sleeps in slices
// short enough that either is seen within a slice. Its waits for an answer
// from a receive queue (a CAN channel's) all keep one rule, readUntil.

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

// What one read of a wait for an answer brought: a frame (something was in
// the queue, so there may be more), nothing (an empty queue, a read that only
// paused), or the end of the wait (a failed read, a stop).
enum class ReadOutcome { Frame, Nothing, End };

// Reads a wait still makes once its time is up.
constexpr int kLateReads = 64;

// The rule of every wait for an answer read from a receive queue: reads with
// readOne until done holds (checked first and after every frame), a read ends
// the wait, or timeoutMs have passed. Once the time is up, what is already
// queued is still read, at most lateReads reads, until a read brings nothing:
// an answer that came in time counts though the waiting thread was held up
// past the end (a busy machine). readOne is told whether the time is up (it
// need not pause after an empty read then) and does its own pauses otherwise.
// Returns whether done holds; false after a stop.
bool readUntil(const std::function<bool()> &done, int timeoutMs,
               const std::function<ReadOutcome(bool timeUp)> &readOne, const std::function<bool()> &stopped,
               int lateReads = kLateReads);
