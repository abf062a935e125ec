/*
 * Builds the text of the glove ADC CSV recordings and manages their files. The free functions in
 * AdcWireCsv resolve paths, stamp local times and format header lines and rows. AdcCsvFile makes
 * the folder, opens a RecordFile and writes the header when one is due. AdcCsvRecording wraps one
 * AdcCsvFile with the saving flag, the frame and row counts and the status text a page shows.
 * Calls go start, then append once per frame or row, then stop; a failed write clears saving until
 * the next start.
 */
#include "stream/AdcWireCsv.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <limits>

namespace AdcWireCsv {

namespace {

// The comma comes first, so every number follows a field already written; values are fixed-point
// with six decimals, so 1.5 becomes ",1.500000".
void appendNumber(QByteArray &out, double value)
{
    out += ',';
    out += QByteArray::number(value, 'f', 6);
}

} // namespace

QString defaultPath(const QString &prefix)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    // The name changes only once a second, so two recordings started within the same second get
    // the same default path.
    const QString name = prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))
                         + QStringLiteral(".csv");
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}

QString resolvePath(const QString &path, const QString &prefix)
{
    QString resolved = path.trimmed();
    if (resolved.isEmpty())
        resolved = defaultPath(prefix);
    // "run.CSV" is kept as it is, while "run" becomes "run.csv".
    if (!resolved.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive))
        resolved += QStringLiteral(".csv");
    return QDir::toNativeSeparators(QFileInfo(resolved).absoluteFilePath());
}

QByteArray pcTimeNow()
{
    return pcTimeAt(QDateTime::currentMSecsSinceEpoch());
}

QByteArray pcTimeAt(qint64 msecsSinceEpoch)
{
    // Every row carries the local time, up to 120 rows a second; the C
    // library's conversion to local time reads the zone file each time. The
    // zone's offset is taken once a second instead (an offset changes only
    // on a whole second) and added to the UTC time, written alike.
    thread_local qint64 offsetSecond = std::numeric_limits<qint64>::min();
    thread_local qint64 offsetMs = 0;
    // Floors toward minus infinity so that moments before 1970 fall in the right second: -1500 ms
    // gives -((999 + 1500) / 1000) = -2, not -1.
    const qint64 second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : -((999 - msecsSinceEpoch) / 1000);
    if (second != offsetSecond) {
        offsetSecond = second;
        // The offset is looked up at the start of the second and reused for every other
        // millisecond of that second.
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(second * 1000).offsetFromUtc()) * 1000;
    }
    // The offset is added to the moment and the result is formatted as UTC, so at +1 h,
    // 10:00:00.123 UTC reads 11:00:00.123.
    QString text = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch + offsetMs, Qt::UTC).toString(Qt::ISODateWithMs);
    text.chop(1); // the "Z" of UTC: the row's time is local, without a zone
    return text.toUtf8();
}

QByteArray rawHeader()
{
    return QByteArrayLiteral("pc_time,frame_id,finger_index,finger_name,sample_idx,"
                             "tx_x,rx_x_x,rx_y_x,rx_z_x,tx_y,rx_x_y,rx_y_y,rx_z_y,tx_z,rx_x_z,rx_y_z,rx_z_z,"
                             "v00,v01,v02,v10,v11,v12,v20,v21,v22\n");
}

QByteArray voltageHeader()
{
    QByteArray header = QByteArrayLiteral("pc_time,device_time_ms,frame_count");
    // Each channel gets one column per voltage, named by row and column of a 3-wide grid: k = 5
    // gives "v12".
    for (int c = 0; c < AdcWire::kChannelCount; ++c)
        for (int k = 0; k < AdcWire::kVoltageCount; ++k)
            header += QStringLiteral(",ch%1_v%2%3")
                          .arg(QString::number(c), QString::number(k / 3), QString::number(k % 3))
                          .toUtf8();
    header += ",device_time_cnt";
    // The rows hold the five update counters, then the five loss counts.
    for (const QString &name : AdcWire::fingerColumnNames())
        header += ',' + name.toUtf8() + "_update_counter";
    for (const QString &name : AdcWire::fingerColumnNames())
        header += ',' + name.toUtf8() + "_loss_count";
    header += '\n';
    return header;
}

QByteArray rawRows(const QByteArray &pcTime, const AdcWire::RawFrame &frame)
{
    QByteArray rows;
    if (frame.isEmpty())
        return rows;
    QByteArray voltages;
    for (int k = 0; k < AdcWire::kVoltageCount; ++k)
        appendNumber(voltages, k < frame.voltages.size() ? frame.voltages.at(k) : 0.0);
    const QByteArray lead = pcTime + ',' + QByteArray::number(frame.id) + ',' + QByteArray::number(frame.finger)
                            + ',' + AdcWire::fingerDisplayName(frame.finger).toUtf8() + ',';
    // A rough size estimate per row, so that the frame's rows are built without repeated
    // reallocation.
    rows.reserve(AdcWire::kRawSamples * (lead.size() + voltages.size() + 12 * 12 + 8));
    for (int i = 0; i < AdcWire::kRawSamples; ++i) {
        rows += lead;
        rows += QByteArray::number(i);
        for (const QList<double> &series : frame.series)
            appendNumber(rows, i < series.size() ? series.at(i) : 0.0);
        rows += voltages;
        rows += '\n';
    }
    return rows;
}

QByteArray voltageRow(const QByteArray &pcTime, const AdcWire::VoltageFrame &frame, quint64 frameCount,
                      const std::array<quint64, AdcWire::kFingerCount> &lossCounts)
{
    // The column order here must follow voltageHeader exactly.
    QByteArray row = pcTime + ',' + QByteArray::number(frame.timeMs) + ',' + QByteArray::number(frameCount);
    for (const QList<double> &channel : frame.channels)
        for (int k = 0; k < AdcWire::kVoltageCount; ++k)
            appendNumber(row, k < channel.size() ? channel.at(k) : 0.0);
    row += ',' + QByteArray::number(frame.counter);
    for (quint16 counter : frame.fingerCounters)
        row += ',' + QByteArray::number(counter);
    for (quint64 loss : lossCounts)
        row += ',' + QByteArray::number(loss);
    row += '\n';
    return row;
}

} // namespace AdcWireCsv

AdcCsvFile::Start AdcCsvFile::start(const QString &path, const QByteArray &header, Open open)
{
    close();
    m_pathError.clear();
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        m_pathError = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(info.absolutePath()));
        return Start::PathError;
    }
    // Read before the file is opened, so with Append a file that already holds rows gets no second
    // header.
    const bool headerDue = open == Open::Truncate || info.size() == 0; // 0 also when there is no file
    if (!m_file.open(path, open))
        return Start::OpenFailed;
    if (headerDue && !write(header))
        return Start::WriteFailed;
    return Start::Started;
}

bool AdcCsvFile::write(const QByteArray &bytes)
{
    return m_file.write(bytes);
}

void AdcCsvFile::close()
{
    m_file.close();
}

// A countEvery below 1 is raised to 1, so the modulo in append never divides by zero.
AdcCsvRecording::AdcCsvRecording(Counts counts, int countEvery)
    : m_counts(counts)
    , m_countEvery(qMax(1, countEvery))
{
}

bool AdcCsvRecording::setPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed == m_path)
        return false;
    m_path = trimmed;
    return true;
}

QString AdcCsvRecording::countText() const
{
    return m_counts == Counts::Rows
        ? QStringLiteral("%1 rows").arg(m_rows)
        : QStringLiteral("%1 frames / %2 rows").arg(QString::number(m_frames), QString::number(m_rows));
}

void AdcCsvRecording::start(const QString &path, const QByteArray &header)
{
    // A running recording is closed first; its "CSV saved" status is then replaced by this start's
    // result.
    stop();
    switch (m_file.start(path, header)) {
    case AdcCsvFile::Start::Started:
        // The path is taken only on success; after any failure the previous path and counts stay.
        m_path = path;
        m_frames = 0;
        m_rows = 0;
        m_saving = true;
        m_status = m_counts == Counts::Rows ? QStringLiteral("Saving CSV: 0 rows") : QStringLiteral("Saving CSV: 0 frames");
        break;
    case AdcCsvFile::Start::PathError:
        m_status = QStringLiteral("CSV path error");
        break;
    case AdcCsvFile::Start::OpenFailed:
        m_status = QStringLiteral("CSV open failed: %1").arg(m_file.errorString());
        break;
    case AdcCsvFile::Start::WriteFailed:
        m_status = QStringLiteral("CSV write failed: %1").arg(m_file.errorString());
        break;
    }
}

bool AdcCsvRecording::stop()
{
    if (!m_saving && !m_file.isOpen())
        return false;
    m_file.close();
    m_saving = false;
    m_status = QStringLiteral("CSV saved: ") + countText();
    return true;
}

bool AdcCsvRecording::append(const QByteArray &bytes, int rowCount)
{
    if (!m_saving || !m_file.isOpen())
        return false;
    // A failed write reports true because the status text changed, and it ends the recording.
    if (!m_file.write(bytes)) {
        fail();
        return true;
    }
    m_rows += quint64(rowCount);
    if (m_counts == Counts::FramesAndRows)
        ++m_frames;
    // Rows counts rows and FramesAndRows counts frames; with countEvery 50, the status is
    // refreshed after frames 50, 100 and so on.
    const quint64 units = m_counts == Counts::Rows ? m_rows : m_frames;
    if (units % quint64(m_countEvery) != 0)
        return false;
    m_status = QStringLiteral("Saving CSV: ") + countText();
    return true;
}

// The error text comes from the file, so it carries the system's reason for the refusal.
void AdcCsvRecording::fail()
{
    m_saving = false;
    m_status = QStringLiteral("CSV write failed: %1").arg(m_file.errorString());
}
