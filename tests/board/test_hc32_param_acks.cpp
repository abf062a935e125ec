// The parameter link's acknowledged requests against the simulated glove's
// line: an acknowledgement names nothing of its request but the type, so an
// earlier request's acknowledgement, late (0.9x, 1.2x, 2x, just inside 3x
// its wait) or repeated, must never pass for a later one's. A module
// import's retry takes only its own CRC check (no save follows a check the
// board refused, or one whose answer had not left the board), and a part
// number write only its own acknowledgement. Each row once refused and once
// sound; a lost request or answer costs at most the import's own retry.

#include "board/Hc32ParamService.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;

namespace {

const QString kPort = QStringLiteral("COM7");
const QString kBaud = QStringLiteral("921600");
constexpr int kModule = 12; // the middle finger
constexpr int kBodyBytes = 16384;  // sent long enough for a late answer to land in the retry's data
constexpr int kCrcWaitMs = Hc32ParamLink::kImportCrcAckMs;
constexpr int kPnWaitMs = Hc32ParamLink::kPnHandAckMs;
// How far inside three times its wait an answer "just inside" leaves, from
// the glove's taking of the request: a busy machine holds the glove's thread
// up to 600 ms between the request's arrival and its taking (GloveHolds.h),
// and three times the wait counts from the request's sending.
constexpr int kInsideReachMs = 700;
// Where the glove's record cannot tell when a request was sent, how much
// sooner than the glove read it (its longest hold, and the bytes' way).
constexpr qint64 kGloveReadLateUs = 700 * 1000;
// How long past its wait a read may still take what had come (its last
// look, on a busy machine).
constexpr qint64 kLastLookUs = 500 * 1000;

QByteArray pattern(int size, int seed)
{
    QByteArray b;
    for (int i = 0; i < size; ++i)
        b += char((i * 7 + seed) & 0xFF);
    return b;
}

enum class Line { Hold, Twice, LoseRequest, LoseAnswer };

SimLineRule ruleFor(quint16 command, Line line, int ms)
{
    using Action = SimLineRule::Action;
    const Action action = line == Line::Hold          ? Action::Hold
                          : line == Line::Twice       ? Action::Twice
                          : line == Line::LoseRequest ? Action::LoseRequest
                                                      : Action::LoseAnswer;
    SimLineRule rule = SimLineRule::frame(command, action, 1, 1);
    if (line == Line::Hold)
        rule.holding(ms);
    if (line == Line::Twice)
        rule.repeatingAfter(ms);
    return rule;
}

} // namespace

class TestHc32ParamAcks : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void aRetryTakesOnlyItsOwnCrcCheck_data();
    void aRetryTakesOnlyItsOwnCrcCheck();
    void aWriteTakesOnlyItsOwnAcknowledgement_data();
    void aWriteTakesOnlyItsOwnAcknowledgement();

private:
    void onBoard(int boardId, const std::function<void(SimParamBoard &)> &f);
    QString writeFile(const QString &name, const QByteArray &bytes);

    GloveAtHome m_set;
};

void TestHc32ParamAcks::init()
{
    QString error;
    QVERIFY2(m_set.open(kPort, &error), qPrintable(error));
}

void TestHc32ParamAcks::cleanup()
{
    m_set.close();
}

void TestHc32ParamAcks::onBoard(int boardId, const std::function<void(SimParamBoard &)> &f)
{
    m_set.glove->call([&](GloveSimulator &sim) {
        SimParamBoard *board = hc32ParamBoard(sim, boardId);
        QVERIFY(board);
        f(*board);
    });
}

QString TestHc32ParamAcks::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile f(m_set.home->filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return f.fileName();
}

void TestHc32ParamAcks::aRetryTakesOnlyItsOwnCrcCheck_data()
{
    QTest::addColumn<int>("line");          // Line: what the line does to the first CRC check
    QTest::addColumn<int>("ms");            // Hold: how late its answer leaves; Twice: its repeat after
    QTest::addColumn<bool>("refused");      // the board refuses the checks (see below)
    QTest::addColumn<int>("transfers");     // the begins the import takes: the loss explains them (a
                                            // sound board's late answer: as the glove's record tells)
    // Refused: the board reports a length that is not the body's at every
    // check from the first refused one on; the first check itself (its
    // answer accepting) when its answer comes late or is lost, else every
    // check. Sound: no check refused, except the first when it is answered
    // twice (a refusal repeated).
    const struct
    {
        const char *name;
        Line line;
        int ms;
        int soundTransfers;
    } rows[] = {
        {"answered at 0.9x its wait", Line::Hold, kCrcWaitMs * 9 / 10, 1},
        {"answered at 1.2x its wait", Line::Hold, kCrcWaitMs * 12 / 10, 2},
        {"answered at 2x its wait", Line::Hold, kCrcWaitMs * 2, 2},
        {"answered just inside 3x its wait", Line::Hold, kCrcWaitMs * 3 - kInsideReachMs, 2},
        {"a refusal answered twice", Line::Twice, 300, 2},
        {"its request lost", Line::LoseRequest, 0, 2},
        {"its answer lost", Line::LoseAnswer, 0, 2},
    };
    for (const auto &row : rows) {
        QTest::addRow("%s, refused", row.name) << int(row.line) << row.ms << true << 3;
        QTest::addRow("%s, sound", row.name) << int(row.line) << row.ms << false << row.soundTransfers;
    }
}

void TestHc32ParamAcks::aRetryTakesOnlyItsOwnCrcCheck()
{
    QFETCH(int, line);
    QFETCH(int, ms);
    QFETCH(bool, refused);
    QFETCH(int, transfers);
    const auto how = Line(line);
    const bool firstMet = how == Line::Hold && ms < kCrcWaitMs; // its answer meets the first check's wait
    const bool refusalTwice = how == Line::Twice;
    // The board counts the checks it heard: a lost one it never heard.
    const int unheard = how == Line::LoseRequest ? 1 : 0;
    const int firstRefused = firstMet || refusalTwice ? 1 : 2 - unheard;

    auto service = std::make_unique<Hc32ParamService>();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, kModule));
    const QByteArray body = pattern(kBodyBytes, 3);
    const QString path = writeFile(QStringLiteral("m.param"), body);
    QVERIFY(!path.isEmpty());
    onBoard(kModule, [&](SimParamBoard &b) {
        b.heard.clear();
        b.faults.ramLengthDelta = 1;
        if (refused) {
            b.faults.faultsFrom = firstRefused;
        } else if (refusalTwice) {
            b.faults.faultCount = 1;
        } else {
            b.faults.faultsFrom = 1000; // none
        }
    });
    m_set.glove->call([&](GloveSimulator &sim) { sim.setLineRules({ruleFor(SimParam::TargetImportCrc, how, ms)}); });
    m_set.glove->clearRecord();

    QElapsedTimer clock;
    clock.start();
    const bool imported = service->importParams(path);
    qInfo("the import took %lld ms", qint64(clock.elapsed()));
    const QString log = service->logText();
    QCOMPARE(imported, !refused);
    QCOMPARE(service->statusText(), refused ? QStringLiteral("中指 RAM校验不一致") : QStringLiteral("参数导入完成：m.param"));
    QCOMPARE(service->lastOperationText(),
             refused ? QStringLiteral("导入失败：m.param") : QStringLiteral("导入成功：m.param"));

    // What the glove heard: the begins the loss explains, and a save only
    // after its own transfer's check had been answered with a match.
    const QList<HostUnit> units = m_set.glove->record().units();
    const QList<SimLineRequest> checks = m_set.glove->record().lineRequests();
    QVERIFY(!checks.isEmpty());
    if (how == Line::Hold && !checks.first().answersUs.isEmpty()) {
        // The late answer left inside three times the wait of its request.
        const qint64 lateMs = (checks.first().answersUs.first() - checks.first().unit.lastUs) / 1000;
        QVERIFY2(lateMs < qint64(kCrcWaitMs) * 3, qPrintable(QStringLiteral("left %1 ms after the request").arg(lateMs)));
    }
    int begins = 0;
    int saves = 0;
    int checksOfTransfer = 0;
    qsizetype lastCheck = -1; // index into checks of the transfer's latest CRC check
    for (const HostUnit &unit : units) {
        if (unit.target != kModule || unit.kind != HostUnit::Frame || !unit.crcOk)
            continue;
        if (unit.command == SimParam::TargetImportBegin) {
            ++begins;
            checksOfTransfer = 0;
            lastCheck = -1;
        } else if (unit.command == SimParam::TargetImportCrc) {
            ++checksOfTransfer;
            for (qsizetype i = 0; i < checks.size(); ++i)
                if (checks.at(i).unit.firstUs == unit.firstUs)
                    lastCheck = i;
        } else if (unit.command == SimParam::TargetImportSave) {
            ++saves;
            QVERIFY2(lastCheck >= 0, "a save with no CRC check of its transfer");
            const SimLineRequest &check = checks.at(lastCheck);
            QVERIFY2(!check.answersUs.isEmpty() && check.answersUs.first() < unit.firstUs,
                     "a save before its transfer's CRC check was answered");
            const int number = check.occurrence - unheard; // the board's count of the checks it heard
            const bool checkRefused = refused ? number >= firstRefused : refusalTwice && number == 1;
            QVERIFY2(!checkRefused, qPrintable(QStringLiteral("a save after CRC check %1, which the board refused")
                                                   .arg(number)));
        }
    }
    // A sound board's first check answered late: whether its answer met the
    // import's wait is the glove's record's to tell (judged from when the
    // check can have been sent: a held glove reads it late); where it may
    // have done either, either count of begins is right.
    QList<int> explained{transfers};
    if (!refused && how == Line::Hold) {
        const SimRecord &record = m_set.glove->record();
        qsizetype index = -1;
        for (qsizetype i = 0; i < units.size() && index < 0; ++i) {
            if (units.at(i).firstUs == checks.first().unit.firstUs)
                index = i;
        }
        const qint64 sentUs = sentNoSoonerThan(record, index);
        const qint64 readUs = checks.first().unit.firstUs;
        const AnswerWait wait{sentUs > 0 ? sentUs : readUs - kGloveReadLateUs, qint64(kCrcWaitMs) * 1000, readUs};
        const qint64 answerUs = firstAnswerSince(readUs, checks.first().answersUs);
        const bool surelyMet = answerThatMetTheWait(wait, checks.first().answersUs) >= 0;
        const bool surelyMissed = answerUs < 0 || answerUs > readUs + qint64(kCrcWaitMs) * 1000 + kLastLookUs;
        explained = surelyMet ? QList<int>{1} : surelyMissed ? QList<int>{2} : QList<int>{1, 2};
    }
    QVERIFY2(explained.contains(begins), qPrintable(QStringLiteral("%1 begins, the loss explains %2; log:\n%3")
                                                        .arg(begins)
                                                        .arg(explained.last())
                                                        .arg(log)));
    QCOMPARE(saves, refused ? 0 : 1);
    int stored = -1;
    QByteArray kept;
    onBoard(kModule, [&](SimParamBoard &b) {
        stored = b.saves;
        kept = b.body;
    });
    QCOMPARE(stored, refused ? 0 : 1);
    if (!refused)
        QCOMPARE(kept, body);
}

void TestHc32ParamAcks::aWriteTakesOnlyItsOwnAcknowledgement_data()
{
    QTest::addColumn<int>("line");     // what the line does to the second write's request
    QTest::addColumn<bool>("refused"); // the board refuses the second write
    QTest::addColumn<bool>("written"); // the second write is shown written
    // The first write's acknowledgement leaves at 2x its wait, after the
    // first has failed by its time-out and while the second waits.
    QTest::newRow("the second's request lost, refused") << int(Line::LoseRequest) << false << false;
    QTest::newRow("the second answered, sound") << int(Line::Hold) << false << true;
}

void TestHc32ParamAcks::aWriteTakesOnlyItsOwnAcknowledgement()
{
    QFETCH(int, line);
    QFETCH(bool, refused);
    QFETCH(bool, written);

    auto service = std::make_unique<Hc32ParamService>();
    QVERIFY(service->connectDeviceForBatch(kPort, kBaud, 0));
    onBoard(0, [&](SimParamBoard &b) {
        b.heard.clear();
        b.faults.ackStatus[SimParam::MainPnWrite] = 3;
        b.faults.faultsFrom = refused ? 2 : 1000;
    });
    // The first write's answer held at 2x its wait; the second's request as the row says.
    SimLineRule first = SimLineRule::frame(SimParam::MainPnWrite, SimLineRule::Action::Hold, 1, 1).holding(kPnWaitMs * 2);
    m_set.glove->call([&](GloveSimulator &sim) { sim.setLineRules({first}); });

    QVERIFY(!service->setMainBoardPn(QStringLiteral("PN-FIRST")));
    QCOMPARE(service->lastOperationText(), QStringLiteral("PN写入失败：设备未确认保存"));
    if (Line(line) == Line::LoseRequest)
        m_set.glove->call([&](GloveSimulator &sim) {
            sim.setLineRules({SimLineRule::frame(SimParam::MainPnWrite, SimLineRule::Action::LoseRequest, 1, 1)});
        });
    QElapsedTimer clock;
    clock.start();
    const bool ok = service->setMainBoardPn(QStringLiteral("PN-SECOND"));
    qInfo("the second write took %lld ms", qint64(clock.elapsed()));
    QCOMPARE(ok, written);
    QCOMPARE(service->lastOperationText(), written ? QStringLiteral("PN写入成功：PN-SECOND")
                                                   : QStringLiteral("PN写入失败：设备未确认保存"));
    QByteArray pn;
    onBoard(0, [&](SimParamBoard &b) { pn = b.partNumber; });
    // The board keeps the first (its late acknowledgement said so) unless the second went through.
    QCOMPARE(pn, written ? QByteArray("PN-SECOND") : QByteArray("PN-FIRST"));
    if (!written)
        QVERIFY(service->calibParamPnText() != QStringLiteral("PN-SECOND"));
}

QTEST_GUILESS_MAIN(TestHc32ParamAcks)
#include "test_hc32_param_acks.moc"
