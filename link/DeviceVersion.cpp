/*
 * Decodes the boards' answer to the version query and collects it from the bytes a port delivers.
 * consumeVersionReply feeds received bytes into the buffer's frame reader, passes over frames that
 * are not command 255, and hands each version payload to parseVersionPayload. That function picks
 * a layout by payload size: exactly 42 or 58 bytes is the identity form, other sizes below 250 a
 * short form of version, info word and board number, 250 and up the aggregate form. PayloadReader
 * bounds every field read, and the text helpers format serials, module codes and fault codes for
 * display.
 */
#include "link/DeviceVersion.h"

#include "link/Frames.h"

#include <QStringList>
#include <QtEndian>

namespace VelmarixDevice {

namespace {

constexpr int kMinVersionPayload = 1;
constexpr int kMaxVersionPayload = 1024;
// Payload sizes that choose a layout in parseVersionPayload: only exactly 42 or 58 selects the
// identity form, and 250 or more selects the aggregate form.
constexpr int kIdentityForm = 42;
constexpr int kIdentitySerialForm = 58;
constexpr int kAggregateForm = 250;
constexpr int kAggregateCodeForm = 252; // the board code is a 4-character text, later fields move by 2

// Reads fields of a payload; a field is read only when the payload holds its last byte.
class PayloadReader
{
public:
    explicit PayloadReader(const QByteArray &payload)
        : m_data(reinterpret_cast<const uchar *>(payload.constData()))
        , m_size(payload.size())
    {
    }
    int size() const { return m_size; }
    // A field fits only when its last byte lies inside the payload; with size 42, has(38, 4) is
    // true and has(40, 4) is false.
    bool has(int offset, int length) const { return offset >= 0 && offset + length <= m_size; }

    void u8(int offset, quint8 &out) const
    {
        if (has(offset, 1))
            out = m_data[offset];
    }
    void u16(int offset, quint16 &out) const
    {
        if (has(offset, 2))
            out = qFromLittleEndian<quint16>(m_data + offset);
    }
    void u32(int offset, quint32 &out) const
    {
        if (has(offset, 4))
            out = qFromLittleEndian<quint32>(m_data + offset);
    }
    void serial(int offset, ChipSerial &out) const
    {
        for (int i = 0; i < 3; ++i)
            u32(offset + 4 * i, out[size_t(i)]);
    }
    // Up to maxLength bytes, cut at the first zero byte, trimmed.
    QByteArray text(int offset, int maxLength) const
    {
        if (!has(offset, maxLength))
            return {};
        int length = 0;
        while (length < maxLength && m_data[offset + length] != 0)
            ++length;
        return QByteArray(reinterpret_cast<const char *>(m_data + offset), length).trimmed();
    }

private:
    const uchar *m_data;
    int m_size;
};

QString boardNumberText(quint16 boardNumber)
{
    return boardNumber != 0 ? QString::number(boardNumber) : QString();
}

// Fills the identity fields in place without resetting info first; a 42-byte payload reaches up to
// shortWordC at 34..37, and only the 58-byte form adds the 20-byte serial text at 38..57.
void readIdentityForm(const PayloadReader &p, DeviceVersionInfo &info)
{
    p.u32(0, info.version);
    p.u32(4, info.infoWord);
    p.u16(8, info.boardNumber);
    info.boardText = boardNumberText(info.boardNumber);
    p.serial(10, info.mainChipSerial);
    p.u32(22, info.boardNumber32);
    p.u16(26, info.shortWordA);
    p.u16(28, info.shortWordB);
    for (int i = 0; i < 4; ++i)
        p.u8(30 + i, info.shortBytes[size_t(i)]);
    p.u32(34, info.shortWordC);
    info.serialText = p.size() == kIdentitySerialForm ? p.text(38, 20) : QByteArray();
}

// Offsets with s = 0: serial rows 10..93, module versions 94, values 118, codes 142, part number
// 154, values2 170, fault codes 194, calibration 222, hand 230, flag 231, boot-loader version
// 246..249, so 250 bytes hold every field; from 252 bytes on, everything after the board code
// moves by 2.
void readAggregateForm(const PayloadReader &p, DeviceVersionInfo &info)
{
    const int s = p.size() >= kAggregateCodeForm ? 2 : 0;
    // Resets info so fields absent from this payload keep their defaults rather than those of an
    // earlier answer.
    info = DeviceVersionInfo();
    p.u32(0, info.version);
    p.u32(4, info.infoWord);
    if (s == 0) {
        p.u16(8, info.boardNumber);
        info.boardText = boardNumberText(info.boardNumber);
    } else {
        info.boardText = QString::fromLatin1(p.text(8, 4));
    }
    for (int k = 0; k < 7; ++k)
        p.serial(10 + s + 12 * k, info.chipSerials[size_t(k)]);
    info.mainChipSerial = info.chipSerials[6];
    for (int k = 0; k < 6; ++k) {
        const auto i = size_t(k);
        p.u32(94 + s + 4 * k, info.moduleVersions[i]);
        p.u32(118 + s + 4 * k, info.moduleValues[i]);
        p.u16(142 + s + 2 * k, info.moduleCodes[i]);
        p.u32(170 + s + 4 * k, info.moduleValues2[i]);
    }
    info.partNumberText = p.text(154 + s, 16);
    for (int j = 0; j < 7; ++j)
        p.u32(194 + s + 4 * j, info.fcodes[size_t(j)]);
    for (int i = 0; i < 8; ++i)
        p.u8(222 + s + i, info.calibrated[size_t(i)]);
    // Preset to 255 because u8 leaves its output untouched when the byte is absent; a missing
    // byte, or any value other than 0 or 1, leaves handType unknown.
    quint8 hand = kHandTypeUnknown;
    p.u8(230 + s, hand);
    if (hand == 0 || hand == 1)
        info.handType = hand;
    // The extended flag is taken only when the version read above is at least 251345; older
    // answers keep 0.
    if (info.version >= kExtendedFlagFromVersion)
        p.u8(231 + s, info.extendedFlag);
    p.u32(246 + s, info.blVersion);
    info.boardNumber32 = info.boardNumber;
    info.serialText.clear();
    info.isAggregate = true;
}

QString hex8(quint32 value)
{
    return QString::number(value, 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

} // namespace

QString DeviceVersionInfo::versionText() const
{
    return QString::number(version);
}

QString chipSerialText(const ChipSerial &serial)
{
    QStringList words;
    for (quint32 word : serial)
        words << hex8(word);
    return words.join(QLatin1Char('-'));
}

// Example: 0x4241 has low byte 0x41 and high byte 0x42, both printable, giving "AB"; 0x0105 gives
// "261".
QString moduleCodeText(quint16 code)
{
    if (code == 0)
        return {};
    const auto printable = [](int c) { return c >= 32 && c <= 126; };
    const int low = code & 0xFF;
    const int high = code >> 8;
    if (printable(low) && printable(high))
        return QString(QChar(low)) + QChar(high);
    return QString::number(code);
}

QString faultCodeText(quint32 code)
{
    return QStringLiteral("0x") + hex8(code);
}

QByteArray buildVersionQueryFrame()
{
    return buildCommandFrame(DeviceCommand::VersionQuery);
}

bool answersBoard(const DeviceVersionInfo &answer, bool moduleAsked)
{
    return !moduleAsked || !answer.isAggregate;
}

// A null info only asks whether the payload is acceptable, which any 4 bytes or more are. The
// short form reads at most three fields and leaves the rest of info as it was.
bool parseVersionPayload(const QByteArray &payload, DeviceVersionInfo *info)
{
    const int size = payload.size();
    if (size < 4)
        return false;
    if (!info)
        return true;
    const PayloadReader p(payload);
    if (size == kIdentityForm || size == kIdentitySerialForm) {
        readIdentityForm(p, *info);
    } else if (size < kAggregateForm) {
        p.u32(0, info->version);
        p.u32(4, info->infoWord);
        p.u16(8, info->boardNumber);
        info->boardText = boardNumberText(info->boardNumber);
    } else {
        readAggregateForm(p, *info);
    }
    return true;
}

VersionReplyBuffer::VersionReplyBuffer(bool swappedMarker)
    : m_frames(Aa55FrameReader::Limits{kMinVersionPayload, kMaxVersionPayload, 1, swappedMarker})
{
}

// Frames are examined in arrival order and the first accepted version reply ends the call; a false
// return leaves any partial frame buffered for the next call.
bool consumeVersionReply(VersionReplyBuffer &buffer, const QByteArray &newBytes, DeviceVersionInfo *info,
                         int *payloadSize)
{
    buffer.m_frames.append(newBytes);
    Aa55Frame frame;
    while (buffer.m_frames.next(&frame)) {
        if (frame.command != ReplyCommand::Version || !parseVersionPayload(frame.payload, info))
            continue;
        if (payloadSize)
            *payloadSize = int(frame.payload.size());
        return true;
    }
    return false;
}

void clearReceiveBuffer(VersionReplyBuffer &buffer)
{
    buffer.clear();
}

} // namespace VelmarixDevice
