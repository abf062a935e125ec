/*
 * Drives the HC32 parameter jobs through a Hc32ParamService on the main thread. Unless it is
 * query-only, the self-test first refuses unusable files. It then connects, lets events run
 * briefly, reads and logs the parameters, and needs a valid record before anything is written. It
 * may then write and read back the PN and hand type, and, unless query-only, runs its rounds of
 * import, export and byte compare over that one connection. The scan queries each finger and wrist
 * channel over a connection per target; every failure after a connect disconnects before the exit
 * code is returned.
 */
#include "cli/Hc32ParamJobs.h"

#include "board/Hc32ParamProtocol.h"
#include "board/Hc32ParamService.h"
#include "cli/CliSupport.h"
#include "cli/Hc32JobSupport.h"
#include "foundation/OutsideFileName.h"
#include "foundation/UserFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

// Events are processed for this long right after connectDevice, before the first readDeviceParams.
constexpr int kSettleAfterConnectMs = 50;

void line(QFile *log, const QString &text)
{
    writeCliLogLine(QStringLiteral("[HC32_PARAM] ") + text, log);
}

// Ends a step that failed after the connection was made.
int fail(Hc32ParamService &service, int code)
{
    service.disconnectDevice();
    return code;
}

// Writes the PN and reads it back; 0 when it holds.
int writePn(Hc32ParamService &service, ServiceLogForwarder &serviceLog, const QString &pn, QFile *log)
{
    line(log, QStringLiteral("写入4A0 PN：%1").arg(pn));
    const bool written = service.setMainBoardPn(pn);
    // Forwarding right after the write puts the service's lines for it ahead of the result lines
    // below.
    serviceLog.forward();
    if (!written) {
        line(log, QStringLiteral("PN写入失败：%1").arg(service.lastOperationText()));
        return fail(service, Hc32ParamExit::kPnWriteFailed);
    }
    // The read-back's own service lines are not forwarded here; they reach the report at the next
    // forward() of a later step, if there is one.
    service.readDeviceParams();
    line(log, QStringLiteral("PN回读：%1").arg(service.calibParamPnText()));
    // Only the read text is trimmed here, because pn was already trimmed by runHc32ParamTest; the
    // two must then be equal.
    if (service.calibParamPnText().trimmed() != pn) {
        line(log, QStringLiteral("PN回读不一致"));
        return fail(service, Hc32ParamExit::kPnReadBackDiffers);
    }
    return Hc32ParamExit::kPassed;
}

// Writes the hand type and reads it back; 0 when it holds.
int writeHand(Hc32ParamService &service, ServiceLogForwarder &serviceLog, const QString &hand, QFile *log)
{
    // "Right" gives 1 because the option is lower-cased. An unmatched option gives -1 and is
    // refused before any write, but after the connection, so fail disconnects.
    const int value = hc32ParamHandValue(hand);
    if (value < 0) {
        line(log, QStringLiteral("手型参数无效：%1").arg(hand));
        return fail(service, Hc32ParamExit::kHandInvalid);
    }
    // The read-back is compared with this label, so after trimming the service's hand text must
    // read exactly 左手 or 右手.
    const QString label = value == 0 ? QStringLiteral("左手") : QStringLiteral("右手");
    line(log, QStringLiteral("写入4A0手型：%1").arg(label));
    const bool written = service.setMainBoardHandType(value);
    serviceLog.forward();
    if (!written) {
        line(log, QStringLiteral("手型写入失败：%1").arg(service.lastOperationText()));
        return fail(service, Hc32ParamExit::kHandWriteFailed);
    }
    service.readDeviceParams();
    line(log, QStringLiteral("手型回读：%1").arg(service.calibParamHandText()));
    if (service.calibParamHandText().trimmed() != label) {
        line(log, QStringLiteral("手型回读不一致"));
        return fail(service, Hc32ParamExit::kHandReadBackDiffers);
    }
    return Hc32ParamExit::kPassed;
}

// The folder a round exports into: the export folder itself for a single
// round, else its subfolder run_01, run_02, ...
QString roundExportFolder(const QString &exportDir, int round, int rounds)
{
    // With rounds 3, round 2 gives exportDir/run_02. A single round exports straight into
    // exportDir, with '/' separators.
    return rounds > 1 ? numberedSubfolder(exportDir, QStringLiteral("run_"), round) : QDir::fromNativeSeparators(exportDir);
}

// The file a round compares with the import file: the board keeps the
// import file's name, and its export is saved under that name made safe as
// every name a device gives is (".x.param" comes back as "_x.param").
QString roundExportedPath(const QString &exportDir, int round, int rounds, const QString &importPath)
{
    return QDir(roundExportFolder(exportDir, round, rounds)).filePath(safeFileName(QFileInfo(importPath).fileName()));
}

// Refuses, before the device is touched, an import file that would hang the
// job or a run whose export would land on the import file itself (the
// compare could then only pass). 0 when the run may go on.
int refuseUnusableFiles(const QString &importPath, const QString &exportDir, int rounds, QFile *log)
{
    // Only the NotRegular kind is refused here, before any connect, with the import failure code.
    if (UserFiles::kindOf(importPath) == UserFiles::Kind::NotRegular) {
        line(log, QStringLiteral("导入文件不是普通文件：%1").arg(QDir::toNativeSeparators(importPath)));
        return Hc32ParamExit::kImportFailed;
    }
    // Every round's export path is checked. For example, with one round and exportDir set to the
    // import file's folder, the export path is the import file itself whenever safeFileName leaves
    // the name unchanged.
    for (int round = 1; round <= rounds; ++round) {
        if (samePlace(roundExportedPath(exportDir, round, rounds, importPath), importPath)) {
            line(log, QStringLiteral("拒绝运行：第%1轮导出将覆盖导入文件 %2，比对只能通过")
                          .arg(QString::number(round), QDir::toNativeSeparators(importPath)));
            return kSelfComparingRunExit;
        }
    }
    return Hc32ParamExit::kPassed;
}

// One import, export and byte compare; 0 when the round passed.
int runRound(Hc32ParamService &service, ServiceLogForwarder &serviceLog, int round, int rounds, const QString &importPath,
             const QString &exportDir, QFile *log)
{
    line(log,
         QStringLiteral("第%1/%2轮导入：%3")
             .arg(QString::number(round), QString::number(rounds), QDir::toNativeSeparators(importPath)));
    // Forwarding right after the import puts the service's import lines before the result line.
    const bool imported = service.importParams(importPath);
    serviceLog.forward();
    if (!imported) {
        line(log, QStringLiteral("第%1轮导入失败：%2").arg(QString::number(round), service.statusText()));
        return fail(service, Hc32ParamExit::kImportFailed);
    }
    line(log, QStringLiteral("第%1轮导入完成：%2").arg(QString::number(round), service.statusText()));

    const QString folder = roundExportFolder(exportDir, round, rounds);
    // The round's folder is made before the export writes into it.
    QDir().mkpath(folder);
    line(log, QStringLiteral("第%1轮导出目录：%2").arg(QString::number(round), QDir::toNativeSeparators(folder)));
    const bool exported = service.exportParams(folder);
    serviceLog.forward();
    if (!exported) {
        line(log, QStringLiteral("第%1轮导出失败：%2").arg(QString::number(round), service.statusText()));
        return fail(service, Hc32ParamExit::kExportFailed);
    }

    const QString exportedPath = roundExportedPath(exportDir, round, rounds, importPath);
    // The import took the file, so it holds at most the largest body; an
    // export larger than the original is not read.
    const JobFile original = readJobFile(importPath, Hc32Param::kMainBodyMax);
    // The original's byte count caps the export read: a 512-byte original and a 520-byte export
    // leave the copy TooLarge and unread, so sameAs fails. An original that was not read has no
    // bytes, so the compare fails whatever the export holds.
    const JobFile copy = readJobFile(exportedPath, original.bytes.size());
    line(log, QStringLiteral("第%1轮导出文件：%2").arg(QString::number(round), QDir::toNativeSeparators(exportedPath)));
    line(log,
         QStringLiteral("第%1轮原始长度：%2，导出长度：%3")
             .arg(QString::number(round), QString::number(original.size), QString::number(copy.size)));
    // A passing round keeps the connection open for the next round or for the caller's final
    // disconnect.
    if (original.sameAs(copy)) {
        line(log, QStringLiteral("第%1轮比对通过：导出 param 与原始文件完全一致").arg(round));
        return Hc32ParamExit::kPassed;
    }
    line(log, QStringLiteral("第%1轮比对失败：导出文件与原始 param 不一致").arg(round));
    return fail(service, Hc32ParamExit::kCompareFailed);
}

} // namespace

QString hc32ParamTargetName(int mode)
{
    switch (mode) {
    case 0: return QStringLiteral("主控板");
    case 10: return QStringLiteral("大拇指");
    case 11: return QStringLiteral("食指");
    case 12: return QStringLiteral("中指");
    case 13: return QStringLiteral("无名指");
    case 14: return QStringLiteral("小拇指");
    case 15: return QStringLiteral("手腕");
    default: return QStringLiteral("透传通道%1").arg(mode);
    }
}

bool hc32ParamRecordValid(const QStringList &rows)
{
    // A row holding any of the three failure markers is skipped, even when it starts with a record
    // prefix. The first remaining row with a prefix makes the record valid, and an empty list is
    // invalid.
    for (const QString &row : rows) {
        if (row.contains(QStringLiteral("读取超时")) || row.contains(QStringLiteral("未返回"))
            || row.contains(QStringLiteral("长度异常")))
            continue;
        if (row.startsWith(QStringLiteral("身份|设备|")) || row.startsWith(QStringLiteral("target: ")))
            return true;
    }
    return false;
}

int hc32ParamHandValue(const QString &option)
{
    // Lower-casing matters only for the Latin texts, so "LEFT" and "Left" both give 0.
    const QString hand = option.toLower();
    if (hand == QLatin1String("left") || hand == QLatin1String("0") || hand == QStringLiteral("左手"))
        return 0;
    if (hand == QLatin1String("right") || hand == QLatin1String("1") || hand == QStringLiteral("右手"))
        return 1;
    return -1;
}

int runHc32ParamTest(const QString &portName, const QString &baudRateText, int passthroughMode,
                     const QString &importPath, const QString &exportDir, const QString &pnText,
                     const QString &handText, int repeatCount, bool queryOnly, QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    const QString target = hc32ParamTargetName(passthroughMode);
    if (!queryOnly) {
        // The file checks run before the service exists, so a refused run never opens the port.
        // Query-only runs skip them because they do no import.
        if (const int code = refuseUnusableFiles(importPath, exportDir, rounds, log))
            return code;
    }
    auto service = std::make_unique<Hc32ParamService>();
    ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_PARAM_SERVICE"), log);
    line(log, QStringLiteral("连接 %1 @ %2，目标 %3").arg(portName, baudRateText, target));
    // Only connectDevice's own result decides here; no connect wait runs for this service.
    if (!service->connectDevice(portName, baudRateText, passthroughMode)) {
        line(log, QStringLiteral("连接失败：%1").arg(service->statusText()));
        return Hc32ParamExit::kConnectFailed;
    }

    processEventsFor(kSettleAfterConnectMs);
    line(log, QStringLiteral("读取参数"));
    service->readDeviceParams();
    serviceLog.forward();
    const QStringList rows = service->productionRecordRows();
    line(log, QStringLiteral("状态：%1").arg(service->statusText()));
    line(log, QStringLiteral("版本：%1").arg(service->versionText()));
    line(log, QStringLiteral("SN：%1").arg(service->serialNumberText()));
    line(log, QStringLiteral("PN：%1").arg(service->calibParamPnText()));
    line(log, QStringLiteral("手型：%1").arg(service->calibParamHandText()));
    line(log, QStringLiteral("文件名：%1").arg(service->calibParamFileName()));
    line(log, QStringLiteral("参数行数：%1").arg(rows.size()));
    for (const QString &row : rows)
        line(log, row);
    // A connection without a valid record ends here, before any PN, hand or file step.
    if (!hc32ParamRecordValid(rows)) {
        service->disconnectDevice();
        line(log, QStringLiteral("未读取到%1有效参数记录").arg(target));
        return Hc32ParamExit::kNoValidRecord;
    }

    const QString pn = pnText.trimmed();
    // An empty or all-space PN skips the write. A failed write or a mismatched read-back returns
    // writePn's code, and writePn has already disconnected.
    if (!pn.isEmpty()) {
        if (const int code = writePn(*service, serviceLog, pn, log))
            return code;
    }
    if (!handText.trimmed().isEmpty()) {
        if (const int code = writeHand(*service, serviceLog, handText, log))
            return code;
    }
    // Query-only returns after the optional PN and hand writes, so those writes still run in this
    // mode.
    if (queryOnly) {
        service->disconnectDevice();
        line(log, QStringLiteral("查询模式通过：%1 参数可读取").arg(target));
        return Hc32ParamExit::kPassed;
    }
    // All rounds share this one connection. The first failing round ends the job with its own
    // code, and no later round runs.
    for (int round = 1; round <= rounds; ++round) {
        if (const int code = runRound(*service, serviceLog, round, rounds, importPath, exportDir, log))
            return code;
    }
    service->disconnectDevice();
    return Hc32ParamExit::kPassed;
}

bool queryHc32ParamTarget(const QString &portName, const QString &baudRateText, int passthroughMode, QFile *log)
{
    const QString target = hc32ParamTargetName(passthroughMode);
    auto service = std::make_unique<Hc32ParamService>();
    ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_PARAM_SERVICE"), log);
    line(log, QStringLiteral("查询 %1 mode=%2").arg(target, QString::number(passthroughMode)));
    // Each target gets a connection of its own; after a successful connect it is disconnected once
    // the read is done, whatever the result.
    if (!service->connectDevice(portName, baudRateText, passthroughMode)) {
        line(log, QStringLiteral("%1 连接失败：%2").arg(target, service->statusText()));
        return false;
    }
    processEventsFor(kSettleAfterConnectMs);
    service->readDeviceParams();
    serviceLog.forward();
    const QStringList rows = service->productionRecordRows();
    line(log, QStringLiteral("%1 状态：%2").arg(target, service->statusText()));
    line(log, QStringLiteral("%1 版本：%2").arg(target, service->versionText()));
    line(log, QStringLiteral("%1 SN：%2").arg(target, service->serialNumberText()));
    line(log, QStringLiteral("%1 文件名：%2").arg(target, service->calibParamFileName()));
    line(log, QStringLiteral("%1 参数行数：%2").arg(target, QString::number(rows.size())));
    for (const QString &row : rows)
        line(log, QStringLiteral("%1 %2").arg(target, row));
    const bool valid = hc32ParamRecordValid(rows);
    line(log, QStringLiteral("%1 查询结果：%2").arg(target, valid ? QStringLiteral("有效") : QStringLiteral("无有效记录")));
    service->disconnectDevice();
    return valid;
}

int runHc32ParamScan(const QString &portName, const QString &baudRateText, QFile *log)
{
    line(log, QStringLiteral("开始扫描 COM 通道：%1 @ %2").arg(portName, baudRateText));
    QStringList found;
    // Only channels 10..15 are scanned, one connection each; mode 0 is not, and a valid channel is
    // listed as e.g. "食指(mode=11)".
    for (int mode = 10; mode <= 15; ++mode) {
        if (queryHc32ParamTarget(portName, baudRateText, mode, log))
            found << QStringLiteral("%1(mode=%2)").arg(hc32ParamTargetName(mode), QString::number(mode));
    }
    // The scan passes when at least one channel returned a valid record.
    if (found.isEmpty()) {
        line(log, QStringLiteral("扫描完成：没有任何手指/手腕返回有效参数"));
        return Hc32ParamExit::kNoValidRecord;
    }
    line(log, QStringLiteral("扫描完成：%1").arg(found.join(QStringLiteral(", "))));
    return Hc32ParamExit::kPassed;
}
