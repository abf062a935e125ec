#include "stream/AdcWireCsv.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace AdcWireCsv {

namespace {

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
    const QString name = prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))
                         + QStringLiteral(".csv");
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}

QString resolvePath(const QString &path, const QString &prefix)
{
    QString resolved = path.trimmed();
    if (resolved.isEmpty())
        resolved = defaultPath(prefix);
    if (!resolved.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive))
        resolved += QStringLiteral(".csv");
    return QDir::toNativeSeparators(QFileInfo(resolved).absoluteFilePath());
}

QByteArray pcTimeNow()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8();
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
    for (int c = 0; c < AdcWire::kChannelCount; ++c)
        for (int k = 0; k < AdcWire::kVoltageCount; ++k)
            header += QStringLiteral(",ch%1_v%2%3").arg(c).arg(k / 3).arg(k % 3).toUtf8();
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

AdcCsvFile::Start AdcCsvFile::start(const QString &path, const QByteArray &header)
{
    close();
    m_error.clear();
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        m_error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(info.absolutePath()));
        return Start::PathError;
    }
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        m_error = m_file.errorString();
        return Start::OpenFailed;
    }
    if (!write(header) || !flush())
        return Start::WriteFailed;
    return Start::Started;
}

bool AdcCsvFile::write(const QByteArray &bytes)
{
    if (!m_file.isOpen())
        return false;
    if (m_file.write(bytes) != bytes.size())
        return fail();
    return true;
}

bool AdcCsvFile::flush()
{
    if (!m_file.isOpen())
        return false;
    return m_file.flush() || fail();
}

bool AdcCsvFile::close()
{
    if (!m_file.isOpen())
        return true;
    const bool flushed = flush();
    if (m_file.isOpen())
        m_file.close();
    return flushed;
}

bool AdcCsvFile::fail()
{
    m_error = m_file.errorString();
    m_file.close();
    return false;
}
