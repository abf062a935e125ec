#pragma once
// The 264-byte parameter record every HC32 board of the glove keeps (main
// board and modules), decoded into the page's rows "group|label|value" and
// the few fields the page shows on their own. Pure functions.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace Hc32Param {

// Board names by identity index: 0 "主控板", 1..6 "大拇指" .. "手腕", else "未指定".
QString hc32TargetName(int index);
// The board index of a pass-through mode: mode - 9 for 10..15, else 0.
int targetIndexForMode(int passthroughMode);
// The board name of a pass-through mode ("主控板" for anything but 10..15).
QString targetNameForMode(int passthroughMode);

// Notes of the record list that are not record rows.
QString recordTooShortNote(int size);       // "其他|提示|参数记录长度异常 %1"
extern const QString kRecordTimeoutNote;     // "其他|提示|参数记录读取超时"
extern const QString kRecordMissingNote;     // "其他|提示|参数记录未返回"
extern const QString kMainRecordTimeoutNote; // "主控板记录读取超时"

// Record offsets the read-back check and the page use directly.
constexpr int kRecordDeviceOffset = 40;
constexpr int kRecordPartNumberOffset = 54;
constexpr int kRecordCalibFlagOffset = 74;
constexpr int kRecordFileNameOffset = 155;
constexpr int kRecordHandOffset = 205;

// What one decoded record gives the page.
struct RecordView
{
    QStringList rows;       // "group|label|value", in the record's order
    QString fileName;       // file name of the stored body, empty when none
    QString operatorName;   // board name of the device byte
    QString pnText;         // part number, "-" when empty
    QString handText;       // "右手"/"左手" with the hand shown, else empty
};

// Decodes a record of at least 264 bytes (false for a shorter one). The main
// layout shows the main board's fields; showHand adds the hand row and text
// (the service is on the main board).
bool decodeRecord(const QByteArray &record, bool mainLayout, bool showHand, RecordView *view);

// Fields the read-back check compares: the calibration flag and the file
// name (Latin-1, cut at the first zero byte, trimmed). Records shorter than
// 264 bytes give 0 and an empty name.
quint8 recordCalibFlag(const QByteArray &record);
QString recordFileName(const QByteArray &record);

} // namespace Hc32Param
