// Each CAN boot-loader worker against its stand-in node on a line that holds
// back, repeats or loses a chosen GetSync or its answer: a step is decided
// only by an answer that can be only its own. With every erase refused the
// run fails with the family's own failure and the node's record shows no
// program packet; a sound node is upgraded, its erase decided by its own
// answer before any packet, with no round or packet sent again that the
// node's record does not excuse. And on a line that loses the answers of
// one step (the synchronisation, the erase, a packet, the CRC check) or of
// two: the node is upgraded, its record showing the procedure's own retry
// of each and nothing more, each retry no later than the procedure and the
// rule of open requests let it be (tests/upgrade/CanAnswerRules.h).
//
// Built once per slice of the tables (VMX_ANSWER_TABLE_SLICE: the families,
// joined by '+', a colon, and the group of rows), so that the long ones run
// side by side.

#include "tests/upgrade/CanAnswerRules.h"
#include "tests/upgrade/CanBootBench.h"
#include "tests/upgrade/GdCanBench.h"
#include "tests/upgrade/PcanUpgradeBench.h"
#include "upgrade/can/CrcTaggedFirmware.h"
#include "upgrade/can/HiddenPcanBlWorker.h"
#include "upgrade/can/PcanPointUpgradeService.h"
#include "upgrade/can/PcanPointUpgradeWorker.h"

#include <QFileInfo>
#include <QtTest>

namespace {

constexpr int kRunBoundMs = 240000;
constexpr quint32 kPointNodeId = 0x65;

AnswerFamily family(const QString &name, int syncWaitMs, int syncCopies, int packetWaitMs, int packetResendWaitMs)
{
    AnswerFamily family;
    family.name = name;
    family.syncWaitMs = syncWaitMs;
    family.syncCopies = syncCopies;
    family.packetWaitMs = packetWaitMs;
    family.packetResendWaitMs = packetResendWaitMs;
    return family;
}

const QList<AnswerFamily> &families()
{
    static const QList<AnswerFamily> all = [] {
        AnswerFamily broadcast = family(QStringLiteral("broadcast"), PcanUpgradeWorker::kSyncAckMs,
                                        PcanUpgradeWorker::kSyncRepeats, PcanUpgradeWorker::kProgramAckMs,
                                        PcanUpgradeWorker::kResendAckMs);
        broadcast.refusedErases = PcanUpgradeWorker::kAttempts;
        broadcast.refusalLine = QStringLiteral("擦除失败，准备重试");
        broadcast.refusedLastLine = broadcast.refusalLine;
        broadcast.startingSyncs = PcanUpgradeWorker::kSyncRepeats + 1;
        // Before a second attempt one round of GetSyncs, no passes: a node
        // answering past its wait fails it, and the run with it.
        broadcast.retrySyncWaitMs = PcanUpgradeWorker::kSyncAckMs;
        broadcast.retrySyncLostLine = QStringLiteral("重试前同步丢失");
        broadcast.crcCopies = PcanUpgradeWorker::kCrcQueries;
        broadcast.crcRetryErases = true;
        // A lost round: its wait, then a pass of enter and handshake pairs.
        broadcast.syncLostNextMs = PcanUpgradeWorker::kSyncPauseMs + PcanUpgradeWorker::kSyncAckMs
                                   + PcanUpgradeWorker::kSyncPassRepeats * PcanUpgradeWorker::kSyncPassPairPauseMs
                                   + PcanUpgradeWorker::kSyncPassPauseMs;
        // The erase's wait, then the resync waits out the rest of its reach.
        broadcast.eraseLostNextMs =
            promisedReachMs(PcanUpgradeWorker::kAfterEraseMs + PcanUpgradeWorker::kEraseAckMs);
        broadcast.packetLostNextMs = PcanUpgradeWorker::kProgramAckMs;
        broadcast.eraseWaitMs = PcanUpgradeWorker::kAfterEraseMs + PcanUpgradeWorker::kEraseAckMs;
        // The check's wait, then the resync at once: CRC answers never pass for its.
        broadcast.crcLostNextMs = PcanUpgradeWorker::kCrcQueryPauseMs + PcanUpgradeWorker::kCrcAckMs;

        // The service's waits for a packet's acknowledgement.
        AnswerFamily gd = family(QStringLiteral("gd-classic"), GdCanUpgradeWorker::kSyncIntervalMs, 1, 200, 250);
        gd.refusedErases = GdCanUpgradeWorker::kEraseAttempts;
        gd.refusalLine = QStringLiteral("设备返回擦除失败，第 2 次重试");
        gd.refusedLastLine = QStringLiteral("擦除失败，升级终止");
        gd.startingSyncs = 3;
        gd.crcCopies = 1;
        gd.syncLostNextMs = GdCanUpgradeWorker::kSyncIntervalMs;
        gd.eraseLostNextMs = promisedReachMs(GdCanUpgradeWorker::kEraseAckMs);
        gd.packetLostNextMs = 200;
        gd.eraseWaitMs = GdCanUpgradeWorker::kEraseAckMs;
        // A node that runs its boot-loader at once answers the first GetSync,
        // whose answer a row may lose.
        gd.lostNodeOptions = QStringLiteral("restart_ms=0");
        // The next query is a copy of the check's: sent after its wait.
        gd.crcLostNextMs = GdCanUpgradeWorker::kCrcAckMs;
        AnswerFamily gdFd = gd;
        gdFd.name = QStringLiteral("gd-fd");

        AnswerFamily repair = family(QStringLiteral("repair"), HiddenPcanBlWorker::kSyncReplyMs, 3,
                                     HiddenPcanBlWorker::kFirstPacketReplyMs, HiddenPcanBlWorker::kResendReplyMs);
        repair.refusedErases = HiddenPcanBlWorker::kAttempts * HiddenPcanBlWorker::kEraseTriesPerAttempt;
        repair.refusalLine = QStringLiteral("擦除失败（重试 1/3）");
        repair.refusedLastLine = QStringLiteral("固件上传失败");
        repair.startingSyncs = 4;
        // Five rounds of 200 ms, 50 ms apart: a later answer fails the synchronisation.
        repair.syncGivesUpMs =
            HiddenPcanBlWorker::kSyncRounds * (HiddenPcanBlWorker::kSyncReplyMs + HiddenPcanBlWorker::kSyncRetryPauseMs);
        repair.crcCopies = HiddenPcanBlWorker::kCrcQueries;
        repair.crcRetryErases = true;
        repair.syncLostNextMs = 2 + HiddenPcanBlWorker::kSyncReplyMs + HiddenPcanBlWorker::kSyncRetryPauseMs;
        // The erase is tried again within the attempt, once the lost one's reach has passed.
        repair.eraseLostNextMs =
            promisedReachMs(HiddenPcanBlWorker::kAfterEraseMs + HiddenPcanBlWorker::kEraseReplyMs);
        repair.packetLostNextMs = 2 + HiddenPcanBlWorker::kFirstPacketReplyMs;
        repair.eraseWaitMs = HiddenPcanBlWorker::kAfterEraseMs + HiddenPcanBlWorker::kEraseReplyMs;
        // The next attempt's erase at once: CRC answers never pass for its.
        repair.crcLostNextMs = HiddenPcanBlWorker::kBeforeCrcReplyMs + HiddenPcanBlWorker::kCrcReplyMs;

        AnswerFamily point = family(QStringLiteral("point"), PcanPointUpgradeWorker::kSyncRoundMs, 1,
                                    PcanPointUpgradeWorker::kFirstAckMs, PcanPointUpgradeWorker::kLaterAckMs);
        point.refusedErases = PcanPointUpgradeWorker::kAttempts;
        point.refusalLine = QStringLiteral("擦除命令返回失败应答");
        point.refusedLastLine = point.refusalLine;
        point.startingSyncs = 5;
        point.crcCopies = PcanPointUpgradeWorker::kCrcQueries;
        point.crcRetryErases = true;
        point.syncLostNextMs = PcanPointUpgradeWorker::kSyncRoundMs;
        point.eraseLostNextMs =
            promisedReachMs(PcanPointUpgradeWorker::kAfterEraseMs + PcanPointUpgradeWorker::kEraseAckMs);
        point.packetLostNextMs = PcanPointUpgradeWorker::kFirstAckMs;
        point.eraseWaitMs = PcanPointUpgradeWorker::kAfterEraseMs + PcanPointUpgradeWorker::kEraseAckMs;
        point.crcLostNextMs = PcanPointUpgradeWorker::kCrcQueryPauseMs + PcanPointUpgradeWorker::kCrcAckMs;
        return QList<AnswerFamily>{broadcast, gd, gdFd, repair, point};
    }();
    return all;
}

AnswerFamily familyNamed(const QString &name)
{
    for (const AnswerFamily &family : families()) {
        if (family.name == name)
            return family;
    }
    return {};
}

QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(QString::number(crc, 16).toUpper());
}

// One run of a family's worker against its node, the line commands given.
struct FamilyRun
{
    WorkerRunRecord run;
    QString record;       // the node's "requests"
    QString units;        // the node's "units"
    QString nodeCrc;      // of what the node holds
    QString expectedCrc;  // of the image
    QString setupError;   // the bench could not be set up
};

bool applyCommands(PcanSimControl &sim, int node, const QStringList &commands, QString *error)
{
    if (node <= 0) {
        *error = QStringLiteral("the node was not placed");
        return false;
    }
    for (const QString &command : commands) {
        if (!sim.nodeCommand(node, command)) {
            *error = QStringLiteral("the node refused \"%1\"").arg(command);
            return false;
        }
    }
    return true;
}

void readNode(PcanSimControl &sim, int node, FamilyRun *out)
{
    out->record = sim.nodeQuery(node, QStringLiteral("requests"));
    out->units = sim.nodeQuery(node, QStringLiteral("units"));
    out->nodeCrc = sim.nodeQuery(node, QStringLiteral("crc"));
}

// nodeOptions: more options of the node's setup line.
FamilyRun runBroadcast(const QStringList &commands, const QString &nodeOptions)
{
    FamilyRun out;
    PcanUpgradeBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.isValid() || !bench.makePackage(QStringLiteral("app.firmware"), 2048, &package)) {
        out.setupError = QStringLiteral("no bench or package");
        return out;
    }
    const int node = bench.addNode(QStringLiteral("500K"), nodeOptions);
    if (!applyCommands(bench.sim(), node, commands, &out.setupError))
        return out;
    out.run = runCanWorker(bench.job(package), kRunBoundMs);
    readNode(bench.sim(), node, &out);
    out.expectedCrc = crcText(package.expectedCrc);
    return out;
}

FamilyRun runGd(const QStringList &commands, bool fd, const QString &nodeOptions)
{
    FamilyRun out;
    GdCanBench bench;
    VelmarixUpgrade::FirmwarePackageInfo package;
    if (!bench.isValid() || !bench.makePackage(QStringLiteral("gd.firmware"), 256, &package)) {
        out.setupError = QStringLiteral("no bench or package");
        return out;
    }
    const int node =
        bench.addNode(fd ? QStringLiteral("bitrate=500K data=2M") : QStringLiteral("bitrate=500K"), nodeOptions);
    if (!applyCommands(bench.sim(), node, commands, &out.setupError))
        return out;
    const GdCanUpgradeJob job = fd ? bench.fdJob(package, QStringLiteral("500K"), QStringLiteral("2M"))
                                   : bench.classicJob(package);
    out.run = runGdWorker(job, kRunBoundMs);
    readNode(bench.sim(), node, &out);
    out.expectedCrc = crcText(package.expectedCrc);
    return out;
}

FamilyRun runRepair(const QStringList &commands, const QString &nodeOptions)
{
    FamilyRun out;
    CanBootBench bench;
    const QByteArray data = CanBootBench::pattern(128);
    const QString path = bench.writeFile(QStringLiteral("ship.firmware"), data);
    if (!bench.isValid() || path.isEmpty()) {
        out.setupError = QStringLiteral("no bench or image");
        return out;
    }
    const int node = bench.sim().addNode(QStringLiteral("repair-boot bus=can0 bitrate=500K %1").arg(nodeOptions));
    if (!applyCommands(bench.sim(), node, commands, &out.setupError))
        return out;
    HiddenPcanBlWorkerConfig config;
    config.libraryPath = bench.sim().path();
    config.channel = CanBootBench::kUsb1;
    config.bitRate = 0x001C;
    config.image = {QStringLiteral("RECOVERY"), path, QStringLiteral("ship.firmware"), CanBootBench::crc32(0, data),
                    data.size(), data};
    config.mode = HiddenPcanBlWorker::Repair;
    HiddenPcanBlWorker worker(config);
    out.run = runBootWorker(worker, kRunBoundMs);
    readNode(bench.sim(), node, &out);
    out.expectedCrc = crcText(config.image.expectedCrc);
    return out;
}

FamilyRun runPoint(const QStringList &commands, const QString &nodeOptions)
{
    FamilyRun out;
    CanBootBench bench;
    const QString path = bench.writeTaggedFirmware(QStringLiteral("app"), 128);
    CrcTaggedFirmware firmware;
    QString error;
    if (!bench.isValid() || !PcanPointUpgradeService::inspectCrcTaggedFirmware(path, &firmware, &error)) {
        out.setupError = QStringLiteral("no bench or file: %1").arg(error);
        return out;
    }
    // restart_ms=0: the boot-loader listens at once, as the short broadcasts need.
    const int node = bench.sim().addNode(
        QStringLiteral("point-boot bus=can0 bitrate=1M id=0x%1 restart_ms=0 %2").arg(kPointNodeId, 0, 16).arg(nodeOptions));
    if (!applyCommands(bench.sim(), node, commands, &out.setupError))
        return out;
    PcanPointUpgradeJob job;
    job.libraryPath = bench.sim().path();
    job.channel = CanBootBench::kUsb1;
    job.bitRate = 0x0014; // 1M
    job.canId = kPointNodeId;
    job.firmwarePath = firmware.absoluteFilePath;
    job.fileName = firmware.fileName;
    job.expectedCrc = firmware.crc;
    job.firmwareSize = QFileInfo(path).size();
    // The node is ready after one of each; the protocol's counts cost seconds.
    job.enterRepeats = 20;
    job.holdRepeats = 10;
    job.rebootRepeats = 10;
    PcanPointUpgradeWorker worker(job);
    out.run = runBootWorker(worker, kRunBoundMs);
    readNode(bench.sim(), node, &out);
    out.expectedCrc = crcText(firmware.crc);
    return out;
}

FamilyRun runFamily(const QString &family, const QStringList &commands, const QString &nodeOptions)
{
    if (family == QLatin1String("broadcast"))
        return runBroadcast(commands, nodeOptions);
    if (family == QLatin1String("gd-classic") || family == QLatin1String("gd-fd"))
        return runGd(commands, family == QLatin1String("gd-fd"), nodeOptions);
    if (family == QLatin1String("repair"))
        return runRepair(commands, nodeOptions);
    return runPoint(commands, nodeOptions);
}

// The lines a run reports when it has done its work.
const QStringList kDoneLines = {QStringLiteral("PCAN 升级完成"), QStringLiteral("GD系列CAN升级完成"),
                                QStringLiteral("固件上传完成"), QStringLiteral("PCAN 点对点升级完成")};

} // namespace

class TestCanAnswerRules : public QObject
{
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
};

void TestCanAnswerRules::rows_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("eraseRefused");
    QTest::addColumn<bool>("eraseSlow");
    QTest::addColumn<int>("syncLateMs");
    QTest::addColumn<uint>("lostAnswers");
    QTest::addColumn<bool>("eraseLate");
    QTest::addColumn<QString>("nodeOptions");
    const QString slice = QStringLiteral(VMX_ANSWER_TABLE_SLICE);
    const QString group = slice.section(QLatin1Char(':'), 1);
    for (const QString &name : slice.section(QLatin1Char(':'), 0, 0).split(QLatin1Char('+'))) {
        const AnswerFamily family = familyNamed(name);
        QVERIFY2(!family.name.isEmpty(), qPrintable(name));
        for (const AnswerRow &row : answerRows(family, group))
            QTest::addRow("%s: %s", qPrintable(family.name), qPrintable(row.name))
                << family.name << row.commands << row.eraseRefused << row.eraseSlow << row.syncLateMs
                << row.lostAnswers << row.eraseLate << row.nodeOptions;
    }
}

void TestCanAnswerRules::rows()
{
    QFETCH(QString, family);
    QFETCH(QStringList, commands);
    QFETCH(bool, eraseRefused);
    QFETCH(bool, eraseSlow);
    QFETCH(int, syncLateMs);
    QFETCH(uint, lostAnswers);
    QFETCH(bool, eraseLate);
    QFETCH(QString, nodeOptions);
    const AnswerFamily parameters = familyNamed(family);
    AnswerRow row;
    row.commands = commands;
    row.eraseRefused = eraseRefused;
    row.eraseSlow = eraseSlow;
    row.syncLateMs = syncLateMs;
    row.lostAnswers = lostAnswers;
    row.eraseLate = eraseLate;

    const FamilyRun result = runFamily(family, commands, nodeOptions);
    QVERIFY2(result.setupError.isEmpty(), qPrintable(result.setupError));
    const WorkerRunRecord &run = result.run;
    qInfo("%s took %lld ms", QTest::currentDataTag(), run.elapsedMs);
    const QString story = QStringLiteral("%1\n-- node heard: %2\n-- node's record:\n%3")
                              .arg(run.timedDump(), result.units, result.record);
    QVERIFY2(!run.timedOut, qPrintable(story));
    QCOMPARE(run.finishedCount, 1);
    QString error;
    const QList<NodeRequest> record = readNodeRecord(result.record, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    if (eraseRefused) {
        // The erase's own refusal decides every attempt: the run fails with
        // the family's failure, nothing programmed.
        QVERIFY2(!run.success, qPrintable(story));
        QVERIFY2(run.has(parameters.refusalLine), qPrintable(story));
        QCOMPARE(run.statuses.last(), refusedLastLineOf(parameters, row));
        for (const QString &done : kDoneLines)
            QVERIFY2(!run.has(done), qPrintable(story));
    } else {
        QVERIFY2(run.success, qPrintable(story));
        QCOMPARE(result.nodeCrc, result.expectedCrc);
    }
    const QStringList faults = checkRecord(parameters, row, record);
    if (!faults.isEmpty())
        qInfo("%s", qPrintable(story)); // the message of a failed check is cut short
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestCanAnswerRules)
#include "test_can_answer_rules.moc"
