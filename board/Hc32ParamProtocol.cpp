/*
 * Encodes and decodes the little-endian payloads of the HC32 parameter exchanges and wraps them
 * into frames. The private put helpers append fixed-width fields to a growing array. The at
 * helpers read fields back without bounds checks, so each decoder compares the payload size with
 * its minimum before any read; only readU16 and readU32 check every access. Decoders take an
 * optional output pointer, so passing null only tests whether the payload is long enough. Both
 * import header builders share nameField, which pads a name into the 50-byte header field.
 */
#include "board/Hc32ParamProtocol.h"

#include "link/Frames.h"

#include <QtEndian>

namespace Hc32Param {

namespace {

void putU8(QByteArray &out, quint8 value)
{
    out.append(char(value));
}

void putU16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void putU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void putU64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

quint8 u8At(const QByteArray &bytes, int offset)
{
    return quint8(bytes.at(offset));
}

quint16 u16At(const QByteArray &bytes, int offset)
{
    // There is no bounds check here, so callers must already know that offset + 2 lies within the
    // array. qFromLittleEndian reads through a byte pointer, so odd offsets work.
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

quint32 u32At(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// Up to `size` bytes from offset, cut at the first zero byte.
QByteArray zeroEnded(const QByteArray &bytes, int offset, int size)
{
    // When the field runs past the end, mid returns fewer bytes or none. A truncated payload
    // therefore gives a shorter text rather than a read outside the array.
    const QByteArray field = bytes.mid(offset, size);
    const int end = field.indexOf('\0');
    return end < 0 ? field : field.left(end);
}

// The name field of the import headers: the name, zero bytes up to 50.
QByteArray nameField(const QByteArray &name)
{
    // Cutting to 49 bytes leaves at least one zero byte at the end of the 50-byte field, so the
    // receiver always finds a terminator. For example, a 10-byte name gets 40 zero bytes.
    QByteArray field = name.left(kNameMaxBytes);
    field.append(QByteArray(kNameFieldSize - field.size(), '\0'));
    return field;
}

} // namespace

QByteArray buildFrame(quint16 type, const QByteArray &payload, Marker marker)
{
    // Every marker other than MainBoard, which here means Target, goes through the host frame
    // builder.
    return marker == Marker::MainBoard ? buildAa55Frame(type, payload) : buildHostFrame(type, payload);
}

QString paramStatusText(quint8 status)
{
    // Only the low nibble selects the text, so 0x13 reads as a body CRC fault. The default case
    // prints the whole byte: 0x2A has low nibble 10 and shows "状态42".
    switch (status & 0x0F) {
    case StatusValid:
        return QStringLiteral("有标定参数");
    case StatusEmpty:
        return QStringLiteral("无标定参数");
    case StatusHeaderCrc:
        return QStringLiteral("文件头CRC异常");
    case StatusBodyCrc:
        return QStringLiteral("参数CRC异常");
    case StatusLength:
        return QStringLiteral("长度异常");
    case StatusHeader:
        return QStringLiteral("文件头异常");
    case StatusImporting:
        return QStringLiteral("正在导入");
    case StatusFlash:
        return QStringLiteral("Flash异常");
    default:
        return QStringLiteral("状态%1").arg(status);
    }
}

bool decodeMainParamInfo(const QByteArray &payload, MainParamInfo *info)
{
    // Byte 1 is skipped. The seven fields end at byte 24, which is the minimum payload size.
    if (payload.size() < kMainInfoMinPayload)
        return false;
    if (info) {
        info->status = u8At(payload, 0);
        info->word2 = u16At(payload, 2);
        info->length = u32At(payload, 4);
        info->crc = u32At(payload, 8);
        info->capacity = u32At(payload, 12);
        info->word16 = u32At(payload, 16);
        info->word20 = u32At(payload, 20);
    }
    return true;
}

bool decodeTargetParamInfo(const QByteArray &payload, TargetParamInfo *info)
{
    // The last field, the 32-byte operator name from byte 132, ends exactly at byte 164. Bytes
    // 1..3 and 23 are not read.
    if (payload.size() < kTargetInfoMinPayload)
        return false;
    if (info) {
        info->status = u8At(payload, 0);
        info->length = u32At(payload, 4);
        info->crc = u32At(payload, 8);
        info->seconds = u32At(payload, 12);
        info->year = u16At(payload, 16);
        for (int i = 0; i < 5; ++i)
            info->monthToSecond[size_t(i)] = u8At(payload, 18 + i);
        for (int i = 0; i < 3; ++i)
            info->words[size_t(i)] = u32At(payload, 24 + 4 * i);
        info->fileName = QString::fromLatin1(zeroEnded(payload, 36, 96)).trimmed();
        info->operatorName = QString::fromUtf8(zeroEnded(payload, 132, 32)).trimmed();
    }
    return true;
}

bool decodeAck(const QByteArray &payload, int minimumSize, ParamAck *ack)
{
    // The effective minimum is the larger of minimumSize and 4. This lets a TargetAck check with
    // 16 and a MainAck check with 4 use the same code.
    if (payload.size() < minimumSize || payload.size() < kMainAckMinPayload)
        return false;
    if (ack) {
        *ack = ParamAck();
        ack->echoedType = u16At(payload, 0);
        ack->status = u16At(payload, 2);
        if (payload.size() >= 16) {
            ack->receivedLength = u32At(payload, 4);
            ack->crc = u32At(payload, 8);
            ack->word12 = u32At(payload, 12);
        }
    }
    return true;
}

QByteArray exportChunkRequest(quint32 offset, quint16 length)
{
    QByteArray out;
    putU32(out, offset);
    putU16(out, length);
    putU16(out, 0);
    return out;
}

ChunkCheck checkMainChunk(const QByteArray &payload, quint32 offset, quint16 requested, quint32 totalLength,
                          quint32 bodyCrc, QByteArray *data)
{
    if (payload.size() < kMainChunkHeader)
        return ChunkCheck::BadResponse;
    const quint16 length = u16At(payload, 4);
    // Every echoed field must match the request. A reply for offset 2048 to a request for 1024 is
    // BadLength, and so is a data length of 0, a length above requested, or a payload shorter than
    // 16 + length. Bytes past 16 + length are ignored.
    if (u32At(payload, 0) != offset || u16At(payload, 6) != 0 || u32At(payload, 8) != totalLength
        || u32At(payload, 12) != bodyCrc || length < 1 || length > requested
        || payload.size() < kMainChunkHeader + length)
        return ChunkCheck::BadLength;
    if (data)
        *data = payload.mid(kMainChunkHeader, length);
    return ChunkCheck::Ok;
}

ChunkCheck checkTargetChunk(const QByteArray &payload, quint32 offset, quint16 requested, quint32 totalLength,
                            QByteArray *data)
{
    if (payload.size() < kTargetChunkHeader)
        return ChunkCheck::BadResponse;
    const quint16 length = u16At(payload, 4);
    // Unlike the main check, this one does not look at bytes 6..7 and compares no body CRC. For
    // example, requested 1024 with length 300 and a 312-byte payload gives Ok with 300 bytes of
    // data.
    if (u32At(payload, 0) != offset || u32At(payload, 8) != totalLength || length < 1 || length > requested
        || payload.size() < kTargetChunkHeader + length)
        return ChunkCheck::BadLength;
    if (data)
        *data = payload.mid(kTargetChunkHeader, length);
    return ChunkCheck::Ok;
}

QByteArray dataChunk(quint32 offset, const QByteArray &data)
{
    QByteArray out;
    // The 8-byte header (offset, data size, zero word) goes before the data, so one reservation
    // covers the whole chunk.
    out.reserve(8 + data.size());
    putU32(out, offset);
    putU16(out, quint16(data.size()));
    putU16(out, 0);
    out.append(data);
    return out;
}

QByteArray nameAsSent(const QString &fileName)
{
    // toLatin1 turns characters that Latin-1 cannot hold into '?'. The 49-byte cut matches exactly
    // what nameField keeps.
    return fileName.toLatin1().left(kNameMaxBytes);
}

QByteArray mainImportHeader(quint32 length, quint32 crc, quint64 timeMs, const QByteArray &name)
{
    QByteArray out;
    putU32(out, length);
    putU32(out, crc);
    // The header is length, CRC, an 8-byte time in milliseconds and the 50-byte name: 4 + 4 + 8 +
    // 50 = 66 bytes.
    putU64(out, timeMs);
    out.append(nameField(name));
    return out;
}

QByteArray targetImportHeader(quint32 length, quint32 crc, const QDateTime &when, const QByteArray &name)
{
    const QDateTime local = when.toLocalTime();
    const QDate date = local.date();
    const QTime time = local.time();
    QByteArray out;
    putU32(out, length);
    putU32(out, crc);
    // toSecsSinceEpoch does not depend on the time zone, so this field is the UTC epoch count cut
    // to its low 32 bits. The fields below carry the local calendar date and time.
    putU32(out, quint32(quint64(local.toSecsSinceEpoch()) & 0xFFFFFFFFu));
    putU16(out, quint16(date.year()));
    putU8(out, quint8(date.month()));
    putU8(out, quint8(date.day()));
    putU8(out, quint8(time.hour()));
    putU8(out, quint8(time.minute()));
    putU8(out, quint8(time.second()));
    // This is a pad byte after the date-time bytes. With the trailing zero u32, the header sums to
    // 4 + 4 + 4 + 2 + 5 + 1 + 50 + 4 = 74 bytes.
    putU8(out, 0);
    out.append(nameField(name));
    putU32(out, 0);
    return out;
}

bool partNumberFits(const QString &trimmed)
{
    if (trimmed.isEmpty())
        return false;
    const QByteArray latin1 = trimmed.toLatin1();
    // The round trip through Latin-1 changes any character Latin-1 cannot hold, so such text fails
    // the comparison. The 15-byte cap keeps the field's 16th byte zero.
    return QString::fromLatin1(latin1) == trimmed && latin1.size() <= kPartNumberMaxBytes;
}

QByteArray partNumberPayload(const QString &trimmed)
{
    QByteArray out = trimmed.toLatin1().left(kPartNumberMaxBytes);
    out.append(QByteArray(kPartNumberField - out.size(), '\0'));
    return out;
}

QByteArray handTypePayload(bool rightHand)
{
    QByteArray out(4, '\0');
    out[0] = char(rightHand ? 1 : 0);
    return out;
}

QByteArray flashRefreshPayload(quint8 selection)
{
    QByteArray out;
    putU8(out, selection);
    putU8(out, 1);
    putU8(out, 0);
    putU8(out, 0);
    return out;
}

QByteArray flashRefreshFrame(quint8 selection)
{
    return buildFrame(FlashRefresh, flashRefreshPayload(selection), Marker::MainBoard);
}

bool decodeFlashRefreshAck(const QByteArray &payload, FlashRefreshAck *ack)
{
    // Bytes 0..1 hold the echoed request type, so an ack for any other request is rejected even
    // when it is long enough.
    if (payload.size() < kFlashRefreshAckMinPayload || u16At(payload, 0) != FlashRefresh)
        return false;
    if (ack) {
        ack->status = u16At(payload, 2);
        ack->importedMask = u32At(payload, 4);
        ack->remainingMask = u32At(payload, 8);
        ack->detail = u32At(payload, 12);
    }
    return true;
}

quint16 readU16(const QByteArray &bytes, int offset)
{
    // The range is checked first, so a negative offset or one past the end yields 0 instead of a
    // read outside the array.
    return offset >= 0 && offset + 2 <= bytes.size() ? u16At(bytes, offset) : 0;
}

quint32 readU32(const QByteArray &bytes, int offset)
{
    return offset >= 0 && offset + 4 <= bytes.size() ? u32At(bytes, offset) : 0;
}

} // namespace Hc32Param
