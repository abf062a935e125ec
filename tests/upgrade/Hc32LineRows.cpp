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
constexpr qint64 kUnawaitedQuietUs = 150 * 1000; // the worker reads until nothing came for this long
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

// The entries of one request kind in the glove's line log, in order.
QList<SimLineRequest> logged(GloveSimThread &glove, int board, int command)
{
    QList<SimLineRequest> requests;
    for (const SimLineRequest &request : glove.record().lineRequests()) {
        if (request.unit.isCommand(command) && request.unit.target == board)
            requests << request;
    }
    return requests;
}

QList<SimLineRequest> erasesLogged(GloveSimThread &glove, int board)
{
    return logged(glove, board, kErase);
}

// How soon after an answer its request can no longer draw one (a repeat).
constexpr qint64 kRepeatWithinUs = 500 * 1000;

// A GetSync answered twice whose repeat left the glove so long after its
// first answer (the glove held between them) that it can have come past the
// 500 ms a repeat is awaited: the program can take it for the next step's
// answer, nothing tells it apart. *told says when it left.
bool getSyncRepeatLeftPastItsWindow(GloveSimThread &glove, int board, QString *told)
{
    for (const SimLineRequest &request : glove.record().lineRequests()) {
        if (!request.unit.isCommand(kGetSync) || request.unit.target != board || request.answersUs.size() < 2)
            continue;
        const qint64 apartUs = request.answersUs.at(1) - request.answersUs.at(0);
        if (apartUs >= kRepeatWithinUs - kAnswerReachUs) {
            *told = QStringLiteral("a GetSync's repeat left the glove %1 ms after its first answer: it can have "
                                   "come past the 500 ms a repeat is awaited")
                        .arg(apartUs / 1000);
            return true;
        }
    }
    return false;
}

// The procedure's waits of the steps whose answers a row loses (ms).
constexpr qint64 kSyncWaitPartMs = 1000;
constexpr qint64 kEraseWaitPartMs = 2000 + 45000; // the erase's least time, then its wait
constexpr qint64 kPacketWaitPartMs = 2000;
constexpr qint64 kCrcWaitPartMs = 2000;
constexpr qint64 kCommitWaitPartMs = 60000;
constexpr qint64 kEraseLeastPartMs = 2000; // an erase is given this long before its answer is taken
constexpr qint64 kAfterErasePartMs = 300;  // the pause after an accepted erase
constexpr int kCrcQueries = 10;
constexpr int kAttemptsAfterCommit = 2;
// The first erase's answer held back on the line: with the board's own
// 100 ms it comes 2 s past the erase's whole wait, within its reach (55 s).
constexpr int kEraseLateHeldMs = int(kEraseWaitPartMs) + 2000 - 100;
// How much later than the program could send it a request may reach the
// glove's record: a hold of the glove (600 ms at the longest), the bytes'
// way, and a busy machine.
constexpr qint64 kReadLaterUs = 1500 * 1000;
// How much sooner than the program's wait allows a request may seem to
// follow the one before it on the glove's record: the one before read late
// by a hold of the glove (600 ms at the longest), and the bytes' way.
constexpr qint64 kReadLateUs = 1000 * 1000;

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

void addHc32LostAnswerRows(const QString &slice)
{
    QTest::addColumn<Hc32LineCase>("lineCase");
    struct Row
    {
        const char *key;
        const char *name;
        int lost;
    };
    const Row rows[] = {
        {"erase", "the first erase's answer lost", Hc32LineCase::EraseLost},
        {"packet", "the first program packet's answer lost", Hc32LineCase::PacketLost},
        {"crc", "every answer of the first CRC check lost", Hc32LineCase::CrcLost},
        {"commit", "the commit's answer lost, the board committed and restarted", Hc32LineCase::CommitLost},
        {"sync+erase", "the first GetSync's and the first erase's answers lost",
         Hc32LineCase::SyncLost | Hc32LineCase::EraseLost},
        {"erase+crc", "the first erase's and the first CRC check's answers lost",
         Hc32LineCase::EraseLost | Hc32LineCase::CrcLost},
        {"erase-late", "the first erase answered 2 s past its wait", Hc32LineCase::EraseLate},
    };
    const QStringList keys = slice.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const Row &row : rows) {
        if (!keys.isEmpty() && !keys.contains(QLatin1String(row.key)))
            continue;
        Hc32LineCase lineCase;
        lineCase.lost = row.lost;
        QTest::newRow(row.name) << lineCase;
    }
}

void applyHc32LineCase(GloveSimThread &glove, int board, const Hc32LineCase &lineCase)
{
    glove.call([&](GloveSimulator &sim) {
        // The lost answers first: the first rule that picks a request rules it.
        QList<SimLineRule> rules;
        const auto lose = [&](int flag, int command, int count) {
            if (lineCase.lost & flag)
                rules << SimLineRule::frame(command, Action::LoseAnswer, 1, count, board);
        };
        lose(Hc32LineCase::SyncLost, kGetSync, 1);
        lose(Hc32LineCase::EraseLost, kErase, 1);
        lose(Hc32LineCase::PacketLost, kProgram, 1);
        lose(Hc32LineCase::CrcLost, kCrcQuery, kCrcQueries);
        lose(Hc32LineCase::CommitLost, kCommit, 1);
        if (lineCase.lost & Hc32LineCase::EraseLate)
            rules << SimLineRule::frame(kErase, Action::Hold, 1, 1, board).holding(kEraseLateHeldMs);
        rules << lineCase.rules;
        // The erases: held when the row says so, logged in any case.
        rules << SimLineRule::frame(kErase, Action::Hold, 1, lineCase.eraseHeldMs > 0 ? -1 : 0, board)
                     .holding(lineCase.eraseHeldMs);
        // The frames awaiting no answer, logged (with the answers a board gives them).
        rules << SimLineRule::frame(kEnterBootLoader, Action::Hold, 1, 0)
              << SimLineRule::frame(kPassthroughSelect, Action::Hold, 1, 0);
        // And every GetSync, program packet, CRC query and commit, with its answers.
        rules << SimLineRule::frame(kGetSync, Action::Hold, 1, 0, board)
              << SimLineRule::frame(kProgram, Action::Hold, 1, 0, board)
              << SimLineRule::frame(kCrcQuery, Action::Hold, 1, 0, board)
              << SimLineRule::frame(kCommit, Action::Hold, 1, 0, board);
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
    if (erases.size() != 1) {
        *why = QStringLiteral("the board heard %1 erases (one, answered, expected)").arg(erases.size());
        return false;
    }
    // Nothing the erase must precede before its answer; unless an answer
    // no request could still draw came after the erase went out (a GetSync's
    // repeat the glove, held, wrote past the 500 ms a repeat is awaited):
    // then the program can have taken it for the erase's, the board may have
    // committed and restarted before its own answer left (it never does),
    // and what holds at any lateness is one erase and one commit of a run
    // that ends upgraded.
    QString pastWindow;
    const bool takenEarly = getSyncRepeatLeftPastItsWindow(glove, board, &pastWindow);
    if (takenEarly) {
        qInfo("%s", qPrintable(pastWindow));
    } else {
        if (erases.first().answersUs.isEmpty()) {
            *why = QStringLiteral("the board never answered its erase, and no answer could pass for it");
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
    // When the answers left the glove (a held glove writes them late, and
    // logs them as it writes them).
    qint64 earliestLateUs = -1;
    for (const SimLineRequest &request : logged) {
        if (!request.unit.isCommand(kEnterBootLoader) && !request.unit.isCommand(kPassthroughSelect))
            continue;
        for (const qint64 us : request.answersUs) {
            if (us >= firstEnterUs && us < decidedUs && (earliestLateUs < 0 || us < earliestLateUs))
                earliestLateUs = us;
        }
    }
    // The glove reads the last enter frame late when it is held: the read
    // until quiet began no later than the glove read it, and had ended when
    // the worker said it tries GetSync (that line's time, in whole ms).
    qint64 quietEndedUs = lastEnterUs + kUnawaitedQuietUs;
    for (int i = at - 1; i >= 0; --i) {
        if (lines.at(i).startsWith(QStringLiteral("BootLoader sync round"))
            && lines.at(i).contains(QStringLiteral(": try GetSync up to"))) {
            quietEndedUs = qMin(quietEndedUs, linesUs.value(i) + 1000);
            break;
        }
    }
    if (earliestLateUs >= 0 && earliestLateUs >= quietEndedUs - kAnswerReachUs)
        return true;
    *why = QStringLiteral("the sync succeeded %1 ms after the glove read the round's last enter frame, before any "
                          "GetSync was answered, on an answer to a frame awaiting none that left the glove %2 ms "
                          "after it, %3 ms after the worker's read until quiet can have ended")
               .arg((decidedUs - lastEnterUs) / 1000)
               .arg(earliestLateUs < 0 ? -1 : (earliestLateUs - lastEnterUs) / 1000)
               .arg(earliestLateUs < 0 ? -1 : (earliestLateUs - quietEndedUs) / 1000);
    return false;
}

bool hc32LostRecordAsExpected(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, int imagePackets,
                              QString *why)
{
    const QList<SimLineRequest> erases = logged(glove, board, kErase);
    const QList<SimLineRequest> packets = logged(glove, board, kProgram);
    const QList<SimLineRequest> queries = logged(glove, board, kCrcQuery);
    const QList<SimLineRequest> commits = logged(glove, board, kCommit);
    const auto ms = [](qint64 us) { return QString::number(us / 1000); };
    if (commits.size() != 1) {
        *why = QStringLiteral("the board took %1 commits, not one").arg(commits.size());
        return false;
    }
    const SimLineRequest &commit = commits.first();
    if (lineCase.lost & Hc32LineCase::CommitLost) {
        // It committed and restarted: nothing of an upgrade follows.
        for (const QList<SimLineRequest> *kind : {&packets, &queries}) {
            for (const SimLineRequest &request : *kind) {
                if (request.unit.firstUs > commit.unit.firstUs) {
                    *why = QStringLiteral("command %1 reached the board %2 ms after its commit")
                               .arg(request.unit.command)
                               .arg(ms(request.unit.firstUs - commit.unit.firstUs));
                    return false;
                }
            }
        }
        return true;
    }

    const bool crcLost = lineCase.lost & Hc32LineCase::CrcLost;
    const int attempts = crcLost ? 2 : 1;
    const bool eraseRetried = lineCase.lost & (Hc32LineCase::EraseLost | Hc32LineCase::EraseLate);
    const int expectedErases = attempts + (eraseRetried ? 1 : 0);
    const int expectedPackets = attempts * imagePackets + ((lineCase.lost & Hc32LineCase::PacketLost) ? 1 : 0);
    if (erases.size() != expectedErases || packets.size() != expectedPackets
        || queries.size() != attempts * kCrcQueries) {
        *why = QStringLiteral("the board took %1 erases, %2 program packets and %3 CRC queries; the procedure's retry "
                              "makes %4, %5 and %6")
                   .arg(erases.size())
                   .arg(packets.size())
                   .arg(queries.size())
                   .arg(expectedErases)
                   .arg(expectedPackets)
                   .arg(attempts * kCrcQueries);
        return false;
    }
    // Each retry comes only once the lost answer's wait has passed.
    const auto notSooner = [&](const SimLineRequest &lost, const SimLineRequest &retry, qint64 waitMs,
                               const QString &what) {
        const qint64 gapUs = retry.unit.firstUs - lost.unit.firstUs;
        if (gapUs >= waitMs * 1000 - kReadLateUs)
            return true;
        *why = QStringLiteral("%1 went again %2 ms after it, within its wait of %3 ms").arg(what, ms(gapUs)).arg(waitMs);
        return false;
    };
    if ((lineCase.lost & Hc32LineCase::EraseLost)
        && (erases.first().fate != SimLineRequest::Fate::AnswerLost
            || !notSooner(erases.at(0), erases.at(1), kEraseWaitPartMs, QStringLiteral("the erase")))) {
        if (why->isEmpty())
            *why = QStringLiteral("the first erase's answer was not the one lost");
        return false;
    }
    if (lineCase.lost & Hc32LineCase::EraseLate) {
        // Its answer came past the wait: the retry, once that answer has come.
        const SimLineRequest &late = erases.at(0);
        if (late.answersUs.isEmpty()
            || !notSooner(late, erases.at(1), kEraseWaitPartMs, QStringLiteral("the erase")))
            return false;
        const qint64 afterUs = erases.at(1).unit.firstUs - late.answersUs.first();
        if (afterUs > kRepeatWithinUs + kReadLaterUs) {
            *why = QStringLiteral("the retry erase reached the board %1 ms after the first one's late answer left it")
                       .arg(ms(afterUs));
            return false;
        }
    }
    if (lineCase.lost & Hc32LineCase::PacketLost) {
        if (packets.at(1).unit.bytes != packets.at(0).unit.bytes) {
            *why = QStringLiteral("the packet after the one whose answer was lost is another");
            return false;
        }
        if (!notSooner(packets.at(0), packets.at(1), kPacketWaitPartMs, QStringLiteral("the first packet")))
            return false;
    }
    if (crcLost) {
        const SimLineRequest &lastLost = queries.at(kCrcQueries - 1);
        const SimLineRequest &retryErase = erases.last();
        if (!notSooner(lastLost, retryErase, kCrcWaitPartMs, QStringLiteral("after the lost CRC check, the erase")))
            return false;
    }
    // What an erase's answer must precede: each attempt's packets, queries
    // and commit come after the last erase's answer.
    const SimLineRequest &erase = erases.last();
    if (erase.answersUs.isEmpty()) {
        *why = QStringLiteral("the last erase was not answered");
        return false;
    }
    const QList<SimLineRequest> &lastPackets = packets;
    const qint64 erasedUs = erase.answersUs.first();
    for (qsizetype i = lastPackets.size() - imagePackets; i < lastPackets.size(); ++i) {
        if (lastPackets.at(i).unit.firstUs <= erasedUs) {
            *why = QStringLiteral("a program packet reached the board %1 ms before the erase's answer left it")
                       .arg(ms(erasedUs - lastPackets.at(i).unit.firstUs));
            return false;
        }
    }
    // The commit after the last check's answer.
    qint64 checkedUs = -1;
    for (qsizetype i = queries.size() - kCrcQueries; i < queries.size(); ++i) {
        for (const qint64 us : queries.at(i).answersUs)
            checkedUs = checkedUs < 0 ? us : qMin(checkedUs, us);
    }
    if (checkedUs < 0 || commit.unit.firstUs <= checkedUs) {
        *why = QStringLiteral("the commit reached the board before the last CRC check was answered");
        return false;
    }
    return true;
}

qint64 hc32CommitLostEndByUs(GloveSimThread &glove, int board)
{
    const QList<SimLineRequest> commits = logged(glove, board, kCommit);
    if (commits.isEmpty())
        return -1;
    return commits.first().unit.firstUs + (kCommitWaitPartMs + kAttemptsAfterCommit * kEraseWaitPartMs) * 1000;
}

qint64 hc32LossCostMs(GloveSimThread &glove, int board, const Hc32LineCase &lineCase, QString *told)
{
    const SimRecord &record = glove.record();
    QList<SimLineRequest> steps; // the board's requests of the upgrade, as it took them
    for (const SimLineRequest &request : record.lineRequests()) {
        const SimWire::HostUnit &unit = request.unit;
        if (unit.target == board
            && (unit.isCommand(kGetSync) || unit.isCommand(kErase) || unit.isCommand(kProgram)
                || unit.isCommand(kCrcQuery) || unit.isCommand(kCommit)))
            steps << request;
    }
    // From the first request whose answer the row loses (or holds past its wait).
    qsizetype first = -1;
    for (qsizetype i = 0; i < steps.size() && first < 0; ++i) {
        const bool late = (lineCase.lost & Hc32LineCase::EraseLate) && steps.at(i).unit.isCommand(kErase);
        if (late || steps.at(i).fate == SimLineRequest::Fate::AnswerLost)
            first = i;
    }
    if (first < 0) {
        *told = QStringLiteral("the board's record holds no request whose answer was lost");
        return -1;
    }
    // The procedure's wait for each step's answer, the least time it gives the
    // step, and its pause after it (ms).
    const auto waitMs = [](const SimWire::HostUnit &unit) {
        return unit.isCommand(kGetSync)   ? kSyncWaitPartMs
               : unit.isCommand(kErase)   ? kEraseWaitPartMs
               : unit.isCommand(kProgram) ? kPacketWaitPartMs
               : unit.isCommand(kCrcQuery) ? kCrcWaitPartMs
                                           : kCommitWaitPartMs;
    };
    const auto leastMs = [](const SimWire::HostUnit &unit) { return unit.isCommand(kErase) ? kEraseLeastPartMs : 0; };
    const auto pauseMs = [](const SimWire::HostUnit &unit) { return unit.isCommand(kErase) ? kAfterErasePartMs : 0; };
    const qint64 originUs = steps.at(first).unit.firstUs;
    qint64 costUs = 0;
    QStringList gaps;
    for (qsizetype i = first; i + 1 < steps.size(); ++i) {
        const SimLineRequest &step = steps.at(i);
        const SimLineRequest &next = steps.at(i + 1);
        // The program ended its wait for the step no later than this: the
        // glove read the step no sooner than it went out; answered within its
        // wait, once the answer had left and the step's least time had passed;
        // else once its whole wait had.
        const qint64 readUs = step.unit.firstUs;
        const qint64 waitEndUs = readUs + waitMs(step.unit) * 1000;
        const bool answered = !step.answersUs.isEmpty() && step.answersUs.first() <= waitEndUs;
        const qint64 doneUs =
            answered ? qMax(step.answersUs.first(), readUs + leastMs(step.unit) * 1000) : waitEndUs;
        // What the procedure gives the next step after it: its pause, and the
        // 500 ms an answer of the step's reply form is awaited for its repeat.
        const qint64 allowedUs = doneUs + pauseMs(step.unit) * 1000 + kRepeatWithinUs;
        // The next step went out no sooner than the glove read it, less the
        // longest a held glove reads a request late.
        const qint64 overUs = sentNoSoonerUs(record, next.unit) - allowedUs;
        if (overUs <= 0)
            continue;
        costUs += overUs;
        gaps << QStringLiteral("command %1 at %2 ms, %3 ms after command %4 %5 allowed it")
                    .arg(next.unit.command)
                    .arg((next.unit.firstUs - originUs) / 1000)
                    .arg(overUs / 1000)
                    .arg(step.unit.command)
                    .arg(answered ? QStringLiteral("answered") : QStringLiteral("unanswered within its wait"));
    }
    *told = gaps.isEmpty() ? QStringLiteral("every step followed the one before as the procedure prescribes")
                           : gaps.join(QStringLiteral("; "));
    return costUs / 1000;
}
