// FingerUpgradeService: the raw connection on the main board's port, its
// pass-through switching, the modules' version query and the stream stop.

#include "upgrade/serial/FingerUpgradeService.h"

#include "foundation/NumberText.h"
#include "link/DeviceVersion.h"
#include "link/PassthroughSwitch.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"
#include "upgrade/serial/SerialUpgradeWorker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace {

// Times in milliseconds.
constexpr int kOpenAttempts = 12;           // opens refused as busy are retried...
constexpr int kOpenRetryPause = 250;        // ...this far apart
constexpr int kSelectFrameWrite = 200;      // each pass-through select frame must leave within this
constexpr int kSelectFrameGap = 20;         // pause after each select frame
constexpr int kSelectSettle = 120;          // after the last frame, before the input is thrown away
constexpr int kVersionFrameWrite = 300;
constexpr int kVersionLastListen = 800;     // listening after the last query, without writing again
constexpr int kSilenceWindow = 800;         // a stream stop is confirmed by this much silence...
constexpr int kSilenceWaitSlice = 100;      // ...read in waits of at most this
constexpr int kWindowEventSlice = 10;       // on the window's thread, the longest read between its events
constexpr int kWaitSaidFromMs = 1000;       // a wait for another board's answer this long is said
constexpr int kPageVersionTries = 3;        // version reads of the page: tries of one window each
constexpr int kPageVersionWindow = 80;
constexpr int kProbeVersionTries = 2;       // version reads of the probe and the read-back
constexpr int kProbeVersionWindow = 80;

// Counts.
constexpr int kSelectFrames = 3;            // frames that select a module
constexpr int kLeaveFrames = 5;             // frames that leave pass-through
constexpr int kStreamStopPasses = 3;

constexpr int kMainBoardMode = 0;

} // namespace

bool FingerUpgradeService::openRawPort(const QString &portName, int baudRate, std::function<void()> released)
{
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenRetryPause;
    if (!m_raw.openLeased(ownerKey(), this, portName, baudRate, std::move(released), options)) {
        setSerialStatusText(QStringLiteral("打开串口失败：%1").arg(portName));
        return false;
    }
    SerialPortCoordinator::instance()->rememberPreferredPort(ownerKey(), portName);
    m_connectedPortName = portName;
    m_connectedBaudRate = baudRate;
    m_currentTarget = -1;
    // The glove's questions: what it was asked over an earlier connection may still be answered.
    m_versionQuestions = VelmarixDevice::VersionQuestions::ofPort(portName);
    setSerialConnected(true);
    setSerialStatusText(QStringLiteral("已连接：%1 @ %2").arg(portName, QString::number(baudRate)));
    return true;
}

bool FingerUpgradeService::rawConnectionReady()
{
    if (!m_rawPort.isOpen())
        return false;
    if (!m_raw.lookForGone())
        return true;
    // The device may be back: the same port is opened again, its lease kept.
    // A board that comes back has restarted, without its pass-through: the
    // module that was selected is selected again.
    const int target = m_currentTarget;
    if (!m_raw.reopen()) {
        closeRawSerial(false);
        const QString gone = portErrorText(SerialPortHolder::kDeviceGoneText);
        setSerialStatusText(gone);
        setStatusText(gone);
        return false;
    }
    setDeviceGone(false);
    m_currentTarget = -1;
    const QString where = QStringLiteral("%1 @ %2").arg(m_connectedPortName, QString::number(m_connectedBaudRate));
    setSerialStatusText(QStringLiteral("已连接：%1").arg(where));
    appendLog(QStringLiteral("串口连接：%1").arg(where));
    if (isValidTarget(target) && !switchPassthroughTarget(target)) {
        closeRawSerial(false);
        return false;
    }
    return true;
}

bool FingerUpgradeService::rawDeviceGone()
{
    return m_rawPort.isOpen() && m_raw.lookForGone();
}

void FingerUpgradeService::reportRawDeviceGone()
{
    // The log has it already: the holder's gone was taken when it was seen.
    setStatusText(portErrorText(SerialPortHolder::kDeviceGoneText));
    closeRawSerial(false);
}

bool FingerUpgradeService::ensureRawSerial(const QString &portName, int baudRate)
{
    // A run starts on a fresh connection when the device of the open one has gone.
    if (m_rawPort.isOpen() && m_raw.lookForGone())
        closeRawSerial(false);
    if (m_rawPort.isOpen() && m_connectedPortName == portName && m_connectedBaudRate == baudRate) {
        if (m_currentTarget != -1)
            leavePassthroughTarget();
        return true;
    }
    if (m_rawPort.isOpen())
        closeRawSerial(false);
    return openRawPort(portName, baudRate, [this] {
        m_stopRequested = true;
        if (m_worker)
            m_worker->cancel();
        if (m_thread)
            m_thread->requestInterruption();
        closeRawSerial(false);
    });
}

void FingerUpgradeService::closeRawSerial(bool sendExit)
{
    // A device that has gone hears nothing more.
    if (m_rawPort.isOpen() && sendExit && !m_raw.deviceGone())
        writePassthroughMode(kMainBoardMode);
    m_raw.close();
    setDeviceGone(false);
    m_connectedPortName.clear();
    m_connectedBaudRate = 0;
    m_currentTarget = -1;
    SerialPortCoordinator::instance()->releaseOwner(ownerKey());
    setSerialConnected(false);
    setSerialStatusText(QStringLiteral("串口未连接"));
}

bool FingerUpgradeService::writeRawFrame(const QByteArray &bytes, int timeoutMs)
{
    if (!m_rawPort.isOpen())
        return false;
    switch (VelmarixDevice::writeWithin(&m_rawPort, bytes, timeoutMs)) {
    case VelmarixDevice::WriteResult::Written:
        return true;
    case VelmarixDevice::WriteResult::Refused:
        setSerialStatusText(QStringLiteral("串口发送失败：%1").arg(m_rawPort.errorString()));
        return false;
    case VelmarixDevice::WriteResult::TimedOut:
        setSerialStatusText(QStringLiteral("串口发送超时：%1").arg(m_rawPort.errorString()));
        return false;
    }
    return false;
}

bool FingerUpgradeService::writePassthroughMode(int mode)
{
    if (!m_rawPort.isOpen())
        return false;
    VelmarixDevice::PassthroughSwitchSteps steps;
    steps.repeatCount = mode == kMainBoardMode ? kLeaveFrames : kSelectFrames;
    steps.gapMs = kSelectFrameGap;
    steps.settleMs = kSelectSettle;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    VelmarixDevice::PassthroughSwitchHooks hooks;
    hooks.writeFrame = [this](const QByteArray &frame) { return writeRawFrame(frame, kSelectFrameWrite); };
    return VelmarixDevice::switchPassthrough(&m_rawPort, mode, steps, hooks);
}

bool FingerUpgradeService::switchPassthroughTarget(int index)
{
    if (!isValidTarget(index)) {
        setStatusText(QStringLiteral("目标选择无效"));
        return false;
    }
    appendLog(
        QStringLiteral("切换透传目标：%1（模式 %2）").arg(targetName(index), QString::number(passthroughMode(index))));
    if (!writePassthroughMode(kMainBoardMode)) {
        appendLog(QStringLiteral("退出透传模式失败"));
        return false;
    }
    if (!writePassthroughMode(passthroughMode(index))) {
        appendLog(QStringLiteral("进入透传模式失败"));
        return false;
    }
    m_currentTarget = index;
    return true;
}

void FingerUpgradeService::leavePassthroughTarget()
{
    writePassthroughMode(kMainBoardMode);
    m_currentTarget = -1;
}

bool FingerUpgradeService::queryAppVersion(QString *version, int tries, int windowMs)
{
    version->clear();
    if (!m_rawPort.isOpen())
        return false;
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    // The same question to the same target is a copy: its answer counts.
    const QByteArray key = VelmarixDevice::VersionQuestions::key(
        isValidTarget(m_currentTarget) ? passthroughMode(m_currentTarget) : kMainBoardMode, query);
    if (!settleVersionAnswers(key))
        return false;
    m_receiveBuffer.clear();
    m_rawPort.clear(QSerialPort::Input);

    // Reads until a version reply is complete (true) or windowMs have passed
    // since start, or a wait brings nothing.
    const auto listen = [&](int listenMs) {
        QElapsedTimer clock;
        clock.start();
        while (m_rawPort.isOpen() && clock.elapsed() < listenMs) {
            if (rawDeviceGone())
                return false;
            const int rest = int(qMax<qint64>(1, listenMs - clock.elapsed()));
            if (m_rawPort.bytesAvailable() == 0 && !m_rawPort.waitForReadyRead(rest))
                return false;
            QByteArray arrived = m_rawPort.readAll();
            VelmarixDevice::DeviceVersionInfo info;
            while (VelmarixDevice::consumeVersionReply(m_receiveBuffer, arrived, &info)) {
                arrived.clear();
                // The main board's aggregate answer is a late one to a
                // question asked before the module was selected (by the
                // console, or a page before this one).
                if (VelmarixDevice::answersBoard(info, true)) {
                    *version = info.versionText();
                    m_versionQuestions->answered(key);
                    return true;
                }
                info = VelmarixDevice::DeviceVersionInfo();
            }
        }
        return false;
    };

    for (int attempt = 0; attempt < qMax(tries, 1); ++attempt) {
        if (!writeRawFrame(query, kVersionFrameWrite))
            return false;
        m_versionQuestions->asked(key, windowMs);
        if (listen(windowMs))
            return true;
        if (rawDeviceGone())
            return false;
    }
    return listen(kVersionLastListen);
}

bool FingerUpgradeService::settleVersionAnswers(const QByteArray &key)
{
    VelmarixDevice::VersionQuestions::Settle settle;
    settle.sliceMs = kSilenceWaitSlice;
    settle.stopped = [this] { return rawDeviceGone(); };
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return m_versionQuestions->settleOthers(&m_rawPort, key, settle);

    // Another page's question can hold the read up for seconds, which is no
    // wait of this step: on the window's thread its events go on between
    // reads meanwhile, the person's input too, so "停止" acts (it closes the
    // connection, which ends the wait) and the page says what it waits for.
    // Nothing else is started meanwhile (windowWaitRefuses).
    const qint64 openMs = m_versionQuestions->othersOpenMs(key);
    if (openMs <= 0)
        return true;
    const QString before = statusText();
    const QString waiting = QStringLiteral("正在等待其他板卡的版本应答（至多 %1 秒）").arg((openMs + 999) / 1000);
    if (openMs >= kWaitSaidFromMs)
        setStatusText(waiting);
    settle.sliceMs = kWindowEventSlice;
    settle.idle = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, kWindowEventSlice); };
    ++m_windowWaits;
    const bool settled = m_versionQuestions->settleOthers(&m_rawPort, key, settle);
    --m_windowWaits;
    if (statusText() == waiting)
        setStatusText(before);
    return settled;
}

bool FingerUpgradeService::windowWaitRefuses()
{
    if (m_windowWaits == 0)
        return false;
    setStatusText(QStringLiteral("正在等待其他板卡的版本应答，请稍候"));
    return true;
}

bool FingerUpgradeService::probeTargetVersion(int index, QString *version)
{
    version->clear();
    if (!m_rawPort.isOpen() || !switchPassthroughTarget(index))
        return false;
    const bool answered = queryAppVersion(version, kProbeVersionTries, kProbeVersionWindow);
    leavePassthroughTarget();
    return answered;
}

bool FingerUpgradeService::stopDataStreamWithConfirm()
{
    if (!m_rawPort.isOpen())
        return false;
    if (m_currentTarget != -1)
        leavePassthroughTarget();
    for (int pass = 1; pass <= kStreamStopPasses; ++pass) {
        appendLog(QStringLiteral("正在停止 4A0 数据流（第 %1 轮）...").arg(pass));
        VelmarixDevice::stopDataStreamSequence(&m_rawPort, [this](const QString &line) { appendLog(line); });
        if (!m_rawPort.isOpen() || rawDeviceGone())
            return false;
        m_rawPort.clear(QSerialPort::Input);

        // The window always runs its full length; any byte makes it noisy.
        bool quiet = true;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kSilenceWindow) {
            // A dead port is silent too: it is no stopped stream.
            if (!m_rawPort.isOpen() || rawDeviceGone())
                return false;
            const int wait = int(qMin<qint64>(kSilenceWaitSlice, kSilenceWindow - clock.elapsed()));
            if (m_rawPort.bytesAvailable() > 0 || m_rawPort.waitForReadyRead(qMax(1, wait))) {
                if (!m_rawPort.readAll().isEmpty())
                    quiet = false;
            }
        }
        if (!VelmarixDevice::takeArrived(&m_rawPort).isEmpty())
            quiet = false; // came by the window's end
        if (quiet) {
            appendLog(QStringLiteral("数据流已停止（800ms 无数据确认）"));
            return true;
        }
        appendLog(QStringLiteral("仍有数据上报，重试停止..."));
    }
    return false;
}

bool FingerUpgradeService::readVersionForPage()
{
    QString version;
    if (queryAppVersion(&version, kPageVersionTries, kPageVersionWindow)) {
        setVersionText(version);
        setStatusText(QStringLiteral("版本获取成功"));
        appendLog(QStringLiteral("APP 版本：%1").arg(version));
        return true;
    }
    setVersionText(QString());
    // A connection closed while the read waited out another board's question
    // (disconnected, or its port taken) was not answered late: it asked nothing.
    if (!m_rawPort.isOpen()) {
        setStatusText(QStringLiteral("版本获取已取消"));
        return false;
    }
    // A glove that went meanwhile did not fail to answer: that is told once, as gone.
    if (m_rawPort.isOpen() && m_raw.lookForGone()) {
        setStatusText(portErrorText(SerialPortHolder::kDeviceGoneText));
        return false;
    }
    setStatusText(QStringLiteral("版本获取超时"));
    appendLog(QStringLiteral("版本获取超时"));
    return false;
}

bool FingerUpgradeService::openSerialAndRead(const QString &portText, const QString &baudRateText, int targetIndex,
                                             bool *versionRead)
{
    *versionRead = false;
    if (running()) {
        setStatusText(QStringLiteral("升级运行中，请先停止"));
        return false;
    }
    if (windowWaitRefuses())
        return false;
    const QString name = listEntryName(portText);
    if (name.isEmpty()) {
        setSerialStatusText(QStringLiteral("请先选择串口"));
        return false;
    }
    const int baudRate = readBaudRate(baudRateText);
    if (baudRate == 0) {
        setSerialStatusText(QStringLiteral("波特率无效"));
        return false;
    }
    // What the connection acts on is what the page shows from now on.
    portChoice()->use(name);
    setTargetIndex(targetIndex);

    if (m_rawPort.isOpen() && m_connectedPortName == name && m_connectedBaudRate == baudRate) {
        if (!rawConnectionReady())
            return false;
        if (m_currentTarget == targetIndex) {
            *versionRead = readVersionForPage();
            return true;
        }
    }
    if (m_rawPort.isOpen())
        closeRawSerial(true);
    if (!openRawPort(name, baudRate, [this] { closeRawSerial(true); }))
        return false;
    setVersionText(QString());
    setStatusText(QStringLiteral("串口已连接，正在切换透传目标"));
    appendLog(QStringLiteral("串口连接：%1 @ %2").arg(name, QString::number(baudRate)));

    if (!switchPassthroughTarget(targetIndex)) {
        closeRawSerial(false);
        return false;
    }
    *versionRead = readVersionForPage();
    return true;
}

bool FingerUpgradeService::openSerial(const QString &portName, const QString &baudRateText, int targetIndex)
{
    bool versionRead = false;
    return openSerialAndRead(portName, baudRateText, targetIndex, &versionRead);
}

void FingerUpgradeService::closeSerial()
{
    if (running())
        return;
    closeRawSerial(true);
}

bool FingerUpgradeService::queryVersion(const QString &portName, const QString &baudRateText, int targetIndex)
{
    if (running()) {
        setStatusText(QStringLiteral("升级运行中，请先停止"));
        return false;
    }
    if (windowWaitRefuses())
        return false;
    const int baudRate = readBaudRate(baudRateText);
    if (m_rawPort.isOpen() && listEntryName(portName) == m_connectedPortName && baudRate != 0
        && baudRate == m_connectedBaudRate) {
        if (!rawConnectionReady())
            return false;
        setTargetIndex(targetIndex);
        if (m_currentTarget != targetIndex && !switchPassthroughTarget(targetIndex)) {
            setVersionText(QString());
            setStatusText(QStringLiteral("切换透传目标失败"));
            return false;
        }
        return readVersionForPage();
    }
    // Only a version actually read counts, not just an opened connection.
    bool versionRead = false;
    return openSerialAndRead(portName, baudRateText, targetIndex, &versionRead) && versionRead;
}
