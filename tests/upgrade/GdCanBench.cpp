#include "tests/upgrade/GdCanBench.h"

#include "link/CanTables.h"
#include "tests/common/TestSupport.h"
#include "upgrade/can/GdCanUpgradeService.h"

GdCanBench::GdCanBench()
{
    qputenv("VELMARIX_FIRMWARE_KEY", PcanUpgradeBench::kKeyHex);
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
    m_sim.reset();
}

int GdCanBench::addNode(const QString &rates, const QString &options)
{
    // With the defaults the setup line is "gd-boot bus=can0 bitrate=500K " with a trailing space.
    return m_sim.addNode(QStringLiteral("gd-boot bus=can0 %1 %2").arg(rates, options));
}

bool GdCanBench::makePackage(const QString &fileName, int imageBytes, VelmarixUpgrade::FirmwarePackageInfo *info)
{
    const QString path = filePath(fileName);
    quint32 toolCrc = 0;
    if (!TestSupport::makeGdFirmwarePackage(path, PcanUpgradeBench::kKeyHex, imageBytes, &toolCrc))
        return false;
    QString error;
    // info must not be null. The reader's error text is dropped; only success together with CRC
    // agreement counts.
    return VelmarixUpgrade::checkGdFirmwarePackage(path, info, &error) && info->expectedCrc == toolCrc;
}

GdCanUpgradeJob GdCanBench::classicJob(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &rate) const
{
    GdCanUpgradeJob job;
    job.libraryPath = m_sim.path();
    job.channel = kUsb1;
    job.bitRateCode = GdCanUpgradeService::classicBitRateCode(rate);
    job.mode = GdCanUpgradeJob::Classic;
    job.firmwarePath = package.absoluteFilePath;
    job.firmwareFileName = package.fileName;
    job.expectedCrc = package.expectedCrc;
    job.firmwareSize = package.payloadSize;
    return job;
}

GdCanUpgradeJob GdCanBench::fdJob(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &nominal,
                                  const QString &data, bool noBrsForSmallFrames) const
{
    // The classic job is built at its default "500K", then the FD bit timing is filled from the
    // nominal and data rate names.
    GdCanUpgradeJob job = classicJob(package);
    job.mode = GdCanUpgradeJob::CanFd;
    job.bitRateCode = kPcanBitRate500K;
    buildCanFdBitrateString(nominal, data, &job.fdBitTiming);
    job.noBrsForSmallFrames = noBrsForSmallFrames;
    return job;
}

CanWorkerRun runGdWorker(const GdCanUpgradeJob &job, int boundMs, const WorkerStatusReaction<GdCanUpgradeWorker> &onStatus)
{
    return runUpgradeWorker<GdCanUpgradeWorker>(job, boundMs, onStatus);
}

SentMessages readGdSentMessages(const QList<PcanSimControl::Frame> &frames, const GdCanUpgradeJob &job)
{
    SentFrameRules rules;
    rules.id = job.txId;
    // These are PCAN-Basic message type bits: 0x02 extended, 0x04 FD, 0x08 bit-rate switch. An
    // extended FD job with bit-rate switching gives 0x0E.
    rules.type = job.txExtended ? 0x02 : 0x00;
    if (job.mode == GdCanUpgradeJob::CanFd)
        rules.type |= job.noBrsForSmallFrames ? 0x04 : 0x0C;
    // Without padding, no frame may carry more than its message has left.
    rules.padded = false;
    return readSentMessages(frames, rules);
}
