#pragma once
// The HC32 parameter protocol as bytes: message types, frames in both marker
// forms and the limits the frame reader cuts them out with, and every payload
// the host builds or reads (information answers, acknowledgements, export
// chunks, import headers, part number, hand type, the main board's flash
// refresh and its acknowledgement). Pure functions over byte arrays; the
// exchanges that move them live in Hc32ParamLink.
//
// A frame: marker (AA 55 or 55 AA), u16 type, u16 payload length, payload,
// u32 CRC-32 (start value 1) of everything before it; little-endian.

#include "link/Aa55FrameReader.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <array>

namespace Hc32Param {

// Message types. Main-board family: answered by the main board (pass-through
// mode 0), acknowledged by MainAck. Target family: answered by the selected
// module, acknowledged by TargetAck.
enum MessageType : quint16 {
    TargetImportBegin = 0x75A8, // 74-byte target import header -> TargetAck
    TargetImportData = 0x75A9,  // data chunk, no answer
    TargetImportCrc = 0x75AA,   // no payload -> TargetAck with received length and CRC
    TargetImportSave = 0x75AB,  // no payload -> TargetAck (low 4 bits of the status 0: saved)
    TargetInfo = 0x75AC,        // no payload -> TargetParamInfo
    TargetExportChunk = 0x75AD, // export chunk request -> target export chunk answer
    TargetAck = 0x75AE,         // device: acknowledgement of a target request
    TargetRecord = 0x75AF,      // 1 byte target index -> 264-byte record

    MainInfo = 0x75F8,          // no payload -> MainParamInfo
    MainExportChunk = 0x75F9,   // export chunk request -> main export chunk answer
    MainRecord = 0x75FA,        // no payload -> 264-byte record
    MainAck = 0x75FC,           // device: acknowledgement of a main-board request
    MainImportBegin = 0x75FD,   // 66-byte main import header -> MainAck
    MainImportData = 0x75FE,    // data chunk, no answer
    MainImportCrc = 0x75FF,     // no payload -> MainAck with received length and CRC
    MainImportSave = 0x7600,    // no payload -> MainAck
    MainPnWrite = 0x7601,       // 16-byte part number -> MainAck
    MainHandWrite = 0x7602,     // 4-byte hand type -> MainAck
    FlashRefresh = 0x7603,      // 4 bytes: module selection, 1, 0, 0 -> MainAck
    JointImportBegin = 0x7604,  // 66-byte main import header -> MainAck
    JointImportData = 0x7605,   // data chunk
    JointImportCrc = 0x7606,    // -> MainAck
    JointImportCommit = 0x7607, // -> MainAck

    ModuleExportFirst = 0x7616, // + n for n = 0..5 (thumb .. wrist): export header and data
    JointExport = 0x761C,       // export header and data of the joint record
};

// Which start marker a frame carries.
enum class Marker {
    MainBoard, // AA 55: main-board requests (and every device answer we build in tests)
    Target,    // 55 AA: target requests, ModuleExport and JointExport
};

constexpr int kFrameOverhead = 10;       // marker, type, length, CRC
constexpr int kMaxFramePayload = 1200;   // the reader drops a byte at any larger length
constexpr int kMaxChunk = 1024;          // data bytes per export or import chunk
constexpr int kRecordSize = 264;         // Hc32ParamRecord
constexpr int kMainBodyMax = 32504;      // largest main-board parameter body
constexpr int kTargetBodyMax = 16384;    // largest module parameter body
constexpr int kMainImportHeaderSize = 66;
constexpr int kTargetImportHeaderSize = 74;
constexpr int kNameFieldSize = 50;       // file-name field of the import headers
constexpr int kNameMaxBytes = 49;        // bytes of a name as sent
constexpr int kPartNumberField = 16;
constexpr int kPartNumberMaxBytes = 15;
constexpr int kMainInfoMinPayload = 24;
constexpr int kTargetInfoMinPayload = 164;
constexpr int kMainAckMinPayload = 4;
constexpr int kTargetAckMinPayload = 16;
constexpr int kMainChunkHeader = 16;     // main export chunk answer: header before the data
constexpr int kTargetChunkHeader = 12;   // target export chunk answer: header before the data

// What the frame reader takes from a board: either marker, payloads up to
// 1200 bytes (a larger length drops one byte and the search goes on), CRC
// from 1.
inline constexpr Aa55FrameReader::Limits kFrameLimits{0, kMaxFramePayload, 1, true};

// One frame as the reader hands it on.
struct Frame
{
    quint16 type = 0;
    QByteArray payload;
};

// Marker, type, length (low 16 bits of the payload size), payload, CRC.
QByteArray buildFrame(quint16 type, const QByteArray &payload, Marker marker);

// The status byte of the information and version answers: low 4 bits.
enum ParamStatusCode : quint8 {
    StatusValid = 0,       // "有标定参数"
    StatusEmpty = 1,       // "无标定参数"
    StatusHeaderCrc = 2,
    StatusBodyCrc = 3,
    StatusLength = 4,
    StatusHeader = 5,
    StatusImporting = 6,
    StatusFlash = 7,
};
// The text the page shows for a status byte ("状态%1" with the whole byte for 8..15).
QString paramStatusText(quint8 status);
// A CRC, length or mask as the log and status texts show it: upper-case
// hexadecimal without leading zeros.
inline QString upperHex(quint32 value) { return QString::number(value, 16).toUpper(); }
// Only code 0 is a body worth exporting or a successful read-back.
inline bool paramStatusValid(quint8 status) { return (status & 0x0F) == StatusValid; }

struct MainParamInfo
{
    quint8 status = 0;
    quint16 word2 = 0;     // carried as received
    quint32 length = 0;    // body length
    quint32 crc = 0;       // body CRC-32 (start 1)
    quint32 capacity = 0;
    quint32 word16 = 0;    // carried as received
    quint32 word20 = 0;    // carried as received
};
// False below 24 bytes.
bool decodeMainParamInfo(const QByteArray &payload, MainParamInfo *info);

struct TargetParamInfo
{
    quint8 status = 0;
    quint32 length = 0;
    quint32 crc = 0;
    quint32 seconds = 0;   // carried as received
    quint16 year = 0;
    std::array<quint8, 5> monthToSecond{};
    std::array<quint32, 3> words{};
    QString fileName;      // Latin-1, cut at the first zero byte, trimmed
    QString operatorName;  // UTF-8, cut at the first zero byte, trimmed
};
// False below 164 bytes.
bool decodeTargetParamInfo(const QByteArray &payload, TargetParamInfo *info);

// MainAck / TargetAck payload.
struct ParamAck
{
    quint16 echoedType = 0;
    quint16 status = 0;
    quint32 receivedLength = 0;
    quint32 crc = 0;
    quint32 word12 = 0; // carried as received
};
// A MainAck needs 4 bytes (the words then count as 0 when fewer than 16 came);
// a TargetAck needs 16.
bool decodeAck(const QByteArray &payload, int minimumSize, ParamAck *ack);

// Export chunk request: u32 offset, u16 length, u16 0.
QByteArray exportChunkRequest(quint32 offset, quint16 length);

// How a chunk answer compares with its request.
enum class ChunkCheck {
    Ok,
    BadResponse, // too short for its header
    BadLength,   // offset, total length or CRC differ; data length 0, too long or not all there
};
// Main export chunk answer: offset, u16 m, u16 0, total length, body CRC, m bytes from 16.
ChunkCheck checkMainChunk(const QByteArray &payload, quint32 offset, quint16 requested, quint32 totalLength,
                          quint32 bodyCrc, QByteArray *data);
// Target export chunk answer: offset, u16 m, 2 bytes unchecked, total length, m bytes from 12.
ChunkCheck checkTargetChunk(const QByteArray &payload, quint32 offset, quint16 requested, quint32 totalLength,
                            QByteArray *data);

// Data chunk of the imports: u32 offset, u16 length, u16 0, the data.
QByteArray dataChunk(quint32 offset, const QByteArray &data);

// A file's name as the import header carries it: Latin-1, cut to 49 bytes.
QByteArray nameAsSent(const QString &fileName);

// The 66-byte header of MainImportBegin and JointImportBegin.
QByteArray mainImportHeader(quint32 length, quint32 crc, quint64 timeMs, const QByteArray &name);
// The 74-byte header of TargetImportBegin, with the local date and time of `when`.
QByteArray targetImportHeader(quint32 length, quint32 crc, const QDateTime &when, const QByteArray &name);

// True when the trimmed text fits the part-number field: 1 to 15 bytes, every
// character representable in Latin-1.
bool partNumberFits(const QString &trimmed);
// The 16-byte MainPnWrite payload.
QByteArray partNumberPayload(const QString &trimmed);
// The 4-byte MainHandWrite payload: 1 right hand, 0 left hand.
QByteArray handTypePayload(bool rightHand);
// The 4-byte FlashRefresh payload: the module selection, then 1, 0, 0.
QByteArray flashRefreshPayload(quint8 selection);
// The whole FlashRefresh request (AA 55).
QByteArray flashRefreshFrame(quint8 selection);

// The main board's MainAck to a FlashRefresh: at least 16 bytes. Bits 0..5
// of its masks are the modules: thumb, index, middle, ring and little
// finger, wrist.
struct FlashRefreshAck
{
    static constexpr quint32 kModuleBits = 0x3F;

    quint16 status = 0;       // 0: no error
    quint32 importedMask = 0; // modules written, bits 0..5
    quint32 remainingMask = 0;
    quint32 detail = 0;       // see below

    quint8 noCalibrationMask() const { return quint8(detail & kModuleBits); }
    quint32 internalState() const { return (detail >> 8) & 0xFF; } // the reason code
    quint8 failedMask() const { return quint8((detail >> 16) & kModuleBits); }
    quint32 stage() const { return (detail >> 24) & 0x0F; } // 1 read module, 2 write flash, 3 save header
    quint32 retryCount() const { return detail >> 28; }
};
constexpr int kFlashRefreshAckMinPayload = 16;
// A MainAck payload of at least 16 bytes that echoes FlashRefresh; false otherwise.
bool decodeFlashRefreshAck(const QByteArray &payload, FlashRefreshAck *ack);

// Little-endian fields of a payload; 0 when the bytes do not reach that far.
quint16 readU16(const QByteArray &bytes, int offset);
quint32 readU32(const QByteArray &bytes, int offset);

} // namespace Hc32Param
