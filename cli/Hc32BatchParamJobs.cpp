/*
 * Drives the HC32 batch parameter service and the local calibration export service from the
 * command line, each job blocking on the main thread. Every service gets a ServiceLogForwarder
 * that buffers its log lines until forward() copies them into the job log under a tag. Every
 * connect call is followed by a wait that pumps events until the service stops running. The import
 * self-test keeps one connection for all rounds, and the connect test builds a fresh service each
 * round. The other-calibration job checks every round's export path before any device work, then
 * per round imports, pauses, exports into round_NN and compares bytes.
 */
#include "cli/Hc32BatchParamJobs.h"

#include "board/Hc32BatchParamCodec.h"
#include "board/Hc32BatchParamService.h"
#include "board/Hc32LocalCalibExportService.h"
#include "cli/CliSupport.h"
#include "cli/Hc32JobSupport.h"
#include "foundation/OutsideFileName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

// Gap after one round's disconnect before the next round connects to the same port.
constexpr int kPauseAfterDisconnectMs = 200;
// Gap between the import service disconnecting and the export service connecting to the same port.
constexpr int kPauseBetweenHalvesMs = 300;

void writeRows(const Hc32BatchParamService &service, const QString &tag, QFile *log)
{
    const QStringList rows = service.deviceRows();
    for (const QString &row : rows)
        writeCliLogLine(QStringLiteral("[%1] %2").arg(tag, row), log);
}

} // namespace

int runHc32BatchParamTest(const QString &portName, const QString &baudRateText, const QString &folder,
                          int repeatCount, QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    auto service = std::make_unique<Hc32BatchParamService>();
    ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_BATCH_PARAM_SERVICE"), log);
    writeCliLogLine(QStringLiteral("[HC32_BATCH_PARAM] 连接 %1 @ %2").arg(portName, baudRateText), log);
    // Both must succeed: the wait polls until the service stops running and then checks
    // connected().
    if (!service->connectDevice(portName, baudRateText)
        || !waitForBatchParamConnect(service.get(), kHc32ConnectWaitMs, log, QStringLiteral("HC32_BATCH_PARAM"))) {
        writeCliLogLine(QStringLiteral("[HC32_BATCH_PARAM] 连接失败：%1").arg(service->statusText()), log);
        return BatchParamExit::kConnectFailed;
    }
    // The folder is set once; every round imports the same folder over the same connection.
    service->setFolderPath(folder);
    writeCliLogLine(QStringLiteral("[HC32_BATCH_PARAM] 文件夹：%1").arg(QDir::toNativeSeparators(folder)), log);
    for (int round = 1; round <= rounds; ++round) {
        writeCliLogLine(
            QStringLiteral("[HC32_BATCH_PARAM] 第 %1/%2 轮导入").arg(QString::number(round), QString::number(rounds)),
            log);
        const bool imported = service->importAll();
        serviceLog.forward();
        // Rows are written before the result is checked, so a failed round still shows each
        // device's state.
        writeRows(*service, QStringLiteral("HC32_BATCH_PARAM_ROW"), log);
        if (!imported) {
            writeCliLogLine(QStringLiteral("[HC32_BATCH_PARAM] 第 %1 轮失败：%2")
                                .arg(QString::number(round), service->statusText()),
                            log);
            // Disconnects on failure too, as the passing path does after the last round.
            service->disconnectDevice();
            return BatchParamExit::kImportFailed;
        }
        writeCliLogLine(
            QStringLiteral("[HC32_BATCH_PARAM] 第 %1 轮通过：%2").arg(QString::number(round), service->statusText()),
            log);
    }
    service->disconnectDevice();
    writeCliLogLine(QStringLiteral("[HC32_BATCH_PARAM] 批量导入自测通过"), log);
    return BatchParamExit::kPassed;
}

int runHc32BatchConnectTest(const QString &portName, const QString &baudRateText, const QString &folder,
                            int repeatCount, QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    // Trimmed once, so a folder of only spaces counts as none in every round.
    const QString folderText = folder.trimmed();
    for (int round = 1; round <= rounds; ++round) {
        // A new service each round, so each round repeats the whole connect and SN read instead of
        // reusing a link.
        auto service = std::make_unique<Hc32BatchParamService>();
        ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_BATCH_CONNECT_SERVICE"), log);
        writeCliLogLine(QStringLiteral("[HC32_BATCH_CONNECT] 第%1/%2次连接 %3 @ %4")
                            .arg(QString::number(round), QString::number(rounds), portName, baudRateText),
                        log);
        if (!service->connectDevice(portName, baudRateText)
            || !waitForBatchParamConnect(service.get(), kHc32ConnectWaitMs, log,
                                         QStringLiteral("HC32_BATCH_CONNECT"))) {
            writeCliLogLine(QStringLiteral("[HC32_BATCH_CONNECT] 连接失败：%1").arg(service->statusText()), log);
            serviceLog.forward();
            return BatchParamExit::kConnectFailed;
        }
        // A blank folder skips the scan; the SN count is then read from a service with no folder
        // set.
        if (!folderText.isEmpty()) {
            service->setFolderPath(folderText);
            writeCliLogLine(
                QStringLiteral("[HC32_BATCH_CONNECT] 扫描文件夹：%1").arg(QDir::toNativeSeparators(folderText)), log);
        }
        const int snCount = service->validSnCount();
        writeRows(*service, QStringLiteral("HC32_BATCH_CONNECT_ROW"), log);
        writeCliLogLine(QStringLiteral("[HC32_BATCH_CONNECT] 第%1次读取到%2个SN")
                            .arg(QString::number(round), QString::number(snCount)),
                        log);
        // Zero valid SNs in any round ends the test, so every round must read at least one.
        if (snCount < 1) {
            writeCliLogLine(QStringLiteral("[HC32_BATCH_CONNECT] 未读取到任何有效SN"), log);
            service->disconnectDevice();
            return BatchParamExit::kNoValidSn;
        }
        service->disconnectDevice();
        pauseMs(kPauseAfterDisconnectMs);
    }
    writeCliLogLine(QStringLiteral("[HC32_BATCH_CONNECT] 连续%1次连接读取SN通过").arg(rounds), log);
    return BatchParamExit::kPassed;
}

int runHc32OtherCalibTest(const QString &portName, const QString &baudRateText, const QString &importPath,
                          const QString &exportDir, int repeatCount, QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    // Read once, never more than a joint record holds. A larger file is
    // there all the same: the import refuses it with its own text (exit 4),
    // and no compare is made.
    const JobFile original = readJobFile(importPath, Hc32Batch::kJointMaxFileSize);
    // Not found covers both a path that is not a regular file and one that could not be opened;
    // only the log text differs, the exit code is the same.
    if (!original.found()) {
        const QString text = original.outcome == UserFiles::Outcome::NotRegular
                                 ? QStringLiteral("[HC32_OTHER_CALIB] import file is not a regular file: %1")
                                 : QStringLiteral("[HC32_OTHER_CALIB] import file open failed: %1");
        writeCliLogLine(text.arg(QDir::toNativeSeparators(importPath)), log);
        return OtherCalibExit::kImportFileUnreadable;
    }
    // The joint record keeps the import file's name; its export is saved
    // under that name made safe, as every name a device gives is.
    const QString importName = safeFileName(QFileInfo(importPath).fileName());
    // An export onto the import file itself would compare the file with
    // itself: refused before the device is touched.
    for (int round = 1; round <= rounds; ++round) {
        // Each round has its own path, so every round is checked. With exportDir "out", round 1
        // exports into "out/round_01", and the run is refused when the import file already sits
        // there under the same name.
        const QString exportedPath = numberedSubfolder(exportDir, QStringLiteral("round_"), round) + QLatin1Char('/') + importName;
        if (samePlace(exportedPath, importPath)) {
            writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] refused: round %1 would export over the import file %2, "
                                           "the compare could only pass")
                                .arg(QString::number(round), QDir::toNativeSeparators(importPath)),
                            log);
            return kSelfComparingRunExit;
        }
    }

    for (int round = 1; round <= rounds; ++round) {
        const QString folder = numberedSubfolder(exportDir, QStringLiteral("round_"), round);
        QDir().mkpath(folder);
        writeCliLogLine(
            QStringLiteral("[HC32_OTHER_CALIB] round %1/%2 start").arg(QString::number(round), QString::number(rounds)),
            log);

        {
            // Scoped so the importer is destroyed, after its disconnect, before the exporter is
            // created for the same port.
            auto importer = std::make_unique<Hc32BatchParamService>();
            ServiceLogForwarder importerLog(importer.get(), QStringLiteral("HC32_OTHER_IMPORT_SERVICE"), log);
            if (!importer->connectDevice(portName, baudRateText)
                || !waitForBatchParamConnect(importer.get(), kHc32ConnectWaitMs, log,
                                             QStringLiteral("HC32_OTHER_IMPORT"))) {
                writeCliLogLine(
                    QStringLiteral("[HC32_OTHER_CALIB] import connect failed: %1").arg(importer->statusText()), log);
                return OtherCalibExit::kImportConnectFailed;
            }
            // The import's status text and the flushed service log are written before the result
            // is checked, so a failed import still leaves both in the log.
            const bool imported = importer->importOtherParam(importPath);
            writeCliLogLine(
                QStringLiteral("[HC32_OTHER_CALIB] import status: %1").arg(importer->otherParamStatusText()), log);
            importerLog.forward();
            importer->disconnectDevice();
            if (!imported)
                return OtherCalibExit::kImportFailed;
        }

        pauseMs(kPauseBetweenHalvesMs);

        {
            auto exporter = std::make_unique<Hc32LocalCalibExportService>();
            ServiceLogForwarder exporterLog(exporter.get(), QStringLiteral("HC32_OTHER_EXPORT_SERVICE"), log);
            if (!exporter->connectDevice(portName, baudRateText)
                || !waitForLocalCalibExportConnect(exporter.get(), kHc32ConnectWaitMs, log,
                                                   QStringLiteral("HC32_OTHER_EXPORT"))) {
                writeCliLogLine(
                    QStringLiteral("[HC32_OTHER_CALIB] export connect failed: %1").arg(exporter->statusText()), log);
                return OtherCalibExit::kExportConnectFailed;
            }
            // The export goes into this round's folder, where the compare below looks for the
            // import file's made-safe name.
            exporter->setExportFolder(folder);
            const bool exported = exporter->exportOther();
            writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] export status: %1").arg(exporter->statusText()), log);
            exporterLog.forward();
            exporter->disconnectDevice();
            if (!exported)
                return OtherCalibExit::kExportFailed;
        }

        const QString exportedPath = folder + QLatin1Char('/') + importName;
        // An export larger than the original is not read: it differs.
        const JobFile exported = readJobFile(exportedPath, original.bytes.size());
        if (!exported.found()) {
            writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] exported file missing: %1")
                                .arg(QDir::toNativeSeparators(exportedPath)),
                            log);
            return OtherCalibExit::kExportedFileMissing;
        }
        // A mismatch in any round ends the run. The log gives both sizes, which may be equal when
        // only the contents differ.
        if (!exported.sameAs(original)) {
            writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] compare failed: original=%1 exported=%2")
                                .arg(QString::number(original.size), QString::number(exported.size)),
                            log);
            return OtherCalibExit::kFileDiffers;
        }
        writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] round %1 passed, bytes=%2")
                            .arg(QString::number(round), QString::number(original.size)),
                        log);
    }
    writeCliLogLine(QStringLiteral("[HC32_OTHER_CALIB] all %1 rounds passed").arg(rounds), log);
    return OtherCalibExit::kPassed;
}
