// One answer lost on its way from the simulated glove (the board heard the
// request and did it; its answer never came), on each step of the
// parameter exchanges: a version question of a module and of the main
// board, a part number and a hand type write, the main board's import
// (begin, CRC check, save), a module's import (the same, and two answers
// lost on two steps), and the joint-calibration import (begin, CRC check,
// commit). The loss costs the procedure's own retry (a module import's next
// attempt, the joint import's, the person's next write or read) and at most
// 10 s more, never the operation that retries: the retry goes out no later
// than the lost request's reach (at most 10 s past its wait, from when the
// glove read it) or the step before it, whichever is later, and the glove's
// record shows the retry and nothing more. Each table once more with
// nothing lost: the next request waits for nothing.
//
// Built once per slice of the rows (VMX_LOST_ANSWER_SLICE: "versions",
// "writes", "main import", "module import", "joint import"), so that the
// slices, which mostly wait, run side by side.

#include "board/Hc32BatchParamService.h"
#include "board/Hc32ParamService.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimJointImport.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimLocalCalib.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimWire.h"
#include "tests/board/BatchTestSupport.h"
#include "tests/common/GlovePorts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;

namespace {

const QString kPort = QStringLiteral("COM7");
const QString kBaud = QStringLiteral("921600");
const QString kSlice = QStringLiteral(VMX_LOST_ANSWER_SLICE);

// How much later than the program can have sent it the glove may read a
// request, and the program may take to send a step once it may (a busy
// machine: a hold of the glove's thread, a late turn of the program's).
constexpr qint64 kSlackUs = 2000 * 1000;
constexpr int kModuleVersionWaitMs = 5000; // the parameter read's version wait on a module
constexpr int kMainVersionWaitMs = 900;    // ... and on the main board
constexpr int kBodyBytes = 2048;           // small bodies: the rows wait, they do not carry

constexpr quint16 kVersionQuery = 1;

// How late an answer may come, as the glove's line and device are allowed:
// up to twice its wait past its wait, never more than 10 s past it, 2 s in
// all at least; a repeat of an answer at once (within 500 ms).
constexpr qint64 kLatestPastWaitMs = 10000;
constexpr qint64 kLeastReachMs = 2000;
constexpr qint64 kRepeatWithinMs = 500;
constexpr qint64 reachMs(int waitMs)
{
    return std::max<qint64>(waitMs + std::min<qint64>(2LL * waitMs, kLatestPastWaitMs), kLeastReachMs);
}

// The latest an answer to a request the program sent no later than the
// glove read it (atUs) can still come.
qint64 reachEndUs(qint64 atUs, int waitMs)
{
    return atUs + reachMs(waitMs) * 1000;
}


// The frames of type the glove's board heard, in order.
QList<HostUnit> requestsTo(const SimRecord &record, int board, quint16 type)
{
    QList<HostUnit> found;
    for (const HostUnit &unit : record.units()) {
        if (unit.kind == HostUnit::Frame && unit.crcOk && unit.command == type && unit.target == board)
            found << unit;
    }
    return found;
}

// When the glove finished reading what came before the request it began
// to read at firstUs.
qint64 readBeforeUs(const SimRecord &record, qint64 firstUs)
{
    qint64 last = 0;
    for (const HostUnit &unit : record.units()) {
        if (unit.lastUs < firstUs)
            last = std::max(last, unit.lastUs);
    }
    return last;
}

// What the line did to the request of requestsTo() at index (its rule's record).
const SimLineRequest *lineRequestFor(const QList<SimLineRequest> &requests, const HostUnit &unit)
{
    for (const SimLineRequest &request : requests) {
        if (request.unit.firstUs == unit.firstUs)
            return &request;
    }
    return nullptr;
}

QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char((i * 13 + seed) & 0xFF);
    return bytes;
}

// The retry went out no later than the lost request's reach or the step
// before it, whichever came later (the ledger's whole cost); *why says
// otherwise.
bool retryWithinReach(const SimRecord &record, const HostUnit &retry, qint64 reachEnd, QString *why)
{
    const qint64 before = readBeforeUs(record, retry.firstUs);
    const qint64 latest = std::max(reachEnd, before) + kSlackUs;
    if (retry.firstUs <= latest)
        return true;
    *why = QStringLiteral("the retry was read %1 ms after the lost request's reach and the step before it allowed")
               .arg((retry.firstUs - std::max(reachEnd, before)) / 1000);
    return false;
}

} // namespace

// The kind of a row (what is lost, and what retries it).
enum class Kind { Version, Write, MainImport, ModuleImport, JointImport };

class TestHc32LostAnswers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void anAnswerLostCostsTheRetryAtMostItsReach_data();
    void anAnswerLostCostsTheRetryAtMostItsReach();

private:
    void versionRead(int first, int lost, bool answers);
    void write(int type, bool lost);
    void mainImport(int type, int waitMs);
    void moduleImport(const QList<int> &lostTypes, int attempts);
    void jointImport(int command, int waitMs, int attempts);

    void setLine(const QList<SimLineRule> &rules);
    void onBoard(int board, const std::function<void(SimParamBoard &)> &f);
    QString writeFile(const QString &name, const QByteArray &bytes);

    GloveAtHome m_set;
};

void TestHc32LostAnswers::init()
{
    QString error;
    QVERIFY2(m_set.open(kPort, &error), qPrintable(error));
}

void TestHc32LostAnswers::cleanup()
{
    m_set.close();
}

void TestHc32LostAnswers::anAnswerLostCostsTheRetryAtMostItsReach_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("board");         // Version: the board read first (0 the main board, 10..15 a module)
    QTest::addColumn<int>("type");          // the request whose acknowledgement is lost (Write, MainImport, JointImport)
    QTest::addColumn<int>("lost");          // Version: its answers lost: the first question's (1), all (-1), none (0);
                                            // Write: 1 lost, 0 none
    QTest::addColumn<int>("waitMs");        // the lost request's wait
    QTest::addColumn<int>("attempts");      // the attempts the losses explain (ModuleImport, JointImport)
    QTest::addColumn<QList<int>>("lostTypes"); // ModuleImport: the acknowledgements lost, the first of each type
    const auto row = [](const char *name, Kind kind, int board, int type, int lost, int waitMs, int attempts,
                        const QList<int> &lostTypes = {}) {
        QTest::newRow(name) << int(kind) << board << type << lost << waitMs << attempts << lostTypes;
    };
    const QStringList slices{QStringLiteral("versions"), QStringLiteral("writes"), QStringLiteral("main import"),
                             QStringLiteral("module import"), QStringLiteral("joint import")};
    QVERIFY2(slices.contains(kSlice), qPrintable(kSlice));
    if (kSlice == QLatin1String("versions")) {
        // A module that never answered (all lost) answers neither its record nor its information.
        row("a module's first version answer lost", Kind::Version, 10, 0, 1, 0, 0);
        row("a module that never answered", Kind::Version, 10, 0, -1, 0, 0);
        row("the main board's first version answer lost", Kind::Version, 0, 0, 1, 0, 0);
        row("nothing lost", Kind::Version, 10, 0, 0, 0, 0);
    } else if (kSlice == QLatin1String("writes")) {
        row("a part number write's acknowledgement lost", Kind::Write, 0, SimParam::MainPnWrite, 1,
            Hc32ParamLink::kPnHandAckMs, 0);
        row("a hand type write's acknowledgement lost", Kind::Write, 0, SimParam::MainHandWrite, 1,
            Hc32ParamLink::kPnHandAckMs, 0);
        row("a part number written twice, nothing lost", Kind::Write, 0, SimParam::MainPnWrite, 0,
            Hc32ParamLink::kPnHandAckMs, 0);
    } else if (kSlice == QLatin1String("main import")) {
        row("its begin's acknowledgement lost", Kind::MainImport, 0, SimParam::MainImportBegin, 1,
            Hc32ParamLink::kImportBeginAckMs, 0);
        row("its CRC check's acknowledgement lost", Kind::MainImport, 0, SimParam::MainImportCrc, 1,
            Hc32ParamLink::kImportCrcAckMs, 0);
        row("its save's acknowledgement lost", Kind::MainImport, 0, SimParam::MainImportSave, 1,
            Hc32ParamLink::kMainImportSaveAckMs, 0);
    } else if (kSlice == QLatin1String("module import")) {
        row("its begin's acknowledgement lost", Kind::ModuleImport, 0, 0, 1, 0, 2, {SimParam::TargetImportBegin});
        row("its CRC check's acknowledgement lost", Kind::ModuleImport, 0, 0, 1, 0, 2, {SimParam::TargetImportCrc});
        row("its save's acknowledgement lost", Kind::ModuleImport, 0, 0, 1, 0, 2, {SimParam::TargetImportSave});
        row("a CRC check's and then a save's acknowledgement lost", Kind::ModuleImport, 0, 0, 1, 0, 3,
            {SimParam::TargetImportCrc, SimParam::TargetImportSave});
    } else if (kSlice == QLatin1String("joint import")) {
        row("its begin's acknowledgement lost", Kind::JointImport, 0, SimJoint::kBegin, 1,
            Hc32BatchParamService::kJointBeginAckMs, 2);
        row("its CRC check's acknowledgement lost", Kind::JointImport, 0, SimJoint::kCrc, 1,
            Hc32BatchParamService::kJointCrcAckMs, 2);
        // The record read back carries a commit whose acknowledgement was lost.
        row("its commit's acknowledgement lost", Kind::JointImport, 0, SimJoint::kCommit, 1,
            Hc32BatchParamService::kJointCommitAckMs, 1);
    }
}

void TestHc32LostAnswers::anAnswerLostCostsTheRetryAtMostItsReach()
{
    QFETCH(int, kind);
    QFETCH(int, board);
    QFETCH(int, type);
    QFETCH(int, lost);
    QFETCH(int, waitMs);
    QFETCH(int, attempts);
    QFETCH(QList<int>, lostTypes);
    switch (Kind(kind)) {
    case Kind::Version:
        versionRead(board, lost, lost >= 0);
        break;
    case Kind::Write:
        write(type, lost != 0);
        break;
    case Kind::MainImport:
        mainImport(type, waitMs);
        break;
    case Kind::ModuleImport:
        moduleImport(lostTypes, attempts);
        break;
    case Kind::JointImport:
        jointImport(type, waitMs, attempts);
        break;
    }
}

void TestHc32LostAnswers::setLine(const QList<SimLineRule> &rules)
{
    m_set.glove->call([&](GloveSimulator &sim) { sim.setLineRules(rules); });
}

void TestHc32LostAnswers::onBoard(int board, const std::function<void(SimParamBoard &)> &f)
{
    m_set.glove->call([&](GloveSimulator &sim) { f(*hc32ParamBoard(sim, board)); });
}

QString TestHc32LostAnswers::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(m_set.home->filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return file.fileName();
}

// ---- version questions --------------------------------------------------------

void TestHc32LostAnswers::versionRead(int first, int lost, bool answers)
{
    constexpr int kNext = 11; // the index finger, read next
    using Action = SimLineRule::Action;
    // The rules log every version question of both boards; the first acts on
    // the first board's as the row says.
    QList<SimLineRule> rules{SimLineRule::frame(kVersionQuery, Action::LoseAnswer, 1, lost, first),
                             SimLineRule::frame(kVersionQuery, Action::Hold, 1, 0, kNext)};
    if (!answers) {
        rules << SimLineRule::frame(SimParam::TargetRecord, Action::LoseAnswer, 1, -1, first)
              << SimLineRule::frame(SimParam::TargetInfo, Action::LoseAnswer, 1, -1, first);
    }
    setLine(rules);
    m_set.glove->clearRecord();

    // Each read over a connection of its own, as the pass-through scan reads them.
    const auto read = [](int mode, QString *serial) {
        Hc32ParamService service;
        if (!service.connectDeviceForBatch(kPort, kBaud, mode))
            return false;
        service.readDeviceParams();
        *serial = service.serialNumberText();
        service.disconnectDevice();
        return true;
    };
    QString firstSerial;
    QString nextSerial;
    QVERIFY(read(first, &firstSerial));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(read(kNext, &nextSerial));
    qInfo("the next board's read took %lld ms", qint64(clock.elapsed()));

    // Each board shows its own serial (the first only where it answered).
    const QString ownFirst = first == 0 ? QStringLiteral("00330006-4D4E5006-20240006")
                                        : QStringLiteral("00330000-4D4E5000-20240000");
    QCOMPARE(firstSerial, answers ? ownFirst : QString());
    QCOMPARE(nextSerial, QStringLiteral("00330001-4D4E5000-20240000"));

    const SimRecord &record = m_set.glove->record();
    const QList<HostUnit> asked = requestsTo(record, first, kVersionQuery);
    const QList<HostUnit> next = requestsTo(record, kNext, kVersionQuery);
    // The reads' own questions and nothing more.
    QCOMPARE(int(asked.size()), first == 0 ? 3 : 5);
    QCOMPARE(int(next.size()), 5);
    const QList<SimLineRequest> fates = record.lineRequests();
    const SimLineRequest *firstFate = lineRequestFor(fates, asked.first());
    QVERIFY(firstFate);
    QCOMPARE(firstFate->fate == SimLineRequest::Fate::AnswerLost, lost != 0);

    // The next board is asked no later than the first board's questions can
    // draw an answer (each copy awaited as long as the read waits); with
    // nothing lost, no later than its last answer's repeat could come.
    qint64 reachEnd = 0;
    if (lost != 0) {
        reachEnd = reachEndUs(asked.last().firstUs, first == 0 ? kMainVersionWaitMs : kModuleVersionWaitMs);
    } else {
        for (const HostUnit &question : asked) {
            const SimLineRequest *fate = lineRequestFor(fates, question);
            QVERIFY(fate && !fate->answersUs.isEmpty());
            reachEnd = std::max(reachEnd, fate->answersUs.last() + kRepeatWithinMs * 1000);
        }
    }
    QString why;
    QVERIFY2(retryWithinReach(record, next.first(), reachEnd, &why), qPrintable(why));
}

// ---- part number and hand type ----------------------------------------------

void TestHc32LostAnswers::write(int type, bool lost)
{
    const bool pn = type == SimParam::MainPnWrite;
    Hc32ParamService service;
    QVERIFY(service.connectDeviceForBatch(kPort, kBaud, 0));
    setLine({SimLineRule::frame(type, SimLineRule::Action::LoseAnswer, 1, lost ? 1 : 0)});
    m_set.glove->clearRecord();
    const auto write = [&] { return pn ? service.setMainBoardPn(QStringLiteral("PN-LOST-1")) : service.setMainBoardHandType(0); };

    // The first write: failed where its acknowledgement was lost.
    QCOMPARE(write(), !lost);
    if (lost)
        QCOMPARE(service.lastOperationText(),
                 pn ? QStringLiteral("PN写入失败：设备未确认保存") : QStringLiteral("手型配置失败：设备未确认保存"));
    // The person's retry: written.
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(write(), qPrintable(service.logText()));
    qInfo("the retry took %lld ms", qint64(clock.elapsed()));
    QCOMPARE(service.lastOperationText(),
             pn ? QStringLiteral("PN写入成功：PN-LOST-1") : QStringLiteral("手型配置成功：左手"));

    const SimRecord &record = m_set.glove->record();
    const QList<HostUnit> writes = requestsTo(record, 0, quint16(type));
    QCOMPARE(int(writes.size()), 2); // the write and its retry, nothing more
    const SimLineRequest *firstFate = lineRequestFor(record.lineRequests(), writes.first());
    QVERIFY(firstFate);
    QCOMPARE(firstFate->fate == SimLineRequest::Fate::AnswerLost, lost);
    // Lost: the retry waited out the lost one's reach at most; sound: only
    // the 500 ms its answer's repeat can take.
    const qint64 reachEnd = lost ? reachEndUs(writes.first().firstUs, Hc32ParamLink::kPnHandAckMs)
                                 : firstFate->answersUs.value(0) + kRepeatWithinMs * 1000;
    QString why;
    QVERIFY2(retryWithinReach(record, writes.at(1), reachEnd, &why), qPrintable(why));
    QByteArray pnKept;
    quint8 hand = 9;
    onBoard(0, [&](SimParamBoard &b) {
        pnKept = b.partNumber;
        hand = b.hand;
    });
    if (pn)
        QCOMPARE(pnKept, QByteArray("PN-LOST-1"));
    else
        QCOMPARE(hand, quint8(0));
}

// ---- the main board's import ---------------------------------------------------

void TestHc32LostAnswers::mainImport(int type, int waitMs)
{
    Hc32ParamService service;
    QVERIFY(service.connectDeviceForBatch(kPort, kBaud, 0));
    const QByteArray body = pattern(kBodyBytes, 5);
    const QString path = writeFile(QStringLiteral("main.param"), body);
    QVERIFY(!path.isEmpty());
    setLine({SimLineRule::frame(type, SimLineRule::Action::LoseAnswer, 1, 1)});
    m_set.glove->clearRecord();

    // The main board's import runs once: the loss fails it; the person's
    // next import goes through.
    QVERIFY(!service.importParams(path));
    QCOMPARE(service.statusText(), QStringLiteral("F4A0 command %1 ACK timeout").arg(type));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(service.importParams(path), qPrintable(service.logText()));
    qInfo("the retry took %lld ms", qint64(clock.elapsed()));
    QCOMPARE(service.statusText(), QStringLiteral("主控板参数导入完成"));

    const SimRecord &record = m_set.glove->record();
    const QList<HostUnit> sent = requestsTo(record, 0, quint16(type));
    QCOMPARE(int(sent.size()), 2);
    // A step after the lost one went out only in the retry.
    QCOMPARE(int(requestsTo(record, 0, SimParam::MainImportBegin).size()), 2);
    QCOMPARE(int(requestsTo(record, 0, SimParam::MainImportSave).size()),
             type == SimParam::MainImportSave ? 2 : 1);
    const SimLineRequest *lostFate = lineRequestFor(record.lineRequests(), sent.first());
    QVERIFY(lostFate && lostFate->fate == SimLineRequest::Fate::AnswerLost);
    QString why;
    QVERIFY2(retryWithinReach(record, sent.at(1), reachEndUs(sent.first().firstUs, waitMs), &why), qPrintable(why));
    QByteArray kept;
    onBoard(0, [&](SimParamBoard &b) { kept = b.body; });
    QCOMPARE(kept, body);
}

// ---- a module's import -----------------------------------------------------

void TestHc32LostAnswers::moduleImport(const QList<int> &lostTypes, int attempts)
{
    constexpr int kModule = 13; // the ring finger
    Hc32ParamService service;
    QVERIFY(service.connectDeviceForBatch(kPort, kBaud, kModule));
    const QByteArray body = pattern(kBodyBytes, 9);
    const QString path = writeFile(QStringLiteral("ring.param"), body);
    QVERIFY(!path.isEmpty());
    QList<SimLineRule> rules;
    for (int type : lostTypes)
        rules << SimLineRule::frame(type, SimLineRule::Action::LoseAnswer, 1, 1, kModule);
    setLine(rules);
    m_set.glove->clearRecord();

    // The module's import carries each loss with its next attempt.
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(service.importParams(path), qPrintable(service.logText()));
    qInfo("the import took %lld ms", qint64(clock.elapsed()));
    QCOMPARE(service.statusText(), QStringLiteral("参数导入完成：ring.param"));

    const SimRecord &record = m_set.glove->record();
    QCOMPARE(int(requestsTo(record, kModule, SimParam::TargetImportBegin).size()), attempts);
    const QList<SimLineRequest> fates = record.lineRequests();
    for (int type : lostTypes) {
        const QList<HostUnit> sent = requestsTo(record, kModule, quint16(type));
        QVERIFY2(sent.size() >= 2, qPrintable(QString::number(type)));
        const SimLineRequest *lostFate = lineRequestFor(fates, sent.first());
        QVERIFY(lostFate && lostFate->fate == SimLineRequest::Fate::AnswerLost);
        const int waitMs = type == SimParam::TargetImportBegin ? Hc32ParamLink::kImportBeginAckMs
                           : type == SimParam::TargetImportCrc ? Hc32ParamLink::kImportCrcAckMs
                                                                : Hc32ParamLink::kTargetImportSaveAckMs;
        QString why;
        QVERIFY2(retryWithinReach(record, sent.at(1), reachEndUs(sent.first().firstUs, waitMs), &why),
                 qPrintable(QStringLiteral("%1: %2").arg(type).arg(why)));
    }
    // A save only as the import's last step: the attempt that saved is the last.
    QCOMPARE(int(requestsTo(record, kModule, SimParam::TargetImportSave).size()),
             lostTypes.contains(SimParam::TargetImportSave) ? 2 : 1);
    QByteArray kept;
    onBoard(kModule, [&](SimParamBoard &b) { kept = b.body; });
    QCOMPARE(kept, body);
}

// ---- the joint-calibration import ---------------------------------------------

void TestHc32LostAnswers::jointImport(int command, int waitMs, int attempts)
{
    const QByteArray file = pattern(kBodyBytes, 17);
    const QString path = writeFile(QStringLiteral("joint.param"), file);
    QVERIFY(!path.isEmpty());
    Hc32BatchParamService service;
    QVERIFY(service.connectDevice(kPort, kBaud) && BatchTest::waitConnected(service));
    m_set.glove->call([&](GloveSimulator &sim) {
        localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data.clear();
        sim.setLineRules({SimLineRule::frame(command, SimLineRule::Action::LoseAnswer, 1, 1)});
    });
    m_set.glove->clearRecord();

    QElapsedTimer clock;
    clock.start();
    QVERIFY2(service.importOtherParam(path), qPrintable(service.logText()));
    qInfo("the import took %lld ms", qint64(clock.elapsed()));
    QCOMPARE(service.otherParamStatusText(), QStringLiteral("联合参数导入成功：joint.param"));
    QCOMPARE(int(BatchTest::messages(service.logText()).filter(QStringLiteral("次尝试")).size()), attempts);

    const SimRecord &record = m_set.glove->record();
    const QList<HostUnit> sent = requestsTo(record, 0, quint16(command));
    QCOMPARE(int(sent.size()), attempts);
    // A commit only in the attempt that got that far: one.
    QCOMPARE(int(requestsTo(record, 0, SimJoint::kCommit).size()), 1);
    const SimLineRequest *lostFate = lineRequestFor(record.lineRequests(), sent.first());
    QVERIFY(lostFate && lostFate->fate == SimLineRequest::Fate::AnswerLost);
    if (attempts > 1) {
        QString why;
        QVERIFY2(retryWithinReach(record, sent.at(1), reachEndUs(sent.first().firstUs, waitMs), &why),
                 qPrintable(why));
    }
    QByteArray stored;
    m_set.glove->call([&](GloveSimulator &sim) { stored = localCalibStore(sim)->record(SimLocalCalib::kJointChannel).data; });
    QCOMPARE(stored, file);
}

QTEST_GUILESS_MAIN(TestHc32LostAnswers)
#include "test_hc32_lost_answers.moc"
