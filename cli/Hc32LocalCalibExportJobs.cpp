/*
 * Runs the local calibration export jobs against a device. The single test connects a fresh
 * Hc32LocalCalibExportService, logs its node rows, exports into a folder and compares each
 * exported file byte for byte with the file of the same name in a reference folder. The repeated
 * test first checks every round's numbered folder against the reference folder, then runs the
 * single test once per round, each round over its own connection. The connect test opens and
 * closes a connection per round and needs a main board row with an SN each time. Every path that
 * fails after a connection was made disconnects before its exit code is returned.
 */
#include "cli/Hc32LocalCalibExportJobs.h"

#include "board/Hc32BatchParamCodec.h"
#include "board/Hc32LocalCalibCodec.h"
#include "board/Hc32LocalCalibExportService.h"
#include "board/Hc32ParamProtocol.h"
#include "cli/CliSupport.h"
#include "cli/Hc32JobSupport.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace {

// Waited only between rounds of the repeated export, never after the last one.
constexpr int kPauseBetweenRoundsMs = 300;
// The largest file a local export writes: a module's record, the main
// board's parameter body or the joint record. A file of the export folder
// larger than that is no export of this run and is not read.
constexpr qint64 kLargestExportedFile =
    qMax(qMax(qint64(LocalCalib::kExportPayloadBound), qint64(Hc32Param::kMainBodyMax)),
         qint64(Hc32Batch::kJointMaxFileSize));
// Waited after every disconnect of the connect test, the last round's included.
constexpr int kPauseAfterDisconnectMs = 200;

// Each row becomes its own report line "[<tag>] <row>".
void writeRows(const QStringList &rows, const QString &tag, QFile *log)
{
    for (const QString &row : rows)
        writeCliLogLine(QStringLiteral("[%1] %2").arg(tag, row), log);
}

// Every failure after a successful connect returns through here, so the device is disconnected
// before the exit code is passed up.
int finish(Hc32LocalCalibExportService &service, int code)
{
    service.disconnectDevice();
    return code;
}

// Compares every file of the export folder with its reference: a hidden
// file is one of them, and counts.
int compareExports(Hc32LocalCalibExportService &service, const QString &exportDir, const QString &referenceDir,
                   int expectedFiles, QFile *log)
{
    // Only the folder's own files are listed, sorted by name, and subfolders are left out; files
    // already in the folder before this export are counted along with the new ones.
    const QStringList files = QDir(exportDir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    if (files.isEmpty()) {
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] no exported files"), log);
        return finish(service, LocalCalibExportExit::kNoExportedFiles);
    }
    // expectedFiles comes from the rows read before the export: with two rows marked for export
    // and three files in the folder, the job fails here before any byte is read.
    if (files.size() != expectedFiles) {
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] exported file count mismatch: expected=%1 actual=%2")
                            .arg(QString::number(expectedFiles), QString::number(files.size())),
                        log);
        return finish(service, LocalCalibExportExit::kFileCountMismatch);
    }
    for (const QString &name : files) {
        const QString referencePath = referenceDir + QLatin1Char('/') + name;
        // A reference larger than the exported file can only differ from
        // it and is not read; no export is larger than the largest record.
        const JobFile exported = readJobFile(exportDir + QLatin1Char('/') + name, kLargestExportedFile);
        // The exported file's byte count caps the reference read. With a 120-byte export and a
        // 130-byte reference, the reference is TooLarge, so it is found but not read, and sameAs
        // fails below with kFileDiffers. When the export was not read, its bytes are empty, so any
        // non-empty reference is not read either.
        const JobFile reference = readJobFile(referencePath, exported.bytes.size());
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] %1 exported=%2 reference=%3")
                            .arg(name, QString::number(exported.size), QString::number(reference.size)),
                        log);
        // A file that is neither read nor found too large ends the compare; the text is chosen
        // from the reference's outcome alone and always names the reference path.
        if (!exported.found() || !reference.found()) {
            const QString text = reference.outcome == UserFiles::Outcome::NotRegular
                                     ? QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] not a regular file: %1")
                                     : QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] missing file: %1");
            writeCliLogLine(text.arg(QDir::toNativeSeparators(referencePath)), log);
            return finish(service, LocalCalibExportExit::kFileUnreadable);
        }
        // Both files were found here, but sameAs also fails when either one was only found too
        // large, so a size difference alone decides a mismatch.
        if (!exported.sameAs(reference)) {
            writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_COMPARE] mismatch: %1").arg(name), log);
            return finish(service, LocalCalibExportExit::kFileDiffers);
        }
    }
    // All files matched. This success path disconnects directly, as finish would.
    service.disconnectDevice();
    writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] compare passed, files=%1").arg(files.size()), log);
    return LocalCalibExportExit::kPassed;
}

} // namespace

int expectedLocalCalibExportFiles(const QStringList &nodeRows)
{
    int count = 0;
    for (const QString &row : nodeRows) {
        // Rows are split at '|', and a row with fewer than three fields is never counted: "A|B"
        // adds nothing, while "A|B|有联合参数" adds one.
        const QStringList fields = row.split(QLatin1Char('|'));
        if (fields.size() >= 3
            && (fields.at(2) == QStringLiteral("已导入4A0") || fields.at(2) == QStringLiteral("有联合参数")))
            ++count;
    }
    return count;
}

bool hasMainBoardSnRow(const QStringList &nodeRows)
{
    for (const QString &row : nodeRows) {
        const QStringList fields = row.split(QLatin1Char('|'));
        // The first row whose first field starts with "4A0" and whose second field is not exactly
        // "-" decides. "4A0|-" does not count, but "4A0|" does, because its second field is empty
        // rather than "-".
        if (fields.size() >= 2 && fields.at(0).startsWith(QStringLiteral("4A0")) && fields.at(1) != QLatin1String("-"))
            return true;
    }
    return false;
}

int repeatedExportFailureCode(int round)
{
    // qBound keeps the code within 1..255: round 0 gives 1 and round 300 gives 255, so a failed
    // round never yields the pass code 0.
    return qBound(1, round, LocalCalibExportExit::kHighestRoundCode);
}

int runHc32LocalCalibExportTest(const QString &portName, const QString &baudRateText, const QString &exportDirText,
                                const QString &referenceDirText, QFile *log)
{
    // Both folders get '/' separators before the place check, which runs before mkpath and before
    // the device is touched.
    const QString exportDir = QDir::fromNativeSeparators(exportDirText);
    const QString referenceDir = QDir::fromNativeSeparators(referenceDirText);
    if (samePlace(exportDir, referenceDir)) {
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] refused: the export folder is the reference folder %1, "
                                       "the compare could only pass")
                            .arg(QDir::toNativeSeparators(referenceDir)),
                        log);
        return kSelfComparingRunExit;
    }
    QDir().mkpath(exportDir);

    auto service = std::make_unique<Hc32LocalCalibExportService>();
    // The forwarder is made before connectDevice, so the service's connect lines are caught too.
    ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_LOCAL_EXPORT_SERVICE"), log);
    writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] connect %1 @ %2").arg(portName, baudRateText), log);
    // The call itself and the connect wait must both succeed; on a timeout or an unconnected end,
    // the wait writes its own reason line before this one.
    if (!service->connectDevice(portName, baudRateText)
        || !waitForLocalCalibExportConnect(service.get(), kHc32ConnectWaitMs, log, QStringLiteral("HC32_LOCAL_EXPORT"))) {
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] connect failed: %1").arg(service->statusText()), log);
        serviceLog.forward();
        return LocalCalibExportExit::kConnectFailed;
    }

    writeRows(service->nodeRows(), QStringLiteral("HC32_LOCAL_EXPORT_ROW_BEFORE"), log);
    // The expected count comes from the rows as read at connect time, before exportAll runs.
    const int expectedFiles = expectedLocalCalibExportFiles(service->nodeRows());
    service->setExportFolder(exportDir);
    writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] export dir: %1").arg(QDir::toNativeSeparators(exportDir)), log);
    if (!service->exportAll()) {
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT] export failed: %1").arg(service->statusText()), log);
        // On failure, the service's lines are forwarded before the after-rows; on success, the
        // rows come first.
        serviceLog.forward();
        writeRows(service->nodeRows(), QStringLiteral("HC32_LOCAL_EXPORT_ROW_AFTER"), log);
        return finish(*service, LocalCalibExportExit::kExportFailed);
    }
    writeRows(service->nodeRows(), QStringLiteral("HC32_LOCAL_EXPORT_ROW_AFTER"), log);
    serviceLog.forward();
    // compareExports disconnects on every outcome, so nothing more is needed here.
    return compareExports(*service, exportDir, referenceDir, expectedFiles, log);
}

int runHc32LocalCalibExportRepeatTest(const QString &portName, const QString &baudRateText,
                                      const QString &exportDir, const QString &referenceDir, int repeatCount,
                                      QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    // Every round is checked before the first: a later round exporting into
    // the reference folder must not cost the device a run that fails anyway.
    for (int round = 1; round <= rounds; ++round) {
        const QString folder = numberedSubfolder(exportDir, QStringLiteral("round_"), round);
        if (samePlace(folder, referenceDir)) {
            writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] refused: round %1 exports into the reference "
                                           "folder %2, the compare could only pass")
                                .arg(QString::number(round), QDir::toNativeSeparators(folder)),
                            log);
            return kSelfComparingRunExit;
        }
    }
    for (int round = 1; round <= rounds; ++round) {
        const QString folder = numberedSubfolder(exportDir, QStringLiteral("round_"), round);
        // Each round writes into its own folder, and runHc32LocalCalibExportTest repeats the place
        // check and makes its own service, so every round is a fresh connect, export and compare.
        QDir().mkpath(folder);
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第%1/%2轮开始，目录=%3")
                            .arg(QString::number(round), QString::number(rounds), QDir::toNativeSeparators(folder)),
                        log);
        // Any non-zero code from the round is replaced by the round number: a compare mismatch in
        // round 3 ends the job with 3, not with kFileDiffers.
        if (runHc32LocalCalibExportTest(portName, baudRateText, folder, referenceDir, log) != 0) {
            writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第%1轮失败").arg(round), log);
            return repeatedExportFailureCode(round);
        }
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 第%1轮成功").arg(round), log);
        if (round < rounds)
            pauseMs(kPauseBetweenRoundsMs);
    }
    writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_REPEAT] 连续%1轮全部成功").arg(rounds), log);
    return LocalCalibExportExit::kPassed;
}

int runHc32LocalCalibExportConnectTest(const QString &portName, const QString &baudRateText, int repeatCount,
                                       QFile *log)
{
    const int rounds = atLeastOneRound(repeatCount);
    for (int round = 1; round <= rounds; ++round) {
        // A new service is made each round and destroyed at the round's end, so each connect
        // starts from a fresh object.
        auto service = std::make_unique<Hc32LocalCalibExportService>();
        ServiceLogForwarder serviceLog(service.get(), QStringLiteral("HC32_LOCAL_EXPORT_CONNECT_SERVICE"), log);
        writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 第%1/%2次连接 %3 @ %4")
                            .arg(QString::number(round), QString::number(rounds), portName, baudRateText),
                        log);
        if (!service->connectDevice(portName, baudRateText)
            || !waitForLocalCalibExportConnect(service.get(), kHc32ConnectWaitMs, log,
                                               QStringLiteral("HC32_LOCAL_EXPORT_CONNECT"))) {
            writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连接失败：%1").arg(service->statusText()), log);
            // The service's log is copied into the report only on this failed-connect path.
            serviceLog.forward();
            return LocalCalibExportExit::kConnectFailed;
        }
        writeRows(service->nodeRows(), QStringLiteral("HC32_LOCAL_EXPORT_CONNECT_ROW"), log);
        // Each round must find the main board's SN; the first round without it ends the job, and
        // no later round runs.
        if (!hasMainBoardSnRow(service->nodeRows())) {
            writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 未读取到4A0主控SN"), log);
            return finish(*service, LocalCalibExportExit::kNoMainBoardSn);
        }
        service->disconnectDevice();
        pauseMs(kPauseAfterDisconnectMs);
    }
    writeCliLogLine(QStringLiteral("[HC32_LOCAL_EXPORT_CONNECT] 连续%1次连接读取版本通过").arg(rounds), log);
    return LocalCalibExportExit::kPassed;
}
