#include "tests/upgrade/NrfBench.h"

#include "tests/common/GloveFrames.h"
#include "tests/common/GloveHolds.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QHash>

#include <algorithm>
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

// How long an answer takes at most, once the chip has sent it, to reach the
// worker's read on a busy machine, and a request to leave the worker once it
// has said so: an answer sent sooner before the worker gave its wait up had
// reached it.
constexpr qint64 kReachUs = 200 * 1000;

// The boot-loader's requests and answers these checks look for.
constexpr quint16 kProgram = 39;
constexpr quint16 kAck = 100;
constexpr quint16 kCrcAnswer = 30012;
constexpr quint16 kProgramAck = 30013;
constexpr quint32 kOk = 16;
constexpr qint64 kProgramReplyUs = 1200 * 1000; // the worker's wait for a piece's answer

// Word index of an answer's payload; none for a payload too short.
quint32 word(const SentGloveFrame &frame, int index)
{
    return frame.payload.size() >= 8 ? SimWire::readLe32(frame.payload, 4 * index) : 0xFFFFFFFFu;
}

// The waits an attempt can end on, by the line with which the worker gives
// one up: how long it waits (its time-outs) and the answer it waits for.
struct AttemptEndingWait
{
    const char *line; // UTF-8: the line begins so
    int waitMs;
    bool (*isAnswer)(const SentGloveFrame &frame, const QString &line);
};
const AttemptEndingWait kAttemptEndingWaits[] = {
    {"设备返回的APP区大小无效：0", 500, // no size within 500 ms
     [](const SentGloveFrame &f, const QString &) {
         return f.command == kAck && word(f, 0) == kOk && word(f, 1) != 0;
     }},
    {"擦除备份区失败，准备重试", 45000,
     [](const SentGloveFrame &f, const QString &) { return f.command == kAck && word(f, 0) == kOk; }},
    {"偏移 0x", 30 * 1200, // a piece unanswered thirty times: "偏移 0x1000 烧录应答超时"
     [](const SentGloveFrame &f, const QString &line) {
         const quint32 offset = line.section(QLatin1Char(' '), 1, 1).mid(2).toUInt(nullptr, 16);
         return f.command == kProgramAck && word(f, 0) == 0 && word(f, 1) == offset;
     }},
    {"CRC校验失败，准备重试", 5000,
     [](const SentGloveFrame &f, const QString &) { return f.command == kCrcAnswer && word(f, 0) == kOk; }},
    {"发送启动APP命令失败", 3000, // the boot command's acceptance
     [](const SentGloveFrame &f, const QString &) { return f.command == kAck && word(f, 0) == kOk; }},
};

} // namespace

bool extraNrfAttemptsCameOfHolds(const NrfWorkerRun &run, int expected, GloveSimThread &glove, QString *why)
{
    const QList<int> starts = nrfAttemptStarts(run);
    const int extra = int(starts.size()) - expected;
    if (extra <= 0)
        return true;
    const QList<SentGloveFrame> sent = gloveFramesSent(glove.record().sentChunks());
    int spoiled = 0;
    QStringList endings;
    for (int k = 0; k + 1 < starts.size(); ++k) {
        QString ending = QStringLiteral("attempt %1 ended on no wait for the chip").arg(k + 1);
        for (int i = starts.at(k); i < starts.at(k + 1); ++i) {
            const QString &line = run.statuses.at(i);
            const auto wait = std::find_if(std::begin(kAttemptEndingWaits), std::end(kAttemptEndingWaits),
                                           [&](const AttemptEndingWait &w) {
                                               return line.startsWith(QString::fromUtf8(w.line));
                                           });
            if (wait == std::end(kAttemptEndingWaits))
                continue;
            // The answer came only after the worker gave its wait up, held
            // back by a hold that was running then.
            const qint64 gaveUpUs = run.statusUs(i);
            const qint64 waitedFromUs = gaveUpUs - qint64(wait->waitMs) * 1000;
            const auto answer = std::find_if(sent.cbegin(), sent.cend(), [&](const SentGloveFrame &frame) {
                return frame.timeUs >= waitedFromUs && wait->isAnswer(frame, line);
            });
            const bool late = answer != sent.cend() && answer->timeUs >= gaveUpUs - kReachUs;
            const bool held = glove.holdsDuring(gaveUpUs - kReachUs, gaveUpUs - kReachUs) > 0;
            spoiled += late && held ? 1 : 0;
            ending = QStringLiteral("attempt %1 gave up a wait of %2 ms at %3 ms (\"%4\"); the answer %5; %6")
                         .arg(k + 1)
                         .arg(wait->waitMs)
                         .arg(run.statusTimesMs.value(i))
                         .arg(line,
                              answer == sent.cend()
                                  ? QStringLiteral("never came")
                                  : QStringLiteral("came at %1 ms").arg((answer->timeUs - run.startedUs) / 1000),
                              holdsText(glove.holdsBetween(waitedFromUs, gaveUpUs), run.startedUs));
            break;
        }
        endings << ending;
    }
    if (extra <= spoiled)
        return true;
    *why = QStringLiteral("%1 attempts begun, %2 expected, %3 of those before the last ended on a wait whose "
                          "answer a hold running then held back:\n%4\n%5")
               .arg(starts.size())
               .arg(expected)
               .arg(spoiled)
               .arg(endings.join(QLatin1Char('\n')), run.timedDump());
    return false;
}

bool piecesSentAgainCameOfHolds(const QList<NrfBootFrame> &frames, const QList<SimChunk> &sent,
                                const GloveSimThread &chip, QString *why)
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
    // before: the last answer the chip sent before it took a request is the
    // earliest the worker can have sent it.
    const auto sentNoSoonerThan = [&](const NrfBootFrame &frame) {
        qint64 fromUs = 0;
        for (const qint64 answerUs : anyAnswerUs) {
            if (answerUs <= frame.timeUs)
                fromUs = answerUs;
        }
        return fromUs;
    };
    int surplus = 0; // answers naming the piece before beyond the one its wait took
    for (int i = 0; i < frames.size();) {
        const NrfBootFrame &first = frames.at(i);
        if (first.command != kProgram) {
            surplus = 0;
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < frames.size() && frames.at(end).command == kProgram && frames.at(end).offset == first.offset)
            ++end;
        QList<qint64> answers = answersUs.value(first.offset);
        int answered = 0;
        qint64 fromUs = sentNoSoonerThan(first); // the sending went out no sooner than this
        QStringList sendings;
        for (int k = i; k < end; ++k) {
            // This sending's answer: the first one naming the piece sent since the chip took it.
            qint64 answerUs = -1;
            for (qsizetype a = 0; a < answers.size() && answerUs < 0; ++a) {
                if (answers.at(a) >= frames.at(k).timeUs)
                    answerUs = answers.takeAt(a);
            }
            answered += answerUs >= 0 ? 1 : 0;
            if (k + 1 == end)
                break;
            // Sent again after the worker's whole wait: the answer came only
            // after it, or never, and the chip was held in that wait.
            const qint64 heldToUs = answerUs < 0 ? frames.at(k + 1).timeUs : answerUs;
            const bool unanswered = answerUs < 0 || answerUs - fromUs >= kProgramReplyUs - kReachUs;
            const bool held = chip.holdsDuring(fromUs, heldToUs) > 0;
            QString sending = answerUs < 0 ? QStringLiteral("sending %1 unanswered").arg(k - i + 1)
                                           : QStringLiteral("sending %1 answered %2 ms after it could go out")
                                                 .arg(k - i + 1)
                                                 .arg((answerUs - fromUs) / 1000);
            if (unanswered && held) {
                sendings << sending + QStringLiteral(", the chip held in that time");
                fromUs += kProgramReplyUs - kReachUs;
            } else if (surplus > 0) {
                // Or the worker's wait met an answer naming the piece before.
                sendings << sending + QStringLiteral(", an answer naming the piece before to spare");
                --surplus;
            } else {
                *why = QStringLiteral("the piece at offset %1 went out %2 times in a row; sending %3 went out again "
                                      "neither after the worker's wait for an answer that a hold kept back nor for "
                                      "an answer naming the piece before: %4")
                           .arg(first.offset)
                           .arg(end - i)
                           .arg(k - i + 2)
                           .arg((sendings << sending + (held ? QStringLiteral(", the chip held in that time")
                                                             : QStringLiteral(", the chip not held")))
                                    .join(QStringLiteral("; ")));
                return false;
            }
        }
        surplus = qMax(0, answered - 1);
        i = end;
    }
    return true;
}
