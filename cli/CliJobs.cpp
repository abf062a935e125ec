#include "cli/CliJobs.h"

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

#include <QCommandLineParser>
#include <QFile>

CliArguments::CliArguments(const QCommandLineParser &parser, const QStringList &rawArguments)
    : m_parser(parser), m_rawArguments(rawArguments)
{
}

bool CliArguments::isSet(const char *name) const
{
    return m_parser.isSet(QString::fromLatin1(name));
}

QString CliArguments::text(const char *name) const
{
    return text(QString::fromLatin1(name));
}

QString CliArguments::text(const QString &name) const
{
    return m_parser.value(name).trimmed();
}

int CliArguments::number(const char *name) const
{
    return text(name).toInt(nullptr, 10);
}

QString CliArguments::raw(const char *name, const char *defaultValue) const
{
    return rawArgumentValue(QString::fromLatin1(name), QString::fromUtf8(defaultValue), m_rawArguments).trimmed();
}

namespace {

// The link options of a CAN job, read under the job's prefix.
void readCanLink(const CliArguments &a, const char *prefix, CanJobLinkOptions &options)
{
    auto text = [&a, prefix](const char *name) { return a.text(QLatin1String(prefix) + QLatin1String(name)); };
    options.channel = text("channel");
    options.baud = text("baud");
    options.txId = text("tx-id");
    options.rxId = text("rx-id");
    options.libraryPath = text("library");
    options.logFile = text("log-file");
    options.timeoutText = text("timeout-ms");
}

void readCanFdLink(const CliArguments &a, const char *prefix, CanFdJobLinkOptions &options)
{
    readCanLink(a, prefix, options);
    options.mode = a.text(QLatin1String(prefix) + QLatin1String("mode"));
    options.dataBaud = a.text(QLatin1String(prefix) + QLatin1String("data-baud"));
}

using S = CliJobSelection;

// Jobs that open their own log file name none here.
constexpr const char *kOwnLog = nullptr;

const std::vector<CliJobEntry> kJobs = {
    {CliJob::MagGloveTimeSync, "mag-glove-time-sync-test", S::Present, "mag-glove-time-sync-log-file",
     "/mag_glove_time_sync_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runMagGloveTimeSyncTest(a.text("mag-glove-time-sync-port"), a.number("mag-glove-time-sync-baud"),
                                        a.number("mag-glove-time-sync-duration-ms"), log);
     }},
    {CliJob::TouchSensorSmoke, "touch-sensor-smoke", S::Present, "touch-sensor-log-file", "/touch_sensor_smoke.log",
     true,
     [](const CliArguments &a, QFile *log) {
         return runTouchSensorSmokeTest(a.text("touch-sensor-port"), a.number("touch-sensor-baud"),
                                        a.number("touch-sensor-min-frames"), a.number("touch-sensor-timeout-ms"), log);
     }},
    {CliJob::BleDataProbe, "ble-data-probe", S::Present, "ble-data-log-file", "/ble_data_probe.log", false,
     [](const CliArguments &a, QFile *log) {
         return runBleDataProbe(a.text("ble-data-name"), a.number("ble-data-timeout-ms"),
                                a.number("ble-data-min-frames"), a.text("ble-data-backend"), log);
     }},
    {CliJob::Hc32BatchConnect, "hc32-batch-connect-test", S::Present, "hc32-batch-param-log-file",
     "/hc32_batch_connect_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32BatchConnectTest(a.text("hc32-batch-param-port"), a.text("hc32-batch-param-baud"),
                                        a.text("hc32-batch-param-folder"), a.number("hc32-batch-param-repeat"), log);
     }},
    {CliJob::Hc32BatchParam, "hc32-batch-param-test", S::Present, "hc32-batch-param-log-file",
     "/hc32_batch_param_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32BatchParamTest(a.text("hc32-batch-param-port"), a.text("hc32-batch-param-baud"),
                                      a.text("hc32-batch-param-folder"), a.number("hc32-batch-param-repeat"), log);
     }},
    {CliJob::Hc32OtherCalib, "hc32-other-calib-test", S::Present, "hc32-other-calib-log-file",
     "/hc32_other_calib_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32OtherCalibTest(a.text("hc32-other-calib-port"), a.text("hc32-other-calib-baud"),
                                      a.text("hc32-other-calib-import"), a.text("hc32-other-calib-export-dir"),
                                      a.number("hc32-other-calib-repeat"), log);
     }},
    {CliJob::Hc32LocalCalibExportConnect, "hc32-local-calib-export-connect-test", S::Present,
     "hc32-local-calib-export-log-file", "/hc32_local_calib_export_connect_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32LocalCalibExportConnectTest(a.text("hc32-local-calib-export-port"),
                                                   a.text("hc32-local-calib-export-baud"),
                                                   a.number("hc32-local-calib-export-repeat"), log);
     }},
    {CliJob::Hc32LocalCalibExport, "hc32-local-calib-export-test", S::Present, "hc32-local-calib-export-log-file",
     "/hc32_local_calib_export_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32LocalCalibExportTest(a.text("hc32-local-calib-export-port"),
                                            a.text("hc32-local-calib-export-baud"),
                                            a.text("hc32-local-calib-export-dir"),
                                            a.text("hc32-local-calib-export-ref-dir"), log);
     }},
    {CliJob::Hc32LocalCalibExportRepeat, "hc32-local-calib-export-repeat", S::Present,
     "hc32-local-calib-export-log-file", "/hc32_local_calib_export_repeat_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32LocalCalibExportRepeatTest(
             a.text("hc32-local-calib-export-port"), a.text("hc32-local-calib-export-baud"),
             a.text("hc32-local-calib-export-dir"), a.text("hc32-local-calib-export-ref-dir"),
             a.number("hc32-local-calib-export-repeat"), log);
     }},
    {CliJob::DeviceInfoRefresh, "device-info-refresh-test", S::Present, "device-info-refresh-log-file",
     "/device_info_refresh_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runDeviceInfoRefreshTest(a.text("device-info-refresh-port"), a.text("device-info-refresh-baud"), log);
     }},
    {CliJob::Hc32ParamScan, "hc32-param-scan", S::Present, "hc32-param-log-file", "/hc32_param_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32ParamScan(a.text("hc32-param-port"), a.text("hc32-param-baud"), log);
     }},
    {CliJob::Hc32ParamTest, "hc32-param-test", S::Present, "hc32-param-log-file", "/hc32_param_cli_test.log", true,
     [](const CliArguments &a, QFile *log) {
         return runHc32ParamTest(a.text("hc32-param-port"), a.text("hc32-param-baud"), a.number("hc32-param-mode"),
                                 a.text("hc32-param-import"), a.text("hc32-param-export-dir"),
                                 a.text("hc32-param-set-pn"), a.text("hc32-param-set-hand"),
                                 a.number("hc32-param-repeat"), a.isSet("hc32-param-query-only"), log);
     }},
    {CliJob::PcanUpgrade, "pcan-upgrade", S::Value, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) {
         PcanUpgradeJobOptions options;
         readCanLink(a, "pcan-", options);
         options.firmwarePath = a.text("pcan-upgrade");
         options.extended = a.isSet("pcan-extended");
         return runPcanUpgradeJob(options);
     }},
    {CliJob::GdCanUpgrade, "gd-can-upgrade", S::Value, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) {
         GdCanUpgradeJobOptions options;
         readCanFdLink(a, "gd-can-", options);
         options.firmwarePath = a.text("gd-can-upgrade");
         options.interFrameGapText = a.text("gd-can-program-interframe-gap-ms");
         options.postAckGapText = a.text("gd-can-program-post-ack-gap-ms");
         options.startSettleText = a.text("gd-can-program-start-settle-ms");
         options.forceSmallPacketBrs = a.isSet("gd-can-force-small-packet-brs");
         return runGdCanUpgradeJob(options);
     }},
    // The wireless-chip jobs read their options past the parser.
    {CliJob::BluetoothNrfUpgrade, "bluetooth-nrf-upgrade", S::RawValue, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) { return runBluetoothNrfUpgradeJob(a.rawArguments()); }},
    {CliJob::BluetoothVersionStress, "bluetooth-version-stress", S::Present, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) { return runBluetoothVersionStress(a.rawArguments()); }},
    {CliJob::SerialUpgrade, "serial-upgrade", S::Value, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) {
         SerialUpgradeJobOptions options;
         options.firmwarePath = a.text("serial-upgrade");
         options.portName = a.text("serial-port");
         options.baudRateText = a.text("serial-baud");
         options.logFile = a.text("serial-log-file");
         options.timeoutText = a.text("serial-timeout-ms");
         return runSerialUpgradeJob(options);
     }},
    {CliJob::FingerUpgrade, "finger-upgrade", S::Value, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) {
         FingerUpgradeJobOptions options;
         options.firmwarePath = a.text("finger-upgrade");
         options.portName = a.text("finger-port");
         options.baudRateText = a.text("finger-baud");
         options.targetIndexText = a.text("finger-target-index");
         options.logFile = a.text("finger-log-file");
         options.timeoutText = a.text("finger-timeout-ms");
         options.allModules = a.isSet("finger-all");
         return runFingerUpgradeJob(options);
     }},
    {CliJob::CanUdsReadStruct, "can-uds-read-struct", S::Value, kOwnLog, nullptr, false,
     [](const CliArguments &a, QFile *) {
         CanUdsReadStructJobOptions options;
         readCanFdLink(a, "can-uds-", options);
         options.structName = a.text("can-uds-read-struct");
         options.offsetText = a.text("can-uds-offset");
         options.sizeText = a.text("can-uds-size");
         options.displayType = a.text("can-uds-display-type");
         return runCanUdsReadStructJob(options);
     }},
};

const CliJobEntry *entryOf(CliJob job)
{
    for (const CliJobEntry &entry : kJobs) {
        if (entry.job == job)
            return &entry;
    }
    return nullptr;
}

bool selects(const CliJobEntry &entry, const CliArguments &arguments)
{
    switch (entry.selection) {
    // A default value does not count as given.
    case CliJobSelection::Present: return arguments.isSet(entry.option);
    case CliJobSelection::Value: return !arguments.text(entry.option).isEmpty();
    case CliJobSelection::RawValue: return !arguments.raw(entry.option).isEmpty();
    }
    return false;
}

} // namespace

const std::vector<CliJobEntry> &cliJobTable()
{
    return kJobs;
}

QString cliJobOptionName(CliJob job)
{
    const CliJobEntry *entry = entryOf(job);
    return entry ? QString::fromLatin1(entry->option) : QString();
}

CliJob chooseCliJob(const CliArguments &arguments)
{
    for (const CliJobEntry &entry : kJobs) {
        if (selects(entry, arguments))
            return entry.job;
    }
    return CliJob::Window;
}

int runCliJob(CliJob job, const CliArguments &arguments)
{
    const CliJobEntry *entry = entryOf(job);
    if (!entry) // Window, which is no job
        return CliExit::kNotStarted;
    if (!entry->logOption)
        return entry->run(arguments, nullptr);
    QFile log;
    const bool opened = openCliLogFile(
        log, cliLogFilePath(arguments.text(entry->logOption), QString::fromLatin1(entry->defaultLogName)));
    if (!opened && entry->needsLogFile)
        return CliExit::kLogFileNotOpened;
    return entry->run(arguments, opened ? &log : nullptr);
}
