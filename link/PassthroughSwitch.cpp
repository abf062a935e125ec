/*
 * Builds the pass-through select frame and runs the switch sequence: an optional input clear,
 * repeated writes each followed by the gap pause, a settle pause, then an optional second clear.
 * Each hook left empty falls back to the port itself: sleeping, clearing its input buffer, or
 * writing with writeAllBytes.
 */
#include "link/PassthroughSwitch.h"

#include "link/Frames.h"
#include "link/SerialRoutines.h"

#include <QSerialPort>
#include <QThread>

namespace VelmarixDevice {

QByteArray passthroughSelectFrame(int target)
{
    return buildCommandFrame(DeviceCommand::PassthroughSelect, float(target));
}

bool switchPassthrough(QSerialPort *port, int target, const PassthroughSwitchSteps &steps,
                       const PassthroughSwitchHooks &hooks)
{
    if (!port || !port->isOpen())
        return false;
    auto stopped = [&] { return hooks.stopped && hooks.stopped(); };
    auto pause = [&](int ms) {
        // A zero or negative wait returns at once, so a caller's pause hook never sees a
        // non-positive value.
        if (ms <= 0)
            return true;
        if (hooks.pause)
            return hooks.pause(ms);
        QThread::msleep(static_cast<unsigned long>(ms));
        return true;
    };
    auto clearInput = [&] {
        if (hooks.clearInput)
            hooks.clearInput();
        else
            port->clear(QSerialPort::Input);
    };
    auto write = [&](const QByteArray &frame) {
        if (hooks.writeFrame)
            return hooks.writeFrame(frame);
        return port->isOpen() && writeAllBytes(port, frame, steps.writeWaitMs);
    };

    const QByteArray frame = passthroughSelectFrame(target);
    if (steps.clearInputBefore)
        clearInput();
    // stopped() is checked before each write. A stop ends the loop early, but the settle pause and
    // the after-clear still run before the final check reports false.
    for (int i = 0; i < steps.repeatCount && !stopped(); ++i) {
        if (!write(frame) || !pause(steps.gapMs))
            return false;
    }
    if (!pause(steps.settleMs))
        return false;
    if (steps.clearInputAfter)
        clearInput();
    return !stopped();
}

} // namespace VelmarixDevice
