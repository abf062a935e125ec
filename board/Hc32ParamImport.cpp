// The parameter service's import: a ".param" file written into the main board
// (once, by the fast path) or into the selected module (up to three tries),
// then checked by reading the board's information and record back.

#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamRecord.h"
#include "board/Hc32ParamService.h"
#include "link/Crc32.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

using namespace Hc32Param;

namespace {

// Times in milliseconds.
constexpr int kReadBackInfoMs = 2500;
// This bounds only the main board's record read; a module's record read back is asked by its
// target index instead.
constexpr int kReadBackRecordMs = 2500;
// Only a module import is retried; the main board gets a single write.
constexpr int kTargetImportAttempts = 3;
constexpr int kRetryPauseMs = 200;
constexpr int kImportProgressSpan = 70;

} // namespace

// The file is checked before the port, so a bad file is refused even with no port open. A blank
// path falls back to m_filePath. A request made while running returns false with no status.
bool Hc32ParamService::importParams(const QString &path)
{
    if (running())
        return false;
    const QString file = path.trimmed().isEmpty() ? m_filePath : path.trimmed();
    QByteArray body;
    QString error;
    if (!checkImportFile(file, m_mode, &body, &error)) {
        refuse(error, QStringLiteral("导入失败：%1").arg(error));
        return false;
    }
    return importCheckedBody(file, body);
}

// The path is only trimmed, for the texts. The bytes are checked again at the bound of the current
// mode, because the caller may have checked them for another board.
bool Hc32ParamService::importParamBody(const QString &path, const QByteArray &body)
{
    if (running())
        return false;
    // The caller checked the file; the same check guards the bytes again
    // (a module's bound is not the main board's).
    QString error;
    if (!checkImportBody(body, m_mode, &error)) {
        refuse(error, QStringLiteral("导入失败：%1").arg(error));
        return false;
    }
    return importCheckedBody(path.trimmed(), body);
}

bool Hc32ParamService::importCheckedBody(const QString &file, const QByteArray &body)
{
    if (!m_port.isOpen()) {
        refuse(QStringLiteral("Serial port not connected"), QStringLiteral("导入失败：串口未连接"));
        return false;
    }
    if (!portReady()) {
        refuse(statusText(), QStringLiteral("导入失败：%1").arg(QFileInfo(file).fileName()));
        return false;
    }
    return m_mode == 0 ? importMainBoard(file, body) : importTarget(file, body);
}

// Returns only the file name part, which sets the name sent to the board and the texts.
QString Hc32ParamService::beginImport(const QString &path)
{
    beginOperation();
    setProgressAlive(0);
    const QString fileName = QFileInfo(path).fileName();
    const QString starting = QStringLiteral("正在导入：%1").arg(fileName);
    setLastOperation(starting, true);
    appendLog(starting);
    return fileName;
}

// On failure the status already holds the failing step's text, unless sayIfGone replaces it, and
// the log repeats that status. The last operation names the file for a module and the name as sent
// for the main board.
bool Hc32ParamService::finishImport(bool ok, const QString &fileName, const QString &nameSent, int size)
{
    // The main board's texts begin "主控板参数", a module's "<name> 参数".
    const bool module = m_mode != 0;
    const QString board = module ? QStringLiteral("%1 参数").arg(targetNameForMode(m_mode)) : kMainBoardTexts;
    if (ok) {
        setProgressAlive(100);
        setStatusText(module ? QStringLiteral("参数导入完成：%1").arg(nameSent) : QStringLiteral("主控板参数导入完成"));
        setLastOperation(QStringLiteral("导入成功：%1").arg(nameSent), true);
        appendLog(QStringLiteral("%1导入完成并已读回校验：%2，%3 字节").arg(board, nameSent, QString::number(size)));
    } else {
        sayIfGone();
        setLastOperation(QStringLiteral("导入失败：%1").arg(module ? fileName : nameSent), false);
        appendLog(QStringLiteral("%1导入失败：%2").arg(board, statusText()));
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::importMainBoard(const QString &path, const QByteArray &body)
{
    const QString fileName = beginImport(path);
    stopDataStream();
    m_link.clearInput();

    const QByteArray sent = nameAsSent(fileName);
    const QString nameSent = QString::fromLatin1(sent);
    // checkReadBack computes the same CRC again over the body and compares it with the CRC the
    // board reports.
    const quint32 crc = crc32Update(1, body);
    const QByteArray header = mainImportHeader(quint32(body.size()), crc,
                                               quint64(QDateTime::currentMSecsSinceEpoch()), sent);
    QElapsedTimer total;
    total.start();
    Hc32ParamLink::ImportTimes times;
    bool ok = m_link.writeMainBody(header, body, transferProgress(quint32(body.size()), kImportProgressSpan), &times);
    // The read back runs only after a write that succeeded. The timing line below is logged either
    // way.
    if (ok)
        ok = checkReadBack(nameSent, body);
    appendLog(QStringLiteral("主控板快速导入耗时：BEGIN %1 ms，DATA %2 ms，CRC %3 ms，保存 %4 ms，总计 %5 ms")
                  .arg(QString::number(times.begin), QString::number(times.data), QString::number(times.crc),
                       QString::number(times.save), QString::number(total.elapsed())));
    return finishImport(ok, fileName, nameSent, int(body.size()));
}

bool Hc32ParamService::importTarget(const QString &path, const QByteArray &body)
{
    const QString fileName = beginImport(path);
    m_link.clearInput();

    const QString target = targetNameForMode(m_mode);
    const QByteArray sent = nameAsSent(fileName);
    const QString nameSent = QString::fromLatin1(sent);
    const quint32 crc = crc32Update(1, body);
    // The module header takes the current date and time, where the main board's header takes
    // milliseconds since the epoch.
    const QByteArray header = targetImportHeader(quint32(body.size()), crc, QDateTime::currentDateTime(), sent);
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    // A failed try is logged with the status it left. If the board has gone or the person stopped,
    // the retries end. Otherwise the next try follows after 200 ms, and the last try has no pause
    // after it: a fail, pause, fail, pause, fail runs three writes.
    for (int attempt = 1; attempt <= kTargetImportAttempts && !ok; ++attempt) {
        ok = m_link.writeTargetBody(target, header, body,
                                    transferProgress(quint32(body.size()), kImportProgressSpan));
        if (ok)
            break;
        appendLog(QStringLiteral("%1 第%2次传输失败：%3").arg(target, QString::number(attempt), statusText()));
        if (m_deviceGone || waitStopped())
            break; // nothing more can reach it, or the person stopped it
        if (attempt < kTargetImportAttempts)
            Hc32ParamLink::pause(kRetryPauseMs);
    }
    appendLog(QStringLiteral("%1 可靠导入耗时：%2 ms").arg(target, QString::number(clock.elapsed())));
    if (ok)
        ok = checkReadBack(nameSent, body);
    return finishImport(ok, fileName, nameSent, int(body.size()));
}

// The board's information is checked first, then its record. For example, a 1000-byte body whose
// board reports length 998 fails with the status, that length and the CRC in the text.
bool Hc32ParamService::checkReadBack(const QString &nameSent, const QByteArray &body)
{
    const bool module = m_mode != 0;
    const QString board = targetNameForMode(m_mode);
    MainParamInfo mainInfo;
    TargetParamInfo targetInfo;
    if (!(module ? m_link.readTargetInfo(kReadBackInfoMs, &targetInfo)
                 : m_link.readMainInfo(kReadBackInfoMs, &mainInfo))) {
        // A stopped wait leaves the status as it stands, since it already says what was not asked.
        if (waitStopped())
            return false; // the status says what was not asked
        setStatusText((module ? QStringLiteral("%1导入后参数信息超时") : QStringLiteral("%1导入后读回信息超时")).arg(board));
        return false;
    }
    const quint8 status = module ? targetInfo.status : mainInfo.status;
    const quint32 length = module ? targetInfo.length : mainInfo.length;
    const quint32 crc = module ? targetInfo.crc : mainInfo.crc;
    if (!paramStatusValid(status) || length != quint32(body.size()) || crc != crc32Update(1, body)) {
        setStatusText(QStringLiteral("%1导入校验失败：状态%2 长度%3 CRC 0x%4")
                          .arg(board, QString::number(status), QString::number(length), upperHex(crc)));
        return false;
    }
    QByteArray record;
    if (!(module ? m_link.readTargetRecord(targetIndexForMode(m_mode), &record)
                 : m_link.readMainRecord(kReadBackRecordMs, &record))) {
        if (waitStopped())
            return false;
        setStatusText(QStringLiteral("%1导入后记录读回超时").arg(board));
        return false;
    }
    // The record is applied before its length is judged, so a short record still reaches
    // applyRecord.
    applyRecord(record, !module);
    if (record.size() < kRecordSize) {
        setStatusText(QStringLiteral("%1记录长度异常").arg(board));
        return false;
    }
    // The record must carry a non-zero calibration flag and the name exactly as it was sent, which
    // is the nameAsSent form and not the file name on disk.
    if (recordCalibFlag(record) == 0 || recordFileName(record) != nameSent) {
        setStatusText(QStringLiteral("%1记录校验失败：标定%2 文件%3")
                          .arg(board, QString::number(recordCalibFlag(record)), recordFileName(record)));
        return false;
    }
    return true;
}
