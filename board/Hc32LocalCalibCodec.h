#pragma once
// The local calibration export as bytes and texts: the eight export items,
// the export table's rows and their text form, the reply of a module or joint
// export (72-byte header and data), the device's export status texts, the
// file names the records are saved under, and the reply frames the export's
// own wait cuts out of what the main board sends. Pure functions; the
// exchanges live in Hc32LocalCalibLink, the service in
// Hc32LocalCalibExportService.

#include "link/Aa55FrameReader.h"
#include "link/DeviceVersion.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace LocalCalib {

// Rows of the export table: 0..5 the modules in pass-through order 10..15
// (also the channel of their export request), 6 the main board's parameter
// body, 7 the joint calibration record.
constexpr int kItemCount = 8;
constexpr int kModuleCount = 6;
constexpr int kMainBoardRow = 6;
constexpr int kJointRow = 7;
constexpr int kJointChannel = 7;

constexpr int kExportHeaderSize = 72;
constexpr int kExportNameOffset = 20;
constexpr int kExportNameSize = 50;
constexpr int kExportPayloadBound = 16456; // header and the largest module record
constexpr int kMainInfoPayloadBound = 24;
constexpr int kMainRecordPayloadBound = 264;
constexpr int kMainChunkPayloadBound = 1040; // 16-byte chunk header and 1024 data bytes
constexpr int kRecordNameOffset = 155;       // file name of the main board's 264-byte record
constexpr int kRecordNameSize = 50;

// "大拇指", "食指", "中指", "无名指", "小拇指", "手腕", "4A0参数导出", "联合参数".
const QStringList &exportItemNames();

// Default file names when the device gives none.
QString moduleDefaultFileName(int channel); // "<item name>_local_calib.param"
extern const QString kJointDefaultFileName; // "joint_calib.param"

// The name a record is saved under: the device's name made safe
// (safeFileName: trimmed, each of \ / : * ? " < > |, each control character,
// a leading dot and a trailing dot replaced by "_", a device name such as
// NUL or COM1 given a "_"), or the default when it is empty. A name that
// names no file ("." or "..") also gives the default.
QString exportFileName(const QString &deviceName, const QString &defaultName);

// The request type of an export channel: ModuleExport + channel for 0..5,
// JointExport for 7; 0 for any other channel.
quint16 exportMessageType(int channel);

// The file name field (bytes 155..204) of a main-board record answer of at
// least 205 bytes: Latin-1, cut at the first zero byte, trimmed; else empty.
QString mainRecordFileName(const QByteArray &payload);

// The device's export status codes and their texts.
enum ExportStatus : quint16 {
    ExportOk = 0,
    ExportEmpty = 1,
    ExportRecordCrcError = 2,
    ExportDataCrcError = 3,
    ExportLengthError = 4,
    ExportMagicError = 5,
    ExportParamError = 6,
    ExportFlashError = 7,
    ExportBusy = 8,
};
QString statusCodeText(quint16 code);

// One parsed module or joint export reply.
struct LocalCalibExportReply
{
    quint16 messageType = 0;
    quint16 statusCode = 0;
    quint16 field2 = 0;      // carried as received, not used
    quint8 channel = 0;
    quint16 headerLength = 0;
    quint32 dataLength = 0;
    quint32 dataCrc = 0;
    quint32 capacity = 0;
    QString fileName;        // Latin-1, cut at the first zero byte, trimmed
    QByteArray data;
};

enum class ReplyCheck {
    Ok,          // a record with data, or a non-zero device status without data
    Invalid,     // too short, header length or channel wrong, data length or payload size wrong
    CrcMismatch, // the data's CRC-32 differs from the header's
};
// Fills reply from the payload of an export answer to the given channel.
// The reply keeps what could be read also when the check fails.
ReplyCheck decodeExportReply(quint16 messageType, const QByteArray &payload, int channel,
                             LocalCalibExportReply *reply);

// The reader of the export's reply wait: marker AA 55 (device answers are
// recognised by it alone), payloads up to payloadBound bytes (a longer one
// drops a byte and the search goes on), CRC-32 from 1.
Aa55FrameReader replyFrames(int payloadBound);

// Takes frames out of the reader until one of expectedType comes (true);
// good frames of other types are dropped whole. Without a complete frame it
// returns false and the reader keeps what may still become one.
bool takeReplyFrame(Aa55FrameReader &frames, quint16 expectedType, QByteArray *payload);

// A 12-byte chip serial (three little-endian words) as 24 upper-case
// hexadecimal digits in the board's order, the three words one after the
// other as every other page shows them; empty when all three words are 0.
QString chipSerialText(const VelmarixDevice::ChipSerial &serial);

// One row of the export table.
struct LocalCalibNodeRow
{
    QString name;
    QString serial;        // 24 hex digits, empty when none; "-" for the joint row once a report came
    QString fileName;      // of the last successful export of this row
    QString importedState; // "未查询", "已导入4A0"/"未导入4A0", "有联合参数"/"无联合参数"
    QString exportState;   // "待导出", "跳过", "成功", "失败"
    QString detail;
    bool online = false;
    bool exportable = false;

    bool operator==(const LocalCalibNodeRow &other) const;
};

// The eight rows before any report.
QList<LocalCalibNodeRow> initialRows();

// The rows as the main board's aggregated report describes them; file names
// stay as they were.
void applyVersionReport(QList<LocalCalibNodeRow> &rows, const VelmarixDevice::DeviceVersionInfo &report);

// "name|serial or -|imported state|file name or -|export state|detail".
QString rowText(const LocalCalibNodeRow &row);

} // namespace LocalCalib
