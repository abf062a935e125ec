#pragma once
// A simulated glove on the test's own event loop, with a port the test reads
// without blocking the loop: what the glove says collects in `received`.
// Asked for a busy machine (VMX_TEST_GLOVE_HOLDS), the holds stop the whole
// test thread, the glove and the reading together, as a stalled process.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GloveHolds.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

struct InProcessGlove
{
    static constexpr int kWaitMs = 3000;

    QTemporaryDir dir;
    GloveSimulator sim;
    QSerialPort port;
    QByteArray received;
    std::unique_ptr<SimThreadHolds> holds; // ends before the glove
    // Whether the busy machine's holds apply (when asked for). Only a test
    // that holds the glove's thread itself to measure the line's pace turns
    // them off, and says why.
    bool takesBusyMachineHolds = true;

    InProcessGlove()
    {
        QObject::connect(&port, &QSerialPort::readyRead, [this] { received += port.readAll(); });
    }

    bool start() { return startGlove() && openPort(); }
    // The glove alone, its port not yet open.
    bool startGlove()
    {
        if (!dir.isValid() || !sim.open(dir.path(), QStringLiteral("COM9")))
            return false;
        if (const auto pattern = gloveHoldsFromEnvironment(); pattern && takesBusyMachineHolds && !holds)
            holds = std::make_unique<SimThreadHolds>(&sim, *pattern);
        return true;
    }
    bool openPort()
    {
        port.setPortName(sim.linkPath());
        port.setBaudRate(921600);
        return port.open(QIODevice::ReadWrite);
    }
    void send(const QByteArray &bytes)
    {
        port.write(bytes);
        port.flush();
    }
    // Selects a pass-through target and waits until the glove has switched.
    bool select(int target)
    {
        send(SimWire::commandFrame(35000, float(target)));
        return QTest::qWaitFor([&] { return sim.passthroughTarget() == target; }, kWaitMs);
    }
};
