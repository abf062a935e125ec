#pragma once
// The wait for a service's connection attempt, as the unattended jobs do it:
// events processed every 20 ms while the attempt runs.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace TestSupport {

// Polls busy every 20 ms, events processed, until it turns false or
// timeoutMs have passed; events are processed once more at the end.
inline void pollWhile(const std::function<bool()> &busy, int timeoutMs)
{
    constexpr int kSliceMs = 20;
    QElapsedTimer clock;
    clock.start();
    while (busy() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, kSliceMs);
        QThread::msleep(kSliceMs);
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, kSliceMs);
}

// Waits for a service's connection attempt (while its running() holds) to
// end; true when it ended connected().
template <typename Service>
bool waitConnected(Service &service, int timeoutMs)
{
    pollWhile([&service] { return service.running(); }, timeoutMs);
    return !service.running() && service.connected();
}

} // namespace TestSupport
