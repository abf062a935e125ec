#include "upgrade/can/CanBootMessages.h"

#include <cstring>

namespace {

constexpr int kPieceSize = 8;
constexpr quint8 kPadding = 0xFF;

} // namespace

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
    if ((message.MSGTYPE & PcanBasic::MessageStatus) || !accepts(message.ID))
        return false;
    bool completed = false;
    const int length = qMin(int(message.LEN), kPieceSize);
    for (int i = 0; i < length; ++i) {
        ReplyFrame reply;
        if (!m_parser.feed(message.DATA[i], &reply))
            continue;
        completed = true;
        switch (reply.command) {
        case ReplyCommand::Ack:
            m_lastResult = reply.result;
            break;
        case ReplyCommand::CrcAnswer:
            m_deviceCrc = reply.detail;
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
    m_parser.reset();
    m_lastResult = 0;
    m_lastProgrammedAddress = -1;
    m_deviceCrc = 0;
}
