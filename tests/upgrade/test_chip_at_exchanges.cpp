// The wireless chip's AT exchanges whose answers decide a step, against the
// simulated glove whose line holds back, repeats or loses the lines a row
// chooses, and whose record shows what the chip took and when its answers
// left: the role and channel configure of an arm (its "AT+SET_CH" with the
// retry through a fresh pass-through, its "AT+ROLE", the relinks' five
// "AT+UART4=NO" each, sent awaiting no answer), the channel write on a chip
// wired to its port (three copies, and the retry through pass-through), the
// open's version and channel read, and the upgrade worker's "AT+DFU".
//
// Each row ends as the chip's record says it must: written, stored or
// acknowledged where the chip took the lines and said "OK" (one loss costs at
// most the retry the procedure has), refused with the procedure's failure
// text where the chip said "ERROR"; a line sent again only where the chip's
// answer to the copy before met no wait for it (LateAnswers.h).

#include "tests/upgrade/NrfBench.h"

#include "tests/common/GloveFrames.h"
#include "tests/common/LateAnswers.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimLine.h"
#include "foundation/OpenRequests.h"
#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <functional>

using SimWire::HostUnit;
using Action = SimLineRule::Action;
using ChipSetUp = std::function<void(NrfChipBoard &)>;

enum class Flow {
    Configure,    // configureNrfRoleChannel("B", 40) on an arm behind the open connection
    WriteChannel, // writeQ9RfChannel(40) on a right arm's chip wired to its port
    Open,         // openSerial on a glove whose chip's version line carries no channel
    Dfu,          // the upgrade worker through the glove's pass-through
};

Q_DECLARE_METATYPE(Flow)
Q_DECLARE_METATYPE(ChipSetUp)
Q_DECLARE_METATYPE(QList<SimLineRule>)

namespace {

constexpr int kLineWaitMs = 800;  // a logged AT line's wait for its answer
constexpr int kDfuWaitMs = 320;   // the worker's window for "AT+DFU"'s OK
constexpr int kRunBoundMs = 120000;
// Each flow with nothing lost, as long as it takes on a busy machine, and the
// longest retry of a step the procedures have (the worker's five "AT+DFU").
const QHash<Flow, qint64> kSoundFlowMs{
    {Flow::Configure, 7000}, {Flow::WriteChannel, 3000}, {Flow::Open, 4000}, {Flow::Dfu, 9000}};
constexpr qint64 kLongestRetryMs = 5 * (320 + 120 + 60 + 300);
const QString kWritten = QStringLiteral("手臂角色/信道已写入，重启后生效");
const QString kNotWritten = QStringLiteral("手臂角色/信道写入失败");
const QString kSaved = QStringLiteral("RF channel saved");
const QString kNotSaved = QStringLiteral("RF channel write failed");
const QString kDfuAcknowledged = QStringLiteral("AT+DFU acknowledged by APP");
const QString kDfuUnanswered = QStringLiteral("AT+DFU no OK response, continue because APP may have reset");
const QString kRecoveryLoop = QStringLiteral("Run HC32 passthrough + GET_SYNC + AT+DFU recovery loop");

SimLineRule chipLine(const QByteArray &start, Action action, int first = 1, int count = 1)
{
    return SimLineRule::atLine(start, action, first, count, GloveSimulator::kWirelessChip);
}

// Rules that act on nothing: the glove logs every line of these kinds, so a
// row can tell when each was taken and answered whatever the row's rules.
QList<SimLineRule> watchedLines()
{
    QList<SimLineRule> rules;
    for (const QByteArray &start : {QByteArray("AT+SET_CH"), QByteArray("AT+ROLE"), QByteArray("AT+DFU")})
        rules << SimLineRule::atLine(start, Action::Hold, 1, 0, GloveSimulator::kWirelessChip);
    return rules;
}

// The service's log lines as it wrote them, each with when (SimClock): the
// service runs on this thread, so a line stamped here was written no later
// than that, and before anything the service did after it.
struct LogTimes
{
    QStringList messages;
    QList<qint64> us;

    explicit LogTimes(BluetoothChipUpgradeService &service)
        : m_connection(QObject::connect(&service, &ServiceState::logLineAdded, &service, [this](const QString &line) {
            messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
            us << SimClock::nowUs();
        }))
    {
    }
    ~LogTimes() { QObject::disconnect(m_connection); }
    LogTimes(const LogTimes &) = delete;
    LogTimes &operator=(const LogTimes &) = delete;

private:
    QMetaObject::Connection m_connection;
};

// The glove's log of the lines beginning with start since it held `from` entries.
QList<SimLineRequest> linesTaken(GloveSimThread &glove, const QByteArray &start, qsizetype from)
{
    QList<SimLineRequest> taken;
    const QList<SimLineRequest> all = glove.record().lineRequests();
    for (qsizetype i = from; i < all.size(); ++i) {
        if (all.at(i).unit.bytes.startsWith(start))
            taken << all.at(i);
    }
    return taken;
}

// Whether every copy of a logged line beyond the first is excused: the
// chip's answer to the copy before it met no wait for it (the wait began no
// sooner than the service's "TX" line for that copy and lasted waitMs).
// txUs: the service's "TX" lines of the line, in order.
bool copiesExcused(const QList<SimLineRequest> &copies, const QList<qint64> &txUs, int waitMs, GloveSimThread &glove,
                   qint64 originUs, QString *why)
{
    for (qsizetype k = 1; k < copies.size(); ++k) {
        const SimLineRequest &before = copies.at(k - 1);
        if (k - 1 >= txUs.size()) {
            *why = QStringLiteral("copy %1 of %2 has no line of the service before it").arg(k).arg(QString::fromLatin1(
                       before.unit.bytes.trimmed()));
            return false;
        }
        const AnswerWait wait{txUs.at(k - 1), qint64(waitMs) * 1000, before.unit.firstUs};
        untilTheWaitCouldEnd(wait);
        QString reason;
        if (!gloveExcusesTheStep(wait, before.answersUs, glove, originUs,
                                 QStringLiteral("%1 sent again").arg(QString::fromLatin1(before.unit.bytes.trimmed())),
                                 &reason)) {
            *why = reason;
            return false;
        }
    }
    return true;
}

// When the service logged each line that begins with text, since index from.
QList<qint64> loggedUs(const LogTimes &times, const QString &text, qsizetype from)
{
    QList<qint64> found;
    for (qsizetype i = from; i < times.messages.size(); ++i) {
        if (times.messages.at(i).startsWith(text))
            found << times.us.at(i);
    }
    return found;
}

// The glove's "OK" lines outside its frames that end no version answer, and
// when each left.
QList<qint64> bareOksSentUs(GloveSimThread &glove)
{
    const GloveTextSent outside = gloveTextSent(glove.record().sentChunks());
    const QByteArray &text = outside.bytes;
    QList<qint64> sent;
    for (qsizetype found = text.indexOf("OK\r\n"); found >= 0; found = text.indexOf("OK\r\n", found + 4)) {
        if (found > 0 && text.at(found - 1) != '\n')
            continue;
        const qsizetype lineBefore = found >= 2 ? text.lastIndexOf('\n', found - 2) + 1 : 0;
        if (found > 0 && text.mid(lineBefore).startsWith("+VER:"))
            continue;
        sent << outside.byteUs.at(found + 3);
    }
    return sent;
}

// The chip's lines of text (outside the glove's frames) that are exactly
// line, and when each left the glove (its record of what it wrote, not when
// it meant to send it: a held glove sends late).
QList<qint64> chipLinesSentUs(GloveSimThread &glove, const QByteArray &line)
{
    const GloveTextSent outside = gloveTextSent(glove.record().sentChunks());
    const QByteArray &text = outside.bytes;
    QList<qint64> sent;
    for (qsizetype found = text.indexOf(line); found >= 0; found = text.indexOf(line, found + line.size())) {
        if (found == 0 || text.at(found - 1) == '\n')
            sent << outside.byteUs.at(found + line.size() - 1);
    }
    return sent;
}

// The configure pauses this long after each line's answer (the chip storing
// what it took) before its relink.
constexpr qint64 kPauseAfterLineUs = 1800 * 1000;

// Whether the chip's refusals of a relink's "AT+UART4=NO" lines (sent
// awaiting no answer) may have reached the service only once it no longer
// awaited them, as the glove's record shows when they left: the five lines
// are one request, open while unanswered until its reach (the least reach,
// from its send, no sooner than earliestSentUs), and once answered 500 ms
// more for that answer's repeats. A refusal that came later may pass for
// the next line's answer. The refusals judged are those that left from
// fromUs (the glove read the relink's first line) to untilUs. *why tells
// when they left (the late one where one was), in ms from originUs.
bool relinkRefusalsLate(GloveSimThread &glove, qint64 fromUs, qint64 untilUs, qint64 earliestSentUs,
                        qint64 originUs, QString *why)
{
    QList<qint64> refusals;
    QStringList leftMs;
    for (const qint64 us : chipLinesSentUs(glove, "ERROR\r\n")) {
        if (us >= fromUs && us <= untilUs) {
            refusals << us;
            leftMs << QString::number((us - originUs) / 1000);
        }
    }
    *why = QStringLiteral("the relink's refusals left at %1 ms (sent no sooner than %2 ms)")
               .arg(leftMs.isEmpty() ? QStringLiteral("none") : leftMs.join(QLatin1Char(' ')))
               .arg((earliestSentUs - originUs) / 1000);
    if (refusals.isEmpty())
        return false;
    const qint64 firstUs = refusals.first();
    const qint64 reachEndUs = earliestSentUs + qint64(OpenRequests::kLeastReachMs) * 1000;
    if (firstUs + kAnswerReachUs > reachEndUs) {
        *why = QStringLiteral("the first refusal of the relink left at %1 ms, its reach ended at %2 ms at the earliest")
                   .arg((firstUs - originUs) / 1000)
                   .arg((reachEndUs - originUs) / 1000);
        return true;
    }
    for (qsizetype k = 1; k < refusals.size(); ++k) {
        if (refusals.at(k) + kAnswerReachUs > firstUs + qint64(OpenRequests::kRepeatWithinMs) * 1000) {
            *why = QStringLiteral("the relink's refusals left at %1 ms; refusal %2 of %3 at %4 ms, "
                                  "%5 ms after the first")
                       .arg((firstUs - originUs) / 1000)
                       .arg(k + 1)
                       .arg(refusals.size())
                       .arg((refusals.at(k) - originUs) / 1000)
                       .arg((refusals.at(k) - firstUs) / 1000);
            return true;
        }
    }
    return false;
}

// The earliest a program can have sent the line the glove read at readUs:
// a glove that read it as a hold ended may have been held since it came.
qint64 sentNoSoonerThanRead(const GloveSimThread &glove, qint64 readUs)
{
    qint64 fromUs = readUs;
    for (const auto &[holdFromUs, holdToUs] : glove.holdsBetween(readUs - 2000 * 1000, readUs)) {
        if (holdToUs <= readUs && readUs - holdToUs <= kAnswerReachUs)
            fromUs = qMin(fromUs, holdFromUs);
    }
    return fromUs - kAnswerReachUs;
}

// Whether the glove's record shows an "OK" (no version answer's) that left
// after the glove read the channel's line and before the chip's answer to
// it, and past the reach of the open's relink before it (the least reach,
// from the earliest the service can have sent the relink's first line, as
// the glove read it): an answer no request awaited any more, which may pass
// for the channel's. *why tells the times.
bool lateOkPassedForTheChannel(GloveSimThread &glove, qint64 originUs, QString *why)
{
    const QList<SimLineRequest> channels = linesTaken(glove, "AT+SET_CH=49", 0);
    if (channels.isEmpty() || channels.first().answersUs.isEmpty()) {
        *why = QStringLiteral("the chip never answered the channel");
        return false;
    }
    const SimLineRequest &channel = channels.first();
    // The chip's answer left no sooner than it was due.
    const qint64 answeredUs = channel.answersUs.first();
    qint64 relinkReadUs = -1;
    for (const HostUnit &unit : glove.record().units()) {
        if (unit.firstUs < channel.unit.firstUs && unit.isAt("AT+UART4=NO"))
            relinkReadUs = relinkReadUs < 0 || unit.firstUs - relinkReadUs > 1000 * 1000 ? unit.firstUs : relinkReadUs;
    }
    if (relinkReadUs < 0) {
        *why = QStringLiteral("no relink before the channel");
        return false;
    }
    const qint64 reachEndUs = sentNoSoonerThanRead(glove, relinkReadUs) + qint64(OpenRequests::kLeastReachMs) * 1000;
    QStringList oks;
    bool late = false;
    for (const qint64 us : bareOksSentUs(glove)) {
        if (us < channel.unit.firstUs || us > answeredUs + kAnswerReachUs)
            continue;
        oks << QString::number((us - originUs) / 1000);
        late = late || us + kAnswerReachUs > reachEndUs;
    }
    *why = QStringLiteral("the channel's line read at %1 ms, its answer due at %2 ms; OKs left at %3 ms; the relink's "
                          "reach ended at %4 ms at the earliest; the glove %5")
               .arg((channel.unit.firstUs - originUs) / 1000)
               .arg((answeredUs - originUs) / 1000)
               .arg(oks.isEmpty() ? QStringLiteral("none") : oks.join(QLatin1Char(' ')))
               .arg((reachEndUs - originUs) / 1000)
               .arg(holdsText(glove.holdsBetween(relinkReadUs - 1000 * 1000, answeredUs), originUs));
    return late;
}

// The glove's text lines outside its frames, each with when it left, and
// the AT lines it read (ms from originUs), for a failing row's message.
QString textLinesSent(GloveSimThread &glove, qint64 originUs)
{
    const GloveTextSent outside = gloveTextSent(glove.record().sentChunks());
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype at = outside.bytes.indexOf('\n'); at >= 0; at = outside.bytes.indexOf('\n', start)) {
        const QByteArray line = outside.bytes.mid(start, at - start).trimmed();
        if (!line.isEmpty())
            lines << QStringLiteral("%1 ms sent %2")
                         .arg((outside.byteUs.at(at) - originUs) / 1000, 6)
                         .arg(QString::fromLatin1(line.left(40)));
        start = at + 1;
    }
    for (const HostUnit &unit : glove.record().units()) {
        if (unit.kind == HostUnit::AtLine)
            lines << QStringLiteral("%1 ms read %2")
                         .arg((unit.firstUs - originUs) / 1000, 6)
                         .arg(QString::fromLatin1(unit.bytes.trimmed()));
    }
    lines << QStringLiteral("the glove %1").arg(holdsText(glove.holdsBetween(originUs, SimClock::nowUs()), originUs));
    return lines.join(QLatin1Char('\n'));
}

// Why an "OK" that can pass for the acknowledgement of "AT+DFU" came,
// as the glove's record shows, by acknowledgedUs (the worker's line),
// on a chip that leaves "AT+DFU" unacknowledged (its first copy's answer
// lost, or never an OK): the chip did answer a later copy (a held glove read
// two copies at once and the application answered the second before it
// reset), or an "OK" of the version answers left later than their repeats
// are awaited (500 ms after the first answer ended). Empty when neither;
// *okUs gets when that OK left. Times in ms from originUs.
QString okAfterAll(GloveSimThread &glove, qsizetype logFrom, qint64 acknowledgedUs, qint64 originUs, qint64 *okUs)
{
    // The worker's lines are timed to the millisecond.
    const qint64 untilUs = acknowledgedUs + 20 * 1000;
    const QList<SimLineRequest> dfus = linesTaken(glove, "AT+DFU", logFrom);
    for (qsizetype k = 0; k < dfus.size(); ++k) {
        if (!dfus.at(k).answersUs.isEmpty() && dfus.at(k).answersUs.first() <= untilUs) {
            *okUs = dfus.at(k).answersUs.first();
            return QStringLiteral("the chip answered copy %1 of AT+DFU (read at %2 ms) at %3 ms")
                .arg(k + 1)
                .arg((dfus.at(k).unit.firstUs - originUs) / 1000)
                .arg((*okUs - originUs) / 1000);
        }
    }
    const GloveTextSent outside = gloveTextSent(glove.record().sentChunks());
    const QByteArray &text = outside.bytes;
    const qsizetype firstVersion = text.indexOf("+VER:");
    const qsizetype firstEnd = firstVersion < 0 ? -1 : text.indexOf("\nOK\r\n", firstVersion);
    if (firstEnd < 0)
        return {};
    const qint64 firstEndUs = outside.byteUs.at(firstEnd + 4);
    const qint64 windowEndUs = firstEndUs + qint64(OpenRequests::kRepeatWithinMs) * 1000 - kAnswerReachUs;
    for (qsizetype at = text.indexOf("\nOK\r\n", firstEnd + 1); at >= 0; at = text.indexOf("\nOK\r\n", at + 1)) {
        const qint64 us = outside.byteUs.at(at + 4);
        if (us > untilUs)
            break;
        if (us > windowEndUs) {
            *okUs = us;
            return QStringLiteral("a version answer's OK left at %1 ms, %2 ms after the first answer ended")
                .arg((us - originUs) / 1000)
                .arg((us - firstEndUs) / 1000);
        }
    }
    return {};
}

// Whether the chip holds the role and channel the row wrote (B, 49) exactly
// when it should have stored them; *text says what it holds.
bool chipHoldsAsExpected(GloveSimThread &glove, bool stored, QString *text)
{
    QString role;
    int channel = 0;
    NrfBench::chip(glove, [&](NrfChipBoard &chip) {
        role = chip.settings.role;
        channel = chip.settings.channel;
    });
    *text = QStringLiteral("the chip holds role %1, channel %2").arg(role, QString::number(channel));
    return (role == QStringLiteral("B") && channel == 49) == stored;
}

} // namespace

class TestChipAtExchanges : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void anAnswerDecidesOnlyItsOwnLine_data();
    void anAnswerDecidesOnlyItsOwnLine();
    void aLongSettleServesTheWindow();

private:
    void configure(const QString &outcome, bool stored, int setChannelLines, int roleLines);
    void writeChannel(const QString &outcome, bool stored, int setChannelLines);
    void open(const QString &outcome, int versionLines);
    void dfu(const QString &outcome, bool stored, int dfuLines);
    void setRules(GloveSimThread &glove, const QList<SimLineRule> &rules);

    std::unique_ptr<NrfBench> m_bench;
    std::unique_ptr<BluetoothChipUpgradeService> m_service;
    qsizetype m_logFrom = 0; // the glove's line log before the row's rules
};

void TestChipAtExchanges::init()
{
    m_bench = std::make_unique<NrfBench>();
    QVERIFY(m_bench->isValid());
    m_service = std::make_unique<BluetoothChipUpgradeService>();
}

void TestChipAtExchanges::cleanup()
{
    m_service.reset();
    m_bench.reset();
}

void TestChipAtExchanges::setRules(GloveSimThread &glove, const QList<SimLineRule> &rules)
{
    m_logFrom = glove.record().lineRequests().size();
    glove.call([&](GloveSimulator &sim) { sim.setLineRules(rules + watchedLines()); });
}

void TestChipAtExchanges::anAnswerDecidesOnlyItsOwnLine_data()
{
    QTest::addColumn<Flow>("flow");
    QTest::addColumn<QList<SimLineRule>>("rules");
    QTest::addColumn<ChipSetUp>("setUp");
    QTest::addColumn<QString>("outcome"); // the status, the channel shown, or the worker's "AT+DFU" line
    QTest::addColumn<bool>("stored");     // the chip stored role and channel; the upgrade ended done
    QTest::addColumn<int>("decidingLines"); // "AT+SET_CH" (or "AT+DFU") lines the chip's line takes at least
    QTest::addColumn<int>("roleLines");     // "AT+ROLE" lines (-1: not counted)

    const ChipSetUp none = [](NrfChipBoard &) {};
    const auto hold = [](const QByteArray &line, int ms) {
        return QList<SimLineRule>{chipLine(line, Action::Hold).holding(ms)};
    };
    const auto one = [](const QByteArray &line, Action action, int first = 1, int count = 1) {
        return QList<SimLineRule>{chipLine(line, action, first, count)};
    };
    // The "AT+UART4=NO" lines of the configure's relinks reach the chip
    // behind the open connection's pass-through; those of the open, the
    // main board (board 0).
    const auto uart4 = [](Action action, int first = 1, int count = -1, int board = GloveSimulator::kWirelessChip) {
        return QList<SimLineRule>{SimLineRule::atLine("AT+UART4=NO", action, first, count, board)};
    };

    // The configure: "AT+SET_CH=49", 1800 ms, a relink, "AT+ROLE=B", 1800 ms, a relink.
    const auto configure = [&](const char *name, const QList<SimLineRule> &rules, const ChipSetUp &setUp,
                               const QString &outcome, bool stored, int setLines, int roleLines) {
        QTest::newRow(name) << Flow::Configure << rules << setUp << outcome << stored << setLines << roleLines;
    };
    configure("configure: sound", {}, none, kWritten, true, 1, 1);
    configure("configure: AT+SET_CH answered at 0.9x its wait", hold("AT+SET_CH", kLineWaitMs * 9 / 10), none,
              kWritten, true, 1, 1);
    configure("configure: AT+SET_CH answered at 1.2x its wait", hold("AT+SET_CH", kLineWaitMs * 12 / 10), none,
              kWritten, true, 2, 1);
    configure("configure: AT+SET_CH answered at 2x its wait", hold("AT+SET_CH", kLineWaitMs * 2), none, kWritten, true,
              2, 1);
    configure("configure: AT+SET_CH answered at 3x its wait", hold("AT+SET_CH", kLineWaitMs * 3), none, kWritten, true,
              2, 1);
    configure("configure: AT+SET_CH answered twice", one("AT+SET_CH", Action::Twice), none, kWritten, true, 1, 1);
    configure("configure: AT+SET_CH lost, the retry's OK confirms it", one("AT+SET_CH", Action::LoseRequest), none,
              kWritten, true, 2, 1);
    configure("configure: AT+SET_CH's answer lost", one("AT+SET_CH", Action::LoseAnswer), none, kWritten, true, 2, 1);
    configure("configure: AT+SET_CH refused", {},
              [](NrfChipBoard &chip) { chip.switches.setChannelAnswer = NrfChipSwitches::LineAnswer::Error; },
              kNotWritten, false, 2, 0);
    configure("configure: AT+ROLE answered at 0.9x its wait", hold("AT+ROLE", kLineWaitMs * 9 / 10), none, kWritten,
              true, 1, 1);
    // The procedure has no retry of "AT+ROLE": an answer past its wait
    // fails the configure, though the chip took the line.
    configure("configure: AT+ROLE answered at 1.2x its wait", hold("AT+ROLE", kLineWaitMs * 12 / 10), none,
              kNotWritten, true, 1, 1);
    configure("configure: AT+ROLE answered twice", one("AT+ROLE", Action::Twice), none, kWritten, true, 1, 1);
    // Nor for a lost answer: the configure fails at the end of its wait, no later.
    configure("configure: AT+ROLE's answer lost", one("AT+ROLE", Action::LoseAnswer), none, kNotWritten, true, 1, 1);
    configure("configure: AT+ROLE refused", {},
              [](NrfChipBoard &chip) { chip.switches.setRoleAnswer = NrfChipSwitches::LineAnswer::Error; },
              kNotWritten, false, 1, 1);
    configure("configure: AT+UART4=NO never answered", uart4(Action::Ignore), none, kWritten, true, 1, 1);
    configure("configure: AT+UART4=NO, one answer lost", uart4(Action::LoseAnswer, 3, 1), none, kWritten, true, 1, 1);
    configure("configure: AT+UART4=NO answered once", uart4(Action::LoseAnswer, 2, 4), none, kWritten, true, 1, 1);
    configure("configure: AT+UART4=NO answered 1500 ms late",
              QList<SimLineRule>{uart4(Action::Hold).first().holding(1500)}, none, kWritten, true, 1, 1);
    configure("configure: AT+UART4=NO answered twice", uart4(Action::Twice), none, kWritten, true, 1, 1);
    // The relink's refusals come in the role's window, before the role's own OK.
    configure("configure: AT+UART4=NO refused 300 ms late, AT+ROLE answered 500 ms late",
              QList<SimLineRule>{uart4(Action::Hold).first().holding(300), chipLine("AT+ROLE", Action::Hold).holding(500)},
              none, kWritten, true, 1, 1);
    // The main board's OKs to the open's relink come in the channel's window,
    // before the chip's refusal.
    configure("configure: AT+SET_CH refused 300 ms late, the open's AT+UART4=NO answered 1500 ms late",
              QList<SimLineRule>{uart4(Action::Hold, 1, -1, GloveSimulator::kMainBoard).first().holding(1500),
                                 chipLine("AT+SET_CH", Action::Hold).holding(300)},
              [](NrfChipBoard &chip) { chip.switches.setChannelAnswer = NrfChipSwitches::LineAnswer::Error; },
              kNotWritten, false, 2, 0);

    // The channel write on a chip wired to its port: "AT+SET_CH=49" three
    // times; not confirmed, once more through the pass-through's relink.
    QTest::newRow("write channel: sound") << Flow::WriteChannel << QList<SimLineRule>{} << none << kSaved << true << 3
                                          << -1;
    QTest::newRow("write channel: its three copies lost, the retry's OK confirms it")
        << Flow::WriteChannel << one("AT+SET_CH", Action::LoseRequest, 1, 3) << none << kSaved << true << 6 << -1;
    QTest::newRow("write channel: the first copy's answer lost")
        << Flow::WriteChannel << one("AT+SET_CH", Action::LoseAnswer) << none << kSaved << true << 3 << -1;
    // The version read before it loses its answers: read again through the
    // pass-through, then the channel written.
    QTest::newRow("write channel: the version question's answers lost")
        << Flow::WriteChannel << one("AT+VER?", Action::LoseAnswer, 1, 2) << none << kSaved << true << 3 << -1;
    QTest::newRow("write channel: refused")
        << Flow::WriteChannel << QList<SimLineRule>{}
        << ChipSetUp([](NrfChipBoard &chip) { chip.switches.setChannelAnswer = NrfChipSwitches::LineAnswer::Error; })
        << kNotSaved << false << 6 << -1;

    // The open: the version line carries no channel, "AT+GET_CH" tells it.
    const ChipSetUp bare = [](NrfChipBoard &chip) { chip.settings.versionForm = NrfChipSettings::VersionForm::Bare; };
    const QString channel = QStringLiteral("8"); // as the chip stores it (role C: no conversion)
    QTest::newRow("open: sound") << Flow::Open << QList<SimLineRule>{} << bare << channel << true << -1 << -1;
    QTest::newRow("open: AT+UART4=NO, one answer lost")
        << Flow::Open << uart4(Action::LoseAnswer, 2, 1) << bare << channel << true << -1 << -1;
    QTest::newRow("open: AT+UART4=NO never answered")
        << Flow::Open << uart4(Action::Ignore) << bare << channel << true << -1 << -1;
    QTest::newRow("open: AT+UART4=NO answered 1500 ms late")
        << Flow::Open << QList<SimLineRule>{SimLineRule::atLine("AT+UART4=NO", Action::Hold).holding(1500)} << bare
        << channel << true << -1 << -1;
    QTest::newRow("open: AT+GET_CH answered twice")
        << Flow::Open << one("AT+GET_CH", Action::Twice, 1, -1) << bare << channel << true << -1 << -1;
    QTest::newRow("open: the version question answered twice")
        << Flow::Open << one("AT+VER?", Action::Twice, 1, -1) << bare << channel << true << -1 << -1;
    // The first try through the pass-through loses its five answers: the
    // second try asks five times more, and nothing else. (decidingLines:
    // the version lines the chip takes.)
    QTest::newRow("open: the version question's answers lost")
        << Flow::Open << one("AT+VER?", Action::LoseAnswer, 1, 5) << bare << channel << true << 10 << -1;

    // The worker's "AT+DFU" (through the glove's pass-through, the version
    // asked first with eight copies of "AT+VER?").
    const auto dfu = [&](const char *name, const QList<SimLineRule> &rules, const ChipSetUp &setUp,
                         const QString &outcome, bool done, int lines) {
        QTest::newRow(name) << Flow::Dfu << rules << setUp << outcome << done << lines << -1;
    };
    dfu("AT+DFU: sound", {}, none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU answered at 0.9x its wait", hold("AT+DFU", kDfuWaitMs * 9 / 10), none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU answered at 1.2x its wait", hold("AT+DFU", kDfuWaitMs * 12 / 10), none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU answered at 2x its wait", hold("AT+DFU", kDfuWaitMs * 2), none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU answered at 3x its wait", hold("AT+DFU", kDfuWaitMs * 3), none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU answered twice", one("AT+DFU", Action::Twice), none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU lost", one("AT+DFU", Action::LoseRequest), none, kDfuAcknowledged, true, 2);
    dfu("AT+DFU's answer lost", one("AT+DFU", Action::LoseAnswer), none, kDfuUnanswered, true, 5);
    // The chip's answers to the version question through the pass-through
    // lost: the worker looks for a boot-loader, then sends "AT+DFU" once the
    // question can no longer draw an answer.
    dfu("AT+DFU: the version question's answers lost", one("AT+VER?", Action::LoseAnswer, 1, 8), none,
        kDfuAcknowledged, true, 1);
    dfu("AT+DFU: a version copy's answer lost", one("AT+VER?", Action::LoseAnswer, 3, 1), none, kDfuAcknowledged, true,
        1);
    // The chip answers the copies one after the other, 150 ms apart; the
    // fourth's answer is lost.
    QList<SimLineRule> trickle{chipLine("AT+VER?", Action::LoseAnswer, 4, 1)};
    for (int copy = 2; copy <= 8; ++copy)
        trickle << chipLine("AT+VER?", Action::Hold, copy, 1).holding(150 * (copy - 1));
    dfu("AT+DFU: the version copies answered 150 ms apart, one answer lost", trickle, none, kDfuAcknowledged, true, 1);
    dfu("AT+DFU: the version copies answered twice", one("AT+VER?", Action::Twice, 1, -1), none, kDfuAcknowledged,
        true, 1);
    dfu("AT+DFU: the version copies answered 2 s late", QList<SimLineRule>{chipLine("AT+VER?", Action::Hold, 2, 7)
                                                                                .holding(2000)},
        none, kDfuAcknowledged, true, 1);
    // Each answer to a copy breaks off after its version line, its OK
    // following 200 ms later, those of the copies after the first 100 ms
    // later still: the worker has read the version (and dropped the other
    // version lines) when their OKs come. "AT+DFU" is never answered: the
    // OKs of the question never acknowledge it.
    dfu("AT+DFU unanswered, the version answers' OKs 200 ms after their lines",
        QList<SimLineRule>{chipLine("AT+VER?", Action::Hold, 2, 7).holding(100)},
        [](NrfChipBoard &chip) {
            chip.switches.versionPauseAt = int(chip.versionLine().size());
            chip.switches.versionPauseMs = 200;
            chip.switches.dfuNoOk = true;
        },
        kDfuUnanswered, true, 1);
    dfu("AT+DFU refused", {}, [](NrfChipBoard &chip) { chip.switches.dfuRefused = true; }, kDfuUnanswered, false, 5);
}

void TestChipAtExchanges::anAnswerDecidesOnlyItsOwnLine()
{
    QFETCH(Flow, flow);
    QFETCH(QList<SimLineRule>, rules);
    QFETCH(ChipSetUp, setUp);
    QFETCH(QString, outcome);
    QFETCH(bool, stored);
    QFETCH(int, decidingLines);
    QFETCH(int, roleLines);

    QElapsedTimer took;
    took.start();
    if (flow == Flow::WriteChannel) {
        QVERIFY(m_bench->openDirectChip(QStringLiteral("COM236"), QStringLiteral("B"), 11));
        NrfBench::chip(m_bench->direct(), setUp);
    } else {
        QVERIFY(m_bench->openGlove());
        NrfBench::chip(m_bench->glove(), [&](NrfChipBoard &chip) {
            chip.settings.role = QStringLiteral("C");
            chip.settings.channel = 8;
            setUp(chip);
        });
    }
    switch (flow) {
    case Flow::Configure:
        // The open's lines too go through the row's rules.
        setRules(m_bench->glove(), rules);
        QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
        QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
        took.restart();
        configure(outcome, stored, decidingLines, roleLines);
        break;
    case Flow::WriteChannel:
        QVERIFY(m_service->openSerial(QStringLiteral("COM236"), QStringLiteral("921600")));
        QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
        setRules(m_bench->direct(), rules);
        took.restart();
        writeChannel(outcome, stored, decidingLines);
        break;
    case Flow::Open:
        setRules(m_bench->glove(), rules);
        took.restart();
        open(outcome, decidingLines);
        break;
    case Flow::Dfu:
        setRules(m_bench->glove(), rules);
        took.restart();
        dfu(outcome, stored, decidingLines);
        break;
    }
    qInfo("row took %lld ms", took.elapsed());
    // A lost answer costs the procedure's retry and at most 10 s more (the
    // lost line may still draw its answer until then): the row takes no
    // longer than the flow with nothing lost, the retry and those 10 s.
    if (QByteArray(QTest::currentDataTag()).contains("lost")) {
        const qint64 boundMs = kSoundFlowMs.value(flow) + kLongestRetryMs + 10000;
        QVERIFY2(took.elapsed() <= boundMs,
                 qPrintable(QStringLiteral("%1 ms, more than %2 ms").arg(took.elapsed()).arg(boundMs)));
    }
}

void TestChipAtExchanges::configure(const QString &outcome, bool stored, int setChannelLines, int roleLines)
{
    GloveSimThread &glove = m_bench->glove();
    LogTimes times(*m_service);
    const qint64 originUs = SimClock::nowUs();
    const bool written = m_service->configureNrfRoleChannel(QStringLiteral("B"), 40, QString());
    const QString log = times.messages.join(QLatin1Char('\n'));
    if (!written && outcome == kWritten) {
        // A configure that failed where the row's chip answers in time: only
        // where the chip's answer to the line it failed on (the service's
        // last line) met no wait for it, whatever held the glove back.
        QString failedOn;
        qint64 txUs = -1;
        qsizetype txLine = -1;
        for (qsizetype i = times.messages.size() - 1; i >= 0 && txUs < 0; --i) {
            const QString &message = times.messages.at(i);
            if (message == QStringLiteral("TX: AT+SET_CH=49") || message == QStringLiteral("TX: AT+ROLE=B")) {
                failedOn = message.mid(4);
                txUs = times.us.at(i);
                txLine = i;
            }
        }
        QVERIFY2(txUs >= 0, qPrintable(log));
        const QList<SimLineRequest> lines = linesTaken(glove, failedOn.toLatin1(), m_logFrom);
        QVERIFY2(!lines.isEmpty(), qPrintable(log));
        const SimLineRequest &failed = lines.last();
        // The relink before the line: the "AT+UART4=NO" lines the glove read
        // after the line before it and before it.
        qint64 relinkReadUs = -1;
        for (const HostUnit &unit : glove.record().units()) {
            if (unit.kind != HostUnit::AtLine || unit.firstUs >= failed.unit.firstUs)
                continue;
            if (!unit.isAt("AT+UART4=NO"))
                relinkReadUs = -1;
            else if (relinkReadUs < 0)
                relinkReadUs = unit.firstUs;
        }
        // The service sent the relink no sooner than its line before it
        // (the configure's pause after an answer, when that line tells one).
        const qsizetype relinkLine = times.messages.lastIndexOf(QStringLiteral("AT+UART4=NO sent 5 times"), txLine);
        bool relinkLate = false;
        QString relinkText;
        if (relinkReadUs >= 0 && relinkLine > 0) {
            const bool afterAnswer = times.messages.at(relinkLine - 1).startsWith(QStringLiteral("RX: "));
            const qint64 earliestSentUs = times.us.at(relinkLine - 1) + (afterAnswer ? kPauseAfterLineUs : 0);
            // Up to the line's own answer (the refusals held with it leave
            // just before it, in the same turn of the glove).
            const qint64 untilUs = (failed.answersUs.isEmpty() ? failed.unit.lastUs
                                                                : qMax(failed.unit.lastUs, failed.answersUs.first())) +
                                   kAnswerReachUs;
            relinkLate = relinkRefusalsLate(glove, relinkReadUs, untilUs, earliestSentUs, originUs, &relinkText);
        }
        if (relinkLate) {
            // The row's premise did not hold: the relink's refusals came
            // later than the service awaits them (a held glove sent them
            // late), and one may pass for the line's answer. What holds at
            // any lateness: a refusal that came first decides the line (the
            // configure fails, saying so), nothing is sent after it, and the
            // chip holds what it took.
            qInfo("%s: the relink's refusals came late, the configure failed on %s",
                  qPrintable(relinkText), qPrintable(failedOn));
            QVERIFY2(m_service->serialStatusText() == kNotWritten,
                     qPrintable(m_service->serialStatusText() + QLatin1Char('\n') + log));
            const QStringList answered =
                times.messages.mid(txLine + 1).filter(QRegularExpression(QStringLiteral("^RX: ")));
            QVERIFY2(!answered.isEmpty() && answered.first().startsWith(QStringLiteral("RX: ERROR")), qPrintable(log));
            for (const HostUnit &unit : glove.record().units())
                QVERIFY2(unit.kind != HostUnit::AtLine || unit.firstUs <= failed.unit.firstUs,
                         qPrintable(QStringLiteral("%1 sent after the configure failed\n%2")
                                        .arg(QString::fromLatin1(unit.bytes.trimmed()), log)));
            QString held;
            QVERIFY2(chipHoldsAsExpected(glove, stored, &held), qPrintable(held + QLatin1Char('\n') + log));
            return;
        }
        const AnswerWait wait{txUs, qint64(kLineWaitMs) * 1000, failed.unit.firstUs};
        untilTheWaitCouldEnd(wait);
        QString why;
        QVERIFY2(gloveExcusesTheStep(wait, failed.answersUs, glove, originUs,
                                     QStringLiteral("the configure failed on %1").arg(failedOn), &why),
                 qPrintable(why + QLatin1Char('\n') + relinkText + QLatin1Char('\n') + log));
        return;
    }
    if (written && outcome == kNotWritten) {
        // Written though the chip refused the channel: only where the
        // glove's record shows that an "OK" which can no longer have been
        // awaited came first: the main board's to the open's relink, left
        // past that relink's reach (from the earliest the service can have
        // sent it) and before the chip's refusal. What holds at any
        // lateness: the chip stored nothing it refused.
        QString why;
        QVERIFY2(lateOkPassedForTheChannel(glove, originUs, &why), qPrintable(why + QLatin1Char('\n') + log));
        qInfo("%s: the configure took it for the channel's answer", qPrintable(why));
        int channel = 0;
        NrfBench::chip(glove, [&](NrfChipBoard &chip) { channel = chip.settings.channel; });
        QVERIFY2(channel != 49, qPrintable(log));
        return;
    }
    QCOMPARE(written, outcome == kWritten);
    QVERIFY2(m_service->serialStatusText() == outcome, qPrintable(m_service->serialStatusText() + QLatin1Char('\n') + log));
    QString held;
    QVERIFY2(chipHoldsAsExpected(glove, stored, &held), qPrintable(held + QLatin1Char('\n') + log));

    // No more copies than the losses explain: each copy beyond those the row
    // needs went out only after the chip's answer to the one before met no
    // wait for it.
    const QList<SimLineRequest> setLines = linesTaken(glove, "AT+SET_CH=49", m_logFrom);
    QVERIFY2(setLines.size() >= setChannelLines, qPrintable(log));
    QString why;
    if (setLines.size() > setChannelLines)
        QVERIFY2(copiesExcused(setLines, loggedUs(times, QStringLiteral("TX: AT+SET_CH=49"), 0), kLineWaitMs, glove,
                               originUs, &why),
                 qPrintable(why + QLatin1Char('\n') + log));
    const QList<SimLineRequest> roles = linesTaken(glove, "AT+ROLE=B", m_logFrom);
    if (roleLines >= 0)
        QVERIFY2(roles.size() == roleLines, qPrintable(log));
    // A line refused is sent nothing after it but the procedure's retry.
    if (outcome == kNotWritten && roles.isEmpty())
        QVERIFY2(!log.contains(QStringLiteral("TX: AT+ROLE")), qPrintable(log));
}

void TestChipAtExchanges::writeChannel(const QString &outcome, bool stored, int setChannelLines)
{
    GloveSimThread &chipPort = m_bench->direct();
    LogTimes times(*m_service);
    const bool saved = m_service->writeQ9RfChannel(40);
    const QString log = times.messages.join(QLatin1Char('\n'));
    QCOMPARE(saved, outcome == kSaved);
    QVERIFY2(m_service->serialStatusText() == outcome, qPrintable(m_service->serialStatusText() + QLatin1Char('\n') + log));
    int channel = 0;
    NrfBench::chip(chipPort, [&](NrfChipBoard &chip) { channel = chip.settings.channel; });
    QCOMPARE(channel == 49, stored);
    // Three copies an exchange; a second exchange only where the first was
    // not confirmed.
    const QList<SimLineRequest> setLines = linesTaken(chipPort, "AT+SET_CH=49", m_logFrom);
    QVERIFY2(setLines.size() == setChannelLines, qPrintable(log));
}

void TestChipAtExchanges::open(const QString &outcome, int versionLines)
{
    LogTimes times(*m_service);
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    const QString log = times.messages.join(QLatin1Char('\n'));
    // The version lines the chip took: the tries the losses take, nothing more.
    if (versionLines >= 0) {
        const QList<SimLineRequest> asked = linesTaken(m_bench->glove(), "AT+VER?", m_logFrom);
        QVERIFY2(asked.size() == versionLines, qPrintable(QString::number(asked.size()) + QLatin1Char('\n') + log));
    }
    QVERIFY2(m_service->statusText() == QStringLiteral("Version query succeeded"), qPrintable(log));
    QCOMPARE(m_service->versionText(), QStringLiteral("Q9RF 1.3.0"));
    QVERIFY2(m_service->q9RfChannelText() == outcome, qPrintable(log));
    QVERIFY2(times.messages.contains(QStringLiteral("nRF channel: %1").arg(outcome)), qPrintable(log));
}

void TestChipAtExchanges::dfu(const QString &outcome, bool stored, int dfuLines)
{
    GloveSimThread &glove = m_bench->glove();
    const QByteArray image = NrfBench::image(64, 5);
    const QString path = m_bench->writeFile(QStringLiteral("app.bin"), image);
    const NrfWorkerRun run =
        runNrfWorker(m_bench->config(path), kRunBoundMs, [&](Nrf52840SerialUpgradeWorker &worker, const QString &status) {
            // A chip that refuses "AT+DFU" stays in its application: the
            // recovery loop would seek its boot-loader for minutes.
            if (!stored && status == kRecoveryLoop)
                worker.cancel();
        });
    QVERIFY2(!run.timedOut, qPrintable(run.timedDump()));
    QVERIFY2(run.success == stored, qPrintable(run.timedDump()));
    // An upgrade that took an "OK" as the acknowledgement of an "AT+DFU"
    // the row's chip leaves unacknowledged: only where the glove's record
    // shows the row's premise did not hold, an "OK" that can pass for the
    // acknowledgement having come after all (okAfterAll). What holds at any
    // lateness: the acknowledgement came no sooner than that "OK" left, and
    // the upgrade ends as the chip's state says (checked above).
    const int acknowledged = run.indexOf(kDfuAcknowledged);
    if (outcome == kDfuUnanswered && stored && acknowledged >= 0) {
        qint64 okUs = -1;
        const QString why = okAfterAll(glove, m_logFrom, run.statusUs(acknowledged), run.startedUs, &okUs);
        if (why.isEmpty()) {
            for (const QString &line : textLinesSent(glove, run.startedUs).split(QLatin1Char('\n')))
                qInfo("%s", qPrintable(line));
        }
        QVERIFY2(!why.isEmpty(), qPrintable(run.timedDump()));
        qInfo("%s: \"%s\"", qPrintable(why), qPrintable(kDfuAcknowledged));
        QVERIFY2(run.statusUs(acknowledged) + 20 * 1000 >= okUs,
                 qPrintable(QStringLiteral("acknowledged before the OK left: %1\n%2").arg(why, run.timedDump())));
        return;
    }
    QVERIFY2(run.has(outcome), qPrintable(run.timedDump()));
    QVERIFY2(!(outcome == kDfuUnanswered && run.has(kDfuAcknowledged)), qPrintable(run.timedDump()));

    // Each "AT+DFU" asked again after a window no OK met (the chip's record).
    QString why;
    QVERIFY2(dfuRequestsExcused(run, glove, &why), qPrintable(why));
    // The copies of "AT+DFU" are one request: none goes out once an OK to
    // one before it has reached the worker (it left the glove long enough
    // before the worker's line for the copy).
    const QList<qint64> oksUs = bareOksSentUs(glove);
    const qint64 firstDfuUs = [&] {
        const QList<SimLineRequest> lines = linesTaken(glove, "AT+DFU", m_logFrom);
        return lines.isEmpty() ? qint64(-1) : lines.first().unit.firstUs;
    }();
    for (int i = 0; i < run.statuses.size(); ++i) {
        const QString &line = run.statuses.at(i);
        if (!line.startsWith(QStringLiteral("AT+DFU attempt ")) || line == QStringLiteral("AT+DFU attempt 1/5"))
            continue;
        const qint64 okUs = firstAnswerSince(firstDfuUs, oksUs);
        QVERIFY2(okUs < 0 || okUs > run.statusUs(i) - kAnswerReachUs - 20 * 1000,
                 qPrintable(QStringLiteral("\"%1\" though the chip's OK left at %2 ms\n%3")
                                .arg(line)
                                .arg((okUs - run.startedUs) / 1000)
                                .arg(run.timedDump())));
    }
    // "AT+DFU" lines the chip's line took before the boot-loader's first sync.
    int taken = 0;
    for (const HostUnit &unit : glove.record().units()) {
        if (taken > 0 && unit.kind == HostUnit::Frame && !unit.hostMarker && unit.command == 33)
            break;
        taken += unit.isAt("AT+DFU") ? 1 : 0;
    }
    QVERIFY2(taken >= dfuLines, qPrintable(QString::number(taken) + QLatin1Char('\n') + run.timedDump()));
}

// The relink before "AT+ROLE" draws no answer to its "AT+UART4=NO" lines:
// the role waits until they can no longer draw one (2 s after them), longer
// than its own wait of 800 ms. The configure runs on the window's thread:
// meanwhile the window's events go on, past the role's own wait the
// person's input too (the connection's status says what the service waits
// for), and an operation asked for meanwhile is not taken. The settle is
// timed by the service's own lines (it logs the role's line just before it
// settles, and the relink just after it sent it), not by when the glove,
// held now and then, read the lines.
void TestChipAtExchanges::aLongSettleServesTheWindow()
{
    QVERIFY(m_bench->openGlove());
    GloveSimThread &glove = m_bench->glove();
    QVERIFY(m_service->openSerial(QStringLiteral("COM29"), QStringLiteral("921600")));
    QCOMPARE(m_service->statusText(), QStringLiteral("Version query succeeded"));
    setRules(glove, {SimLineRule::atLine("AT+UART4=NO", Action::Ignore, 1, -1, GloveSimulator::kWirelessChip)});

    const QString waiting = QStringLiteral("Waiting for the chip's answers to earlier lines");
    QList<qint64> ticksUs;
    qint64 waitingShownUs = -1;
    bool asked = false;
    bool askedTaken = true;
    QString askedStatus;
    QTimer ticks;
    ticks.setInterval(20);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        ticksUs << SimClock::nowUs();
        // Once the service says it waits, a click on the page's read.
        if (!asked && m_service->serialStatusText() == waiting) {
            asked = true;
            waitingShownUs = SimClock::nowUs();
            askedTaken = m_service->readQ9RfChannel();
            askedStatus = m_service->serialStatusText();
        }
    });
    LogTimes times(*m_service);
    ticks.start();
    const bool written = m_service->configureNrfRoleChannel(QStringLiteral("B"), 40, QString());
    ticks.stop();
    const QString log = times.messages.join(QLatin1Char('\n'));
    QVERIFY2(written, qPrintable(log));
    QCOMPARE(m_service->serialStatusText(), kWritten);

    // The service's lines: the channel's answer, the relink after the pause
    // that follows it, and the role's line, after which it settles.
    const qsizetype roleLine = times.messages.indexOf(QStringLiteral("TX: AT+ROLE=B"));
    const qsizetype relinkLine = times.messages.lastIndexOf(QStringLiteral("AT+UART4=NO sent 5 times"), roleLine);
    QVERIFY2(roleLine > 0 && relinkLine > 0 && times.messages.at(relinkLine - 1).startsWith(QStringLiteral("RX: ")),
             qPrintable(log));
    // The relink went out no sooner than the pause after the channel's
    // answer and no later than its line; the settle began at the role's line.
    const qint64 relinkFromUs = times.us.at(relinkLine - 1) + kPauseAfterLineUs;
    const qint64 relinkToUs = times.us.at(relinkLine);
    const qint64 settleFromUs = times.us.at(roleLine);

    // The role went out (the glove read it no sooner) only once the relink's
    // lines could draw no answer.
    const QList<SimLineRequest> uart4 = linesTaken(glove, "AT+UART4=NO", m_logFrom);
    const QList<SimLineRequest> roles = linesTaken(glove, "AT+ROLE=B", m_logFrom);
    QVERIFY2(uart4.size() >= 5 && roles.size() == 1, qPrintable(QString::number(uart4.size())));
    const qint64 roleUs = roles.first().unit.firstUs;
    const qint64 reachUs = qint64(OpenRequests::kLeastReachMs) * 1000;
    QVERIFY2(roleUs >= relinkFromUs + reachUs,
             qPrintable(QStringLiteral("the role read %1 ms after the relink went out at the earliest")
                            .arg((roleUs - relinkFromUs) / 1000)));

    // Meanwhile the window's events went on: no gap between ticks longer
    // than a few turns, from the settle's start until it can have ended
    // (the relink's reach, or the glove's read of the role, if sooner).
    const qint64 fromUs = settleFromUs;
    const qint64 toUs = qMin(roleUs, relinkToUs + reachUs) - 50 * 1000;
    QVERIFY2(toUs - fromUs >= 1000 * 1000, qPrintable(QStringLiteral("a settle of %1 ms").arg((toUs - fromUs) / 1000)));
    QList<qint64> edges{fromUs};
    for (const qint64 us : std::as_const(ticksUs)) {
        if (us > fromUs && us < toUs)
            edges << us;
    }
    edges << toUs;
    qint64 longestGapUs = 0;
    qint64 gapAtUs = fromUs;
    for (qsizetype i = 1; i < edges.size(); ++i) {
        if (edges.at(i) - edges.at(i - 1) > longestGapUs) {
            longestGapUs = edges.at(i) - edges.at(i - 1);
            gapAtUs = edges.at(i - 1);
        }
    }
    QVERIFY2(longestGapUs < 250 * 1000,
             qPrintable(QStringLiteral("the window's events waited %1 ms from %2 ms into the settle of %3 ms; "
                                       "the glove %4\n%5")
                            .arg(longestGapUs / 1000)
                            .arg((gapAtUs - fromUs) / 1000)
                            .arg((toUs - fromUs) / 1000)
                            .arg(holdsText(glove.holdsBetween(fromUs, roleUs), fromUs), log)));
    // Past the role's own wait the service said what it waited for, and took
    // no other operation.
    QVERIFY2(asked, "the service never said it waited for the chip's answers");
    QVERIFY2(waitingShownUs >= settleFromUs + 800 * 1000 && waitingShownUs < roleUs,
             qPrintable(QStringLiteral("said %1 ms into the settle").arg((waitingShownUs - settleFromUs) / 1000)));
    QVERIFY(!askedTaken);
    QCOMPARE(askedStatus, waiting);
}

QTEST_MAIN(TestChipAtExchanges)
#include "test_chip_at_exchanges.moc"
