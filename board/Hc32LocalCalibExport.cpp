// The two exports of the local calibration export service: every record the
// main board reports (exportAll), and the joint calibration record alone
// (exportOther). Both run in the service's thread from start to end; their
// waits let the event loop run, user input excluded.

#include "board/Hc32LocalCalibExportService.h"

#include "board/Hc32LocalCalibLink.h"
#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamLink.h"
#include "board/Hc32ParamProtocol.h"
#include "link/Crc32.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

using namespace LocalCalib;

namespace {

// Times in milliseconds.
constexpr unsigned long kRowPauseMs = 40;    // before each row, after the event slice
// A channel is asked at most three times; the loop stops early once an answer comes or the glove
// is gone.
constexpr int kExportAttempts = 3;           // module and joint exchanges
constexpr int kExportReplyTimeoutMs = 12000;
// This pause also follows the last failed attempt. A channel that never answers holds its row for
// about three 12000 ms waits plus three 80 ms pauses.
constexpr unsigned long kRetryPauseMs = 80;  // after each failed attempt, the last one too
constexpr int kMainInfoTimeoutMs = 3000;
constexpr int kMainRecordTimeoutMs = 2500;
constexpr int kMainChunkTimeoutMs = 8000;

// These three texts go into a row's exportState. Rows not yet reached keep the "待导出" they had.
const QString kSucceeded = QStringLiteral("成功");
const QString kFailed = QStringLiteral("失败");
const QString kSkipped = QStringLiteral("跳过");

// Why a row that the main board does not report is skipped.
QString skippedDetail(int row)
{
    // Row 6 is the main board's parameter body and row 7 the joint record. Every other row is a
    // module.
    if (row == kMainBoardRow)
        return QStringLiteral("4A0主控无有效标定参数");
    if (row == kJointRow)
        return QStringLiteral("4A0本地无联合参数");
    return QStringLiteral("4A0本地无有效标定参数");
}

} // namespace

// Both exports need a connection, a port name and a folder. On failure only the status text
// changes and no port is touched.
bool Hc32LocalCalibExportService::checkExportRequest()
{
    if (!m_connected || m_portName.isEmpty()) {
        setStatusText(QStringLiteral("请先连接4A0"));
        return false;
    }
    if (m_exportFolder.isEmpty()) {
        setStatusText(QStringLiteral("请选择导出文件夹"));
        return false;
    }
    return true;
}

// Every export starts a fresh GloveGone watch on the port. An open port is reused after its input
// is cleared. A closed one is opened again, which waits out any settle time left from an earlier
// close. The data stream is stopped before any request is sent.
bool Hc32LocalCalibExportService::beginExport(const QString &purpose)
{
    m_glove = GloveGone::Watch(m_portName);
    if (m_port.isOpen()) {
        m_port.clear(QSerialPort::Input);
    } else if (!openPort(purpose)) {
        // The log says why; the status stays, unless the glove has gone.
        if (m_glove.gone())
            loseGlove();
        return false;
    }
    stopDataStream();
    // If the folder cannot be written, the port is closed again at once. That close also starts
    // the port's settle time.
    if (!prepareFolder()) {
        setStatusText(QStringLiteral("导出文件夹不可写"));
        // Nothing will be exported: the port and its lease go back now.
        closePort();
        return false;
    }
    return true;
}

bool Hc32LocalCalibExportService::prepareFolder()
{
    // mkpath also succeeds when the folder already exists. Only isDir and isWritable decide
    // whether files can go there.
    if (!QDir().mkpath(m_exportFolder))
        return false;
    const QFileInfo folder(m_exportFolder);
    return folder.isDir() && folder.isWritable();
}

// Changes one row's state and detail, then refreshes only that row's text.
void Hc32LocalCalibExportService::markRow(int index, const QString &exportState, const QString &detail)
{
    m_rows[index].exportState = exportState;
    m_rows[index].detail = detail;
    updateNodeRow(index);
}

bool Hc32LocalCalibExportService::exportAll()
{
    if (!checkExportRequest() || !beginExport(QStringLiteral("导出参数")))
        return false;

    setRunning(true);
    setProgress(0);
    // Judged against every row the main board reports, online or not: each
    // of them is exported, and each should give a file.
    int expected = 0;
    // Only rows the last version report marked exportable are counted. With none, the export fails
    // below even though every row is marked skipped.
    for (const LocalCalibNodeRow &row : std::as_const(m_rows))
        expected += row.exportable ? 1 : 0;
    int successes = 0;
    m_writtenNames.clear();

    // When the glove goes, the loop stops before the next row. Rows not yet reached keep their
    // earlier state.
    for (int i = 0; i < kItemCount && !gloveGone(); ++i) {
        Hc32ParamLink::keepAlive();
        QThread::msleep(kRowPauseMs);
        if (!m_rows.at(i).exportable) {
            markRow(i, kSkipped, skippedDetail(i));
            continue;
        }
        QString path;
        QString why;
        bool saved = false;
        // The main board row is read chunk by chunk. Modules 0..5 and the joint row 7 use one
        // export exchange each.
        if (i == kMainBoardRow) {
            saved = readMainBoardParameters(&path, &why);
        } else {
            ExportReply reply;
            if (!exportChannel(i, &reply)) {
                markRow(i, kFailed, QStringLiteral("未收到合法导出回复"));
                continue;
            }
            // A reply the device answered with a non-zero status has no data. Its status text
            // becomes the row's detail.
            if (reply.statusCode != ExportOk) {
                markRow(i, kFailed, statusCodeText(reply.statusCode));
                continue;
            }
            saved = saveExportRecord(reply, &path, &why);
        }
        if (!saved) {
            markRow(i, kFailed, why.isEmpty() ? QStringLiteral("导出或保存失败") : why);
            continue;
        }
        m_rows[i].fileName = QFileInfo(path).fileName();
        ++successes;
        markRow(i, kSucceeded, path);
        // Progress moves only on a success. After row 2 it reads 3 * 100 / 8 = 37, and skipped or
        // failed rows leave it unchanged.
        setProgress(qMin(100, (i + 1) * 100 / kItemCount));
    }

    setProgress(100);
    setRunning(false);
    // This is read while the port is still open, so the holder is asked. After closePort only the
    // watch's own flag would be left.
    const bool gone = gloveGone();
    closePort();

    if (gone) {
        // The rows left keep "待导出": nothing could reach the glove.
        appendLog(QStringLiteral("导出失败：应导出%1条，实际成功%2条")
                      .arg(QString::number(expected), QString::number(successes)));
        loseGlove();
        return false;
    }
    if (expected == 0) {
        const QString text = QStringLiteral("导出失败：未读取到可导出的标定参数");
        setStatusText(text);
        appendLog(text);
        return false;
    }
    // A row refused for a duplicate file name also counts as a failure here.
    if (successes != expected) {
        const QString text = QStringLiteral("导出失败：应导出%1条，实际成功%2条")
                                 .arg(QString::number(expected), QString::number(successes));
        setStatusText(text);
        appendLog(text);
        return false;
    }
    setStatusText(QStringLiteral("导出完成，共导出%1条标定参数").arg(successes));
    appendLog(QStringLiteral("导出完成，共导出%1条").arg(successes));
    return true;
}

bool Hc32LocalCalibExportService::exportOther()
{
    if (!checkExportRequest() || !beginExport(QStringLiteral("导出联合标定参数")))
        return false;

    setRunning(true);
    setProgress(20);
    m_writtenNames.clear();
    ExportReply reply;
    // Only a well-formed reply with status ExportOk counts as received. A device status of, say,
    // ExportEmpty is reported as an export failure, not a save failure.
    const bool received = exportChannel(kJointChannel, &reply) && reply.statusCode == ExportOk;
    QString path;
    QString why;
    const bool saved = received && saveExportRecord(reply, &path, &why);
    // Progress stays at 20 unless the file was written.
    setProgress(saved ? 100 : 20);
    setRunning(false);
    // A record that was saved counts as a success, so the glove is checked only after a failure.
    const bool gone = !saved && gloveGone();
    closePort();
    if (gone) {
        appendLog(QStringLiteral("联合标定参数导出失败"));
        loseGlove();
        return false;
    }

    QString text;
    if (saved)
        text = QStringLiteral("联合标定参数导出成功：%1").arg(path);
    else if (received)
        text = QStringLiteral("联合标定参数保存失败");
    else
        text = QStringLiteral("联合标定参数导出失败");
    setStatusText(text);
    appendLog(text);
    return saved;
}

bool Hc32LocalCalibExportService::exportChannel(int channel, ExportReply *reply)
{
    // Channel 6, the main board row, has no export type, so this returns false at once.
    const quint16 type = exportMessageType(channel);
    if (type == 0)
        return false;
    QByteArray payload;
    bool answered = false;
    for (int attempt = 1; attempt <= kExportAttempts && !answered && !gloveGone(); ++attempt) {
        stopDataStream();
        answered = requestExport(type, &payload, kExportReplyTimeoutMs);
        if (!answered) {
            appendLog(QStringLiteral("导出命令重试：%1，第%2次").arg(QString::number(type), QString::number(attempt)));
            QThread::msleep(kRetryPauseMs);
        }
    }
    if (!answered)
        return false;
    // An Invalid reply is not retried and writes no log line. It only makes the row fail.
    switch (decodeExportReply(type, payload, channel, reply)) {
    case ReplyCheck::Ok:
        return true;
    case ReplyCheck::CrcMismatch:
        appendLog(QStringLiteral("导出校验失败：%1 CRC不一致").arg(reply->fileName));
        return false;
    case ReplyCheck::Invalid:
        break;
    }
    return false;
}

bool Hc32LocalCalibExportService::requestExport(quint16 messageType, QByteArray *payload, int timeoutMs)
{
    // A port closed by an earlier send timeout is reopened here. That reopen pays any settle time
    // left.
    if (gloveGone() || (!m_port.isOpen() && !openPort(QStringLiteral("导出参数"))))
        return false;
    m_port.clear(QSerialPort::Input);
    if (!writeWhole(&m_port, Hc32Param::buildFrame(messageType, QByteArray(), Hc32Param::Marker::Target))) {
        appendLog(QStringLiteral("导出命令发送超时"));
        // After a write timeout the port is closed. The next attempt reopens it rather than
        // writing behind bytes still queued.
        closePort();
        return false;
    }
    // The wait accepts payloads up to the header plus the largest module record, and gives up
    // early once the glove has gone.
    if (!waitForReply(&m_port, messageType, kExportPayloadBound, timeoutMs, payload, [this] { return gloveGone(); })) {
        if (!gloveGone())
            appendLog(QStringLiteral("等待导出回复超时：%1").arg(messageType));
        return false;
    }
    return true;
}

bool Hc32LocalCalibExportService::sendMainRequest(quint16 type, const QByteArray &payload)
{
    return writeWhole(&m_port, Hc32Param::buildFrame(type, payload, Hc32Param::Marker::MainBoard));
}

// The info answer is read first, then the record's file name, then the body in chunks, and each
// chunk is checked on its own. A failure at any step logs why and leaves why empty, so the row
// gets the generic failure text.
bool Hc32LocalCalibExportService::readMainBoardParameters(QString *path, QString *why)
{
    QByteArray answer;
    if (!sendMainRequest(Hc32Param::MainInfo)
        || !waitForReply(&m_port, Hc32Param::MainInfo, kMainInfoPayloadBound, kMainInfoTimeoutMs, &answer,
                         [this] { return gloveGone(); })
        || answer.size() < Hc32Param::kMainInfoMinPayload) {
        appendLog(QStringLiteral("4A0主控参数信息读取超时"));
        return false;
    }
    Hc32Param::MainParamInfo info;
    Hc32Param::decodeMainParamInfo(answer, &info);
    // Only the low four bits of the status field are compared with StatusValid.
    const int status = info.status & 0x0F;
    // A length of 0, one above the reported capacity, or one above kMainBodyMax is refused before
    // anything is allocated.
    if (status != Hc32Param::StatusValid || info.length == 0 || info.length > info.capacity
        || info.length > quint32(Hc32Param::kMainBodyMax)) {
        appendLog(QStringLiteral("4A0主控无有效标定参数，状态%1，长度%2")
                      .arg(QString::number(status), QString::number(info.length)));
        return false;
    }
    // If the record read fails, the name is empty and exportFileName falls back to
    // kMainBoardExportName.
    const QString deviceName = readMainRecordFileName();

    QByteArray body(int(info.length), '\0');
    for (quint32 offset = 0; offset < info.length; offset += Hc32Param::kMaxChunk) {
        // Each request asks for kMaxChunk bytes, and the last one asks for the remainder. Offsets
        // step by kMaxChunk until they reach info.length.
        const auto chunk = quint16(qMin<quint32>(Hc32Param::kMaxChunk, info.length - offset));
        if (!sendMainRequest(Hc32Param::MainExportChunk, Hc32Param::exportChunkRequest(offset, chunk))) {
            appendLog(QStringLiteral("4A0主控分块读取发送失败，offset=%1").arg(offset));
            return false;
        }
        if (!waitForReply(&m_port, Hc32Param::MainExportChunk, kMainChunkPayloadBound, kMainChunkTimeoutMs,
                          &answer, [this] { return gloveGone(); })) {
            appendLog(QStringLiteral("4A0主控分块读取超时，offset=%1").arg(offset));
            return false;
        }
        QByteArray data;
        if (Hc32Param::checkMainChunk(answer, offset, chunk, info.length, info.crc, &data)
            != Hc32Param::ChunkCheck::Ok) {
            appendLog(QStringLiteral("4A0主控分块回复异常，offset=%1").arg(offset));
            return false;
        }
        // Each checked chunk is placed at its own offset in the zero-filled body.
        body.replace(int(offset), data.size(), data);
    }
    // Beyond the per-chunk checks, the whole body must match the info's CRC-32, with the CRC
    // started from 1.
    if (crc32Update(1, body) != info.crc) {
        appendLog(QStringLiteral("4A0主控参数正文CRC不一致"));
        return false;
    }
    return writeRecordFile(kMainBoardRow, exportFileName(deviceName, Hc32Param::kMainBoardExportName), body, path,
                           why);
}

// Returns an empty name on a send failure or timeout. That is not an error, because the default
// name is used instead.
QString Hc32LocalCalibExportService::readMainRecordFileName()
{
    QByteArray answer;
    if (!sendMainRequest(Hc32Param::MainRecord)
        || !waitForReply(&m_port, Hc32Param::MainRecord, kMainRecordPayloadBound, kMainRecordTimeoutMs, &answer,
                         [this] { return gloveGone(); }))
        return QString();
    return mainRecordFileName(answer);
}

bool Hc32LocalCalibExportService::saveExportRecord(const ExportReply &reply, QString *path, QString *why)
{
    // The joint record's default is the fixed joint name. A module's default is built from its
    // item name.
    const QString defaultName =
        reply.channel == kJointChannel ? kJointDefaultFileName : moduleDefaultFileName(reply.channel);
    return writeRecordFile(reply.channel, exportFileName(reply.fileName, defaultName), reply.data, path, why);
}

bool Hc32LocalCalibExportService::writeRecordFile(int row, const QString &fileName, const QByteArray &data,
                                                  QString *path, QString *why)
{
    // Two records the glove keeps under one name (or names one once made
    // safe, or equal but for letter case) would be one file: the later one
    // is not written over the earlier, and its row says why.
    const QString key = fileName.toCaseFolded();
    const auto earlier = m_writtenNames.constFind(key);
    if (earlier != m_writtenNames.cend()) {
        const QString item = exportItemNames().value(row);
        const QString earlierItem = exportItemNames().value(earlier.value());
        *why = QStringLiteral("文件名与%1重复：%2").arg(earlierItem, fileName);
        appendLog(QStringLiteral("%1未写入：文件名与%2重复：%3").arg(item, earlierItem, fileName));
        return false;
    }
    // The name is joined to the folder and made absolute. This is the path that becomes the row's
    // detail.
    const QString target = QFileInfo(QDir(m_exportFolder).filePath(fileName)).absoluteFilePath();
    // A failed save leaves why empty, so the caller shows its generic failure text.
    if (!Hc32Param::saveParamFile(target, data, nullptr))
        return false;
    // A name is recorded only after its file was written, so a failed write does not block a later
    // row with the same name.
    m_writtenNames.insert(key, row);
    *path = target;
    return true;
}
