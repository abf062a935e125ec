// The main-board page's version ("APP" pill) beside its box is the main
// board's: the answer to the question the shared link asks of it, never a
// reply the link heard before it, nor one drawn by another board's question.
// In the real main window, over the simulator's port folder, with the
// glove's own record: the parameter page reads the thumb (its service, as
// the page drives it), whose answers come late (twice its wait of 5000 ms,
// just inside three times it, just past three times it) or at once; then
// the main-board page's port is picked and "连接" clicked just before the
// thumb's late answer is due, while the main board takes its time to answer
// (inside its own wait). The pill and the status line are watched all along:
// the thumb's version never shows, the main board's own does (the sound row
// too), the status says what the page waits for, and the question waits for
// the thumb's questions no longer than their reach.
//
// Built twice, each with a slice of the rows (VMX_LATE_SLICE), so that the
// long waits run side by side.

#include "board/Hc32ParamService.h"
#include "foundation/OpenRequests.h"
#include "link/AppShell.h"
#include "link/VersionQuestions.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimLine.h"
#include "tests/common/LateAnswers.h"
#include "tests/qml/PageTest.h"
#include "upgrade/serial/SerialUpgradeService.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtEndian>
#include <QtTest>

#include <algorithm>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
const QString kPort = QStringLiteral("COM74");
const QString kBaud = QStringLiteral("921600");
constexpr int kThumb = 0;
constexpr int kThumbMode = 10 + kThumb;
constexpr int kModuleWaitMs = 5000; // the parameter page's wait for a module's version
const QString kThumbVersion = QStringLiteral("250900"); // the simulated thumb's own
constexpr quint32 kMainVersion = 250101;                // the glove's main board, set below
// The main board answers the link's question this late: inside its wait
// (AppShell::kVersionAnswerWaitMs), after the thumb's late answer would
// have come had the question gone out before it.
constexpr int kMainLateMs = 400;
// "连接" is clicked this long before the thumb's late answer is due: the
// question, were it asked at once, would go out just before that answer.
constexpr int kLeadMs = 500;
// As far inside (and past) three times the wait as a busy machine's hold of
// the glove (up to 600 ms before it takes the request) leaves room for.
constexpr int kAroundReachMs = 700;
// Where the glove's record cannot tell when a request was sent, how much
// sooner than the glove read it (its longest hold, and the bytes' way).
constexpr qint64 kGloveReadLateUs = 700 * 1000;
// The longest the question may wait past the thumb's last question's reach
// (the ledger looked at every 200 ms, the glove's read of it held).
constexpr qint64 kPastReachSlackUs = 2500 * 1000;
const QStringList kReadEnds = {QStringLiteral("参数读取完成"), QStringLiteral("已连接，参数记录未返回"),
                               QStringLiteral("已连接，版本和参数未返回")};
const QString kAnswered = QStringLiteral("查询版本号成功");
const QString kTimedOut = QStringLiteral("查询版本号超时");
const QString kWaitingOthers = QStringLiteral("正在等待其他板卡的版本应答结束");

#ifndef VMX_LATE_SLICE
#define VMX_LATE_SLICE 0
#endif

// Waits, serving events, until the simulator's clock reaches us.
void waitUntil(qint64 us)
{
    for (qint64 left = us - SimClock::nowUs(); left > 0; left = us - SimClock::nowUs())
        QTest::qWait(int(qBound(qint64(1), left / 1000, qint64(50))));
}

} // namespace

// Every text an item showed, with when (SimClock).
class ShownTexts : public QObject
{
    Q_OBJECT
public:
    explicit ShownTexts(QQuickItem *item)
        : m_item(item)
    {
        take(item->property("text").toString());
        connect(item, SIGNAL(textChanged(QString)), this, SLOT(take(QString)));
    }
    QStringList texts() const { return m_texts; }
    QList<qint64> times() const { return m_times; }
    QString now() const { return m_item->property("text").toString(); }
    QString joined() const { return m_texts.join(QLatin1String(" | ")); }
public slots:
    void take(const QString &text)
    {
        m_texts << text;
        m_times << SimClock::nowUs();
    }

private:
    QQuickItem *m_item;
    QStringList m_texts;
    QList<qint64> m_times;
};

class TestMainBoardVersionAsked : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void thePillShowsOnlyTheMainBoardsAnswer_data();
    void thePillShowsOnlyTheMainBoardsAnswer();

private:
    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
};

void TestMainBoardVersionAsked::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY(m_t.addGlove(QStringLiteral("COM10"))); // listed first: a box that fell back would show it
    QVERIFY((m_glove = m_t.addGlove(kPort)));
    m_glove->call([](GloveSimulator &sim) {
        QByteArray payload = sim.board(GloveSimulator::kMainBoard).versionPayload;
        qToLittleEndian<quint32>(kMainVersion, payload.data());
        sim.board(GloveSimulator::kMainBoard).versionPayload = payload;
    });
    QVERIFY(m_t.start());
}

void TestMainBoardVersionAsked::cleanupTestCase()
{
    m_t.end();
}

void TestMainBoardVersionAsked::init()
{
    // No question of an earlier row can still be answered.
    const auto ledger = VelmarixDevice::VersionQuestions::ofPort(kPort);
    const QByteArray key = VelmarixDevice::VersionQuestions::key(0);
    QTRY_VERIFY_WITH_TIMEOUT(ledger->othersOpenMs(key) == 0, 30000);
    m_glove->call([](GloveSimulator &sim) { sim.setLineRules({}); });
    m_glove->clearRecord();
}

void TestMainBoardVersionAsked::thePillShowsOnlyTheMainBoardsAnswer_data()
{
    QTest::addColumn<int>("thumbLateMs"); // how late the thumb's answers leave; 0: at once
    QTest::addColumn<int>("mainLateMs");  // how late the main board's
    const int reach = int(OpenRequests::reachMs(kModuleWaitMs)); // three times the wait
    if (VMX_LATE_SLICE == 0 || VMX_LATE_SLICE == 1) {
        QTest::newRow("sound: the thumb answers at once") << 0 << kMainLateMs;
        QTest::newRow("the thumb answers at 2x its wait") << 2 * kModuleWaitMs << kMainLateMs;
    }
    if (VMX_LATE_SLICE == 0 || VMX_LATE_SLICE == 2) {
        QTest::newRow("the thumb answers just inside 3x its wait") << reach - kAroundReachMs << kMainLateMs;
        // Past its reach the thumb's answer is lost to the ledger: the page
        // waits no longer for it, and a main board that answers at once is
        // answered before it comes.
        QTest::newRow("the thumb answers just past 3x its wait") << reach + kAroundReachMs << 0;
    }
}

void TestMainBoardVersionAsked::thePillShowsOnlyTheMainBoardsAnswer()
{
    QFETCH(int, thumbLateMs);
    QFETCH(int, mainLateMs);
    using Action = SimLineRule::Action;
    const int thumbBoard = GloveSimulator::kFirstModule + kThumb;
    QList<SimLineRule> rules;
    if (thumbLateMs > 0)
        rules << SimLineRule::frame(GloveSimulator::kVersionQuery, Action::Hold, 1, -1, thumbBoard).holding(thumbLateMs);
    if (mainLateMs > 0)
        rules << SimLineRule::frame(GloveSimulator::kVersionQuery, Action::Hold, 1, -1, GloveSimulator::kMainBoard)
                     .holding(mainLateMs);
    m_glove->call([&](GloveSimulator &sim) { sim.setLineRules(rules); });

    auto *params = m_t.published<Hc32ParamService>(QStringLiteral("Hc32Param"));
    auto *shell = m_t.published<AppShell>(QStringLiteral("AppShell"));
    auto *upgrade = m_t.published<SerialUpgradeService>(QStringLiteral("SerialUpgrade"));
    QVERIFY(params && shell && upgrade);

    // The parameter page reads the thumb.
    QVERIFY(params->connectDevice(kPort, kBaud, kThumbMode));
    QTRY_VERIFY_WITH_TIMEOUT(!params->running() && kReadEnds.contains(params->statusText()), 40000);
    // At once, the thumb's own answer is the parameter page's.
    QVERIFY2(thumbLateMs > 0 || params->versionText() == kThumbVersion, qPrintable(params->logText()));

    // The thumb's questions as the glove heard them.
    const auto thumbRequests = [&] {
        QList<SimLineRequest> out;
        for (const SimLineRequest &request : m_glove->record().lineRequests()) {
            if (request.unit.target == thumbBoard)
                out << request;
        }
        return out;
    };
    const QList<SimLineRequest> asked = thumbRequests();
    qint64 firstAskedUs = 0;
    qint64 lastAskedUs = 0;
    for (const SimWire::HostUnit &unit : m_glove->record().units()) {
        if (unit.target != thumbBoard || !unit.isCommand(GloveSimulator::kVersionQuery))
            continue;
        firstAskedUs = firstAskedUs ? firstAskedUs : unit.firstUs;
        lastAskedUs = unit.lastUs;
    }
    QVERIFY(firstAskedUs > 0);
    QVERIFY(thumbLateMs == 0 || !asked.isEmpty());

    // The main-board page, its port picked; "连接" just before the thumb's late answer is due.
    m_t.openFromPane(QStringLiteral("serial_upgrade"), QStringLiteral("手套升级"), QStringLiteral("serialUpgradePage"));
    m_t.pickEntry(QStringLiteral("upgradePortBox"), kPort);
    ShownTexts pill(m_t.item(QStringLiteral("upgradeVersionText")));
    ShownTexts status(m_t.item(QStringLiteral("upgradeStatusText")));
    if (thumbLateMs > 0)
        waitUntil(firstAskedUs + qint64(thumbLateMs - kLeadMs) * 1000);
    const qint64 clickedUs = SimClock::nowUs();
    m_t.click(QStringLiteral("upgradeConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shell->serialConnected(), kWaitMs);
    QVERIFY(!params->connected()); // the link took the port from the parameter page
    QTRY_VERIFY_WITH_TIMEOUT(
        shell->serialStatusText() == kAnswered || shell->serialStatusText() == kTimedOut,
        int(OpenRequests::reachMs(kModuleWaitMs)) + kWaitMs);
    const QString ended = shell->serialStatusText();
    // The thumb's answers still to come, if any, have come.
    if (thumbLateMs > 0)
        waitUntil(lastAskedUs + qint64(thumbLateMs + 1000) * 1000);
    QTest::qWait(300);

    // The link's question to the main board, and the main board's answers to it.
    qint64 questionUs = -1;
    qsizetype questionIndex = -1;
    const SimRecord &record = m_glove->record();
    const QList<SimWire::HostUnit> units = record.units();
    for (qsizetype i = 0; i < units.size(); ++i) {
        const SimWire::HostUnit &unit = units.at(i);
        if (unit.firstUs >= clickedUs && unit.target == GloveSimulator::kMainBoard
            && unit.isCommand(GloveSimulator::kVersionQuery)) {
            questionUs = unit.firstUs;
            questionIndex = i;
            break;
        }
    }
    QList<qint64> mainAnswersUs;
    for (const SimLineRequest &request : record.lineRequests()) {
        if (request.unit.target == GloveSimulator::kMainBoard && request.unit.firstUs == questionUs)
            mainAnswersUs << request.answersUs;
    }
    QList<qint64> thumbAnswersUs;
    for (const SimLineRequest &request : thumbRequests())
        thumbAnswersUs << request.answersUs;
    std::sort(thumbAnswersUs.begin(), thumbAnswersUs.end());
    const qint64 reachUs = OpenRequests::reachMs(kModuleWaitMs) * 1000;
    const QString seen = QStringLiteral("pill: %1; status: %2; the question read %3 ms after the click; the "
                                        "thumb's last question %4 ms before the click; its answers left at %5 ms")
                             .arg(pill.joined(), status.joined())
                             .arg(questionUs < 0 ? -1 : (questionUs - clickedUs) / 1000)
                             .arg((clickedUs - lastAskedUs) / 1000)
                             .arg([&] {
                                 QStringList at;
                                 for (const qint64 us : thumbAnswersUs)
                                     at << QString::number((us - clickedUs) / 1000);
                                 return at.join(QLatin1Char(','));
                             }());
    qInfo("%s", qPrintable(seen));
    QVERIFY2(questionUs > 0, qPrintable(seen));

    // The thumb's version never showed beside the box. Only an answer of it
    // that left past its question's reach, and before the main board's own
    // answer to the link's question, could pass: nothing tells it apart.
    // The question went out no sooner than this (the glove's read of it may
    // have been held).
    const qint64 questionSentFromUs = qMax(sentNoSoonerThan(record, questionIndex), questionUs - kGloveReadLateUs);
    const qint64 mainAnswerUs = mainAnswersUs.isEmpty() ? -1 : mainAnswersUs.first();
    const bool thumbCouldPass = std::any_of(thumbAnswersUs.cbegin(), thumbAnswersUs.cend(), [&](qint64 us) {
        return us >= lastAskedUs + reachUs - 2 * kAnswerReachUs && us + kAnswerReachUs >= questionSentFromUs
               && (mainAnswerUs < 0 || us <= mainAnswerUs + kAnswerReachUs);
    });
    const bool thumbShown = pill.texts().contains(kThumbVersion);
    QVERIFY2(!thumbShown || thumbCouldPass,
             qPrintable(QStringLiteral("the thumb's version passed for the main board's: ") + seen));

    // The question waited for the thumb's questions, as long as they could
    // still be answered, and no longer.
    if (thumbLateMs > 0) {
        qsizetype lastThumbIndex = -1;
        for (qsizetype i = 0; i < units.size(); ++i) {
            if (units.at(i).target == thumbBoard && units.at(i).isCommand(GloveSimulator::kVersionQuery))
                lastThumbIndex = i;
        }
        const qint64 lastSentFromUs = sentNoSoonerThan(record, lastThumbIndex);
        if (lastSentFromUs > 0)
            QVERIFY2(questionUs >= lastSentFromUs + reachUs, qPrintable(seen));
        QVERIFY2(questionUs <= lastAskedUs + reachUs + kPastReachSlackUs, qPrintable(seen));
        // A wait of a second or more is told on the page.
        if (lastAskedUs + reachUs - clickedUs > 1000 * 1000)
            QVERIFY2(status.texts().contains(kWaitingOthers), qPrintable(seen));
    }

    if (thumbShown)
        return; // excused by the glove's record: nothing more holds

    // The main board's own answer shows, with the status that says so; the
    // glove's record excuses only an answer that did not meet the wait.
    const AnswerWait wait{questionSentFromUs, qint64(AppShell::kVersionAnswerWaitMs) * 1000, questionUs};
    if (answerThatMetTheWait(wait, mainAnswersUs) >= 0 || ended == kAnswered) {
        QCOMPARE(pill.now(), QString::number(kMainVersion));
        QCOMPARE(ended, kAnswered);
        QCOMPARE(status.now(), kAnswered);
        QCOMPARE(upgrade->versionText(), QString::number(kMainVersion));
    } else {
        QCOMPARE(pill.now(), QStringLiteral("—"));
        QCOMPARE(status.now(), kTimedOut);
    }
    // Nothing but "—" and the main board's version ever showed.
    for (const QString &text : pill.texts())
        QVERIFY2(text == QStringLiteral("—") || text == QString::number(kMainVersion), qPrintable(seen));
    // The status never said the version was read before it showed.
    const qsizetype firstAnswered = status.texts().indexOf(kAnswered);
    if (firstAnswered >= 0) {
        const qsizetype firstMain = pill.texts().indexOf(QString::number(kMainVersion));
        QVERIFY2(firstMain >= 0 && status.times().at(firstAnswered) >= pill.times().at(firstMain) - 50 * 1000,
                 qPrintable(seen));
    }

    shell->closeSerial();
    QCOMPARE(m_t.text(QStringLiteral("upgradeVersionText")), QStringLiteral("—"));
    m_t.expectNoProblems();
}

VMX_WINDOW_TEST_MAIN(TestMainBoardVersionAsked)

#include "test_main_board_version_asked.moc"
