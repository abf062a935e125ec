#pragma once
// A simulated glove on the test's own event loop, with a port the test reads
// without blocking the loop: what the glove says collects in `received`.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimWire.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

struct InProcessGlove
{
    static constexpr int kWaitMs = 3000;

    QTemporaryDir dir;
    GloveSimulator sim;
    QSerialPort port;
    QByteArray received;

    bool start()
    {
        if (!dir.isValid() || !sim.open(dir.path(), QStringLiteral("COM9")))
            return false;
        port.setPortName(sim.linkPath());
        port.setBaudRate(921600);
        if (!port.open(QIODevice::ReadWrite))
            return false;
        QObject::connect(&port, &QSerialPort::readyRead, [this] { received += port.readAll(); });
        return true;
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
