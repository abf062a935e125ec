/*
 * Runs one unattended job chosen on the command line, taking its values from the CommandLine. The
 * runnerLogFile table has two roles: a non-empty log option marks a job as a runner, and it gives
 * that job's log option and default file name. Runner jobs share one path, which opens the log and
 * then passes trimmed texts, decimal numbers and switch flags to the job's runner function. The
 * remaining jobs fill their own options struct, pass most values as text and open their own log. A
 * job that has no case in the switch that is meant to handle it writes that it is not available
 * and returns CliExit::kNotStarted.
 */
#include "app/UnattendedJobs.h"

#include "cli/BleDataProbeJob.h"
#include "cli/CanJobs.h"
#include "cli/CliSupport.h"
#include "cli/DeviceInfoRefreshJob.h"
#include "cli/FingerUpgradeJob.h"
#include "cli/Hc32BatchParamJobs.h"
#include "cli/Hc32LocalCalibExportJobs.h"
#include "cli/Hc32ParamJobs.h"
#include "cli/NrfUpgradeJobs.h"
#include "cli/SerialUpgradeJob.h"
#include "cli/StreamSelfTestJobs.h"

#include <QCoreApplication>

#include <QFile>

namespace {

// A job whose code is not part of this build says so and fails: it must
// never look as if it had run.
int jobNotAvailable(CliJob job, QFile *logFile)
{
    // logFile may be null here, because runUnattendedJob passes nullptr for jobs that have no
    // runner log.
    writeCliLogLine(QStringLiteral("[CLI] --%1 is not available in this build").arg(cliJobOptionName(job)),
                    logFile);
    return CliExit::kNotStarted;
}

bool isRunnerJob(CliJob job)
{
    // To become a runner, a job needs an entry in runnerLogFile and also a case in runRunnerJob.
    // With only the entry, it falls to the default case and reports that it is not available.
    return !runnerLogFile(job).option.isEmpty();
}

int runRunnerJob(CliJob job, const CommandLine &commandLine)
{
    const RunnerLogFile logSpec = runnerLogFile(job);
    QFile log;
    // The path comes from cliLogFilePath, given the log option's trimmed value and the job's
    // default file name.
    const bool opened = openCliLogFile(log, cliLogFilePath(commandLine.value(logSpec.option), logSpec.defaultFileName));
    // BleDataProbe is the only runner that goes on without a log; every other runner stops with
    // kLogFileNotOpened.
    if (!opened && job != CliJob::BleDataProbe)
        return CliExit::kLogFileNotOpened;
    // A runner receives null for its log only in the BleDataProbe case, when the file could not be
    // opened.
    QFile *logFile = opened ? &log : nullptr;

    // text gives a trimmed value and given gives whether a switch is present. number gives 0 for
    // anything that is not a decimal, so "--touch-sensor-baud abc" passes 0.
    auto text = [&commandLine](const char *name) { return commandLine.value(QString::fromLatin1(name)); };
    auto number = [&commandLine](const char *name) { return commandLine.intValue(QString::fromLatin1(name)); };
    auto given = [&commandLine](const char *name) { return commandLine.isSet(QString::fromLatin1(name)); };
    switch (job) {
    // Each runner takes its values from the command line, the open log last.
    case CliJob::MagGloveTimeSync:
        return runMagGloveTimeSyncTest(text("mag-glove-time-sync-port"), number("mag-glove-time-sync-baud"),
                                       number("mag-glove-time-sync-duration-ms"), logFile);
    case CliJob::TouchSensorSmoke:
        return runTouchSensorSmokeTest(text("touch-sensor-port"), number("touch-sensor-baud"),
                                       number("touch-sensor-min-frames"), number("touch-sensor-timeout-ms"), logFile);
    case CliJob::BleDataProbe:
        return runBleDataProbe(text("ble-data-name"), number("ble-data-timeout-ms"), number("ble-data-min-frames"),
                               text("ble-data-backend"), logFile);
    // The batch connect job and the batch parameter job read the same options. They differ only in
    // the function they call and in their default log file.
    case CliJob::Hc32BatchConnect:
        return runHc32BatchConnectTest(text("hc32-batch-param-port"), text("hc32-batch-param-baud"),
                                       text("hc32-batch-param-folder"), number("hc32-batch-param-repeat"), logFile);
    case CliJob::Hc32BatchParam:
        return runHc32BatchParamTest(text("hc32-batch-param-port"), text("hc32-batch-param-baud"),
                                     text("hc32-batch-param-folder"), number("hc32-batch-param-repeat"), logFile);
    case CliJob::Hc32OtherCalib:
        return runHc32OtherCalibTest(text("hc32-other-calib-port"), text("hc32-other-calib-baud"),
                                     text("hc32-other-calib-import"), text("hc32-other-calib-export-dir"),
                                     number("hc32-other-calib-repeat"), logFile);
    // The three local-calibration export jobs share the port and baud options. The connect job
    // takes no folders, the plain export takes no repeat count, and the repeat job takes both.
    case CliJob::Hc32LocalCalibExportConnect:
        return runHc32LocalCalibExportConnectTest(text("hc32-local-calib-export-port"),
                                                  text("hc32-local-calib-export-baud"),
                                                  number("hc32-local-calib-export-repeat"), logFile);
    case CliJob::Hc32LocalCalibExport:
        return runHc32LocalCalibExportTest(text("hc32-local-calib-export-port"), text("hc32-local-calib-export-baud"),
                                           text("hc32-local-calib-export-dir"),
                                           text("hc32-local-calib-export-ref-dir"), logFile);
    case CliJob::Hc32LocalCalibExportRepeat:
        return runHc32LocalCalibExportRepeatTest(
            text("hc32-local-calib-export-port"), text("hc32-local-calib-export-baud"),
            text("hc32-local-calib-export-dir"), text("hc32-local-calib-export-ref-dir"),
            number("hc32-local-calib-export-repeat"), logFile);
    case CliJob::DeviceInfoRefresh:
        return runDeviceInfoRefreshTest(text("device-info-refresh-port"), text("device-info-refresh-baud"), logFile);
    case CliJob::Hc32ParamScan:
        return runHc32ParamScan(text("hc32-param-port"), text("hc32-param-baud"), logFile);
    case CliJob::Hc32ParamTest:
        return runHc32ParamTest(text("hc32-param-port"), text("hc32-param-baud"), number("hc32-param-mode"),
                                text("hc32-param-import"), text("hc32-param-export-dir"), text("hc32-param-set-pn"),
                                text("hc32-param-set-hand"), number("hc32-param-repeat"),
                                given("hc32-param-query-only"), logFile);
    default:
        // A runner job without a case here still had its log opened, and the not-available line
        // goes into it.
        return jobNotAvailable(job, logFile);
    }
}

} // namespace

RunnerLogFile runnerLogFile(CliJob job)
{
    auto spec = [](const char *option, const char *name) {
        return RunnerLogFile{QString::fromLatin1(option), QString::fromLatin1(name)};
    };
    switch (job) {
    // Every default file name begins with a slash and is passed as it is to cliLogFilePath.
    case CliJob::MagGloveTimeSync: return spec("mag-glove-time-sync-log-file", "/mag_glove_time_sync_test.log");
    case CliJob::TouchSensorSmoke: return spec("touch-sensor-log-file", "/touch_sensor_smoke.log");
    case CliJob::BleDataProbe: return spec("ble-data-log-file", "/ble_data_probe.log");
    // These two jobs share one log option but write to different default files.
    case CliJob::Hc32BatchConnect: return spec("hc32-batch-param-log-file", "/hc32_batch_connect_cli_test.log");
    case CliJob::Hc32BatchParam: return spec("hc32-batch-param-log-file", "/hc32_batch_param_cli_test.log");
    case CliJob::Hc32OtherCalib: return spec("hc32-other-calib-log-file", "/hc32_other_calib_cli_test.log");
    case CliJob::Hc32LocalCalibExportConnect:
        return spec("hc32-local-calib-export-log-file", "/hc32_local_calib_export_connect_cli_test.log");
    case CliJob::Hc32LocalCalibExport:
        return spec("hc32-local-calib-export-log-file", "/hc32_local_calib_export_cli_test.log");
    case CliJob::Hc32LocalCalibExportRepeat:
        return spec("hc32-local-calib-export-log-file", "/hc32_local_calib_export_repeat_cli_test.log");
    case CliJob::DeviceInfoRefresh: return spec("device-info-refresh-log-file", "/device_info_refresh_cli_test.log");
    // The scan and the parameter test share both the log option and the default file.
    case CliJob::Hc32ParamScan:
    case CliJob::Hc32ParamTest: return spec("hc32-param-log-file", "/hc32_param_cli_test.log");
    // An empty option is what marks a job as not being a runner.
    default: return RunnerLogFile{};
    }
}

int runUnattendedJob(CliJob job, const CommandLine &commandLine)
{
    // Runner jobs are handled first; the switch below covers only the jobs that open their own
    // log.
    if (isRunnerJob(job))
        return runRunnerJob(job, commandLine);
    switch (job) {
    // Jobs that open their own log file.
    case CliJob::SerialUpgrade: {
        SerialUpgradeJobOptions options;
        // The baud, timeout and log values go on as text; parsing and checking them is left to
        // runSerialUpgradeJob.
        options.firmwarePath = commandLine.value(QStringLiteral("serial-upgrade"));
        options.portName = commandLine.value(QStringLiteral("serial-port"));
        options.baudRateText = commandLine.value(QStringLiteral("serial-baud"));
        options.logFile = commandLine.value(QStringLiteral("serial-log-file"));
        options.timeoutText = commandLine.value(QStringLiteral("serial-timeout-ms"));
        return runSerialUpgradeJob(options);
    }
    case CliJob::BluetoothNrfUpgrade:
        // Both Bluetooth jobs get the raw arguments of the process instead of values from this
        // parser.
        return runBluetoothNrfUpgradeJob(QCoreApplication::arguments());
    case CliJob::BluetoothVersionStress:
        return runBluetoothVersionStress(QCoreApplication::arguments());
    case CliJob::FingerUpgrade: {
        FingerUpgradeJobOptions options;
        options.firmwarePath = commandLine.value(QStringLiteral("finger-upgrade"));
        options.portName = commandLine.value(QStringLiteral("finger-port"));
        options.baudRateText = commandLine.value(QStringLiteral("finger-baud"));
        options.targetIndexText = commandLine.value(QStringLiteral("finger-target-index"));
        options.logFile = commandLine.value(QStringLiteral("finger-log-file"));
        options.timeoutText = commandLine.value(QStringLiteral("finger-timeout-ms"));
        // finger-all is a switch, read for presence only.
        options.allModules = commandLine.isSet(QStringLiteral("finger-all"));
        return runFingerUpgradeJob(options);
    }
    case CliJob::PcanUpgrade: {
        PcanUpgradeJobOptions options;
        options.firmwarePath = commandLine.value(QStringLiteral("pcan-upgrade"));
        options.channel = commandLine.value(QStringLiteral("pcan-channel"));
        options.baud = commandLine.value(QStringLiteral("pcan-baud"));
        options.txId = commandLine.value(QStringLiteral("pcan-tx-id"));
        options.rxId = commandLine.value(QStringLiteral("pcan-rx-id"));
        // pcan-extended is a switch, so only its presence is passed on.
        options.extended = commandLine.isSet(QStringLiteral("pcan-extended"));
        options.libraryPath = commandLine.value(QStringLiteral("pcan-library"));
        options.logFile = commandLine.value(QStringLiteral("pcan-log-file"));
        options.timeoutText = commandLine.value(QStringLiteral("pcan-timeout-ms"));
        return runPcanUpgradeJob(options);
    }
    case CliJob::GdCanUpgrade: {
        GdCanUpgradeJobOptions options;
        options.firmwarePath = commandLine.value(QStringLiteral("gd-can-upgrade"));
        options.channel = commandLine.value(QStringLiteral("gd-can-channel"));
        options.mode = commandLine.value(QStringLiteral("gd-can-mode"));
        options.baud = commandLine.value(QStringLiteral("gd-can-baud"));
        options.dataBaud = commandLine.value(QStringLiteral("gd-can-data-baud"));
        options.txId = commandLine.value(QStringLiteral("gd-can-tx-id"));
        options.rxId = commandLine.value(QStringLiteral("gd-can-rx-id"));
        options.libraryPath = commandLine.value(QStringLiteral("gd-can-library"));
        options.logFile = commandLine.value(QStringLiteral("gd-can-log-file"));
        options.timeoutText = commandLine.value(QStringLiteral("gd-can-timeout-ms"));
        // The three gap and settle times are passed as text and are parsed by runGdCanUpgradeJob.
        options.interFrameGapText = commandLine.value(QStringLiteral("gd-can-program-interframe-gap-ms"));
        options.postAckGapText = commandLine.value(QStringLiteral("gd-can-program-post-ack-gap-ms"));
        options.startSettleText = commandLine.value(QStringLiteral("gd-can-program-start-settle-ms"));
        options.forceSmallPacketBrs = commandLine.isSet(QStringLiteral("gd-can-force-small-packet-brs"));
        return runGdCanUpgradeJob(options);
    }
    case CliJob::CanUdsReadStruct: {
        CanUdsReadStructJobOptions options;
        options.structName = commandLine.value(QStringLiteral("can-uds-read-struct"));
        options.channel = commandLine.value(QStringLiteral("can-uds-channel"));
        options.mode = commandLine.value(QStringLiteral("can-uds-mode"));
        options.baud = commandLine.value(QStringLiteral("can-uds-baud"));
        options.dataBaud = commandLine.value(QStringLiteral("can-uds-data-baud"));
        options.txId = commandLine.value(QStringLiteral("can-uds-tx-id"));
        options.rxId = commandLine.value(QStringLiteral("can-uds-rx-id"));
        // Offset and size reach the job as text, and the job parses them itself.
        options.offsetText = commandLine.value(QStringLiteral("can-uds-offset"));
        options.sizeText = commandLine.value(QStringLiteral("can-uds-size"));
        options.displayType = commandLine.value(QStringLiteral("can-uds-display-type"));
        options.libraryPath = commandLine.value(QStringLiteral("can-uds-library"));
        options.logFile = commandLine.value(QStringLiteral("can-uds-log-file"));
        options.timeoutText = commandLine.value(QStringLiteral("can-uds-timeout-ms"));
        return runCanUdsReadStructJob(options);
    }
    default:
        // Jobs handled here open no log of their own at this point, so the not-available line gets
        // a null log.
        return jobNotAvailable(job, nullptr);
    }
}
