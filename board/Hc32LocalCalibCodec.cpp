/*
 * Builds and fills the table of the local-calibration export, one row per name in exportItemNames.
 * initialRows makes the blank table, and applyVersionReport fills the module rows, the main-board
 * row and the joint row from a device version report. decodeExportReply checks an export reply's
 * header, channel, length and CRC before it takes the data. rowText flattens a row into the
 * pipe-joined text the page shows. The remaining helpers map channels to message types and file
 * names, and serials to text.
 */
#include "board/Hc32LocalCalibCodec.h"

#include "board/Hc32BatchParamCodec.h"
#include "board/Hc32ParamProtocol.h"
#include "foundation/OutsideFileName.h"
#include "link/Crc32.h"

#include <QtEndian>

namespace LocalCalib {

namespace {


// The state texts that applyBoardRow and applyVersionReport put into a row.
const QString kImportedYes = QStringLiteral("已导入4A0");
const QString kImportedNo = QStringLiteral("未导入4A0");
const QString kPending = QStringLiteral("待导出");
const QString kSkipped = QStringLiteral("跳过");

// The caller keeps offset + 2 within bytes; nothing here checks it.
quint16 u16At(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

quint32 u32At(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

// A Latin-1 text field cut at its first zero byte, trimmed.
QString latin1Field(const QByteArray &bytes, int offset, int size)
{
    // mid clips at the end of bytes, so a short payload gives a shorter field rather than a
    // failure.
    QByteArray field = bytes.mid(offset, size);
    const int end = field.indexOf('\0');
    if (end >= 0)
        field.truncate(end);
    return QString::fromLatin1(field).trimmed();
}

// A board row (module or main board) from its serial and calibration flag.
void applyBoardRow(LocalCalibNodeRow &row, const VelmarixDevice::ChipSerial &serial, quint8 flag,
                   const QString &offlineDetail)
{
    row.serial = chipSerialText(serial);
    // A row counts as online only when chipSerialText gave a serial. Its calibration flag alone
    // decides whether it can be exported.
    row.online = !row.serial.isEmpty();
    row.exportable = flag != 0;
    row.importedState = row.exportable ? kImportedYes : kImportedNo;
    row.exportState = row.exportable ? kPending : kSkipped;
    row.detail = row.online ? QString() : offlineDetail;
}

} // namespace

const QString kJointDefaultFileName = QStringLiteral("joint_calib.param");

const QStringList &exportItemNames()
{
    static const QStringList names{QStringLiteral("大拇指"), QStringLiteral("食指"),   QStringLiteral("中指"),
                                   QStringLiteral("无名指"), QStringLiteral("小拇指"), QStringLiteral("手腕"),
                                   QStringLiteral("4A0参数导出"), QStringLiteral("联合参数")};
    return names;
}

QString moduleDefaultFileName(int channel)
{
    // A channel outside the names gives an empty name. Example: channel 1 gives
    // "食指_local_calib.param".
    return QStringLiteral("%1_local_calib.param").arg(exportItemNames().value(channel));
}

QString exportFileName(const QString &deviceName, const QString &defaultName)
{
    const QString cleaned = safeFileName(deviceName);
    // When the device name cleans to nothing, the default name is used instead.
    return cleaned.isEmpty() ? safeFileName(defaultName) : cleaned;
}

quint16 exportMessageType(int channel)
{
    // Module channels map to consecutive message types from ModuleExportFirst. Any channel that is
    // neither a module nor the joint channel gives 0.
    if (channel >= 0 && channel < kModuleCount)
        return quint16(Hc32Param::ModuleExportFirst + channel);
    if (channel == kJointChannel)
        return Hc32Param::JointExport;
    return 0;
}

QString mainRecordFileName(const QByteArray &payload)
{
    // A payload too short to hold the whole name field gives no name.
    if (payload.size() < kRecordNameOffset + kRecordNameSize)
        return QString();
    return latin1Field(payload, kRecordNameOffset, kRecordNameSize);
}

QString statusCodeText(quint16 code)
{
    switch (code) {
    case ExportOk:
        return QStringLiteral("OK");
    case ExportEmpty:
        return QStringLiteral("EMPTY，本地无有效标定参数");
    case ExportRecordCrcError:
        return QStringLiteral("RECORD_CRC_ERR，记录头CRC错误");
    case ExportDataCrcError:
        return QStringLiteral("DATA_CRC_ERR，参数正文CRC错误");
    case ExportLengthError:
        return QStringLiteral("LEN_ERR，参数长度异常");
    case ExportMagicError:
        return QStringLiteral("MAGIC_ERR，记录头格式异常");
    case ExportParamError:
        return QStringLiteral("PARAM_ERR，命令或参数非法");
    case ExportFlashError:
        return QStringLiteral("FLASH_ERR，Flash读取失败");
    case ExportBusy:
        return QStringLiteral("BUSY，设备忙");
    default:
        // An unlisted code is shown by number. Example: 42 gives "未知状态42".
        return QStringLiteral("未知状态%1").arg(code);
    }
}

ReplyCheck decodeExportReply(quint16 messageType, const QByteArray &payload, int channel,
                             LocalCalibExportReply *reply)
{
    LocalCalibExportReply r;
    r.messageType = messageType;
    // A payload shorter than the header still fills reply, with only its message type set.
    if (payload.size() < kExportHeaderSize) {
        if (reply)
            *reply = r;
        return ReplyCheck::Invalid;
    }
    r.statusCode = u16At(payload, 0);
    r.field2 = u16At(payload, 2);
    r.channel = quint8(payload.at(4));
    r.headerLength = u16At(payload, 6);
    r.dataLength = u32At(payload, 8);
    r.dataCrc = u32At(payload, 12);
    r.capacity = u32At(payload, 16);
    r.fileName = latin1Field(payload, kExportNameOffset, kExportNameSize);

    ReplyCheck check = ReplyCheck::Ok;
    // Header length and channel must match before the status is looked at. A non-OK status with a
    // valid header returns Ok, so the caller must read statusCode.
    if (r.headerLength != kExportHeaderSize || r.channel != channel) {
        check = ReplyCheck::Invalid;
    } else if (r.statusCode == ExportOk) {
        // Data must be 1 to capacity bytes long, and the payload exactly header plus data. The
        // qint64 sum cannot overflow for a 32-bit dataLength.
        if (r.dataLength < 1 || r.dataLength > r.capacity
            || qint64(payload.size()) != qint64(kExportHeaderSize) + r.dataLength) {
            check = ReplyCheck::Invalid;
        } else {
            r.data = payload.mid(kExportHeaderSize);
            // The CRC is seeded with 1. A mismatch still leaves the data in reply.
            if (crc32Update(1, r.data) != r.dataCrc)
                check = ReplyCheck::CrcMismatch;
        }
    }
    // reply is filled even when the check fails, so the caller can report the decoded fields.
    if (reply)
        *reply = r;
    return check;
}

Aa55FrameReader replyFrames(int payloadBound)
{
    return Aa55FrameReader(Aa55FrameReader::Limits{0, payloadBound, 1, false});
}

bool takeReplyFrame(Aa55FrameReader &frames, quint16 expectedType, QByteArray *payload)
{
    Aa55Frame frame;
    // Frames of any other type are consumed and dropped. The result is false once the reader holds
    // no more frames.
    while (frames.next(&frame)) {
        if (frame.command != expectedType)
            continue;
        if (payload)
            *payload = frame.payload;
        return true;
    }
    return false;
}

QString chipSerialText(const VelmarixDevice::ChipSerial &serial)
{
    // A serial whose first three words are all zero counts as absent, which makes its row offline.
    if (serial[0] == 0 && serial[1] == 0 && serial[2] == 0)
        return QString();
    // The board's own order, as the batch import and the parameter files show it.
    return Hc32Batch::serialText(serial);
}

bool LocalCalibNodeRow::operator==(const LocalCalibNodeRow &other) const
{
    return name == other.name && serial == other.serial && fileName == other.fileName
           && importedState == other.importedState && exportState == other.exportState && detail == other.detail
           && online == other.online && exportable == other.exportable;
}

QList<LocalCalibNodeRow> initialRows()
{
    QList<LocalCalibNodeRow> rows;
    for (const QString &name : exportItemNames()) {
        LocalCalibNodeRow row;
        row.name = name;
        row.importedState = QStringLiteral("未查询");
        row.exportState = kPending;
        rows << row;
    }
    return rows;
}

void applyVersionReport(QList<LocalCalibNodeRow> &rows, const VelmarixDevice::DeviceVersionInfo &report)
{
    // A table of the wrong size is rebuilt first, so the indexing below stays in range.
    if (rows.size() != kItemCount)
        rows = initialRows();
    for (int i = 0; i < kModuleCount; ++i)
        applyBoardRow(rows[i], report.chipSerials[size_t(i)], report.calibrated[size_t(i)],
                      QStringLiteral("模块未在线"));
    // The main board takes its serial from mainChipSerial but its flag from calibrated at the
    // main-board row's index.
    applyBoardRow(rows[kMainBoardRow], report.mainChipSerial, report.calibrated[size_t(kMainBoardRow)],
                  QStringLiteral("主控未返回SN"));

    LocalCalibNodeRow &joint = rows[kJointRow];
    // The joint row is always online with serial "-". The version report's extended flag alone
    // decides whether it exports.
    joint.serial = QStringLiteral("-");
    joint.online = true;
    joint.exportable = report.extendedFlag != 0;
    joint.importedState = joint.exportable ? QStringLiteral("有联合参数") : QStringLiteral("无联合参数");
    joint.exportState = joint.exportable ? kPending : kSkipped;
    joint.detail = joint.exportable ? QString() : QStringLiteral("VERSION未标记联合参数");
}

QString rowText(const LocalCalibNodeRow &row)
{
    const QString dash = QStringLiteral("-");
    // Six fields joined by '|'. Example: an offline finger gives "食指|-|未导入4A0|-|跳过|模块未在线".
    return QStringList{row.name,
                       row.online ? row.serial : dash,
                       row.importedState,
                       row.fileName.isEmpty() ? dash : row.fileName,
                       row.exportState,
                       row.detail}
        .join(QLatin1Char('|'));
}

} // namespace LocalCalib
