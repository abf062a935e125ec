#include "upgrade/can/CanBootMessages.h"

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
    return buildProgramPacket(command, flag, address, qMin<quint16>(dataLength, quint16(data.size())),
                              data.constData(), kSmallProgramPacketDataSize);
}

QList<QByteArray> cutIntoCanPieces(const QByteArray &message)
{
    QList<QByteArray> pieces;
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
    if (padded)
        std::memset(message.DATA, kPadding, sizeof message.DATA);
    std::memcpy(message.DATA, piece.constData(), size_t(length));
    return message;
}

quint32 parseCanIdText(const QString &text)
{
    bool ok = false;
    const quint32 value = text.trimmed().toUInt(&ok, 0);
    return ok ? value : 0;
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
    return QStringLiteral("ID=0x%1 LEN=%2 DATA=%3%4%5")
        .arg(QString::number(id, 16).toUpper())
        .arg(data.size())
        .arg(formatHexBytes(data),
             flags.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(flags.join(QLatin1Char('|'))),
             timestampMicros != 0 ? QStringLiteral(" BUS=%1us").arg(timestampMicros) : QString());
}

CanBootReplies::CanBootReplies(const QList<quint32> &acceptedIds, quint8 ignoredTypes, int maxPayload)
    : m_acceptedIds(acceptedIds)
    , m_ignoredTypes(quint8(ignoredTypes | PcanBasic::MessageStatus))
    , m_parser(maxPayload)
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
    if ((message.MSGTYPE & m_ignoredTypes) || !accepts(message.ID))
        return false;
    bool completed = false;
    const int length = qMin(int(message.LEN), kPieceSize);
    for (int i = 0; i < length; ++i) {
        ReplyFrame reply;
        if (!m_parser.feed(message.DATA[i], &reply))
            continue;
        completed = true;
        // Two words or nothing: a shorter reply says nothing about them.
        if (reply.payload.size() < 8)
            continue;
        switch (reply.command) {
        case ReplyCommand::Ack:
            m_lastResult = reply.result;
            m_lastDetail = reply.detail;
            break;
        case ReplyCommand::CrcAnswer:
            m_deviceCrc = reply.detail;
            m_hasDeviceCrc = true;
            break;
        case ReplyCommand::ProgramAck:
            m_lastProgrammedAddress = qint64(reply.detail);
            break;
        default:
            continue;
        }
        ++m_wordReplies;
    }
    return completed;
}

void CanBootReplies::reset()
{
    m_parser.reset();
    m_lastResult = 0;
    m_lastDetail = 0;
    m_lastProgrammedAddress = -1;
    clearDeviceCrc();
}
