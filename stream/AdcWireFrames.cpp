/*
 * Decodes the glove's ADC frames and "+GAIN:" replies from little-endian bytes. FrameScanner gives
 * the shared StreamFrameCutter adcHeader to judge each header: frames of these ids are read,
 * frames of other ids are skipped, and oversized lengths are rejected. Only frames whose payload
 * length fits their id, as checked by isKnownFrame, are then passed on. decodeRawFrame,
 * decodeParamList and decodeVoltageFrame turn those payloads into values. GainReplyReader
 * separately searches its own buffered copy of the text for replies.
 */
#include "stream/AdcWireFrames.h"

#include <QtEndian>

namespace AdcWire {

namespace {

// Inside one transmit axis block.
constexpr int kTxOffset = 400;
// 100 i16 samples take 200 bytes.
constexpr int kSeriesBytes = 2 * kRawSamples;
// Channel c's nine i16 start at 6 + 18c, so channel 5 occupies bytes 96 to 113.
constexpr int kMagHandVoltageOffset = 6;

const QByteArray kGainMarker = QByteArrayLiteral("+GAIN:");

Aa55FrameReader::HeaderVerdict adcHeader(quint16 id, int length)
{
    using Verdict = Aa55FrameReader::HeaderVerdict;
    // The length is tested first, so even one of these ids with an oversized length is not treated
    // as a frame.
    if (length > kMaxPayload)
        return Verdict::Reject;
    const bool ours = (id >= RawFrameFirst && id <= RawFrameLast) || id == ParamList || id == MagHand;
    return ours ? Verdict::Read : Verdict::Skip;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

const QList<int> &gainValues()
{
    // Built once on first use and shared by every caller.
    static const QList<int> values{0, 1, 2, 5, 10, 20, 50, 100};
    return values;
}

bool isGainValue(int gain)
{
    return gainValues().contains(gain);
}

QString fingerDisplayName(int finger)
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"), QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指")};
    // Indexes 0 to 4 follow the thumb-to-little-finger order of the raw frame ids.
    return finger >= 0 && finger < names.size() ? names.at(finger) : QStringLiteral("-");
}

QString channelDisplayName(int channel)
{
    // Channel 5 is the wrist. Every other channel, including out-of-range ones, falls through to
    // the finger names.
    return channel == kChannelCount - 1 ? QStringLiteral("手腕") : fingerDisplayName(channel);
}

const QStringList &fingerColumnNames()
{
    static const QStringList names{QStringLiteral("thumb"), QStringLiteral("index"), QStringLiteral("middle"),
                                   QStringLiteral("ring"), QStringLiteral("little")};
    return names;
}

const QStringList &rawSeriesKeys()
{
    // The loops put axis-major order first, so index = axis × 4 + series. decodeRawFrame fills
    // series[] with the same formula.
    static const QStringList keys = [] {
        QStringList all;
        for (const char *axis : {"x", "y", "z"})
            for (const char *series : {"Tx", "Rx0", "Rx1", "Rx2"})
                all << QLatin1String(axis) + QLatin1String(series);
        return all;
    }();
    return keys;
}

int rawSeriesIndex(const QString &key)
{
    // Returns -1 for a key that is not listed.
    return int(rawSeriesKeys().indexOf(key));
}

QString normalizeAxis(const QString &axis)
{
    const QString a = axis.trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("z") ? a : QStringLiteral("x");
}

QList<double> readI16Series(const QByteArray &bytes, int offset, int count, double divisor)
{
    QList<double> values;
    // Too few bytes gives an empty list instead of a partial one. For example, offset 4800 with
    // 100 samples needs 5000 bytes.
    if (offset < 0 || count <= 0 || offset + 2 * count > bytes.size())
        return values;
    values.reserve(count);
    const auto *d = reinterpret_cast<const uchar *>(bytes.constData()) + offset;
    for (int k = 0; k < count; ++k)
        values.append(double(qFromLittleEndian<qint16>(d + 2 * k)) / divisor);
    return values;
}

// For a payload of the wrong size, the frame keeps its id and finger but has empty series, so
// isEmpty() is true.
RawFrame decodeRawFrame(quint16 id, const QByteArray &payload)
{
    RawFrame frame;
    frame.id = id;
    frame.finger = int(id) - RawFrameFirst;
    if (payload.size() != kRawPayloadSize)
        return frame;
    for (int axis = 0; axis < 3; ++axis) {
        // Axis 1 starts at 1600 + 400 = 2000, so its Rx1 series (s = 2) starts at 2000 + 2 × 200 =
        // 2400.
        const int block = axis * kRawBlockSize + kTxOffset;
        for (int s = 0; s < 4; ++s)
            frame.series[size_t(axis * 4 + s)] =
                readI16Series(payload, block + s * kSeriesBytes, kRawSamples, s == 0 ? kTxDivisor : 1.0);
    }
    // Nine 4-byte floats from 4800 end exactly at 4836.
    const auto *d = reinterpret_cast<const uchar *>(payload.constData()) + kRawVoltageOffset;
    frame.voltages.reserve(kVoltageCount);
    for (int k = 0; k < kVoltageCount; ++k)
        frame.voltages.append(double(qFromLittleEndian<float>(d + 4 * k)));
    return frame;
}

QVariantList decodeParamList(const QByteArray &payload)
{
    QVariantList items;
    const auto *d = reinterpret_cast<const uchar *>(payload.constData());
    // Trailing bytes short of four are not read. An empty payload gives an empty list.
    for (int k = 0; k + 4 <= payload.size(); k += 4) {
        QVariantMap item;
        item.insert(QStringLiteral("index"), k / 4);
        item.insert(QStringLiteral("value"), double(qFromLittleEndian<float>(d + k)));
        items.append(item);
    }
    return items;
}

VoltageFrame decodeVoltageFrame(const QByteArray &payload)
{
    VoltageFrame frame;
    // Time and counter come from the shared MAG_HAND decoder.
    const MagHandFrame mag = decodeMagHandFrame(payload, 0);
    frame.timeMs = mag.timeMs;
    frame.counter = mag.timeCnt;
    for (int c = 0; c < kChannelCount; ++c)
        frame.channels[size_t(c)] = readI16Series(payload, kMagHandVoltageOffset + c * 2 * kVoltageCount,
                                                  kVoltageCount, kMagHandVoltageDivisor);
    frame.fingerCounters = decodeMagHandCounterTail(payload).fingerCounters;
    return frame;
}

bool isKnownFrame(quint16 id, int length)
{
    // Raw and MAG_HAND frames need an exact length. A parameter list of any multiple of 4,
    // including 0, passes.
    if (id >= RawFrameFirst && id <= RawFrameLast)
        return length == kRawPayloadSize;
    if (id == ParamList)
        return length % 4 == 0;
    if (id == MagHand)
        return length == kMagHandPayloadSize;
    return false;
}

FrameScanner::FrameScanner()
    : m_cutter(&adcHeader)
{
}

QList<int> GainReplyReader::takeGains()
{
    QList<int> gains;
    int from = 0;
    for (;;) {
        const int p = int(m_buffer.indexOf(kGainMarker, from));
        if (p < 0)
            break;
        const int size = int(m_buffer.size());
        // Blanks after the marker are skipped before the digits are read.
        int q = p + int(kGainMarker.size());
        while (q < size && m_buffer.at(q) == ' ')
            ++q;
        const int digits = q;
        while (q < size && isDigit(m_buffer.at(q)))
            ++q;
        const bool reachesEnd = q == size;
        // A digit run that touches the end of the buffer, within 16 bytes of the marker, may still
        // grow. The buffer is cut back to the marker and the search waits for more bytes.
        if (reachesEnd && size - p < kReplyWindow) {
            // The reply has not ended yet: its digits (or more of them) are to come.
            m_buffer.remove(0, p);
            return gains;
        }
        // For example, "+GAIN:x" is passed over one byte past its start, so a marker later in the
        // text is still found.
        if (q == digits) { // no digits: not a reply
            from = p + 1;
            continue;
        }
        bool ok = false;
        // Example: "+GAIN: 20\r\n" reads 20. A value that is not a board gain, or a digit run
        // toInt cannot read, is consumed without being returned.
        const int value = m_buffer.mid(digits, q - digits).toInt(&ok);
        if (ok && isGainValue(value))
            gains.append(value);
        // Everything up to the digits' end is consumed. The search then restarts at 0, because the
        // buffer has shifted.
        m_buffer.remove(0, q);
        from = 0;
    }
    // With no reply pending, only the last kKeptTail bytes stay, so a marker split across reads
    // can still be completed.
    if (m_buffer.size() > kKeptTail)
        m_buffer.remove(0, m_buffer.size() - kKeptTail);
    return gains;
}

} // namespace AdcWire
