/*
 * Builds the byte frames the host sends to the boards and decodes reply words. Each builder writes
 * its fields little-endian into a zero-filled array and seals it with sealWithCrc, which writes
 * the CRC from 1 over all preceding bytes into the array's last four bytes. The field offsets
 * written in each builder fix its layout.
 */
#include "link/Frames.h"

#include "link/Crc32.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr quint32 kFrameCrcStart = 1;
constexpr quint16 kCommandPayloadLength = 24;

void putU16(char *at, quint16 value)
{
    qToLittleEndian<quint16>(value, at);
}

void putU32(char *at, quint32 value)
{
    qToLittleEndian<quint32>(value, at);
}

// The float's IEEE-754 bits are copied into an integer, then stored little-endian; 100.0f is
// 0x42C80000 and goes out as 00 00 C8 42.
void putF32(char *at, float value)
{
    quint32 bits = 0;
    static_assert(sizeof bits == sizeof value, "floats are 32-bit IEEE-754");
    std::memcpy(&bits, &value, sizeof bits);
    putU32(at, bits);
}

// Stores the CRC of the first `covered` bytes right behind them.
void sealWithCrc(QByteArray &frame, int covered)
{
    putU32(frame.data() + covered, crc32Update(kFrameCrcStart, frame.constData(), quint32(covered)));
}

quint32 wordAt(const quint8 *bytes, int index)
{
    return qFromLittleEndian<quint32>(bytes + 4 * index);
}

} // namespace

const QByteArray passthroughExitFrame =
    QByteArray::fromHex("55AAB888180000000000000000000000000000000000000000000000000059B48193");

// Layout: marker at 0, command at 2, length 24 at 4, p0..p5 at 6..29, CRC at 30..33.
QByteArray buildCommandFrame(quint16 command, float p0, float p1, quint32 p2, quint32 p3, quint32 p4,
                             quint32 p5)
{
    QByteArray frame(kCommandFrameSize, '\0');
    char *d = frame.data();
    d[0] = char(0x55);
    d[1] = char(0xAA);
    putU16(d + 2, command);
    putU16(d + 4, kCommandPayloadLength);
    putF32(d + 6, p0);
    putF32(d + 10, p1);
    putU32(d + 14, p2);
    putU32(d + 18, p3);
    putU32(d + 22, p4);
    putU32(d + 26, p5);
    sealWithCrc(frame, 30);
    return frame;
}

QByteArray buildProgramPacket(quint8 command, quint8 flag, quint32 address, quint16 dataLength,
                              const char *data)
{
    return buildProgramPacketOfSize(kProgramPacketDataSize, command, flag, address, dataLength, data);
}

QByteArray buildProgramPacketOfSize(int dataAreaSize, quint8 command, quint8 flag, quint32 address,
                                    quint16 dataLength, const char *data)
{
    // 55 AA, command, 0, payload length, data area, address, data length, flag, CRC.
    const int tail = 6 + dataAreaSize; // where the address stands
    // Example for the 1024-byte area: address at 1030, data length at 1034, flag at 1036, CRC over
    // bytes 0..1036 at 1037, 1041 bytes in all.
    QByteArray packet(tail + 11, '\0');
    char *d = packet.data();
    d[0] = char(0x55);
    d[1] = char(0xAA);
    d[2] = char(command);
    d[3] = 0;
    putU16(d + 4, quint16(dataAreaSize + 7));
    // At most dataAreaSize bytes are copied, so a larger dataLength cannot write past the data
    // area.
    if (data && dataLength != 0)
        std::memcpy(d + 6, data, size_t(qMin<int>(dataLength, dataAreaSize)));
    putU32(d + tail, address);
    putU16(d + tail + 4, dataLength);
    d[tail + 6] = char(flag);
    sealWithCrc(packet, tail + 7);
    return packet;
}

QByteArray buildCompactProgramPacket(quint8 command, quint8 flag, quint32 address, const QByteArray &chunk)
{
    // A chunk longer than 1024 bytes is cut to its first 1024; an empty chunk gives a 17-byte
    // packet with data length 0.
    const int n = int(qMin<qsizetype>(chunk.size(), kProgramPacketDataSize));
    return buildProgramPacketOfSize(n, command, flag, address, quint16(n), chunk.constData());
}

namespace {

QByteArray buildMarkedFrame(char first, char second, quint16 command, const QByteArray &payload)
{
    // Total size is the payload plus 10: 6 header bytes, the payload, then 4 CRC bytes; an empty
    // payload gives 10 bytes.
    QByteArray frame(payload.size() + kAa55FrameOverhead, '\0');
    char *d = frame.data();
    d[0] = first;
    d[1] = second;
    putU16(d + 2, command);
    putU16(d + 4, quint16(payload.size() & 0xFFFF));
    if (!payload.isEmpty())
        std::memcpy(d + 6, payload.constData(), size_t(payload.size()));
    sealWithCrc(frame, payload.size() + 6);
    return frame;
}

} // namespace

QByteArray buildAa55Frame(quint16 command, const QByteArray &payload)
{
    return buildMarkedFrame(char(0xAA), char(0x55), command, payload);
}

QByteArray buildHostFrame(quint16 command, const QByteArray &payload)
{
    return buildMarkedFrame(char(0x55), char(0xAA), command, payload);
}

QByteArray enterBootLoaderFrame()
{
    return buildCommandFrame(DeviceCommand::EnterBootLoader, 100.0f, 200.0f, 300, 400, 500, 600);
}

QByteArray bootHandshakeString()
{
    return QByteArrayLiteral("TF85GYB_ZPRSDGYB");
}

ReplyFrame toReplyFrame(const Aa55Frame &frame)
{
    ReplyFrame reply;
    reply.command = frame.command;
    reply.payload = frame.payload;
    // Only command 100 carries a result; commands 100, 30012 and 30013 share word 1 as detail, and
    // any other command leaves both fields at 0.
    if (frame.payload.size() >= 8) {
        const auto *words = reinterpret_cast<const quint8 *>(frame.payload.constData());
        if (frame.command == ReplyCommand::Ack)
            reply.result = wordAt(words, 0);
        if (frame.command == ReplyCommand::Ack || frame.command == ReplyCommand::CrcAnswer
            || frame.command == ReplyCommand::ProgramAck)
            reply.detail = wordAt(words, 1);
    }
    return reply;
}
