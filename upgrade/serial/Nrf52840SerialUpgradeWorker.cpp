#include "upgrade/serial/Nrf52840SerialUpgradeWorker.h"

#include "foundation/StopWait.h"
#include "link/GloveAtCommands.h"
#include "link/HexText.h"
#include "link/PassthroughSwitch.h"
#include "link/ListEntryName.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/NrfAtReplies.h"
#include "upgrade/serial/NrfChipSerial.h"
#include "upgrade/serial/Nrf52840UpgradeInput.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSerialPort>
#include <QThread>
#include <QtEndian>

using namespace Nrf52840Boot;

namespace {

// Times in milliseconds.
constexpr int kAfterOpen = 80;
constexpr int kDrainQuiet = 400;            // input counts as drained after this much silence...
constexpr int kDrainSlice = 50;
constexpr int kDrainLimit = 3000;           // ...but a line that never falls silent is left after this
constexpr int kSettleNotice = 5000;         // a wait for other requests' late answers longer than this is said
constexpr int kBootFrameWrite = 2000;       // one boot-loader frame leaving the port
constexpr int kPassthroughFrameWrite = 120; // one pass-through select frame leaving the port
constexpr int kVersionWrite = 500;
constexpr int kVersionWindow = 1200;        // answers to "AT+VER?" collected this long...
constexpr int kVersionSlice = 60;           // ...in waits of at most this
constexpr int kAfterPassthroughEnter = 120; // before the second version query
constexpr int kSyncReply = 200;
constexpr int kSyncRetryPause = 50;
constexpr int kDfuWrite = 300;
constexpr int kDfuAfterPassthrough = 60;
constexpr int kDfuReplyWindow = 320;
constexpr int kDfuReplySlice = 40;
constexpr int kDfuRetryPause = 120;
constexpr int kDfuReset = 1400;             // port closed while the application resets into the boot-loader
constexpr int kAfterReopen = 150;
constexpr int kRecoveryPause = 1;
constexpr int kSizeReply = 500;
constexpr int kSizeTotal = 3000;            // a size of 0 is waited out this long after the request
constexpr int kEraseReply = 45000;
constexpr int kProgramReply = 1200;
constexpr int kProgramRetryPause = 10;
constexpr int kPieceGap = 8;                // keeps the boot-loader's UART receive path from overrunning
constexpr int kCrcReply = 5000;
constexpr int kBootAccepted = 3000;
constexpr int kCopyResult = 30000;
constexpr int kFirstVersionCheckWait = 800;
constexpr int kVersionCheckWait = 350;

// Counts.
constexpr int kAttempts = 3;
constexpr int kVersionCopies = 8;           // "AT+VER?" lines in one request
constexpr int kPassthroughEnterFrames = 2;
constexpr int kPassthroughExitFrames = 5;
constexpr int kBootSyncTries = 4;           // chip already in its boot-loader?
constexpr int kDfuAttempts = 5;
constexpr int kRecoveryRounds = 100;
constexpr int kRecoveryRoundStatusEvery = 10;
constexpr int kRecoverySyncTries = 5;
constexpr int kRecoveryDfuLines = 2;
constexpr int kProgramTries = 30;
constexpr int kVersionChecks = 12;
constexpr int kProgressLineEvery = 4096;    // bytes between two burn progress lines

// Progress.
constexpr int kProgressErase = 2;
constexpr int kProgressBurnStart = 5;
constexpr int kProgressBurnSpan = 85;
constexpr int kProgressBurnEnd = 90;
constexpr int kProgressCrc = 95;
constexpr int kProgressDone = 100;

QString upperHex(quint32 value)
{
    return QString::number(value, 16).toUpper();
}

// How long the worker waits for reply 100 to a request (ms); 0 for a request
// that reply 100 does not answer.
int ackWaitMs(quint16 command)
{
    switch (command) {
    case Sync: return kSyncReply;
    case AppAreaSize: return kSizeReply;
    case EraseBackup: return kEraseReply;
    case Boot: return kBootAccepted;
    default: return 0;
    }
}

// The command of a request, named in the ledgers by its frame.
quint16 frameCommand(const QByteArray &frame)
{
    return frame.size() >= 4 ? qFromLittleEndian<quint16>(frame.constData() + 2) : 0;
}

} // namespace

Nrf52840SerialUpgradeWorker::Nrf52840SerialUpgradeWorker(const Nrf52840UpgradeConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
}

Nrf52840SerialUpgradeWorker::~Nrf52840SerialUpgradeWorker() = default;

void Nrf52840SerialUpgradeWorker::cancel()
{
    m_cancelRequested.store(true);
}

bool Nrf52840SerialUpgradeWorker::stopped() const
{
    return stopRequested(m_cancelRequested);
}

bool Nrf52840SerialUpgradeWorker::waitEnds()
{
    // Nothing more comes from a port whose device has gone; the holder's own
    // look does not run on this thread, so each wait slice looks.
    return stopped() || (m_port && m_port->isOpen() && m_holder->lookForGone());
}

bool Nrf52840SerialUpgradeWorker::portGone() const
{
    return m_holder && m_holder->deviceGone();
}

void Nrf52840SerialUpgradeWorker::status(const QString &message)
{
    emit statusChanged(message);
}

// ---------------------------------------------------------------- port and bytes

bool Nrf52840SerialUpgradeWorker::openPort()
{
    const QString name = listEntryName(m_config.portName);
    if (!m_holder->open(name, m_config.baudRate)) {
        status(QStringLiteral("Open serial port failed: %1").arg(m_holder->errorString()));
        return false;
    }
    m_receiveBuffer.clear();
    m_openRequests.clear();
    status(QStringLiteral("串口已打开：%1 @ %2").arg(name, QString::number(m_config.baudRate)));
    return true;
}

void Nrf52840SerialUpgradeWorker::closePort()
{
    if (m_holder)
        m_holder->close();
}

void Nrf52840SerialUpgradeWorker::clearInput()
{
    if (m_port->isOpen())
        m_port->clear(QSerialPort::Input);
    m_receiveBuffer.clear();
}

bool Nrf52840SerialUpgradeWorker::sleepChecked(int ms)
{
    return sleepUnlessStopped(ms, [this] { return stopped(); });
}

qint64 Nrf52840SerialUpgradeWorker::openBefore(int request) const
{
    switch (request) {
    case Sync:
        // The syncs are copies of one request: an answer to an earlier one
        // confirms this one too. Every other request reply 100 answers is not.
        return m_bootRequests.othersOpenMs(bootFrame(Sync));
    case AppAreaSize:
    case EraseBackup:
    case Boot:
        // Not copies of anything: every request reply 100 answers, the
        // step's own earlier ones too (a retry after a lost answer stands
        // alone once the lost one can no longer be answered).
        return m_bootRequests.openMs([](const QByteArray &) { return true; });
    case CrcQuery:
        return m_crcRequests.openMs([](const QByteArray &) { return true; });
    default:
        return 0;
    }
}

void Nrf52840SerialUpgradeWorker::creditSettled(const Aa55Frame &frame)
{
    const ReplyWords words = replyWords(frame);
    if (!words.usable)
        return;
    if (frame.command == Ack) {
        // A sync is answered only by its acceptance; the other requests by
        // any reply 100, a refusal too.
        const bool accepts = words.word0 == kSuccess;
        m_bootRequests.answeredFirst(
            [accepts](const QByteArray &key) { return accepts || frameCommand(key) != Sync; });
    } else if (frame.command == CrcAnswer) {
        m_crcRequests.answeredFirst([](const QByteArray &) { return true; });
    }
}

void Nrf52840SerialUpgradeWorker::drainInput(int quietMs, int settleBefore)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    bool told = false;
    m_receiveBuffer.clear();
    while (m_port->isOpen() && !waitEnds()) {
        // Another request of the next one's reply form may still draw an
        // answer: what comes until it can no more is its, never the next
        // step's. An answer read meanwhile is credited to it, so the wait
        // ends as soon as the answers owed have come.
        const qint64 open = settleBefore >= 0 ? openBefore(settleBefore) : 0;
        const bool quietEnough = quiet.elapsed() >= quietMs || total.elapsed() >= kDrainLimit;
        if (open <= 0 && quietEnough)
            break;
        if (open > kSettleNotice && !told) {
            told = true;
            status(QStringLiteral("Waiting %1 ms for late BootLoader replies before command %2")
                       .arg(QString::number(open), QString::number(settleBefore)));
        }
        qint64 wait = kDrainSlice;
        if (open > 0)
            wait = qMin(wait, open);
        if (!quietEnough)
            wait = qMin(wait, quietMs - quiet.elapsed());
        if (m_port->bytesAvailable() > 0 || m_port->waitForReadyRead(int(qMax<qint64>(1, wait)))) {
            m_receiveBuffer.append(m_port->readAll());
            m_port->clear(QSerialPort::Input);
            Aa55Frame frame;
            while (m_receiveBuffer.next(&frame))
                creditSettled(frame);
            quiet.restart();
        }
    }
    m_receiveBuffer.clear();
}

bool Nrf52840SerialUpgradeWorker::writeRaw(const QByteArray &bytes, int timeoutMs)
{
    if (!m_port->isOpen())
        return false;
    switch (VelmarixDevice::writeWithin(m_port, bytes, timeoutMs)) {
    case VelmarixDevice::WriteResult::Written:
        return true;
    case VelmarixDevice::WriteResult::Refused:
        status(QStringLiteral("Serial write failed: %1").arg(m_port->errorString()));
        return false;
    case VelmarixDevice::WriteResult::TimedOut:
        break;
    }
    return false;
}

bool Nrf52840SerialUpgradeWorker::sendBootFrame(quint16 command, const QByteArray &payload)
{
    const QByteArray frame = bootFrame(command, payload);
    // In the ledger before it is written: a write that times out may still
    // have gone out.
    if (const int waitMs = ackWaitMs(command); waitMs > 0)
        m_bootRequests.sent(frame, waitMs);
    else if (command == CrcQuery)
        m_crcRequests.sent(frame, kCrcReply);
    return writeRaw(frame, kBootFrameWrite);
}

bool Nrf52840SerialUpgradeWorker::waitReply(quint16 command, quint32 expectedWord0, Reply *out, int timeoutMs,
                                            bool *refused)
{
    QElapsedTimer clock;
    clock.start();
    VelmarixDevice::FrameWait wait;
    wait.sliceMs = kStopSliceMs;
    wait.stopped = [this] { return waitEnds(); };
    for (;;) {
        Aa55Frame frame;
        const qint64 left = timeoutMs - clock.elapsed();
        if (!VelmarixDevice::readAa55Frame(m_port, m_receiveBuffer, &frame, int(qMax<qint64>(0, left)), wait))
            return false;
        const ReplyWords words = replyWords(frame);
        if (!words.usable || frame.command != command)
            continue;
        const bool expected = expectedWord0 == kAnyWord || words.word0 == expectedWord0;
        if (!expected && !refused)
            continue;
        if (out)
            *out = Reply{frame.command, words.word0, words.word1};
        if (!expected)
            *refused = true;
        return expected;
    }
}

bool Nrf52840SerialUpgradeWorker::stepAccepted(quint16 request, Reply *out, int timeoutMs)
{
    Reply reply;
    bool refused = false;
    const bool accepted = waitReply(Ack, kSuccess, &reply, timeoutMs, &refused);
    if (accepted || refused)
        m_bootRequests.answered(bootFrame(request));
    if (refused)
        status(QStringLiteral("BootLoader refused command %1, return code: 0x%2")
                   .arg(QString::number(request), upperHex(reply.word0)));
    if (out)
        *out = reply;
    return accepted;
}

// ---------------------------------------------------------------- application and main board

bool Nrf52840SerialUpgradeWorker::setHc32Passthrough(bool enter, QByteArray *arrived)
{
    if (!m_port->isOpen())
        return false;
    // A clear that keeps what it drops for the caller (an answer to a line
    // before the frames may be among it).
    const auto clear = [this, arrived] {
        if (arrived)
            NrfChipSerial::takeBuffered(m_port, arrived);
        clearInput();
    };
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = enter ? kPassthroughEnterFrames : kPassthroughExitFrames;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    VelmarixDevice::PassthroughSwitchHooks hooks;
    hooks.writeFrame = [this, clear](const QByteArray &frame) {
        const bool written = VelmarixDevice::writeAllBytes(m_port, frame, kPassthroughFrameWrite);
        clear();
        return written;
    };
    hooks.clearInput = clear;
    hooks.stopped = [this] { return stopped(); };
    const int target = enter ? VelmarixDevice::PassthroughTarget::WirelessChip
                             : VelmarixDevice::PassthroughTarget::MainBoard;
    return VelmarixDevice::switchPassthrough(m_port, target, steps, hooks);
}

bool Nrf52840SerialUpgradeWorker::queryAtVersion(QString *version, QByteArray *raw)
{
    if (!m_port->isOpen())
        return false;
    m_receiveBuffer.clear();
    NrfChipSerial::VersionQuestion question;
    question.copies = kVersionCopies;
    question.windowMs = kVersionWindow;
    question.sliceMs = kVersionSlice;
    question.untilOk = true;
    return NrfChipSerial::askVersion(
        m_port, question, [this](const QByteArray &bytes) { return writeRaw(bytes, kVersionWrite); },
        [this] { return waitEnds(); }, version, raw, &m_openRequests);
}

bool Nrf52840SerialUpgradeWorker::queryVersionBeforeUpgrade()
{
    status(QStringLiteral("Query version before upgrade"));
    QString version;
    QByteArray raw;
    if (queryAtVersion(&version, &raw)) {
        status(QStringLiteral("Before upgrade version: %1").arg(version));
        return true;
    }
    status(raw.isEmpty() ? QStringLiteral("Direct version query failed, switch HC32 to passthrough and retry")
                         : QStringLiteral("Direct version query failed, raw hex: %1").arg(hexPairs(raw, -1, QString(), HexCase::Lower)));
    if (!setHc32Passthrough(true)) {
        status(QStringLiteral("HC32 passthrough command write failed"));
        return false;
    }
    sleepChecked(kAfterPassthroughEnter);
    if (queryAtVersion(&version, &raw)) {
        status(QStringLiteral("Before upgrade version: %1").arg(version));
        return true;
    }
    status(raw.isEmpty() ? QStringLiteral("Version query retry failed, no response")
                         : QStringLiteral("Version query retry failed, raw hex: %1").arg(hexPairs(raw, -1, QString(), HexCase::Lower)));
    return false;
}

bool Nrf52840SerialUpgradeWorker::enterDfu()
{
    status(QStringLiteral("Send AT+DFU to let APP enter BootLoader"));
    // Its "OK" answers other lines too (each answer to the version
    // question's copies ends in one): none that another line, or one the
    // caller sent before the run, can still draw acknowledges it.
    NrfChipSerial::settleBefore(m_port, m_openRequests, GloveAt::dfu, [this] { return waitEnds(); },
                                m_config.earlierLinesOpen.remainingTime());
    // The copies of "AT+DFU" are one request: an "OK" to any of them, also
    // one that comes after its window, acknowledges it, and then no copy
    // more goes out (the chip may be in its boot-loader already).
    bool asked = false;
    for (int attempt = 1; attempt <= kDfuAttempts; ++attempt) {
        if (stopped())
            break;
        QByteArray since;
        if (!m_config.passthroughAlreadyActive) {
            setHc32Passthrough(true, asked ? &since : nullptr);
            if (!sleepChecked(kDfuAfterPassthrough))
                return false;
        }
        if (asked)
            NrfChipSerial::takeBuffered(m_port, &since);
        clearInput();
        if (asked && acceptedIn(chipText(since))) {
            m_openRequests.answered(GloveAt::dfu);
            status(QStringLiteral("AT+DFU acknowledged by APP"));
            return true;
        }
        status(QStringLiteral("AT+DFU attempt %1/%2").arg(QString::number(attempt), QString::number(kDfuAttempts)));
        if (!writeRaw(GloveAt::dfu, kDfuWrite))
            return false;
        m_openRequests.sent(GloveAt::dfu, kDfuReplyWindow);
        asked = true;
        // An answer still coming in when the input was read goes on here.
        QByteArray answer = since.mid(since.lastIndexOf('\n') + 1);
        NrfChipSerial::CollectWindow window;
        window.windowMs = kDfuReplyWindow;
        window.sliceMs = kDfuReplySlice;
        window.until = [](const QByteArray &bytes) { return lineVerdict(chipText(bytes)) == LineVerdict::Accepted; };
        window.stopped = [this] { return waitEnds(); };
        if (NrfChipSerial::collect(m_port, &answer, window)) {
            m_openRequests.answered(GloveAt::dfu);
            status(QStringLiteral("AT+DFU acknowledged by APP"));
            return true;
        }
        if (!sleepChecked(kDfuRetryPause))
            return false;
    }
    // An acknowledgement that came in the last pause is one still.
    QByteArray last;
    NrfChipSerial::takeBuffered(m_port, &last);
    if (asked && acceptedIn(chipText(last))) {
        m_openRequests.answered(GloveAt::dfu);
        status(QStringLiteral("AT+DFU acknowledged by APP"));
        return true;
    }
    status(QStringLiteral("AT+DFU no OK response, continue because APP may have reset"));
    return !stopped();
}

// ---------------------------------------------------------------- boot-loader

bool Nrf52840SerialUpgradeWorker::syncBootLoader(int tries)
{
    status(QStringLiteral("正在同步 nRF52840 BootLoader"));
    drainInput(0, Sync);
    for (int i = 0; i < tries; ++i) {
        if (stopped())
            return false;
        // The syncs are copies of one request: an answer to an earlier one
        // confirms this one too, so only the first clears the input.
        if (i == 0)
            clearInput();
        if (!sendBootFrame(Sync))
            return false;
        // The pause before the next sync watches for the answer as well.
        if (waitReply(Ack, kSuccess, nullptr, kSyncReply) || waitReply(Ack, kSuccess, nullptr, kSyncRetryPause)) {
            m_bootRequests.answered(bootFrame(Sync));
            status(QStringLiteral("BootLoader 同步成功"));
            return true;
        }
    }
    return false;
}

bool Nrf52840SerialUpgradeWorker::recoverySyncLoop(int rounds)
{
    status(QStringLiteral("BootLoader recovery sync loop started"));
    drainInput(0, Sync);
    for (int round = 1; round <= rounds; ++round) {
        if (stopped())
            return false;
        if ((round - 1) % kRecoveryRoundStatusEvery == 0)
            status(QStringLiteral("BootLoader recovery sync loop %1/%2")
                       .arg(QString::number(round), QString::number(rounds)));
        // Every round's syncs are copies of one request: what came since the
        // last round is read by the waits below, and an answer to an earlier
        // sync among it confirms this round's. The pass-through frames and
        // "AT+DFU" lines, which await no answer, draw none that could pass
        // for a boot-loader reply (a text line, or another board's frame).
        if (round == 1)
            clearInput();
        if (!writeRaw(NrfChipSerial::passthroughEnterFrame(), kPassthroughFrameWrite))
            return false;
        for (int i = 0; i < kRecoverySyncTries && !stopped(); ++i) {
            if (!sendBootFrame(Sync))
                return false;
            if (waitReply(Ack, kSuccess, nullptr, kSyncReply)) {
                m_bootRequests.answered(bootFrame(Sync));
                status(QStringLiteral("BootLoader sync succeeded"));
                return true;
            }
        }
        for (int i = 0; i < kRecoveryDfuLines; ++i) {
            if (!writeRaw(GloveAt::dfu, kDfuWrite))
                return false;
        }
        sleepChecked(kRecoveryPause);
    }
    return false;
}

bool Nrf52840SerialUpgradeWorker::readAppAreaSize(quint32 *size)
{
    *size = 0;
    drainInput(kDrainQuiet, AppAreaSize);
    if (!sendBootFrame(AppAreaSize))
        return false;
    QElapsedTimer clock;
    clock.start();
    Reply reply;
    // No other request can draw a reply 100 now (not a late sync's, whose
    // word 1 might pass for a size): the first is the size's.
    while (stepAccepted(AppAreaSize, &reply, kSizeReply)) {
        *size = reply.word1;
        if (reply.word1 != 0 || clock.elapsed() >= kSizeTotal || stopped())
            break;
    }
    return *size != 0;
}

bool Nrf52840SerialUpgradeWorker::eraseBackupArea()
{
    drainInput(kDrainQuiet, EraseBackup);
    return sendBootFrame(EraseBackup) && stepAccepted(EraseBackup, nullptr, kEraseReply);
}

bool Nrf52840SerialUpgradeWorker::burnFirmware(const QByteArray &image)
{
    const int size = int(image.size());
    int offset = 0;
    const auto timeoutLine = [&] {
        status(QStringLiteral("偏移 0x%1 烧录应答超时").arg(upperHex(quint32(offset))));
    };
    while (offset < size) {
        if (stopped()) {
            timeoutLine();
            return false;
        }
        const QByteArray piece = imagePiece(image, offset);
        const QByteArray payload = programPayload(quint32(offset), piece);
        bool acknowledged = false;
        for (int attempt = 0; attempt < kProgramTries; ++attempt) {
            if (stopped() || portGone())
                break;
            if (!sendBootFrame(Program, payload))
                return false;
            // An answer naming a piece before this one (late, or repeated)
            // is that piece's: the wait goes on. One naming another offset
            // is no acknowledgement.
            QElapsedTimer waited;
            waited.start();
            Reply reply;
            while (waitReply(ProgramAck, 0, &reply, int(qMax<qint64>(0, kProgramReply - waited.elapsed())))) {
                if (reply.word1 < quint32(offset))
                    continue;
                acknowledged = reply.word1 == quint32(offset);
                break;
            }
            if (acknowledged)
                break;
            sleepChecked(kProgramRetryPause);
        }
        if (!acknowledged) {
            // A piece unanswered because the port's device went is no time-out of the chip.
            if (!portGone())
                timeoutLine();
            return false;
        }
        offset += int(piece.size());
        const int percent = kProgressBurnStart + int(double(kProgressBurnSpan) * offset / size);
        emit progressChanged(qMax(kProgressBurnStart, qMin(kProgressBurnEnd, percent)));
        if (offset % kProgressLineEvery == 0 || offset >= size)
            status(QStringLiteral("已烧录%1 / %2 字节").arg(QString::number(offset), QString::number(size)));
        sleepChecked(kPieceGap);
    }
    return !stopped();
}

bool Nrf52840SerialUpgradeWorker::verifyCrc(quint32 expected)
{
    status(QStringLiteral("正在校验CRC"));
    drainInput(kDrainQuiet, CrcQuery);
    Reply reply;
    if (!sendBootFrame(CrcQuery) || !waitReply(CrcAnswer, kSuccess, &reply, kCrcReply))
        return false;
    m_crcRequests.answered(bootFrame(CrcQuery));
    status(QStringLiteral("设备CRC 0x%1，期望0x%2").arg(upperHex(reply.word1), upperHex(expected)));
    emit progressChanged(kProgressCrc);
    return reply.word1 == expected;
}

bool Nrf52840SerialUpgradeWorker::checkVersionAfterUpgrade(QString *version)
{
    for (int check = 1; check <= kVersionChecks; ++check) {
        if (!sleepChecked(check == 1 ? kFirstVersionCheckWait : kVersionCheckWait))
            return false;
        clearInput();
        status(QStringLiteral("Post-upgrade APP version check %1/%2")
                   .arg(QString::number(check), QString::number(kVersionChecks)));
        QByteArray raw;
        if (queryAtVersion(version, &raw))
            return true;
        if (!raw.isEmpty())
            status(QStringLiteral("Post-upgrade version raw hex: %1").arg(hexPairs(raw, -1, QString(), HexCase::Lower)));
    }
    return false;
}

bool Nrf52840SerialUpgradeWorker::bootApplication()
{
    status(QStringLiteral("Ask BootLoader to copy firmware and start APP"));
    drainInput(kDrainQuiet, Boot);
    if (!sendBootFrame(Boot) || !stepAccepted(Boot, nullptr, kBootAccepted))
        return false;
    status(QStringLiteral("BootLoader accepted BOOT command, waiting for APP copy result"));
    Reply copy;
    const bool copyReported = waitReply(CopyResult, kAnyWord, &copy, kCopyResult);
    if (copyReported && copy.word0 != kSuccess) {
        status(QStringLiteral("BootLoader APP copy failed, return code: 0x%1").arg(upperHex(copy.word0)));
        return false;
    }
    status(copyReported ? QStringLiteral("BootLoader APP copy succeeded, waiting for APP startup")
                        : QStringLiteral("No APP copy result from BootLoader, checking whether APP has started"));
    QString version;
    if (checkVersionAfterUpgrade(&version)) {
        status(QStringLiteral("APP started, version: %1").arg(version));
        return true;
    }
    if (stopped())
        return false;
    // The CRC has passed; a reported copy is enough. Without a copy result
    // and without a version nothing says the new application runs.
    if (!copyReported) {
        status(QStringLiteral("No APP copy result and no APP version after boot, upgrade not confirmed"));
        return false;
    }
    status(QStringLiteral("APP version query failed after 12 attempts, CRC already passed, treat as success"));
    return true;
}

// ---------------------------------------------------------------- procedure

void Nrf52840SerialUpgradeWorker::leavePassthroughUnused()
{
    // Handed a main board that forwards to the chip (its connection was
    // closed without the exit frames, for this run), a run that ends before
    // it used the port sends them: the board is left as a closed connection
    // leaves it, answering for itself again.
    if (!m_config.passthroughAlreadyActive || stopped() || !openPort())
        return;
    status(setHc32Passthrough(false) ? QStringLiteral("HC32 passthrough exit frames sent")
                                     : QStringLiteral("HC32 passthrough exit command write failed"));
    closePort();
}


Nrf52840SerialUpgradeWorker::Step Nrf52840SerialUpgradeWorker::switchToBootLoader()
{
    status(QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"));
    if (!enterDfu()) {
        status(QStringLiteral("AT+DFU write failed, prepare retry"));
        return Step::Retry;
    }
    closePort();
    if (!sleepChecked(kDfuReset))
        return Step::EndRun;
    if (!openPort())
        return Step::EndRun;
    if (!sleepChecked(kAfterReopen))
        return Step::EndRun;
    status(QStringLiteral("Run HC32 passthrough + GET_SYNC + AT+DFU recovery loop"));
    if (!recoverySyncLoop(kRecoveryRounds)) {
        status(QStringLiteral("BootLoader sync failed, prepare retry"));
        return Step::Retry;
    }
    return Step::Next;
}

Nrf52840SerialUpgradeWorker::Step Nrf52840SerialUpgradeWorker::runAttempt(int attempt, const QByteArray &image)
{
    if (stopped())
        return Step::EndRun;
    status(QStringLiteral("开始第 %1/%2 次升级流程").arg(QString::number(attempt), QString::number(kAttempts)));
    closePort();
    if (!openPort())
        return Step::EndRun;
    if (!sleepChecked(kAfterOpen))
        return Step::EndRun;

    bool inBootLoader = false;
    if (m_config.appVersionAlreadyVerified) {
        status(QStringLiteral("APP version already verified before worker started"));
    } else if (!queryVersionBeforeUpgrade() && syncBootLoader(kBootSyncTries)) {
        status(QStringLiteral("Device is already in BootLoader"));
        inBootLoader = true;
    }
    if (!inBootLoader) {
        const Step step = switchToBootLoader();
        if (step != Step::Next)
            return step;
    }

    quint32 areaSize = 0;
    const bool sizeRead = readAppAreaSize(&areaSize);
    if (sizeRead)
        status(QStringLiteral("设备APP区大小：%1 字节").arg(areaSize));
    if (!sizeRead || areaSize < quint32(image.size())) {
        status(QStringLiteral("设备返回的APP区大小无效：%1").arg(areaSize));
        return Step::Retry;
    }

    emit progressChanged(kProgressErase);
    status(QStringLiteral("正在擦除BootLoader备份区"));
    if (!eraseBackupArea()) {
        status(QStringLiteral("擦除备份区失败，准备重试"));
        return Step::Retry;
    }
    status(QStringLiteral("备份区擦除完成"));

    if (!burnFirmware(image)) {
        status(QStringLiteral("烧录固件失败，准备重试"));
        return Step::Retry;
    }
    if (!verifyCrc(expectedImageCrc(image))) {
        status(QStringLiteral("CRC校验失败，准备重试"));
        return Step::Retry;
    }
    if (!bootApplication()) {
        status(QStringLiteral("发送启动APP命令失败"));
        return Step::Retry;
    }

    status(setHc32Passthrough(false) ? QStringLiteral("HC32 passthrough exit frames sent")
                                     : QStringLiteral("HC32 passthrough exit command write failed"));
    emit progressChanged(kProgressDone);
    status(QStringLiteral("nRF52840 串口升级完成"));
    return Step::Next;
}

void Nrf52840SerialUpgradeWorker::process()
{
    emit progressChanged(0);
    m_cancelRequested.store(false);
    bool success = false;
    SerialPortHolder port;
    // Every way out of the run ends here, once.
    const auto end = qScopeGuard([&] {
        port.close();
        m_holder = nullptr;
        m_port = nullptr;
        emit finished(success);
    });

    m_holder = &port;
    m_port = port.port();
    m_bootRequests.clear();
    m_crcRequests.clear();
    // A device that goes while the run holds its port is told once an open.
    connect(&port, &SerialPortHolder::gone, this,
            [this](const QString &text) { status(QStringLiteral("串口错误：%1").arg(text)); });
    // The service's checks once more: the file may have changed since.
    const Nrf52840UpgradeInput input =
        checkNrf52840UpgradeInput(m_config.portName, m_config.baudRate, m_config.firmwarePath);
    if (!input.ok()) {
        const bool unopened = input.fault == Nrf52840UpgradeInput::Fault::NotAFile
                              || input.fault == Nrf52840UpgradeInput::Fault::Unreadable;
        status(unopened ? QStringLiteral("固件文件打开失败：%1").arg(m_config.firmwarePath) : input.refusalText());
        leavePassthroughUnused();
        return;
    }
    const QByteArray &image = input.image;
    status(QStringLiteral("固件：%1，大小 %2 字节，APP区CRC 0x%3")
               .arg(QFileInfo(m_config.firmwarePath).fileName(), QString::number(image.size()),
                    upperHex(expectedImageCrc(image))));

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Step step = runAttempt(attempt, image);
        if (step == Step::Next)
            success = true;
        if (step != Step::Retry)
            break;
    }
    port.close();
    if (stopped()) {
        status(QStringLiteral("升级已取消"));
        success = false;
    }
}
