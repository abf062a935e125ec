/*
 * Runs the glove's hardware test as a step machine driven by one single-shot timer and by replies
 * parsed from the serial byte stream. Each step sends a request with ask(), then either a matching
 * "Q9HW," reply (handleReplyLine) or the timer (onStepTimeout) sets m_step to the next step and
 * calls advanceStep. The item table, overall verdict and stream figures are shared state, reset at
 * the start of each run and read by the page and by exportCsv. A device that goes away, stopTest
 * or closePort ends a run, setting m_step to 0 and running to false.
 */
#include "tools/Q9HardwareTestService.h"

#include "foundation/PrintableText.h"
#include "foundation/PropertyAssign.h"
#include "link/GloveAtCommands.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialTransport.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>

namespace {

constexpr int kLineBufferLimit = 65536; // beyond it only the newest ...
constexpr int kLineBufferKeep = 32768;  // ... bytes stay
constexpr int kIdleBufferLimit = 512;   // after the lines are taken: beyond it only the newest ...
constexpr int kIdleBufferKeep = 256;    // ... bytes stay

// Status values stored in HardwareTestItem::status and compared by value, for example by
// takeDeviceGone and onStepTimeout; kTimedOut is written as an item's detail, never as its status.
const QString kRunning = QStringLiteral("running");
const QString kPass = QStringLiteral("pass");
const QString kFail = QStringLiteral("fail");
const QString kTimedOut = QStringLiteral("超时");

// "hh:mm:ss.zzz message"
QString hardwareTestLogLine(const QString &message, const QDateTime &when)
{
    return when.toString(QStringLiteral("hh:mm:ss.zzz ")) + message;
}

// Log lines are prepended, so the newest is on top, and the log is cut to kLogLimit characters.
ServiceLogStyle hardwareTestLogStyle()
{
    ServiceLogStyle style;
    style.formatLine = hardwareTestLogLine;
    style.newestFirst = true;
    style.characterLimit = Q9HardwareTestService::kLogLimit;
    return style;
}

QString passOrFail(bool pass)
{
    return pass ? kPass : kFail;
}

// A CSV field between double quotes; a double quote inside becomes a single
// one. A detail holds what the board sent: its control characters are
// written escaped, as the log shows them, so the report printed in a
// terminal neither drives the terminal nor starts a line of its own, and a
// spreadsheet never reads it as a formula (csvOutsideText).
QString quoted(const QString &text)
{
    // For example, He said "hi" becomes the field "He said 'hi'", so a comma or quote inside never
    // splits the CSV row.
    QString field = csvOutsideText(text);
    field.replace(QLatin1Char('"'), QLatin1Char('\''));
    return QLatin1Char('"') + field + QLatin1Char('"');
}

} // namespace

// The transport is a QObject child of this service, so it is destroyed with it.
Q9HardwareTestService::Q9HardwareTestService(QObject *parent)
    : ServiceState(hardwareTestLogStyle(), parent)
    , m_transport(new SerialTransport(this))
{
    m_transport->setOwnerKey(QLatin1String(kOwnerKey));
    connect(m_transport, &SerialTransport::portsChanged, this, &Q9HardwareTestService::portOptionsChanged);
    connect(m_transport, &SerialTransport::connectionChanged, this, [this] {
        // Any close clears the gone flag, so a later open starts from a device that is present.
        if (!m_transport->isOpen())
            setDeviceGone(false);
        emit connectionChanged();
    });
    connect(m_transport, &SerialTransport::bytesReceived, this, &Q9HardwareTestService::onBytesReceived);
    connect(m_transport, &SerialTransport::errorOccurred, this, [this](const QString &message) {
        appendLog(QStringLiteral("ERR: %1").arg(message));
        setStatusText(message);
        // A gone device's error comes once; the port is quiet after it.
        if (m_transport->deviceGone())
            takeDeviceGone(message);
    });
    // Single-shot: each step arms its own wait with startWait, and a reply stops it before the
    // next step starts a new one.
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &Q9HardwareTestService::onStepTimeout);
    // The results are of the glove on the port they were measured on.
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, [this] {
        // During a run the results stay; they are forgotten only for a port change made while
        // idle.
        if (!running())
            forgetResults();
    });
    m_items = HardwareTestItems::initialItems(m_testMode);
    m_transport->refreshPorts();
    setStatusText(QStringLiteral("就绪"));
}

// closePort runs stopTest, which still writes LED-off and stream-off lines while the port is open.
Q9HardwareTestService::~Q9HardwareTestService()
{
    // As closePort, without telling anyone: the listeners may be gone.
    blockSignals(true);
    closePort();
}

bool Q9HardwareTestService::connected() const
{
    return m_transport->isOpen();
}

QStringList Q9HardwareTestService::portOptions() const
{
    return m_transport->availablePorts();
}

void Q9HardwareTestService::sendLine(const QByteArray &line)
{
    // The log shows the line without its CR LF.
    appendLog(QStringLiteral(">> ") + QString::fromLatin1(line).trimmed());
    m_transport->writeBytes(line); // a failure arrives as errorOccurred
}

void Q9HardwareTestService::ask(const char *key)
{
    // Recorded before the send, so a reply that arrives quickly is already accepted by
    // handleReplyLine.
    m_asked.insert(QStringLiteral("Q9HW,") + QLatin1String(key));
    sendLine(GloveAt::hardwareTest(key));
}

// ---- settings -------------------------------------------------------------

void Q9HardwareTestService::setLedVisualConfirmed(bool confirmed)
{
    if (m_ledVisualConfirmed == confirmed)
        return;
    m_ledVisualConfirmed = confirmed;
    emit ledVisualConfirmedChanged();
    // Only confirming ends the LED wait early, and A4 then passes in step 7. Clearing the box
    // during the wait changes nothing until kLedMs runs out.
    if (confirmed && running() && m_step == 7) {
        m_stepTimer.stop();
        advanceStep();
    }
}

void Q9HardwareTestService::setExpectSw(int value)
{
    if (assignIfChanged(m_expectSw, value))
        emit expectChanged();
}

void Q9HardwareTestService::setExpectHw(int value)
{
    if (assignIfChanged(m_expectHw, value))
        emit expectChanged();
}

void Q9HardwareTestService::setTestMode(int mode)
{
    // Any value other than AssembledGlove becomes SingleBoard; for example 5 selects the
    // bare-board test.
    mode = mode == HardwareTestItems::AssembledGlove ? HardwareTestItems::AssembledGlove
                                                     : HardwareTestItems::SingleBoard;
    if (m_testMode == mode)
        return;
    m_testMode = mode;
    rebuildItems();
    emit testModeChanged();
}

void Q9HardwareTestService::setEnergyLimitMv(double value)
{
    if (qFuzzyCompare(m_energyLimitMv, value))
        return;
    m_energyLimitMv = value;
    emit limitsChanged();
}

void Q9HardwareTestService::setFpsMin(double value)
{
    if (qFuzzyCompare(m_fpsMin, value))
        return;
    m_fpsMin = value;
    emit limitsChanged();
}

void Q9HardwareTestService::setFpsMax(double value)
{
    if (qFuzzyCompare(m_fpsMax, value))
        return;
    m_fpsMax = value;
    emit limitsChanged();
}

void Q9HardwareTestService::setCollectMs(int value)
{
    // For example 500 becomes 1000 and 90000 becomes 60000, so collection lasts 1 to 60 s.
    value = std::clamp(value, 1000, 60000);
    if (assignIfChanged(m_collectMs, value))
        emit limitsChanged();
}

// ---- port -----------------------------------------------------------------

void Q9HardwareTestService::refreshPorts()
{
    m_transport->refreshPorts();
}

void Q9HardwareTestService::setDeviceGone(bool gone)
{
    if (assignIfChanged(m_deviceGone, gone))
        emit deviceGoneChanged();
}

// Idempotent for the flag; the run part acts only while running. Unlike stopTest, it sends no stop
// commands, since the port is quiet.
void Q9HardwareTestService::takeDeviceGone(const QString &text)
{
    setDeviceGone(true);
    if (!running())
        return;
    // No step can be answered by a gone board: the run ends now, not by the
    // time-outs of its steps, which would blame the board.
    m_stepTimer.stop();
    bool changed = false;
    for (HardwareTestItem &item : m_items) {
        if (item.status == kRunning) {
            item.status = kFail;
            item.detail = text;
            changed = true;
        }
    }
    if (changed)
        emit itemsChanged();
    // Step 0 leaves advanceStep's loop and makes a late reply or timeout a no-op, because both
    // check running().
    m_step = 0;
    setRunning(false);
}

void Q9HardwareTestService::openPort(const QString &portName)
{
    // What the open acts on is what the page shows from now on.
    m_portChoice.use(portName);
    // A gone device's port is opened again here: the transport closes it
    // first. The glove there now may be another: the gone one's results go.
    if (m_deviceGone && !running())
        forgetResults();
    setDeviceGone(false);
    // On failure the service stays closed and deviceGone stays false; the transport's own error
    // signal may add a log line.
    if (!m_transport->openPort(portName, kBaudRate)) {
        setStatusText(QStringLiteral("打开串口失败"));
        return;
    }
    // Kept only after a successful open.
    SerialPortCoordinator::instance()->rememberPreferredPort(QLatin1String(kOwnerKey), portName);
    setStatusText(QStringLiteral("已连接 %1 @921600").arg(portName));
    appendLog(QStringLiteral("OPEN %1").arg(portName));
}

void Q9HardwareTestService::closePort()
{
    // Stopped first, while the port is still open, so the LED-off and stream-off lines can still
    // reach the board.
    stopTest();
    m_transport->closePort();
    setDeviceGone(false);
    SerialPortCoordinator::instance()->releaseOwner(QLatin1String(kOwnerKey));
    setStatusText(QStringLiteral("已断开"));
}

// ---- items ----------------------------------------------------------------

void Q9HardwareTestService::forgetResults()
{
    // Rebuilt from the current test mode, so the table matches the mode's item list.
    rebuildItems();
    if (!m_overallResult.isEmpty()) {
        m_overallResult.clear();
        emit overallResultChanged();
    }
    m_streamCheck.reset();
    m_fps = 0.0;
    m_fingerRateText.clear();
    emit statsChanged();
}

void Q9HardwareTestService::rebuildItems()
{
    m_items = HardwareTestItems::initialItems(m_testMode);
    emit itemsChanged();
}

void Q9HardwareTestService::setItemState(const QString &id, const QString &status, const QString &detail)
{
    // Only the first item with the id is changed; an unknown id changes nothing and emits nothing.
    for (HardwareTestItem &item : m_items) {
        if (item.id == id) {
            item.status = status;
            // The detail is cut to kDetailChars characters before it reaches the table or the
            // report.
            item.detail = boundedText(detail, kDetailChars);
            emit itemsChanged();
            return;
        }
    }
}

void Q9HardwareTestService::setItemVerdict(const QString &id, const HardwareTestVerdict &verdict)
{
    setItemState(id, passOrFail(verdict.pass), verdict.detail);
}

// ---- the run --------------------------------------------------------------

void Q9HardwareTestService::startTest()
{
    // The checks run in this order: no open port, a gone device, then an active run. A second
    // start during a run is silently ignored.
    if (!m_transport->isOpen()) {
        setStatusText(QStringLiteral("请先连接串口"));
        return;
    }
    if (m_deviceGone) {
        setStatusText(SerialPortHolder::kDeviceGoneText);
        return;
    }
    if (running())
        return;
    // The items are rebuilt before running turns true, so the page never shows a running test with
    // the last run's verdicts.
    rebuildItems();
    setRunning(true);
    m_overallResult.clear();
    emit overallResultChanged();
    m_lineBuffer.clear();
    m_streamCheck.reset();
    m_fps = 0.0;
    m_fingerRateText.clear();
    m_pingSent = false;
    // Replies to requests of an earlier run are no longer accepted from here on.
    m_asked.clear();
    emit statsChanged();

    // The assembled glove skips the board steps and starts streaming at once; the bare board first
    // waits kFirmwareUpMs at step 1, and that timeout starts the sequence.
    if (m_testMode == HardwareTestItems::AssembledGlove) {
        m_step = 11;
        advanceStep();
        return;
    }
    m_step = 1;
    setStatusText(QStringLiteral("单板：等待固件就绪并停流"));
    startWait(kFirmwareUpMs);
}

void Q9HardwareTestService::stopTest()
{
    // Stopped first so no timeout can advance a run that is ending.
    m_stepTimer.stop();
    // The stop lines are sent only if a run was active; the status text changes either way.
    if (running()) {
        sendLine(GloveAt::hardwareTest("LED,0"));
        sendLine(GloveAt::pcStreamNo);
        sendLine(GloveAt::streamMode(GloveAt::kStreamModeOff));
    }
    m_step = 0;
    setRunning(false);
    setStatusText(QStringLiteral("已停止"));
}

void Q9HardwareTestService::startWait(int ms)
{
    m_stepTimer.start(ms);
}

void Q9HardwareTestService::advanceStep()
{
    // A step that sends a request returns and waits with m_step unchanged; the reply or the
    // timeout moves it on. Steps 7 and 12 set the next step and continue, so their follow-up runs
    // in the same call.
    while (running() && m_step >= 1 && m_step <= 16) {
        switch (m_step) {
        case 1:
            sendLine(GloveAt::pcStreamNo);
            sendLine(GloveAt::streamMode(GloveAt::kStreamModeOff));
            m_step = 2;
            // Step 2 is left without a request here; its timeout, with m_pingSent still false,
            // sends the PING.
            startWait(kStreamStopMs); // its end sends the PING
            return;
        case 2:
            // Marks that a step-2 timeout from now on means no PING reply, not the end of the
            // stream-stop wait.
            m_pingSent = true;
            setStatusText(QStringLiteral("单板：PING"));
            ask("PING");
            startWait(kPingMs);
            return;
        case 3:
            setItemState(QStringLiteral("A1"), kRunning, QStringLiteral("读取时钟"));
            ask("CLK");
            startWait(kReplyMs);
            return;
        case 4:
            setItemState(QStringLiteral("A2"), kRunning, QStringLiteral("读版本"));
            ask("VER");
            startWait(kReplyMs);
            return;
        case 5:
            setItemState(QStringLiteral("A3"), kRunning, QStringLiteral("采IMU"));
            ask("IMU");
            startWait(kImuMs);
            return;
        case 6:
            setItemState(QStringLiteral("A4"), kRunning, QStringLiteral("LED交替中，请勾选确认"));
            sendLine(GloveAt::hardwareTest("LED,1"));
            // The LED wait ends either when kLedMs runs out or when the operator confirms the LED,
            // which calls setLedVisualConfirmed.
            m_step = 7;
            startWait(kLedMs);
            return;
        case 7:
            sendLine(GloveAt::hardwareTest("LED,0"));
            // The checkbox state is read when the wait ends, whichever way it ended.
            if (m_ledVisualConfirmed)
                setItemState(QStringLiteral("A4"), kPass, QStringLiteral("目视已确认"));
            else
                setItemState(QStringLiteral("A4"), kFail, QStringLiteral("未勾选目视确认"));
            m_step = 8;
            continue;
        case 8:
            setItemState(QStringLiteral("A5"), kRunning, QStringLiteral("TX监测"));
            ask("TX");
            startWait(kTxCanMs);
            return;
        case 9:
            // Items A6 to A9 get the status "skip" with no request, and step 9 moves straight on
            // to the CAN request.
            setItemState(QStringLiteral("A6"), QStringLiteral("skip"), QStringLiteral("治具待定：PPS相关脚短接后补方法"));
            setItemState(QStringLiteral("A7"), QStringLiteral("skip"), QStringLiteral("治具待定：手指座UART互连后补方法"));
            setItemState(QStringLiteral("A8"), QStringLiteral("skip"), QStringLiteral("治具待定：USART6接线后补方法"));
            setItemState(QStringLiteral("A9"), QStringLiteral("skip"), QStringLiteral("治具待定：USART4焊盘后补方法"));
            setItemState(QStringLiteral("A10"), kRunning, QStringLiteral("CAN发送"));
            ask("CAN");
            startWait(kTxCanMs);
            return;
        case 10:
            setItemState(QStringLiteral("A11"), kRunning, QStringLiteral("读fcode"));
            ask("FCODE");
            startWait(kReplyMs);
            return;
        case 11: {
            setStatusText(QStringLiteral("整机：开启MAG_HAND流"));
            sendLine(GloveAt::pcStreamYes);
            sendLine(GloveAt::streamMode(GloveAt::kStreamModeVoltage));
            m_step = 12;
            // The collect clock starts here; onBytesReceived feeds stream bytes only at steps 11
            // and 12, and evaluation uses this clock's elapsed time.
            m_collectClock.restart();
            setItemState(QStringLiteral("B1"), kRunning,
                         QStringLiteral("采集%1s，允许丢失=0").arg(m_collectMs / 1000));
            for (const char *id : {"B2", "B3", "B4", "B6"})
                setItemState(QLatin1String(id), kRunning, QStringLiteral("采集中"));
            // For example, the default collectMs of 10000 gives a 10500 ms wait before the stream
            // is judged.
            startWait(m_collectMs + kCollectTailMs);
            return;
        }
        case 12:
            evaluateGloveStream();
            continue;
        case 13:
            setItemState(QStringLiteral("B7"), kRunning, QStringLiteral("读主控版本"));
            ask("VER");
            startWait(kReplyMs);
            return;
        case 14:
            setItemState(QStringLiteral("B6"), kRunning, QStringLiteral("读本地IMU"));
            ask("IMU");
            startWait(kImuMs);
            return;
        case 15:
            setItemState(QStringLiteral("B8"), kRunning, QStringLiteral("读fcode(忽略腕)"));
            ask("FCODE");
            startWait(kReplyMs);
            return;
        case 16:
            finishTest();
            return;
        default:
            return;
        }
    }
}

// A step whose reply never arrives fails the items still running with kTimedOut and moves on.
// Waits that expect no reply just advance.
void Q9HardwareTestService::onStepTimeout()
{
    if (!running())
        return;
    // The end of collection is the normal way out of step 12: the stream is judged, then step 13
    // asks for the version.
    if (m_step == 12) {
        evaluateGloveStream();
        advanceStep();
        return;
    }
    // Step 1's commands, the LED verdict, and the PING after the stream stop.
    if (m_step == 1 || m_step == 7 || (m_step == 2 && !m_pingSent)) {
        advanceStep();
        return;
    }

    appendLog(QStringLiteral("步骤超时 step=%1").arg(m_step));
    bool changed = false;
    // Every item still running fails here, including B6, which step 11 set running but judges only
    // at step 14.
    for (HardwareTestItem &item : m_items) {
        if (item.status == kRunning) {
            item.status = kFail;
            item.detail = kTimedOut;
            changed = true;
        }
    }
    if (changed)
        emit itemsChanged();

    struct TimeOut
    {
        int step;
        const char *item; // failed by the time-out; none for the PING
        int next;
    };
    // Each row gives the step that timed out, the item it fails and the step to run next. For
    // example, a board timeout at step 9 fails A10 and goes to step 10, the fault-code request. A
    // step in no row ends the run through step 16.
    static const TimeOut kBoard[] = {{2, nullptr, 3}, {3, "A1", 4}, {4, "A2", 5}, {5, "A3", 6},
                                     {8, "A5", 9},    {9, "A10", 10}, {10, "A11", 16}};
    static const TimeOut kGlove[] = {{13, "B7", 14}, {14, "B6", 15}, {15, "B8", 16}};
    int next = 16;
    // Only the current mode's table is searched, so a step number has one meaning per mode.
    const auto apply = [&](const auto &table) {
        for (const TimeOut &entry : table) {
            if (entry.step != m_step)
                continue;
            if (entry.item)
                setItemState(QLatin1String(entry.item), kFail, kTimedOut);
            next = entry.next;
        }
    };
    if (m_testMode == HardwareTestItems::AssembledGlove)
        apply(kGlove);
    else
        apply(kBoard);
    m_step = next;
    advanceStep();
}

void Q9HardwareTestService::onBytesReceived(const QByteArray &payload)
{
    // Stream bytes are counted for frame rate and loss only while the glove stream is being
    // collected; they still go through the line parser below.
    if (m_testMode == HardwareTestItems::AssembledGlove && running() && (m_step == 11 || m_step == 12)) {
        if (m_streamCheck.collect(payload, QDateTime::currentMSecsSinceEpoch(), m_collectClock.elapsed())) {
            m_fps = m_streamCheck.fps();
            emit statsChanged();
        }
    }

    m_lineBuffer.append(payload);
    // For example, a buffer of 70000 bytes drops its 37232 oldest bytes, keeping the newest 32768.
    if (m_lineBuffer.size() > kLineBufferLimit)
        m_lineBuffer.remove(0, m_lineBuffer.size() - kLineBufferKeep);

    static const QByteArray kMarker("Q9HW,");
    for (;;) {
        const int start = m_lineBuffer.indexOf(kMarker);
        if (start < 0)
            break;
        // Bytes before the marker are dropped, so stream data mixed in before a reply is
        // discarded.
        m_lineBuffer.remove(0, start);
        // The first LF ends the line, or the first CR if there is no LF. For "xxQ9HW,CLK,ok\r\n",
        // "xx" is dropped, the raw line is "Q9HW,CLK,ok\r", and its CR is removed next.
        int end = m_lineBuffer.indexOf('\n');
        if (end < 0)
            end = m_lineBuffer.indexOf('\r');
        if (end < 0)
            break; // the rest of the line comes later
        QByteArray raw = m_lineBuffer.left(end);
        m_lineBuffer.remove(0, end + 1);
        raw.replace('\r', QByteArray());
        const QString line = QString::fromLatin1(raw).trimmed();
        // Checked again after trimming, so a line whose marker sits behind leading spaces or other
        // bytes is not taken.
        if (line.startsWith(QLatin1String(kMarker))) {
            appendLog(line);
            handleReplyLine(line);
        }
    }
    // Whatever no full line used is cut to its newest 256 bytes once it exceeds 512, which still
    // keeps the start of a reply split across reads.
    if (m_lineBuffer.size() > kIdleBufferLimit)
        m_lineBuffer.remove(0, m_lineBuffer.size() - kIdleBufferKeep);
}

void Q9HardwareTestService::handleReplyLine(const QString &line)
{
    // LED replies are logged but never decide a step; their wait ends by its timer or by the
    // checkbox.
    if (!running() || line.startsWith(QLatin1String("Q9HW,LED")))
        return;

    static const QStringList kKeys{QStringLiteral("Q9HW,PING"), QStringLiteral("Q9HW,CLK"),
                                   QStringLiteral("Q9HW,VER"),  QStringLiteral("Q9HW,IMU"),
                                   QStringLiteral("Q9HW,TX"),   QStringLiteral("Q9HW,CAN"),
                                   QStringLiteral("Q9HW,FCODE")};
    QString key;
    for (const QString &candidate : kKeys) {
        // The first key the line starts with is taken, checked in the list's order.
        if (line.startsWith(candidate)) {
            key = candidate;
            break;
        }
    }
    // A line of no known key, or a reply to a request this run did not send
    // (an earlier run's, late or repeated), leaves the current wait running.
    if (key.isEmpty() || !m_asked.contains(key))
        return;
    // The reply ends the wait, so the step timer cannot also fire for this step.
    m_stepTimer.stop();

    const bool glove = m_testMode == HardwareTestItems::AssembledGlove;
    if (key == QLatin1String("Q9HW,PING")) {
        m_step = 3;
    } else if (key == QLatin1String("Q9HW,CLK")) {
        setItemVerdict(QStringLiteral("A1"), HardwareTestItems::judgeClock(line));
        m_step = 4;
    } else if (key == QLatin1String("Q9HW,VER")) {
        HardwareTestVerdict verdict = HardwareTestItems::judgeVersion(line, m_expectSw, m_expectHw);
        // The same VER, IMU and FCODE replies serve both modes; the mode, or the glove step that
        // asked, picks the B item over the A item.
        if (glove || m_step == 13) {
            verdict.detail += QStringLiteral("；五指节点版本未入MAG_HAND，需金样人工核对");
            setItemVerdict(QStringLiteral("B7"), verdict);
            m_step = 14;
        } else {
            setItemVerdict(QStringLiteral("A2"), verdict);
            m_step = 5;
        }
    } else if (key == QLatin1String("Q9HW,IMU")) {
        const HardwareTestVerdict local = HardwareTestItems::judgeImu(line);
        if (glove || m_step == 14) {
            // Finger IMUs are judged from the stream collected earlier together with the local
            // IMU's pass.
            setItemVerdict(QStringLiteral("B6"), m_streamCheck.judgeFingerImus(local.pass, line));
            m_step = 15;
        } else {
            setItemVerdict(QStringLiteral("A3"), local);
            m_step = 6;
        }
    } else if (key == QLatin1String("Q9HW,TX")) {
        setItemVerdict(QStringLiteral("A5"), HardwareTestItems::judgeTx(line));
        m_step = 9;
    } else if (key == QLatin1String("Q9HW,CAN")) {
        setItemVerdict(QStringLiteral("A10"), HardwareTestItems::judgeCan(line));
        m_step = 10;
    } else {
        // In the glove the fault code is judged with the wrist ignored; on the bare board it is
        // not.
        const bool wristIgnored = glove || m_step == 15;
        setItemVerdict(wristIgnored ? QStringLiteral("B8") : QStringLiteral("A11"),
                       HardwareTestItems::judgeFaultCode(line, wristIgnored));
        m_step = 16;
    }
    advanceStep();
}

void Q9HardwareTestService::evaluateGloveStream()
{
    // Called from a timeout or from advanceStep; the timer is stopped in either case, and
    // streaming is turned off before judging.
    m_stepTimer.stop();
    sendLine(GloveAt::pcStreamNo);
    sendLine(GloveAt::streamMode(GloveAt::kStreamModeOff));
    // The elapsed time is the actual collection time, not collectMs, so a late timeout is rated
    // over its real duration.
    const GloveStreamCheck::Evaluation result =
        m_streamCheck.evaluate(m_collectClock.elapsed(), m_fpsMin, m_fpsMax, m_energyLimitMv);
    m_fps = result.fps;
    m_fingerRateText = result.fingerRateText;
    emit statsChanged();
    setItemVerdict(QStringLiteral("B1"), result.loss);
    setItemVerdict(QStringLiteral("B3"), result.rates);
    setItemVerdict(QStringLiteral("B2"), result.frameRate);
    setItemVerdict(QStringLiteral("B4"), result.energy);
    // The caller's advanceStep then asks for the main-controller version.
    m_step = 13;
}

void Q9HardwareTestService::finishTest()
{
    sendLine(GloveAt::hardwareTest("LED,0"));
    // Which statuses fail the run is decided by failsTheRun; any single such item makes the whole
    // run FAIL.
    const bool failed = std::any_of(m_items.cbegin(), m_items.cend(), [](const HardwareTestItem &item) {
        return HardwareTestItems::failsTheRun(item.status);
    });
    m_overallResult = failed ? QStringLiteral("FAIL") : QStringLiteral("PASS");
    emit overallResultChanged();
    m_step = 0;
    setRunning(false);
    setStatusText(QStringLiteral("测试结束：%1").arg(m_overallResult));
    appendLog(QStringLiteral("RESULT %1").arg(m_overallResult));
}

// ---- report ---------------------------------------------------------------

QString Q9HardwareTestService::defaultCsvPath() const
{
    // The name carries the current local time as yyyyMMdd_hhmmss in the home folder, so each
    // export gets a new default file.
    return QDir::fromNativeSeparators(QDir::homePath()) + QStringLiteral("/Q9_HWTEST_")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")) + QStringLiteral(".csv");
}

void Q9HardwareTestService::exportCsv(const QString &path)
{
    // Written whole into a temporary file beside the target and moved over it
    // only when every byte got there: a report is never half written, and a
    // write that fails is reported, not counted as saved.
    QSaveFile file(path);
    // An empty or whitespace-only path, or a file that cannot be opened, counts as a failed
    // export.
    bool written = !path.trimmed().isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Text);
    if (written) {
        QTextStream out(&file);
        out.setEncoding(QStringConverter::Utf8);
        // Settings and figures are written as key,value rows, then one row per item; only the
        // detail and the finger rate are quoted, so id, name and status go into the file as they
        // are.
        out << "key,value\n"
            << "mode," << (m_testMode == HardwareTestItems::AssembledGlove ? "assy_five_finger" : "board") << '\n'
            << "expect_sw," << m_expectSw << '\n'
            << "expect_hw," << m_expectHw << '\n'
            << "energy_limit_mv," << m_energyLimitMv << '\n'
            << "fps_min," << m_fpsMin << '\n'
            << "fps_max," << m_fpsMax << '\n'
            << "collect_ms," << m_collectMs << '\n'
            << "fps," << m_fps << '\n'
            << "finger_rate," << quoted(m_fingerRateText) << '\n'
            << "overall," << m_overallResult << '\n'
            << "id,name,status,detail\n";
        for (const HardwareTestItem &item : std::as_const(m_items))
            out << item.id << ',' << item.name << ',' << item.status << ',' << quoted(item.detail) << '\n';
        out.flush();
        // The temporary file replaces the target only if the stream reported no error.
        written = out.status() == QTextStream::Ok && file.commit();
    }
    if (!written) {
        // The temporary file is dropped and the target is left as it was.
        if (file.isOpen())
            file.cancelWriting();
        appendLog(QStringLiteral("导出失败"));
        return;
    }
    appendLog(QStringLiteral("导出 %1").arg(path));
}
