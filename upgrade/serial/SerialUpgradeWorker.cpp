#include "upgrade/serial/SerialUpgradeWorker.h"

#include "foundation/StopWait.h"
#include "foundation/UserFiles.h"
#include "link/HexText.h"
#include "link/PassthroughSwitch.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "platform/Platform.h"
#include "upgrade/serial/Hc32UpgradeInput.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QThread>

#include <limits>

namespace {

// Times in milliseconds.
constexpr int kReadSlice = 5;                // longest read wait between two stop checks
constexpr int kVersionReadSlice = 50;        // longest read wait of the version reader
constexpr int kOpenAttempts = 12;            // opens refused as busy are retried...
constexpr int kOpenRetryPause = 250;         // ...this far apart
constexpr int kFrameWriteTimeout = 2000;     // one frame or packet leaving the port
constexpr int kByteWriteTimeout = 100;       // one byte of a byte-wise write leaving the port
constexpr int kPortPollInterval = 2 * kStopSliceMs; // standby: how often the port is looked for
constexpr int kPortReturnSettle = 150;       // standby: after the port is listed again
constexpr int kReopenPause = 300;            // after a failed reopen
constexpr int kStreamStopSettle = 120;       // after the data stream has been stopped
constexpr int kPassthroughFrameGap = 20;     // between two pass-through select frames
constexpr int kPassthroughReselectGap = 120; // between leaving and entering pass-through
constexpr int kHandshakeGap = 10;            // after each handshake text
constexpr int kSyncSettle = 80;              // after the enter frames, before GetSync
constexpr int kUnawaitedQuiet = 150;         // what a board says to frames awaiting no answer is read
                                             // until nothing has come for this long...
constexpr int kUnawaitedBound = 1000;        // ...at most this long
constexpr int kSettleSlice = 100;            // the ledger is looked at again at least this often
constexpr int kSettleSaidFromMs = 1000;      // a wait for late answers this long is said
constexpr int kSyncAckTimeout = 1000;        // GetSync answered
constexpr int kSyncRetryPause = 100;         // between two sync rounds
constexpr int kEraseSettle = 2000;           // the erase takes at least this long...
constexpr int kEraseAckTimeout = 45000;      // ...and is answered within this
constexpr int kAfterErase = 300;
constexpr int kPacketGap = 1;                // after each program packet
constexpr int kProgramAckTimeout = 2000;     // one program packet answered
constexpr int kCrcQueryGap = 20;             // between two CRC queries
constexpr int kCrcAckTimeout = 2000;
constexpr int kCommitTimeout = 60000;        // copying RAM to APP flash
constexpr int kRestartPause = 3500;          // port closed while the board restarts
constexpr int kVersionRequestInterval = 250;
constexpr int kVersionProgressStep = 1000;   // one percent per second of waiting
constexpr int kVersionTimeout = 30000;
constexpr int kVersionRetryTimeout = 10000;
constexpr int kVersionRetryPause = 500;

// Counts.
constexpr int kMaxSyncRounds = 8;            // outside standby
constexpr int kEnterFrameRepeats = 3;
constexpr int kHandshakeRepeats = 30;
constexpr int kGetSyncTries = 5;
constexpr int kPassthroughEnterRepeats = 3;
constexpr int kPassthroughExitRepeats = 5;
constexpr int kUploadAttempts = 3;           // erase, upload, verify, commit on one sync
constexpr int kResends = 100;                // of one unacknowledged packet
constexpr int kCrcQueries = 10;
constexpr int kReopenTries = 10;             // after the restart
constexpr int kSyncSampleLimit = 96;
constexpr int kSampleShown = 48;
constexpr int kChunkSize = kProgramPacketDataSize;
constexpr int kAesAlignment = 16;

// Results of reply 100: 16 accepts; any other (17, 19) refuses.
constexpr quint32 kOkStatus = kAckSuccess;

constexpr int kProgressUploadStart = 1;
constexpr int kProgressUploadEnd = 80;
constexpr int kProgressVersionGiveUp = 99;

} // namespace

SerialUpgradeWorker::SerialUpgradeWorker(const SerialUpgradeWorkerConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_syncKey(requestKey(buildCommandFrame(GetSync)))
{
}

SerialUpgradeWorker::~SerialUpgradeWorker() = default;

void SerialUpgradeWorker::cancel()
{
    m_cancelRequested.store(true);
}

bool SerialUpgradeWorker::stopped() const
{
    return stopRequested(m_cancelRequested);
}

void SerialUpgradeWorker::status(const QString &message)
{
    emit statusChanged(message);
}

// ---------------------------------------------------------------- port

QString SerialUpgradeWorker::usedPortName() const
{
    return Platform::normalizePortName(m_config.portName.trimmed());
}

bool SerialUpgradeWorker::isPortPresent() const
{
    return PortCatalogue::isPresent(usedPortName());
}

bool SerialUpgradeWorker::portHealthy() const
{
    if (!m_port || !m_port->isOpen())
        return false;
    // The holder judges whether the device is gone (an error of the port
    // that shows it, or its name gone or its line hung up); a read that
    // found nothing on a live port is no loss. Its own look does not run on
    // this thread: looked at here.
    return !m_holder->lookForGone();
}

void SerialUpgradeWorker::tellGone(SerialPortHolder &holder)
{
    // Once an open, when the holder finds the device gone (asked in the
    // waits: its own look does not run on this thread).
    connect(&holder, &SerialPortHolder::gone, this,
            [this](const QString &text) { status(QStringLiteral("串口错误：%1").arg(text)); });
}

bool SerialUpgradeWorker::openPort(int baudRate, const QString &tag)
{
    const QString name = usedPortName();
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryPause;
    options.clearInputAfterOpen = false;
    if (!m_holder->open(name, baudRate, options)) {
        status(QStringLiteral("串口打开失败：%1").arg(m_holder->errorString()));
        return false;
    }
    // A new link: nothing asked on an earlier one can answer on it.
    m_ackRequests.clear();
    m_crcRequests.clear();
    status(QStringLiteral("串口已打开：%1，波特率 %2（%3）").arg(name, QString::number(baudRate), tag));
    return true;
}

bool SerialUpgradeWorker::waitForPortReturn()
{
    // The wait wakes no more often than the stop check needs (a wake costs
    // far more than the sleep's length would suggest), and every second wake
    // looks for the port.
    while (!isPortPresent()) {
        if (!sleepChecked(kPortPollInterval))
            return false;
    }
    return sleepChecked(kPortReturnSettle);
}

bool SerialUpgradeWorker::sleepChecked(int ms)
{
    return sleepUnlessStopped(ms, [this] { return stopped(); });
}

void SerialUpgradeWorker::closePort()
{
    if (m_holder)
        m_holder->close();
}

void SerialUpgradeWorker::clearReplies()
{
    m_replies.clear();
    m_versionReplyBuffer.clear();
}

// ---------------------------------------------------------------- writing

bool SerialUpgradeWorker::readyToWrite(const QByteArray &bytes)
{
    if (!m_port || !m_port->isOpen()) {
        status(QStringLiteral("串口未打开"));
        return false;
    }
    if (bytes.isEmpty()) {
        status(QStringLiteral("尝试发送空串口数据包"));
        return false;
    }
    return true;
}

bool SerialUpgradeWorker::writeFrame(const QByteArray &bytes)
{
    if (!readyToWrite(bytes) || stopped())
        return false;
    if (m_port->write(bytes) != bytes.size()) {
        status(QStringLiteral("串口发送失败：%1").arg(m_port->errorString()));
        return false;
    }
    if (!VelmarixDevice::waitUntilWritten(m_port, kFrameWriteTimeout)) {
        status(QStringLiteral("串口写入超时：%1").arg(m_port->errorString()));
        return false;
    }
    return true;
}

bool SerialUpgradeWorker::writeBytewise(const QByteArray &bytes, int gapMs)
{
    if (!readyToWrite(bytes))
        return false;
    for (char byte : bytes) {
        if (stopped())
            return false;
        if (VelmarixDevice::writeWithin(m_port, QByteArray(1, byte), kByteWriteTimeout)
            != VelmarixDevice::WriteResult::Written) {
            status(QStringLiteral("串口发送失败：%1").arg(m_port->errorString()));
            return false;
        }
        if (gapMs > 0 && !sleepChecked(gapMs))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- replies

bool SerialUpgradeWorker::pumpReplies(const std::function<bool()> &condition)
{
    while (m_port->bytesAvailable() > 0 && !stopped()) {
        const QByteArray chunk = m_port->readAll();
        if (chunk.isEmpty())
            break;
        if (m_captureSyncSample && m_syncSample.size() < kSyncSampleLimit)
            m_syncSample.append(chunk.left(kSyncSampleLimit - m_syncSample.size()));
        m_replies.append(chunk);
        Aa55Frame frame;
        while (m_replies.next(&frame)) {
            const ReplyFrame reply = toReplyFrame(frame);
            switch (reply.command) {
            case ReplyCommand::Ack: {
                const bool ok = reply.result == kOkStatus;
                // GetSync takes only a 16; the erase and the commit any result.
                const auto canDraw = [this, ok](const QByteArray &key) { return ok || key != m_syncKey; };
                // A reply answers the earliest open request that can have
                // drawn it (a board on one line answers in order), also one
                // read while no step awaits it (a settle, the upload): that
                // request then closes sooner.
                const QByteArray answered = m_ackRequests.answeredFirst(canDraw);
                // It is the awaited step's when it answers the step, or
                // answers nothing open (a repeat, or a second answer of the
                // step) while no other request could have drawn it.
                const bool steps =
                    !m_awaitedAck.isEmpty()
                    && (answered == m_awaitedAck
                        || (answered.isEmpty() && m_ackRequests.openMs([&](const QByteArray &key) {
                                                      return key != m_awaitedAck && canDraw(key);
                                                  }) == 0));
                if (!steps)
                    break;
                if (m_acks.count < std::numeric_limits<int>::max())
                    ++m_acks.count;
                (ok ? m_acks.accepted : m_acks.refused) = true;
                break;
            }
            case ReplyCommand::CrcAnswer:
                m_deviceCrc = reply.detail;
                // A CRC of 0 answers nothing.
                if (reply.detail != 0) {
                    if (m_awaitedCrc.isEmpty())
                        m_crcRequests.answeredFirst([](const QByteArray &) { return true; });
                    else
                        m_crcRequests.answered(m_awaitedCrc);
                }
                break;
            case ReplyCommand::ProgramAck: m_lastProgramAckAddress = reply.detail; break;
            default: break;
            }
        }
        if (condition())
            return true;
    }
    return condition();
}

bool SerialUpgradeWorker::waitForReply(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // Nothing more comes from a port whose device has gone.
        if (stopped() || m_holder->lookForGone())
            break;
        if (m_port->bytesAvailable() <= 0) {
            const int wait = int(qBound(qint64(1), timeoutMs - clock.elapsed(), qint64(kReadSlice)));
            if (!m_port->waitForReadyRead(wait) && m_port->bytesAvailable() <= 0) {
                QThread::msleep(1);
                continue;
            }
        }
        if (pumpReplies(condition))
            return true;
        if (m_port->bytesAvailable() <= 0)
            QThread::msleep(1);
    }
    // What reached the port by the time-out still counts (the thread may
    // have been held past it with the reply waiting in the system).
    if (!stopped() && (m_port->bytesAvailable() > 0 || m_port->waitForReadyRead(0)))
        pumpReplies(condition); // reads what the port now holds
    if (stopped())
        return false;
    return condition();
}

QByteArray SerialUpgradeWorker::requestKey(const QByteArray &bytes, int attempt) const
{
    return QByteArray::number(m_config.passthroughChannel) + '/' + QByteArray::number(attempt) + '/' + bytes;
}

bool SerialUpgradeWorker::sendAwaitedAck(quint16 command, int waitMs)
{
    const QByteArray frame = buildCommandFrame(command);
    const QByteArray key = requestKey(frame);
    m_acks = AckReplies();
    m_awaitedAck = key;
    if (!writeFrame(frame))
        return false;
    m_ackRequests.sent(key, waitMs);
    return true;
}

bool SerialUpgradeWorker::settleBefore(OpenRequests &ledger, const QString &before)
{
    // What is read now answers a request before the step (credited in
    // pumpReplies, so the wait ends with the late answers): none is the step's.
    m_awaitedAck.clear();
    m_awaitedCrc.clear();
    const auto everyRequest = [](const QByteArray &) { return true; };
    const qint64 open = ledger.openMs(everyRequest);
    if (open >= kSettleSaidFromMs)
        status(QStringLiteral("Waiting up to %1 ms for late answers to earlier requests before %2")
                   .arg(QString::number(open), before));
    for (qint64 left = open; left > 0; left = ledger.openMs(everyRequest)) {
        // A port whose device has gone brings nothing more; the step's write tells.
        if (!portHealthy())
            break;
        waitForReply([] { return false; }, int(qMin<qint64>(left, kSettleSlice)));
        if (stopped())
            return false;
    }
    m_acks = AckReplies();
    m_deviceCrc = 0;
    return !stopped();
}

bool SerialUpgradeWorker::readUntilQuiet(int leastMs, int quietMs, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastBytesMs = 0;
    for (;;) {
        if (stopped())
            return false;
        const qint64 now = clock.elapsed();
        if (now >= boundMs || (now >= leastMs && now - lastBytesMs >= quietMs) || m_holder->lookForGone())
            break;
        const qint64 untilQuiet = qMax(leastMs - now, lastBytesMs + quietMs - now);
        const int wait = int(qBound(qint64(1), qMin(untilQuiet, boundMs - now), qint64(kReadSlice)));
        if (m_port->bytesAvailable() > 0 || m_port->waitForReadyRead(wait)) {
            if (!m_port->readAll().isEmpty())
                lastBytesMs = clock.elapsed();
        } else {
            QThread::msleep(1);
        }
    }
    m_port->clear(QSerialPort::Input);
    m_replies.clear();
    return true;
}

SerialUpgradeWorker::Verdict SerialUpgradeWorker::ackVerdict() const
{
    // A refusal is the verdict, whatever 16 came beside it.
    if (m_acks.refused)
        return Verdict::Refused;
    return m_acks.accepted ? Verdict::Accepted : Verdict::None;
}

bool SerialUpgradeWorker::waitForProgramAck(quint32 address, int timeoutMs)
{
    return waitForReply([this, address] { return m_lastProgramAckAddress == address; }, timeoutMs);
}

SerialUpgradeWorker::CrcCheck SerialUpgradeWorker::checkCrc(int timeoutMs, int attempt)
{
    // The queries of one attempt are copies of one request, sent without a
    // wait between them; an earlier attempt's queries ask about another
    // image, and are waited out first (their late answers read meanwhile
    // still answer them).
    const QByteArray query = buildCommandFrame(CrcQuery);
    const QByteArray key = requestKey(query, attempt);
    if (!settleBefore(m_crcRequests, QStringLiteral("verifying the CRC")))
        return CrcCheck::NotAsked;
    m_awaitedCrc = key;
    const auto asked = qScopeGuard([this] { m_awaitedCrc.clear(); });
    m_deviceCrc = 0;
    for (int i = 0; i < kCrcQueries; ++i) {
        // A stop before the first query has asked nothing.
        if (!writeFrame(query))
            return i == 0 && stopped() ? CrcCheck::NotAsked : CrcCheck::Failed;
        m_crcRequests.sent(key, timeoutMs);
        if (!sleepChecked(kCrcQueryGap))
            return CrcCheck::Failed;
    }
    // A CRC of 0 is never taken as an answer.
    m_deviceCrc = 0;
    const bool answered = waitForReply([this] { return m_deviceCrc != 0; }, timeoutMs);
    return answered && m_deviceCrc == m_config.package.expectedCrc ? CrcCheck::Matched : CrcCheck::Failed;
}

// ---------------------------------------------------------------- pass-through

bool SerialUpgradeWorker::selectPassthrough(int target)
{
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = target == 0 ? kPassthroughExitRepeats : kPassthroughEnterRepeats;
    steps.gapMs = kPassthroughFrameGap;
    steps.settleMs = 0;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    VelmarixDevice::PassthroughSwitchHooks hooks;
    hooks.writeFrame = [this](const QByteArray &frame) { return writeFrame(frame); };
    hooks.pause = [this](int ms) { return sleepChecked(ms); };
    hooks.clearInput = [this] {
        m_port->clear(QSerialPort::Input);
        m_replies.clear();
    };
    hooks.stopped = [this] { return stopped(); };
    return VelmarixDevice::switchPassthrough(m_port, target, steps, hooks);
}

bool SerialUpgradeWorker::reselectPassthrough()
{
    const int channel = m_config.passthroughChannel;
    if (channel < 1)
        return true;
    status(QStringLiteral("Reselect HC32 passthrough mode %1").arg(channel));
    return selectPassthrough(0) && sleepChecked(kPassthroughReselectGap) && selectPassthrough(channel);
}

bool SerialUpgradeWorker::exitPassthrough()
{
    if (!m_port || !m_port->isOpen())
        return true;
    status(QStringLiteral("Exit HC32 passthrough mode"));
    return selectPassthrough(0);
}

// ---------------------------------------------------------------- version read-back

bool SerialUpgradeWorker::readAppVersion(int timeoutMs, int *progressCounter)
{
    int requests = 0;
    qint64 bytesRead = 0;
    QByteArray sample;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sinceRequest;
    QElapsedTimer sinceStep;
    sinceStep.start();
    const auto versionIn = [&](const QByteArray &data) {
        if (data.isEmpty())
            return false;
        bytesRead += data.size();
        if (sample.size() < kSyncSampleLimit)
            sample.append(data.left(kSyncSampleLimit - sample.size()));
        VelmarixDevice::DeviceVersionInfo info;
        QByteArray arrived = data;
        for (;;) {
            if (!VelmarixDevice::consumeVersionReply(m_versionReplyBuffer, arrived, &info))
                return false;
            arrived.clear();
            if (VelmarixDevice::answersBoard(info, m_config.passthroughChannel >= 1))
                break;
            status(QStringLiteral("Main board version answer ignored: %1").arg(info.versionText()));
            info = VelmarixDevice::DeviceVersionInfo();
        }
        const QString text = info.versionText();
        emit versionDetected(text);
        status(QStringLiteral("APP version detected: %1").arg(text));
        return true;
    };
    while (clock.elapsed() < timeoutMs && !stopped()) {
        if (!sinceRequest.isValid() || sinceRequest.elapsed() >= kVersionRequestInterval) {
            if (!writeFrame(VelmarixDevice::buildVersionQueryFrame()))
                return false;
            ++requests;
            sinceRequest.start();
        }
        if (m_port->bytesAvailable() <= 0)
            m_port->waitForReadyRead(kVersionReadSlice);
        if (m_port->bytesAvailable() > 0 && versionIn(m_port->readAll()))
            return true;
        if (progressCounter && *progressCounter < kProgressVersionGiveUp
            && sinceStep.elapsed() >= kVersionProgressStep) {
            ++*progressCounter;
            emit progressChanged(*progressCounter);
            sinceStep.restart();
        }
    }
    // A reply that reached the port by the time-out still counts.
    if (!stopped() && versionIn(VelmarixDevice::takeArrived(m_port)))
        return true;
    status(QStringLiteral("APP version query timeout: sent %1 requests, read %2 bytes, sample [%3]")
               .arg(QString::number(requests), QString::number(bytesRead), hexPairs(sample, kSampleShown)));
    return false;
}

bool SerialUpgradeWorker::queryAppVersionAfterReboot()
{
    status(QStringLiteral("Waiting for APP version after reboot"));
    int progressCounter = kProgressUploadEnd;
    if (VelmarixDevice::pausePcStream(m_port)) {
        const bool found = readAppVersion(kVersionTimeout, &progressCounter);
        VelmarixDevice::resumePcStream(m_port);
        if (found)
            return true;
    } else {
        status(QStringLiteral("Pause PC stream before APP version query failed"));
    }
    if (stopped())
        return false;

    status(QStringLiteral("Retry APP version query with a fresh serial session"));
    closePort();
    if (!sleepChecked(kVersionRetryPause))
        return false;
    if (openPort(m_config.baudRate, QStringLiteral("APP version query retry")) && reselectPassthrough()) {
        m_port->clear(QSerialPort::Input);
        clearReplies();
        if (VelmarixDevice::pausePcStream(m_port)) {
            const bool found = readAppVersion(kVersionRetryTimeout, nullptr);
            VelmarixDevice::resumePcStream(m_port);
            if (found)
                return true;
        } else {
            status(QStringLiteral("Pause PC stream before APP version retry failed"));
        }
    }
    emit progressChanged(kProgressVersionGiveUp);
    return false;
}

// ---------------------------------------------------------------- steps

bool SerialUpgradeWorker::stopF4a0DataStream()
{
    status(QStringLiteral("Stop F4A0 data stream before BootLoader entry"));
    VelmarixDevice::stopDataStreamSequence(m_port, [this](const QString &line) { status(line); });
    if (m_port->isOpen())
        m_port->clear(QSerialPort::Input);
    m_replies.clear();
    return sleepChecked(kStreamStopSettle) && portHealthy();
}

SerialUpgradeWorker::SyncResult SerialUpgradeWorker::synchronise()
{
    // A step that fails while the port is healthy ends the run; one that
    // fails because the port got lost turns into standby and a reopen.
    int round = 0;
    bool anyByteSeen = false;
    for (;;) {
        if ((!m_standby && round >= kMaxSyncRounds) || stopped())
            return SyncResult::Failed;

        if (!portHealthy()) {
            m_standby = true;
            status(QStringLiteral("串口已断开，等待重新插拔 USB（插上后自动重新同步）"));
            closePort();
            if (!waitForPortReturn())
                return SyncResult::Failed;
            if (!openPort(m_config.baudRate, QStringLiteral("USB reconnect"))) {
                if (!sleepChecked(kReopenPause))
                    return SyncResult::Failed;
                continue;
            }
            m_port->clear(QSerialPort::Input);
            clearReplies();
            status(QStringLiteral("串口已恢复，立即重新同步 BootLoader"));
            continue;
        }

        ++round;
        if (!reselectPassthrough()) {
            if (portHealthy())
                return SyncResult::Ended;
            m_standby = true;
            continue;
        }

        status(
            QStringLiteral("BootLoader sync round %1: send enter command %2 times at selected baud %3")
                .arg(QString::number(round), QString::number(kEnterFrameRepeats), QString::number(m_config.baudRate)));
        bool portLost = false;
        for (int i = 0; i < kEnterFrameRepeats && !stopped(); ++i) {
            if (!writeBytewise(enterBootLoaderFrame(), 0)) {
                if (portHealthy())
                    return SyncResult::Ended;
                portLost = true;
                break;
            }
        }
        if (portLost) {
            m_standby = true;
            continue;
        }

        if (m_config.passthroughChannel > 0) {
            status(QStringLiteral("BootLoader sync round %1: send channel handshake %2 times")
                       .arg(QString::number(round), QString::number(kHandshakeRepeats)));
            for (int i = 0; i < kHandshakeRepeats && !stopped(); ++i) {
                if (!writeFrame(bootHandshakeString())) {
                    if (portHealthy())
                        return SyncResult::Ended;
                    portLost = true;
                    break;
                }
                if (!sleepChecked(kHandshakeGap))
                    return SyncResult::Ended;
            }
            if (portLost) {
                m_standby = true;
                continue;
            }
        }

        // Nothing sent so far in the round awaits an answer: what a board
        // says to it, at once or a little later, is read and dropped until
        // the line is quiet, so it never passes for GetSync's.
        if (!readUntilQuiet(kSyncSettle, kUnawaitedQuiet, kUnawaitedBound))
            return SyncResult::Failed;

        if (!m_standby)
            status(QStringLiteral("BootLoader sync round %1: try GetSync up to %2 times")
                       .arg(QString::number(round), QString::number(kGetSyncTries)));
        for (int attempt = 1; attempt <= kGetSyncTries && !stopped(); ++attempt) {
            m_syncSample.clear();
            m_captureSyncSample = true;
            // The GetSyncs of every round are copies of one request: a 16 to
            // any of them, read now, answers this one.
            const bool written = sendAwaitedAck(GetSync, kSyncAckTimeout);
            if (written && !stopped() && waitForReply([this] { return m_acks.accepted; }, kSyncAckTimeout)) {
                m_captureSyncSample = false;
                m_awaitedAck.clear();
                return SyncResult::Synchronised;
            }
            m_awaitedAck.clear();
            m_captureSyncSample = false;
            if (!portHealthy()) {
                m_standby = true;
                portLost = true;
                break;
            }
            if (!m_standby) {
                status(QStringLiteral("GetSync has no OK ACK: round %1, attempt %2/%3, read sample [%4]")
                           .arg(QString::number(round), QString::number(attempt), QString::number(kGetSyncTries),
                                hexPairs(m_syncSample, kSampleShown)));
            }
            if (!m_syncSample.isEmpty())
                anyByteSeen = true;
        }
        if (portLost)
            continue;

        if (!m_standby && round >= kMaxSyncRounds && !anyByteSeen && !stopped()) {
            m_standby = true;
            status(QStringLiteral("设备完全无回应，转入守候模式：请重新插拔 USB 供电，插上瞬间将自动重新同步（按停止可退出）"));
            continue;
        }
        status(QStringLiteral("BootLoader sync not ready; keep current serial port and baud, then retry"));
        if (!sleepChecked(kSyncRetryPause))
            return SyncResult::Failed;
    }
}

bool SerialUpgradeWorker::eraseApp()
{
    // What GetSync, or an earlier erase or commit (of an attempt before),
    // may still draw is read first: the erase's verdict is the first reply
    // 100 after it. A stop meanwhile sends no erase, and says none failed.
    // After a commit no answer came to, the board may have committed and
    // restarted into its application, which answers none of it: the erase
    // goes out at once, and what the earlier requests may still draw is
    // credited to them (pumpReplies) and decides nothing.
    if (!m_commitUnanswered && !settleBefore(m_ackRequests, QStringLiteral("erasing")))
        return false;
    status(QStringLiteral("Preparing 240K RAM staging area and erasing target APP sectors"));
    bool erased = sendAwaitedAck(Erase, kEraseAckTimeout);
    if (!erased && stopped()) {
        m_awaitedAck.clear();
        return false; // stopped before it went out
    }
    if (erased) {
        // The erase takes at least its settle; what comes meanwhile is read,
        // so a refusal counts whatever 16 comes before or after it.
        waitForReply([] { return false; }, kEraseSettle);
        erased = !stopped()
                 && (m_acks.count > 0 || waitForReply([this] { return m_acks.count > 0; }, kEraseAckTimeout))
                 && ackVerdict() == Verdict::Accepted;
    }
    m_awaitedAck.clear();
    if (!erased) {
        status(QStringLiteral("Erase failed, prepare retry"));
        return false;
    }
    return sleepChecked(kAfterErase);
}

bool SerialUpgradeWorker::uploadFirmware(QFile &file)
{
    emit progressChanged(kProgressUploadStart);
    status(QStringLiteral("Uploading firmware to BootLoader RAM staging area"));
    m_port->clear(QSerialPort::Input);
    m_replies.clear();
    m_lastProgramAckAddress = 0xFFFFFFFF;
    file.seek(m_config.package.appOffset);

    const quint32 total = quint32(m_config.package.payloadSize);
    const double payloadSize = double(m_config.package.payloadSize);
    quint32 offset = 0;
    while (offset < total && !stopped()) {
        const QByteArray chunk = file.read(kChunkSize);
        if (chunk.isEmpty()) {
            status(QStringLiteral("Firmware file ended early"));
            return false;
        }
        if (chunk.size() % kAesAlignment != 0) {
            status(QStringLiteral("Firmware chunk size must keep 16-byte AES alignment"));
            return false;
        }
        m_lastProgramAckAddress = 0xFFFFFFFF;
        const QByteArray packet =
            m_config.compactProgramPackets
                ? buildCompactProgramPacket(kProgramPacketCommand, 0, offset, chunk)
                : buildProgramPacket(kProgramPacketCommand, 0, offset, quint16(chunk.size()), chunk.constData());
        if (!writeFrame(packet) || !sleepChecked(kPacketGap))
            return false;

        if (!waitForProgramAck(offset, kProgramAckTimeout)) {
            // A chunk unanswered because the port's device went is resent to nobody.
            if (m_holder->deviceGone())
                return false;
            status(QStringLiteral("Offset %1 has no program ACK, resend current chunk").arg(offset));
            bool acknowledged = false;
            for (int resend = 1; resend <= kResends && !stopped(); ++resend) {
                if (resend == 1 || resend % 10 == 0)
                    status(QStringLiteral("Resend chunk at offset %1, attempt %2/%3")
                               .arg(QString::number(offset), QString::number(resend), QString::number(kResends)));
                if (!writeFrame(packet) || !sleepChecked(kPacketGap))
                    break;
                if (waitForProgramAck(offset, kProgramAckTimeout)) {
                    status(QStringLiteral("Offset %1 got program ACK after resend attempt %2")
                               .arg(QString::number(offset), QString::number(resend)));
                    acknowledged = true;
                    break;
                }
            }
            if (!acknowledged) {
                status(QStringLiteral("Program ACK timeout at offset %1").arg(offset));
                return false;
            }
        }

        offset += quint32(chunk.size());
        const int percent = kProgressUploadStart + int(79.0 * double(offset) / payloadSize);
        emit progressChanged(qMin(kProgressUploadEnd, percent));
    }
    return !stopped();
}

bool SerialUpgradeWorker::commitFirmware()
{
    // What the erase, or a commit or erase of an attempt before, may still
    // draw is read first: the commit's verdict is the first reply 100 after
    // it, 16 done, any other result failed. A stop meanwhile sends no
    // commit, and says none failed.
    if (!m_commitUnanswered && !settleBefore(m_ackRequests, QStringLiteral("committing")))
        return false;
    status(QStringLiteral("CRC passed, committing %1 bytes from RAM to APP flash").arg(m_config.package.payloadSize));
    const bool sent = sendAwaitedAck(Commit, kCommitTimeout);
    const bool answered = sent && waitForReply([this] { return m_acks.count > 0; }, kCommitTimeout);
    const bool committed = answered && ackVerdict() == Verdict::Accepted;
    m_awaitedAck.clear();
    if (sent && !answered && !stopped())
        m_commitUnanswered = true;
    if (committed)
        return true;
    if (!sent && stopped())
        return false; // stopped before it went out
    status(QStringLiteral("APP flash commit failed"));
    return false;
}

SerialUpgradeWorker::RestartResult SerialUpgradeWorker::restartAndReadVersion()
{
    emit progressChanged(kProgressUploadEnd);
    closePort();
    if (!sleepChecked(kRestartPause))
        return RestartResult::Stopped;

    // The board comes back as a new port session; the first one is the
    // run's port again afterwards (closed).
    SerialPortHolder *first = m_holder;
    SerialPortHolder second(nullptr, this);
    tellGone(second);
    m_holder = &second;
    m_port = second.port();
    const auto backToFirst = qScopeGuard([&] {
        second.close();
        m_holder = first;
        m_port = first->port();
    });

    bool reachedQuery = false;
    bool versionRead = false;
    for (int attempt = 0; attempt < kReopenTries && !stopped(); ++attempt) {
        if (!openPort(m_config.baudRate, QStringLiteral("APP version query"))) {
            if (!sleepChecked(kReopenPause))
                break;
            continue;
        }
        if (reselectPassthrough()) {
            // Only what came in is thrown away: the select frames just
            // written may still be in the line's output buffer (a busy
            // machine, an adapter), and a flush of it would leave the main
            // board selected for the version question.
            m_port->clear(QSerialPort::Input);
            clearReplies();
            reachedQuery = true;
            versionRead = queryAppVersionAfterReboot();
            if (versionRead)
                exitPassthrough();
            break;
        }
        closePort();
    }
    if (!reachedQuery)
        status(QStringLiteral("Reopen serial port for APP version query failed"));
    return versionRead ? RestartResult::VersionRead : RestartResult::Failed;
}

// ---------------------------------------------------------------- the procedure

SerialUpgradeWorker::Reach SerialUpgradeWorker::reachPort()
{
    if (!isPortPresent() && m_config.waitForAbsentPort) {
        m_standby = true;
        status(QStringLiteral("串口未连接，等待重新插拔 USB（插上后自动开始同步）"));
        if (!waitForPortReturn()) {
            status(QStringLiteral("Serial upgrade cancelled"));
            return Reach::Stopped;
        }
    }
    return openPort(m_config.baudRate, QStringLiteral("upgrade serial")) ? Reach::Open : Reach::Failed;
}

bool SerialUpgradeWorker::leaveStreamAndPassthrough()
{
    // A port lost here is no failure: the synchronisation waits for it.
    if (!exitPassthrough()) {
        if (portHealthy())
            return false;
        m_standby = true;
    }
    if (!m_standby && m_config.passthroughChannel < 1 && !stopF4a0DataStream()) {
        if (portHealthy())
            return false;
        m_standby = true;
    }
    return true;
}

SerialUpgradeWorker::AttemptsResult SerialUpgradeWorker::eraseUploadVerifyCommit(QFile &file)
{
    for (int attempt = 1; attempt <= kUploadAttempts && !stopped(); ++attempt) {
        file.seek(m_config.package.appOffset);
        if (!eraseApp() || !uploadFirmware(file))
            continue;
        if (stopped())
            continue;
        status(QStringLiteral("Verifying firmware CRC"));
        switch (checkCrc(kCrcAckTimeout, attempt)) {
        case CrcCheck::Matched:
            break;
        case CrcCheck::Failed:
            status(QStringLiteral("CRC verify failed"));
            continue;
        case CrcCheck::NotAsked:
            continue;
        }
        if (!commitFirmware())
            continue;

        // After a commit the restart and read-back are not repeated.
        switch (restartAndReadVersion()) {
        case RestartResult::Stopped:
            return AttemptsResult::Failed;
        case RestartResult::Failed:
            status(QStringLiteral("APP version query failed after reboot"));
            return AttemptsResult::VersionNotRead;
        case RestartResult::VersionRead:
            emit progressChanged(100);
            status(QStringLiteral("Serial upgrade completed"));
            return AttemptsResult::Upgraded;
        }
    }
    return AttemptsResult::Failed;
}

void SerialUpgradeWorker::leaveAfterRun()
{
    if (m_port->isOpen()) {
        status(QStringLiteral("Exit HC32 passthrough mode"));
        if (!stopped())
            selectPassthrough(0);
    }
    closePort();
    if (stopped())
        status(QStringLiteral("Serial upgrade cancelled"));
}

bool SerialUpgradeWorker::inputStillAccepted()
{
    const Hc32UpgradeInput input = checkHc32UpgradeInput(m_config.portName, m_config.baudRate,
                                                         m_config.passthroughChannel,
                                                         m_config.package.absoluteFilePath);
    switch (input.fault) {
    case Hc32UpgradeInput::Fault::None:
        // The file may have been replaced since it was prepared: its image
        // would not give the CRC the board is asked for.
        if (input.hasPackage(m_config.package))
            return true;
        status(QStringLiteral("Firmware package changed after it was checked"));
        return false;
    case Hc32UpgradeInput::Fault::NoPort:
    case Hc32UpgradeInput::Fault::BadBaudRate:
        // The unattended job hands its port over as typed: a port the open
        // cannot use ends the run there, before anything is sent, with the
        // open's own line.
        return true;
    case Hc32UpgradeInput::Fault::BadTarget:
        status(QStringLiteral("目标选择无效"));
        return false;
    case Hc32UpgradeInput::Fault::NoPackageFile:
        status(QStringLiteral("Open firmware file failed"));
        return false;
    case Hc32UpgradeInput::Fault::Package:
        status(input.packageError);
        return false;
    case Hc32UpgradeInput::Fault::MainBoardPackage:
        status(QStringLiteral("指尖升级必须选择 HC32F460 固件"));
        return false;
    }
    return false;
}

void SerialUpgradeWorker::process()
{
    emit progressChanged(0);
    m_cancelRequested.store(false);
    m_standby = false;
    m_commitUnanswered = false;
    // The run's port holders are the worker's children while they live.
    SerialPortHolder port(nullptr, this);
    tellGone(port);
    m_holder = &port;
    m_port = port.port();
    bool success = false;
    // Every way out of the run ends here, once: the port closed, the end said.
    const auto end = qScopeGuard([&] {
        port.close();
        m_holder = nullptr;
        m_port = nullptr;
        emit finished(success);
    });

    // The service's checks once more, and the package opened, before the
    // port: a run refused here ends before the board has been told to leave
    // its application.
    if (!inputStillAccepted())
        return;
    QFile file;
    if (!UserFiles::openForReading(file, m_config.package.absoluteFilePath, VelmarixUpgrade::kLargestPackageSize)) {
        status(QStringLiteral("Open firmware file failed"));
        return;
    }
    if (reachPort() != Reach::Open || !leaveStreamAndPassthrough())
        return;

    switch (synchronise()) {
    case SyncResult::Synchronised:
        break;
    case SyncResult::Ended:
        return;
    case SyncResult::Failed:
        closePort();
        status(stopped() ? QStringLiteral("Serial upgrade cancelled") : QStringLiteral("BootLoader sync failed"));
        return;
    }
    m_captureSyncSample = false;
    status(QStringLiteral("BootLoader sync succeeded"));

    const AttemptsResult result = eraseUploadVerifyCommit(file);
    file.close();
    if (result == AttemptsResult::VersionNotRead)
        return;
    success = result == AttemptsResult::Upgraded;
    leaveAfterRun();
}
