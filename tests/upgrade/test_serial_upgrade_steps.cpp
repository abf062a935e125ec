// The steps after the synchronisation failing one by one against the
// simulated glove, each with the worker's status lines: a wrong or zero CRC
// answer, a commit answered 17, 18 or 19, program acknowledgements that come
// late or never, a package file that changed during the run, and a board
// whose port does not come back after its restart. The erase, upload, verify
// and commit get three attempts on one synchronisation. A run whose input no
// longer passes the service's checks ends before the board hears anything.

#include "sim/glove/Hc32BootLoader.h"
#include "tests/upgrade/SerialUpgradeBench.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

enum class Failure { CrcWrong, CrcZero, Commit17, Commit18, Commit19, AcksLate, AcksNever, FileShorter, FileUnaligned, PortGone };

} // namespace

Q_DECLARE_METATYPE(Failure)

class TestSerialUpgradeSteps : public QObject
{
    Q_OBJECT
private slots:
    void stepFailure_data();
    void stepFailure();
    void packageUnreadableBeforeTheBoardHearsAnything_data();
    void packageUnreadableBeforeTheBoardHearsAnything();
    void inputRefusedBeforeTheBoardHearsAnything_data();
    void inputRefusedBeforeTheBoardHearsAnything();
};

void TestSerialUpgradeSteps::stepFailure_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("repeatedLine"); // the line of the failed step
    QTest::addColumn<int>("times");            // how often it appears
    QTest::addColumn<QStringList>("linesInOrder");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<bool>("success");

    const QString exitLine = QStringLiteral("Exit HC32 passthrough mode");
    QTest::newRow("CRC wrong") << Failure::CrcWrong << QStringLiteral("CRC verify failed") << 3
                               << QStringList{QStringLiteral("Verifying firmware CRC")} << exitLine << false;
    QTest::newRow("CRC 0 is no answer") << Failure::CrcZero << QStringLiteral("CRC verify failed") << 3
                                        << QStringList{QStringLiteral("Verifying firmware CRC")} << exitLine << false;
    QTest::newRow("commit answered 17")
        << Failure::Commit17 << QStringLiteral("APP flash commit failed") << 3
        << QStringList{QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash")} << exitLine << false;
    // A result the boot-loader gives for no success is a refusal too.
    QTest::newRow("commit answered 18")
        << Failure::Commit18 << QStringLiteral("APP flash commit failed") << 3
        << QStringList{QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash")} << exitLine << false;
    QTest::newRow("commit answered 19")
        << Failure::Commit19 << QStringLiteral("APP flash commit failed") << 3
        << QStringList{QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash")} << exitLine << false;
    QTest::newRow("program ACKs come after 12 resends")
        << Failure::AcksLate << QStringLiteral("Offset 0 has no program ACK, resend current chunk") << 1
        << QStringList{QStringLiteral("Resend chunk at offset 0, attempt 1/100"),
                       QStringLiteral("Resend chunk at offset 0, attempt 10/100"),
                       QStringLiteral("Offset 0 got program ACK after resend attempt 12"),
                       QStringLiteral("APP version detected: 251777")}
        << QStringLiteral("Serial upgrade completed") << true;
    QTest::newRow("program ACKs never come, then stop")
        << Failure::AcksNever << QStringLiteral("Program ACK timeout at offset 0") << 1
        << QStringList{QStringLiteral("Offset 0 has no program ACK, resend current chunk"),
                       QStringLiteral("Resend chunk at offset 0, attempt 10/100"), exitLine}
        << QStringLiteral("Serial upgrade cancelled") << false;
    QTest::newRow("file ended early") << Failure::FileShorter << QStringLiteral("Firmware file ended early") << 3
                                      << QStringList{QStringLiteral("Uploading firmware to BootLoader RAM staging area")}
                                      << exitLine << false;
    QTest::newRow("chunk not 16-byte aligned")
        << Failure::FileUnaligned << QStringLiteral("Firmware chunk size must keep 16-byte AES alignment") << 3
        << QStringList{QStringLiteral("Uploading firmware to BootLoader RAM staging area")} << exitLine << false;
    QTest::newRow("port gone after the restart")
        << Failure::PortGone << QStringLiteral("串口打开失败：No such file or directory") << 10
        << QStringList{QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash"),
                       QStringLiteral("Reopen serial port for APP version query failed")}
        << QStringLiteral("APP version query failed after reboot") << false;
}

void TestSerialUpgradeSteps::stepFailure()
{
    QFETCH(Failure, failure);
    QFETCH(QString, repeatedLine);
    QFETCH(int, times);
    QFETCH(QStringList, linesInOrder);
    QFETCH(QString, lastLine);
    QFETCH(bool, success);

    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    bench.glove().call([failure](GloveSimulator &sim) {
        Hc32BootLoaderSwitches &switches = hc32BootLoader(sim, 0)->switches;
        switch (failure) {
        case Failure::CrcWrong: switches.crcAnswer = Hc32BootLoaderSwitches::CrcAnswer::Wrong; break;
        case Failure::CrcZero: switches.crcAnswer = Hc32BootLoaderSwitches::CrcAnswer::Zero; break;
        case Failure::Commit17: switches.commitResult = 17; break;
        case Failure::Commit18: switches.commitResult = 18; break;
        case Failure::Commit19: switches.commitResult = 19; break;
        case Failure::AcksLate: switches.dropProgramAcks = 12; break;
        case Failure::AcksNever: switches.dropProgramAcks = -1; break;
        case Failure::PortGone: switches.portGoneAfterRestart = true; break;
        default: break;
        }
    });
    // The package changes on disk once the run has checked it again and the
    // board has synchronised.
    bool resized = false;
    const WorkerRun run = runWorker(bench.config(package), 120000,
                                    [&](SerialUpgradeWorker &worker, const QString &status) {
        if ((failure == Failure::FileShorter || failure == Failure::FileUnaligned)
            && status == QStringLiteral("BootLoader sync succeeded")) {
            QFile file(package.absoluteFilePath);
            resized = file.resize(failure == Failure::FileShorter ? 2048 : 2552);
        }
        if (failure == Failure::AcksNever && status == QStringLiteral("Resend chunk at offset 0, attempt 10/100"))
            worker.cancel();
    });

    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    if (failure == Failure::FileShorter || failure == Failure::FileUnaligned)
        QVERIFY(resized);
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.success, success);
    QVERIFY2(run.inOrder(linesInOrder), qPrintable(run.dump()));
    QCOMPARE(run.count(repeatedLine), times);
    QCOMPARE(run.statuses.last(), lastLine);
    // One synchronisation serves every attempt.
    QCOMPARE(run.count(QStringLiteral("BootLoader sync succeeded")), 1);

    const int attempts = run.count(QStringLiteral("Preparing 240K RAM staging area and erasing target APP sectors"));
    switch (failure) {
    case Failure::CrcWrong:
    case Failure::CrcZero:
    case Failure::Commit17:
    case Failure::Commit18:
    case Failure::Commit19:
        // Each attempt starts again with the erase and progress 1.
        QCOMPARE(attempts, 3);
        QCOMPARE(run.progress, (QList<int>{0, 1, 32, 64, 80, 1, 32, 64, 80, 1, 32, 64, 80}));
        // Ten CRC queries in every attempt.
        QCOMPARE(bench.glove().record().commandFrames(41).size(), 30);
        break;
    case Failure::FileShorter:
    case Failure::FileUnaligned:
        QCOMPARE(attempts, 3);
        QCOMPARE(run.progress, (QList<int>{0, 1, 32, 64, 1, 32, 64, 1, 32, 64}));
        break;
    case Failure::AcksLate:
        // Resend lines only at 1 and every tenth.
        QCOMPARE(run.count(QStringLiteral("Resend chunk at offset 0, attempt 2/100")), 0);
        QCOMPARE(run.count(QStringLiteral("Resend chunk at offset 0, attempt 10/100")), 1);
        QCOMPARE(attempts, 1);
        break;
    case Failure::AcksNever:
        QCOMPARE(attempts, 1);
        break;
    case Failure::PortGone:
        QCOMPARE(attempts, 1);
        QCOMPARE(run.progress.last(), 80);
        QCOMPARE(run.count(QStringLiteral("Waiting for APP version after reboot")), 0);
        break;
    }
    if (failure == Failure::Commit17 || failure == Failure::Commit18 || failure == Failure::Commit19) {
        // Answered at once: no waiting for the commit's 60 s.
        for (int from = 0;;) {
            const int commit = run.indexOf(QStringLiteral("CRC passed, committing 2560 bytes from RAM to APP flash"), from);
            if (commit < 0)
                break;
            const int failed = run.indexOf(QStringLiteral("APP flash commit failed"), commit);
            QVERIFY(failed > commit);
            QVERIFY(run.statusTimesMs.at(failed) - run.statusTimesMs.at(commit) < 5000);
            from = failed;
        }
    }
}

void TestSerialUpgradeSteps::packageUnreadableBeforeTheBoardHearsAnything_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("folder"); // the package replaced by a folder, else removed

    QTest::newRow("main board, package removed") << 0 << false;
    QTest::newRow("ring finger module, package removed") << 13 << false;
    QTest::newRow("main board, package replaced by a folder") << 0 << true;
}

void TestSerialUpgradeSteps::packageUnreadableBeforeTheBoardHearsAnything()
{
    // The package was checked, then became unreadable: the run ends before
    // the port is opened, so the board is never told to leave its
    // application (nor is its data stream stopped).
    QFETCH(int, channel);
    QFETCH(bool, folder);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(QStringLiteral("main.firmware"), 2560, &package));
    QVERIFY(QFile::remove(package.absoluteFilePath));
    if (folder)
        QVERIFY(QDir().mkpath(package.absoluteFilePath));

    const WorkerRun run = runWorker(bench.config(package, channel, channel > 0), 60000);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QVERIFY2(run.statuses == QStringList{QStringLiteral("Open firmware file failed")}, qPrintable(run.dump()));
    QCOMPARE(run.progress, QList<int>{0});
    // Not one byte reached the glove.
    QCOMPARE(bench.glove().record().receivedBytes(), QByteArray());
}

void TestSerialUpgradeSteps::inputRefusedBeforeTheBoardHearsAnything_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("fileName"); // the package's
    QTest::addColumn<qint64>("resizeTo");  // after it was prepared; -1: kept
    QTest::addColumn<QString>("line");

    QTest::newRow("main board, package shorter")
        << 0 << "main.firmware" << qint64(2048) << "Firmware package changed after it was checked";
    QTest::newRow("little finger, package shorter")
        << 14 << "finger.firmware" << qint64(2048) << "Firmware package changed after it was checked";
    QTest::newRow("main board, package no longer 16-byte aligned")
        << 0 << "main.firmware" << qint64(2552) << "Encrypted firmware size must be 16-byte AES aligned";
    QTest::newRow("module given a main board's package")
        << 12 << "glove_F4A0.firmware" << qint64(-1) << "指尖升级必须选择 HC32F460 固件";
    QTest::newRow("no such target") << 7 << "finger.firmware" << qint64(-1) << "目标选择无效";
}

void TestSerialUpgradeSteps::inputRefusedBeforeTheBoardHearsAnything()
{
    // The worker checks its input again as the service did, before it opens
    // its port: the board is never told to leave its application.
    QFETCH(int, channel);
    QFETCH(QString, fileName);
    QFETCH(qint64, resizeTo);
    QFETCH(QString, line);
    SerialUpgradeBench bench;
    QVERIFY(bench.openGlove());
    VelmarixUpgrade::FirmwarePackageInfo package;
    QVERIFY(bench.makePackage(fileName, 2560, &package));
    if (resizeTo >= 0) {
        QFile file(package.absoluteFilePath);
        QVERIFY(file.resize(resizeTo));
    }

    const WorkerRun run = runWorker(bench.config(package, channel, channel > 0), 60000);
    QVERIFY2(!run.timedOut, qPrintable(run.dump()));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QVERIFY2(run.statuses == QStringList{line}, qPrintable(run.dump()));
    QCOMPARE(run.progress, QList<int>{0});
    QCOMPARE(bench.glove().record().receivedBytes(), QByteArray());
}

QTEST_GUILESS_MAIN(TestSerialUpgradeSteps)
#include "test_serial_upgrade_steps.moc"
