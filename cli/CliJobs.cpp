/*
 * Turns the parsed command line into one unattended job and runs it. kGroups is the table of every
 * job: each group holds one or more job entries (the option that selects the job, how it is
 * selected, how its values are read, a choice order, its log option, default log name, whether the
 * log is required, and a run function), plus the extra options it reads. cliJobsInChoiceOrder
 * flattens the table into the order in which jobs are tried. chooseCliJob takes the first job the
 * arguments select. runCliJob then opens that job's log file and calls the job's run function with
 * the CliArguments view.
 */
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

#include <algorithm>

// The parser must already have processed the arguments. rawArguments is kept for the Raw lookups,
// which read the argument list directly instead of asking the parser.
CliArguments::CliArguments(const QCommandLineParser &parser, const QStringList &rawArguments)
    : m_parser(parser), m_rawArguments(rawArguments)
{
}

// QCommandLineParser::isSet is true only when the option appears on the command line. A registered
// default never makes it true, which is what Present selection relies on.
bool CliArguments::isSet(const char *name) const
{
    return m_parser.isSet(QString::fromLatin1(name));
}

// Forwards to the QString overload, so both overloads trim in the same way.
QString CliArguments::text(const char *name) const
{
    return text(QString::fromLatin1(name));
}

// Gives the parser's value with surrounding white space removed. For an option that was not given,
// QCommandLineParser returns the registered default, so the value can be non-empty without the
// option being present.
QString CliArguments::text(const QString &name) const
{
    return m_parser.value(name).trimmed();
}

// Parses only base-10 text. Any text that is not a whole decimal number gives 0, because toInt
// returns 0 when it fails. For example, " 42 " gives 42 after trimming, but "0x10" gives 0.
int CliArguments::number(const char *name) const
{
    return text(name).toInt(nullptr, 10);
}

// Reads the value from the stored raw argument list through rawArgumentValue, bypassing the
// parser. defaultValue is passed as UTF-8 text, and the result is trimmed like text().
QString CliArguments::raw(const char *name, const char *defaultValue) const
{
    return rawArgumentValue(QString::fromLatin1(name), QString::fromUtf8(defaultValue), m_rawArguments).trimmed();
}

// The integer counterpart of raw(). rawArgumentInt decides the parsing and uses defaultValue when
// it cannot find the option.
int CliArguments::rawNumber(const char *name, int defaultValue) const
{
    return rawArgumentInt(QString::fromLatin1(name), defaultValue, m_rawArguments);
}

namespace {

// The link options of a CAN job, read under the job's prefix.
void readCanLink(const CliArguments &a, const char *prefix, CanJobLinkOptions &options)
{
    // Builds each full option name by putting the prefix in front of the short name. For example,
    // "pcan-" and "channel" read "pcan-channel", which must match a name registered in kGroups.
    auto text = [&a, prefix](const char *name) { return a.text(QLatin1String(prefix) + QLatin1String(name)); };
    options.channel = text("channel");
    options.baud = text("baud");
    options.txId = text("tx-id");
    options.rxId = text("rx-id");
    options.libraryPath = text("library");
    // Stored as text only. The job passes it to cliTimeoutMs with its own default, so this layer
    // never checks that it is a number.
    options.timeoutText = text("timeout-ms");
}

// Fills the shared link fields first, then the two CAN FD bus options under the same prefix. For
// "gd-can-" these are "gd-can-mode" and "gd-can-data-baud".
void readCanFdLink(const CliArguments &a, const char *prefix, CanFdJobLinkOptions &options)
{
    readCanLink(a, prefix, options);
    // Mode and data baud are passed through unchecked as text. The registered defaults differ per
    // job: "canfd" for gd-can and "classic" for can-uds.
    options.mode = a.text(QLatin1String(prefix) + QLatin1String("mode"));
    options.dataBaud = a.text(QLatin1String(prefix) + QLatin1String("data-baud"));
}

using S = CliJobSelection;
using V = CliJobValues;

// A job's own log file is required (a self-test) or optional (the job runs
// with standard output only).
constexpr bool kLogRequired = true;
// Passed as an entry's needsLogFile. When it is false, a log file that fails to open still lets
// the job run with standard output only.
constexpr bool kLogOptional = false;

// Shared by the PCAN and GD CAN upgrade groups, and the channel help also by the CAN UDS group.
// Changing the text changes every option that uses it.
constexpr const char *kPcanChannelHelp = "PCAN channel name such as USB1. Use auto to pick the first detected channel.";
constexpr const char *kPcanLibraryHelp = "Optional full path to PCANBasic.dll.";

// In the order the command line registers the options; the help and version
// options follow the first group.
const std::vector<CliJobGroup> kGroups = {
    // PCAN upgrade
    {{{{"pcan-upgrade", "firmware", "", "Run one unattended PCAN (F460) upgrade with the specified .firmware file."},
       S::Value, V::Parsed, 13, "pcan-log-file", "/pcan_upgrade_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // Each run function fills a fresh options struct from the arguments every time it is
           // called, so nothing is kept between calls.
           PcanUpgradeJobOptions options;
           readCanLink(a, "pcan-", options);
           options.firmwarePath = a.text("pcan-upgrade");
           // The extended-frame option takes no value. It counts only when present, so its
           // registered empty default never switches it on.
           options.extended = a.isSet("pcan-extended");
           return runPcanUpgradeJob(options, log);
       }}},
     {{"pcan-channel", "channel", "auto", kPcanChannelHelp},
      {"pcan-baud", "baud", "500K", "CAN bitrate, e.g. 500K."},
      {"pcan-tx-id", "tx-id", "0x64", "Transmit CAN ID."},
      {"pcan-rx-id", "rx-id", "0x64", "Receive CAN ID."},
      {"pcan-extended", "", "", "Use extended (29-bit) CAN frames."},
      {"pcan-library", "dll-path", "", kPcanLibraryHelp},
      {"pcan-log-file", "log-file", "", "Optional path to write incremental upgrade logs."},
      {"pcan-timeout-ms", "timeout-ms", "180000", "Overall unattended upgrade timeout in milliseconds."}}},
    // GD CAN upgrade
    {{{{"gd-can-upgrade", "firmware", "",
        "Run one unattended GD CAN/CANFD upgrade with the specified .firmware file."},
       S::Value, V::Parsed, 14, "gd-can-log-file", "/gd_can_upgrade_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // The GD job reads the three link options common to every CAN job, plus the two CAN FD
           // options, all under the "gd-can-" prefix.
           GdCanUpgradeJobOptions options;
           readCanFdLink(a, "gd-can-", options);
           options.firmwarePath = a.text("gd-can-upgrade");
           // The three timing values stay as text here. The job turns each into a number above 0,
           // or into 0 for anything else, including the registered "0".
           options.interFrameGapText = a.text("gd-can-program-interframe-gap-ms");
           options.postAckGapText = a.text("gd-can-program-post-ack-gap-ms");
           options.startSettleText = a.text("gd-can-program-start-settle-ms");
           options.forceSmallPacketBrs = a.isSet("gd-can-force-small-packet-brs");
           return runGdCanUpgradeJob(options, log);
       }}},
     {{"gd-can-channel", "channel", "auto", kPcanChannelHelp},
      {"gd-can-mode", "mode", "canfd", "Bus mode: canfd or classic."},
      {"gd-can-baud", "baud", "500K", "Nominal/arbitration bitrate, e.g. 500K."},
      {"gd-can-data-baud", "data-baud", "5M", "CANFD data bitrate, e.g. 5M."},
      {"gd-can-tx-id", "tx-id", "0x64", "Transmit CAN ID."},
      {"gd-can-rx-id", "rx-id", "0xC8", "Receive CAN ID."},
      {"gd-can-library", "dll-path", "", kPcanLibraryHelp},
      {"gd-can-log-file", "log-file", "", "Optional path to write incremental upgrade logs."},
      {"gd-can-timeout-ms", "timeout-ms", "180000", "Overall unattended upgrade timeout in milliseconds."},
      {"gd-can-program-interframe-gap-ms", "interframe-gap-ms", "0",
       "Delay between 8-byte fragments inside one upgrade packet."},
      {"gd-can-program-post-ack-gap-ms", "post-ack-gap-ms", "0",
       "Delay after a successful program ACK before the next packet."},
      {"gd-can-program-start-settle-ms", "start-settle-ms", "0",
       "Delay after erase success before the first program packet."},
      {"gd-can-force-small-packet-brs", "", "", "Force 8-byte upgrade fragments to keep BRS enabled."}}},
    // CAN UDS structure read
    {{{{"can-uds-read-struct", "struct-name", "",
        "Read one IMU struct slice over CAN UDS. Value: imutest or imucalib."},
       S::Value, V::Parsed, 19, "can-uds-log-file", "/can_uds_struct_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // The offset and size stay as text. The job parses them with automatic base ("0x"
           // hexadecimal, a leading 0 octal) and lower-cases and checks the structure name, so
           // none of that happens here.
           CanUdsReadStructJobOptions options;
           readCanFdLink(a, "can-uds-", options);
           options.structName = a.text("can-uds-read-struct");
           options.offsetText = a.text("can-uds-offset");
           options.sizeText = a.text("can-uds-size");
           options.displayType = a.text("can-uds-display-type");
           return runCanUdsReadStructJob(options, log);
       }}},
     {{"can-uds-channel", "channel", "auto", kPcanChannelHelp},
      {"can-uds-mode", "mode", "classic", "Bus mode for UDS query: classic or canfd."},
      {"can-uds-baud", "baud", "500K", "Classic CAN nominal bitrate, e.g. 500K."},
      {"can-uds-data-baud", "data-baud", "5M", "CANFD data bitrate, e.g. 5M."},
      {"can-uds-tx-id", "tx-id", "0x76B", "UDS request CAN ID."},
      {"can-uds-rx-id", "rx-id", "0x712", "UDS response CAN ID."},
      {"can-uds-offset", "offset", "0", "Byte offset inside the target struct."},
      {"can-uds-size", "size", "4", "Read length in bytes (1~1024)."},
      {"can-uds-display-type", "display-type", "hex", "Display type: hex / uint8_t / uint16_t / uint32_t / float."},
      {"can-uds-library", "dll-path", "", "Optional full path to PCANBasic.dll for UDS queries."},
      {"can-uds-log-file", "log-file", "", "Optional path to write incremental UDS CLI logs."},
      {"can-uds-timeout-ms", "timeout-ms", "15000", "Overall CAN UDS CLI timeout in milliseconds."}}},
    // Wireless-chip upgrade. Both wireless-chip jobs read their values past
    // the parser, with defaults of their own (the registered ones are what
    // the help shows).
    {{{{"bluetooth-nrf-upgrade", "firmware", "",
        "Run one unattended nRF52840 UART bootloader upgrade with the specified .bin file."},
       S::Value, V::Raw, 15, "bluetooth-nrf-log-file", "/bluetooth_nrf_upgrade_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // These values are read from the raw argument list with defaults given here. Without
           // the options the job gets port COM85, baud text "460800" and timeout text "180000",
           // whatever the registered defaults say.
           NrfUpgradeJobOptions options;
           options.firmwarePath = a.raw("bluetooth-nrf-upgrade");
           options.portName = a.raw("bluetooth-nrf-port", "COM85");
           options.baudRateText = a.raw("bluetooth-nrf-baud", "460800");
           options.timeoutText = a.raw("bluetooth-nrf-timeout-ms", "180000");
           return runBluetoothNrfUpgradeJob(options, log);
       }}},
     {{"bluetooth-nrf-port", "port", "COM85", "Serial port name, for example COM85."},
      {"bluetooth-nrf-baud", "baud", "921600", "Serial baudrate for APP and bootloader."},
      {"bluetooth-nrf-log-file", "log-file", "", "Optional path to write incremental nRF52840 upgrade logs."},
      {"bluetooth-nrf-timeout-ms", "timeout-ms", "180000",
       "Overall unattended nRF52840 upgrade timeout in milliseconds."}}},
    // Wireless version stress; its port, baud rate and log file are those of
    // the wireless-chip upgrade.
    {{{{"bluetooth-version-stress", "", "",
        "Repeatedly open the wireless upgrade serial link and query nRF52840 version."},
       S::Present, V::Raw, 16, "bluetooth-nrf-log-file", "/bluetooth_version_stress.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // Uses the port and baud options of the wireless-chip upgrade, but with its own
           // fallbacks. When they are absent, the port is COM82 and the baud text is "921600".
           VersionStressJobOptions options;
           options.portName = a.raw("bluetooth-nrf-port", "COM82");
           options.baudRateText = a.raw("bluetooth-nrf-baud", "921600");
           // rawNumber supplies 100 rounds and a 150 ms gap when the options are not found in the
           // raw argument list.
           options.rounds = a.rawNumber("bluetooth-version-stress-count", 100);
           options.gapMs = a.rawNumber("bluetooth-version-stress-gap-ms", 150);
           return runBluetoothVersionStress(options, log);
       }}},
     {{"bluetooth-version-stress-count", "count", "100", "Wireless version connection stress count."},
      {"bluetooth-version-stress-gap-ms", "gap-ms", "150", "Delay after each wireless version stress round."}}},
    // BLE data probe
    {{{{"ble-data-probe", "", "", "Run unattended BLE scan/connect and verify ZA_RODIRA_VIDA parsing."},
       S::Present, V::Parsed, 3, "ble-data-log-file", "/ble_data_probe.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // Both numbers go through number(), so non-decimal text becomes 0. A timeout of 0 then
           // runs for 5000 ms, because the probe treats anything up to 5000 as 5000. A backend
           // other than "winrt", including the default "auto", takes Qt Bluetooth.
           return runBleDataProbe(a.text("ble-data-name"), a.number("ble-data-timeout-ms"),
                                  a.number("ble-data-min-frames"), a.text("ble-data-backend"), log);
       }}},
     {{"ble-data-name", "name", "VELMARIX_RIGHT", "BLE device name filter for data probe."},
      {"ble-data-timeout-ms", "timeout-ms", "60000", "Overall BLE data probe timeout in milliseconds."},
      {"ble-data-min-frames", "count", "3", "Minimum parsed ZA_RODIRA_VIDA frames required for success."},
      {"ble-data-backend", "backend", "auto", "BLE GATT backend for data probe: auto, qt, or winrt."},
      {"ble-data-log-file", "log-file", "", "Optional path to write BLE data probe logs."}}},
    // Main-board serial upgrade
    {{{{"serial-upgrade", "firmware", "",
        "Run one unattended HC32F4A0 UART upgrade with the specified .firmware file."},
       S::Value, V::Parsed, 17, "serial-log-file", "/serial_upgrade_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // Values come through the parser, so an absent option carries its registered default
           // ("COM5", "921600", "180000"). The job converts the baud and timeout text itself.
           SerialUpgradeJobOptions options;
           options.firmwarePath = a.text("serial-upgrade");
           options.portName = a.text("serial-port");
           options.baudRateText = a.text("serial-baud");
           options.timeoutText = a.text("serial-timeout-ms");
           return runSerialUpgradeJob(options, log);
       }}},
     {{"serial-port", "port", "COM5", "HC32F4A0 PC serial port, for example COM5."},
      {"serial-baud", "baud", "921600", "HC32F4A0 PC serial baudrate."},
      {"serial-log-file", "log-file", "", "Optional path to write incremental HC32F4A0 serial upgrade logs."},
      {"serial-timeout-ms", "timeout-ms", "180000",
       "Overall unattended HC32F4A0 serial upgrade timeout in milliseconds."}}},
    // Fingertip upgrade
    {{{{"finger-upgrade", "firmware", "",
        "Run one unattended fingertip HC32F460 UART upgrade through HC32F4A0 passthrough."},
       S::Value, V::Parsed, 18, "finger-log-file", "/finger_upgrade_cli.log", kLogOptional,
       [](const CliArguments &a, QFile *log) {
           // The target index stays as text for the job to check. The help lists 0 to 5, with 4 as
           // the default.
           FingerUpgradeJobOptions options;
           options.firmwarePath = a.text("finger-upgrade");
           options.portName = a.text("finger-port");
           options.baudRateText = a.text("finger-baud");
           options.targetIndexText = a.text("finger-target-index");
           options.timeoutText = a.text("finger-timeout-ms");
           // A flag with no value: it is set only when "finger-all" appears on the command line.
           options.allModules = a.isSet("finger-all");
           return runFingerUpgradeJob(options, log);
       }}},
     {{"finger-port", "port", "COM5", "HC32F4A0 PC serial port, for example COM5."},
      {"finger-baud", "baud", "921600", "HC32F4A0 PC serial baudrate."},
      {"finger-target-index", "index", "4", "Target index: 0 thumb, 1 index, 2 middle, 3 ring, 4 little, 5 wrist."},
      {"finger-log-file", "log-file", "", "Optional path to write incremental fingertip upgrade logs."},
      {"finger-timeout-ms", "timeout-ms", "180000", "Overall unattended fingertip upgrade timeout in milliseconds."},
      {"finger-all", "", "", "Upgrade all online fingertip modules sequentially (probe 10..15 first)."}}},
    // Parameter self-test and pass-through scan
    {{{{"hc32-param-test", "", "", "Run HC32 parameter import/export self-test through F4A0 passthrough."},
       S::Present, V::Parsed, 12, "hc32-param-log-file", "/hc32_param_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The mode and repeat count are decimal numbers with defaults 10 and 1. Non-decimal
           // text reaches the self-test as 0. Query-only is a presence flag.
           return runHc32ParamTest(a.text("hc32-param-port"), a.text("hc32-param-baud"),
                                   a.number("hc32-param-mode"), a.text("hc32-param-import"),
                                   a.text("hc32-param-export-dir"), a.text("hc32-param-set-pn"),
                                   a.text("hc32-param-set-hand"), a.number("hc32-param-repeat"),
                                   a.isSet("hc32-param-query-only"), log);
       }},
      {{"hc32-param-scan", "", "",
        "Scan passthrough modes 10..15 and report which module returns parameter records."},
       S::Present, V::Parsed, 11, "hc32-param-log-file", "/hc32_param_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The scan reads only port and baud. It shares the self-test's options and log option,
           // so both jobs write to the same default log name.
           return runHc32ParamScan(a.text("hc32-param-port"), a.text("hc32-param-baud"), log);
       }}},
     {{"hc32-param-query-only", "", "", "Only query parameter records, do not import or export files."},
      {"hc32-param-port", "port", "COM163", "F4A0 PC serial port for parameter test."},
      {"hc32-param-baud", "baud", "921600", "F4A0 PC serial baudrate for parameter test."},
      {"hc32-param-mode", "mode", "10",
       "Passthrough mode: 10 thumb, 11 index, 12 middle, 13 ring, 14 little, 15 wrist."},
      {"hc32-param-import", "param-file", "C:/Users/Public/Downloads/hc32_param_cli_test.csv",
       "Param file used by HC32 parameter self-test."},
      {"hc32-param-export-dir", "dir", "C:/Users/Public/Downloads/hc32_param_cli_export",
       "Directory used by HC32 parameter self-test export."},
      {"hc32-param-set-pn", "pn", "", "Write 4A0 main board PN before optional import/export test."},
      {"hc32-param-set-hand", "hand", "",
       "Write 4A0 main board hand type before optional import/export test: left/right/0/1."},
      {"hc32-param-repeat", "count", "1", "Repeat import/export compare count in one serial session."},
      {"hc32-param-log-file", "log-file", "", "Optional path to write HC32 parameter self-test log."}}},
    // Batch parameter import and batch connect test
    {{{{"hc32-batch-param-test", "", "",
        "Run HC32 batch parameter import test by matching PARAM files in a folder."},
       S::Present, V::Parsed, 5, "hc32-batch-param-log-file", "/hc32_batch_param_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The batch import test and the connect test below take the same four options. Only
           // their run functions and default log names differ, and both read the same log option.
           return runHc32BatchParamTest(a.text("hc32-batch-param-port"), a.text("hc32-batch-param-baud"),
                                        a.text("hc32-batch-param-folder"), a.number("hc32-batch-param-repeat"),
                                        log);
       }},
      {{"hc32-batch-connect-test", "", "", "Run HC32 batch parameter page connect/SN query test."},
       S::Present, V::Parsed, 4, "hc32-batch-param-log-file", "/hc32_batch_connect_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // Given together with the import test, this one wins, because its choice order is 4 and
           // the import test's is 5.
           return runHc32BatchConnectTest(a.text("hc32-batch-param-port"), a.text("hc32-batch-param-baud"),
                                          a.text("hc32-batch-param-folder"), a.number("hc32-batch-param-repeat"),
                                          log);
       }}},
     {{"hc32-batch-param-port", "port", "COM167", "F4A0 PC serial port for batch parameter import."},
      {"hc32-batch-param-baud", "baud", "921600", "F4A0 PC serial baudrate for batch parameter import."},
      {"hc32-batch-param-folder", "folder", "F:/参数文件", "Folder containing TX_/RX_ SN PARAM files."},
      {"hc32-batch-param-repeat", "count", "1", "Repeat batch import count in independent serial sessions."},
      {"hc32-batch-param-log-file", "log-file", "", "Optional path to write HC32 batch parameter import log."}}},
    // Other-calibration test
    {{{{"hc32-other-calib-test", "", "", "Run F4A0 other calibration import/export compare test."},
       S::Present, V::Parsed, 6, "hc32-other-calib-log-file", "/hc32_other_calib_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The repeat count defaults to 10. Non-decimal text becomes 0 through number().
           return runHc32OtherCalibTest(a.text("hc32-other-calib-port"), a.text("hc32-other-calib-baud"),
                                        a.text("hc32-other-calib-import"), a.text("hc32-other-calib-export-dir"),
                                        a.number("hc32-other-calib-repeat"), log);
       }}},
     {{"hc32-other-calib-port", "port", "COM184", "F4A0 PC serial port for other calibration test."},
      {"hc32-other-calib-baud", "baud", "921600", "F4A0 PC serial baudrate for other calibration test."},
      {"hc32-other-calib-import", "param-file", "F:/TX_SN000000000000_20250101.param",
       "Other calibration param file."},
      {"hc32-other-calib-export-dir", "dir", "F:/test_report/other_calib",
       "Directory used by other calibration export compare."},
      {"hc32-other-calib-repeat", "count", "10", "Repeat other calibration import/export compare count."},
      {"hc32-other-calib-log-file", "log-file", "", "Optional path to write other calibration test log."}}},
    // Local calibration export and its connect test
    {{{{"hc32-local-calib-export-test", "", "",
        "Run 4A0 local calibration export and compare with reference files."},
       S::Present, V::Parsed, 8, "hc32-local-calib-export-log-file", "/hc32_local_calib_export_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The export test takes the two directories but no repeat count.
           return runHc32LocalCalibExportTest(a.text("hc32-local-calib-export-port"),
                                              a.text("hc32-local-calib-export-baud"),
                                              a.text("hc32-local-calib-export-dir"),
                                              a.text("hc32-local-calib-export-ref-dir"), log);
       }},
      {{"hc32-local-calib-export-connect-test", "", "",
        "Run 4A0 local calibration export page connect/version query test."},
       S::Present, V::Parsed, 7, "hc32-local-calib-export-log-file", "/hc32_local_calib_export_connect_cli_test.log",
       kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The connect test takes the repeat count but no directories. Absent or non-decimal
           // counts become 1 or 0 respectively.
           return runHc32LocalCalibExportConnectTest(a.text("hc32-local-calib-export-port"),
                                                     a.text("hc32-local-calib-export-baud"),
                                                     a.number("hc32-local-calib-export-repeat"), log);
       }}},
     {{"hc32-local-calib-export-port", "port", "COM167", "F4A0 PC serial port for local calibration export."},
      {"hc32-local-calib-export-baud", "baud", "921600", "F4A0 PC serial baudrate for local calibration export."},
      {"hc32-local-calib-export-dir", "dir", "F:/test_report/local_calib/exported",
       "Directory used to save exported 4A0 local calibration files."},
      {"hc32-local-calib-export-ref-dir", "dir", "F:/参数文件",
       "Reference directory containing original calibration files."},
      {"hc32-local-calib-export-log-file", "log-file", "",
       "Optional path to write 4A0 local calibration export log."}}},
    // Repeated local calibration export: its option is at once the repeat
    // count of the two jobs above, whose options it reads.
    {{{{"hc32-local-calib-export-repeat", "count", "1", "Repeat 4A0 local calibration export test count."},
       S::Present, V::Parsed, 9, "hc32-local-calib-export-log-file", "/hc32_local_calib_export_repeat_cli_test.log",
       kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The selecting option is also the count. number() reads its value, which is the text
           // given after it on the command line.
           return runHc32LocalCalibExportRepeatTest(
               a.text("hc32-local-calib-export-port"), a.text("hc32-local-calib-export-baud"),
               a.text("hc32-local-calib-export-dir"), a.text("hc32-local-calib-export-ref-dir"),
               a.number("hc32-local-calib-export-repeat"), log);
       }}},
     {}},
    // Device-information refresh
    {{{{"device-info-refresh-test", "", "",
        "Run device info query and refresh changed/local calibration records."},
       S::Present, V::Parsed, 10, "device-info-refresh-log-file", "/device_info_refresh_cli_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // Reads only port and baud. The log option is required: without an open log the job is
           // never called.
           return runDeviceInfoRefreshTest(a.text("device-info-refresh-port"), a.text("device-info-refresh-baud"),
                                           log);
       }}},
     {{"device-info-refresh-port", "port", "COM167", "F4A0 PC serial port for device info refresh."},
      {"device-info-refresh-baud", "baud", "921600", "F4A0 PC serial baudrate for device info refresh."},
      {"device-info-refresh-log-file", "log-file", "", "Optional path to write device info refresh log."}}},
    // Touch-sensor smoke test
    {{{{"touch-sensor-smoke", "", "", "Run touch sensor GUI parser smoke test through F4A0 serial stream."},
       S::Present, V::Parsed, 2, "touch-sensor-log-file", "/touch_sensor_smoke.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The minimum frame count and timeout are decimal numbers with defaults 120 and 6000.
           return runTouchSensorSmokeTest(a.text("touch-sensor-port"), a.text("touch-sensor-baud"),
                                          a.number("touch-sensor-min-frames"), a.number("touch-sensor-timeout-ms"),
                                          log);
       }}},
     {{"touch-sensor-port", "port", "COM184", "F4A0 PC serial port for touch sensor smoke test."},
      {"touch-sensor-baud", "baud", "921600", "F4A0 PC serial baudrate for touch sensor smoke test."},
      {"touch-sensor-min-frames", "count", "120", "Minimum valid touch frames required by smoke test."},
      {"touch-sensor-timeout-ms", "timeout-ms", "6000", "Overall touch sensor smoke test timeout in milliseconds."},
      {"touch-sensor-log-file", "log-file", "", "Optional path to write touch sensor smoke test log."}}},
    // Magnetic-glove time-sync test
    {{{{"mag-glove-time-sync-test", "", "",
        "Run MAG_HAND 120 Hz and UTC time-sync stability test through the hidden-page worker."},
       S::Present, V::Parsed, 1, "mag-glove-time-sync-log-file", "/mag_glove_time_sync_test.log", kLogRequired,
       [](const CliArguments &a, QFile *log) {
           // The duration defaults to 3600000 ms. As with the other number() values, non-decimal
           // text reaches the test as 0.
           return runMagGloveTimeSyncTest(a.text("mag-glove-time-sync-port"), a.text("mag-glove-time-sync-baud"),
                                          a.number("mag-glove-time-sync-duration-ms"), log);
       }}},
     {{"mag-glove-time-sync-port", "port", "COM184", "F4A0 PC serial port for MAG time-sync test."},
      {"mag-glove-time-sync-baud", "baud", "921600", "F4A0 PC serial baudrate for MAG time-sync test."},
      {"mag-glove-time-sync-duration-ms", "duration-ms", "3600000", "MAG time-sync test duration in milliseconds."},
      {"mag-glove-time-sync-log-file", "log-file", "", "Optional path to write MAG time-sync test log."}}},
};

// A Raw entry reads every value it needs, its log option included, from the raw argument list.
// Other entries ask the parser, so registered defaults apply only to them.
QString valueOf(const CliJobEntry &entry, const char *name, const CliArguments &arguments)
{
    return entry.values == CliJobValues::Raw ? arguments.raw(name) : arguments.text(name);
}

// Present jobs are selected by the option's presence alone. Value jobs are selected by a non-empty
// trimmed value.
bool selects(const CliJobEntry &entry, const CliArguments &arguments)
{
    // A default value does not count as given.
    if (entry.selection == CliJobSelection::Present)
        return arguments.isSet(entry.option.name);
    // Each Value entry in kGroups is registered with an empty default, so an absent option gives
    // empty text and selects nothing. A value made only of spaces does not select the job either.
    return !valueOf(entry, entry.option.name, arguments).isEmpty();
}

} // namespace

// The table is built once at static initialisation and never changes afterwards. The pointers
// handed out by cliJobsInChoiceOrder therefore stay valid for the whole process.
const std::vector<CliJobGroup> &cliJobGroups()
{
    return kGroups;
}

// Gives every job entry of every group, ordered by choiceOrder, lowest first.
const std::vector<const CliJobEntry *> &cliJobsInChoiceOrder()
{
    // Built on the first call only and kept in a function-local static. The entries point into
    // kGroups, which outlives it.
    static const std::vector<const CliJobEntry *> jobs = [] {
        std::vector<const CliJobEntry *> all;
        for (const CliJobGroup &group : kGroups) {
            for (const CliJobEntry &job : group.jobs)
                all.push_back(&job);
        }
        // The sort is stable, so entries with equal choiceOrder keep the order of the table. The
        // orders in kGroups are all distinct: mag-glove-time-sync (1) is tried first,
        // touch-sensor-smoke (2) next, and can-uds-read-struct (19) last.
        std::stable_sort(all.begin(), all.end(), [](const CliJobEntry *first, const CliJobEntry *second) {
            return first->choiceOrder < second->choiceOrder;
        });
        return all;
    }();
    return jobs;
}

// Tries the jobs in choice order and returns the first one the arguments select. If both
// serial-upgrade (17) and touch-sensor-smoke (2) are given, the touch-sensor test runs. Gives
// nullptr when no job is selected.
const CliJobEntry *chooseCliJob(const CliArguments &arguments)
{
    // Only one job ever runs. Any other job options given on the same command line are ignored.
    for (const CliJobEntry *job : cliJobsInChoiceOrder()) {
        if (selects(*job, arguments))
            return job;
    }
    return nullptr;
}

// Opens the job's log file before the job starts. The QFile lives on this stack frame until the
// run function returns, so the job may write to it for its whole run.
int runCliJob(const CliJobEntry &job, const CliArguments &arguments)
{
    QFile log;
    // The log option is read in the same way as the job's selecting option, raw or parsed.
    // cliLogFilePath combines that value with the entry's default file name to give the path.
    const bool opened = openCliLogFile(
        log, cliLogFilePath(valueOf(job, job.logOption, arguments), QString::fromLatin1(job.defaultLogName)));
    // Only jobs marked kLogRequired stop here. Every other job goes on to run without a log file.
    if (!opened && job.needsLogFile)
        return CliExit::kLogFileNotOpened;
    // A log that did not open is passed as nullptr rather than as a closed file. The job's return
    // value becomes the process exit code.
    return job.run(arguments, opened ? &log : nullptr);
}
