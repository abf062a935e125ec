/*
 * Converts between plain byte arrays and PCAN-Basic classic and CAN FD message records, and maps
 * CAN FD lengths to and from data length codes through one 16-entry table. Each record is
 * zero-filled before it is built, so bytes past the data stay 0. Data longer than a record can
 * hold is cut rather than refused.
 */
#include "link/CanFrameRecords.h"

#include <cstring>

namespace {

// Indexed by code: kDlcLengths[9] is 12 and kDlcLengths[15] is 64.
constexpr int kDlcLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

} // namespace

int canFdLengthOfDlc(int dlc)
{
    return dlc >= 0 && dlc < 16 ? kDlcLengths[dlc] : -1;
}

int canFdDlcOfLength(int length)
{
    // A linear search over the table; a length between steps, such as 10, has no code and gives
    // -1.
    for (int dlc = 0; dlc < 16; ++dlc) {
        if (kDlcLengths[dlc] == length)
            return dlc;
    }
    return -1;
}

TPCANMsg classicCanMessage(quint32 id, bool extended, const QByteArray &data)
{
    TPCANMsg message;
    std::memset(&message, 0, sizeof message);
    const int length = qMin(int(data.size()), kClassicCanMaxBytes);
    message.ID = id;
    message.MSGTYPE = extended ? PcanBasic::MessageExtended : PcanBasic::MessageStandard;
    message.LEN = quint8(length);
    std::memcpy(message.DATA, data.constData(), size_t(length));
    return message;
}

TPCANMsgFD canFdMessage(quint32 id, quint8 type, const QByteArray &data)
{
    TPCANMsgFD message;
    std::memset(&message, 0, sizeof message);
    const int length = qMin(int(data.size()), kCanFdMaxBytes);
    const int dlc = canFdDlcOfLength(length);
    message.ID = id;
    message.MSGTYPE = type;
    // A length of 10 keeps its 10 bytes in DATA but carries code 0.
    message.DLC = quint8(dlc < 0 ? 0 : dlc);
    std::memcpy(message.DATA, data.constData(), size_t(length));
    return message;
}

QByteArray classicMessageData(const TPCANMsg &message)
{
    return QByteArray(reinterpret_cast<const char *>(message.DATA), qMin(int(message.LEN), kClassicCanMaxBytes));
}

QByteArray canFdMessageData(const TPCANMsgFD &message)
{
    const int length = canFdLengthOfDlc(message.DLC);
    return QByteArray(reinterpret_cast<const char *>(message.DATA), length < 0 ? 0 : length);
}

quint64 classicTimestampMicros(const TPCANTimestamp &timestamp)
{
    // Example: millis 5, overflow 1 and micros 250 give 250 + 1000 x (5 + 4294967296)
    // microseconds.
    const quint64 millis = quint64(timestamp.millis) + (quint64(timestamp.millis_overflow) << 32);
    return quint64(timestamp.micros) + 1000u * millis;
}
