#include "tests/upgrade/SerialUpgradeBench.h"

#include "sim/glove/SimClock.h"

#include "sim/glove/Hc32BootLoader.h"
#include "tests/common/TestSupport.h"

const char *const SerialUpgradeBench::kKeyHex =
    "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";

SerialUpgradeBench::SerialUpgradeBench()
{
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
}

SerialUpgradeBench::~SerialUpgradeBench()
{
    m_glove.reset();
    qunsetenv("VELMARIX_FIRMWARE_KEY");
}

bool SerialUpgradeBench::openGlove(const QString &name)
{
    if (!(m_glove = m_ports.openGlove(name)))
        return false;
    m_glove->call([](GloveSimulator &sim) {
        for (int id : GloveSimulator::boardIds()) {
            if (Hc32BootLoaderBoard *board = hc32BootLoader(sim, id))
                board->settings.versionAfterCommit = kVersionAfterCommit;
        }
    });
    return true;
}

bool SerialUpgradeBench::makePackage(const QString &fileName, int imageBytes,
                                     VelmarixUpgrade::FirmwarePackageInfo *info, int prefixBlocks)
{
    const QString path = filePath(fileName);
    const auto made = TestSupport::runProcess(
        TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
        {QStringLiteral("--key"), QString::fromLatin1(kKeyHex), QStringLiteral("--prefix-blocks"),
         QString::number(prefixBlocks), QStringLiteral("--demo-image"), QString::number(imageBytes), path},
        30000);
    if (!made.finished || made.exitCode != 0)
        return false;
    QString error;
    return VelmarixUpgrade::parseFirmwarePackage(path, info, &error);
}

SerialUpgradeWorkerConfig SerialUpgradeBench::config(const VelmarixUpgrade::FirmwarePackageInfo &package, int channel,
                                                     bool compact) const
{
    SerialUpgradeWorkerConfig config;
    config.portName = QStringLiteral("COM5");
    config.baudRate = 921600;
    config.package = package;
    config.passthroughChannel = channel;
    config.compactProgramPackets = compact;
    return config;
}

int handshakeRounds(const QStringList &lines)
{
    int rounds = 0;
    for (const QString &line : lines)
        rounds += line.startsWith(QLatin1String("BootLoader sync round"))
                  && line.endsWith(QLatin1String("send channel handshake 30 times"));
    return rounds;
}

bool handshakeRoundsCameOfHolds(int rounds, const GloveSimThread &glove, qint64 fromUs)
{
    return rounds == 1 || (rounds > 1 && glove.holdsDuring(fromUs, SimClock::nowUs()) > 0);
}

WorkerRun runWorker(const SerialUpgradeWorkerConfig &config, int boundMs, const StatusReaction &onStatus)
{
    SerialUpgradeWorker worker(config);
    QStringList versions;
    QObject::connect(&worker, &SerialUpgradeWorker::versionDetected, &worker,
                     [&](const QString &text) { versions << text; });
    const auto onLine = [&](const QString &status) {
        if (onStatus)
            onStatus(worker, status);
    };
    WorkerRun run{runUpgradeWorker(worker, boundMs, onLine, WatchdogCancel::UntilDone), versions};
    return run;
}
