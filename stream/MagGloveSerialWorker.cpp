/*
 * Turns raw serial bytes into frames, CSV rows and throttled window updates. takeBytes feeds the
 * parser and hands measurement replies and read-backs to MagGloveTimeSync. It writes each frame to
 * the CSV while saving, counts each frame for the rate, and keeps only the last one as pending.
 * publish turns that pending frame into a single map and sends the statistics. The time-sync
 * object reaches the port only through the hooks set in the constructor. The CSV state (file,
 * path, m_saving, row index) changes only in startCsvSave, writeCsvRow, closeCsv, failCsv and
 * stopCsvSave.
 */
#include "stream/MagGloveSerialWorker.h"

#include "stream/MagGloveTimeSync.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPort>
#include <QStringList>

namespace {

// Widens each qint16 to int so QML receives signed numbers: -5 stays -5 rather than wrapping.
QVariantList signedValues(const QList<qint16> &values)
{
    QVariantList list;
    list.reserve(values.size());
    for (qint16 v : values)
        list << int(v);
    return list;
}

} // namespace

QVariantMap magGloveFrameMap(const MagHandFrame &frame)
{
    QVariantMap map;
    map.insert(QStringLiteral("timeMs"), uint(frame.timeMs));
    map.insert(QStringLiteral("timeCnt"), int(frame.timeCnt));
    // The CRC is padded to eight hex digits, so 0x1a becomes "0x0000001a".
    map.insert(QStringLiteral("crc"), QStringLiteral("0x%1").arg(frame.crc, 8, 16, QLatin1Char('0')));
    map.insert(QStringLiteral("timeUs"), qulonglong(frame.timeUs));
    // QML keeps numbers as doubles, which lose digits beyond 2^53, so the text form carries the
    // exact microsecond count.
    map.insert(QStringLiteral("timeUsText"), QString::number(frame.timeUs));
    map.insert(QStringLiteral("batteryMv"), int(frame.batteryMv));
    // The time-stamped tail carries no battery value (batteryMv is the low 16
    // bits of timeUs): no text, which the page shows as "-".
    map.insert(QStringLiteral("batteryMvText"), QString());
    map.insert(QStringLiteral("voltageText"), formatMagHandVoltageText(frame.voltages));
    map.insert(QStringLiteral("imuText"), formatMagHandImuText(frame.imu));
    map.insert(QStringLiteral("reservedText"), formatMagHandReservedText(frame.reserved));
    map.insert(QStringLiteral("voltageValues"), signedValues(frame.voltages));
    map.insert(QStringLiteral("imuValues"), signedValues(frame.imu));
    map.insert(QStringLiteral("reservedValues"), signedValues(frame.reserved));
    map.insert(QStringLiteral("voltageDisplayValues"), magHandVoltageDisplayValues(frame.voltages));
    map.insert(QStringLiteral("imuDisplayValues"), magHandImuDisplayValues(frame.imu));
    return map;
}

QByteArray magGloveCsvHeader()
{
    QByteArray header = "sample_index,time_ms,time_cnt,crc_uint32";
    // There are 6×3×3 = 54 voltage columns, from voltage_g0_rx0_tx0 to voltage_g5_rx2_tx2, with tx
    // changing fastest.
    for (int group = 0; group < 6; ++group)
        for (int rx = 0; rx < 3; ++rx)
            for (int tx = 0; tx < 3; ++tx)
                header += ",voltage_g" + QByteArray::number(group) + "_rx" + QByteArray::number(rx) + "_tx"
                          + QByteArray::number(tx);
    for (int i = 0; i < kMagHandImuCount; ++i)
        header += ",imu_mag_" + QByteArray::number(i);
    header += ",battery_mv,time_us";
    for (int i = 0; i < kMagHandReservedCount; ++i)
        header += ",reserved_" + QByteArray::number(i);
    header += '\n';
    return header;
}

QByteArray magGloveCsvRow(quint64 rowIndex, const MagHandFrame &frame)
{
    QByteArray row;
    row.reserve(640);
    // Every value after the row index goes through this lambda, which puts a comma before it, so a
    // row has no trailing separator until the newline.
    auto field = [&row](auto value) {
        row += ',';
        row += QByteArray::number(value);
    };
    row += QByteArray::number(rowIndex);
    field(frame.timeMs);
    field(uint(frame.timeCnt));
    field(frame.crc);
    // Voltage and IMU columns follow the lists' actual lengths, so a row lines up with the header
    // only when they hold 54 and kMagHandImuCount values.
    for (qint16 v : frame.voltages)
        field(int(v));
    for (qint16 v : frame.imu)
        field(int(v));
    // battery_mv stays a column, empty: the time-stamped tail has no battery
    // value (its low 16 bits are those of time_us).
    row += ',';
    field(qulonglong(frame.timeUs));
    // Reserved columns always number kMagHandReservedCount: missing entries are written as 0 and
    // extra entries are not written.
    for (int i = 0; i < kMagHandReservedCount; ++i)
        field(int(i < frame.reserved.size() ? frame.reserved.at(i) : 0));
    row += '\n';
    return row;
}

MagGloveSerialWorker::MagGloveSerialWorker(QObject *parent)
    : StreamSerialWorker(kFlushMs, parent)
{
    MagGloveTimeSync::Hooks hooks;
    hooks.portOpen = [this] { return portWritable(); };
    hooks.write = [this](const QByteArray &frame) { return writeFrame(frame); };
    hooks.log = [this](const QString &message) { log(message); };
    hooks.publish = [this] { publish(); };
    // The sync object is parented to the worker, so it lives in the worker's thread and is deleted
    // with it.
    m_timeSync = new MagGloveTimeSync(std::move(hooks), this);
    // A round under way when the device goes would go on timing out and
    // logging; the synchronisation ends as it does when the port closes.
    connect(this, &StreamSerialWorker::deviceGoneChanged, this, [this](bool gone) {
        if (gone)
            m_timeSync->stopAfterClose();
    });

    // Started here so m_fpsClock.elapsed() is meaningful even before the first open restarts it.
    m_fpsClock.start();
}

MagGloveSerialWorker::~MagGloveSerialWorker()
{
    // The recording is stopped before the port closes, so the file is closed and
    // saveStateChanged(false) goes out while the worker still exists.
    stopCsvSave();
    closePort();
}

void MagGloveSerialWorker::releaseOnShutDown()
{
    stopCsvSave();
}

bool MagGloveSerialWorker::portWritable() const
{
    return portOpen() && !deviceGone();
}

qint64 MagGloveSerialWorker::writeFrame(const QByteArray &frame)
{
    if (!portWritable())
        return -1;
    const qint64 written = port()->write(frame);
    // Flushes only after a complete write. A short or failed count is returned as is, and
    // MagGloveTimeSync::sendFrame treats anything but the full size as a failure.
    if (written == frame.size())
        port()->flush();
    return written;
}

void MagGloveSerialWorker::restartCounting()
{
    m_fpsClock.restart();
    m_pendingFrame = MagHandFrame();
    m_pendingValid = false;
    m_fps.reset();
}

void MagGloveSerialWorker::restartForOpen()
{
    // The parser is reset on open so bytes left over from an earlier session are not joined to the
    // new stream.
    m_parser.reset();
    restartCounting();
}

void MagGloveSerialWorker::afterOpen()
{
    m_timeSync->startAfterOpen();
}

void MagGloveSerialWorker::afterClose()
{
    m_timeSync->stopAfterClose();
}

void MagGloveSerialWorker::takeBytes(const QByteArray &bytes)
{
    const MagHandFeedResult result = m_parser.feed(bytes);
    // Measurement replies have no recorded position among the frames, so they are handled first.
    // Only read-backs come with framesBeforeReadback.
    for (const TimeSyncMeasureReply &reply : result.measureReplies)
        m_timeSync->handleMeasureReply(reply);
    // Frames and read-backs in the order the glove sent them: a chunk that
    // holds frames stamped before the glove took its new time, then the
    // read-back confirming that time, must not lose the time it confirms.
    qsizetype taken = 0;
    // taken is shared by every call, so each frame is handled exactly once whatever the read-back
    // split.
    const auto takeFrames = [&](qsizetype end) {
        for (; taken < end; ++taken) {
            const MagHandFrame &frame = result.frames.at(taken);
            // A frame stamped below kLeastDeviceTimeUs while synchronised makes the sync object
            // drop its valid state.
            m_timeSync->checkFrameTime(frame.timeUs);
            if (m_saving)
                writeCsvRow(frame);
            m_fps.roll(m_fpsClock.elapsed());
            m_fps.count();
        }
    };
    for (qsizetype i = 0; i < result.readbacks.size(); ++i) {
        // With one read-back whose framesBeforeReadback is 3 and five frames in total, frames 0–2
        // are handled, then the read-back, then frames 3–4.
        takeFrames(result.framesBeforeReadback.at(i));
        m_timeSync->handleReadback(result.readbacks.at(i));
    }
    takeFrames(result.frames.size());
    if (!result.frames.isEmpty()) {
        // Only the chunk's last frame is kept for display; the earlier frames have already been
        // recorded and counted.
        m_pendingFrame = result.frames.constLast();
        m_pendingValid = true;
    }
}

QVariantMap MagGloveSerialWorker::statsMap() const
{
    const MagHandStreamStats s = m_parser.stats();
    const QString none = QStringLiteral("-");
    QVariantMap map = linkStatsMap(s);
    map.insert(QStringLiteral("packetLossCount"), qulonglong(s.packetLossCount));
    map.insert(QStringLiteral("minIntervalMsText"), s.intervalValid ? QString::number(s.minIntervalMs) : none);
    map.insert(QStringLiteral("maxIntervalMsText"), s.intervalValid ? QString::number(s.maxIntervalMs) : none);
    map.insert(QStringLiteral("fps"), double(m_fps.lastSecondCount()));
    map.insert(QStringLiteral("syncValid"), m_timeSync->syncValid());
    map.insert(QStringLiteral("syncStatusText"), m_timeSync->statusText());
    map.insert(QStringLiteral("syncSuccessCount"), uint(m_timeSync->successCount()));
    map.insert(QStringLiteral("syncFailureCount"), uint(m_timeSync->failureCount()));
    return map;
}

void MagGloveSerialWorker::publish()
{
    if (m_pendingValid) {
        m_pendingValid = false;
        emit frameUpdated(magGloveFrameMap(m_pendingFrame));
    }
    // The rate window is rolled by the clock here as well, since no frame may have arrived to roll
    // it since the last publish.
    m_fps.roll(m_fpsClock.elapsed());
    emit statsUpdated(statsMap());
}

void MagGloveSerialWorker::sendAtCommand(const QString &command)
{
    if (!portWritable()) {
        log(QStringLiteral("发送失败：串口未打开"));
        return;
    }
    const QString text = command.trimmed();
    // The prefix test ignores case and comes after trimming, so " at+x " is accepted and "+X" is
    // rejected.
    if (!text.startsWith(QLatin1String("AT"), Qt::CaseInsensitive)) {
        log(QStringLiteral("发送失败：AT 指令必须以 AT 开头"));
        return;
    }
    for (const QChar c : text) {
        // Rejecting code points above 127 means toLatin1 below converts every character unchanged.
        if (c.unicode() > 127) {
            log(QStringLiteral("发送失败：AT 指令只能包含 ASCII 字符"));
            return;
        }
    }
    const QByteArray bytes = text.toLatin1() + "\r\n";
    const qint64 written = port()->write(bytes);
    if (written == bytes.size()) {
        port()->flush();
        log(QStringLiteral("TX: %1\\r\\n").arg(text));
    } else {
        log(QStringLiteral("AT 发送未完整写入：%1/%2 字节")
                .arg(QString::number(qMax<qint64>(written, 0)), QString::number(bytes.size())));
    }
}

void MagGloveSerialWorker::resetStats()
{
    // statsMap reads its counters from the parser, so resetting the parser is what clears them.
    m_parser.reset();
    restartCounting();
    log(QStringLiteral("统计已清零"));
    // Publishes at once so the page shows the cleared values without waiting for the next flush.
    publish();
}

void MagGloveSerialWorker::sendTimeSyncRequest()
{
    m_timeSync->startRound();
}

void MagGloveSerialWorker::startCsvSave(const QString &filePath)
{
    const QString path = filePath.trimmed();
    if (path.isEmpty())
        return;
    // Any running recording is closed first, so at most one file is open.
    stopCsvSave();
    // Missing folders on the path are created; if this fails, the open below reports the error.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!m_csvFile.open(path, RecordFile::Open::Truncate)) {
        const QString text = QStringLiteral("保存失败：%1").arg(m_csvFile.errorString());
        log(text);
        emit statusTextChanged(text);
        emit saveStateChanged(false, QString());
        return;
    }
    m_csvPath = path;
    m_rowIndex = 0;
    // m_saving is set before the header is written, so a failed header goes through failCsv and
    // closeCsv clears it again.
    m_saving = true;
    // A file that takes no bytes (a full disk) is no recording.
    if (!m_csvFile.write(magGloveCsvHeader())) {
        failCsv();
        return;
    }
    log(QStringLiteral("开始保存 CSV：%1").arg(path));
    emit saveStateChanged(true, path);
}

void MagGloveSerialWorker::writeCsvRow(const MagHandFrame &frame)
{
    if (!m_csvFile.isOpen())
        return;
    // A row that did not reach the file is not counted, and ends the recording.
    if (!m_csvFile.write(magGloveCsvRow(m_rowIndex, frame))) {
        failCsv();
        return;
    }
    // The row index counts rows that reached the file, starting at 0 after each start.
    ++m_rowIndex;
}

void MagGloveSerialWorker::closeCsv()
{
    m_csvFile.close();
    m_saving = false;
    m_csvPath.clear();
}

void MagGloveSerialWorker::failCsv()
{
    const QString error = m_csvFile.errorString();
    closeCsv();
    const QString text = QStringLiteral("保存失败：%1").arg(error);
    log(text);
    emit statusTextChanged(text);
    emit saveStateChanged(false, QString());
}

void MagGloveSerialWorker::stopCsvSave()
{
    // When nothing is recording this returns early, so closing or shutting down while idle emits
    // no saveStateChanged.
    if (!m_saving && !m_csvFile.isOpen())
        return;
    const QString path = m_csvPath;
    closeCsv();
    emit saveStateChanged(false, QString());
    if (!path.isEmpty())
        log(QStringLiteral("已停止保存：%1").arg(path));
}
