#include "upgrade/can/CanBootMessages.h"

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
    area.append(QByteArray(kSmallProgramPacketDataSize - area.size(), '\0'));
    return buildProgramPacketOfSize(kSmallProgramPacketDataSize, command, flag, address, dataLength,
                                    area.constData());
}

QList<QByteArray> cutIntoCanPieces(const QByteArray &message)
{
    QList<QByteArray> pieces;
    for (int at = 0; at < message.size(); at += kPieceSize)
        pieces.append(message.mid(at, kPieceSize));
    return pieces;
}

TPCANMsg canPieceFrame(quint32 id, const QByteArray &piece, bool extended)
{
    TPCANMsg message;
    std::memset(&message, 0, sizeof message);
    message.ID = id;
    message.MSGTYPE = extended ? PcanBasic::MessageExtended : PcanBasic::MessageStandard;
    message.LEN = kPieceSize;
    std::memset(message.DATA, kPadding, sizeof message.DATA);
    std::memcpy(message.DATA, piece.constData(), size_t(qMin(int(piece.size()), kPieceSize)));
    return message;
}

CanBootReplies::CanBootReplies(const QList<quint32> &acceptedIds)
    : m_acceptedIds(acceptedIds)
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
    const int length = qMin(int(message.LEN), kPieceSize);
    return takeData(message.ID, message.MSGTYPE, QByteArray::fromRawData(reinterpret_cast<const char *>(message.DATA), length));
}

bool CanBootReplies::takeData(quint32 id, quint8 type, const QByteArray &data)
{
    if ((type & (PcanBasic::MessageStatus | PcanBasic::MessageErrorFrame)) || !accepts(id))
        return false;
    bool completed = false;
    m_parser.append(data);
    Aa55Frame frame;
    while (m_parser.next(&frame)) {
        const ReplyFrame reply = toReplyFrame(frame);
        completed = true;
        switch (reply.command) {
        case ReplyCommand::Ack:
            m_lastResult = reply.result;
            break;
        case ReplyCommand::CrcAnswer:
            m_deviceCrc = reply.detail;
            m_crcReceived = true;
            break;
        case ReplyCommand::ProgramAck:
            m_lastProgrammedAddress = qint64(reply.detail);
            break;
        default:
            break;
        }
    }
    return completed;
}

void CanBootReplies::reset()
{
    m_parser.clear();
    m_lastResult = 0;
    m_lastProgrammedAddress = -1;
    m_deviceCrc = 0;
    m_crcReceived = false;
}
