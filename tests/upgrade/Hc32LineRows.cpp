#include "tests/upgrade/Hc32LineRows.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/Hc32BootLoader.h"
#include "tests/common/LateAnswers.h"

#include <QtTest>

#include <algorithm>
#include <utility>

namespace {

constexpr int kGetSync = 33;
constexpr int kErase = 35;
constexpr int kProgram = 39;
constexpr int kCrcQuery = 41;
constexpr int kCommit = 48;
constexpr int kEnterBootLoader = 35003;
constexpr int kPassthroughSelect = 35000;
constexpr int kSyncWaitMs = 1000;        // the worker's wait for a GetSync's answer
constexpr int kUnawaitedLateMs = 1500;   // a board's late answer to what awaits none
constexpr int kUnawaitedSoonMs = 100;    // and one a little late
constexpr qint64 kUnawaitedQuietUs = 250 * 1000; // the worker reads until nothing came for this long
constexpr int kSlowEraseHeldMs = 3400;   // with the board's own 100 ms: answered after 3.5 s
constexpr quint32 kRefused = 17;

using Action = SimLineRule::Action;

void addRow(const QString &name, const Hc32LineCase &lineCase, bool soundToo = true)
{
    if (soundToo)
        QTest::newRow(qPrintable(name + QStringLiteral(", sound"))) << lineCase;
    Hc32LineCase refused = lineCase;
    refused.eraseRefused = true;
    QTest::newRow(qPrintable(name + QStringLiteral(", every erase refused"))) << refused;
}

Hc32LineCase syncRule(const SimLineRule &rule)
{
    Hc32LineCase lineCase;
    lineCase.rules << rule;
    return lineCase;
}

// The erase's entries in the glove's line log, in order.
QList<SimLineRequest> erasesLogged(GloveSimThread &glove, int board)
{
    QList<SimLineRequest> erases;
    for (const SimLineRequest &request : glove.record().lineRequests()) {
        if (request.unit.isCommand(kErase) && request.unit.target == board)
            erases << request;
    }
    return erases;
}

} // namespace

void addHc32LineRows(int board)
{
    QTest::addColumn<Hc32LineCase>("lineCase");
    const auto held = [board](int ms) {
        return syncRule(SimLineRule::frame(kGetSync, Action::Hold, 1, -1, board).holding(ms));
    };
    const std::pair<const char *, int> lateness[] = {{"0.9", 9}, {"1.2", 12}, {"2", 20}, {"3", 30}};
    for (const auto &[times, tenths] : lateness)
        addRow(QStringLiteral("every GetSync answered %1 times its wait late").arg(QLatin1String(times)),
               held(kSyncWaitMs * tenths / 10));
    // Found answered so late: with every erase refused the run must fail too.
    addRow(QStringLiteral("every GetSync answered 4 s late"), held(4000), false);
    addRow(QStringLiteral("every GetSync answered 20 s late"), held(20000), false);
    addRow(QStringLiteral("every GetSync answered twice, 300 ms apart"),
           syncRule(SimLineRule::frame(kGetSync, Action::Twice, 1, -1, board).repeatingAfter(300)));
    addRow(QStringLiteral("the first two GetSyncs ignored (boot-loader still starting)"),
           syncRule(SimLineRule::frame(kGetSync, Action::Ignore, 1, 2, board)));
    addRow(QStringLiteral("the first GetSync lost on the line"),
           syncRule(SimLineRule::frame(kGetSync, Action::LoseRequest, 1, 1, board)));
    addRow(QStringLiteral("the first GetSync's answer lost"),
           syncRule(SimLineRule::frame(kGetSync, Action::LoseAnswer, 1, 1, board)));

    Hc32LineCase answered;
    answered.answersUnawaited = true;
    addRow(QStringLiteral("what awaits no answer answered at once"), answered);
    Hc32LineCase late = answered;
    late.rules << SimLineRule::frame(kEnterBootLoader, Action::Hold).holding(kUnawaitedLateMs)
               << SimLineRule::frame(kPassthroughSelect, Action::Hold).holding(kUnawaitedLateMs);
    addRow(QStringLiteral("what awaits no answer answered %1 ms late").arg(kUnawaitedLateMs), late);
    addRow(QStringLiteral("what awaits no answer never answered"), Hc32LineCase());
    // Answered a little late while the boot-loader ignores its first GetSync:
    // the late answers to the enter frames come within the first GetSync's wait.
    Hc32LineCase starting = answered;
    starting.rules << SimLineRule::frame(kEnterBootLoader, Action::Hold).holding(kUnawaitedSoonMs)
                   << SimLineRule::frame(kPassthroughSelect, Action::Hold).holding(kUnawaitedSoonMs)
                   << SimLineRule::frame(kGetSync, Action::Ignore, 1, 1, board);
    addRow(QStringLiteral("what awaits no answer answered %1 ms late, the first GetSync ignored").arg(kUnawaitedSoonMs),
           starting);
}

void addHc32SlowEraseRows(int board)
{
    QTest::addColumn<Hc32LineCase>("lineCase");
    Hc32LineCase slow;
    slow.eraseHeldMs = kSlowEraseHeldMs;
    QTest::newRow("the erase answered after 3.5 s") << slow;
    Hc32LineCase twice = slow;
    twice.rules << SimLineRule::frame(kGetSync, Action::Twice, 1, -1, board).repeatingAfter(300);
    QTest::newRow("the erase answered after 3.5 s, every GetSync answered twice") << twice;
}

void applyHc32LineCase(GloveSimThread &glove, int board, const Hc32LineCase &lineCase)
{
    glove.call([&](GloveSimulator &sim) {
        QList<SimLineRule> rules = lineCase.rules;
        // The erases: held when the row says so, logged in any case.
        rules << SimLineRule::frame(kErase, Action::Hold, 1, lineCase.eraseHeldMs > 0 ? -1 : 0, board)
                     .holding(lineCase.eraseHeldMs);
        // The frames awaiting no answer, logged (with the answers a board gives them).
        rules << SimLineRule::frame(kEnterBootLoader, Action::Hold, 1, 0)
              << SimLineRule::frame(kPassthroughSelect, Action::Hold, 1, 0);
        // And every GetSync, with its answers.
        rules << SimLineRule::frame(kGetSync, Action::Hold, 1, 0, board);
        sim.setLineRules(rules);
        for (int id : GloveSimulator::boardIds()) {
            if (Hc32BootLoaderBoard *loader = hc32BootLoader(sim, id)) {
                loader->switches.answersUnawaitedLines = lineCase.answersUnawaited;
                if (id == board && lineCase.eraseRefused)
                    loader->switches.eraseResult = kRefused;
            }
        }
    });
}

bool hc32RecordAsExpected(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, QString *why)
{
    const QList<SimLineRequest> erases = erasesLogged(glove, board);
    QList<SimWire::HostUnit> after; // what must follow an accepted erase
    for (const SimWire::HostUnit &unit : glove.record().units()) {
        if (unit.target == board
            && (unit.isCommand(kProgram) || unit.isCommand(kCrcQuery) || unit.isCommand(kCommit)))
            after << unit;
    }
    const auto name = [](const SimWire::HostUnit &unit) {
        return unit.command == kProgram    ? QStringLiteral("a program packet")
               : unit.command == kCrcQuery ? QStringLiteral("a CRC query")
                                           : QStringLiteral("the commit");
    };
    if (lineCase.eraseRefused) {
        if (erases.size() != 3) {
            *why = QStringLiteral("the board heard %1 erases, not the three attempts'").arg(erases.size());
            return false;
        }
        if (!after.isEmpty()) {
            *why = QStringLiteral("%1 reached the board though it refused every erase").arg(name(after.first()));
            return false;
        }
        return true;
    }
    if (erases.size() != 1 || erases.first().answersUs.isEmpty()) {
        *why = QStringLiteral("the board heard %1 erases (one, answered, expected)").arg(erases.size());
        return false;
    }
    const qint64 answeredUs = erases.first().answersUs.first();
    for (const SimWire::HostUnit &unit : after) {
        if (unit.firstUs <= answeredUs) {
            *why = QStringLiteral("%1 reached the board %2 ms before the erase's answer left it")
                       .arg(name(unit))
                       .arg((answeredUs - unit.firstUs) / 1000);
            return false;
        }
    }
    const int commits = int(std::count_if(after.cbegin(), after.cend(),
                                          [](const SimWire::HostUnit &unit) { return unit.command == kCommit; }));
    if (commits != 1) {
        *why = QStringLiteral("the board heard %1 commits, not one").arg(commits);
        return false;
    }
    return true;
}

bool syncDecidedByGetSync(GloveSimThread &glove, int board, const QStringList &lines, const QList<qint64> &linesUs,
                          QString *why)
{
    const int at = int(lines.indexOf(QStringLiteral("BootLoader sync succeeded")));
    if (at < 0) {
        *why = QStringLiteral("the sync never succeeded");
        return false;
    }
    // The line's time is kept in whole milliseconds.
    const qint64 decidedUs = linesUs.value(at) + 1000;
    const QList<SimLineRequest> logged = glove.record().lineRequests();
    for (const SimLineRequest &request : logged) {
        if (request.unit.isCommand(kGetSync) && request.unit.target == board && !request.answersUs.isEmpty()
            && request.answersUs.first() < decidedUs)
            return true;
    }
    // No GetSync had been answered: an answer to a frame awaiting none
    // decided it. That is excused only where it left the glove too late for
    // the worker's read until quiet after the round's last enter frame.
    qint64 firstEnterUs = -1;
    qint64 lastEnterUs = -1;
    for (const SimWire::HostUnit &unit : glove.record().units()) {
        if (unit.firstUs >= decidedUs)
            break;
        if (unit.isCommand(kEnterBootLoader) && unit.target == board) {
            if (lastEnterUs < 0 || unit.firstUs > lastEnterUs + 500 * 1000)
                firstEnterUs = unit.firstUs; // a new round's
            lastEnterUs = unit.lastUs;
        }
    }
    qint64 earliestLateUs = -1;
    for (const SimLineRequest &request : logged) {
        if (!request.unit.isCommand(kEnterBootLoader) && !request.unit.isCommand(kPassthroughSelect))
            continue;
        for (const qint64 us : request.answersUs) {
            if (us >= firstEnterUs && us < decidedUs && (earliestLateUs < 0 || us < earliestLateUs))
                earliestLateUs = us;
        }
    }
    if (earliestLateUs >= 0 && earliestLateUs >= lastEnterUs + kUnawaitedQuietUs - kAnswerReachUs)
        return true;
    *why = QStringLiteral("the sync succeeded %1 ms after the round's last enter frame, before any GetSync was "
                          "answered, on an answer to a frame awaiting none that left the glove %2 ms after it")
               .arg((decidedUs - lastEnterUs) / 1000)
               .arg(earliestLateUs < 0 ? -1 : (earliestLateUs - lastEnterUs) / 1000);
    return false;
}
