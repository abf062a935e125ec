#pragma once
// What the tests of the batch parameter import share: the simulated glove's
// port and identity, parameter files named after its chip serial numbers,
// the connect wait the unattended jobs use, and readers of the service's log
// and of what the glove received.

#include "board/Hc32BatchParamService.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimJointImport.h"
#include "sim/glove/SimLocalCalib.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/common/ConnectWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <functional>

namespace BatchTest {

inline const QString kPort = QStringLiteral("COM7");
inline const QString kBaud = QStringLiteral("921600");
constexpr int kConnectWaitMs = 20000;

// The connect wait of the unattended jobs; true when the attempt ended connected.
inline bool waitConnected(Hc32BatchParamService &service, int timeoutMs = kConnectWaitMs)
{
    return TestSupport::waitConnected(service, timeoutMs);
}

// Changes the identity the main board's version answer gives, and publishes
// it (modules without a serial number are then missing from the glove).
inline void changeIdentity(GloveSimThread &glove, const std::function<void(SimGloveIdentity &)> &f)
{
    glove.call([&](GloveSimulator &sim) {
        SimDeviceInfoBoard *board = deviceInfoBoard(sim);
        f(board->identity);
        board->publish(sim);
    });
}

// The serial number of row index (0..5 modules, 6 main board) as the table
// writes it, from the glove's published identity.
inline QString serialOf(GloveSimThread &glove, int index)
{
    QString text;
    glove.call([&](GloveSimulator &sim) {
        for (quint32 word : deviceInfoBoard(sim)->identity.main.serials[size_t(index)])
            text += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0')).toUpper();
    });
    return text;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char((i * 7 + seed) & 0xFF);
    return bytes;
}

inline QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The messages of a log, without their time stamps.
inline QStringList messages(const QString &log)
{
    QStringList out;
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.section(QStringLiteral("] "), 1);
    return out;
}

// Field `field` of row `row` of the device table.
inline QString rowField(const Hc32BatchParamService &service, int row, int field)
{
    return service.deviceRows().value(row).split(QLatin1Char('|')).value(field);
}

// Whether a unit is a good frame of a type, with either marker.
inline std::function<bool(const SimWire::HostUnit &)> goodFrame(quint16 command)
{
    return [command](const SimWire::HostUnit &unit) {
        return unit.kind == SimWire::HostUnit::Frame && unit.crcOk && unit.command == command;
    };
}

// Whether a unit is the main board's soft restart: command frame 9.
inline bool isRestart(const SimWire::HostUnit &unit)
{
    return unit.isCommand(9);
}

// The places in units of those that match.
inline QList<int> placesOf(const QList<SimWire::HostUnit> &units,
                           const std::function<bool(const SimWire::HostUnit &)> &match)
{
    QList<int> places;
    for (int i = 0; i < units.size(); ++i)
        if (match(units[i]))
            places << i;
    return places;
}

// The units that match, in order.
inline QList<SimWire::HostUnit> unitsOf(const QList<SimWire::HostUnit> &units,
                                        const std::function<bool(const SimWire::HostUnit &)> &match)
{
    QList<SimWire::HostUnit> out;
    for (int at : placesOf(units, match))
        out << units[at];
    return out;
}

// Good frames of a type the glove received, with either marker.
inline QList<SimWire::HostUnit> framesOf(const QList<SimWire::HostUnit> &units, quint16 command)
{
    return unitsOf(units, goodFrame(command));
}

// The main board's soft restarts.
inline QList<SimWire::HostUnit> restartsOf(const QList<SimWire::HostUnit> &units)
{
    return unitsOf(units, isRestart);
}

} // namespace BatchTest
