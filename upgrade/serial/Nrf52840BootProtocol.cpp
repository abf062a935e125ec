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
    const int padding = kMaxImageSize - int(image.size());
    if (padding <= 0)
        return crc;
    return crc32Update(crc, QByteArray(padding, kImagePadByte));
}

bool ReplyReader::takeFrame(ReplyFrame *frame)
{
    while (m_buffer.size() >= kFrameOverhead) {
        const int marker = m_buffer.indexOf(QByteArrayLiteral("\xAA\x55"));
        if (marker < 0) {
            m_buffer = m_buffer.right(1);
            return false;
        }
        if (marker > 0) {
            m_buffer.remove(0, marker);
            continue;
        }
        const quint16 command = qFromLittleEndian<quint16>(m_buffer.constData() + 2);
        const quint16 length = qFromLittleEndian<quint16>(m_buffer.constData() + 4);
        if (length > kMaxReplyPayload) {
            m_buffer.remove(0, 2);
            continue;
        }
        const int total = length + kFrameOverhead;
        if (m_buffer.size() < total)
            return false;
        const QByteArray bytes = m_buffer.left(total);
        m_buffer.remove(0, total);
        ReplyFrame out;
        out.command = command;
        out.length = length;
        out.crcOk = crc32Update(1, bytes.constData(), quint32(total - 4)) == wordAt(bytes, total - 4);
        if (length >= kMinReplyPayload) {
            out.word0 = wordAt(bytes, 6);
            out.word1 = wordAt(bytes, 10);
        }
        if (frame)
            *frame = out;
        return true;
    }
    return false;
}

QString lowerHexPairs(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace Nrf52840Boot
