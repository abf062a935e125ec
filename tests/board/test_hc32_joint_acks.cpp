// The joint-calibration import against the simulated glove's line: each
// attempt opens the port anew, and the main board's acknowledgement names
// nothing of its request but the type, so a CRC check of an earlier attempt
// answered late (at 2x its wait, while the retry's own check, slower,
// awaits its answer) or never must not pass for the retry's. No commit
// follows a check the board refused or one whose answer had not left it;
// once refused and once sound.

#include "board/Hc32BatchParamService.h"
#include "sim/glove/SimLine.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/common/GlovePorts.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace BatchTest;
using SimWire::HostUnit;

namespace {

constexpr int kCrcWaitMs = Hc32BatchParamService::kJointCrcAckMs;
constexpr int kFileBytes = 16000;

} // namespace

class TestHc32JointAcks : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void aRetryCommitsOnlyAfterItsOwnCrcCheck_data();
    void aRetryCommitsOnlyAfterItsOwnCrcCheck();

private:
    std::unique_ptr<GlovePorts> m_dir;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<GloveSimThread> m_glove;
};

void TestHc32JointAcks::init()
{
    m_dir = std::make_unique<GlovePorts>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_files->isValid());
    QString error;
    QVERIFY2((m_glove = m_dir->openGlove(kPort, &error)), qPrintable(error));
}

void TestHc32JointAcks::cleanup()
{
    m_glove.reset();
    m_files.reset();
    m_dir.reset();
}

void TestHc32JointAcks::aRetryCommitsOnlyAfterItsOwnCrcCheck_data()
{
    QTest::addColumn<bool>("lost");     // the first check's answer is lost, else held at 2x its wait
    QTest::addColumn<bool>("refused");  // the board reports a wrong length from the second check on
    QTest::addColumn<int>("attempts");  // the attempts the loss and the refusals explain
    QTest::newRow("answered at 2x its wait, the retry's check slower, refused") << false << true << 5;
    QTest::newRow("answered at 2x its wait, the retry's check slower, sound") << false << false << 2;
    QTest::newRow("its answer lost, refused") << true << true << 5;
    QTest::newRow("its answer lost, sound") << true << false << 2;
}

void TestHc32JointAcks::aRetryCommitsOnlyAfterItsOwnCrcCheck()
{
    QFETCH(bool, lost);
    QFETCH(bool, refused);
    QFETCH(int, attempts);

    const QByteArray file = pattern(kFileBytes, 21);
    const QString path = QDir(m_files->path()).filePath(QStringLiteral("joint.param"));
    QVERIFY(writeFile(path, file));
    auto service = std::make_unique<Hc32BatchParamService>();
    QVERIFY(service->connectDevice(kPort, kBaud) && waitConnected(*service));
    m_glove->call([&](GloveSimulator &sim) {
        SimJointSwitches &s = jointImportBoard(sim)->switches;
        s.crcLengthDelta = 1;
        s.crcWrongFrom = 2;
        s.crcWrongTimes = refused ? -1 : 0;
        // The retry's own check is answered at 0.75x its wait: after the first's late answer.
        s.crcAnswerDelayMs[2] = kCrcWaitMs * 3 / 4;
        localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data.clear();
        SimLineRule first = SimLineRule::frame(SimJoint::kCrc,
                                               lost ? SimLineRule::Action::LoseAnswer : SimLineRule::Action::Hold, 1, 1);
        if (!lost)
            first.holding(kCrcWaitMs * 2);
        sim.setLineRules({first});
    });
    m_glove->clearRecord();

    QElapsedTimer clock;
    clock.start();
    const bool imported = service->importOtherParam(path);
    qInfo("the import took %lld ms", qint64(clock.elapsed()));
    const QStringList log = messages(service->logText());
    QCOMPARE(imported, !refused);
    const QString text = refused ? QStringLiteral("联合参数导入失败：导入CRC不一致，设备长度=%1 CRC=0x%2")
                                       .arg(kFileBytes + 1)
                                       .arg(QString::number(SimWire::crc32(1, file), 16).toUpper())
                                 : QStringLiteral("联合参数导入成功：joint.param");
    QVERIFY2(service->otherParamStatusText() == text, qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(log.filter(QStringLiteral("次尝试")).size(), attempts);

    // A commit only after its own attempt's check was answered with a match.
    const QList<SimLineRequest> checks = m_glove->record().lineRequests();
    qsizetype check = -1;
    int commits = 0;
    for (const HostUnit &unit : m_glove->record().units()) {
        if (unit.kind != HostUnit::Frame || !unit.crcOk || unit.hostMarker)
            continue;
        if (unit.command == SimJoint::kBegin) {
            check = -1;
        } else if (unit.command == SimJoint::kCrc) {
            for (qsizetype i = 0; i < checks.size(); ++i)
                if (checks.at(i).unit.firstUs == unit.firstUs)
                    check = i;
        } else if (unit.command == SimJoint::kCommit) {
            ++commits;
            QVERIFY2(check >= 0, "a commit with no CRC check of its attempt");
            const SimLineRequest &request = checks.at(check);
            QVERIFY2(!request.answersUs.isEmpty() && request.answersUs.first() < unit.firstUs,
                     "a commit before its attempt's CRC check was answered");
            QVERIFY2(!(refused && request.occurrence >= 2),
                     qPrintable(QStringLiteral("a commit after CRC check %1, which the board refused").arg(request.occurrence)));
        }
    }
    QCOMPARE(commits, refused ? 0 : 1);
    QByteArray stored;
    m_glove->call([&](GloveSimulator &sim) { stored = localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data; });
    QCOMPARE(stored, refused ? QByteArray() : file);
}

QTEST_GUILESS_MAIN(TestHc32JointAcks)
#include "test_hc32_joint_acks.moc"
