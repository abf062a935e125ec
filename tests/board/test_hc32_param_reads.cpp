// A module's record names nothing of which module was asked: the record of
// one module answered late (0.9x, 1.2x, 2x, just inside 3x its wait),
// twice, or lost, must never be read as the next module's, as the
// pass-through scan and the parameter page read one module after another
// over connections of their own. Each row once with the next module's own
// record never coming (refused: no valid record) and once answered a little
// late (sound: its own record, its own device).

#include "board/Hc32ParamService.h"
#include "foundation/OpenRequests.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

const QString kPort = QStringLiteral("COM7");
const QString kBaud = QStringLiteral("921600");
constexpr int kFirst = 10;  // the thumb
constexpr int kSecond = 11; // the index finger
constexpr int kRecordWaitMs = Hc32ParamLink::kTargetRecordTimeoutMs;
// As far inside three times the wait as a busy machine's hold of the glove
// (up to 600 ms before it takes the request) leaves room for.
constexpr int kInsideReachMs = 700;
// How long past its wait a read may still take what had come (its last
// look, on a busy machine).
constexpr qint64 kLastLookUs = 500 * 1000;

enum class Line { Hold, Twice, LoseRequest, LoseAnswer };

// A scan's query of one module: connect, read, say whether the record is valid, disconnect.
struct Query
{
    QStringList rows;
    QString status;
};

Query query(int mode)
{
    Hc32ParamService service;
    Query result;
    if (!service.connectDeviceForBatch(kPort, kBaud, mode))
        return result;
    service.readDeviceParams();
    result.rows = service.productionRecordRows();
    result.status = service.statusText();
    service.disconnectDevice();
    return result;
}

} // namespace

class TestHc32ParamReads : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void aModuleReadTakesOnlyItsOwnRecord_data();
    void aModuleReadTakesOnlyItsOwnRecord();

private:
    GloveAtHome m_set;
};

void TestHc32ParamReads::init()
{
    QString error;
    QVERIFY2(m_set.open(kPort, &error), qPrintable(error));
}

void TestHc32ParamReads::cleanup()
{
    m_set.close();
}

void TestHc32ParamReads::aModuleReadTakesOnlyItsOwnRecord_data()
{
    QTest::addColumn<int>("line"); // what the line does to the first module's record request
    QTest::addColumn<int>("ms");   // Hold: how late its answer leaves; Twice: its repeat after
    QTest::addColumn<bool>("refused"); // the second module's own record never comes
    const struct
    {
        const char *name;
        Line line;
        int ms;
    } rows[] = {
        {"answered at 0.9x its wait", Line::Hold, kRecordWaitMs * 9 / 10},
        {"answered at 1.2x its wait", Line::Hold, kRecordWaitMs * 12 / 10},
        {"answered at 2x its wait", Line::Hold, kRecordWaitMs * 2},
        {"answered just inside 3x its wait", Line::Hold, kRecordWaitMs * 3 - kInsideReachMs},
        {"answered twice", Line::Twice, 300},
        {"its request lost", Line::LoseRequest, 0},
        {"its answer lost", Line::LoseAnswer, 0},
    };
    for (const auto &row : rows) {
        QTest::addRow("%s, refused", row.name) << int(row.line) << row.ms << true;
        QTest::addRow("%s, sound", row.name) << int(row.line) << row.ms << false;
    }
}

void TestHc32ParamReads::aModuleReadTakesOnlyItsOwnRecord()
{
    QFETCH(int, line);
    QFETCH(int, ms);
    QFETCH(bool, refused);
    const auto how = Line(line);
    using Action = SimLineRule::Action;
    const Action action = how == Line::Hold          ? Action::Hold
                          : how == Line::Twice       ? Action::Twice
                          : how == Line::LoseRequest ? Action::LoseRequest
                                                     : Action::LoseAnswer;
    SimLineRule first = SimLineRule::frame(SimParam::TargetRecord, action, 1, 1, kFirst);
    if (how == Line::Hold)
        first.holding(ms);
    if (how == Line::Twice)
        first.repeatingAfter(ms);
    // The second module answers its own record late (after the first's late
    // answer has come, well within its own wait, a busy machine's hold of the
    // glove included), or never.
    SimLineRule second = SimLineRule::frame(SimParam::TargetRecord, refused ? Action::LoseAnswer : Action::Hold, 1, -1,
                                            kSecond)
                             .holding(kRecordWaitMs * 6 / 10);
    m_set.glove->call([&](GloveSimulator &sim) { sim.setLineRules({first, second}); });

    QElapsedTimer clock;
    clock.start();
    const Query one = query(kFirst);
    const qint64 firstMs = clock.elapsed();
    const Query two = query(kSecond);
    qInfo("the first module's read took %lld ms, the second's %lld ms", firstMs, qint64(clock.elapsed() - firstMs));

    // Each module's record request and what its own answer did to the
    // read's wait, as the glove's record shows it. The glove may have read
    // the request late (a busy machine holds it): the wait began no sooner
    // than the request can have been sent (earliestSentUs), and ended no
    // later than the glove read it plus the wait and a last look at what had
    // come. An answer sent early enough before the first end met the wait;
    // one that had not come by the second missed it; one between may have
    // done either. An answer leaves when its last byte is on the line,
    // however late the held glove came to write it.
    const SimRecord &record = m_set.glove->record();
    const QList<SimLineRequest> requests = record.lineRequests();
    enum class Met { Surely, Maybe, Never };
    const auto ownAnswer = [&](int board) {
        for (const SimLineRequest &request : requests) {
            if (request.unit.target != board)
                continue;
            const AnswerWait wait{earliestSentUs(record, request.unit), qint64(kRecordWaitMs) * 1000,
                                  request.unit.firstUs};
            if (answerThatMetTheWait(wait, request.answersUs) >= 0)
                return Met::Surely;
            const qint64 answerUs = firstAnswerSince(request.unit.firstUs, request.answersUs);
            const bool missed = answerUs < 0 || answerUs > request.unit.firstUs + qint64(kRecordWaitMs) * 1000 + kLastLookUs;
            return missed ? Met::Never : Met::Maybe;
        }
        return Met::Never;
    };
    const auto shows = [](const QStringList &rows, Met met, const QString &own, const QString &missing) {
        const QString first = rows.value(0);
        return met == Met::Surely ? first == own : met == Met::Never ? first == missing : first == own || first == missing;
    };
    const QString timedOut = QStringLiteral("其他|提示|参数记录读取超时");
    const QString thumb = QStringLiteral("身份|设备|大拇指");
    // The first module's own record decides its read: met within its wait, or missing.
    QVERIFY2(shows(one.rows, ownAnswer(kFirst), thumb, timedOut), qPrintable(one.rows.join('\n')));

    // The first module's answers that left after the reach of its request,
    // measured from the earliest it can have been sent (a held glove reads a
    // request late and writes its answer late): the program holds nothing
    // open for them, and a record names nothing of which module was asked,
    // so the second's read may take one that comes while it waits. Inside
    // the reach none may pass for the second's.
    QVERIFY(!requests.isEmpty());
    const SimLineRequest &firstRequest = requests.first();
    QCOMPARE(firstRequest.unit.target, kFirst);
    const qint64 reachEndUs = earliestSentUs(record, firstRequest.unit)
                              + OpenRequests::reachMs(kRecordWaitMs) * 1000 - 2 * kAnswerReachUs;
    const bool beyondReach = std::any_of(firstRequest.answersUs.cbegin(), firstRequest.answersUs.cend(),
                                         [&](qint64 us) { return us >= reachEndUs; });
    if (!firstRequest.answersUs.isEmpty()) {
        qInfo("the first module's answer left %lld ms after the glove read its request, %lld ms after the earliest "
              "it can have been sent; %s its reach",
              (firstRequest.answersUs.first() - firstRequest.unit.lastUs) / 1000,
              (firstRequest.answersUs.first() - earliestSentUs(record, firstRequest.unit)) / 1000,
              beyondReach ? "beyond" : "inside");
    }
    const QString secondRows = two.rows.join(QLatin1Char('\n'));
    const bool tookFirsts = secondRows.contains(QStringLiteral("大拇指"));
    QVERIFY2(!tookFirsts || beyondReach,
             qPrintable(QStringLiteral("the first module's record passed for the second's:\n") + secondRows));
    if (tookFirsts) {
        // Excused by the glove's record: taken as the second's own, whole.
        qInfo("the first module's answer left beyond its reach and passed for the second's");
        QCOMPARE(two.rows.value(0), thumb);
        QCOMPARE(two.status, QStringLiteral("参数读取完成"));
    } else {
        // The second's only its own.
        const Met secondMet = ownAnswer(kSecond);
        QVERIFY2(shows(two.rows, secondMet, QStringLiteral("身份|设备|食指"), timedOut), qPrintable(secondRows));
        if (two.rows.value(0) == QStringLiteral("身份|设备|食指")) {
            QCOMPARE(two.status, QStringLiteral("参数读取完成"));
        } else {
            QCOMPARE(two.rows, QStringList{timedOut});
            QCOMPARE(two.status, QStringLiteral("已连接，参数记录未返回"));
        }
    }
    // The late answer was held as the row says: it left no sooner than that
    // after the glove read the request (if it left at all: one due while no
    // program held the port is dropped unwritten).
    if (how == Line::Hold) {
        for (const qint64 us : firstRequest.answersUs)
            QVERIFY((us - firstRequest.unit.lastUs) / 1000 >= ms);
    }
}

QTEST_GUILESS_MAIN(TestHc32ParamReads)
#include "test_hc32_param_reads.moc"
