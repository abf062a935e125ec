#pragma once
// Switching the main board's pass-through target (command 35000). Every
// caller does the same thing with its own counts and waits: write the select
// frame a number of times with a pause after each, let the board settle, and
// throw away what arrived meanwhile. The steps say how often and how long;
// the hooks let a caller write through its own checked writer, pause with
// its own stop checks and reset its own reply reader.

#include <QByteArray>

#include <functional>

class QSerialPort;

namespace VelmarixDevice {

struct PassthroughSwitchSteps
{
    int repeatCount = 1;          // select frames written (none when below 1)
    int gapMs = 0;                // pause after each frame
    int settleMs = 0;             // pause after the last frame
    int writeWaitMs = 180;        // wait for each frame to leave (default writer only)
    bool clearInputBefore = false;
    bool clearInputAfter = true;
};

struct PassthroughSwitchHooks
{
    // Writes one frame; false when it did not go out. Default: the whole
    // frame with writeAllBytes and steps.writeWaitMs.
    std::function<bool(const QByteArray &frame)> writeFrame;
    // Pauses; false when the caller was stopped meanwhile. Default: sleeps.
    std::function<bool(int ms)> pause;
    // Throws away pending input. Default: clears the port's input buffer.
    std::function<void()> clearInput;
    // True when the caller has been asked to stop: no further frame is
    // written and the switch reports false. Default: never.
    std::function<bool()> stopped;
};

// Command 35000 with p0 = target as a float, every other parameter 0.
QByteArray passthroughSelectFrame(int target);

// Switches to target (0 leaves pass-through, 1 the wireless chip, 10..15 the
// modules). False when the port is missing or closed, a write or pause
// failed, or the caller was stopped.
bool switchPassthrough(QSerialPort *port, int target, const PassthroughSwitchSteps &steps,
                       const PassthroughSwitchHooks &hooks = {});

} // namespace VelmarixDevice
