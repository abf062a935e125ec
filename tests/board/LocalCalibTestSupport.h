#pragma once
// What the tests of the local calibration export share: the simulated
// glove's port, the connect wait the unattended jobs use, and the glove's
// local records and flags set from the test's thread.

#include "board/Hc32LocalCalibExportService.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimLocalCalib.h"
#include "sim/glove/SimParamBoard.h"
#include "tests/common/ConnectWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <functional>

namespace LocalCalibTest {

inline const QString kPort = QStringLiteral("COM7");
inline const QString kBaud = QStringLiteral("921600");
constexpr int kConnectWaitMs = 12000; // what the unattended jobs allow

// The connect wait of the unattended jobs; true when the attempt ended connected.
inline bool waitConnected(Hc32LocalCalibExportService &service, int timeoutMs = kConnectWaitMs)
{
    return TestSupport::waitConnected(service, timeoutMs);
}

// Field `field` of row `row` of the export table.
inline QString rowField(const Hc32LocalCalibExportService &service, int row, int field)
{
    return service.nodeRows().value(row).split(QLatin1Char('|')).value(field);
}

// Changes the glove's local records on its thread; with publish the main
// board's version answer then reports what the records hold.
inline void changeRecords(GloveSimThread &glove, const std::function<void(SimLocalCalibStore &, SimParamBoard &)> &f,
                          bool publish = true)
{
    glove.call([&](GloveSimulator &sim) {
        f(*localCalibStore(sim), *hc32ParamBoard(sim, GloveSimulator::kMainBoard));
        if (publish)
            localCalibStore(sim)->publishFlags(sim);
    });
}

// Changes the identity the main board's version answer gives, and publishes it.
inline void changeIdentity(GloveSimThread &glove, const std::function<void(SimGloveIdentity &)> &f)
{
    glove.call([&](GloveSimulator &sim) {
        SimDeviceInfoBoard *board = deviceInfoBoard(sim);
        f(board->identity);
        board->publish(sim);
    });
}

// Exports the glove's records into folder as the window does: all of them,
// or the joint record alone. Empty when that worked, else what went wrong.
inline QString exportRecords(const QString &port, const QString &folder, bool jointOnly)
{
    Hc32LocalCalibExportService service;
    if (!service.connectDevice(port, kBaud) || !waitConnected(service))
        return QStringLiteral("connect: ") + service.statusText();
    service.setExportFolder(folder);
    const bool exported = jointOnly ? service.exportOther() : service.exportAll();
    service.disconnectDevice();
    return exported ? QString() : service.statusText();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace LocalCalibTest
