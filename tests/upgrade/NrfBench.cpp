#include "tests/upgrade/NrfBench.h"

#include "tests/common/GloveFrames.h"
#include "tests/common/GloveHolds.h"
#include "tests/common/LateAnswers.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <limits>
#include <iterator>

namespace {

// Short device delays keep the runs quick; the host's own waits are untouched.
void quickChip(NrfChipBoard &chip)
{
    chip.settings.versionAfterBoot = QString::fromLatin1(NrfBench::kNewVersion);
    chip.settings.dfuResetMs = 100;
    chip.settings.eraseMs = 20;
    chip.settings.copyMs = 50;
}

} // namespace

NrfBench::NrfBench() = default;

NrfBench::~NrfBench()
{
    m_glove.reset();
    m_direct.reset();
}

bool NrfBench::openGlove(const QString &name)
{
    if (!(m_glove = m_ports.openGlove(name)))
        return false;
    chip(*m_glove, quickChip);
    return true;
}

bool NrfBench::openDirectChip(const QString &name, const QString &role, int channel)
{
    if (!(m_direct = m_ports.openGlove(name)))
        return false;
    m_direct->call([&](GloveSimulator &sim) {
        makeDirectNrfChip(sim);
        NrfChipBoard *board = nrfChip(sim);
        quickChip(*board);
        board->settings.role = role;
        board->settings.channel = channel;
    });
    return true;
}

void NrfBench::chip(GloveSimThread &sim, const std::function<void(NrfChipBoard &)> &f)
{
    sim.call([&](GloveSimulator &glove) { f(*nrfChip(glove)); });
}

QByteArray NrfBench::image(int size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = 0x9E3779B9u * quint32(seed);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

QString NrfBench::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

Nrf52840UpgradeConfig NrfBench::config(const QString &firmwarePath, const QString &port) const
{
    Nrf52840UpgradeConfig config;
    config.portName = port;
    config.baudRate = 921600;
    config.firmwarePath = firmwarePath;
    return config;
}

NrfWorkerRun runNrfWorker(const Nrf52840UpgradeConfig &config, int boundMs, const NrfStatusReaction &onStatus)
{
    Nrf52840SerialUpgradeWorker worker(config);
    return runUpgradeWorker(worker, boundMs, [&](const QString &status) {
        if (onStatus)
            onStatus(worker, status);
    });
}

QList<int> nrfAttemptStarts(const NrfWorkerRun &run)
{
    QList<int> starts;
    for (int i = 0; i < run.statuses.size(); ++i) {
        if (run.statuses.at(i).startsWith(QStringLiteral("开始第 "))
            && run.statuses.at(i).endsWith(QStringLiteral(" 次升级流程")))
            starts << i;
    }
    return starts;
}

namespace {

// The boot-loader's requests and answers these checks look for.
constexpr quint16 kSyncRequest = 33;
constexpr quint16 kSizeRequest = 34;
constexpr quint16 kEraseRequest = 35;
constexpr quint16 kProgram = 39;
constexpr quint16 kCrcRequest = 41;
constexpr quint16 kBootRequest = 48;
constexpr quint16 kAck = 100;
constexpr quint16 kCrcAnswer = 30012;
constexpr quint16 kProgramAck = 30013;
constexpr quint32 kOk = 16;
constexpr qint64 kProgramReplyUs = 1200 * 1000; // the worker's wait for a piece's answer
constexpr qint64 kDrainQuietUs = 400 * 1000;    // the quiet the worker waits for before a request
constexpr qint64 kSyncReachUs = 2000 * 1000;    // how long after a sync went out it may still draw an answer
constexpr qint64 kRepeatWithinUs = 500 * 1000;  // how long an answered request awaits a repeat

// Word index of an answer's payload; none for a payload too short.
quint32 word(const SentGloveFrame &frame, int index)
{
    return frame.payload.size() >= 8 ? SimWire::readLe32(frame.payload, 4 * index) : 0xFFFFFFFFu;
}

// The offset a piece's time-out line names ("偏移 0x1000 烧录应答超时").
quint32 offsetOfLine(const QString &line)
{
    return line.section(QLatin1Char(' '), 1, 1).mid(2).toUInt(nullptr, 16);
}

// The waits an attempt can end on, by the line with which the worker gives
// one up: the line the worker gives before it sends the request (none: the
// line just before the one that gives the wait up), the quiet it waits for
// before it sends, how long it waits (its time-outs), the request the
// boot-loader must have taken for it, and the answer it waits for.
struct AttemptEndingWait
{
    const char *line;      // UTF-8: the line begins so
    const char *startLine; // UTF-8, or null
    qint64 quietBeforeUs;
    int waitMs;
    bool (*isRequest)(const NrfBootFrame &frame, const QString &line);
    bool (*isAnswer)(const SentGloveFrame &frame, const QString &line);
};
const AttemptEndingWait kAttemptEndingWaits[] = {
    {"设备返回的APP区大小无效：0", nullptr, kDrainQuietUs, 500, // no size within 500 ms
     [](const NrfBootFrame &r, const QString &) { return r.command == kSizeRequest; },
     [](const SentGloveFrame &f, const QString &) {
         return f.command == kAck && word(f, 0) == kOk && word(f, 1) != 0;
     }},
    {"擦除备份区失败，准备重试", "正在擦除BootLoader备份区", kDrainQuietUs, 45000,
     [](const NrfBootFrame &r, const QString &) { return r.command == kEraseRequest; },
     [](const SentGloveFrame &f, const QString &) { return f.command == kAck && word(f, 0) == kOk; }},
    {"偏移 0x", nullptr, 0, 30 * 1200, // a piece unanswered thirty times: "偏移 0x1000 烧录应答超时"
     [](const NrfBootFrame &r, const QString &line) { return r.command == kProgram && r.offset == offsetOfLine(line); },
     [](const SentGloveFrame &f, const QString &line) {
         return f.command == kProgramAck && word(f, 0) == 0 && word(f, 1) == offsetOfLine(line);
     }},
    {"CRC校验失败，准备重试", "正在校验CRC", kDrainQuietUs, 5000,
     [](const NrfBootFrame &r, const QString &) { return r.command == kCrcRequest; },
     [](const SentGloveFrame &f, const QString &) { return f.command == kCrcAnswer && word(f, 0) == kOk; }},
    {"发送启动APP命令失败", "Ask BootLoader to copy firmware and start APP", kDrainQuietUs, 3000,
     [](const NrfBootFrame &r, const QString &) { return r.command == kBootRequest; },
     [](const SentGloveFrame &f, const QString &) { return f.command == kAck && word(f, 0) == kOk; }},
};

} // namespace

QList<NrfAttemptEnding> nrfAttemptEndings(const NrfWorkerRun &run, GloveSimThread &glove)
{
    const QList<int> starts = nrfAttemptStarts(run);
    const QList<SentGloveFrame> sent = gloveFramesSent(glove.record().sentChunks());
    QList<NrfBootFrame> taken;
    NrfBench::chip(glove, [&](NrfChipBoard &chip) { taken = chip.bootFrames; });
    QList<NrfAttemptEnding> endings;
    for (int k = 0; k < starts.size(); ++k) {
        const int endLine = k + 1 < starts.size() ? starts.at(k + 1) : int(run.statuses.size());
        NrfAttemptEnding ending;
        ending.text = QStringLiteral("attempt %1 ended on no wait for the chip").arg(k + 1);
        for (int i = starts.at(k); i < endLine; ++i) {
            const QString &line = run.statuses.at(i);
            const auto wait = std::find_if(std::begin(kAttemptEndingWaits), std::end(kAttemptEndingWaits),
                                           [&](const AttemptEndingWait &w) {
                                               return line.startsWith(QString::fromUtf8(w.line));
                                           });
            if (wait == std::end(kAttemptEndingWaits))
                continue;
            // The worker gave its lines on its own thread: the one before
            // the request bounds the wait's start.
            int from = i - 1;
            if (wait->startLine) {
                while (from > starts.at(k) && !run.statuses.at(from).startsWith(QString::fromUtf8(wait->startLine)))
                    --from;
            }
            const qint64 fromUs = run.statusUs(from);
            // The request the wait was for, as the boot-loader took it (a
            // piece's first sending): no sooner than the worker's line
            // before it. The worker wrote it before the line that gave the
            // wait up, but a glove held back takes it only later: then it
            // is the first frame the boot-loader took since that line, for
            // the glove takes the bytes in the order they were written and
            // all the worker wrote after it (the next attempt's frames)
            // comes behind it.
            const qint64 gaveUpUs = run.statusUs(i);
            qint64 requestUs = -1;
            for (const NrfBootFrame &frame : taken) {
                if (frame.timeUs < fromUs)
                    continue;
                if (wait->isRequest(frame, line)) {
                    requestUs = frame.timeUs;
                    break;
                }
                if (frame.timeUs > gaveUpUs)
                    break; // another frame came first: the request was never written
            }
            if (requestUs < 0) {
                // Never sent, or never taken: nothing the glove did excuses it.
                ending.text = QStringLiteral("attempt %1 gave up at %2 ms (\"%3\") on a request the boot-loader "
                                             "never took")
                                  .arg(k + 1)
                                  .arg(run.statusTimesMs.value(i))
                                  .arg(line);
                break;
            }
            // The answers to that request, sent since the boot-loader took it.
            const AnswerWait answerWait{fromUs + wait->quietBeforeUs, qint64(wait->waitMs) * 1000, requestUs};
            QList<qint64> answersUs;
            for (const SentGloveFrame &frame : sent) {
                if (wait->isAnswer(frame, line))
                    answersUs << frame.timeUs;
            }
            ending.unmet = answerThatMetTheWait(answerWait, answersUs) < 0;
            ending.text = QStringLiteral("attempt %1 gave up at %2 ms (\"%3\") %4 %5")
                              .arg(k + 1)
                              .arg(run.statusTimesMs.value(i))
                              .arg(line, ending.unmet ? QStringLiteral("no answer met") : QStringLiteral("the answer met"),
                                   answerWaitText(answerWait, answersUs, glove, run.startedUs));
            break;
        }
        endings << ending;
    }
    return endings;
}

bool stepsReachedTheBootLoader(const QStringList &lines, GloveSimThread &glove, QString *why)
{
    // A step, by the lines an attempt gives when it came to it, and the request it sends.
    struct Step
    {
        const char *name;
        QStringList lineStarts;
        quint16 request;
    };
    const Step steps[] = {
        {"the application area's size", {QStringLiteral("设备APP区大小："), QStringLiteral("设备返回的APP区大小无效：")},
         kSizeRequest},
        {"the erase", {QStringLiteral("正在擦除BootLoader备份区")}, kEraseRequest},
        {"the CRC", {QStringLiteral("正在校验CRC")}, kCrcRequest},
        {"the boot", {QStringLiteral("Ask BootLoader to copy firmware and start APP")}, kBootRequest},
    };
    QList<NrfBootFrame> taken;
    NrfBench::chip(glove, [&](NrfChipBoard &chip) { taken = chip.bootFrames; });
    for (const Step &step : steps) {
        int attempts = 0; // that came to the step
        bool cameToIt = false;
        for (const QString &line : lines) {
            if (line.startsWith(QStringLiteral("开始第 "))) {
                attempts += cameToIt ? 1 : 0;
                cameToIt = false;
            }
            for (const QString &start : step.lineStarts)
                cameToIt = cameToIt || line.startsWith(start);
        }
        attempts += cameToIt ? 1 : 0;
        const auto requests = std::count_if(taken.cbegin(), taken.cend(),
                                            [&](const NrfBootFrame &frame) { return frame.command == step.request; });
        if (requests < attempts) {
            *why = QStringLiteral("%1 attempts came to %2, the boot-loader took %3 requests of it:\n%4")
                       .arg(attempts)
                       .arg(QString::fromLatin1(step.name))
                       .arg(requests)
                       .arg(lines.join(QLatin1Char('\n')));
            return false;
        }
    }
    return true;
}

bool nrfSyncLoopsLeftExcused(const NrfWorkerRun &run, GloveSimThread &glove, QString *why)
{
    static const QString kLoop = QStringLiteral("正在同步 nRF52840 BootLoader");
    static const QString kSynced = QStringLiteral("BootLoader 同步成功");
    constexpr qint64 kLoopWaitUs = 4 * (200 + 50) * 1000; // four syncs, each a 200 ms wait and a 50 ms pause
    QList<qint64> acceptancesUs;
    for (const SentGloveFrame &frame : gloveFramesSent(glove.record().sentChunks())) {
        if (frame.command == kAck && word(frame, 0) == kOk)
            acceptancesUs << frame.timeUs;
    }
    for (int i = 0; i < run.statuses.size(); ++i) {
        if (run.statuses.at(i) != kLoop || run.statuses.value(i + 1) == kSynced)
            continue;
        const qint64 fromUs = run.statusUs(i);
        // The loop sent its four syncs (the glove takes them, a hold late
        // perhaps, before the "AT+DFU" that follows them).
        int syncs = 0;
        for (const SimWire::HostUnit &unit : glove.record().units()) {
            if (unit.lastUs < fromUs)
                continue;
            if (unit.isAt("AT+DFU"))
                break;
            syncs += unit.kind == SimWire::HostUnit::Frame && !unit.hostMarker && unit.command == kSyncRequest ? 1 : 0;
        }
        if (syncs < 4) {
            *why = QStringLiteral("the sync loop at %1 ms was left after %2 syncs\n%3")
                       .arg(QString::number(run.statusTimesMs.value(i)), QString::number(syncs), run.timedDump());
            return false;
        }
        const AnswerWait wait{fromUs, kLoopWaitUs, fromUs};
        if (!gloveExcusesTheStep(wait, acceptancesUs, glove, run.startedUs,
                                 QStringLiteral("the sync loop at %1 ms was left unsynchronised")
                                     .arg(run.statusTimesMs.value(i)),
                                 why)) {
            *why += QLatin1Char('\n') + run.timedDump();
            return false;
        }
    }
    return true;
}

bool extraNrfAttemptsExcused(const NrfWorkerRun &run, int expected, GloveSimThread &glove, QString *why)
{
    const QList<int> starts = nrfAttemptStarts(run);
    if (!stepsReachedTheBootLoader(run.statuses, glove, why))
        return false;
    const int extra = int(starts.size()) - expected;
    if (extra <= 0)
        return true;
    const QList<NrfAttemptEnding> endings = nrfAttemptEndings(run, glove);
    int excused = 0;
    QStringList texts;
    for (int k = 0; k + 1 < endings.size(); ++k) {
        excused += endings.at(k).unmet ? 1 : 0;
        texts << endings.at(k).text;
    }
    if (extra <= excused)
        return true;
    *why = QStringLiteral("%1 attempts begun, %2 expected, %3 of those before the last ended on a wait whose "
                          "answer came only after it:\n%4\n%5")
               .arg(starts.size())
               .arg(expected)
               .arg(excused)
               .arg(texts.join(QLatin1Char('\n')), run.timedDump());
    return false;
}

bool piecesSentAgainExcused(const QList<NrfBootFrame> &frames, const QList<SimChunk> &sent, const GloveSimThread &chip,
                            qint64 originUs, QString *why)
{
    // The boot-loader's answers as the chip sent them, and those naming each piece.
    QList<qint64> anyAnswerUs;
    QHash<quint32, QList<qint64>> answersUs;
    for (const SentGloveFrame &frame : gloveFramesSent(sent)) {
        if (frame.command == kAck || frame.command == kCrcAnswer || frame.command == kProgramAck)
            anyAnswerUs << frame.timeUs;
        if (frame.command == kProgramAck && word(frame, 0) == 0)
            answersUs[word(frame, 1)] << frame.timeUs;
    }
    // The worker sends a request only once it has read the answer to the one
    // before: the first answer the chip sent to that one is the earliest the
    // worker can have sent it.
    const auto answeredFrom = [&](int request) -> qint64 {
        if (request < 0)
            return 0;
        int first = request;
        while (first > 0 && frames.at(first - 1).command == frames.at(request).command
               && frames.at(first - 1).offset == frames.at(request).offset)
            --first;
        const qint64 answer = firstAnswerSince(frames.at(first).timeUs, frames.at(request).command == kProgram
                                                                             ? answersUs.value(frames.at(request).offset)
                                                                             : anyAnswerUs);
        return qMax<qint64>(0, answer);
    };
    for (int i = 0; i < frames.size();) {
        const NrfBootFrame &first = frames.at(i);
        if (first.command != kProgram) {
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < frames.size() && frames.at(end).command == kProgram && frames.at(end).offset == first.offset)
            ++end;
        const QList<qint64> pieceAnswers = answersUs.value(first.offset);
        qint64 fromUs = answeredFrom(i - 1); // the sending went out no sooner than this
        QStringList sendings;
        for (int k = i; k + 1 < end; ++k) {
            // Sent again after the worker's whole wait, which no answer
            // naming the piece met (one to an earlier sending meets it too).
            const AnswerWait wait{fromUs, kProgramReplyUs, first.timeUs};
            const QString sending = QStringLiteral("sending %1: %2")
                                        .arg(k - i + 1)
                                        .arg(answerWaitText(wait, pieceAnswers, chip, originUs));
            if (answerThatMetTheWait(wait, pieceAnswers) < 0) {
                sendings << sending;
                fromUs = wait.earliestEndUs();
            } else {
                *why = QStringLiteral("the piece at offset %1 went out %2 times in a row; sending %3 went out again "
                                      "though an answer naming the piece met the worker's wait: %4")
                           .arg(first.offset)
                           .arg(end - i)
                           .arg(k - i + 2)
                           .arg((sendings << sending).join(QStringLiteral("; ")));
                return false;
            }
        }
        i = end;
    }
    return true;
}

namespace {

// When the chip sent each acknowledgement of a line (an "OK" line on its
// own), leaving out the "OK" that ends an answer to the version question
// (right after its "+VER:" line): those answer the question's copies, not
// "AT+DFU".
QList<qint64> acknowledgementsSentUs(const QList<SimChunk> &chunks)
{
    const GloveTextSent outside = gloveTextSent(chunks);
    const QByteArray &text = outside.bytes;
    QList<qint64> sent;
    for (qsizetype found = text.indexOf("OK\r\n"); found >= 0; found = text.indexOf("OK\r\n", found + 4)) {
        if (found > 0 && text.at(found - 1) != '\n')
            continue; // not a line of its own
        const qsizetype lineBefore = found >= 2 ? text.lastIndexOf('\n', found - 2) + 1 : 0;
        if (found > 0 && text.mid(lineBefore).startsWith("+VER:"))
            continue;
        sent << outside.byteUs.at(found + 3);
    }
    return sent;
}

} // namespace

bool dfuRequestsExcused(const NrfWorkerRun &run, GloveSimThread &chip, QString *why)
{
    static const QString kAttempt = QStringLiteral("AT+DFU attempt ");
    static const QString kBegin = QStringLiteral("Send AT+DFU to let APP enter BootLoader");
    static const QString kUnanswered =
        QStringLiteral("AT+DFU no OK response, continue because APP may have reset");
    static const QString kRecovery = QStringLiteral("Run HC32 passthrough + GET_SYNC + AT+DFU recovery loop");
    constexpr qint64 kWindowUs = 320 * 1000; // the worker's window for the chip's OK
    const QList<qint64> oksUs = acknowledgementsSentUs(chip.record().sentChunks());
    const auto fail = [&](const QString &reason) {
        *why = QStringLiteral("%1\n%2").arg(reason, run.timedDump());
        return false;
    };
    // Each block of attempts: those after a line that begins them, up to the
    // next such line.
    int attemptsBeforeRecovery = 0;
    bool recovered = false;
    QList<int> block;
    const auto judgeBlock = [&](int endLine) {
        const auto follows = [&](const QString &text) {
            const int at = block.isEmpty() ? -1 : int(run.statuses.indexOf(text, block.last()));
            return at >= 0 && (endLine < 0 || at < endLine);
        };
        // Every attempt after which the worker asked again, and the last one
        // where it went on unacknowledged, had a window no OK met.
        for (int k = 0; k < block.size(); ++k) {
            if (k + 1 == block.size() && !follows(kUnanswered))
                break;
            const qint64 fromUs = run.statusUs(block.at(k));
            const AnswerWait wait{fromUs, kWindowUs, fromUs};
            QString step = k + 1 < block.size()
                               ? QStringLiteral("\"AT+DFU\" asked again after \"%1\"").arg(run.statuses.at(block.at(k)))
                               : QStringLiteral("\"AT+DFU\" left unacknowledged after \"%1\"")
                                     .arg(run.statuses.at(block.at(k)));
            QString reason;
            if (!gloveExcusesTheStep(wait, oksUs, chip, run.startedUs, step, &reason))
                return fail(reason);
        }
        return true;
    };
    for (int i = 0; i < run.statuses.size(); ++i) {
        const QString &line = run.statuses.at(i);
        if (line == kBegin) {
            if (!judgeBlock(i))
                return false;
            block.clear();
        } else if (line.startsWith(kAttempt)) {
            block << i;
            attemptsBeforeRecovery += recovered ? 0 : 1;
        } else if (line == kRecovery) {
            recovered = true;
        }
    }
    if (!judgeBlock(-1))
        return false;
    // One "AT+DFU" on the wire for each attempt line, up to the first
    // boot-loader sync after them (the recovery loop's own follow it).
    int taken = 0;
    for (const SimWire::HostUnit &unit : chip.record().units()) {
        if (taken > 0 && unit.kind == SimWire::HostUnit::Frame && !unit.hostMarker && unit.command == 33)
            break;
        taken += unit.isAt("AT+DFU") ? 1 : 0;
    }
    if (taken != attemptsBeforeRecovery)
        return fail(QStringLiteral("the glove took %1 \"AT+DFU\" before the boot-loader's sync after them; the lines "
                                   "tell of %2 attempts")
                        .arg(taken)
                        .arg(attemptsBeforeRecovery));
    return true;
}

namespace {

// The worker's wait for each size query the boot-loader took, in order, and
// the size answers (word 1 not 0) the glove sent that can be its own: sent
// since it took the query, before it took the next.
struct SizeQueryWait
{
    AnswerWait wait;
    QList<qint64> answersUs;
};

QList<SizeQueryWait> sizeQueryWaits(GloveSimThread &glove)
{
    constexpr qint64 kSizeWaitUs = 500 * 1000;
    const SimRecord &record = glove.record();
    const QList<SentGloveFrame> sent = gloveFramesSent(record.sentChunks());
    const QList<SimWire::HostUnit> units = record.units();
    const auto bootRequest = [&](qsizetype i, quint16 command) {
        const SimWire::HostUnit &unit = units.at(i);
        return unit.kind == SimWire::HostUnit::Frame && !unit.hostMarker && unit.crcOk && unit.command == command;
    };
    // The acceptances the boot-loader sent (reply 100, word 0 = 16).
    QList<qint64> acceptancesUs;
    for (const SentGloveFrame &frame : sent) {
        if (frame.command == kAck && word(frame, 0) == kOk)
            acceptancesUs << frame.timeUs;
    }
    QList<SizeQueryWait> waits;
    QList<qsizetype> syncs; // the syncs since the boot-loader request before: copies of one request
    for (qsizetype i = 0; i < units.size(); ++i) {
        if (bootRequest(i, kSyncRequest)) {
            syncs << i;
            continue;
        }
        if (!bootRequest(i, kSizeRequest)) {
            if (units.at(i).kind == SimWire::HostUnit::Frame && !units.at(i).hostMarker)
                syncs.clear();
            continue;
        }
        // When the worker can have sent the query: not before the glove's
        // reads show it (sentNoSoonerThan), nor before the worker had read
        // a sync's acceptance (one sent since the glove took the first sync
        // before the query) and the line had been quiet after it, nor before
        // the last sync could draw no answer more (by the worker's rule: its
        // reach, 2 s after it went out, or 500 ms after the answer credited
        // to it, the first copy's first; the n-th copy's is the n-th
        // acceptance the glove sent since the first). The glove takes a
        // query up to a hold after the worker sent it: the time it took it
        // bounds only the answers that can be the query's.
        qint64 fromUs = sentNoSoonerThan(record, i);
        if (!syncs.isEmpty()) {
            QList<qint64> syncAnswersUs;
            for (const qint64 us : acceptancesUs) {
                if (us >= units.at(syncs.first()).lastUs)
                    syncAnswersUs << us;
            }
            if (!syncAnswersUs.isEmpty())
                fromUs = qMax(fromUs, syncAnswersUs.first() + kDrainQuietUs);
            qint64 lastSyncClosesUs = sentNoSoonerThan(record, syncs.last()) + kSyncReachUs;
            if (syncAnswersUs.size() >= syncs.size())
                lastSyncClosesUs = qMin(lastSyncClosesUs, syncAnswersUs.at(syncs.size() - 1) + kRepeatWithinUs);
            fromUs = qMax(fromUs, lastSyncClosesUs);
        }
        syncs.clear();
        const qint64 takenUs = units.at(i).lastUs;
        qint64 untilUs = std::numeric_limits<qint64>::max();
        for (qsizetype k = i + 1; k < units.size(); ++k) {
            if (bootRequest(k, kSizeRequest)) {
                untilUs = units.at(k).lastUs;
                break;
            }
        }
        QList<qint64> answersUs; // the size answers (word 1 not 0) that can be this query's
        for (const SentGloveFrame &frame : sent) {
            if (frame.command == kAck && frame.timeUs >= takenUs && frame.timeUs < untilUs && word(frame, 0) == kOk
                && word(frame, 1) != 0)
                answersUs << frame.timeUs;
        }
        waits << SizeQueryWait{AnswerWait{fromUs, kSizeWaitUs, takenUs}, answersUs};
    }
    return waits;
}

} // namespace

bool nrfSizeGiveUpsExcused(const QStringList &lines, GloveSimThread &glove, QString *why)
{
    static const QString kTaken = QStringLiteral("设备APP区大小：");
    static const QString kGivenUp = QStringLiteral("设备返回的APP区大小无效：");
    const QList<SizeQueryWait> waits = sizeQueryWaits(glove);
    const qint64 origin = waits.isEmpty() ? 0 : waits.first().wait.answersFromUs;
    int query = 0;
    for (const QString &line : lines) {
        const bool taken = line.contains(kTaken);
        const bool givenUp = line.contains(kGivenUp);
        if (!taken && !givenUp)
            continue;
        if (query >= waits.size()) {
            *why = QStringLiteral("the lines tell of %1 size queries or more, the boot-loader took %2:\n%3")
                       .arg(query + 1)
                       .arg(waits.size())
                       .arg(lines.join(QLatin1Char('\n')));
            return false;
        }
        const SizeQueryWait &w = waits.at(query++);
        if (givenUp
            && !gloveExcusesTheStep(w.wait, w.answersUs, glove, origin,
                                    QStringLiteral("size query %1 was given up (times from its taking)").arg(query),
                                    why)) {
            *why += QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
            return false;
        }
    }
    return true;
}

QString lineLogText(const QList<SimLineRequest> &log, qint64 originUs)
{
    QStringList texts;
    for (const SimLineRequest &request : log) {
        QStringList answers;
        for (const qint64 us : request.answersUs)
            answers << QString::number((us - originUs) / 1000);
        texts << QStringLiteral("command %1 #%2 at %3 ms%4 fate %5, answers at [%6] ms")
                     .arg(request.unit.command)
                     .arg(request.occurrence)
                     .arg((request.unit.firstUs - originUs) / 1000)
                     .arg(request.actedOn ? QStringLiteral(" (acted on)") : QString())
                     .arg(int(request.fate))
                     .arg(answers.join(QLatin1Char(',')));
    }
    return texts.join(QLatin1Char('\n'));
}
