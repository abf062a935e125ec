/*
 * Builds the boot-loader's request frames and program payloads, cuts and checksums the image, and
 * reads the two words of a reply. It only computes; it does no port I/O.
 */
#include "upgrade/serial/Nrf52840BootProtocol.h"

#include "link/Crc32.h"
#include "link/Frames.h"

#include <QtEndian>

namespace Nrf52840Boot {

namespace {

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

quint32 wordAt(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

} // namespace

QByteArray bootFrame(quint16 command, const QByteArray &payload)
{
    return buildAa55Frame(command, payload);
}

QByteArray programPayload(quint32 offset, const QByteArray &piece)
{
    QByteArray padded = piece;
    // A 61-byte piece gains three 0xFF bytes and is sent with length 64.
    while (padded.size() % 4 != 0)
        padded.append(kImagePadByte);
    return le32(offset) + le32(quint32(padded.size())) + padded;
}

QByteArray imagePiece(const QByteArray &image, int offset)
{
    if (offset < 0 || offset >= image.size())
        return QByteArray();
    return image.mid(offset, kMaxPieceSize);
}

quint32 expectedImageCrc(const QByteArray &image)
{
    const quint32 crc = crc32Update(1, image);
    // The CRC continues over 0xFF fill up to 262144 bytes. A 200000-byte image, for example, is
    // followed by 62144 pad bytes.
    const int padding = kMaxImageSize - int(image.size());
    if (padding <= 0)
        return crc;
    return crc32Update(crc, QByteArray(padding, kImagePadByte));
}

ReplyWords replyWords(const Aa55Frame &frame)
{
    ReplyWords words;
    // Fewer than 8 payload bytes leave usable false and both words 0.
    if (frame.payload.size() < kMinReplyPayload)
        return words;
    words.usable = true;
    words.word0 = wordAt(frame.payload, 0);
    words.word1 = wordAt(frame.payload, 4);
    return words;
}

} // namespace Nrf52840Boot
