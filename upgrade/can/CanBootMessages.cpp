/*
 * Builds the CAN frames of boot-loader messages and puts the replies back together. Outgoing
 * messages are cut into 8-byte pieces, and canPieceFrame puts each piece into one frame.
 * CanBootReplies feeds the data of every accepted frame into a single Aa55FrameReader. Each
 * complete reply updates the result, CRC and address state that the worker reads, and the clear
 * functions and reset bring that state back to its defaults.
 */
#include "upgrade/can/CanBootMessages.h"

#include "foundation/NumberText.h"
#include "link/CanTables.h"

#include <QStringList>

#include <cstring>

namespace {

constexpr int kPieceSize = 8;
constexpr quint8 kPadding = 0xFF;

} // namespace

QByteArray buildSmallProgramPacket(quint8 command, quint8 flag, quint32 address, quint16 dataLength,
                                   const QByteArray &data)
{
    // The data area as the packet carries it, so a data length beyond the bytes given reads zeros.
    QByteArray area = data.left(kSmallProgramPacketDataSize);
    // The area is always 64 bytes: 10 data bytes get 54 zeros appended, and 70 bytes are cut to
    // 64.
    area.append(QByteArray(kSmallProgramPacketDataSize - area.size(), '\0'));
    return buildProgramPacketOfSize(kSmallProgramPacketDataSize, command, flag, address, dataLength,
                                    area.constData());
}

QList<QByteArray> cutIntoCanPieces(const QByteArray &message)
{
    QList<QByteArray> pieces;
    // 34 bytes give pieces at offsets 0, 8, 16, 24 and 32, and the last piece holds 2 bytes.
    for (int at = 0; at < message.size(); at += kPieceSize)
        pieces.append(message.mid(at, kPieceSize));
    return pieces;
}

TPCANMsg canPieceFrame(quint32 id, const QByteArray &piece, bool extended, bool padded)
{
    TPCANMsg message;
    std::memset(&message, 0, sizeof message);
    const int length = qMin(int(piece.size()), kPieceSize);
    message.ID = id;
    message.MSGTYPE = extended ? PcanBasic::MessageExtended : PcanBasic::MessageStandard;
    message.LEN = quint8(padded ? kPieceSize : length);
    // The padding is written first and the piece is copied over it: a 3-byte padded piece gives
    // LEN 8, its 3 bytes, then five 0xFF.
    if (padded)
        std::memset(message.DATA, kPadding, sizeof message.DATA);
    std::memcpy(message.DATA, piece.constData(), size_t(length));
    return message;
}

quint32 parseCanIdText(const QString &text, quint32 largest)
{
    // A text that is not a number, or is above largest, becomes 0.
    return quint32(readCStyleUnsigned(text, largest).value_or(0));
}

QString formatCanFrameLine(quint32 id, quint8 type, const QByteArray &data, quint64 timestampMicros)
{
    QStringList flags;
    if (type & PcanBasic::MessageExtended)
        flags.append(QStringLiteral("EXT"));
    if (type & PcanBasic::MessageRemote)
        flags.append(QStringLiteral("RTR"));
    if (type & PcanBasic::MessageStatus)
        flags.append(QStringLiteral("STATUS"));
    if (type & PcanBasic::MessageErrorFrame)
        flags.append(QStringLiteral("ERR"));
    // A type with only the extended bit and a zero timestamp gives a line ending in " [EXT]" with
    // no BUS part.
    return QStringLiteral("ID=0x%1 LEN=%2 DATA=%3%4%5")
        .arg(QString::number(id, 16).toUpper(), QString::number(data.size()), formatHexBytes(data),
             flags.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(flags.join(QLatin1Char('|'))),
             timestampMicros != 0 ? QStringLiteral(" BUS=%1us").arg(timestampMicros) : QString());
}

CanBootReplies::CanBootReplies(const QList<quint32> &acceptedIds, quint8 ignoredTypes, int maxPayload)
    : m_acceptedIds(acceptedIds)
    , m_ignoredTypes(quint8(ignoredTypes | PcanBasic::MessageStatus | PcanBasic::MessageErrorFrame))
    , m_parser(Aa55FrameReader::Limits{kReplyFrameLimits.minPayload, maxPayload, kReplyFrameLimits.crcStart,
                                       kReplyFrameLimits.swappedMarker})
{
}

QList<quint32> CanBootReplies::broadcastAcceptedIds(quint32 rxId)
{
    QList<quint32> ids = {0x64, 0xC8, 0x518, 0x51C};
    if (rxId != 0 && !ids.contains(rxId))
        ids.append(rxId);
    return ids;
}

bool CanBootReplies::take(const TPCANMsg &message)
{
    // A LEN above 8 is cut to the 8 data bytes a classic frame has.
    const int length = qMin(int(message.LEN), kPieceSize);
    return takeData(message.ID, message.MSGTYPE, QByteArray::fromRawData(reinterpret_cast<const char *>(message.DATA), length));
}

bool CanBootReplies::takeData(quint32 id, quint8 type, const QByteArray &data)
{
    // A frame that is ignored or not accepted returns false and leaves the reader's partial reply
    // unchanged.
    if ((type & m_ignoredTypes) || !accepts(id))
        return false;
    bool completed = false;
    m_parser.append(data);
    Aa55Frame frame;
    // One frame may complete several replies; the loop takes them all, and completed becomes true
    // for any reply, even a short one or one with another command.
    while (m_parser.next(&frame)) {
        const ReplyFrame reply = toReplyFrame(frame);
        completed = true;
        // Two words or nothing: a shorter reply says nothing about them.
        if (reply.payload.size() < 8)
            continue;
        switch (reply.command) {
        case ReplyCommand::Ack:
            m_lastResult = reply.result;
            // The first result is kept until clearResult or reset, whatever later replies bring.
            if (!m_resultCame)
                m_firstResult = reply.result;
            m_resultCame = true;
            break;
        case ReplyCommand::CrcAnswer:
            m_deviceCrc = reply.detail;
            m_crcReceived = true;
            break;
        case ReplyCommand::ProgramAck:
            m_lastProgrammedAddress = qint64(reply.detail);
            break;
        default:
            // Other commands skip both the counter and the observer.
            continue;
        }
        ++m_wordReplies;
        if (m_observer)
            m_observer(reply.command, reply.result, reply.detail);
    }
    return completed;
}

void CanBootReplies::reset()
{
    // The observer and the wordReplies count are left unchanged.
    m_parser.clear();
    m_lastResult = 0;
    m_firstResult = 0;
    m_resultCame = false;
    m_lastProgrammedAddress = -1;
    m_deviceCrc = 0;
    m_crcReceived = false;
}
