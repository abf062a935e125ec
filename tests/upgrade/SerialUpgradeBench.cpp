/*
 * Builds and checks serial upgrade runs against the simulated glove. The constructor puts the test
 * key in the environment, and the destructor removes it only after the glove is gone. openGlove
 * makes every HC32 boot-loader report a fixed version after a commit. makePackage runs the fixture
 * tool and then the program's package reader on its output. syncRetriesExcused replays a run's
 * status lines against the glove's record: takenRounds groups the host units into sync rounds, and
 * each GetSync the lines say was given up must be excused by the wait's earliest end and by the
 * OKs the glove sent. runWorker runs a worker on this thread.
 */
#include "tests/upgrade/SerialUpgradeBench.h"

#include "sim/glove/Hc32BootLoader.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GloveFrames.h"
#include "tests/common/GloveHolds.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include <QRegularExpression>

#include <algorithm>

// The constructor sets this same text in the environment, and makePackage hands it to the tool's
// --key.
const char *const SerialUpgradeBench::kKeyHex =
    "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";

SerialUpgradeBench::SerialUpgradeBench()
{
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
}

SerialUpgradeBench::~SerialUpgradeBench()
{
    // The glove is destroyed first, while the key is still set in the environment.
    m_glove.reset();
    qunsetenv("VELMARIX_FIRMWARE_KEY");
}

bool SerialUpgradeBench::openGlove(const QString &name)
{
    // On failure m_glove holds the null result, so glove() must not be called after a false
    // return.
    if (!(m_glove = m_ports.openGlove(name)))
        return false;
    m_glove->call([](GloveSimulator &sim) {
        for (int id : GloveSimulator::boardIds()) {
            // Boards for which hc32BootLoader gives null are skipped.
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
    // The tool gets 30 s; a run that did not finish, or exited non-zero, counts as failure without
    // parsing.
    const auto made = TestSupport::runProcess(
        TestSupport::binaryDir() + QStringLiteral("/bin/velmarix-make-firmware"),
        {QStringLiteral("--key"), QString::fromLatin1(kKeyHex), QStringLiteral("--prefix-blocks"),
         QString::number(prefixBlocks), QStringLiteral("--demo-image"), QString::number(imageBytes), path},
        30000);
    if (!made.finished || made.exitCode != 0)
        return false;
    QString error;
    // The parser's error text is dropped; only its result is returned.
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

// Each line adds 1 when it has both the prefix and the suffix, e.g. "BootLoader sync round 2: send
// channel handshake 30 times".
int handshakeRounds(const QStringList &lines)
{
    int rounds = 0;
    for (const QString &line : lines)
        rounds += line.startsWith(QLatin1String("BootLoader sync round"))
                  && line.endsWith(QLatin1String("send channel handshake 30 times"));
    return rounds;
}

namespace {

// The worker's waits and pauses in a sync round, the least each takes: a
// round's GetSync goes out no sooner than they allow after the one before.
constexpr qint64 kSyncAckWaitUs = 1000 * 1000; // a GetSync's wait for its OK
// 30 × 10 ms = 300 ms.
constexpr qint64 kHandshakesUs = 30 * 10 * 1000; // thirty handshake texts, each followed by 10 ms
constexpr qint64 kSyncSettleUs = 80 * 1000;    // after the enter frames (and handshakes), before GetSync
constexpr qint64 kRoundPauseUs = 100 * 1000;   // between two rounds
constexpr qint64 kLineUs = 1000;               // a line's time, kept in whole ms
constexpr quint16 kEnterBootLoader = 35003;
constexpr quint16 kGetSync = 33;
constexpr quint16 kAckReply = 100;
const QByteArray kSyncOk = SimWire::le32(16) + SimWire::le32(0); // reply 100's result and word
const QByteArray kHandshake = QByteArrayLiteral("TF85GYB_ZPRSDGYB");

} // namespace

QList<TakenRound> takenRounds(const QList<SimWire::HostUnit> &units)
{
    QList<TakenRound> rounds;
    // A round starts at an enter unit that follows a non-enter unit, so back-to-back enter frames
    // form one round. Units before the first enter frame are ignored.
    bool inEnter = false;
    for (const SimWire::HostUnit &unit : units) {
        const bool enter = unit.isCommand(kEnterBootLoader);
        if (enter && !inEnter) {
            rounds << TakenRound{};
            rounds.last().firstEnterUs = unit.lastUs;
        }
        inEnter = enter;
        if (rounds.isEmpty() || enter)
            continue;
        if (unit.isCommand(kGetSync)) {
            rounds.last().getSyncsUs << unit.firstUs;
            rounds.last().getSyncReadsUs << unit.lastUs;
            // The range-for binds references into units, so the pointer difference is the unit's
            // index.
            rounds.last().getSyncUnits << qsizetype(&unit - units.constData());
        } else if (rounds.last().getSyncsUs.isEmpty()) {
            // Only units between the enter frames and the round's first GetSync are kept.
            rounds.last().between << unit;
        }
    }
    return rounds;
}

bool syncRetriesExcused(const QStringList &lines, const QList<qint64> &linesUs, LineTimes times, qint64 runFromUs,
                        GloveSimThread &glove, QString *why)
{
    static const QRegularExpression roundLine(QStringLiteral("^BootLoader sync round (\\d+): send enter command "));
    static const QRegularExpression handshakeLine(
        QStringLiteral("^BootLoader sync round \\d+: send channel handshake 30 times$"));
    static const QRegularExpression triesLine(
        QStringLiteral("^BootLoader sync round \\d+: try GetSync up to \\d+ times$"));
    static const QRegularExpression givenUpLine(
        QStringLiteral("^GetSync has no OK ACK: round (\\d+), attempt (\\d+)/(\\d+), "));
    // value(0, runFromUs) handles an empty list; the earlier of the two times is the origin for
    // the timed listing.
    const qint64 originUs = qMin(runFromUs, linesUs.value(0, runFromUs));
    // Appends every line, with its ms offset from originUs, after the reason, and always returns
    // false.
    const auto fail = [&](const QString &reason) {
        QStringList timed;
        for (int i = 0; i < lines.size(); ++i)
            timed << QStringLiteral("%1 ms  %2").arg((linesUs.value(i) - originUs) / 1000, 6).arg(lines.at(i));
        *why = QStringLiteral("%1\n%2").arg(reason, timed.join(QLatin1Char('\n')));
        return false;
    };
    const QList<SimWire::HostUnit> units = glove.record().units();
    const QList<TakenRound> taken = takenRounds(units);
    // The GetSyncs the line lost, or whose answers it lost, or that the
    // board ignored (still starting), as the glove's line log tells.
    const QList<SimLineRequest> logged = glove.record().lineRequests();
    const auto unansweredOnTheLine = [&logged](qint64 firstUs) {
        return std::any_of(logged.cbegin(), logged.cend(), [firstUs](const SimLineRequest &request) {
            return request.unit.isCommand(kGetSync) && request.unit.firstUs == firstUs && request.actedOn
                   && request.fate != SimLineRequest::Fate::Answered;
        });
    };
    // The glove's OKs to a GetSync, as it sent them.
    QList<qint64> oksUs;
    for (const SentGloveFrame &frame : gloveFramesSent(glove.record().sentChunks())) {
        if (frame.command == kAckReply && frame.payload == kSyncOk)
            oksUs << frame.timeUs;
    }
    // A line said on the worker's thread is stamped in whole ms, so its step went out no sooner
    // than 1 ms before the stamp. Relayed lines give 0, which qMax ignores.
    const auto said = [&](int i) { return times == LineTimes::AsSaid ? linesUs.value(i) - kLineUs : qint64(0); };

    int round = 0;        // as the lines number them
    int roundIndex = -1;  // the rounds in order, as the glove took them
    bool roundGaveUp = true;
    bool handshakes = false;
    qint64 boundUs = runFromUs; // the worker's next step goes out no sooner than this
    qint64 sendUs = 0;          // the GetSync awaited went out no sooner than this
    int getSyncs = 0;           // GetSyncs the lines tell of, in all
    int inRound = 0;            // and in this round
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (const QRegularExpressionMatch begun = roundLine.match(line); begun.hasMatch()) {
            // roundGaveUp starts true, so only the first round can begin without a give-up line
            // before it.
            if (!roundGaveUp)
                return fail(QStringLiteral("round %1 began before round %2 gave up its GetSyncs")
                                .arg(begun.captured(1))
                                .arg(round));
            round = begun.captured(1).toInt();
            ++roundIndex;
            roundGaveUp = false;
            handshakes = false;
            inRound = 0;
            boundUs = qMax(boundUs, said(i));
        } else if (handshakeLine.match(line).hasMatch()) {
            handshakes = true;
        } else if (triesLine.match(line).hasMatch()) {
            // The earliest send time, e.g. boundUs 0 with handshakes: 0 + 300000 + 80000 = 380000
            // µs.
            sendUs = qMax(boundUs + (handshakes ? kHandshakesUs : 0) + kSyncSettleUs, said(i));
        } else if (const QRegularExpressionMatch gaveUp = givenUpLine.match(line); gaveUp.hasMatch()) {
            const QString step = QStringLiteral("round %1, attempt %2: the GetSync given up")
                                     .arg(gaveUp.captured(1), gaveUp.captured(2));
            // Fails when the lines give up more GetSyncs in this round than the glove took.
            if (roundIndex < 0 || roundIndex >= taken.size() || inRound >= taken.at(roundIndex).getSyncsUs.size())
                return fail(QStringLiteral("%1 never reached the glove").arg(step));
            const TakenRound &took = taken.at(roundIndex);
            ++getSyncs;
            // Example: sendUs 380000 and a line at 1300000 give 1300000 + 1000 − 380000 = 921000 <
            // 1000000, so the give-up came before the wait could end.
            if (times == LineTimes::AsSaid && linesUs.value(i) + kLineUs - sendUs < kSyncAckWaitUs)
                return fail(QStringLiteral("%1 %2 ms after it went out, before the worker's wait for its OK ended")
                                .arg(step)
                                .arg((linesUs.value(i) + kLineUs - sendUs) / 1000));
            // It went out no sooner than the glove's read before it, too.
            sendUs = qMax(sendUs, sentNoSoonerThan(glove.record(), took.getSyncUnits.at(inRound)));
            // No OK met the wait (one to an earlier GetSync of the round meets it too).
            const AnswerWait wait{sendUs, kSyncAckWaitUs, took.getSyncsUs.value(0)};
            QString reason;
            if (!gloveExcusesTheStep(wait, oksUs, glove, originUs, step, &reason))
                return fail(reason);
            // An OK that never came: the boot-loader did not run yet when the
            // round's bytes came, read in one with its first enter frame (the
            // handshake texts of a module's round, or the GetSync itself).
            const qint64 nextRoundUs = roundIndex + 1 < taken.size() ? taken.at(roundIndex + 1).firstEnterUs : -1;
            const qint64 answerUs = firstAnswerSince(took.getSyncsUs.at(inRound), oksUs);
            // An OK at or after the next round's first enter frame belongs to no wait of this
            // round.
            if (answerUs < 0 || (nextRoundUs >= 0 && answerUs >= nextRoundUs)) {
                QByteArray reached; // what reached the boot-loader, of all the round's bytes
                QByteArray all;
                for (const SimWire::HostUnit &unit : took.between) {
                    all += unit.bytes;
                    // Units read after the read holding the first enter frame reached the
                    // boot-loader. Those in that same read went to the application.
                    if (unit.lastUs > took.firstEnterUs)
                        reached += unit.bytes;
                }
                // A handshake round is excused when all thirty texts came and none reached the
                // boot-loader. Otherwise the GetSync must have been taken by the application.
                // Either case is also excused by the glove's line log.
                const bool missed = (handshakes ? all.count(kHandshake) == 30 && !reached.contains(kHandshake)
                                                : took.appTookGetSync(inRound))
                                    || unansweredOnTheLine(took.getSyncsUs.at(inRound));
                if (!missed)
                    return fail(QStringLiteral("%1: no OK ever came, though %2 (%3)")
                                    .arg(step,
                                         handshakes ? QStringLiteral("the round's thirty handshake texts did not all "
                                                                     "reach the glove, or one reached the boot-loader")
                                                    : QStringLiteral("the GetSync reached the boot-loader"),
                                         answerWaitText(wait, oksUs, glove, originUs)));
            }
            ++inRound;
            // The next GetSync can go out no sooner than the end of this wait.
            sendUs = qMax(wait.earliestEndUs(), said(i));
            // E.g. "attempt 3/3" ends the round; "attempt 2/3" keeps it going.
            roundGaveUp = gaveUp.captured(2) == gaveUp.captured(3);
            if (roundGaveUp)
                boundUs = wait.earliestEndUs() + kRoundPauseUs;
        } else if (line == QLatin1String("BootLoader sync succeeded")) {
            // The answered GetSync counts too, so the total below matches the glove's count.
            ++getSyncs;
            roundGaveUp = true;
            boundUs = sendUs;
        }
    }
    const int received = int(glove.record().commandFrames(kGetSync).size());
    // More GetSyncs reaching the glove than the lines tell, or fewer, fails.
    if (received != getSyncs)
        return fail(QStringLiteral("the glove received %1 GetSyncs, the lines tell of %2").arg(received).arg(getSyncs));
    return true;
}

WorkerRun runWorker(const SerialUpgradeWorkerConfig &config, int boundMs, const StatusReaction &onStatus)
{
    SerialUpgradeWorker worker(config);
    QStringList versions;
    // The worker is the connection's context and versions outlives it, so the reference capture
    // holds for the whole run.
    QObject::connect(&worker, &SerialUpgradeWorker::versionDetected, &worker,
                     [&](const QString &text) { versions << text; });
    const auto onLine = [&](const QString &status) {
        if (onStatus)
            onStatus(worker, status);
    };
    // runUpgradeWorker runs it here with a watchdog set to boundMs, and the collected versions are
    // copied in beside the record.
    WorkerRun run{runUpgradeWorker(worker, boundMs, onLine, WatchdogCancel::UntilDone), versions};
    return run;
}
