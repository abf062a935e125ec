#include "tests/upgrade/SerialUpgradeBench.h"

#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GloveHolds.h"
#include "tests/common/TestSupport.h"

#include <QRegularExpression>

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

namespace {

// How long a GetSync's answer takes at most, once the glove has sent it, to
// reach the worker's read on a busy machine: an answer sent sooner before
// the worker gave the GetSync up had reached it.
constexpr qint64 kAnswerReachUs = 250 * 1000;
// The worker's wait for a GetSync's OK: a GetSync it gave up sooner after
// sending it was never waited for. The slack is for a line that reached
// the test late, as one carried over from the worker's thread can.
constexpr qint64 kSyncAckWaitUs = 1000 * 1000;
constexpr qint64 kLineLateUs = 200 * 1000;
constexpr quint16 kGetSync = 33;
constexpr quint16 kAckReply = 100;
const QByteArray kSyncOk = SimWire::le32(16) + SimWire::le32(0); // reply 100's result and word

} // namespace

bool syncRetriesCameOfHolds(const QStringList &lines, const QList<qint64> &linesUs, GloveSimThread &glove,
                            QString *why)
{
    static const QRegularExpression roundLine(QStringLiteral("^BootLoader sync round (\\d+): send enter command "));
    static const QRegularExpression triesLine(
        QStringLiteral("^BootLoader sync round \\d+: try GetSync up to \\d+ times$"));
    static const QRegularExpression givenUpLine(
        QStringLiteral("^GetSync has no OK ACK: round (\\d+), attempt (\\d+)/(\\d+), "));
    const qint64 firstUs = linesUs.value(0);
    const auto fail = [&](const QString &reason) {
        QStringList timed;
        for (int i = 0; i < lines.size(); ++i)
            timed << QStringLiteral("%1 ms  %2").arg((linesUs.value(i) - firstUs) / 1000, 6).arg(lines.at(i));
        *why = QStringLiteral("%1; the glove %2\n%3")
                   .arg(reason, holdsText(glove.holdsBetween(firstUs, linesUs.value(lines.size() - 1)), firstUs),
                        timed.join(QLatin1Char('\n')));
        return false;
    };
    // The glove's OKs to a GetSync, as it sent them.
    QList<qint64> answersUs;
    for (const SentGloveFrame &frame : gloveFramesSent(glove.record().sentChunks())) {
        if (frame.command == kAckReply && frame.payload == kSyncOk)
            answersUs << frame.timeUs;
    }
    int round = 0;
    qint64 roundUs = 0;
    bool roundGaveUp = true;
    qint64 sentUs = 0; // the GetSync awaited went out no sooner than this
    int getSyncs = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const qint64 us = linesUs.value(i);
        if (const QRegularExpressionMatch begun = roundLine.match(line); begun.hasMatch()) {
            if (!roundGaveUp)
                return fail(QStringLiteral("round %1 began before round %2 gave up its GetSyncs")
                                .arg(begun.captured(1))
                                .arg(round));
            round = begun.captured(1).toInt();
            roundUs = us;
            roundGaveUp = false;
        } else if (triesLine.match(line).hasMatch()) {
            sentUs = us;
        } else if (const QRegularExpressionMatch gaveUp = givenUpLine.match(line); gaveUp.hasMatch()) {
            ++getSyncs;
            if (us - sentUs < kSyncAckWaitUs - kLineLateUs)
                return fail(QStringLiteral("round %1, attempt %2: the GetSync was given up %3 ms after it went out, "
                                           "before the worker's wait for its OK ended")
                                .arg(gaveUp.captured(1), gaveUp.captured(2))
                                .arg((us - sentUs) / 1000));
            for (const qint64 answerUs : std::as_const(answersUs)) {
                if (answerUs >= sentUs && answerUs < us - kAnswerReachUs)
                    return fail(QStringLiteral("round %1, attempt %2: the glove answered the GetSync %3 ms before "
                                               "the worker gave it up")
                                    .arg(gaveUp.captured(1), gaveUp.captured(2))
                                    .arg((us - answerUs) / 1000));
            }
            if (glove.holdsDuring(roundUs, us) == 0)
                return fail(QStringLiteral("round %1, attempt %2: a GetSync unanswered, and the glove was not held "
                                           "in the round")
                                .arg(gaveUp.captured(1), gaveUp.captured(2)));
            sentUs = us;
            roundGaveUp = gaveUp.captured(2) == gaveUp.captured(3);
        } else if (line == QLatin1String("BootLoader sync succeeded")) {
            ++getSyncs;
            roundGaveUp = true;
        }
    }
    const int received = int(glove.record().commandFrames(kGetSync).size());
    if (received != getSyncs)
        return fail(QStringLiteral("the glove received %1 GetSyncs, the lines tell of %2").arg(received).arg(getSyncs));
    return true;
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
