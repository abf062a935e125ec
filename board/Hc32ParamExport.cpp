// The parameter service's export: the body that the main board or the
// selected module keeps, read in chunks and saved as a ".param" file in the
// export folder under the name the board holds for it.

#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamRecord.h"
#include "board/Hc32ParamService.h"
#include "foundation/OutsideFileName.h"

#include <QFileInfo>

using namespace Hc32Param;

namespace {

// Times in milliseconds.
constexpr int kExportInfoMs = 2000;
// This bounds the main board's record read, which exportMainBoard makes before it picks the file
// name.
constexpr int kExportRecordMs = 1500;
// The body reads hand this to transferProgress together with the body length. Only a successful
// finishExport takes progress to 100.
constexpr int kExportProgressSpan = 90;

} // namespace

// A request made while an operation runs is refused silently, with no status change. A closed port
// or a port that is not ready is refused with a status. Mode 0 exports the main board; any other
// mode exports the selected module.
bool Hc32ParamService::exportParams(const QString &path)
{
    if (running())
        return false;
    if (!m_port.isOpen()) {
        refuse(QStringLiteral("Serial port not connected"), QStringLiteral("导出失败：串口未连接"));
        return false;
    }
    if (!portReady()) {
        refuse(statusText(), QStringLiteral("导出失败"));
        return false;
    }
    // Blank path text falls back to m_savePath. The text may name a folder or a file, because
    // resolveExportPath sorts that out later.
    const QString folder = path.trimmed().isEmpty() ? m_savePath : path.trimmed();
    return m_mode == 0 ? exportMainBoard(folder) : exportTarget(folder);
}

void Hc32ParamService::beginExport()
{
    beginOperation();
    setProgressAlive(0);
    const QString announced = m_calibParamFileName.trimmed();
    setLastOperation(QStringLiteral("正在导出：%1").arg(announced.isEmpty() ? kFallbackExportName : announced), true);
}

// When the board has gone, the refusal is turned into finishExport's failure path, where sayIfGone
// can give the status. Either way false comes back and running is cleared.
bool Hc32ParamService::refuseExport(const QString &status, const QString &lastOperation, bool logged)
{
    // A board that has gone did not say it holds nothing.
    if (m_deviceGone)
        return finishExport(false, QString(), QString(), 0);
    refuse(status, lastOperation);
    if (logged)
        appendLog(lastOperation);
    setRunning(false);
    return false;
}

bool Hc32ParamService::saveExport(const QString &folderText, const QString &name, const QByteArray &body,
                                  QString *path)
{
    *path = resolveExportPath(folderText, name);
    QString error;
    if (!saveParamFile(*path, body, &error)) {
        setStatusText(error);
        return false;
    }
    // Only a successful save moves the save path, to the folder actually written, and clears
    // m_savePathAutomatic. A failed save leaves both as they were.
    m_savePathAutomatic = false;
    setSavePathValue(QFileInfo(*path).absolutePath());
    return true;
}

// Every export ends here, so running is always cleared. A module export passes an empty board, so
// its log text begins with "导出失败".
bool Hc32ParamService::finishExport(bool ok, const QString &board, const QString &path, int size)
{
    if (ok) {
        const QString fileName = QFileInfo(path).fileName();
        setProgressAlive(100);
        setStatusText(QStringLiteral("%1导出完成：%2").arg(board, fileName));
        setLastOperation(QStringLiteral("导出成功：%1").arg(fileName), true);
        appendLog(QStringLiteral("%1导出完成：%2，%3 字节").arg(board, path, QString::number(size)));
    } else {
        const QString failed = QStringLiteral("%1导出失败").arg(board);
        if (!sayIfGone())
            setStatusText(failed);
        setLastOperation(QStringLiteral("导出失败"), false);
        appendLog(failed);
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::exportMainBoard(const QString &folderText)
{
    beginExport();
    // The stream is stopped and old input dropped before any request, so the information reply is
    // not read out of streamed bytes.
    stopDataStream();
    m_link.clearInput();

    MainParamInfo info;
    const bool answered = m_link.readMainInfo(kExportInfoMs, &info);
    // The information must have answered, have a valid status and give a length from 1 to
    // kMainBodyMax. A length of 0, or 40000 against a 32504 bound, is refused. The status tells a
    // timeout apart from bad information.
    if (!answered || !paramStatusValid(info.status) || info.length < 1 || info.length > quint32(kMainBodyMax))
        return refuseExport(answered ? QStringLiteral("主控板无有效标定参数") : QStringLiteral("主控板参数信息超时"),
                            QStringLiteral("导出失败：主控板无有效标定参数"), false);
    // A failed record read is not an error here. The record is read before the name is chosen, so
    // a record that applyRecord takes in can change m_calibParamFileName.
    QByteArray record;
    if (m_link.readMainRecord(kExportRecordMs, &record))
        applyRecord(record, true);

    const QString deviceName = m_calibParamFileName.trimmed().isEmpty() ? kMainBoardExportName
                                                                        : m_calibParamFileName.trimmed();
    const QString name = safeFileName(deviceName);
    QByteArray body;
    QString path;
    bool ok = false;
    // An unsafe name is logged and the export fails with an empty path and size 0. The save runs
    // only after a body read that gave BodyRead::Ok.
    if (name.isEmpty())
        appendLog(QStringLiteral("Refused device file name: %1").arg(deviceName));
    else
        ok = m_link.readMainBody(info, transferProgress(info.length, kExportProgressSpan), &body)
                == Hc32ParamLink::BodyRead::Ok
            && saveExport(folderText, name, body, &path);
    return finishExport(ok, kMainBoardTexts, path, int(body.size()));
}

bool Hc32ParamService::exportTarget(const QString &folderText)
{
    beginExport();
    // The main board keeps streaming while a module is selected, and every
    // chunk answer must be the next frame that comes: the stream stops first.
    stopStreamBehindModule();

    TargetParamInfo info;
    const bool answered = m_link.readTargetInfo(kExportInfoMs, &info);
    // When the person stopped the wait, no information was judged. The export ends with
    // "导出失败：已停止", not through finishExport, so no failure line is logged.
    if (waitStopped()) {
        // Its information was never asked: the status says so.
        setLastOperation(QStringLiteral("导出失败：已停止"), false);
        setRunning(false);
        return false;
    }
    // A module must also report a file name that is not blank, and its length is bounded by
    // kTargetBodyMax rather than the main board's bound.
    if (!answered || !paramStatusValid(info.status) || info.length < 1 || info.length > quint32(kTargetBodyMax)
        || info.fileName.trimmed().isEmpty())
        return refuseExport(answered ? QStringLiteral("No valid calibration parameter")
                                     : QStringLiteral("Export info timeout"),
                            QStringLiteral("导出失败：设备没有有效标定参数"), true);
    appendLog(QStringLiteral("准备导出标定参数，长度 %1 字节").arg(info.length));

    const QString name = safeFileName(info.fileName);
    QByteArray body;
    QString path;
    bool ok = false;
    if (name.isEmpty()) {
        appendLog(QStringLiteral("Refused device file name: %1").arg(info.fileName));
    } else {
        // Each kind of failed body read logs its own line. SendFailed adds none, and all of them
        // end with ok false.
        switch (m_link.readTargetBody(info, transferProgress(info.length, kExportProgressSpan), &body)) {
        case Hc32ParamLink::BodyRead::Ok:
            ok = saveExport(folderText, name, body, &path);
            break;
        case Hc32ParamLink::BodyRead::BadResponse:
            appendLog(QStringLiteral("导出失败：数据分块响应异常"));
            break;
        case Hc32ParamLink::BodyRead::BadLength:
            appendLog(QStringLiteral("导出失败：数据分块长度异常"));
            break;
        case Hc32ParamLink::BodyRead::CrcMismatch:
            appendLog(QStringLiteral("导出失败：CRC 校验不一致"));
            break;
        case Hc32ParamLink::BodyRead::SendFailed:
            break;
        }
    }
    return finishExport(ok, QString(), path, int(body.size()));
}
