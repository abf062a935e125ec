#pragma once
// A read of a PCAN channel that waits for its frame: a frame written on one
// channel reaches the others once its bits have gone over the (simulated)
// bus, so a test that reads right after a write reads again until one comes.

#include "link/PcanBasicApi.h"

#include <QElapsedTimer>
#include <QThread>

namespace TestSupport {

// Calls read (returning a PCAN status) until it gives something other than an
// empty receive queue or a second has passed; its last status.
template <typename Read>
TPCANStatus readSoon(Read read)
{
    constexpr int kBoundMs = 1000;
    constexpr unsigned long kPollUs = 100;
    QElapsedTimer timer;
    timer.start();
    TPCANStatus status = read();
    while (status == PcanBasic::ErrorQueueReceiveEmpty && timer.elapsed() < kBoundMs) {
        QThread::usleep(kPollUs);
        status = read();
    }
    return status;
}

} // namespace TestSupport
