#pragma once
// The byte formats the host speaks to the glove's boards: the 34-byte command
// frame (55 AA), the 1041-byte program packet, the AA 55 frame and the reply
// fields a worker reads from it, and the fixed frames and texts. All fields
// little-endian, every CRC is crc32Update with start value 1 over the bytes
// before it. Replies are cut out of what a port delivers by Aa55FrameReader.

#include "link/Aa55FrameReader.h"

#include <QByteArray>
#include <QtGlobal>

// Command numbers carried by command frames.
namespace DeviceCommand {
enum : quint16 {
    VersionQuery = 1,        // "Send_Version", answered by reply 255
    PcStreamControl = 3,     // p0 100.0 pauses the PC data stream, 10000.0 resumes it
    SoftRestart = 9,         // restart the main board's application
    BootSync = 33,           // boot-loader sync
    BootErase = 35,          // boot-loader erase
    BootCrcQuery = 41,       // answered by reply 30012
    BootCommit = 48,         // commit the new firmware and restart
    PassthroughSelect = 35000, // p0 = target: 0 leaves, 1 wireless chip, 10..15 modules
    EnterBootLoader = 35003, // the fixed frame enterBootLoaderFrame()
};
} // namespace DeviceCommand

// Reply commands of AA 55 frames that the reader decodes further.
namespace ReplyCommand {
enum : quint16 {
    Ack = 100,            // word 0 result (16 = success), word 1 detail
    Version = 255,        // version payload
    CrcAnswer = 30012,    // word 1 is the device's CRC
    ProgramAck = 30013,   // word 1 is the programmed address
};
} // namespace ReplyCommand

constexpr int kCommandFrameSize = 34;
constexpr int kProgramPacketSize = 1041;
constexpr int kProgramPacketDataSize = 1024;
constexpr quint8 kProgramPacketCommand = 39;
constexpr int kAa55FrameOverhead = 10; // AA 55, command, length, CRC
constexpr quint32 kAckSuccess = 16;

// The 34-byte command frame: 55 AA, command, length 24, p0, p1 (floats),
// p2..p5, CRC over bytes 0..29.
QByteArray buildCommandFrame(quint16 command, float p0 = 0.0f, float p1 = 0.0f, quint32 p2 = 0,
                             quint32 p3 = 0, quint32 p4 = 0, quint32 p5 = 0);

// The 1041-byte program packet. The data area is zero-filled; dataLength
// bytes are copied from data when data is given and dataLength is not 0.
// The caller keeps dataLength at or below 1024.
QByteArray buildProgramPacket(quint8 command, quint8 flag, quint32 address, quint16 dataLength,
                              const char *data);

// The same layout with a data area of dataAreaSize bytes (payload length
// dataAreaSize + 7, dataAreaSize + 17 bytes in all); the caller keeps
// dataLength at or below dataAreaSize.
QByteArray buildProgramPacketOfSize(int dataAreaSize, quint8 command, quint8 flag, quint32 address,
                                    quint16 dataLength, const char *data);

// The program packet without the zero padding of its data area: n + 17
// bytes for an n-byte chunk (the first 1024 bytes of chunk at most), the
// data length n.
QByteArray buildCompactProgramPacket(quint8 command, quint8 flag, quint32 address, const QByteArray &chunk);

// An AA 55 frame: AA 55, command, payload length (low 16 bits of the size),
// payload, CRC over everything before it.
QByteArray buildAa55Frame(quint16 command, const QByteArray &payload);

// The same layout from the host: 55 AA, command, payload length, payload,
// CRC over everything before it (the stream's time-synchronisation messages).
QByteArray buildHostFrame(quint16 command, const QByteArray &payload);

// Command 35003 with p0..p5 = 100.0, 200.0, 300, 400, 500, 600.
QByteArray enterBootLoaderFrame();

// The 16 bytes "TF85GYB_ZPRSDGYB", no terminator, no CRC.
QByteArray bootHandshakeString();

// Command 35000 with every parameter 0 (leave pass-through). Built once at start.
extern const QByteArray passthroughExitFrame;

// One decoded device reply.
struct ReplyFrame
{
    quint16 command = 0;
    quint32 result = 0;  // payload word 0 for command 100
    quint32 detail = 0;  // payload word 1 for commands 100, 30012, 30013
    QByteArray payload;
};

// What the boards' replies may carry: 1 to 1023 payload bytes, CRC from 1.
inline constexpr Aa55FrameReader::Limits kReplyFrameLimits{1, 1023, 1, false};

// The reply fields of a frame: the words are read only from a payload of at
// least 8 bytes (else both stay 0).
ReplyFrame toReplyFrame(const Aa55Frame &frame);
