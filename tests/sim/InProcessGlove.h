#pragma once
// A simulated glove on the test's own event loop, with a port the test reads
// without blocking the loop: what the glove says collects in `received`.
// Asked for a busy machine (VMX_TEST_GLOVE_HOLDS), the holds stop the whole
// test thread, the glove and the reading together, as a stalled process.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveHolds.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// One AA 55 frame in what a glove sent: its command, payload, whether its
// CRC matched, and where it starts in the bytes.
struct GloveFrame
{
    quint16 command = 0;
    QByteArray payload;
    bool crcOk = false;
    int at = 0;
};

// The AA 55 frames in what a glove sent, in order, hopping over other bytes
// (AT text, noise) one at a time; a frame not yet complete at the end ends
// the list. A frame whose CRC does not match is listed and passed over
// whole, or with resync not listed, and the search goes on from its next
// byte (so a frame after a damaged one is still found).
inline QList<GloveFrame> gloveFramesIn(const QByteArray &bytes, bool resync = false)
{
    QList<GloveFrame> out;
    int pos = 0;
    while (pos + 10 <= bytes.size()) {
        if (quint8(bytes[pos]) != 0xAA || quint8(bytes[pos + 1]) != 0x55) {
            ++pos;
            continue;
        }
        const int length = SimWire::readLe16(bytes, pos + 4);
        if (pos + 10 + length > bytes.size())
            break;
        GloveFrame f;
        f.command = SimWire::readLe16(bytes, pos + 2);
        f.payload = bytes.mid(pos + 6, length);
        f.crcOk = SimWire::crc32(1, bytes.mid(pos, 6 + length)) == SimWire::readLe32(bytes, pos + 6 + length);
        f.at = pos;
        if (!f.crcOk && resync) {
            ++pos;
            continue;
        }
        out << f;
        pos += 10 + length;
    }
    return out;
}

// The frames of one command among them.
inline QList<GloveFrame> gloveFramesIn(const QByteArray &bytes, quint16 command, bool resync = false)
{
    QList<GloveFrame> out;
    for (const GloveFrame &f : gloveFramesIn(bytes, resync))
        if (f.command == command)
            out << f;
    return out;
}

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
