// A version answer names nothing of the board that gave it (but the main
// board's aggregate record): one module's answer, late or given twice, must
// never pass for the next board's. The parameter page asks one module (the
// thumb) its version and serial number, and the thumb answers late (0.9x,
// 1.2x, 2x, just inside 3x the page's wait of 5000 ms) or twice (300 ms
// apart: a repeat comes at once); then the next board is asked just before
// that late answer comes, by the parameter page (another module, missing from
// the glove or fitted with a version of its own), by the fingertip page (a
// module missing from the glove), or by the device-information query (the
// main board, whose record shows the modules). Each shows only its own
// answer: a missing module never a version (nor "online"), a fitted one its
// own, the main board its own. And the other way round: the main board asked
// (by the device information, an old main board answering in the short form;
// by the local calibration export's report read, in its aggregate record),
// late, and then a missing module read on the parameter page: it never shows
// the main board's.
//
// Built twice: the parameter page's rows, and the others (VMX_OTHER_READERS).

#include "board/DeviceInfoQueryService.h"
#include "board/Hc32LocalCalibLink.h"
#include "board/Hc32ParamService.h"
#include "foundation/OpenRequests.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimVersionPayload.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/LateAnswers.h"
#include "upgrade/serial/FingerUpgradeService.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

const QString kPort = QStringLiteral("COM7");
const QString kBaud = QStringLiteral("921600");

constexpr int kA = 0;               // the thumb: asked first
constexpr int kB = 2;               // the middle finger: asked next
constexpr int kModeA = 10 + kA;     // their pass-through modes
constexpr int kModeB = 10 + kB;
constexpr int kModuleWaitMs = 5000; // the parameter page's version wait on a module
// As far inside three times the wait as a busy machine's hold of the glove
// (up to 600 ms before it takes the request) leaves room for.
constexpr int kInsideReachMs = 700;
constexpr int kBOwnLateMs = kModuleWaitMs * 3 / 10; // a fitted B answers this late, well inside its wait
constexpr int kMainOwnLateMs = 1500;                // the main board answers the query this late (0.6x of 2500 ms)
constexpr quint32 kBVersion = 260777;
const QString kAVersion = QStringLiteral("250900"); // the simulated thumb's own version and serial
const QString kASerial = QStringLiteral("00330000-4D4E5000-20240000");
const QString kBSerial = QStringLiteral("00330002-4D4E5000-20240000");
const QString kMainVersion = QStringLiteral("251512"); // the device-information glove's main board
const QString kPlainMainVersion = QStringLiteral("251400"); // the glove's main board as it starts
constexpr quint32 kOldMainVersion = 240001;                 // an old main board's, in the short form
constexpr int kDeviceInfoWaitMs = 2500;                     // the device information's wait for the main board
constexpr int kReportWaitMs = 5000;                         // the report read's

// How long before the thumb's late answer is due each reader starts: its
// question then goes out, and its read is open, when that answer comes.
constexpr int kParamLeadMs = 1000;  // the switch's selects (about 0.6 s), then the five questions
constexpr int kFingerLeadMs = 700;  // the port opened, pass-through left and entered (about 0.4 s)
constexpr int kDeviceInfoLeadMs = 2600; // two stream stops and pass-through left (1.5 to 2.5 s)

constexpr int kReadTimeoutMs = 40000;
// How long past its wait a read may still take what had come (its last
// look, on a busy machine).
constexpr qint64 kLastLookUs = 500 * 1000;
// The longest the fingertip page's read may keep the window's events waiting:
// its own stream-stop and listening windows (800 ms each), with room for a
// busy machine; never the seconds another board's question can take to close.
constexpr int kWindowHeldMaxMs = 3000;
const QStringList kReadEnds = {QStringLiteral("参数读取完成"), QStringLiteral("已连接，参数记录未返回"),
                               QStringLiteral("已连接，版本和参数未返回")};

enum class Reader { ParamPage, FingerPage, DeviceInfo };
enum class Fate { Hold, Twice };
enum class MainAsker { DeviceInfo, CalibReport };

#ifdef VMX_OTHER_READERS
constexpr bool kParamRows = false;
#else
constexpr bool kParamRows = true;
#endif

bool waitReadEnd(Hc32ParamService &service)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kReadTimeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!service.running() && kReadEnds.contains(service.statusText()))
            return true;
        QTest::qWait(10);
    }
    return false;
}

// Waits, serving events, until the simulator's clock reaches us.
void waitUntil(qint64 us)
{
    for (qint64 left = us - SimClock::nowUs(); left > 0; left = us - SimClock::nowUs())
        QTest::qWait(int(qBound(qint64(1), left / 1000, qint64(50))));
}

} // namespace

Q_DECLARE_METATYPE(Reader)
Q_DECLARE_METATYPE(Fate)
Q_DECLARE_METATYPE(MainAsker)

class TestModuleVersions : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void nextBoardTakesOnlyItsOwnVersion_data();
    void nextBoardTakesOnlyItsOwnVersion();
#ifdef VMX_OTHER_READERS
    void moduleTakesNoAnswerOfTheMainBoard_data();
    void moduleTakesNoAnswerOfTheMainBoard();
#endif

private:
    GloveAtHome m_set;
};

void TestModuleVersions::init()
{
    QString error;
    QVERIFY2(m_set.open(kPort, &error), qPrintable(error));
}

void TestModuleVersions::cleanup()
{
    m_set.close();
}

void TestModuleVersions::nextBoardTakesOnlyItsOwnVersion_data()
{
    QTest::addColumn<Fate>("fate");
    QTest::addColumn<int>("ms");         // Hold: how late the thumb's answers leave; Twice: their repeat after
    QTest::addColumn<Reader>("reader");  // who asks next
    QTest::addColumn<bool>("bFitted");   // the parameter page's next module is fitted (else missing)
    const struct
    {
        const char *name;
        Fate fate;
        int ms;
    } fates[] = {
        {"answered at 0.9x its wait", Fate::Hold, kModuleWaitMs * 9 / 10},
        {"answered at 1.2x its wait", Fate::Hold, kModuleWaitMs * 12 / 10},
        {"answered at 2x its wait", Fate::Hold, kModuleWaitMs * 2},
        {"answered just inside 3x its wait", Fate::Hold, kModuleWaitMs * 3 - kInsideReachMs},
        // A repeat of an answer comes at once: within the 500 ms it is awaited.
        {"answered twice, 300 ms apart", Fate::Twice, 300},
    };
    for (const auto &fate : fates) {
        if (kParamRows) {
            QTest::addRow("thumb %s; the page's next module missing", fate.name)
                << fate.fate << fate.ms << Reader::ParamPage << false;
            QTest::addRow("thumb %s; the page's next module fitted (sound)", fate.name)
                << fate.fate << fate.ms << Reader::ParamPage << true;
        } else {
            QTest::addRow("thumb %s; the fingertip page's module missing", fate.name)
                << fate.fate << fate.ms << Reader::FingerPage << false;
            QTest::addRow("thumb %s; device information (sound)", fate.name)
                << fate.fate << fate.ms << Reader::DeviceInfo << false;
        }
    }
}

void TestModuleVersions::nextBoardTakesOnlyItsOwnVersion()
{
    QFETCH(Fate, fate);
    QFETCH(int, ms);
    QFETCH(Reader, reader);
    QFETCH(bool, bFitted);
    using Action = SimLineRule::Action;
    const int boardA = GloveSimulator::kFirstModule + kA;
    const int boardB = GloveSimulator::kFirstModule + kB;

    SimLineRule thumb = SimLineRule::frame(GloveSimulator::kVersionQuery,
                                           fate == Fate::Hold ? Action::Hold : Action::Twice, 1, -1, boardA);
    if (fate == Fate::Hold)
        thumb.holding(ms);
    else
        thumb.repeatingAfter(ms);
    QList<SimLineRule> rules{thumb};
    if (bFitted) {
        rules << SimLineRule::frame(GloveSimulator::kVersionQuery, Action::Hold, 1, -1, boardB).holding(kBOwnLateMs);
    }
    if (reader == Reader::DeviceInfo) {
        rules << SimLineRule::frame(GloveSimulator::kVersionQuery, Action::Hold, 1, -1, GloveSimulator::kMainBoard)
                     .holding(kMainOwnLateMs);
    }
    m_set.glove->call([&](GloveSimulator &sim) {
        sim.setLineRules(rules);
        SimModules::setAppVersion(sim, kB, kBVersion);
        if (reader == Reader::DeviceInfo) {
            // The main board's record tells the middle finger missing.
            SimDeviceInfoBoard *info = deviceInfoBoard(sim);
            QVERIFY(info);
            info->identity.setModuleOffline(kB);
            info->publish(sim);
        }
        SimModules::setOnline(sim, kB, bFitted);
    });

    // The parameter page reads the thumb.
    Hc32ParamService params;
    QVERIFY(params.connectDevice(kPort, kBaud, kModeA));
    QVERIFY(waitReadEnd(params));
    const QString aVersion = params.versionText();
    const QString aSerial = params.serialNumberText();

    // The thumb's questions, as the glove heard them, and when its late answer is due.
    const auto thumbRequests = [&] {
        QList<SimLineRequest> out;
        for (const SimLineRequest &request : m_set.glove->record().lineRequests()) {
            if (request.unit.target == boardA)
                out << request;
        }
        return out;
    };
    const QList<SimLineRequest> asked = thumbRequests();
    QVERIFY(!asked.isEmpty());
    const qint64 firstAskedUs = asked.first().unit.firstUs;
    const qint64 dueUs = firstAskedUs + qint64(ms) * 1000;

    // The thumb's own answer decided its read: met within the page's wait, or
    // missing. The glove may have read the first question late (a busy
    // machine holds it): its wait began no sooner than the question can
    // have been sent, and ended no later than the glove read it plus the
    // wait (and a last look at what had come). An answer between the two
    // may have met the wait or not.
    QList<qint64> aAnswersUs;
    for (const SimLineRequest &request : asked)
        aAnswersUs << request.answersUs;
    const SimRecord &record = m_set.glove->record();
    const AnswerWait aWait{earliestSentUs(record, asked.first().unit), qint64(kModuleWaitMs) * 1000, firstAskedUs};
    const qint64 aAnswerUs = firstAnswerSince(firstAskedUs, aAnswersUs);
    const bool aSurelyMet = answerThatMetTheWait(aWait, aAnswersUs) >= 0;
    const bool aSurelyMissed =
        aAnswerUs < 0 || aAnswerUs > firstAskedUs + qint64(kModuleWaitMs) * 1000 + kLastLookUs;
    if (aSurelyMet || aSurelyMissed) {
        QCOMPARE(aVersion, aSurelyMet ? kAVersion : QString());
        QCOMPARE(aSerial, aSurelyMet ? kASerial : QString());
    } else {
        QVERIFY2((aVersion == kAVersion && aSerial == kASerial) || (aVersion.isEmpty() && aSerial.isEmpty()),
                 qPrintable(aVersion + QStringLiteral(" / ") + aSerial));
    }

    // The next board is asked just before the thumb's late answer comes.
    QString shownVersion;
    QString shownSerial;
    QString status;
    QString log;
    QVariantList rows;
    QElapsedTimer clock;
    qint64 startUs = 0;
    switch (reader) {
    case Reader::ParamPage:
        waitUntil(dueUs - kParamLeadMs * 1000);
        startUs = SimClock::nowUs();
        clock.start();
        params.clearLog();
        QVERIFY(params.switchTarget(kModeB));
        QVERIFY(waitReadEnd(params));
        shownVersion = params.versionText();
        shownSerial = params.serialNumberText();
        status = params.statusText();
        log = params.logText();
        break;
    case Reader::FingerPage: {
        params.disconnectDevice();
        waitUntil(dueUs - kFingerLeadMs * 1000);
        startUs = SimClock::nowUs();
        clock.start();
        FingerUpgradeService finger;
        // The page reads on the window's thread: the window's events go on
        // while it waits out the thumb's question.
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestGapMs = 0;
        QTimer ticks;
        ticks.setInterval(20);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longestGapMs = qMax(longestGapMs, sinceTick.restart());
        });
        ticks.start();
        finger.queryVersion(kPort, kBaud, kB);
        ticks.stop();
        longestGapMs = qMax(longestGapMs, sinceTick.elapsed());
        qInfo("the window's events waited at most %lld ms", longestGapMs);
        QVERIFY2(longestGapMs < kWindowHeldMaxMs, qPrintable(QStringLiteral("the window's events waited %1 ms")
                                                                 .arg(longestGapMs)));
        shownVersion = finger.versionText();
        status = finger.statusText();
        log = finger.logText();
        finger.closeSerial();
        break;
    }
    case Reader::DeviceInfo: {
        params.disconnectDevice();
        waitUntil(dueUs - kDeviceInfoLeadMs * 1000);
        startUs = SimClock::nowUs();
        clock.start();
        DeviceInfoQueryService info;
        info.queryBlocking(kPort, kBaud);
        shownVersion = info.hc32VersionText();
        shownSerial = info.hc32SnText();
        status = info.statusText();
        rows = info.fingerDevices();
        break;
    }
    }
    const qint64 tookMs = clock.elapsed();

    // When the next board's question went out (the glove's record).
    const int nextBoard = reader == Reader::DeviceInfo ? GloveSimulator::kMainBoard : boardB;
    qint64 nextAskedUs = -1;
    for (const SimWire::HostUnit &unit : m_set.glove->record().units()) {
        if (unit.firstUs >= startUs && unit.target == nextBoard && unit.isCommand(GloveSimulator::kVersionQuery)) {
            nextAskedUs = unit.firstUs;
            break;
        }
    }
    qInfo("the next board's read took %lld ms; asked %lld ms after it began, %lld ms after the thumb's first "
          "question, the thumb's late answer due %d ms after that",
          tookMs, nextAskedUs < 0 ? -1 : (nextAskedUs - startUs) / 1000,
          nextAskedUs < 0 ? -1 : (nextAskedUs - firstAskedUs) / 1000, ms);

    // An answer of the thumb that left the glove after its last question had
    // closed may be taken by whichever board is asked then: nothing can tell
    // it apart. The question closes at its reach unanswered, or 500 ms after
    // its answer was taken (a repeat comes at once), whichever is sooner.
    // Both run from what the glove's record can bound from below: the reach
    // from the earliest the question can have been sent (a held glove reads
    // it late), the repeat's window from the earliest answer that can have
    // been credited to it, taken no sooner than it left nor than the
    // question went out. The five questions of one write are one question,
    // and their answers come at once from a sound board: a held glove may
    // write some of them, or a repeat "300 ms" after an answer, past that
    // window.
    const QList<SimLineRequest> all = thumbRequests();
    qint64 lastAskedUs = 0;
    QList<qint64> lateUs;
    for (const SimLineRequest &request : all) {
        lastAskedUs = qMax(lastAskedUs, earliestSentUs(record, request.unit));
        lateUs << request.answersUs;
    }
    qint64 closesUs = lastAskedUs + OpenRequests::reachMs(kModuleWaitMs) * 1000;
    for (const qint64 us : lateUs)
        closesUs = qMin(closesUs, qMax(us, lastAskedUs) + qint64(OpenRequests::kRepeatWithinMs) * 1000);
    const qint64 openEndUs = closesUs - 2 * kAnswerReachUs;
    const bool beyondReach =
        std::any_of(lateUs.cbegin(), lateUs.cend(), [&](qint64 us) { return us >= openEndUs; });
    QStringList lateText;
    for (const qint64 us : lateUs)
        lateText << QString::number((us - firstAskedUs) / 1000);
    const QString seen = QStringLiteral("shown %1 / %2, status \"%3\"; the thumb's answers left %4 ms after its first "
                                        "question, its last closed no sooner than %5 ms: %6 of them left after; log:\n%7")
                             .arg(shownVersion, shownSerial, status, lateText.join(QStringLiteral(", ")))
                             .arg((closesUs - firstAskedUs) / 1000)
                             .arg(beyondReach ? QStringLiteral("some") : QStringLiteral("none"))
                             .arg(log);
    // What a fitted next module's own answer did to the page's wait (the
    // glove's record): surely met it (sent early enough before the wait's
    // earliest end, from the earliest the question can have been sent),
    // surely missed it (not come by the latest end: the glove's read, the
    // wait and a last look), or either.
    bool bOwnMet = false;
    bool bOwnMissed = true;
    for (const SimLineRequest &request : m_set.glove->record().lineRequests()) {
        if (request.unit.target != boardB || request.unit.firstUs < startUs)
            continue;
        const AnswerWait bWait{earliestSentUs(m_set.glove->record(), request.unit), qint64(kModuleWaitMs) * 1000,
                               request.unit.firstUs};
        bOwnMet = answerThatMetTheWait(bWait, request.answersUs) >= 0;
        const qint64 answerUs = firstAnswerSince(request.unit.firstUs, request.answersUs);
        bOwnMissed = answerUs < 0 || answerUs > request.unit.firstUs + qint64(kModuleWaitMs) * 1000 + kLastLookUs;
        break;
    }
    const bool tookThumbs = shownVersion == kAVersion || shownSerial == kASerial
                            || log.contains(QStringLiteral("Version %1").arg(kAVersion))
                            || log.contains(QStringLiteral("APP 版本：%1").arg(kAVersion));
    QVERIFY2(!tookThumbs || beyondReach, qPrintable(QStringLiteral("the thumb's answer passed for the next "
                                                                   "board's: ") + seen));
    qInfo("the thumb's %d questions; its answers left %s ms after the first, the last closed no sooner than %lld ms%s",
          int(all.size()), qPrintable(lateText.join(QStringLiteral(", "))), (closesUs - firstAskedUs) / 1000,
          tookThumbs ? "; one passed for the next board's, excused" : "");
    if (tookThumbs)
        return; // excused by the glove's record: nothing more holds

    switch (reader) {
    case Reader::ParamPage:
        if (bFitted && bOwnMet) {
            QCOMPARE(shownVersion, QString::number(kBVersion));
            QCOMPARE(shownSerial, kBSerial);
            QCOMPARE(status, QStringLiteral("参数读取完成"));
        } else if (bFitted && bOwnMissed) {
            // The glove held its own answer past the page's wait.
            QVERIFY2(shownVersion.isEmpty() && shownSerial.isEmpty(), qPrintable(seen));
        } else if (bFitted) {
            // The record cannot tell: its own, or nothing.
            QVERIFY2((shownVersion == QString::number(kBVersion) && shownSerial == kBSerial)
                         || (shownVersion.isEmpty() && shownSerial.isEmpty()),
                     qPrintable(seen));
        } else {
            QVERIFY2(shownVersion.isEmpty() && shownSerial.isEmpty(), qPrintable(seen));
            QCOMPARE(status, QStringLiteral("已连接，版本和参数未返回"));
        }
        break;
    case Reader::FingerPage:
        QVERIFY2(shownVersion.isEmpty(), qPrintable(seen));
        QCOMPARE(status, QStringLiteral("版本获取超时"));
        break;
    case Reader::DeviceInfo:
        QCOMPARE(shownVersion, kMainVersion);
        QCOMPARE(status, QStringLiteral("Query done: main ok, wireless ok, finger/wrist 5/6"));
        QCOMPARE(rows.at(kB).toMap().value(QStringLiteral("statusText")).toString(), QStringLiteral("offline"));
        QVERIFY(!rows.at(kB).toMap().value(QStringLiteral("online")).toBool());
        QCOMPARE(rows.at(kA).toMap().value(QStringLiteral("statusText")).toString(), QStringLiteral("online"));
        break;
    }
}

#ifdef VMX_OTHER_READERS
void TestModuleVersions::moduleTakesNoAnswerOfTheMainBoard_data()
{
    QTest::addColumn<MainAsker>("asker");
    QTest::addColumn<int>("ms"); // how late the main board's answers leave
    QTest::newRow("device information, answered at 1.2x its wait")
        << MainAsker::DeviceInfo << kDeviceInfoWaitMs * 12 / 10;
    QTest::newRow("device information, answered at 2x its wait") << MainAsker::DeviceInfo << kDeviceInfoWaitMs * 2;
    QTest::newRow("the calibration export's report, answered at 1.2x its wait")
        << MainAsker::CalibReport << kReportWaitMs * 12 / 10;
}

void TestModuleVersions::moduleTakesNoAnswerOfTheMainBoard()
{
    QFETCH(MainAsker, asker);
    QFETCH(int, ms);
    m_set.glove->call([&](GloveSimulator &sim) {
        sim.setLineRules({SimLineRule::frame(GloveSimulator::kVersionQuery, SimLineRule::Action::Hold, 1, -1,
                                             GloveSimulator::kMainBoard)
                              .holding(ms)});
        if (asker == MainAsker::DeviceInfo) // an old main board: its own version only, in the short form
            sim.board(GloveSimulator::kMainBoard).versionPayload = SimVersionPayload::shortForm(kOldMainVersion);
        SimModules::setOnline(sim, kB, false);
    });
    const QString mainVersion = asker == MainAsker::DeviceInfo ? QString::number(kOldMainVersion) : kPlainMainVersion;

    // The main board is asked, and its answer comes only after the asker's wait.
    if (asker == MainAsker::DeviceInfo) {
        DeviceInfoQueryService info;
        QVERIFY(!info.queryBlocking(kPort, kBaud));
    } else {
        VelmarixDevice::DeviceVersionInfo report;
        bool gone = false;
        QVERIFY(!LocalCalib::readSendVersion(kPort, 921600, [](const QString &) {}, &report, &gone));
    }
    // The reach of its last question runs from the earliest it can have been
    // sent (a held glove reads it late).
    qint64 lastAskedUs = 0;
    QList<qint64> mainAnswersUs;
    for (const SimLineRequest &request : m_set.glove->record().lineRequests()) {
        lastAskedUs = qMax(lastAskedUs, earliestSentUs(m_set.glove->record(), request.unit));
        mainAnswersUs << request.answersUs;
    }

    // A missing module read at once on the parameter page.
    QElapsedTimer clock;
    clock.start();
    Hc32ParamService params;
    QVERIFY(params.connectDevice(kPort, kBaud, kModeB));
    QVERIFY(waitReadEnd(params));
    qInfo("the module's read took %lld ms", qint64(clock.elapsed()));

    // An answer that left after the reach of the main board's last question
    // (the glove held) may pass: nothing tells it apart (the short form).
    const int waitMs = asker == MainAsker::DeviceInfo ? kDeviceInfoWaitMs : kReportWaitMs;
    const qint64 reachEndUs = lastAskedUs + OpenRequests::reachMs(waitMs) * 1000 - 2 * kAnswerReachUs;
    const bool beyondReach = asker == MainAsker::DeviceInfo
                             && std::any_of(mainAnswersUs.cbegin(), mainAnswersUs.cend(),
                                            [&](qint64 us) { return us >= reachEndUs; });
    const QString seen = QStringLiteral("shown %1 / %2, status \"%3\"; log:\n%4")
                             .arg(params.versionText(), params.serialNumberText(), params.statusText(),
                                  params.logText());
    QVERIFY2(params.versionText() != mainVersion || beyondReach,
             qPrintable(QStringLiteral("the main board's answer passed for the module's: ") + seen));
    if (params.versionText().isEmpty()) {
        QVERIFY2(params.serialNumberText().isEmpty(), qPrintable(seen));
        QCOMPARE(params.statusText(), QStringLiteral("已连接，版本和参数未返回"));
    }
}
#endif

QTEST_GUILESS_MAIN(TestModuleVersions)
#include "test_module_versions.moc"
