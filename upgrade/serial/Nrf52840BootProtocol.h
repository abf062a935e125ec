#pragma once
// The nRF52840 UART boot-loader protocol as pure code: its frames (AA 55 both
// ways, CRC-32 from 1), the program payload, the limits of the replies
// (which Aa55FrameReader cuts out of received bytes) and their two words, and
// the rules for a ".bin" application image.

#include "link/Aa55FrameReader.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace Nrf52840Boot {

// Host requests; each is answered as noted.
enum Command : quint16 {
    Sync = 33,         // reply Ack, word 0 = 16, within 200 ms
    AppAreaSize = 34,  // reply Ack, word 0 = 16, word 1 = size of the application area in bytes
    EraseBackup = 35,  // reply Ack, word 0 = 16, within 45 s
    Program = 39,      // payload: u32 offset, u32 length L (<= 64, multiple of 4), L bytes; reply ProgramAck
    CrcQuery = 41,     // reply CrcAnswer: word 0 = 16, word 1 = CRC of the received image
    Boot = 48,         // reply Ack, then CopyResult: copy the backup area into the application area and start it
};

// Replies of the boot-loader.
enum Reply : quint16 {
    Ack = 100,          // word 0 = 16 for success
    CrcAnswer = 30012,
    ProgramAck = 30013, // word 0 = 0, word 1 = the programmed offset
    CopyResult = 30014, // word 0 = 16 when the copy succeeded
};

inline constexpr quint32 kSuccess = 16;
inline constexpr quint32 kAnyWord = 0xFFFFFFFF;   // waitReply: accept any word 0
inline constexpr int kMaxReplyPayload = 512;       // longer "frames" are noise
inline constexpr int kMinReplyPayload = 8;         // words 0 and 1
inline constexpr int kFrameOverhead = 10;          // AA 55, command, length, CRC
inline constexpr int kMaxPieceSize = 64;           // image bytes per program request
inline constexpr int kMaxImageSize = 262144;       // the application area, 0x40000 bytes
inline constexpr char kImagePadByte = char(0xFF);

// AA 55, command, payload length, payload, CRC-32 (start 1) over all before it.
QByteArray bootFrame(quint16 command, const QByteArray &payload = QByteArray());

// Payload of a program request: u32 offset, u32 padded length, the piece
// padded with 0xFF to a multiple of 4.
QByteArray programPayload(quint32 offset, const QByteArray &piece);

// The piece of image starting at offset: up to 64 bytes, not padded.
QByteArray imagePiece(const QByteArray &image, int offset);

// CRC-32 (start 1) over the image padded with 0xFF to exactly 262144 bytes;
// an image of that size is taken as it is. The image must not be larger.
quint32 expectedImageCrc(const QByteArray &image);

// What a reply may carry: up to 512 payload bytes (longer "frames" are
// noise), CRC from 1.
inline constexpr Aa55FrameReader::Limits kReplyLimits{0, kMaxReplyPayload, 1, false};

// The first two little-endian words of a reply's payload; usable when both
// are there.
struct ReplyWords
{
    bool usable = false;
    quint32 word0 = 0;
    quint32 word1 = 0;
};
ReplyWords replyWords(const Aa55Frame &frame);

} // namespace Nrf52840Boot
