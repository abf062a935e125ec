/*
 * Runs the status page's serial session with the glove's main board. It leases the port, selects
 * the raw or voltage stream with AT lines that are repeated on timers, and runs the gain
 * set-and-read sequence. Each read appends bytes to m_frameBuffer for the frame scanner and to
 * m_replies for gain replies, then schedules a single processReceived on the event loop.
 * processReceived takes gain replies first, then scans frames and dispatches them to the model,
 * which holds what the page reads through this class's getters and signals. A timer looks every
 * 250 ms for a stream that has stopped, so that rates fall; close and a gone device mark the
 * stream stopped at once.
 */
#include "stream/GloveAdcWireStatusService.h"

#include "foundation/PropertyAssign.h"
#include "link/GloveAtCommands.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"

#include <QDateTime>
#include <QTimer>

using namespace AdcWire;

// The key under which the port is leased and the preferred port is remembered.
const QString GloveAdcWireStatusService::kOwnerKey = QStringLiteral("GloveStatusPage");

namespace {

// All times in milliseconds.
constexpr int kStreamSelectAfterOpen = 120; // first stream selection after the port opened
constexpr int kRawModeRepeat = 80;          // the raw stream request once more
constexpr int kVoltageModeRepeat = 50;      // the voltage stream request, second round
constexpr int kVoltageModeSettled = 150;    // ... and third, with the waiting text
// Gain times are offsets from the sequence's start, because all its after() calls are scheduled
// together: line at 60 ms, read-back at 140, module stream on at 240, end at 420.
constexpr int kGainLineAt = 60;             // gain sequence: the set or read line
constexpr int kGainReadAt = 140;            // ... the read-back
constexpr int kGainUart4On = 240;           // ... the modules' stream back on
constexpr int kGainEndAt = 420;             // ... the sequence is over
constexpr int kCloseWriteWait = 120;        // the closing lines leave within this
constexpr int kRateAgeingMs = 250;          // between looks for a stream that brings no frames
constexpr int kRateAgeingLateMs = 2 * kRateAgeingMs; // a look this long after the one before came late

constexpr int kVoltageCountShownEveryRows = 10; // the voltage recording shows its count every this many rows
constexpr int kRawCountShownEveryFrames = 5;    // the raw recording shows its counts every this many frames

const QString kRawPrefix = QStringLiteral("glove_raw_");
const QString kVoltagePrefix = QStringLiteral("glove_voltage_");

QStringList numbers(const QList<int> &values)
{
    QStringList texts;
    for (int v : values)
        texts << QString::number(v);
    return texts;
}

// The only history lengths setVoltageHistoryCount accepts.
const QList<int> kHistoryCounts{200, 500, 1000, 2000};

} // namespace

GloveAdcWireStatusService::GloveAdcWireStatusService(QObject *parent)
    : SerialServiceState(parent)
    , m_currentAxis(QStringLiteral("x"))
    , m_currentTxAxis(QStringLiteral("x"))
    , m_configStatusText(QStringLiteral("未获取"))
    , m_gainStatusText(QStringLiteral("20x"))
    , m_voltageCsv(AdcCsvRecording::Counts::Rows, kVoltageCountShownEveryRows)
    , m_rawCsv(AdcCsvRecording::Counts::FramesAndRows, kRawCountShownEveryFrames)
{
    setStatusText(QStringLiteral("未连接"));
    connect(&m_port, &QSerialPort::readyRead, this, &GloveAdcWireStatusService::handleReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &GloveAdcWireStatusService::handleError);
    connect(&m_holder, &SerialPortHolder::gone, this, [this](const QString &text) {
        reportPortError(text);
        takeDeviceGone();
    });
    // Created in the constructor because close(), which open() and the destructor call, stops it.
    m_rateAgeing = new QTimer(this);
    m_rateAgeing->setInterval(kRateAgeingMs);
    connect(m_rateAgeing, &QTimer::timeout, this, &GloveAdcWireStatusService::ageUpdateRates);
    refreshPorts();
}

GloveAdcWireStatusService::~GloveAdcWireStatusService()
{
    // close() still sends the closing lines through the leased port before the holder is released.
    close();
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QStringList GloveAdcWireStatusService::baudRates() const
{
    return {QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("1500000"), QStringLiteral("230400"),
            QStringLiteral("115200")};
}

QStringList GloveAdcWireStatusService::voltageHistoryOptions() const
{
    return numbers(kHistoryCounts);
}

QStringList GloveAdcWireStatusService::gainOptions() const
{
    return numbers(gainValues());
}

// ---- properties

void GloveAdcWireStatusService::setVoltageMode(bool voltageMode)
{
    if (voltageMode == m_voltageMode)
        return;
    // Each recording needs its own mode, so the one for the mode being left is stopped before the
    // switch.
    if (voltageMode && m_rawCsv.saving())
        stopRawCsvSave();
    if (!voltageMode && m_voltageCsv.saving())
        stopVoltageCsvSave();
    m_voltageMode = voltageMode;
    // Bytes of the old stream are dropped, and resetFrameState resets the scanner, so they are not
    // decoded as the new stream.
    m_frameBuffer.clear();
    resetFrameState();
    emit voltageModeChanged();
    emit seriesChanged();
    applyStreamMode();
}

void GloveAdcWireStatusService::setVoltageHistoryCount(int count)
{
    if (!kHistoryCounts.contains(count) || count == m_voltageHistoryCount)
        return;
    m_voltageHistoryCount = count;
    // Trimming only shortens histories. A larger count lets later frames fill them up.
    m_model.trimHistories(count);
    emit voltageHistoryCountChanged();
    emit seriesChanged();
}

void GloveAdcWireStatusService::setCurrentAxis(const QString &axis)
{
    if (!assignIfChanged(m_currentAxis, normalizeAxis(axis)))
        return;
    emit currentAxisChanged();
    m_model.rebuildRawCurves(m_currentTxAxis);
    emit seriesChanged();
}

void GloveAdcWireStatusService::setCurrentTxAxis(const QString &axis)
{
    if (!assignIfChanged(m_currentTxAxis, normalizeAxis(axis)))
        return;
    emit currentTxAxisChanged();
    // The curves of the new axis are copied from the stored record, without waiting for a frame.
    m_model.rebuildRawCurves(m_currentTxAxis);
    emit seriesChanged();
}

void GloveAdcWireStatusService::setVoltageSavePath(const QString &path)
{
    if (m_voltageCsv.setPath(path))
        emit voltageSaveChanged();
}

void GloveAdcWireStatusService::setRawSavePath(const QString &path)
{
    if (m_rawCsv.setPath(path))
        emit rawSaveChanged();
}

// ---- port

void GloveAdcWireStatusService::open(const QString &portName, int baudRate)
{
    // No port named (the page's chosen port is not listed): nothing is
    // opened, and what is open stays as it is.
    if (portName.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("请先选择串口"));
        return;
    }
    // The port the open acts on is what the page shows from now on.
    portChoice()->use(portName);
    // Any earlier session sends its closing lines and stops its recordings before the new port
    // opens.
    close();
    resetFrameState();
    setBusy(true);
    clearReceiveState();

    const QString name = SerialPortCoordinator::normalizePortName(portName);
    // The lambda gives the holder a way to close this service through close().
    if (!m_holder.openLeased(kOwnerKey, this, name, baudRate, [this] { close(); })) {
        setBusy(false);
        setConnected(false);
        setStatusText(QStringLiteral("打开失败：%1").arg(m_holder.errorString()));
        return;
    }
    SerialPortCoordinator::instance()->rememberPreferredPort(kOwnerKey, name);
    setConnected(true);
    setBusy(false);
    setStatusText(QStringLiteral("已连接 %1 @ %2").arg(portName.trimmed(), QString::number(baudRate)));
    m_rateAgeing->start();
    // Sets the baseline that ageUpdateRates measures its on-time check against.
    m_rateAgeingLook.start();

    // Each line is sent three times. Stream selection follows 120 ms later, after the board has
    // taken these lines.
    writeLine(GloveAt::pcStreamYes, 3);
    writeLine(GloveAt::uart3Yes, 3);
    after(kStreamSelectAfterOpen, [this] { applyStreamMode(); });
}

void GloveAdcWireStatusService::close()
{
    stopVoltageCsvSave();
    stopRawCsvSave();
    m_rateAgeing->stop();
    // Invalidating makes any look before the next open count as late.
    m_rateAgeingLook.invalidate();
    if (portOpen()) {
        writeLine(GloveAt::pcStreamNo, 3);
        writeLine(GloveAt::streamMode(GloveAt::kStreamModeOff), 3);
        writeLine(GloveAt::uart4No, 3);
        // Waits up to 120 ms for the closing lines to leave before the port closes.
        VelmarixDevice::waitUntilWritten(&m_port, kCloseWriteWait);
        m_holder.close();
    }
    // Brings m_deviceGone in line with the holder after the close.
    takeDeviceGone();
    // No frame comes to a closed port: its rates fall (the counts stay).
    if (m_model.markStreamStopped())
        emit statsChanged();
    setBusy(false);
    setConnected(false);
    setStatusText(QStringLiteral("未连接"));
}

void GloveAdcWireStatusService::writeLine(const QByteArray &line, int count)
{
    // Stops early once the port is no longer usable.
    for (int i = 0; i < count && portUsable(); ++i) {
        m_port.write(line);
        m_port.flush();
    }
}

void GloveAdcWireStatusService::after(int ms, std::function<void()> f)
{
    // With this as context, a pending call does not run once the service is destroyed.
    QTimer::singleShot(ms, this, std::move(f));
}

void GloveAdcWireStatusService::handleError(QSerialPort::SerialPortError error)
{
    // A port whose device has gone is told by the holder's gone, once.
    if (portOpen() && m_holder.takeErrorToReport(error))
        reportPortError(m_holder.errorText(error));
}

void GloveAdcWireStatusService::takeDeviceGone()
{
    // Acts only when the holder's state differs from the last one seen, and signals in both
    // directions.
    if (!assignIfChanged(m_deviceGone, m_holder.deviceGone()))
        return;
    if (m_deviceGone) {
        // What the glove sent before it went is taken first: read but not yet
        // looked at, it would come after the fall and show the fingers again.
        if (m_processingScheduled)
            processReceived();
        m_rateAgeing->stop(); // the rates have fallen; nothing more comes until the port is opened again
        if (m_model.markStreamStopped())
            emit statsChanged();
    }
    emit deviceGoneChanged();
}

void GloveAdcWireStatusService::ageUpdateRates()
{
    // A look that comes late (the window's thread was held up) may not yet
    // have had the frames that arrived meanwhile read: it leaves the
    // judgement to the next look, by which they have been.
    const bool onTime = m_rateAgeingLook.isValid() && m_rateAgeingLook.elapsed() <= kRateAgeingLateMs;
    m_rateAgeingLook.start();
    if (!onTime)
        return;
    // Bytes already read are processed first, so a frame that did arrive is not missed and the
    // stream is not wrongly judged stopped.
    if (m_processingScheduled)
        processReceived();
    // The same wall clock stamps the frames in handleRawFrame and handleVoltageFrame.
    if (m_model.ageRates(QDateTime::currentMSecsSinceEpoch()))
        emit statsChanged();
}

void GloveAdcWireStatusService::reportPortError(const QString &text)
{
    setStatusText(QStringLiteral("串口错误：%1").arg(text));
}

// ---- stream selection and commands

void GloveAdcWireStatusService::applyStreamMode()
{
    if (!portUsable())
        return;
    writeLine(GloveAt::pcStreamYes, 2);
    if (!m_voltageMode) {
        // The raw stream mode is the frame id, so finger 2 asks for 60002.
        const QByteArray line = GloveAt::streamMode(RawFrameFirst + m_currentFinger);
        writeLine(line, 3);
        setStatusText(QStringLiteral("原始值模式：%1").arg(AdcWire::fingerDisplayName(m_currentFinger)));
        // The line is captured, so the repeat sends the finger chosen at call time. The repeat is
        // skipped if voltage mode was entered meanwhile.
        after(kRawModeRepeat, [this, line] {
            if (!portUsable() || m_voltageMode)
                return;
            writeLine(GloveAt::pcStreamYes);
            writeLine(line, 2);
        });
        return;
    }
    // Voltage mode is requested five times now, then again at 50 ms and 150 ms. Each later round
    // checks the port and the mode again.
    writeLine(GloveAt::streamMode(GloveAt::kStreamModeVoltage), 5);
    setStatusText(QStringLiteral("电压值模式：切换中，等待 MAG_HAND"));
    after(kVoltageModeRepeat, [this] {
        if (!portUsable() || !m_voltageMode)
            return;
        writeLine(GloveAt::pcStreamYes, 2);
        writeLine(GloveAt::streamMode(GloveAt::kStreamModeVoltage), 3);
    });
    after(kVoltageModeSettled, [this] {
        if (!portUsable() || !m_voltageMode)
            return;
        writeLine(GloveAt::pcStreamYes);
        writeLine(GloveAt::streamMode(GloveAt::kStreamModeVoltage), 3);
        setStatusText(QStringLiteral("电压值模式：等待 MAG_HAND"));
    });
}

void GloveAdcWireStatusService::selectFinger(int fingerIndex)
{
    // An out-of-range index selects finger 0.
    const int finger = fingerIndex >= 0 && fingerIndex < kFingerCount ? fingerIndex : 0;
    const bool changed = finger != m_currentFinger;
    m_currentFinger = finger;
    m_model.setLatestFingerText(AdcWire::fingerDisplayName(finger));
    if (changed) {
        // Histories are cleared only when the finger actually changes; the text is refreshed
        // either way.
        m_model.clearHistories();
        emit currentFingerChanged();
    }
    emit frameChanged();
    if (!m_voltageMode) {
        applyStreamMode();
        return;
    }
    // Choosing a finger in voltage mode switches to raw mode, which also sends the stream lines.
    leaveVoltageMode();
}

void GloveAdcWireStatusService::leaveVoltageMode()
{
    if (m_voltageCsv.saving())
        stopVoltageCsvSave();
    // Unlike setVoltageMode(false), this does not return early and leaves the raw recording as it
    // is.
    m_voltageMode = false;
    m_frameBuffer.clear();
    resetFrameState();
    emit voltageModeChanged();
    emit seriesChanged();
    applyStreamMode();
}

void GloveAdcWireStatusService::selectVoltageChannel(int channelIndex)
{
    // A channel choice first switches into voltage mode, which resets the stored channels.
    if (!m_voltageMode)
        setVoltageMode(true);
    const int channel = channelIndex >= 0 && channelIndex < kChannelCount ? channelIndex : 0;
    if (channel == m_currentVoltageChannel)
        return;
    m_currentVoltageChannel = channel;
    m_model.clearHistories();
    // Items come from the stored channels, so they appear without waiting for a new frame.
    m_model.refreshVoltageItems(channel);
    emit currentVoltageChannelChanged();
    emit frameChanged();
    emit seriesChanged();
}

void GloveAdcWireStatusService::sendManual(const QString &command, bool appendCrlf)
{
    QByteArray bytes = command.toUtf8();
    // With appendCrlf, an empty command still sends a bare CRLF. Only an empty command without
    // CRLF sends nothing.
    if (appendCrlf && !bytes.endsWith("\r\n"))
        bytes += "\r\n";
    if (!portUsable() || bytes.isEmpty())
        return;
    m_port.write(bytes);
    m_port.flush();
}

void GloveAdcWireStatusService::sendManual(const QString &command)
{
    sendManual(command, true);
}

void GloveAdcWireStatusService::requestConfig()
{
    m_configStatusText = QStringLiteral("正在获取...");
    emit configChanged();
    // The list arrives as a ParamList frame, and dispatchFrame replaces the status text when it
    // does.
    writeLine(GloveAt::paramQuery, 3);
}

void GloveAdcWireStatusService::requestGain()
{
    runGainSequence(m_currentGain, false);
}

void GloveAdcWireStatusService::setGain(int gain)
{
    if (isGainValue(gain))
        runGainSequence(gain, true);
}

void GloveAdcWireStatusService::runGainSequence(int gain, bool setting)
{
    if (!portUsable())
        return;
    m_gainBusy = true;
    m_gainStatusText = setting ? QStringLiteral("setting %1x").arg(gain) : QStringLiteral("reading");
    emit gainChanged();
    // The module stream is turned off before, and back on after, the gain and read-back lines.
    writeLine(GloveAt::uart4No);
    const QByteArray line = setting ? GloveAt::gain(gain) : GloveAt::gainQuery;
    after(kGainLineAt, [this, line] { writeLine(line); });
    after(kGainReadAt, [this] { writeLine(GloveAt::gainQuery); });
    after(kGainUart4On, [this] { writeLine(GloveAt::uart4Yes); });
    after(kGainEndAt, [this] {
        // At 420 ms the status shows m_currentGain, which any reply parsed meanwhile has already
        // updated.
        if (!m_gainBusy)
            return;
        m_gainBusy = false;
        m_gainStatusText = QStringLiteral("%1x").arg(m_currentGain);
        emit gainChanged();
    });
}

// ---- curves for the page

QString GloveAdcWireStatusService::voltageText(int index) const
{
    return m_model.voltageText(index);
}

QVariantList GloveAdcWireStatusService::curveSeries(int index) const
{
    // In voltage mode, index is a voltage history (0 to 8); in raw mode it is a curve (0 to 3).
    if (m_voltageMode)
        return m_model.history(index);
    switch (index) {
    case 0: return m_model.txSeries();
    case 1: return m_model.rxSeries();
    case 2: return m_model.rySeries();
    case 3: return m_model.rzSeries();
    default: return {};
    }
}

QVariantList GloveAdcWireStatusService::voltageCurveSeries(int index) const
{
    return m_model.history(index);
}

QString GloveAdcWireStatusService::curveLabel(int index) const
{
    if (m_voltageMode) {
        if (index < 0 || index >= kVoltageCount)
            return QStringLiteral("-");
        // Index 5 becomes "v12": row 5 / 3, column 5 % 3.
        return QStringLiteral("v%1%2").arg(QString::number(index / 3), QString::number(index % 3));
    }
    switch (index) {
    case 0: return QStringLiteral("tx-%1").arg(normalizeAxis(m_currentTxAxis).toUpper());
    case 1: return QStringLiteral("rx");
    case 2: return QStringLiteral("ry");
    case 3: return QStringLiteral("rz");
    default: return QStringLiteral("-");
    }
}

QString GloveAdcWireStatusService::fingerDisplayName(int index) const
{
    return AdcWire::fingerDisplayName(index);
}

// ---- receiving

void GloveAdcWireStatusService::clearReceiveState()
{
    m_frameBuffer.clear();
    m_replies.clear();
    m_scanner.reset();
    // The scanner's CRC count restarts at zero on reset, so the last-seen value must restart with
    // it for scanFrames' difference to hold.
    m_scannerCrcFails = 0;
}

void GloveAdcWireStatusService::resetFrameState()
{
    m_model.reset(m_currentFinger);
    m_scanner.reset();
    m_scannerCrcFails = 0;
    m_droppedBytes = 0;
    emit frameChanged();
    emit seriesChanged();
    emit statsChanged();
}

void GloveAdcWireStatusService::handleReadyRead()
{
    const QByteArray bytes = m_port.readAll();
    if (bytes.isEmpty())
        return;
    m_frameBuffer += bytes;
    // Both buffers get every byte. Frames and gain replies are searched separately from the same
    // stream.
    m_replies.append(bytes);
    if (m_frameBuffer.size() > kFrameBufferLimit) {
        // The window fell behind: the oldest bytes go, counted, and a frame
        // they cut is not joined to what follows.
        const qsizetype dropped = m_frameBuffer.size() - kFrameBufferKeep;
        m_frameBuffer.remove(0, dropped);
        m_droppedBytes += quint64(dropped);
        // The scanner is reset because the remaining bytes may begin in the middle of a frame.
        m_scanner.reset();
        m_scannerCrcFails = 0;
        emit statsChanged();
    }
    if (m_replies.bufferedBytes() > kFrameBufferLimit)
        parseGainReplies(); // searched now rather than cut unsearched
    // However many reads arrive before the event loop turns, they get one processing pass.
    if (!m_processingScheduled) {
        m_processingScheduled = true;
        after(0, [this] { processReceived(); });
    }
}

void GloveAdcWireStatusService::processReceived()
{
    // The flag is cleared first, so reads that arrive during this pass schedule a new one.
    m_processingScheduled = false;
    parseGainReplies();
    scanFrames();
}

void GloveAdcWireStatusService::parseGainReplies()
{
    for (int gain : m_replies.takeGains()) {
        m_currentGain = gain;
        m_gainStatusText = QStringLiteral("%1x").arg(gain);
        emit gainChanged();
    }
}

void GloveAdcWireStatusService::scanFrames()
{
    if (m_frameBuffer.isEmpty())
        return;
    // The buffer is handed over and emptied. The scanner keeps any partial frame itself.
    const QByteArray chunk = m_frameBuffer;
    m_frameBuffer.clear();
    m_scanner.feed(chunk, [this](const Aa55Frame &frame) { dispatchFrame(frame); });
    const quint64 failures = m_scanner.crcFailCount();
    // The scanner's count is cumulative since its reset, so only the increase is added. For
    // example, 7 after 5 adds 2.
    if (failures > m_scannerCrcFails) {
        m_model.countCrcFailures(failures - m_scannerCrcFails);
        m_scannerCrcFails = failures;
        emit statsChanged();
    }
}

void GloveAdcWireStatusService::dispatchFrame(const Aa55Frame &frame)
{
    const quint16 id = frame.command;
    if (id >= RawFrameFirst && id <= RawFrameLast) {
        // Raw frames that arrive in voltage mode are dropped, though their CRC has already been
        // counted.
        if (!m_voltageMode)
            handleRawFrame(decodeRawFrame(id, frame.payload));
        return;
    }
    if (id == ParamList) {
        m_configItems = decodeParamList(frame.payload);
        m_configStatusText = QStringLiteral("已获取 %1 个参数").arg(m_configItems.size());
        emit configChanged();
        return;
    }
    // MAG_HAND frames count only in voltage mode, and a repeat never reaches the model.
    if (id == MagHand && m_voltageMode) {
        const VoltageFrame voltages = decodeVoltageFrame(frame.payload);
        if (m_model.isRepeat(voltages.timeMs, voltages.counter)) {
            setStatusText(QStringLiteral("电压值模式：收到重复帧，等待新数据"));
            return;
        }
        handleVoltageFrame(voltages);
    }
}

void GloveAdcWireStatusService::handleRawFrame(const RawFrame &frame)
{
    m_model.applyRawFrame(frame, m_currentTxAxis, m_voltageHistoryCount, QDateTime::currentMSecsSinceEpoch());
    // The finger in the stream wins. If the board still sends finger 1 after the page chose 3, the
    // current finger becomes 1.
    if (frame.finger != m_currentFinger) {
        m_currentFinger = frame.finger;
        emit currentFingerChanged();
    }
    emit seriesChanged();
    // Written after the model holds this frame, because the rows are read from m_model.record().
    writeRawCsvRows();
    emit frameChanged();
    emit statsChanged();
}

void GloveAdcWireStatusService::handleVoltageFrame(const VoltageFrame &frame)
{
    m_model.applyVoltageFrame(frame, m_currentVoltageChannel, m_voltageHistoryCount,
                              QDateTime::currentMSecsSinceEpoch());
    // The row carries the frame count and losses that already include this frame.
    writeVoltageCsvRow(frame);
    emit frameChanged();
    emit seriesChanged();
    emit statsChanged();
}

// ---- recordings

QString GloveAdcWireStatusService::defaultVoltageCsvPath() const
{
    return AdcWireCsv::defaultPath(kVoltagePrefix);
}

QString GloveAdcWireStatusService::defaultRawCsvPath() const
{
    return AdcWireCsv::defaultPath(kRawPrefix);
}

void GloveAdcWireStatusService::startVoltageCsvSave(const QString &filePath)
{
    // Any running recording is stopped before a new file starts.
    stopVoltageCsvSave();
    m_voltageCsv.start(AdcWireCsv::resolvePath(filePath, kVoltagePrefix), AdcWireCsv::voltageHeader());
    emit voltageSaveChanged();
}

void GloveAdcWireStatusService::stopVoltageCsvSave()
{
    if (m_voltageCsv.stop())
        emit voltageSaveChanged();
}

void GloveAdcWireStatusService::writeVoltageCsvRow(const VoltageFrame &frame)
{
    if (!m_voltageCsv.saving())
        return;
    const QByteArray row =
        AdcWireCsv::voltageRow(AdcWireCsv::pcTimeNow(), frame, m_model.frameCount(), m_model.lossCounts());
    if (m_voltageCsv.append(row, 1))
        emit voltageSaveChanged();
}

void GloveAdcWireStatusService::startRawCsvSave(const QString &filePath)
{
    stopRawCsvSave();
    // A raw recording cannot start in voltage mode; the refusal shows in its status text.
    if (m_voltageMode)
        m_rawCsv.setStatusText(QStringLiteral("请先切换到原始值模式"));
    else
        m_rawCsv.start(AdcWireCsv::resolvePath(filePath, kRawPrefix), AdcWireCsv::rawHeader());
    emit rawSaveChanged();
}

void GloveAdcWireStatusService::stopRawCsvSave()
{
    if (m_rawCsv.stop())
        emit rawSaveChanged();
}

void GloveAdcWireStatusService::writeRawCsvRows()
{
    if (!m_rawCsv.saving() || m_voltageMode || m_model.record().isEmpty())
        return;
    // The rows of one frame count as kRawSamples rows.
    if (m_rawCsv.append(AdcWireCsv::rawRows(AdcWireCsv::pcTimeNow(), m_model.record()), kRawSamples))
        emit rawSaveChanged();
}
