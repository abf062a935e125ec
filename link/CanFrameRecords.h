#pragma once
// Classic and CAN FD frame records as PCAN-Basic takes and gives them, built
// from and read into plain bytes: the frame's data exactly, without padding.
// CAN FD lengths travel as ISO 11898-1 data length codes: 0..8 are 0..8
// bytes, 9..15 are 12, 16, 20, 24, 32, 48 and 64 bytes. Pure functions,
// shared by every client of the PCAN-Basic binding.

#include "link/PcanBasicApi.h"

#include <QByteArray>

// The most data bytes a classic and a CAN FD frame carry.
constexpr int kClassicCanMaxBytes = 8;
constexpr int kCanFdMaxBytes = 64;

// The widest identifiers a frame carries: 11 bits in a standard frame, 29 in
// an extended one. The library refuses a write whose identifier is wider.
constexpr quint32 kLargestStandardCanId = 0x7FF;
constexpr quint32 kLargestExtendedCanId = 0x1FFFFFFF;
constexpr quint32 largestCanId(bool extended)
{
    return extended ? kLargestExtendedCanId : kLargestStandardCanId;
}

// The length of a code, -1 for a code above 15.
int canFdLengthOfDlc(int dlc);
// The code of exactly this length, -1 when no code has it.
int canFdDlcOfLength(int length);

// A classic data frame of at most 8 bytes (more are cut), extended
// identifier when asked; its length is the data's.
TPCANMsg classicCanMessage(quint32 id, bool extended, const QByteArray &data);
// A CAN FD record with the message type bits given (PcanBasic::MessageFd,
// MessageExtended, MessageBitRateSwitch) and at most 64 bytes of data (more
// are cut); a length without a code of its own gets code 0.
TPCANMsgFD canFdMessage(quint32 id, quint8 type, const QByteArray &data);

// The data bytes a record carries: LEN (at most 8) of a classic one, the
// length of its code of a CAN FD one.
QByteArray classicMessageData(const TPCANMsg &message);
QByteArray canFdMessageData(const TPCANMsgFD &message);

// A classic receive time in microseconds: micros + 1000 x (millis + overflow x 2^32).
quint64 classicTimestampMicros(const TPCANTimestamp &timestamp);
