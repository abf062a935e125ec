#pragma once
// The bound of a job that blocks its own thread (a worker's whole run, a file
// routine that might wait forever): the work runs on the calling thread while
// a watchdog thread calls cancel once the bound has passed.

#include <functional>

// How the watchdog cancels once the bound has passed.
enum class WatchdogCancel {
    Once,      // one call: for a cancel that must not be repeated (it opens or closes something)
    UntilDone, // again every slice until the work has returned: a worker that
               // clears its stop flag as its run begins still sees a later one
};

// Runs work on this thread; a watchdog thread calls cancel once boundMs have
// passed (and, UntilDone, again every slice of at most 20 ms until work has
// returned). True when the bound passed before work returned.
bool runWithWatchdog(const std::function<void()> &work, const std::function<void()> &cancel, int boundMs,
                     WatchdogCancel how = WatchdogCancel::Once);
