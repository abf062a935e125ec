/*
 * Reads the node's text record into NodeRequest entries and judges it against the rules of a
 * family's answer table. answerRows turns an AnswerFamily into rows, each holding node line
 * commands plus flags (refused, slow, late, lost answers), and the checks later read those flags
 * back. checkRecord is the entry point. For a refused row it counts the refused erases and expects
 * no packets. Otherwise it counts erases, checks the last erase's answer, then splits the record
 * at each erase into GetSync rounds and packet groups for unexcusedRounds and
 * unexcusedPacketResends, and ends with checkLostAnswers. Every check relies on the record being
 * in the order the node heard the requests.
 */
#include "tests/upgrade/CanAnswerRules.h"

#include <QMap>
#include <QRegularExpression>

#include <algorithm>

// Any non-empty line that fails the pattern rejects the whole record. For example,
// "program@0x100#3 at=1500 answered=1600:ack,1700:ack" reads as unit "program@0x100", kind
// "program", number 3, atUs 1500, fate "answered", with answers (1600,"ack") and (1700,"ack").
QList<NodeRequest> readNodeRecord(const QString &text, QString *error)
{
    // Groups: 1 is the unit, 2 the kind, 3 the optional address, 4 the number, 5 the time, 6 the
    // fate, and 7 the answer list, which is present only for "answered=".
    static const QRegularExpression line(
        QStringLiteral("^((sync|erase|crc|program)(@[0-9A-Fa-fx]+)?)#(\\d+) at=(\\d+) "
                       "(lost|ignored|answer-lost|unanswered|answered=(\\S+))$"));
    QList<NodeRequest> record;
    for (const QString &one : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = line.match(one);
        if (!match.hasMatch()) {
            if (error)
                *error = QStringLiteral("not a request of the record: %1").arg(one);
            // Requests already read from earlier lines are dropped too, so a caller gets either
            // the whole record or an empty list.
            return {};
        }
        NodeRequest request;
        request.unit = match.captured(1);
        request.kind = match.captured(2);
        request.number = match.captured(4).toInt();
        request.atUs = match.captured(5).toLongLong();
        // The text before '=' turns "answered=..." into "answered". The other fates contain no '='
        // and stay whole.
        request.fate = match.captured(6).section(QLatin1Char('='), 0, 0);
        // Group 7 is empty for every fate but answered, which leaves answers empty. Each item
        // splits at its first ':'. An item without one gets time 0, because the number conversion
        // fails, and empty text.
        for (const QString &answer : match.captured(7).split(QLatin1Char(','), Qt::SkipEmptyParts))
            request.answers.append({answer.section(QLatin1Char(':'), 0, 0).toLongLong(),
                                    answer.section(QLatin1Char(':'), 1)});
        record.append(request);
    }
    return record;
}

// Keeps record order and compares kind exactly, so every program@<address> unit falls under
// "program".
QList<NodeRequest> requestsOf(const QList<NodeRequest> &record, const QString &kind)
{
    QList<NodeRequest> of;
    for (const NodeRequest &request : record) {
        if (request.kind == kind)
            of.append(request);
    }
    return of;
}

// For example, wait 300 gives max(300+600, 2000) = 2000. Wait 2000 gives 6000. Wait 8000 gives
// 8000+10000 = 18000, because the added part is capped at 10 s.
int promisedReachMs(int waitMs)
{
    return std::max(waitMs + std::min(2 * waitMs, 10000), 2000);
}

// Row order is all refused rows first, then the sound ones, then the slow-erase and split rows,
// then the lost-answer rows. An unknown group yields no rows.
QList<AnswerRow> answerRows(const AnswerFamily &family, const QString &group)
{
    const int wait = family.syncWaitMs;
    // A repeat of an answer comes at once: well inside the time an answered
    // request is awaited for one.
    const int gap = kRepeatAwaitedMs * 3 / 5;
    // A table entry before it becomes a row. lateMs is the delay written into the late command,
    // and refusedOnly keeps the entry out of the sound pass.
    struct Line
    {
        QString name;
        QStringList commands;
        int lateMs; // 0: not a late row
        bool refusedOnly = false;
    };
    // Past the reach no wait waits for an answer: a repeat that comes then,
    // after the erase's refusal, must not overwrite it (a sound node's would
    // come among the packets, and may cost one a resend).
    const int pastReach = promisedReachMs(wait) + 900;
    const auto late = [](int ms) { return QStringList{QStringLiteral("late sync every %1").arg(ms)}; };
    // The late delays use integer division. With a 300 ms wait they are 270, 360, 600, 900 and
    // 1500 ms.
    const QList<Line> lines = {
        {QStringLiteral("sync answered at 0.9x its wait"), late(wait * 9 / 10), wait * 9 / 10},
        {QStringLiteral("sync answered at 1.2x its wait"), late(wait * 12 / 10), wait * 12 / 10},
        {QStringLiteral("sync answered at 2x its wait"), late(wait * 2), wait * 2},
        {QStringLiteral("sync answered at 3x its wait"), late(wait * 3), wait * 3},
        {QStringLiteral("sync answered 1500 ms late"), late(1500), 1500},
        {QStringLiteral("sync answered twice"), {QStringLiteral("twice sync every %1").arg(gap)}, 0},
        {QStringLiteral("first syncs unanswered, node starting"),
         {QStringLiteral("ignore sync %1").arg(family.startingSyncs)}, 0},
        {QStringLiteral("first sync lost"), {QStringLiteral("lose sync 1")}, 0},
        {QStringLiteral("first sync's answer lost"), {QStringLiteral("lose_answer sync 1")}, 0},
        {QStringLiteral("sync answered again past its reach"), {QStringLiteral("twice sync every %1").arg(pastReach)},
         0, true},
    };
    QList<AnswerRow> rows;
    // The refused pass comes first, so refused rows precede sound ones whatever the group.
    for (const bool refused : {true, false}) {
        for (const Line &line : lines) {
            // A syncGivesUpMs of -1 keeps every late row. With 1000 and a 300 ms wait, the 1500 ms
            // row is dropped and the 900 ms row is kept.
            if ((line.refusedOnly && !refused) || (family.syncGivesUpMs >= 0 && line.lateMs > family.syncGivesUpMs))
                continue;
            // "refused_late" and "refused_line" split the refused rows by whether lateMs is
            // non-zero, so together they cover exactly the rows of "refused".
            const bool wanted = group == QLatin1String("all") || (group == QLatin1String("sound") && !refused)
                                || (group == QLatin1String("refused") && refused)
                                || (group == QLatin1String("refused_late") && refused && line.lateMs > 0)
                                || (group == QLatin1String("refused_line") && refused && line.lateMs == 0);
            if (!wanted)
                continue;
            AnswerRow row;
            row.name = line.name + (refused ? QStringLiteral(", erase refused") : QStringLiteral(", sound"));
            row.commands = line.commands;
            // Added after the entry's own commands, so every erase of a refused row gets result
            // 17.
            if (refused)
                row.commands << QStringLiteral("erase_result 17");
            row.eraseRefused = refused;
            row.syncLateMs = line.lateMs;
            rows.append(row);
        }
    }
    // These two rows exist only in the sound groups. They have no refused twin, and syncGivesUpMs
    // does not filter them.
    if (group == QLatin1String("all") || group == QLatin1String("sound")) {
        // The GetSyncs answered late, the erase only slow: its own answer,
        // after theirs, is what lets the packets go.
        AnswerRow row;
        row.name = QStringLiteral("sync answered at 2x its wait, erase only slow, sound");
        row.commands = {QStringLiteral("late sync every %1").arg(wait * 2),
                        QStringLiteral("late erase every %1").arg(kSlowEraseMs)};
        row.eraseSlow = true;
        row.syncLateMs = wait * 2;
        rows.append(row);
        // Every answer's frames after the first come two waits later: the
        // first frame is read by one wait, the rest by a later one, and the
        // answer is still read whole (a wait does not drop what the one
        // before half read).
        AnswerRow split;
        split.name = QStringLiteral("each sync answer's frames split across waits, sound");
        split.commands = {QStringLiteral("split sync every %1").arg(wait * 2)};
        // The split row keeps syncLateMs at 0, so retrySyncFails never applies to it.
        rows.append(split);
    }
    if (group == QLatin1String("all") || group == QLatin1String("lost")) {
        // One lost answer costs the procedure's own retry, and no more; two
        // on two steps, each its own.
        const auto lose = [](const QString &kind, int copies) {
            QStringList commands;
            for (int n = 1; n <= copies; ++n)
                commands << QStringLiteral("lose_answer %1 %2").arg(kind).arg(n);
            return commands;
        };
        const struct
        {
            const char *name;
            unsigned lost;
        } losses[] = {
            {"first sync round's answers lost", LostSync},
            {"first erase's answer lost", LostErase},
            {"first packet's answer lost", LostPacket},
            {"first CRC check's answers lost", LostCrc},
            {"first erase's and first CRC check's answers lost", LostErase | LostCrc},
        };
        // Every lost row is sound, never refused, and carries the family's lostNodeOptions.
        for (const auto &loss : losses) {
            AnswerRow row;
            row.name = QString::fromLatin1(loss.name) + QStringLiteral(", sound");
            row.nodeOptions = family.lostNodeOptions;
            if (loss.lost & LostSync)
                row.commands << lose(QStringLiteral("sync"), family.syncCopies);
            if (loss.lost & LostErase)
                row.commands << lose(QStringLiteral("erase"), 1);
            if (loss.lost & LostPacket)
                row.commands << lose(QStringLiteral("program"), 1);
            if (loss.lost & LostCrc)
                row.commands << lose(QStringLiteral("crc"), family.crcCopies);
            // checkLostAnswers reads these bits back to choose which steps it checks.
            row.lostAnswers = loss.lost;
            rows.append(row);
        }
        // The erase's answer just past its wait: the next request of its
        // form goes out once it has come (the erase a retry of its own).
        AnswerRow late;
        late.name = QStringLiteral("first erase answered just past its wait, sound");
        // The delay plus the erase's own kLateRowEraseMs puts the answer kEraseLatePastWaitMs past
        // the wait. For example, eraseWaitMs 5000 gives "late erase 1 4000", and 4000 + 3000 =
        // 7000 = 5000 + 2000.
        late.commands = {QStringLiteral("late erase 1 %1").arg(family.eraseWaitMs + kEraseLatePastWaitMs - kLateRowEraseMs)};
        // trimmed drops the leading space when lostNodeOptions is empty.
        late.nodeOptions = (family.lostNodeOptions + QStringLiteral(" erase_ms=%1").arg(kLateRowEraseMs)).trimmed();
        late.eraseLate = true;
        rows.append(late);
    }
    return rows;
}

namespace {

// A retrySyncWaitMs of -1 never fails. With 1000, a row answering 1500 ms late fails the second
// synchronisation.
bool retrySyncFails(const AnswerFamily &family, const AnswerRow &row)
{
    return family.retrySyncWaitMs >= 0 && row.syncLateMs > family.retrySyncWaitMs;
}

} // namespace

// When the second synchronisation fails, the run stops after its first refused erase.
int refusedErasesOf(const AnswerFamily &family, const AnswerRow &row)
{
    return retrySyncFails(family, row) ? 1 : family.refusedErases;
}

QString refusedLastLineOf(const AnswerFamily &family, const AnswerRow &row)
{
    return retrySyncFails(family, row) ? family.retrySyncLostLine : family.refusedLastLine;
}

namespace {

// Truncates toward zero, so 1999 µs reads "1 ms".
QString rounded(qint64 us)
{
    return QStringLiteral("%1 ms").arg(us / 1000);
}

} // namespace

// Copies of the unit, in record order, form rounds of copiesPerRound. firstAnswer holds the
// earliest answer across every round already passed. Example: rounds of 2 with firstWaitMs 300,
// and the second copy at 1000 µs. Round two is then judged against 1000 + 300000 − 100000 = 201000
// µs. An earlier answer at 150000 µs is unexcused and reported as 151 ms.
QStringList unexcusedRounds(const QList<NodeRequest> &record, const QString &unit, int copiesPerRound,
                            int firstWaitMs, int laterWaitMs)
{
    QList<NodeRequest> copies;
    for (const NodeRequest &request : record) {
        if (request.unit == unit)
            copies.append(request);
    }
    QStringList unexcused;
    qint64 firstAnswer = -1; // the earliest answer to a copy of the rounds so far
    // copiesPerRound must be at least 1, since start advances by it. The last round may hold fewer
    // copies.
    for (int start = 0, round = 0; start < copies.size(); start += copiesPerRound, ++round) {
        const int end = std::min<int>(start + copiesPerRound, copies.size());
        if (round > 0) {
            // The round before: its wait began no sooner than its last copy left the bus.
            const NodeRequest &last = copies.at(start - 1);
            // round == 1 means the round before is the first one, which waited firstWaitMs. Every
            // later round waited laterWaitMs.
            const qint64 waitEnds = last.atUs + qint64(round == 1 ? firstWaitMs : laterWaitMs) * 1000;
            // firstAnswer never grows later. So once an early answer exists, each later round
            // whose threshold passes it is reported as well.
            if (firstAnswer >= 0 && firstAnswer <= waitEnds - kCanAnswerReachUs)
                unexcused << QStringLiteral("%1 sent again (round %2) though an answer was sent %3 before the "
                                            "wait of the round before could end")
                                 .arg(unit)
                                 .arg(round + 1)
                                 .arg(rounded(waitEnds - firstAnswer));
        }
        // A round's own answers are folded in only after its start was judged, so they bear only
        // on the rounds after it.
        for (int i = start; i < end; ++i) {
            const qint64 answer = copies.at(i).firstAnswerUs();
            if (answer >= 0 && (firstAnswer < 0 || answer < firstAnswer))
                firstAnswer = answer;
        }
    }
    return unexcused;
}

// Each packet unit is judged on its own as rounds of one copy. Each resend is measured from the
// sending before it, and units are taken in the order first heard.
QStringList unexcusedPacketResends(const QList<NodeRequest> &record, int firstWaitMs, int laterWaitMs)
{
    QStringList units;
    for (const NodeRequest &request : requestsOf(record, QStringLiteral("program"))) {
        if (!units.contains(request.unit))
            units << request.unit;
    }
    QStringList unexcused;
    for (const QString &unit : units)
        unexcused << unexcusedRounds(record, unit, 1, firstWaitMs, laterWaitMs);
    return unexcused;
}

namespace {

// The copies of kind whose answer the line lost: the first copies of the
// kind in the record (those the row's commands name).
QList<NodeRequest> lostCopies(const QList<NodeRequest> &record, const QString &kind, int copies)
{
    // Gives fewer than copies when the record holds fewer, and checkLostStep reports that.
    return requestsOf(record, kind).mid(0, copies);
}

// The lost copies marked so, and the next request after the last of them
// within withinMs (plus the slack).
QStringList checkLostStep(const QList<NodeRequest> &record, const QString &what, const QList<NodeRequest> &lost,
                          int copies, int withinMs)
{
    QStringList faults;
    // On a count mismatch the timing checks are skipped, since the last lost copy is not the one
    // expected.
    if (lost.size() != copies) {
        faults << QStringLiteral("%1: %2 copies heard, not %3").arg(what).arg(lost.size()).arg(copies);
        return faults;
    }
    for (const NodeRequest &copy : lost) {
        if (copy.fate != QLatin1String("answer-lost"))
            faults << QStringLiteral("%1: %2#%3 %4, not its answer lost").arg(what, copy.unit).arg(copy.number).arg(copy.fate);
    }
    const NodeRequest &last = lost.last();
    // Locates the last lost copy by kind, unit and number. The request after it is the record's
    // next entry, whatever its kind.
    const auto at = std::find_if(record.cbegin(), record.cend(), [&last](const NodeRequest &request) {
        return request.kind == last.kind && request.unit == last.unit && request.number == last.number;
    });
    // Guards std::next against an end iterator. In practice the copy comes from the record itself.
    const auto next = at == record.cend() ? at : std::next(at);
    if (next == record.cend()) {
        faults << QStringLiteral("%1: nothing asked after it").arg(what);
        return faults;
    }
    const qint64 gapUs = next->atUs - last.atUs;
    // For example, withinMs 3000 allows up to 5000 ms, which is 5,000,000 µs, after the last lost
    // copy.
    if (gapUs > qint64(withinMs + kLostAnswerSlackMs) * 1000)
        faults << QStringLiteral("%1: the next request (%2#%3) came %4 after it, not within %5 ms")
                      .arg(what, next->unit)
                      .arg(next->number)
                      .arg(rounded(gapUs))
                      .arg(withinMs + kLostAnswerSlackMs);
    return faults;
}

} // namespace

// Each LostAnswer bit runs its own check, and their faults are concatenated. The late-erase check
// runs independently of the bits.
QStringList checkLostAnswers(const AnswerFamily &family, const AnswerRow &row, const QList<NodeRequest> &record)
{
    QStringList faults;
    if (row.lostAnswers & LostSync)
        faults << checkLostStep(record, QStringLiteral("sync round's answers lost"),
                                lostCopies(record, QStringLiteral("sync"), family.syncCopies), family.syncCopies,
                                family.syncLostNextMs);
    if (row.lostAnswers & LostErase)
        faults << checkLostStep(record, QStringLiteral("erase's answer lost"),
                                lostCopies(record, QStringLiteral("erase"), 1), 1, family.eraseLostNextMs);
    if (row.lostAnswers & LostPacket) {
        const QList<NodeRequest> packets = requestsOf(record, QStringLiteral("program"));
        faults << checkLostStep(record, QStringLiteral("packet's answer lost"), packets.mid(0, 1), 1,
                                family.packetLostNextMs);
        // Sent again as it was, and answered then.
        if (packets.size() < 2 || packets.at(1).unit != packets.at(0).unit || packets.at(1).answers.isEmpty())
            faults << QStringLiteral("packet's answer lost: the packet was not sent again and answered");
    }
    if (row.lostAnswers & LostCrc) {
        const QList<NodeRequest> queries = requestsOf(record, QStringLiteral("crc"));
        faults << checkLostStep(record, QStringLiteral("CRC check's answers lost"), queries.mid(0, family.crcCopies),
                                family.crcCopies, family.crcLostNextMs);
        // One check again, answered.
        if (queries.size() != 2 * family.crcCopies)
            faults << QStringLiteral("CRC check's answers lost: %1 queries, not %2").arg(queries.size()).arg(2 * family.crcCopies);
        else if (std::none_of(queries.cbegin() + family.crcCopies, queries.cend(),
                              [](const NodeRequest &query) { return !query.answers.isEmpty(); }))
            faults << QStringLiteral("CRC check's answers lost: the second check was not answered");
    }
    const QList<NodeRequest> erases = requestsOf(record, QStringLiteral("erase"));
    if (row.eraseLate && erases.isEmpty()) {
        faults << QStringLiteral("first erase: never heard");
    } else if (row.eraseLate) {
        const NodeRequest &first = erases.first();
        const qint64 answerUs = first.firstAnswerUs();
        // Matches kind and number only. For erases the unit equals the kind.
        const auto at = std::find_if(record.cbegin(), record.cend(), [&first](const NodeRequest &request) {
            return request.kind == first.kind && request.number == first.number;
        });
        const auto next = at == record.cend() ? at : std::next(at);
        // For example, with eraseWaitMs 5000, an erase sent at 1,000,000 µs and answered at
        // 7,000,000 µs is 6000 ms late and passes.
        if (answerUs < 0 || answerUs - first.atUs < qint64(family.eraseWaitMs) * 1000) {
            faults << QStringLiteral("first erase: not answered past its wait");
        } else if (next == record.cend()) {
            faults << QStringLiteral("first erase: nothing asked after it");
        } else if (next->atUs <= answerUs) {
            faults << QStringLiteral("first erase: %1#%2 went out %3 before its late answer")
                          .arg(next->unit)
                          .arg(next->number)
                          .arg(rounded(answerUs - next->atUs));
        } else if (next->atUs - answerUs > qint64(kRepeatAwaitedMs + kLostAnswerSlackMs) * 1000) {
            // Once its answer has come, the request is awaited for a repeat only.
            faults << QStringLiteral("first erase: %1#%2 went out %3 after its late answer")
                          .arg(next->unit)
                          .arg(next->number)
                          .arg(rounded(next->atUs - answerUs));
        }
    }
    return faults;
}

// A refused row returns after its own checks, so the round and lost-answer checks apply only to
// sound rows.
QStringList checkRecord(const AnswerFamily &family, const AnswerRow &row, const QList<NodeRequest> &record)
{
    QStringList faults;
    const QList<NodeRequest> erases = requestsOf(record, QStringLiteral("erase"));
    const QList<NodeRequest> packets = requestsOf(record, QStringLiteral("program"));
    if (row.eraseRefused) {
        if (erases.size() != refusedErasesOf(family, row))
            faults << QStringLiteral("%1 erase commands, not %2").arg(erases.size()).arg(refusedErasesOf(family, row));
        for (const NodeRequest &erase : erases) {
            // Only the first answer is compared, against the text "17".
            if (erase.answers.isEmpty() || erase.answers.first().second != QLatin1String("17"))
                faults << QStringLiteral("erase #%1 was not refused first").arg(erase.number);
        }
        if (!packets.isEmpty())
            faults << QStringLiteral("%1 program packets heard after refused erases (the first at %2)")
                          .arg(packets.size())
                          .arg(rounded(packets.first().atUs));
        return faults;
    }
    const bool crcLost = row.lostAnswers & LostCrc;
    // For example, LostErase together with LostCrc, in a family whose failed check erases again,
    // expects 1 + 1 + 1 = 3 erases.
    const int expectedErases = 1 + ((row.lostAnswers & LostErase) || row.eraseLate ? 1 : 0)
                               + (crcLost && family.crcRetryErases ? 1 : 0);
    if (erases.size() != expectedErases) {
        faults << QStringLiteral("%1 erase commands, not %2").arg(erases.size()).arg(expectedErases);
        return faults;
    }
    // The last erase is the one whose accepted answer lets programming begin. Earlier erases were
    // retries.
    const NodeRequest &erase = erases.last();
    if (erase.answers.isEmpty() || erase.answers.first().second != QLatin1String("16")) {
        faults << QStringLiteral("the erase was not answered 16 first");
        return faults;
    }
    // The slow row's erase must take at least kSlowEraseMs between going out and its first answer.
    if (row.eraseSlow && erase.firstAnswerUs() - erase.atUs < qint64(kSlowEraseMs) * 1000)
        faults << QStringLiteral("the erase was answered after %1, not held back").arg(rounded(erase.firstAnswerUs() - erase.atUs));
    // Its answer came before the packets that follow it: nothing was
    // programmed on another's.
    for (const NodeRequest &packet : packets) {
        // Counts packets heard after the erase went out, up to and including its first answer.
        // Only the first such packet is reported.
        if (packet.atUs > erase.atUs && packet.atUs <= erase.firstAnswerUs()) {
            faults << QStringLiteral("%1 heard %2 before the erase's answer")
                          .arg(packet.unit, rounded(erase.firstAnswerUs() - packet.atUs));
            break;
        }
    }
    if (packets.isEmpty())
        faults << QStringLiteral("nothing programmed");
    // Each synchronisation (the GetSyncs before an erase) and each attempt's
    // programming (the packets after an erase) on its own.
    QList<NodeRequest> step;
    QList<NodeRequest> programming;
    // Judges the packets collected since the last erase, then empties the list for the next
    // attempt.
    const auto judgeProgramming = [&] {
        faults << unexcusedPacketResends(programming, family.packetWaitMs, family.packetResendWaitMs);
        programming.clear();
    };
    // Each erase closes the GetSync rounds before it and the packets heard since the previous
    // erase. Packets before the first erase are judged at that erase.
    for (const NodeRequest &request : record) {
        if (request.kind == QLatin1String("erase")) {
            // GetSync rounds use syncWaitMs for both the first wait and every later one.
            faults << unexcusedRounds(step, QStringLiteral("sync"), family.syncCopies, family.syncWaitMs,
                                      family.syncWaitMs);
            step.clear();
            judgeProgramming();
        } else if (request.kind == QLatin1String("sync")) {
            step.append(request);
        } else if (request.kind == QLatin1String("program")) {
            programming.append(request);
        }
    }
    // The packets after the last erase have no erase to close them, so they are judged here.
    judgeProgramming();
    faults << checkLostAnswers(family, row, record);
    return faults;
}
