// The hardware test takes a reply only for a request its own run sent: the
// fault-code request of a run stopped while it waited (or of a run that
// ended), answered late, twice, or not at all, lands in the next run's
// MAG_HAND collection. Each row once with the next run's own fault code
// failing and once passing; what decides its item is the next run's own
// reply (or its time-out), never the earlier run's, and the next run
// collects its whole stream before it asks anything. The glove's record
// shows that the earlier reply did reach the next run.

#include "foundation/AppIdentity.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimHardwareTest.h"
#include "sim/glove/SimLine.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/TestSupport.h"
#include "tools/Q9HardwareTestService.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

constexpr int kRunMs = 60000; // a whole run, its collection and time-outs included
constexpr int kFirstCollectMs = 1000;
constexpr int kReplyWaitMs = Q9HardwareTestService::kReplyMs; // the fault code's wait
// The next run collects this long after the earlier run's reply reached it.
constexpr int kCollectAfterStaleMs = 1500;

const QString kPort = QStringLiteral("COM5");
const QByteArray kFaultCodeLine("AT+Q9HW=FCODE");

// How the earlier run's fault-code request fares.
enum class Earlier {
    Held,        // its reply held on the line; the run stopped while it waits
    Twice,       // answered at once, and again later; the run ends
    LostRequest, // the line loses it; the run stopped while it waits
    LostAnswer,  // the board answers, the line loses the answer; the run stopped
};

} // namespace

class TestHardwareTestReplies : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void aReplyOfAnotherRunDecidesNothing_data();
    void aReplyOfAnotherRunDecidesNothing();

private:
    HardwareTestItem item(const QString &id) const;
    QStringList logOldestFirst() const;

    GlovePorts m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<Q9HardwareTestService> m_service;
};

void TestHardwareTestReplies::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::kOrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::kApplicationName));
    QVERIFY(m_ports.isValid());
}

void TestHardwareTestReplies::init()
{
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_glove->call([](GloveSimulator &sim) { QVERIFY(useAssembledGloveStream(sim)); });
    m_service = std::make_unique<Q9HardwareTestService>();
}

void TestHardwareTestReplies::cleanup()
{
    m_service.reset();
    m_glove.reset();
}

HardwareTestItem TestHardwareTestReplies::item(const QString &id) const
{
    for (const HardwareTestItem &entry : m_service->itemList())
        if (entry.id == id)
            return entry;
    return {};
}

QStringList TestHardwareTestReplies::logOldestFirst() const
{
    QStringList lines = m_service->logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::reverse(lines.begin(), lines.end());
    for (QString &line : lines)
        line = line.mid(13); // "hh:mm:ss.zzz "
    return lines;
}

void TestHardwareTestReplies::aReplyOfAnotherRunDecidesNothing_data()
{
    QTest::addColumn<int>("earlier");     // Earlier
    QTest::addColumn<int>("lateMs");      // Held: the reply leaves this long after the board gave it; Twice: again after
    QTest::addColumn<bool>("ownFails");   // the next run's own fault code fails (the earlier run's passes), else the reverse
    QTest::addColumn<bool>("ownSilent");  // the next run's own request gets no reply

    const struct
    {
        const char *name;
        Earlier earlier;
        int lateMs;
        bool ownSilent;
    } rows[] = {
        {"answered at 0.9x its wait", Earlier::Held, kReplyWaitMs * 9 / 10, false},
        {"answered at 1.2x its wait", Earlier::Held, kReplyWaitMs * 12 / 10, false},
        {"answered at 2x its wait", Earlier::Held, kReplyWaitMs * 2, false},
        {"answered just inside 3x its wait", Earlier::Held, kReplyWaitMs * 3 - 250, false},
        {"answered twice, the second into the next run", Earlier::Twice, 1500, false},
        {"its request lost", Earlier::LostRequest, 0, false},
        {"its answer lost", Earlier::LostAnswer, 0, false},
        {"answered at 2x its wait, the next run's own reply never comes", Earlier::Held, kReplyWaitMs * 2, true},
    };
    for (const auto &row : rows) {
        for (bool ownFails : {true, false}) {
            if (row.ownSilent && !ownFails)
                continue; // a reply that never comes fails its item
            QTest::addRow("%s, %s", row.name, ownFails ? "refused" : "sound")
                << int(row.earlier) << row.lateMs << ownFails << row.ownSilent;
        }
    }
}

void TestHardwareTestReplies::aReplyOfAnotherRunDecidesNothing()
{
    QFETCH(int, earlier);
    QFETCH(int, lateMs);
    QFETCH(bool, ownFails);
    QFETCH(bool, ownSilent);
    const auto how = Earlier(earlier);
    // The thumb's fault bit fails the assembled glove; the wrist's (bit 5) is ignored.
    const quint32 failing = 0x01;
    const quint32 passing = 0x20;
    const quint32 earlierCode = ownFails ? passing : failing;
    const quint32 ownCode = ownFails ? failing : passing;

    using Action = SimLineRule::Action;
    const Action action = how == Earlier::Held          ? Action::Hold
                          : how == Earlier::Twice       ? Action::Twice
                          : how == Earlier::LostRequest ? Action::LoseRequest
                                                        : Action::LoseAnswer;
    SimLineRule rule = SimLineRule::atLine(kFaultCodeLine, action, 1, 1);
    if (how == Earlier::Held)
        rule.holding(lateMs);
    if (how == Earlier::Twice)
        rule.repeatingAfter(lateMs);
    m_glove->call([&](GloveSimulator &sim) {
        sim.setLineRules({rule});
        hardwareTestBoard(sim)->faultCode = earlierCode;
    });

    // Rates wide enough that a busy machine's stream start decides nothing here.
    m_service->setTestMode(1);
    m_service->setFpsMin(100.0);
    m_service->setFpsMax(140.0);
    m_service->setCollectMs(kFirstCollectMs);
    m_service->openPort(kPort);
    QVERIFY(m_service->connected());

    // The earlier run: stopped as soon as its fault-code request is out, or
    // (answered twice) run to its end.
    m_service->startTest();
    if (how == Earlier::Twice) {
        QVERIFY(QTest::qWaitFor([&] { return !m_service->running(); }, kRunMs));
        QVERIFY(item("B8").detail.contains(QStringLiteral("raw=%1").arg(earlierCode, 8, 16, QLatin1Char('0'))));
    } else {
        QVERIFY(QTest::qWaitFor([&] { return m_service->step() == 15; }, kRunMs));
        m_service->stopTest();
    }
    QVERIFY(m_glove->record().waitForUnits(
        [](const QList<SimWire::HostUnit> &units) {
            return std::any_of(units.cbegin(), units.cend(),
                               [](const SimWire::HostUnit &u) { return u.isAt(kFaultCodeLine); });
        },
        kRunMs));
    m_glove->call([&](GloveSimulator &sim) {
        SimHardwareTestBoard *board = hardwareTestBoard(sim);
        board->faultCode = ownCode;
        if (ownSilent)
            board->silentKeys = {"FCODE"};
    });

    // The next run collects until well after the earlier reply has come.
    const QList<SimLineRequest> before = m_glove->record().lineRequests();
    QVERIFY(!before.isEmpty());
    const qint64 earlierTakenUs = before.first().unit.lastUs;
    const int collectMs = std::max(kFirstCollectMs, lateMs + kCollectAfterStaleMs);
    m_service->setCollectMs(collectMs);
    QElapsedTimer run;
    run.start();
    const qint64 nextStartUs = SimClock::nowUs();
    m_service->startTest();
    QVERIFY(QTest::qWaitFor([&] { return !m_service->running(); }, collectMs + kRunMs));
    const qint64 ranMs = run.elapsed();
    qInfo("row took %lld ms, the next run %lld ms", qint64(ranMs + (nextStartUs - earlierTakenUs) / 1000),
          qint64(ranMs));

    // The earlier reply (held or repeated) reached the next run while it collected.
    const QList<SimLineRequest> requests = m_glove->record().lineRequests();
    QVERIFY(!requests.isEmpty());
    const SimLineRequest &earlierRequest = requests.first();
    if (how == Earlier::Held || how == Earlier::Twice) {
        QVERIFY(!earlierRequest.answersUs.isEmpty());
        const qint64 staleUs = earlierRequest.answersUs.last();
        QVERIFY2(staleUs > nextStartUs && staleUs < nextStartUs + qint64(collectMs) * 1000,
                 qPrintable(QStringLiteral("the earlier reply left %1 ms after the next run began (collection %2 ms)")
                                .arg((staleUs - nextStartUs) / 1000)
                                .arg(collectMs)));
    } else {
        QVERIFY(earlierRequest.answersUs.isEmpty());
    }

    // The next run collected its whole stream and judged it before it asked anything.
    QVERIFY2(ranMs >= collectMs, qPrintable(QString::number(ranMs)));
    for (const char *id : {"B1", "B2", "B3", "B4"})
        QVERIFY2(item(QLatin1String(id)).status == QLatin1String("pass")
                     || item(QLatin1String(id)).status == QLatin1String("fail"),
                 id);
    QVERIFY2(item("B1").detail.startsWith(QStringLiteral("允许丢失:0 | F0=")), qPrintable(item("B1").detail));
    const QStringList log = logOldestFirst();
    const qsizetype nextRun = log.lastIndexOf(QStringLiteral(">> AT+PC_STREAM=YES"));
    QVERIFY(nextRun >= 0);
    QVERIFY2(TestSupport::containsInOrder(log.mid(nextRun),
                                          {">> AT+STREAM_MODE=10000", ">> AT+PC_STREAM=NO", ">> AT+STREAM_MODE=0",
                                           ">> AT+Q9HW=VER", ">> AT+Q9HW=IMU", ">> AT+Q9HW=FCODE",
                                           ">> AT+Q9HW=LED,0"}),
             qPrintable(log.join(QLatin1Char('\n'))));

    // Its fault code was judged on its own reply, or failed by its own time-out.
    const HardwareTestItem code = item("B8");
    if (ownSilent) {
        QCOMPARE(code.status, QStringLiteral("fail"));
        QCOMPARE(code.detail, QStringLiteral("超时"));
    } else {
        QCOMPARE(code.status, ownFails ? QStringLiteral("fail") : QStringLiteral("pass"));
        const QString raw = QStringLiteral("%1").arg(ownCode, 8, 16, QLatin1Char('0'));
        QCOMPARE(code.detail, QStringLiteral("Q9HW,FCODE,raw=%1 | judge=0x%2 (raw=0x%1) 腕断连已忽略")
                                  .arg(raw, QStringLiteral("%1").arg(ownCode & 0xFFC0C0DFu, 8, 16, QLatin1Char('0'))));
    }
    bool anyFailed = false;
    for (const HardwareTestItem &entry : m_service->itemList())
        anyFailed = anyFailed || entry.status != QLatin1String("pass");
    QCOMPARE(m_service->overallResult(), anyFailed ? QStringLiteral("FAIL") : QStringLiteral("PASS"));
    QCOMPARE(m_service->statusText(), QStringLiteral("测试结束：%1").arg(m_service->overallResult()));
}

QTEST_GUILESS_MAIN(TestHardwareTestReplies)
#include "test_hardware_test_replies.moc"
