/*
 * Decodes fixed-layout little-endian payloads at the offsets the header lays out, reading straight
 * from the payload bytes without bounds checks, and turns the decoded 16-bit lists into scaled
 * display values and fixed-width texts. Those display and text helpers accept short lists and use
 * 0 for any missing value.
 */
#include "stream/StreamFrames.h"

#include "link/Crc32.h"

#include <QStringList>
#include <QtEndian>

namespace {

// The offsets follow from the counts: 6 + 54 x 2 = 114, 114 + 49 x 2 = 212, and 212 + 12 = 224,
// the payload size.
constexpr int kVoltageOffset = 6;
constexpr int kImuOffset = 114;
constexpr int kTailOffset = 212;
constexpr int kImuBlock = 7;

const uchar *bytesOf(const QByteArray &payload)
{
    return reinterpret_cast<const uchar *>(payload.constData());
}

// Each value takes two bytes, so count values read 2 x count bytes starting at at.
QList<qint16> readValues(const uchar *at, int count)
{
    QList<qint16> values(count);
    for (int i = 0; i < count; ++i)
        values[i] = qFromLittleEndian<qint16>(at + 2 * i);
    return values;
}

// An index past the end gives 0 instead of reading out of range.
qint16 valueAt(const QList<qint16> &values, int index)
{
    return index < values.size() ? values.at(index) : qint16(0);
}

QString cell(qint16 value)
{
    // Example: -123 becomes "  -123".
    return QStringLiteral("%1").arg(int(value), 6);
}

} // namespace

quint32 crc32OfBytes(const QByteArray &bytes)
{
    return crc32Update(1, bytes);
}

MagHandFrame decodeMagHandFrame(const QByteArray &payload, quint32 receivedCrc)
{
    const uchar *d = bytesOf(payload);
    MagHandFrame frame;
    frame.timeMs = qFromLittleEndian<quint32>(d);
    frame.timeCnt = qFromLittleEndian<quint16>(d + 4);
    frame.voltages = readValues(d + kVoltageOffset, kMagHandVoltageCount);
    frame.imu = readValues(d + kImuOffset, kMagHandImuCount);
    frame.timeUs = qFromLittleEndian<quint64>(d + kTailOffset);
    // Example: a timeUs whose low 16 bits are 0x0F3C gives 3900.
    frame.batteryMv = quint16(frame.timeUs & 0xFFFFu);
    // The two reserved values sit at 220 and 222, after the 8-byte time.
    frame.reserved = readValues(d + kTailOffset + 8, kMagHandReservedCount);
    frame.crc = receivedCrc;
    return frame;
}

MagHandCounterTail decodeMagHandCounterTail(const QByteArray &payload)
{
    // Reads the same 12 tail bytes as counters: battery at 212, then the fingers at 214, 216, 218,
    // 220 and 222.
    const uchar *d = bytesOf(payload) + kTailOffset;
    MagHandCounterTail tail;
    tail.batteryMv = qFromLittleEndian<quint16>(d);
    for (int i = 0; i < 5; ++i)
        tail.fingerCounters[size_t(i)] = qFromLittleEndian<quint16>(d + 2 + 2 * i);
    return tail;
}

TimeSyncMeasureReply decodeTimeSyncMeasureReply(const QByteArray &payload)
{
    const uchar *d = bytesOf(payload);
    TimeSyncMeasureReply reply;
    reply.version = qFromLittleEndian<quint16>(d);
    reply.status = qFromLittleEndian<quint16>(d + 2);
    reply.seq = qFromLittleEndian<quint32>(d + 4);
    reply.t1Echo = qFromLittleEndian<quint64>(d + 8);
    reply.t2 = qFromLittleEndian<quint64>(d + 16);
    reply.t3 = qFromLittleEndian<quint64>(d + 24);
    return reply;
}

TimeSyncReadback decodeTimeSyncReadback(const QByteArray &payload)
{
    const uchar *d = bytesOf(payload);
    TimeSyncReadback readback;
    readback.version = qFromLittleEndian<quint16>(d);
    readback.status = qFromLittleEndian<quint16>(d + 2);
    readback.seq = qFromLittleEndian<quint32>(d + 4);
    readback.flag = qFromLittleEndian<quint16>(d + 8);
    readback.offsetEchoUs = qFromLittleEndian<qint64>(d + 12);
    readback.rttEchoUs = qFromLittleEndian<quint32>(d + 28);
    // The device time fills the last 8 of the 48 bytes.
    readback.deviceTimeUs = qFromLittleEndian<quint64>(d + 40);
    return readback;
}

QVariantList magHandVoltageDisplayValues(const QList<qint16> &voltages)
{
    QVariantList values;
    values.reserve(voltages.size());
    for (qint16 v : voltages)
        values << double(v) * 0.05;
    return values;
}

QVariantList magHandImuDisplayValues(const QList<qint16> &imu)
{
    QVariantList values;
    values.reserve(kMagHandImuCount);
    // Seven blocks of seven values; each block's output puts the temperature first, then rates
    // 3..5, then accelerations 0..2. For example, raw temperature 512 gives 512 / 256 + 25 = 27.0.
    for (int block = 0; block < kMagHandImuCount / kImuBlock; ++block) {
        const int base = block * kImuBlock;
        values << double(valueAt(imu, base + 6)) / 256.0 + 25.0;
        for (int k = 3; k <= 5; ++k)
            values << double(valueAt(imu, base + k)) * 0.14;
        for (int k = 0; k <= 2; ++k)
            values << double(valueAt(imu, base + k)) * 0.244;
    }
    return values;
}

QString formatMagHandVoltageText(const QList<qint16> &voltages)
{
    QStringList lines;
    for (int group = 0; group < 6; ++group) {
        lines << QStringLiteral("CH%1").arg(group + 1);
        for (int rx = 0; rx < 3; ++rx) {
            QStringList row;
            for (int tx = 0; tx < 3; ++tx)
                row << cell(valueAt(voltages, group * 9 + rx * 3 + tx));
            lines << QStringLiteral("  %1").arg(row.join(QStringLiteral("  ")));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString formatMagHandImuText(const QList<qint16> &imu)
{
    QStringList lines;
    for (int block = 0; block < kMagHandImuCount / kImuBlock; ++block) {
        QStringList row;
        for (int k = 0; k < kImuBlock; ++k)
            row << cell(valueAt(imu, block * kImuBlock + k));
        // Each row is one block of seven consecutive raw values in raw order, unlike the reordered
        // display values.
        lines << row.join(QStringLiteral("  "));
    }
    return lines.join(QLatin1Char('\n'));
}

QString formatMagHandReservedText(const QList<qint16> &reserved)
{
    QStringList parts;
    for (int i = 0; i < kMagHandReservedCount; ++i)
        parts << QStringLiteral("R%1=%2").arg(QString::number(i + 1), cell(valueAt(reserved, i)));
    return parts.join(QStringLiteral("   "));
}
