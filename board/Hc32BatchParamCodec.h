#pragma once
// The batch parameter import as pure code: the seven rows of the device table
// and their text, chip serial numbers as the table writes them, the
// parameter files of a folder and how they match the devices, the main
// board's local-flash refresh (its acknowledgement and messages), and the
// joint-calibration import's acknowledgement and read-back record.

#include "board/DeviceInfoRecords.h"
#include "board/Hc32ParamProtocol.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

#include <array>

namespace VelmarixDevice {
struct DeviceVersionInfo;
}

// One device of the batch table: rows 0..5 the modules at pass-through
// targets 10..15, row 6 the main board itself.
struct Hc32BatchDeviceRow
{
    QString name;
    int passthroughMode = 0;
    int index = 0;
    QString prefix;   // "RX" for the modules, "TX" for the main board
    QString sn;       // 24 upper-case hexadecimal digits; empty when offline
    QString filePath; // the matched parameter file, absolute
    QString fileName;
    QString status;
    QString detail;
    bool online = false;

    bool operator==(const Hc32BatchDeviceRow &other) const;
    bool operator!=(const Hc32BatchDeviceRow &other) const { return !(*this == other); }
};

namespace Hc32Batch {

constexpr int kDeviceRowCount = 7;
constexpr int kMainBoardRow = 6;

// "大拇指" … "手腕" for rows 0..5, "4A0主控" for row 6, else "设备%1".
QString deviceName(int index);

// A row as built before any device was read: name, mode, index, prefix and
// the status "待识别".
Hc32BatchDeviceRow initialRow(int index);
QList<Hc32BatchDeviceRow> initialRows();

// "name|prefix|sn or -|file or -|status|detail".
QString rowText(const Hc32BatchDeviceRow &row);
QStringList rowTexts(const QList<Hc32BatchDeviceRow> &rows);

// A chip serial is online unless its three words are all 0 or all
// 0xFFFFFFFF; it is written as the three words, 8 digits each, upper case.
bool serialOnline(const std::array<quint32, 3> &words);
QString serialText(const std::array<quint32, 3> &words);

// Fresh rows from the main board's aggregate version answer: online rows
// "待匹配" with their serial number, the others "未在线".
QList<Hc32BatchDeviceRow> rowsFromVersion(const VelmarixDevice::DeviceVersionInfo &version);

// A serial number as keys compare it: trimmed, upper case, without "-", "_"
// and blanks.
QString normalizedSerial(const QString &serial);
// "<PREFIX>_<serial>".
QString matchKey(const QString &prefix, const QString &serial);

// The best parameter file of one device.
struct ParamCandidate
{
    QString filePath;
    QString fileName;
    quint64 number = 0; // the ranking number at the end of the name
};
using CandidateMap = QMap<QString, ParamCandidate>;

// A folder scanned for "(TX|RX)_<24 hex digits>_<number>.param" files (any
// letter case): per key the file with the largest number, on equal numbers
// the first by name.
struct FolderScan
{
    bool folderExists = false;
    int validFiles = 0;
    CandidateMap candidates;
};
// An empty folder text scans nothing (never the working folder).
FolderScan scanParamFolder(const QString &folder);

// Gives every online row its file ("已匹配") or none ("未匹配"); offline rows
// keep their status and detail. Every row's file fields are cleared first.
void matchRows(QList<Hc32BatchDeviceRow> &rows, const CandidateMap &candidates);

// ---- the main board's local-flash refresh (Hc32Param::flashRefreshFrame,
// acknowledged by Hc32Param::FlashRefreshAck)

// The names of the set bits 0..5 joined by "、", "-" for none.
QString channelNames(quint32 mask);
// Reason code of detail bits 8..15, and stage of bits 24..27.
QString refreshReasonText(quint32 code);
QString refreshStageText(quint32 stage);

// What a refresh call keeps of the acknowledgements it took.
struct RefreshTotals
{
    quint32 doneMask = 0;          // accumulated, bits 0..5
    quint32 noCalibrationMask = 0; // accumulated detail bits 0..5
    quint32 pending = 0;
    quint16 lastReply = 0;
    quint32 lastDone = 0;
    quint32 lastRemain = 0;
    quint32 lastDetail = 0;
    int answers = 0;               // acknowledgements taken

    // Takes one acknowledgement; true when nothing is pending any more.
    bool take(const Hc32Param::FlashRefreshAck &ack);
    // Channels written without a no-calibration mark.
    int written() const;
};

// "4A0本地Flash写入失败：…": the time-out form when no acknowledgement was
// taken, else the form with failed, written and open channels (also when
// every field of the acknowledgements taken was 0: they came).
QString refreshFailureText(const RefreshTotals &totals, int ackTimeoutMs);
// "4A0本地Flash写入完成，…" with the restart note.
QString refreshSuccessText(int written, quint32 noCalibrationMask, const QString &restartNote);

// ---- the joint-calibration import (0x7604..0x7607) and its read-back (0x761C)

constexpr quint16 kJointBegin = 0x7604;
constexpr quint16 kJointData = 0x7605;
constexpr quint16 kJointCrc = 0x7606;
constexpr quint16 kJointCommit = 0x7607;
constexpr quint16 kJointReadBack = 0x761C;
constexpr int kJointMaxFileSize = 16120;
constexpr int kJointChunk = 1024;
constexpr int kJointRecordHeader = 72;
constexpr int kJointAckMinPayload = 16;

// A 0x75FC payload of at least 16 bytes: echoed request, status, and for
// the CRC check the length and CRC the board has.
struct JointAck
{
    quint16 echoed = 0;
    quint16 status = 0;
    quint32 length = 0; // u32 at 8
    quint32 crc = 0;    // u32 at 12
};
bool decodeJointAck(const QByteArray &payload, JointAck *ack);

// The 66-byte begin payload: length, CRC (start 1), time in ms, the name cut
// to 49 Latin-1 bytes and zero-padded to 50.
QByteArray jointBeginPayload(const QByteArray &file, quint64 timeMs, const QString &fileName);
// The data piece at offset: offset, length, 0, the bytes.
QByteArray jointDataPayload(const QByteArray &file, int offset);

// A 0x761C answer that holds exactly this file: status 0, header length 72,
// data length and CRC of the file, 72 + length bytes, the same bytes.
bool readBackHoldsFile(const QByteArray &payload, const QByteArray &file, quint32 fileCrc);

} // namespace Hc32Batch
