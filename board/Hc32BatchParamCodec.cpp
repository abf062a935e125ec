/*
 * Pure helpers behind the batch import, with no state of their own beyond the file-local
 * constants. They build the seven-row device table, fill it from the main board's version answer,
 * scan a folder for parameter files and pair each online row with a file by a prefix-and-serial
 * key. rowsFromVersion sets the prefix and sn that matchRows later looks up, and rowText renders
 * each row. RefreshTotals is fed one local-flash acknowledgement at a time and is then read by the
 * failure and success texts. The joint-calibration functions build request payloads and check the
 * board's answers.
 */
#include "board/Hc32BatchParamCodec.h"

#include "board/DeviceInfoRecords.h"
#include "board/Hc32ParamProtocol.h"
#include "link/Crc32.h"
#include "link/DeviceVersion.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

namespace {

// Row n below the main-board row gets pass-through mode n + 10, so row 0 gets 10 and row 5 gets
// 15.
constexpr int kFirstModuleMode = 10;
// Every mask the refresh code keeps or names is cut down to these channel bits first, so higher
// bits of an acknowledgement never reach the totals.
constexpr quint32 kChannelBits = Hc32Param::FlashRefreshAck::kModuleBits;

const QString kDash = QStringLiteral("-");

} // namespace

bool Hc32BatchDeviceRow::operator==(const Hc32BatchDeviceRow &other) const
{
    return name == other.name && passthroughMode == other.passthroughMode && index == other.index
           && prefix == other.prefix && sn == other.sn && filePath == other.filePath && fileName == other.fileName
           && status == other.status && detail == other.detail && online == other.online;
}

namespace Hc32Batch {

// A module index takes the module name, the main-board row its fixed name, and any other index,
// such as 9, a generic name with the number.
QString deviceName(int index)
{
    if (index >= 0 && index < DeviceInfo::kModuleCount)
        return DeviceInfo::moduleName(index);
    if (index == kMainBoardRow)
        return QStringLiteral("4A0主控");
    return QStringLiteral("设备%1").arg(index);
}

Hc32BatchDeviceRow initialRow(int index)
{
    Hc32BatchDeviceRow row;
    row.name = deviceName(index);
    row.index = index;
    // Only rows below the main-board row get a mode; the main board and any larger index get 0.
    row.passthroughMode = index < kMainBoardRow ? index + kFirstModuleMode : 0;
    // The prefix is half of the match key, so it has to agree with the TX/RX prefix that
    // scanParamFolder reads from file names.
    row.prefix = index < kMainBoardRow ? QStringLiteral("RX") : QStringLiteral("TX");
    row.status = QStringLiteral("待识别");
    return row;
}

QList<Hc32BatchDeviceRow> initialRows()
{
    QList<Hc32BatchDeviceRow> rows;
    for (int index = 0; index < kDeviceRowCount; ++index)
        rows << initialRow(index);
    return rows;
}

QString rowText(const Hc32BatchDeviceRow &row)
{
    return QStringList{row.name,
                       row.prefix,
                       row.online ? row.sn : kDash,
                       row.fileName.isEmpty() ? kDash : row.fileName,
                       row.status,
                       row.detail}
        .join(QLatin1Char('|'));
}

QStringList rowTexts(const QList<Hc32BatchDeviceRow> &rows)
{
    QStringList texts;
    for (const Hc32BatchDeviceRow &row : rows)
        texts << rowText(row);
    return texts;
}

// Words that are all 0 or all 0xFFFFFFFF count as no chip; a mix such as {0, 0xFFFFFFFF, 0} or {0,
// 0, 1} counts as online.
bool serialOnline(const std::array<quint32, 3> &words)
{
    const bool allZero = words[0] == 0 && words[1] == 0 && words[2] == 0;
    const bool allOnes = words[0] == 0xFFFFFFFFu && words[1] == 0xFFFFFFFFu && words[2] == 0xFFFFFFFFu;
    return !allZero && !allOnes;
}

// Each word is zero-padded to 8 hex digits, so the text is always 24 characters: {0x1A, 0, 0xABC}
// gives "0000001A0000000000000ABC".
QString serialText(const std::array<quint32, 3> &words)
{
    QString text;
    for (quint32 word : words)
        text += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    return text.toUpper();
}

QList<Hc32BatchDeviceRow> rowsFromVersion(const VelmarixDevice::DeviceVersionInfo &version)
{
    QList<Hc32BatchDeviceRow> rows = initialRows();
    for (Hc32BatchDeviceRow &row : rows) {
        // The row index 0..6 selects the chip serial, so chipSerials is read at seven positions.
        const auto &words = version.chipSerials[size_t(row.index)];
        row.online = serialOnline(words);
        row.sn = row.online ? serialText(words) : QString();
        row.status = row.online ? QStringLiteral("待匹配") : QStringLiteral("未在线");
    }
    return rows;
}

QString normalizedSerial(const QString &serial)
{
    // Trimming, upper case and removing the separators makes "ab-cd_ef 12" and "ABCDEF12" give the
    // same key text.
    QString text = serial.trimmed().toUpper();
    text.remove(QLatin1Char('-'));
    text.remove(QLatin1Char('_'));
    text.remove(QLatin1Char(' '));
    return text;
}

QString matchKey(const QString &prefix, const QString &serial)
{
    // Prefix " rx" with serial "0a-0b" gives "RX_0A0B"; the folder scan and matchRows both build
    // keys here, so file names and row serials are normalised alike.
    return QStringLiteral("%1_%2").arg(prefix.trimmed().toUpper(), normalizedSerial(serial));
}

FolderScan scanParamFolder(const QString &folder)
{
    FolderScan scan;
    // An empty text would make QDir name the working folder: it matches nothing.
    if (folder.trimmed().isEmpty())
        return scan;
    const QDir dir(folder);
    if (!dir.exists())
        return scan;
    scan.folderExists = true;

    // Static, so the expression is compiled once. It accepts exactly 24 hex digits, the length
    // serialText produces.
    static const QRegularExpression pattern(QStringLiteral("^(TX|RX)_([0-9A-Fa-f]{24})_([0-9]+)\\.param$"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The list is sorted by name and a later file replaces an entry only on a strictly larger
    // number, so among equal numbers the first name wins.
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*.param")}, QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        const QRegularExpressionMatch match = pattern.match(file.fileName());
        if (!match.hasMatch())
            continue;
        bool numeric = false;
        const quint64 number = match.captured(3).toULongLong(&numeric, 10);
        if (!numeric)
            continue; // more digits than 64 bits hold: no ranking, no file
        // Every file that parses is counted, including those that lose to a larger number, so
        // validFiles can exceed the number of candidates.
        ++scan.validFiles;
        const QString key = matchKey(match.captured(1), match.captured(2));
        const auto known = scan.candidates.constFind(key);
        // Numbers compare as integers: for RX_<sn>_3.param and RX_<sn>_12.param, 12 wins even
        // though "12" sorts first by name.
        if (known == scan.candidates.constEnd() || number > known->number)
            scan.candidates.insert(key, ParamCandidate{file.absoluteFilePath(), file.fileName(), number});
    }
    return scan;
}

void matchRows(QList<Hc32BatchDeviceRow> &rows, const CandidateMap &candidates)
{
    for (Hc32BatchDeviceRow &row : rows) {
        // File fields are cleared before the online test, so an offline row loses any earlier
        // match while keeping its status and detail.
        row.filePath.clear();
        row.fileName.clear();
        if (!row.online)
            continue;
        const auto found = candidates.constFind(matchKey(row.prefix, row.sn));
        if (found != candidates.constEnd()) {
            row.filePath = found->filePath;
            row.fileName = found->fileName;
            row.status = QStringLiteral("已匹配");
            row.detail = row.fileName;
        } else {
            row.status = QStringLiteral("未匹配");
            row.detail = QStringLiteral("没有找到对应参数文件");
        }
    }
}

// ---- local-flash refresh ---------------------------------------------------

QString channelNames(quint32 mask)
{
    // Bits outside the channel bits are ignored; a mask with no channel bit set gives the dash.
    const QString names = DeviceInfo::joinModuleNames(mask & kChannelBits);
    return names.isEmpty() ? kDash : names;
}

QString refreshReasonText(quint32 code)
{
    switch (code) {
    case 7: return QStringLiteral("Flash读写或写后读回校验失败");
    case 3: return QStringLiteral("参数正文CRC校验失败");
    case 4: return QStringLiteral("参数长度异常");
    case 1: return QStringLiteral("模块无标定参数");
    // A code not listed here is shown with its number.
    default: return QStringLiteral("内部状态%1").arg(code);
    }
}

QString refreshStageText(quint32 stage)
{
    switch (stage) {
    case 1: return QStringLiteral("读取460参数");
    case 2: return QStringLiteral("写入4A0本地Flash");
    case 3: return QStringLiteral("保存460记录头");
    default: return QStringLiteral("未知阶段");
    }
}

bool RefreshTotals::take(const Hc32Param::FlashRefreshAck &ack)
{
    // The last-reply fields keep the raw acknowledgement; only the accumulated masks are cut to
    // channel bits.
    ++answers;
    lastReply = ack.status;
    lastDone = ack.importedMask;
    lastRemain = ack.remainingMask;
    lastDetail = ack.detail;
    doneMask |= ack.importedMask & kChannelBits;
    noCalibrationMask |= ack.detail & kChannelBits;
    // Imported and no-calibration channels both count as answered: pending 0b111 with importedMask
    // 0b001 and detail 0b010 leaves pending 0b100.
    pending &= ~(ack.importedMask & kChannelBits) & ~(ack.detail & kChannelBits);
    if (pending == 0)
        return true;
    // If pending is 0b100, status is nonzero, failedMask() gives 0b001 and remainingMask is 0b100,
    // pending falls to 0 and the call returns true.
    if (ack.status != 0 && (pending & ack.failedMask()) == 0) {
        // The board failed, but not on a channel still asked for: what it
        // reports as remaining is not coming.
        pending &= ~(ack.remainingMask & kChannelBits);
        return pending == 0;
    }
    return false;
}

int RefreshTotals::written() const
{
    // doneMask 0b111 with noCalibrationMask 0b010 counts the modules of 0b101.
    return DeviceInfo::moduleCount(doneMask & ~noCalibrationMask);
}

QString refreshFailureText(const RefreshTotals &totals, int ackTimeoutMs)
{
    // With no acknowledgement taken, the text names the channels still pending and the wait per
    // attempt.
    if (totals.answers == 0)
        return QStringLiteral("4A0本地Flash写入失败：通道 %1 超时未收到应答（已重试3次，每次等待%2ms），"
                              "这通常发生在前一路同步刚结束后设备仍忙碌时")
            .arg(channelNames(totals.pending), QString::number(ackTimeoutMs));
    // An acknowledgement carrying only the last detail word is built, so that its accessors take
    // failed channels, stage, reason, retry count and no-calibration channels from that word.
    Hc32Param::FlashRefreshAck last;
    last.detail = totals.lastDetail;
    QString text =
        QStringLiteral("4A0本地Flash写入失败：失败通道 %1，已写入 %2，未完成 %3，失败阶段：%4，原因：%5，"
                       "重试%6次，错误码%7，detail=0x%8")
            .arg(channelNames(last.failedMask()), channelNames(totals.doneMask),
                 channelNames((totals.lastRemain & kChannelBits) | totals.pending), refreshStageText(last.stage()),
                 refreshReasonText(last.internalState()), QString::number(last.retryCount()),
                 QString::number(totals.lastReply), Hc32Param::upperHex(totals.lastDetail));
    if (last.noCalibrationMask() != 0)
        text += QStringLiteral("，无标定参数：%1").arg(channelNames(last.noCalibrationMask()));
    return text;
}

QString refreshSuccessText(int written, quint32 noCalibrationMask, const QString &restartNote)
{
    // Bits of noCalibrationMask outside the channel bits are ignored; with no channel bit left,
    // the shorter text without a no-calibration list is used.
    if ((noCalibrationMask & kChannelBits) == 0)
        return QStringLiteral("4A0本地Flash写入完成，共成功导入%1条标定参数，%2")
            .arg(QString::number(written), restartNote);
    return QStringLiteral("4A0本地Flash写入完成，共成功导入%1条；%2没有标定参数，%3")
        .arg(QString::number(written), channelNames(noCalibrationMask), restartNote);
}

// ---- joint-calibration import ----------------------------------------------

bool decodeJointAck(const QByteArray &payload, JointAck *ack)
{
    // Payloads shorter than 16 bytes are refused; a null ack only checks the length. Bytes 4..7
    // are not read.
    if (payload.size() < kJointAckMinPayload)
        return false;
    if (ack) {
        ack->echoed = Hc32Param::readU16(payload, 0);
        ack->status = Hc32Param::readU16(payload, 2);
        ack->length = Hc32Param::readU32(payload, 8);
        ack->crc = Hc32Param::readU32(payload, 12);
    }
    return true;
}

QByteArray jointBeginPayload(const QByteArray &file, quint64 timeMs, const QString &fileName)
{
    // The file size is cut to 32 bits, and the CRC over the whole file starts from 1.
    return Hc32Param::mainImportHeader(quint32(file.size()), crc32Update(1, file), timeMs,
                                       Hc32Param::nameAsSent(fileName));
}

QByteArray jointDataPayload(const QByteArray &file, int offset)
{
    // The last piece can be short: a 2500-byte file at offset 2048 gives 452 bytes, and an offset
    // past the end gives an empty piece.
    return Hc32Param::dataChunk(quint32(offset), file.mid(offset, kJointChunk));
}

bool readBackHoldsFile(const QByteArray &payload, const QByteArray &file, quint32 fileCrc)
{
    // The header length is checked first, so the reads at 6, 8 and 12 stay inside the payload.
    if (payload.size() < kJointRecordHeader)
        return false;
    // The total size has to be exact: a 1000-byte file needs a 1072-byte payload, and the bytes
    // after the header have to equal the file.
    return Hc32Param::readU16(payload, 0) == 0 && Hc32Param::readU16(payload, 6) == kJointRecordHeader
           && Hc32Param::readU32(payload, 8) == quint32(file.size())
           && Hc32Param::readU32(payload, 12) == fileCrc
           && payload.size() == kJointRecordHeader + file.size() && payload.mid(kJointRecordHeader) == file;
}

} // namespace Hc32Batch
