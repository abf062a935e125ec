/*
 * Runs one glove's data link for the UI. It re-sorts the scan service's list, keeps the chosen
 * glove in a BleDeviceChoice, and connects through one of two NUS back ends, picked per attempt.
 * Bytes from the back end are either round-trip echoes or frame data for the parser. Frames are
 * merged into at most one published snapshot per snapshot-timer shot, while the tick timer sends
 * pings and publishes statistics. State changes pass through setters that emit only on a real
 * change, and setConnected and setConnecting keep the choice locked while a link is held or being
 * made. While connected, round-trip times can be appended to a CSV file.
 */
#include "ble/InertialGloveBleDataService.h"

#include "ble/InertialGloveBleScanService.h"
#include "ble/QtNusBackend.h"
#include "ble/WinGattNusBackend.h"
#include "foundation/PrintableText.h"
#include "foundation/SaveFileChoice.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>

namespace {

// A ping and its echo are a 4-byte tag followed by an 8-byte little-endian microsecond timestamp,
// 12 bytes in all.
const QByteArray kRttPingTag("RTTP");
const QByteArray kRttEchoTag("RTTQ");
constexpr int kRttMessageSize = 12;

quint64 nowUs()
{
    // Wall-clock milliseconds times 1000, so the last three digits are always zero, and a clock
    // step can move the value backwards.
    return quint64(QDateTime::currentMSecsSinceEpoch()) * 1000u;
}

} // namespace

InertialGloveBleDataService::InertialGloveBleDataService(QObject *parent)
    : QObject(parent)
    , m_statusText(QStringLiteral("就绪，请先扫描设备"))
    , m_rttCsvStatusText(QStringLiteral("未选择文件"))
{
    // The timer is single-shot: the first frame after a publish starts it, so publishSnapshot runs
    // at most once per kSnapshotMs, whatever the frame rate.
    m_snapshotTimer.setSingleShot(true);
    m_snapshotTimer.setInterval(kSnapshotMs);
    connect(&m_snapshotTimer, &QTimer::timeout, this, &InertialGloveBleDataService::publishSnapshot);
    m_tickTimer.setInterval(kTickMs);
    connect(&m_tickTimer, &QTimer::timeout, this, &InertialGloveBleDataService::emitStats);

    // Both back ends are built up front and wired the same way. connectByAddress only chooses
    // which one m_backend points to.
    m_qtBackend = std::make_unique<QtNusBackend>();
    m_winGattBackend = std::make_unique<WinGattNusBackend>();
    m_winGattBackend->setTimeouts(kWinRtOperationTimeoutMs, kWinRtWriteTimeoutMs);
    connectBackend(m_qtBackend.get());
    connectBackend(m_winGattBackend.get());
}

InertialGloveBleDataService::~InertialGloveBleDataService()
{
    stopRttCsvSave();
    m_qtBackend->release();
    m_winGattBackend->release();
    // Gone while the service is still whole: nothing of theirs can reach it later.
    m_qtBackend.reset();
    m_winGattBackend.reset();
}

void InertialGloveBleDataService::setWinRtTimeouts(int operationMs, int writeMs)
{
    // Values below 1 ms are raised to 1, so (0, -5) becomes (1, 1).
    m_winGattBackend->setTimeouts(qMax(1, operationMs), qMax(1, writeMs));
}

void InertialGloveBleDataService::connectBackend(BleNusBackend *backend)
{
    connect(backend, &BleNusBackend::statusChanged, this, &InertialGloveBleDataService::setStatusText);
    connect(backend, &BleNusBackend::logLine, this, &InertialGloveBleDataService::logLineAdded);
    connect(backend, &BleNusBackend::failed, this, &InertialGloveBleDataService::failConnect);
    connect(backend, &BleNusBackend::subscribed, this, &InertialGloveBleDataService::onSubscribed);
    connect(backend, &BleNusBackend::bytesReceived, this, &InertialGloveBleDataService::onGattBytes);
    connect(backend, &BleNusBackend::linkLost, this, &InertialGloveBleDataService::onLinkLost);
}

// ---- scan service --------------------------------------------------------

void InertialGloveBleDataService::setScanService(InertialGloveBleScanService *scanService)
{
    if (m_scanService == scanService)
        return;
    // Switching scan services cuts both connections to the old one first, so its signals stop
    // reaching this service.
    if (m_scanService) {
        disconnect(m_scanDevicesConnection);
        disconnect(m_scanScanningConnection);
    }
    m_scanService = scanService;
    if (!scanService)
        return;
    m_scanDevicesConnection = connect(scanService, &InertialGloveBleScanService::devicesChanged, this,
                                      &InertialGloveBleDataService::onScanDevicesChanged);
    // The flag is mirrored here because startScan and stopScan also set it themselves, ahead of
    // the scan service.
    m_scanScanningConnection = connect(scanService, &InertialGloveBleScanService::scanningChanged, this, [this] {
        if (!m_scanService)
            return;
        const bool scanning = m_scanService->scanning();
        if (m_scanning != scanning) {
            m_scanning = scanning;
            emit scanningChanged();
        }
        // A scan that ends with an error (no adapter, or one switched off)
        // says so on this service's page too.
        const QString scanStatus = m_scanService->statusText();
        if (!scanning && m_scanService->lastScanFailed())
            setStatusText(scanStatus);
    });
    // Takes the new service's current list at once rather than waiting for its next change.
    onScanDevicesChanged();
}

void InertialGloveBleDataService::onScanDevicesChanged()
{
    if (!m_scanService)
        return;
    QVariantList exact;
    QVariantList family;
    QVariantList others;
    const QVariantList scanned = m_scanService->devices();
    // Exact names come first, then family names, then the rest in scan order. Prepending reverses
    // scan order within the first two groups: family gloves scanned A then B end up as B, A.
    for (const QVariant &entry : scanned) {
        const QString name = entry.toMap().value(QStringLiteral("name")).toString();
        if (name.compare(QLatin1String("VELMARIX_RIGHT"), Qt::CaseInsensitive) == 0)
            exact.prepend(entry);
        else if (name.startsWith(QLatin1String("VELMARIX"), Qt::CaseInsensitive)
                 || name.startsWith(QLatin1String("Nordic"), Qt::CaseInsensitive))
            family.prepend(entry);
        else
            others.append(entry);
    }
    m_devices = exact + family + others;
    // The glove chosen stays; a proposal only while nothing is chosen.
    m_choice.takeList(m_devices);
    emit devicesChanged();
}

void InertialGloveBleDataService::startScan()
{
    if (!m_scanService) {
        setStatusText(QStringLiteral("扫描服务未绑定"));
        return;
    }
    // Set before the start so the page shows scanning at once. The scanning handler corrects it if
    // the scan ends straight away.
    m_scanning = true;
    emit scanningChanged();
    setStatusText(QStringLiteral("正在扫描 BLE 设备..."));
    // An error raised inside the start ends the scan at once and is shown
    // (the scanning handler above).
    m_scanService->startScan();
}

void InertialGloveBleDataService::stopScan()
{
    if (m_scanService)
        m_scanService->stopScan();
    m_scanning = false;
    emit scanningChanged();
    setStatusText(QStringLiteral("扫描已停止"));
}

// ---- connect and disconnect ----------------------------------------------

void InertialGloveBleDataService::connectByAddress(const QString &address)
{
    // An existing link is torn down in full (timers, recording, status) before this attempt's
    // state is reset.
    if (m_connected)
        disconnectDevice();
    setDeviceGone(false);
    m_parser.reset();
    m_frameCounter = 0;
    m_snapshot.clear();
    m_publishPending = false;
    resetRttState();
    if (m_streamMuted)
        applyStreamMuted(false);
    setConnecting(true);
    // The glove acted on is the one the page shows, made anew or not.
    m_choice.use(address, findDeviceEntry(address));
    // m_useWinRt is read per attempt, so a change to it affects only the next connect.
    m_backend = m_useWinRt ? static_cast<BleNusBackend *>(m_winGattBackend.get()) : m_qtBackend.get();
    if (m_backend->holdsLink()) {
        // Lets the previous link go; this attempt goes on meanwhile.
        m_releasingForNewAttempt = true;
        // disconnectDevice checks the flag, so connecting (set above) stays true and the choice
        // stays locked.
        disconnectDevice();
        m_releasingForNewAttempt = false;
    }
    // The Windows back end's whole attempt runs inside.
    m_backend->connectTo(address, findDeviceEntry(address));
}

void InertialGloveBleDataService::disconnectDevice()
{
    stopRttCsvSave();
    m_snapshotTimer.stop();
    m_tickTimer.stop();
    // Both back ends are released, not only m_backend, so a link left on the other one is dropped
    // too.
    m_qtBackend->release();
    m_winGattBackend->release();
    resetRttState();
    if (m_streamMuted)
        applyStreamMuted(false);
    setConnected(false);
    setDeviceGone(false);
    if (!m_releasingForNewAttempt)
        setConnecting(false);
    setConnectedDeviceName(QString());
    setStatusText(QStringLiteral("已断开"));
}

void InertialGloveBleDataService::resetStats()
{
    m_parser.reset();
    m_frameCounter = 0;
    m_snapshot.clear();
    m_publishPending = false;
    resetRttState();
    setStatusText(QStringLiteral("统计已重置"));
}

// Both back ends end a good connect here, once TX notifications are on.
void InertialGloveBleDataService::onSubscribed(const QString &deviceName, const QString &status)
{
    // connected must be true before the tick starts and before requestRawImuMode and sendRttPing,
    // because both do nothing while disconnected.
    setConnected(true);
    setConnectedDeviceName(deviceName);
    setStatusText(status);
    setConnecting(false);
    m_tickTimer.start();
    requestRawImuMode();
    sendRttPing();
}

void InertialGloveBleDataService::requestRawImuMode()
{
    if (!m_connected)
        return;
    int written = 0;
    // The one-byte request is written kRawImuRequests times. A single accepted write is enough for
    // the status to report the request as sent.
    for (int i = 0; i < kRawImuRequests; ++i) {
        if (writeNus(QByteArray(1, char(0x6D))))
            ++written;
    }
    emit logLineAdded(QStringLiteral("已连发 %1/%2 次 0x6D，请求原始 IMU 输出")
                          .arg(QString::number(written), QString::number(kRawImuRequests)));
    if (written > 0)
        setStatusText(QStringLiteral("已请求原始IMU模式（0x6D×%1），等待数据帧...").arg(written));
    else
        setStatusText(QStringLiteral("原始IMU模式请求失败：NUS 写入失败"));
}

bool InertialGloveBleDataService::writeNus(const QByteArray &bytes)
{
    // The write is refused while disconnected or for empty bytes. m_backend is null until the
    // first connect.
    if (!m_connected || bytes.isEmpty())
        return false;
    return m_backend && m_backend->write(bytes);
}

// ---- stream --------------------------------------------------------------

bool InertialGloveBleDataService::setStreamMuted(bool muted)
{
    if (!m_connected) {
        setStatusText(QStringLiteral("未连接，无法切换数据流"));
        return false;
    }
    // The muting state changes only after the glove accepts the command, so a failed write leaves
    // it as it was.
    if (!writeNus(muted ? QByteArrayLiteral("STO0") : QByteArrayLiteral("STO1"))) {
        setStatusText(QStringLiteral("切换数据流失败：NUS 写入失败"));
        return false;
    }
    applyStreamMuted(muted);
    if (muted) {
        setStatusText(QStringLiteral("已暂停100Hz数据流，仅RTT(5Hz)。断电重启自动恢复"));
        emit logLineAdded(QStringLiteral("已发送 STO0：暂停 UART→BLE 透传"));
    } else {
        setStatusText(QStringLiteral("已恢复100Hz数据流，RTT 1Hz"));
        emit logLineAdded(QStringLiteral("已发送 STO1：恢复 UART→BLE 透传"));
    }
    // Sends a fresh ping right after the switch; the tick already runs at the new interval.
    sendRttPing();
    return true;
}

void InertialGloveBleDataService::applyStreamMuted(bool muted)
{
    if (m_streamMuted == muted)
        return;
    m_streamMuted = muted;
    // Muting slows the tick, and with it the pings, because every tick sends one.
    const int interval = muted ? kMutedTickMs : kTickMs;
    if (m_tickTimer.interval() != interval)
        m_tickTimer.setInterval(interval);
    emit streamMutedChanged();
    emit statsUpdated(statsToVariantMap());
}

void InertialGloveBleDataService::onGattBytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // Echoes are picked out by tag and length before the parser sees them. Shorter data that
    // starts with the tag still goes to the parser.
    if (bytes.size() >= kRttMessageSize && bytes.startsWith(kRttEchoTag)) {
        handleRttEcho(bytes);
        return;
    }
    const BleDataFeedResult result = m_parser.feed(bytes);
    // Each frame is counted, but m_snapshot keeps only the newest frame of the batch.
    for (const BleDataFrame &frame : result.frames) {
        m_snapshot = frameToVariantMap(frame);
        ++m_frameCounter;
        if (!m_publishPending) {
            m_publishPending = true;
            if (!m_snapshotTimer.isActive())
                m_snapshotTimer.start();
        }
    }
}

void InertialGloveBleDataService::emitUiSnapshot(bool force)
{
    Q_UNUSED(force)
    publishSnapshot();
}

void InertialGloveBleDataService::publishSnapshot()
{
    // Does nothing unless a frame arrived since the last publish.
    if (!m_publishPending)
        return;
    m_publishPending = false;
    if (!m_snapshot.isEmpty())
        emit frameUpdated(m_snapshot);
    emit statsUpdated(statsToVariantMap());
}

QVariantMap InertialGloveBleDataService::frameToVariantMap(const BleDataFrame &frame)
{
    QVariantList imu;
    QVariantList acc;
    QVariantList gyr;
    // The values are read as signed 16-bit. In each full group of six, the first three go to
    // accValues divided by 1000 and the next three to gyrValues times 0.0625. For example, 0xFC18
    // becomes -1000, giving -1.0 or -62.5. Values past the last full group appear only in
    // imuValues.
    imu.reserve(frame.values.size());
    for (quint16 value : frame.values)
        imu.append(int(qint16(value)));
    const int groups = int(frame.values.size()) / 6;
    for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < 3; ++k)
            acc.append(double(qint16(frame.values.at(6 * g + k))) / 1000.0);
        for (int k = 3; k < 6; ++k)
            gyr.append(double(qint16(frame.values.at(6 * g + k))) * 0.0625);
    }
    QVariantMap map;
    map.insert(QStringLiteral("id"), int(frame.id));
    map.insert(QStringLiteral("length"), int(frame.length));
    map.insert(QStringLiteral("timeUs"), uint(frame.timeUs));
    // Zero-padded to eight lower-case hex digits, for example 0x0000abcd.
    map.insert(QStringLiteral("crc"), QStringLiteral("0x%1").arg(frame.crc, 8, 16, QLatin1Char('0')));
    map.insert(QStringLiteral("imuValues"), imu);
    map.insert(QStringLiteral("accValues"), acc);
    map.insert(QStringLiteral("gyrValues"), gyr);
    map.insert(QStringLiteral("frameCols"), 6);
    return map;
}

QVariantMap InertialGloveBleDataService::statsToVariantMap() const
{
    const BleDataStreamStats stats = m_parser.stats();
    // Starts from linkStatsMap's fields and adds the interval, session, round-trip and muting
    // values.
    QVariantMap map = linkStatsMap(stats);
    map.insert(QStringLiteral("minIntervalUs"), uint(stats.minIntervalUs));
    map.insert(QStringLiteral("maxIntervalUs"), uint(stats.maxIntervalUs));
    map.insert(QStringLiteral("sessionFrames"), qulonglong(m_frameCounter));
    map.insert(QStringLiteral("rttMs"), m_rttMs);
    map.insert(QStringLiteral("rttValid"), m_rttValid);
    map.insert(QStringLiteral("rttSuccessCount"), qulonglong(m_rttSuccessCount));
    map.insert(QStringLiteral("rttTimeoutCount"), qulonglong(m_rttTimeoutCount));
    map.insert(QStringLiteral("streamMuted"), m_streamMuted);
    return map;
}

// ---- round trip ----------------------------------------------------------

QByteArray InertialGloveBleDataService::rttPing(quint64 timeUs)
{
    // For example, 1 000 000 µs gives the tag followed by 40 42 0F 00 00 00 00 00.
    QByteArray ping = kRttPingTag;
    ping.resize(kRttMessageSize);
    qToLittleEndian<quint64>(timeUs, ping.data() + 4);
    return ping;
}

void InertialGloveBleDataService::emitStats()
{
    if (m_connected)
        sendRttPing();
    emit statsUpdated(statsToVariantMap());
}

void InertialGloveBleDataService::sendRttPing()
{
    if (!m_connected)
        return;
    // A ping still unanswered when the next one goes out counts as one timeout. If its echo comes
    // later, it no longer matches m_pingValue and is ignored.
    if (m_pingOutstanding) {
        ++m_rttTimeoutCount;
        m_pingOutstanding = false;
    }
    const quint64 value = nowUs();
    if (writeNus(rttPing(value))) {
        m_pingValue = value;
        m_pingOutstanding = true;
    } else {
        emit logLineAdded(QStringLiteral("RTT ping 发送失败"));
    }
}

void InertialGloveBleDataService::handleRttEcho(const QByteArray &bytes)
{
    // An echo whose timestamp is not that of the outstanding ping is dropped.
    const quint64 value = qFromLittleEndian<quint64>(bytes.constData() + 4);
    if (!m_pingOutstanding || value != m_pingValue)
        return;
    const quint64 arrival = nowUs();
    // A backward clock step is clamped to 0. A ping sent at 1 000 000 µs that arrives at 1 012 000
    // µs gives 12.0 ms.
    const double rtt = arrival >= value ? double(arrival - value) / 1000.0 : 0.0;
    m_rttMs = rtt;
    m_rttValid = true;
    m_pingOutstanding = false;
    ++m_rttSuccessCount;
    appendRttCsvRow(rtt, arrival);
    emit rttChanged();
    emit statsUpdated(statsToVariantMap());
}

void InertialGloveBleDataService::resetRttState()
{
    // rttChanged is emitted only if a shown value was set. Resetting the counters alone does not
    // emit it.
    const bool notify = m_rttValid || m_pingOutstanding || m_rttMs != 0.0;
    m_rttValid = false;
    m_rttMs = 0.0;
    m_pingValue = 0;
    m_pingOutstanding = false;
    m_rttSuccessCount = 0;
    m_rttTimeoutCount = 0;
    if (notify)
        emit rttChanged();
}

QString InertialGloveBleDataService::rttCsvFileName() const
{
    return m_rttCsvPath.isEmpty() ? QString() : QFileInfo(m_rttCsvPath).fileName();
}

QString InertialGloveBleDataService::defaultRttCsvPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    // The name is stamped with local time to the second. The file goes in the Documents folder, or
    // the home folder when Qt gives none.
    return QDir(folder).filePath(
        QStringLiteral("rtt_%1.csv").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))));
}

bool InertialGloveBleDataService::chooseRttCsvFile()
{
    const QString start = m_rttCsvPath.isEmpty() ? defaultRttCsvPath() : m_rttCsvPath;
    QString path = SaveFileChoice::ask(
        {QStringLiteral("选择RTT延迟CSV保存路径"), start, QStringLiteral("CSV文件 (*.csv);;所有文件 (*.*)")});
    if (path.isEmpty())
        return false;
    // The suffix check ignores case, so "a.CSV" is left as it is.
    if (!path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        path += QLatin1String(".csv");
    m_rttCsvPath = path;
    setRttCsvStatusText(QStringLiteral("已选择文件"));
    emit rttCsvChanged();
    return true;
}

bool InertialGloveBleDataService::startRttCsvSave()
{
    if (!m_connected) {
        setRttCsvStatusText(QStringLiteral("请先连接蓝牙"));
        return false;
    }
    // Without a path the user is asked first. Cancelling starts nothing.
    if (m_rttCsvPath.isEmpty() && !chooseRttCsvFile())
        return false;
    // A header that does not reach the file (a full disk) is no recording.
    switch (m_rttCsvFile.start(m_rttCsvPath,
                               "host_time_iso,elapsed_ms,rtt_ms,stream_muted,connected_device,rtt_success_count,"
                               "rtt_timeout_count\n",
                               AdcCsvFile::Open::Append)) {
    case AdcCsvFile::Start::Started:
        break;
    case AdcCsvFile::Start::PathError:
    case AdcCsvFile::Start::OpenFailed:
        setRttCsvStatusText(QStringLiteral("CSV打开失败"));
        return false;
    case AdcCsvFile::Start::WriteFailed:
        failRttCsv();
        return false;
    }
    // Row elapsed times count from this moment.
    m_rttCsvStartUs = nowUs();
    m_rttCsvSaving = true;
    setRttCsvStatusText(QStringLiteral("记录中"));
    emit rttCsvChanged();
    return true;
}

void InertialGloveBleDataService::appendRttCsvRow(double rttMs, quint64 arrivalUs)
{
    if (!m_rttCsvSaving || !m_rttCsvFile.isOpen())
        return;
    const QString time = QDateTime::fromMSecsSinceEpoch(qint64(arrivalUs / 1000u)).toString(Qt::ISODateWithMs);
    // Elapsed is 0 when no start was recorded or the arrival comes before it.
    const quint64 elapsed =
        (m_rttCsvStartUs == 0 || m_rttCsvStartUs > arrivalUs) ? 0 : (arrivalUs - m_rttCsvStartUs) / 1000u;
    // The device's name as the logs show it (a line break in it would end the
    // row), never starting a formula, its double quotes doubled.
    QString device = csvOutsideText(m_connectedDeviceName);
    device.replace(QLatin1String("\""), QLatin1String("\"\""));
    const QString row =
        QStringLiteral("\"%1\",%2,%3,%4,\"%5\",%6,%7\n")
            .arg(time, QString::number(elapsed), QString::number(rttMs, 'f', 3), QString::number(m_streamMuted ? 1 : 0),
                 device, QString::number(m_rttSuccessCount), QString::number(m_rttTimeoutCount));
    if (!m_rttCsvFile.write(row.toUtf8()))
        failRttCsv();
}

void InertialGloveBleDataService::failRttCsv()
{
    const QString reason = m_rttCsvFile.errorString(); // the file is closed already
    m_rttCsvSaving = false;
    const QString text = QStringLiteral("CSV写入失败：%1").arg(reason);
    emit logLineAdded(QStringLiteral("RTT %1（%2）").arg(text, QDir::toNativeSeparators(m_rttCsvPath)));
    setRttCsvStatusText(text);
    emit rttCsvChanged();
}

void InertialGloveBleDataService::stopRttCsvSave()
{
    // close runs even when nothing is being saved. Only an active recording reports that it
    // stopped.
    m_rttCsvFile.close();
    if (m_rttCsvSaving) {
        m_rttCsvSaving = false;
        setRttCsvStatusText(QStringLiteral("已停止"));
        emit rttCsvChanged();
    }
}

// ---- the back ends' link -------------------------------------------------

QVariantMap InertialGloveBleDataService::findDeviceEntry(const QString &address) const
{
    for (const QVariant &entry : m_devices) {
        const QVariantMap map = entry.toMap();
        // Matched ignoring case, as BleDeviceChoice does. An unknown address gives an empty map,
        // which use treats as an unlisted glove.
        if (map.value(QStringLiteral("address")).toString().compare(address, Qt::CaseInsensitive) == 0)
            return map;
    }
    return QVariantMap();
}

// The one place where the service learns that the glove has gone: every
// value of the live link falls here, once, and nothing more is sent to it
// (the tick and its pings stop).
void InertialGloveBleDataService::onLinkLost()
{
    m_tickTimer.stop();
    // The newest frame the link brought is shown now, not after it is gone.
    m_snapshotTimer.stop();
    if (m_publishPending) {
        m_publishPending = false;
        if (!m_snapshot.isEmpty())
            emit frameUpdated(m_snapshot);
    }
    setConnected(false);
    setConnecting(false);
    setConnectedDeviceName(QString());
    // No round trip is measured on a link that is gone, and the glove's
    // pause, if any, ended with it (as a new connect takes it).
    resetRttState();
    if (m_streamMuted)
        applyStreamMuted(false);
    setDeviceGone(true);
    setStatusText(QStringLiteral("BLE 已断开"));
    // Without a link no echo comes, so no row: the recording stays open
    // until it is stopped, and says that it takes nothing more.
    if (m_rttCsvSaving)
        setRttCsvStatusText(QStringLiteral("连接已断开，不再记录"));
    emit statsUpdated(statsToVariantMap());
}

// ---- property setters ----------------------------------------------------

// Ends a connect attempt that failed (or, while connected, reports a
// failure of the link with the same status).
void InertialGloveBleDataService::failConnect(const QString &status)
{
    setStatusText(status);
    setConnecting(false);
}

void InertialGloveBleDataService::setConnecting(bool connecting)
{
    if (m_connecting == connecting)
        return;
    m_connecting = connecting;
    // The lock reads both flags, so it holds while either connected or connecting is still true.
    lockChoiceToTheLink();
    emit connectingChanged();
}

void InertialGloveBleDataService::lockChoiceToTheLink()
{
    // After a failed attempt both flags are false, so picks are accepted again.
    m_choice.setLocked(m_connected || m_connecting);
}

void InertialGloveBleDataService::setDeviceGone(bool gone)
{
    if (m_deviceGone == gone)
        return;
    m_deviceGone = gone;
    emit deviceGoneChanged();
}

void InertialGloveBleDataService::setConnected(bool connected)
{
    if (m_connected == connected)
        return;
    m_connected = connected;
    lockChoiceToTheLink();
    emit connectedChanged();
}

void InertialGloveBleDataService::setStatusText(const QString &text)
{
    if (m_statusText == text)
        return;
    m_statusText = text;
    emit statusTextChanged();
}

void InertialGloveBleDataService::setConnectedDeviceName(const QString &name)
{
    if (m_connectedDeviceName == name)
        return;
    m_connectedDeviceName = name;
    emit connectedDeviceNameChanged();
}

void InertialGloveBleDataService::setRttCsvStatusText(const QString &text)
{
    if (m_rttCsvStatusText == text)
        return;
    m_rttCsvStatusText = text;
    // The status text shares the rttCsvChanged signal with the path and saving state.
    emit rttCsvChanged();
}
