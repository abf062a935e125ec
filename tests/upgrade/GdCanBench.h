#pragma once
// A GD-series CAN / CAN FD upgrade against the CAN stand-in: the stand-in
// named by PEAK_PCAN_BASIC_DLL (so the worker's own loader finds it), a test
// firmware key in VELMARIX_FIRMWARE_KEY, GD packages made by the fixture
// tool, a simulated GD boot-loader node on bus can0, and jobs on USB1 as the
// service would fill them.

#include "link/FirmwarePackage.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/GdCanUpgradeWorker.h"

#include <QString>
#include <QTemporaryDir>

class GdCanBench
{
public:
    static constexpr quint16 kUsb1 = 0x51;

    GdCanBench();

    bool isValid() const { return m_dir.isValid() && m_sim.isReady(); }
    PcanSimControl &sim() { return m_sim; }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Places a GD boot-loader node on can0: rates as a setup line has them
    // ("bitrate=500K", "bitrate=500K data=2M"), then more options. Its id, -1 on error.
    int addNode(const QString &rates = QStringLiteral("bitrate=500K"), const QString &options = QString());

    // A GD package of imageBytes bytes checked by the program's reader; false
    // when the tool failed, the reader refused it, or the two disagree on the CRC.
    bool makePackage(const QString &fileName, int imageBytes, VelmarixUpgrade::FirmwarePackageInfo *info);

    // A classic job at 250K, 500K or 1M, or a CAN FD job at a nominal and a
    // data rate name; USB1, TX 0x64, RX 0xC8, extended identifiers.
    GdCanUpgradeJob classicJob(const VelmarixUpgrade::FirmwarePackageInfo &package,
                               const QString &rate = QStringLiteral("500K")) const;
    GdCanUpgradeJob fdJob(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &nominal,
                          const QString &data, bool noBrsForSmallFrames = true) const;

private:
    QTemporaryDir m_dir;
    PcanSimControl m_sim;
};

CanWorkerRun runGdWorker(const GdCanUpgradeJob &job, int boundMs,
                         const WorkerStatusReaction<GdCanUpgradeWorker> &onStatus = {});

// The boot-loader messages in what USB1 sent for a job: frames on its TX
// identifier, 8 bytes a frame without padding, the message type the job calls for.
SentMessages readGdSentMessages(const QList<PcanSimControl::Frame> &frames, const GdCanUpgradeJob &job);
