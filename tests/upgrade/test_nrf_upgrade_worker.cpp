// The nRF52840 boot-loader upgrade worker against the simulated chip over
// real pseudo-terminals: behind the main board's pass-through, on a port of
// its own, already in its boot-loader, with the reuse flags, the image rules,
// a stop in the middle and a line that never falls silent. What the worker
// sent is judged from the frames the simulated boot-loader received.

#include "tests/upgrade/NrfBench.h"

#include "tests/common/GloveFrames.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include "sim/glove/GloveSimulator.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/resource.h>

using SimWire::HostUnit;

namespace {

constexpr int kRunBoundMs = 60000;
constexpr int kLargestWrittenImage = 1 << 20;        // larger test images are made sparse
constexpr qint64 kPeakGrowthAtMostKiB = 64 * 1024;   // far below any image read whole

// The largest memory this process has held so far.
qint64 peakMemoryKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss);
}

// CRC-32 from 1, from the simulator's own code rather than the program's.
quint32 referenceCrc(const QByteArray &bytes)
{
    return SimWire::crc32(1, bytes);
}

QString hex(quint32 v)
{
    return QString::number(v, 16).toUpper();
}

// The pass-through select frames (command 35000) the main board received, as their targets.
QList<int> passthroughTargets(const QList<HostUnit> &units)
{
    QList<int> targets;
    for (const HostUnit &unit : units) {
        if (unit.isCommand(35000) && unit.payload.size() == 24)
            targets << int(unit.p0());
    }
    return targets;
}

// The boot-loader's frames as a test's message shows them: command, piece
// and when each was taken, in ms from the first.
QString framesText(const QList<NrfBootFrame> &frames)
{
    QStringList texts;
    for (const NrfBootFrame &frame : frames) {
        texts << QStringLiteral("%1%2@%3")
                     .arg(frame.command)
                     .arg(frame.command == 39 ? QStringLiteral("/%1").arg(frame.offset) : QString())
                     .arg((frame.timeUs - frames.first().timeUs) / 1000);
    }
    return texts.join(QLatin1Char(' '));
}

const QString kDfuAcknowledged = QStringLiteral("AT+DFU acknowledged by APP");
const QString kDfuUnanswered = QStringLiteral("AT+DFU no OK response, continue because APP may have reset");

// The run's texts, the acknowledgment left out where the run went on
// without it (dfuRequestsExcused judges whether the chip's record excuses
// that).
QStringList withDfuAnswer(QStringList lines, const NrfWorkerRun &run)
{
    if (run.has(kDfuUnanswered))
        lines.removeAll(kDfuAcknowledged);
    return lines;
}

} // namespace

class TestNrfUpgradeWorker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void upgradeThroughPassthrough();
    void upgradeOnDirectPort();
    void dfuAcknowledgedOnlyByItsOwnOk();
    void upgradeWithChipAlreadyInBootLoader();
    void reuseFlagsSkipQueryAndEnterFrames();
    void imageRulesRefuseBeforeAnyPortAccess_data();
    void imageRulesRefuseBeforeAnyPortAccess();
    void imageOfFullSizeIsAccepted();
    void refusedImageHandsThePassthroughBack();
    void gloveGoneWhileAwaitingTheErase();
    void stopDuringBurn();
    void drainingIsCappedOnANoisyLine();

private:
    // The run's one attempt, and the chip's boot-loader frames of its clean
    // burn of image: every frame whole and correct, in the protocol's order,
    // each piece at its offset with its padded length and bytes. A piece the
    // worker had to send again (piecesSentAgainExcused) counts once,
    // with the last sending's answer; any other request sent twice is a
    // fault. An attempt before it that the glove's record excuses
    // (extraNrfAttemptsExcused) leaves frames that are not judged here; every
    // "AT+DFU" is judged by dfuRequestsExcused.
    static void verifyCleanBurn(const NrfWorkerRun &run, GloveSimThread &chip, const QByteArray &image);

    std::unique_ptr<NrfBench> m_bench;
};

void TestNrfUpgradeWorker::init()
{
    m_bench = std::make_unique<NrfBench>();
    QVERIFY(m_bench->isValid());
}

void TestNrfUpgradeWorker::cleanup()
{
    m_bench.reset();
}

void TestNrfUpgradeWorker::verifyCleanBurn(const NrfWorkerRun &run, GloveSimThread &chip, const QByteArray &image)
{
    QString why;
    QVERIFY2(extraNrfAttemptsExcused(run, 1, chip, &why), qPrintable(why));
    QVERIFY2(dfuRequestsExcused(run, chip, &why), qPrintable(why));
    QList<NrfBootFrame> taken;
    NrfBench::chip(chip, [&](NrfChipBoard &board) { taken = board.bootFrames; });
    QVERIFY2(piecesSentAgainExcused(taken, chip.record().sentChunks(), chip, run.startedUs, &why), qPrintable(why));
    // The last attempt's frames: from its first sync on.
    qsizetype lastAttempt = 0;
    for (qsizetype i = 1; i < taken.size(); ++i) {
        if (taken.at(i).command == 33 && taken.at(i - 1).command != 33)
            lastAttempt = i;
    }
    QList<NrfBootFrame> frames;
    for (const NrfBootFrame &frame : taken.mid(lastAttempt)) {
        if (frame.command == 39 && !frames.isEmpty() && frames.last().command == 39
            && frames.last().offset == frame.offset)
            frames.last() = frame;
        else
            frames << frame;
    }
    QList<quint16> commands;
    for (const NrfBootFrame &frame : frames) {
        QVERIFY2(frame.crcOk, qPrintable(QStringLiteral("frame %1 with a bad CRC").arg(frame.command)));
        QCOMPARE(frame.size, 10 + int(frame.payload.size()));
        commands << frame.command;
    }
    // Syncs first (one per try), then size, erase, the pieces, CRC, boot.
    int at = 0;
    while (at < commands.size() && commands.at(at) == 33)
        ++at;
    QVERIFY(at >= 1);
    const int pieces = (int(image.size()) + 63) / 64;
    QList<quint16> expected{34, 35};
    for (int i = 0; i < pieces; ++i)
        expected << 39;
    expected << 41 << 48;
    QVERIFY2(commands.mid(at) == expected, qPrintable(framesText(taken)));

    int offset = 0;
    for (const NrfBootFrame &frame : frames) {
        if (frame.command != 39)
            continue;
        const int pieceSize = qMin(64, int(image.size()) - offset);
        const int padded = (pieceSize + 3) / 4 * 4;
        QCOMPARE(frame.offset, quint32(offset));
        QCOMPARE(frame.length, quint32(padded));
        QCOMPARE(frame.size, 10 + 8 + padded);
        QCOMPARE(frame.data, image.mid(offset, pieceSize) + QByteArray(padded - pieceSize, char(0xFF)));
        QVERIFY(frame.acknowledged);
        offset += pieceSize;
    }
    QCOMPARE(offset, int(image.size()));
}

void TestNrfUpgradeWorker::upgradeThroughPassthrough()
{
    QVERIFY(m_bench->openGlove());
    const QByteArray image = NrfBench::image(5002);
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), image);
    const quint32 crc = referenceCrc(image + QByteArray(262144 - image.size(), char(0xFF)));

    const NrfWorkerRun run = runNrfWorker(m_bench->config(path, QStringLiteral("COM29 # USB Serial")), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.inOrder(withDfuAnswer({
                 QStringLiteral("固件：app.bin，大小 5002 字节，APP区CRC 0x%1").arg(hex(crc)),
                 QStringLiteral("开始第 1/3 次升级流程"),
                 QStringLiteral("串口已打开：COM29 @ 921600"),
                 QStringLiteral("Query version before upgrade"),
                 QStringLiteral("Before upgrade version: Q9RF 1.3.0 ROLE=A CH=40"),
                 QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"),
                 QStringLiteral("AT+DFU attempt 1/5"),
                 QStringLiteral("AT+DFU acknowledged by APP"),
                 QStringLiteral("Run HC32 passthrough + GET_SYNC + AT+DFU recovery loop"),
                 QStringLiteral("BootLoader recovery sync loop 1/100"),
                 QStringLiteral("BootLoader sync succeeded"),
                 QStringLiteral("设备APP区大小：262144 字节"),
                 QStringLiteral("正在擦除BootLoader备份区"),
                 QStringLiteral("备份区擦除完成"),
                 QStringLiteral("已烧录4096 / 5002 字节"),
                 QStringLiteral("已烧录5002 / 5002 字节"),
                 QStringLiteral("正在校验CRC"),
                 QStringLiteral("设备CRC 0x%1，期望0x%1").arg(hex(crc)),
                 QStringLiteral("Ask BootLoader to copy firmware and start APP"),
                 QStringLiteral("BootLoader accepted BOOT command, waiting for APP copy result"),
                 QStringLiteral("BootLoader APP copy succeeded, waiting for APP startup"),
                 QStringLiteral("Post-upgrade APP version check 1/12"),
                 QStringLiteral("APP started, version: Q9RF 2.0.0 ROLE=A CH=40"),
                 QStringLiteral("HC32 passthrough exit frames sent"),
                 QStringLiteral("nRF52840 串口升级完成"),
             }, run)),
             qPrintable(run.dump()));
    // The main board answered the direct question itself, so the second went through pass-through.
    QVERIFY(run.hasPrefix(QStringLiteral("Direct version query failed, raw hex: ")));

    // Progress: 0, 2 at the erase, rising 5..90 while burning, 95, 100.
    QCOMPARE(run.progress.first(), 0);
    QCOMPARE(run.progress.last(), 100);
    QVERIFY(run.progress.contains(2));
    QVERIFY(run.progress.contains(95));
    for (int i = 1; i < run.progress.size(); ++i)
        QVERIFY2(run.progress.at(i) >= run.progress.at(i - 1), "progress went back within one attempt");

    QByteArray applied;
    int dfu = 0;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) {
        applied = chip.applicationArea;
        dfu = chip.dfuRequests;
    });
    verifyCleanBurn(run, m_bench->glove(), image);
    QCOMPARE(applied.left(image.size()), image);
    QVERIFY2(dfu >= 1, qPrintable(QString::number(dfu))); // how many went out: dfuRequestsExcused

    // Pass-through: two enter frames before the version retry and before
    // "AT+DFU", one per recovery round, five exit frames at the end; the
    // main board is back on its own.
    const QList<HostUnit> units = m_bench->glove().record().units();
    const QList<int> targets = passthroughTargets(units);
    QVERIFY(targets.size() >= 2 + 2 + 1 + 5);
    QCOMPARE(targets.mid(0, 4), (QList<int>{1, 1, 1, 1}));
    QCOMPARE(targets.mid(targets.size() - 5), (QList<int>{0, 0, 0, 0, 0}));
    int target = -1;
    m_bench->glove().call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 0);
}

void TestNrfUpgradeWorker::upgradeOnDirectPort()
{
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("D"), 40));
    const QByteArray image = NrfBench::image(640, 7);
    const QString path = m_bench->writeFile(QStringLiteral("rx.BIN"), image);

    const NrfWorkerRun run = runNrfWorker(m_bench->config(path, QStringLiteral("COM236")), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder(withDfuAnswer({QStringLiteral("Query version before upgrade"),
                                        QStringLiteral("Before upgrade version: Q9RF 1.3.0 ROLE=D CH=40"),
                                        kDfuAcknowledged, QStringLiteral("BootLoader sync succeeded"),
                                        QStringLiteral("APP started, version: Q9RF 2.0.0 ROLE=D CH=40"),
                                        QStringLiteral("nRF52840 串口升级完成")},
                                       run)),
             qPrintable(run.dump()));
    // The chip answered at once: no pass-through fallback, unless no answer
    // of the chip met the question's window (1200 ms), as a chip busy that
    // long does not answer in it.
    int failed = -1;
    for (int i = 0; i < run.statuses.size() && failed < 0; ++i)
        failed = run.statuses.at(i).startsWith(QLatin1String("Direct version query failed")) ? i : -1;
    if (failed >= 0) {
        const int asked = int(run.statuses.lastIndexOf(QStringLiteral("Query version before upgrade"), failed));
        QVERIFY(asked >= 0);
        qint64 takenUs = -1;
        for (const HostUnit &unit : m_bench->direct().record().units()) {
            if (takenUs < 0 && unit.isAt("AT+VER?") && unit.firstUs >= run.statusUs(asked))
                takenUs = unit.firstUs;
        }
        QVERIFY(takenUs >= 0);
        QString why;
        QVERIFY2(gloveExcusesTheStep({run.statusUs(asked), 1200 * 1000, takenUs},
                                     gloveTextSentUs(m_bench->direct().record().sentChunks(), "OK\r\n"),
                                     m_bench->direct(), run.startedUs,
                                     QStringLiteral("the direct version question given up"), &why),
                 qPrintable(why + QLatin1Char('\n') + run.timedDump()));
    }

    verifyCleanBurn(run, m_bench->direct(), image);
}

void TestNrfUpgradeWorker::dfuAcknowledgedOnlyByItsOwnOk()
{
    // The chip answers the version question's eight copies one after the
    // other, 150 ms apart, and "AT+DFU" not at all: the worker reads the
    // first answer, and the other seven, each ending in its "OK", come
    // after it. They answer the question, not "AT+DFU": the run goes on
    // unacknowledged, as after a chip that reset without its "OK".
    QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("D"), 40));
    m_bench->direct().call([](GloveSimulator &sim) {
        sim.faults().replyGapMs = 150;
        nrfChip(sim)->switches.dfuNoOk = true;
    });
    const QByteArray image = NrfBench::image(640, 7);
    const QString path = m_bench->writeFile(QStringLiteral("rx.bin"), image);
    Nrf52840UpgradeConfig config = m_bench->config(path, QStringLiteral("COM236"));
    config.passthroughAlreadyActive = true; // the chip's own port: no enter frames before "AT+DFU"

    const NrfWorkerRun run =
        runNrfWorker(config, kRunBoundMs, [&](Nrf52840SerialUpgradeWorker &, const QString &status) {
            // The boot-loader's answers come at once again.
            if (status == QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"))
                m_bench->direct().call([](GloveSimulator &sim) { sim.faults().replyGapMs = 0; });
        });
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("Before upgrade version: Q9RF 1.3.0 ROLE=D CH=40"),
                          QStringLiteral("AT+DFU attempt 1/5"), kDfuUnanswered,
                          QStringLiteral("BootLoader sync succeeded"), QStringLiteral("nRF52840 串口升级完成")}),
             qPrintable(run.timedDump()));
    QVERIFY2(!run.has(kDfuAcknowledged), qPrintable(run.timedDump()));
    // Answers to the question did come after the worker had read its
    // version, on their way while it made ready to ask for "AT+DFU".
    const qint64 readUs =
        run.statusUs(int(run.statuses.indexOf(QStringLiteral("Before upgrade version: Q9RF 1.3.0 ROLE=D CH=40"))));
    const QList<qint64> versionAnswersUs =
        gloveTextSentUs(m_bench->direct().record().sentChunks(), "+VER:Q9RF 1.3.0 ROLE=D CH=40\r\nOK\r\n");
    QVERIFY2(firstAnswerSince(readUs, versionAnswersUs) >= 0, qPrintable(run.timedDump()));
    QString why;
    QVERIFY2(dfuRequestsExcused(run, m_bench->direct(), &why), qPrintable(why));
    QByteArray applied;
    NrfBench::chip(m_bench->direct(), [&](NrfChipBoard &chip) { applied = chip.applicationArea; });
    QCOMPARE(applied.left(image.size()), image);
}

void TestNrfUpgradeWorker::upgradeWithChipAlreadyInBootLoader()
{
    QVERIFY(m_bench->openGlove());
    m_bench->glove().call([](GloveSimulator &sim) { sim.requestRole(GloveSimulator::kWirelessChip, SimRoleKind::BootLoader); });
    const QByteArray image = NrfBench::image(300, 3);
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), image);

    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY2(run.inOrder({QStringLiteral("Query version before upgrade"),
                          QStringLiteral("Version query retry failed, no response"),
                          QStringLiteral("正在同步 nRF52840 BootLoader"), QStringLiteral("BootLoader 同步成功"),
                          QStringLiteral("Device is already in BootLoader"), QStringLiteral("设备APP区大小：262144 字节"),
                          QStringLiteral("nRF52840 串口升级完成")}),
             qPrintable(run.dump()));
    QVERIFY(!run.hasPrefix(QStringLiteral("AT+DFU")));
    QVERIFY(!run.hasPrefix(QStringLiteral("Run HC32 passthrough")));

    int dfu = -1;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) { dfu = chip.dfuRequests; });
    QCOMPARE(dfu, 0);
    verifyCleanBurn(run, m_bench->glove(), image);
}

void TestNrfUpgradeWorker::reuseFlagsSkipQueryAndEnterFrames()
{
    QVERIFY(m_bench->openGlove());
    // The service left the main board forwarding to the chip.
    m_bench->glove().call([](GloveSimulator &sim) { sim.setPassthroughTarget(GloveSimulator::kWirelessChip); });
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(200));
    Nrf52840UpgradeConfig config = m_bench->config(path);
    config.appVersionAlreadyVerified = true;
    config.passthroughAlreadyActive = true;

    const NrfWorkerRun run = runNrfWorker(config, kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY(run.has(QStringLiteral("APP version already verified before worker started")));
    QVERIFY(!run.has(QStringLiteral("Query version before upgrade")));
    QString why;
    QVERIFY2(dfuRequestsExcused(run, m_bench->glove(), &why), qPrintable(why));

    // Nothing but "AT+DFU" went out before the chip acknowledged it.
    const QList<HostUnit> units = m_bench->glove().record().units();
    QVERIFY(!units.isEmpty());
    QVERIFY(units.first().isAt("AT+DFU"));
    QVERIFY(passthroughTargets(units).first() == 1); // then the recovery loop's enter frames
}

void TestNrfUpgradeWorker::imageRulesRefuseBeforeAnyPortAccess_data()
{
    QTest::addColumn<int>("size"); // -1: no file at all
    QTest::addColumn<QString>("line");
    QTest::newRow("missing") << -1 << QStringLiteral("固件文件打开失败：%1");
    QTest::newRow("empty") << 0 << QStringLiteral("固件文件为空");
    QTest::newRow("one byte too large") << 262145 << QStringLiteral("固件超过 nRF52840 APP 区上限：262145 > 262144");
    // Sparse: it takes no disk, and a reader that read it whole would hold 1 GiB.
    QTest::newRow("1 GiB") << (1 << 30) << QStringLiteral("固件超过 nRF52840 APP 区上限：1073741824 > 262144");
}

void TestNrfUpgradeWorker::imageRulesRefuseBeforeAnyPortAccess()
{
    QFETCH(int, size);
    QFETCH(QString, line);
    QVERIFY(m_bench->openGlove());
    QString path = m_bench->filePath(QStringLiteral("none.bin"));
    if (size > kLargestWrittenImage) {
        path = m_bench->filePath(QStringLiteral("huge.bin"));
        QVERIFY(TestSupport::writeSparseFile(path, size)); // sparse: nothing written
    } else if (size >= 0) {
        path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(size));
    }
    if (line.contains(QLatin1String("%1")))
        line = line.arg(path);

    const qint64 peakBeforeKiB = peakMemoryKiB();
    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), kRunBoundMs);
    // Refused by its size: none of the file was held in memory.
    const qint64 peakGrowthKiB = peakMemoryKiB() - peakBeforeKiB;
    QVERIFY2(peakGrowthKiB < kPeakGrowthAtMostKiB, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(peakGrowthKiB)));
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses, QStringList{line});
    QCOMPARE(run.progress, QList<int>{0});
    QVERIFY(m_bench->glove().record().receivedBytes().isEmpty());
}

void TestNrfUpgradeWorker::imageOfFullSizeIsAccepted()
{
    QVERIFY(m_bench->openGlove());
    const QByteArray image = NrfBench::image(262144, 5);
    const QString path = m_bench->writeFile(QStringLiteral("full.bin"), image);
    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), kRunBoundMs,
                                          [](Nrf52840SerialUpgradeWorker &worker, const QString &status) {
                                              if (status.startsWith(QStringLiteral("开始第")))
                                                  worker.cancel();
                                          });
    // Not padded: the CRC covers the file as it is.
    QCOMPARE(run.statuses.value(0),
             QStringLiteral("固件：full.bin，大小 262144 字节，APP区CRC 0x%1").arg(hex(referenceCrc(image))));
    QVERIFY(!run.success);
    QCOMPARE(run.statuses.last(), QStringLiteral("升级已取消"));
}

void TestNrfUpgradeWorker::refusedImageHandsThePassthroughBack()
{
    // Handed a main board that still forwards to the chip (the service gave
    // up its connection without the exit frames), a run whose image is
    // refused sends the chip nothing and leaves the board answering for
    // itself, as a closed connection leaves it.
    QVERIFY(m_bench->openGlove());
    m_bench->glove().call([](GloveSimulator &sim) { sim.setPassthroughTarget(GloveSimulator::kWirelessChip); });
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), QByteArray());
    Nrf52840UpgradeConfig config = m_bench->config(path);
    config.appVersionAlreadyVerified = true;
    config.passthroughAlreadyActive = true;

    const NrfWorkerRun run = runNrfWorker(config, kRunBoundMs);
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.statuses.value(0), QStringLiteral("固件文件为空"));
    QVERIFY2(run.has(QStringLiteral("HC32 passthrough exit frames sent")), qPrintable(run.dump()));
    int target = -1;
    m_bench->glove().call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, int(GloveSimulator::kMainBoard));
    // All the glove heard were the exit frames.
    const QList<HostUnit> units = m_bench->glove().record().units();
    QVERIFY(!units.isEmpty());
    QCOMPARE(passthroughTargets(units), QList<int>(units.size(), 0));
}

void TestNrfUpgradeWorker::gloveGoneWhileAwaitingTheErase()
{
    // The glove hangs up while the worker waits up to 45 s for the erase's
    // answer: the wait ends at once and the run says the device has gone;
    // the next attempt finds no port and ends the run.
    QVERIFY(m_bench->openGlove());
    NrfBench::chip(m_bench->glove(), [](NrfChipBoard &chip) { chip.settings.eraseMs = 40000; });
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(3000));
    const QString erasing = QStringLiteral("正在擦除BootLoader备份区");
    bool hungUp = false;
    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), 2 * kRunBoundMs,
                                          [&](Nrf52840SerialUpgradeWorker &, const QString &status) {
                                              if (!hungUp && status == erasing) {
                                                  hungUp = true;
                                                  m_bench->glove().call([](GloveSimulator &sim) { sim.hangUp(); });
                                              }
                                          });
    QVERIFY(hungUp);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QVERIFY(!run.success);
    const int erasingAt = run.indexOf(erasing);
    const int goneAt = run.indexOf(QStringLiteral("串口错误：设备已断开"), erasingAt);
    QVERIFY2(goneAt > erasingAt, qPrintable(run.dump()));
    QVERIFY2(run.statusTimesMs.at(goneAt) - run.statusTimesMs.at(erasingAt) < 10000, qPrintable(run.dump()));
    QCOMPARE(run.count(QStringLiteral("串口错误：设备已断开")), 1);
    QVERIFY2(!run.hasPrefix(QStringLiteral("偏移 ")), qPrintable(run.dump()));
    QString why;
    QVERIFY2(dfuRequestsExcused(run, m_bench->glove(), &why), qPrintable(why));
}

void TestNrfUpgradeWorker::stopDuringBurn()
{
    QVERIFY(m_bench->openGlove());
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(10000));
    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), kRunBoundMs,
                                          [](Nrf52840SerialUpgradeWorker &worker, const QString &status) {
                                              if (status.startsWith(QStringLiteral("已烧录4096")))
                                                  worker.cancel();
                                          });
    QVERIFY(!run.success);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.inOrder({QStringLiteral("已烧录4096 / 10000 字节"), QStringLiteral("偏移 0x1000 烧录应答超时"),
                          QStringLiteral("升级已取消")}),
             qPrintable(run.dump()));
    QCOMPARE(run.statuses.last(), QStringLiteral("升级已取消"));
    QVERIFY(!run.progress.contains(95));
    // One attempt, the one stopped (another only after one whose wait no
    // answer met), with its "AT+DFU" judged likewise.
    QString why;
    QVERIFY2(extraNrfAttemptsExcused(run, 1, m_bench->glove(), &why), qPrintable(why));
    QVERIFY2(dfuRequestsExcused(run, m_bench->glove(), &why), qPrintable(why));
}

void TestNrfUpgradeWorker::drainingIsCappedOnANoisyLine()
{
    QVERIFY(m_bench->openGlove());
    m_bench->glove().call([](GloveSimulator &sim) {
        nrfChip(sim)->switches.noiseEveryMs = 15;
        sim.requestRole(GloveSimulator::kWirelessChip, SimRoleKind::BootLoader);
    });
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), NrfBench::image(256));
    const NrfWorkerRun run = runNrfWorker(m_bench->config(path), kRunBoundMs);
    QVERIFY2(run.success, qPrintable(run.dump()));
    QVERIFY(!run.timedOut);
    QVERIFY2(run.elapsedMs < 45000, qPrintable(QString::number(run.elapsedMs)));

    // A drain before each size, erase, CRC and boot request: it gives up
    // after 3 s of noise, and ends sooner only once the line has been silent
    // 400 ms, as it is while a busy machine holds the chip. Each is judged
    // between the chip's taking the request before it (the drain began after
    // its answer) and its taking the request the drain was for.
    QList<NrfBootFrame> frames;
    NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) { frames = chip.bootFrames; });
    const QList<SimChunk> sent = m_bench->glove().record().sentChunks();
    int drains = 0;
    for (int i = 1; i < frames.size(); ++i) {
        if (!QList<quint16>{34, 35, 41, 48}.contains(frames.at(i).command))
            continue;
        ++drains;
        const qint64 fromUs = frames.at(i - 1).timeUs;
        const qint64 toUs = frames.at(i).timeUs;
        qint64 quietUs = 0;
        qint64 lastUs = fromUs;
        for (const SimChunk &chunk : sent) {
            if (chunk.timeUs <= fromUs || chunk.timeUs >= toUs)
                continue;
            quietUs = qMax(quietUs, chunk.timeUs - lastUs);
            lastUs = chunk.timeUs;
        }
        quietUs = qMax(quietUs, toUs - lastUs);
        QVERIFY2(toUs - fromUs >= 2990000 || quietUs >= 390000,
                 qPrintable(QStringLiteral("the drain before request %1 ended after %2 ms, the line silent %3 ms at most")
                                .arg(frames.at(i).command)
                                .arg((toUs - fromUs) / 1000)
                                .arg(quietUs / 1000)));
    }
    QVERIFY2(drains >= 4, qPrintable(QString::number(drains)));
}

QTEST_GUILESS_MAIN(TestNrfUpgradeWorker)
#include "test_nrf_upgrade_worker.moc"
