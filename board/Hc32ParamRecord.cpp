/*
 * Turns a 264-byte HC32 parameter record into "group|label|value" rows for display, and gives
 * names for targets and passthrough modes. decodeRecord checks the size, then reads fields at
 * fixed offsets through RecordReader, which returns 0 or empty text for any read past the end. The
 * mainLayout flag chooses between the main-board version fields and the module fields. showHand
 * adds the hand row only on the main layout. The note strings use the same three-part row format.
 */
#include "board/Hc32ParamRecord.h"

#include "board/Hc32ParamProtocol.h"
#include "link/DeviceVersion.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>

namespace Hc32Param {

namespace {

// Field offsets of the record (little-endian).
constexpr int kStorageVersion = 6;   // u16, main board
constexpr int kSoftwareVersion = 10; // u32, main board
constexpr int kMainHardware = 14;    // u32, main board
constexpr int kBoardVersion = 18;    // u16, main board
constexpr int kWriteCount = 32;      // u32, main board
constexpr int kLogicalPosition = 41; // u8
constexpr int kChipSerial = 42;      // 3 x u32
constexpr int kStateCode = 70;       // u32
constexpr int kCalibTime = 75;       // u64 ms since the epoch
constexpr int kImportTime = 83;      // u64 ms since the epoch
constexpr int kCalibError = 91;      // 3 x f32
constexpr int kRetestError = 103;    // 3 x f32
constexpr int kImuRange = 115;       // 3 x u16
constexpr int kZeroBias = 121;       // 3 x f32
constexpr int kScale = 133;          // 3 x f32
constexpr int kParamVersion = 145;   // u32
constexpr int kModuleHardware = 149; // u16, modules
constexpr int kCalibSoftware = 151;  // u32
constexpr int kFileNameSize = 50;
constexpr int kPartNumberSize = 16;

class RecordReader
{
public:
    // The reader holds a reference, not a copy, so it must not outlive the array it was built on.
    // Here each reader lives within a single call.
    explicit RecordReader(const QByteArray &bytes)
        : m_bytes(bytes)
    {
    }
    // Every numeric read goes through this check, so an out-of-range field reads as 0.
    bool has(int offset, int size) const { return offset >= 0 && offset + size <= m_bytes.size(); }
    quint8 u8(int offset) const { return has(offset, 1) ? quint8(m_bytes.at(offset)) : 0; }
    quint16 u16(int offset) const
    {
        // qFromLittleEndian reads through a byte pointer, so unaligned offsets such as 75 work.
        return has(offset, 2) ? qFromLittleEndian<quint16>(m_bytes.constData() + offset) : 0;
    }
    quint32 u32(int offset) const
    {
        return has(offset, 4) ? qFromLittleEndian<quint32>(m_bytes.constData() + offset) : 0;
    }
    quint64 u64(int offset) const
    {
        return has(offset, 8) ? qFromLittleEndian<quint64>(m_bytes.constData() + offset) : 0;
    }
    float f32(int offset) const
    {
        // The raw little-endian bits are copied into a float. memcpy reinterprets them without a
        // pointer cast between unrelated types.
        const quint32 raw = u32(offset);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    // Latin-1 text cut at the first zero byte, trimmed.
    QString text(int offset, int size) const
    {
        // mid clamps to the array, so a field past the end gives empty text.
        QByteArray field = m_bytes.mid(offset, size);
        const int end = field.indexOf('\0');
        if (end >= 0)
            field.truncate(end);
        return QString::fromLatin1(field).trimmed();
    }

private:
    const QByteArray &m_bytes;
};

QString row(const QString &group, const QString &label, const QString &value)
{
    return QStringLiteral("%1|%2|%3").arg(group, label, value);
}

QString timeText(quint64 ms)
{
    // A zero time means unset and shows as "-". Any other value shows in local time, to the
    // second.
    if (ms == 0)
        return QStringLiteral("-");
    return QDateTime::fromMSecsSinceEpoch(qint64(ms)).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString floatTriple(const RecordReader &r, int offset)
{
    // Numbers use six significant digits in the shortest form. For example, 0.000123456789 shows
    // as 0.000123457 and 2.5 as 2.5.
    auto number = [](float v) { return QString::number(double(v), 'g', 6); };
    return QStringLiteral("%1, %2, %3").arg(number(r.f32(offset)), number(r.f32(offset + 4)), number(r.f32(offset + 8)));
}

QString chipSerialText(const RecordReader &r)
{
    return VelmarixDevice::chipSerialText({r.u32(kChipSerial), r.u32(kChipSerial + 4), r.u32(kChipSerial + 8)});
}

QString handText(quint8 hand)
{
    // Only 1 is the right hand; 0 and every other value show as the left hand.
    return hand == 1 ? QStringLiteral("右手") : QStringLiteral("左手");
}

} // namespace

QString hc32TargetName(int index)
{
    static const char *const names[] = {"主控板", "大拇指", "食指", "中指", "无名指", "小拇指", "手腕"};
    // Index 0 is the main board, 1..5 are thumb to little finger and 6 is the wrist. Any other
    // index gives the unspecified text.
    if (index < 0 || index > 6)
        return QStringLiteral("未指定");
    return QString::fromUtf8(names[index]);
}

int targetIndexForMode(int passthroughMode)
{
    // Passthrough modes 10..15 select modules 1..6; for example, mode 12 gives 3, the middle
    // finger. Every other mode, including 0, maps to index 0, the main board.
    return passthroughMode >= 10 && passthroughMode <= 15 ? passthroughMode - 9 : 0;
}

QString targetNameForMode(int passthroughMode)
{
    return hc32TargetName(targetIndexForMode(passthroughMode));
}

QString recordTooShortNote(int size)
{
    return QStringLiteral("其他|提示|参数记录长度异常 %1").arg(size);
}

const QString kRecordTimeoutNote = QStringLiteral("其他|提示|参数记录读取超时");
const QString kRecordMissingNote = QStringLiteral("其他|提示|参数记录未返回");
const QString kMainRecordTimeoutNote = QStringLiteral("主控板记录读取超时");

bool decodeRecord(const QByteArray &record, bool mainLayout, bool showHand, RecordView *view)
{
    // The size is checked before the view, so a null view makes this a pure length check.
    if (record.size() < kRecordSize)
        return false;
    if (!view)
        return true;
    const RecordReader r(record);
    const QString identity = QStringLiteral("身份");
    const QString versions = QStringLiteral("版本");
    const QString state = QStringLiteral("状态");
    const QString accuracy = QStringLiteral("精度");
    const QString imu = QStringLiteral("IMU");
    // The hand row needs both flags, so showHand alone adds nothing to a module record.
    const bool withHand = mainLayout && showHand;
    const quint8 position = r.u8(kLogicalPosition);
    const QString fileName = r.text(kRecordFileNameOffset, kFileNameSize);

    QStringList rows;
    rows << row(identity, QStringLiteral("设备"), hc32TargetName(r.u8(kRecordDeviceOffset)));
    if (withHand)
        rows << row(identity, QStringLiteral("手型"), handText(r.u8(kRecordHandOffset)));
    // Shows the raw byte and its name, for example "2 (食指)". Values outside 0..6 get the
    // unspecified name.
    rows << row(identity, QStringLiteral("逻辑位置"),
                QStringLiteral("%1 (%2)").arg(QString::number(position), hc32TargetName(position)));
    rows << row(identity, QStringLiteral("芯片SN"), chipSerialText(r));
    // The main layout reads the hardware version as a u32 at 14 and adds the storage, software and
    // board versions and the write count. Modules read a u16 hardware version at 149.
    if (mainLayout) {
        rows << row(versions, QStringLiteral("存储版本"), QString::number(r.u16(kStorageVersion)));
        rows << row(versions, QStringLiteral("软件版本"), QString::number(r.u32(kSoftwareVersion)));
        rows << row(versions, QStringLiteral("硬件版本"), QString::number(r.u32(kMainHardware)));
        rows << row(versions, QStringLiteral("板级版本"), QString::number(r.u16(kBoardVersion)));
        rows << row(versions, QStringLiteral("参数版本"), QString::number(r.u32(kParamVersion)));
        rows << row(versions, QStringLiteral("标定时软件版本"), QString::number(r.u32(kCalibSoftware)));
        rows << row(state, QStringLiteral("写入次数"), QString::number(r.u32(kWriteCount)));
    } else {
        rows << row(versions, QStringLiteral("参数版本"), QString::number(r.u32(kParamVersion)));
        rows << row(versions, QStringLiteral("硬件版本"), QString::number(r.u16(kModuleHardware)));
        rows << row(versions, QStringLiteral("标定时软件版本"), QString::number(r.u32(kCalibSoftware)));
    }
    rows << row(state, QStringLiteral("状态码"), VelmarixDevice::faultCodeText(r.u32(kStateCode)));
    // Any nonzero flag byte counts as calibrated.
    rows << row(state, QStringLiteral("标定状态"),
                r.u8(kRecordCalibFlagOffset) != 0 ? QStringLiteral("有标定") : QStringLiteral("无标定"));
    rows << row(state, QStringLiteral("标定时间"), timeText(r.u64(kCalibTime)));
    rows << row(state, QStringLiteral("导入时间"), timeText(r.u64(kImportTime)));
    rows << row(state, QStringLiteral("文件名"), fileName.isEmpty() ? QStringLiteral("-") : fileName);
    rows << row(accuracy, QStringLiteral("标定误差"), floatTriple(r, kCalibError));
    rows << row(accuracy, QStringLiteral("复测误差"), floatTriple(r, kRetestError));
    // The range is three u16 values at 115, 117 and 119.
    rows << row(imu, QStringLiteral("量程"),
                QStringLiteral("%1, %2, %3")
                    .arg(QString::number(r.u16(kImuRange)), QString::number(r.u16(kImuRange + 2)),
                         QString::number(r.u16(kImuRange + 4))));
    rows << row(imu, QStringLiteral("零偏"), floatTriple(r, kZeroBias));
    rows << row(imu, QStringLiteral("刻度"), floatTriple(r, kScale));

    const QString pn = r.text(kRecordPartNumberOffset, kPartNumberSize);
    view->rows = rows;
    view->fileName = fileName;
    view->operatorName = hc32TargetName(r.u8(kRecordDeviceOffset));
    // An empty part number shows as "-", but view->fileName keeps the empty string while only its
    // row shows "-".
    view->pnText = pn.isEmpty() ? QStringLiteral("-") : pn;
    // This stays empty whenever the hand row was left out.
    view->handText = withHand ? handText(r.u8(kRecordHandOffset)) : QString();
    return true;
}

quint8 recordCalibFlag(const QByteArray &record)
{
    // A record shorter than 264 bytes reads as 0, the same value an uncalibrated record has.
    return record.size() < kRecordSize ? 0 : quint8(record.at(kRecordCalibFlagOffset));
}

QString recordFileName(const QByteArray &record)
{
    // A short record returns an empty string, the same result as a record with no name.
    return record.size() < kRecordSize ? QString() : RecordReader(record).text(kRecordFileNameOffset, kFileNameSize);
}

} // namespace Hc32Param
