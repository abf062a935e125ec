#include "link/Frames.h"

#include "link/Crc32.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr quint32 kFrameCrcStart = 1;
constexpr quint16 kCommandPayloadLength = 24;
constexpr int kProgramPacketTrailer = 7; // address, data length, flag

void putU16(char *at, quint16 value)
{
    qToLittleEndian<quint16>(value, at);
}

void putU32(char *at, quint32 value)
{
    qToLittleEndian<quint32>(value, at);
}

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
                              const char *data, int dataArea)
{
    const int trailerAt = 6 + dataArea;
    QByteArray packet(trailerAt + kProgramPacketTrailer + 4, '\0');
    char *d = packet.data();
    d[0] = char(0x55);
    d[1] = char(0xAA);
    d[2] = char(command);
    d[3] = 0;
    putU16(d + 4, quint16(dataArea + kProgramPacketTrailer));
    if (data && dataLength != 0)
        std::memcpy(d + 6, data, size_t(qMin<int>(dataLength, dataArea)));
    putU32(d + trailerAt, address);
    putU16(d + trailerAt + 4, dataLength);
    d[trailerAt + 6] = char(flag);
    sealWithCrc(packet, trailerAt + kProgramPacketTrailer);
    return packet;
}

namespace {

QByteArray buildMarkedFrame(char first, char second, quint16 command, const QByteArray &payload)
{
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

ReplyFrameParser::ReplyFrameParser(int maxPayload)
    : m_maxPayload(quint16(qBound(1, maxPayload, kLongestPayload)))
{
    reset();
}

void ReplyFrameParser::reset()
{
    toStart();
    std::memset(m_buffer, 0, sizeof m_buffer);
}

void ReplyFrameParser::toStart()
{
    // The payload buffer is left as it is: only its first m_length bytes are
    // ever read, and each of them is written before a frame can complete.
    m_state = 0;
    m_crc = kFrameCrcStart;
    m_count = 0;
    m_command = 0;
    m_length = 0;
    m_commandLow = 0;
    m_lengthLow = 0;
    std::memset(m_crcBytes, 0, sizeof m_crcBytes);
}

void ReplyFrameParser::restartAtMarker()
{
    m_count = 0;
    m_command = 0;
    m_length = 0;
    m_commandLow = 0;
    m_lengthLow = 0;
    std::memset(m_crcBytes, 0, sizeof m_crcBytes);
    m_crc = crc32UpdateByte(kFrameCrcStart, 0xAA);
    m_state = 1;
}

bool ReplyFrameParser::feed(quint8 b, ReplyFrame *frame)
{
    switch (m_state) {
    case 0:
        if (b == 0xAA)
            restartAtMarker();
        return false;
    case 1:
        if (b == 0x55) {
            m_crc = crc32UpdateByte(m_crc, b);
            m_state = 2;
        } else if (b == 0xAA) {
            restartAtMarker();
        } else {
            toStart();
        }
        return false;
    case 2:
        m_commandLow = b;
        m_crc = crc32UpdateByte(m_crc, b);
        m_state = 3;
        return false;
    case 3:
        m_command = quint16(b << 8 | m_commandLow);
        m_crc = crc32UpdateByte(m_crc, b);
        m_state = 4;
        return false;
    case 4:
        m_lengthLow = b;
        m_crc = crc32UpdateByte(m_crc, b);
        m_state = 5;
        return false;
    case 5:
        m_length = quint16(b << 8 | m_lengthLow);
        m_crc = crc32UpdateByte(m_crc, b);
        m_count = 0;
        if (m_length >= 1 && m_length <= m_maxPayload)
            m_state = 6;
        else
            toStart();
        return false;
    case 6:
        m_buffer[m_count++] = b;
        m_crc = crc32UpdateByte(m_crc, b);
        if (m_count == m_length)
            m_state = 7;
        return false;
    case 7:
    case 8:
    case 9:
        m_crcBytes[m_state - 7] = b;
        ++m_state;
        return false;
    default: {
        const quint32 received = quint32(b) << 24 | quint32(m_crcBytes[2]) << 16
                                 | quint32(m_crcBytes[1]) << 8 | m_crcBytes[0];
        const bool good = received == m_crc && frame;
        if (good) {
            frame->command = m_command;
            frame->result = 0;
            frame->detail = 0;
            frame->payload = QByteArray(reinterpret_cast<const char *>(m_buffer), m_length);
            if (m_length >= 8) {
                if (m_command == ReplyCommand::Ack)
                    frame->result = wordAt(m_buffer, 0);
                if (m_command == ReplyCommand::Ack || m_command == ReplyCommand::CrcAnswer
                    || m_command == ReplyCommand::ProgramAck)
                    frame->detail = wordAt(m_buffer, 1);
            }
        }
        toStart();
        return good;
    }
    }
}
