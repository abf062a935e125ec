#include "app/CommandLine.h"

#include "cli/CliSupport.h"
#include "platform/Platform.h"

#include <QCoreApplication>

namespace {

constexpr const char *kPcanChannelHelp = "PCAN channel name such as USB1. Use auto to pick the first detected channel.";
constexpr const char *kPcanLibraryHelp = "Optional full path to PCANBasic.dll.";

// Grouped by job; help and version are registered after the first nine.
const QList<CommandLineOptionSpec> kOptionSpecs = {
    // PCAN upgrade
    {"pcan-upgrade", "firmware", "", "Run one unattended PCAN (F460) upgrade with the specified .firmware file."},
    {"pcan-channel", "channel", "auto", kPcanChannelHelp},
    {"pcan-baud", "baud", "500K", "CAN bitrate, e.g. 500K."},
    {"pcan-tx-id", "tx-id", "0x64", "Transmit CAN ID."},
    {"pcan-rx-id", "rx-id", "0x64", "Receive CAN ID."},
    {"pcan-extended", "", "", "Use extended (29-bit) CAN frames."},
    {"pcan-library", "dll-path", "", kPcanLibraryHelp},
    {"pcan-log-file", "log-file", "", "Optional path to write incremental upgrade logs."},
    {"pcan-timeout-ms", "timeout-ms", "180000", "Overall unattended upgrade timeout in milliseconds."},
    // GD CAN upgrade
    {"gd-can-upgrade", "firmware", "", "Run one unattended GD CAN/CANFD upgrade with the specified .firmware file."},
    {"gd-can-channel", "channel", "auto", kPcanChannelHelp},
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
    {"gd-can-force-small-packet-brs", "", "", "Force 8-byte upgrade fragments to keep BRS enabled."},
    // CAN UDS structure read
    {"can-uds-read-struct", "struct-name", "", "Read one IMU struct slice over CAN UDS. Value: imutest or imucalib."},
    {"can-uds-channel", "channel", "auto", kPcanChannelHelp},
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
    {"can-uds-timeout-ms", "timeout-ms", "15000", "Overall CAN UDS CLI timeout in milliseconds."},
    // Wireless-chip upgrade and version stress
    {"bluetooth-nrf-upgrade", "firmware", "",
     "Run one unattended nRF52840 UART bootloader upgrade with the specified .bin file."},
    {"bluetooth-nrf-port", "port", "COM85", "Serial port name, for example COM85."},
    {"bluetooth-nrf-baud", "baud", "921600", "Serial baudrate for APP and bootloader."},
    {"bluetooth-nrf-log-file", "log-file", "", "Optional path to write incremental nRF52840 upgrade logs."},
    {"bluetooth-nrf-timeout-ms", "timeout-ms", "180000", "Overall unattended nRF52840 upgrade timeout in milliseconds."},
    {"bluetooth-version-stress", "", "",
     "Repeatedly open the wireless upgrade serial link and query nRF52840 version."},
    {"bluetooth-version-stress-count", "count", "100", "Wireless version connection stress count."},
    {"bluetooth-version-stress-gap-ms", "gap-ms", "150", "Delay after each wireless version stress round."},
    // BLE data probe
    {"ble-data-probe", "", "", "Run unattended BLE scan/connect and verify ZA_RODIRA_VIDA parsing."},
    {"ble-data-name", "name", "VELMARIX_RIGHT", "BLE device name filter for data probe."},
    {"ble-data-timeout-ms", "timeout-ms", "60000", "Overall BLE data probe timeout in milliseconds."},
    {"ble-data-min-frames", "count", "3", "Minimum parsed ZA_RODIRA_VIDA frames required for success."},
    {"ble-data-backend", "backend", "auto", "BLE GATT backend for data probe: auto, qt, or winrt."},
    {"ble-data-log-file", "log-file", "", "Optional path to write BLE data probe logs."},
    // Main-board serial upgrade
    {"serial-upgrade", "firmware", "", "Run one unattended HC32F4A0 UART upgrade with the specified .firmware file."},
    {"serial-port", "port", "COM5", "HC32F4A0 PC serial port, for example COM5."},
    {"serial-baud", "baud", "921600", "HC32F4A0 PC serial baudrate."},
    {"serial-log-file", "log-file", "", "Optional path to write incremental HC32F4A0 serial upgrade logs."},
    {"serial-timeout-ms", "timeout-ms", "180000", "Overall unattended HC32F4A0 serial upgrade timeout in milliseconds."},
    // Fingertip upgrade
    {"finger-upgrade", "firmware", "",
     "Run one unattended fingertip HC32F460 UART upgrade through HC32F4A0 passthrough."},
    {"finger-port", "port", "COM5", "HC32F4A0 PC serial port, for example COM5."},
    {"finger-baud", "baud", "921600", "HC32F4A0 PC serial baudrate."},
    {"finger-target-index", "index", "4", "Target index: 0 thumb, 1 index, 2 middle, 3 ring, 4 little, 5 wrist."},
    {"finger-log-file", "log-file", "", "Optional path to write incremental fingertip upgrade logs."},
    {"finger-timeout-ms", "timeout-ms", "180000", "Overall unattended fingertip upgrade timeout in milliseconds."},
    {"finger-all", "", "", "Upgrade all online fingertip modules sequentially (probe 10..15 first)."},
    // Parameter self-test
    {"hc32-param-test", "", "", "Run HC32 parameter import/export self-test through F4A0 passthrough."},
    {"hc32-param-scan", "", "", "Scan passthrough modes 10..15 and report which module returns parameter records."},
    {"hc32-param-query-only", "", "", "Only query parameter records, do not import or export files."},
    {"hc32-param-port", "port", "COM163", "F4A0 PC serial port for parameter test."},
    {"hc32-param-baud", "baud", "921600", "F4A0 PC serial baudrate for parameter test."},
    {"hc32-param-mode", "mode", "10", "Passthrough mode: 10 thumb, 11 index, 12 middle, 13 ring, 14 little, 15 wrist."},
    {"hc32-param-import", "param-file", "C:/Users/Public/Downloads/hc32_param_cli_test.csv",
     "Param file used by HC32 parameter self-test."},
    {"hc32-param-export-dir", "dir", "C:/Users/Public/Downloads/hc32_param_cli_export",
     "Directory used by HC32 parameter self-test export."},
    {"hc32-param-set-pn", "pn", "", "Write 4A0 main board PN before optional import/export test."},
    {"hc32-param-set-hand", "hand", "",
     "Write 4A0 main board hand type before optional import/export test: left/right/0/1."},
    {"hc32-param-repeat", "count", "1", "Repeat import/export compare count in one serial session."},
    {"hc32-param-log-file", "log-file", "", "Optional path to write HC32 parameter self-test log."},
    // Batch parameter import
    {"hc32-batch-param-test", "", "", "Run HC32 batch parameter import test by matching PARAM files in a folder."},
    {"hc32-batch-connect-test", "", "", "Run HC32 batch parameter page connect/SN query test."},
    {"hc32-batch-param-port", "port", "COM167", "F4A0 PC serial port for batch parameter import."},
    {"hc32-batch-param-baud", "baud", "921600", "F4A0 PC serial baudrate for batch parameter import."},
    {"hc32-batch-param-folder", "folder", "F:/参数文件", "Folder containing TX_/RX_ SN PARAM files."},
    {"hc32-batch-param-repeat", "count", "1", "Repeat batch import count in independent serial sessions."},
    {"hc32-batch-param-log-file", "log-file", "", "Optional path to write HC32 batch parameter import log."},
    // Other-calibration test
    {"hc32-other-calib-test", "", "", "Run F4A0 other calibration import/export compare test."},
    {"hc32-other-calib-port", "port", "COM184", "F4A0 PC serial port for other calibration test."},
    {"hc32-other-calib-baud", "baud", "921600", "F4A0 PC serial baudrate for other calibration test."},
    {"hc32-other-calib-import", "param-file", "F:/TX_SN000000000000_20250101.param", "Other calibration param file."},
    {"hc32-other-calib-export-dir", "dir", "F:/test_report/other_calib",
     "Directory used by other calibration export compare."},
    {"hc32-other-calib-repeat", "count", "10", "Repeat other calibration import/export compare count."},
    {"hc32-other-calib-log-file", "log-file", "", "Optional path to write other calibration test log."},
    // Local calibration export
    {"hc32-local-calib-export-test", "", "", "Run 4A0 local calibration export and compare with reference files."},
    {"hc32-local-calib-export-connect-test", "", "",
     "Run 4A0 local calibration export page connect/version query test."},
    {"hc32-local-calib-export-port", "port", "COM167", "F4A0 PC serial port for local calibration export."},
    {"hc32-local-calib-export-baud", "baud", "921600", "F4A0 PC serial baudrate for local calibration export."},
    {"hc32-local-calib-export-dir", "dir", "F:/test_report/local_calib/exported",
     "Directory used to save exported 4A0 local calibration files."},
    {"hc32-local-calib-export-ref-dir", "dir", "F:/参数文件",
     "Reference directory containing original calibration files."},
    {"hc32-local-calib-export-log-file", "log-file", "", "Optional path to write 4A0 local calibration export log."},
    {"hc32-local-calib-export-repeat", "count", "1", "Repeat 4A0 local calibration export test count."},
    // Device-information refresh
    {"device-info-refresh-test", "", "", "Run device info query and refresh changed/local calibration records."},
    {"device-info-refresh-port", "port", "COM167", "F4A0 PC serial port for device info refresh."},
    {"device-info-refresh-baud", "baud", "921600", "F4A0 PC serial baudrate for device info refresh."},
    {"device-info-refresh-log-file", "log-file", "", "Optional path to write device info refresh log."},
    // Touch-sensor smoke test
    {"touch-sensor-smoke", "", "", "Run touch sensor GUI parser smoke test through F4A0 serial stream."},
    {"touch-sensor-port", "port", "COM184", "F4A0 PC serial port for touch sensor smoke test."},
    {"touch-sensor-baud", "baud", "921600", "F4A0 PC serial baudrate for touch sensor smoke test."},
    {"touch-sensor-min-frames", "count", "120", "Minimum valid touch frames required by smoke test."},
    {"touch-sensor-timeout-ms", "timeout-ms", "6000", "Overall touch sensor smoke test timeout in milliseconds."},
    {"touch-sensor-log-file", "log-file", "", "Optional path to write touch sensor smoke test log."},
    // Magnetic-glove time-sync test
    {"mag-glove-time-sync-test", "", "",
     "Run MAG_HAND 120 Hz and UTC time-sync stability test through the hidden-page worker."},
    {"mag-glove-time-sync-port", "port", "COM184", "F4A0 PC serial port for MAG time-sync test."},
    {"mag-glove-time-sync-baud", "baud", "921600", "F4A0 PC serial baudrate for MAG time-sync test."},
    {"mag-glove-time-sync-duration-ms", "duration-ms", "3600000", "MAG time-sync test duration in milliseconds."},
    {"mag-glove-time-sync-log-file", "log-file", "", "Optional path to write MAG time-sync test log."},
};

QCommandLineOption makeOption(const CommandLineOptionSpec &spec)
{
    const QString name = QString::fromUtf8(spec.name);
    const QString description = QString::fromUtf8(spec.description);
    const QString valueName = QString::fromUtf8(spec.valueName);
    if (valueName.isEmpty())
        return QCommandLineOption(name, description);
    // The test bench's folders are Windows paths; elsewhere they lie in the
    // per-user data folder.
    return QCommandLineOption(name, description, valueName,
                              Platform::benchDefaultPath(QString::fromUtf8(spec.defaultValue)));
}

// The job options in the order the choice tests them.
QStringList jobOptionNames()
{
    QStringList names;
    for (const CliJobEntry &entry : cliJobTable())
        names << QString::fromUtf8(entry.option);
    return names;
}

// "--serial-upgrade <firmware>", "--finger-all".
QString optionUsage(const QString &name)
{
    for (const CommandLineOptionSpec &spec : kOptionSpecs) {
        if (name == QLatin1String(spec.name)) {
            const QString valueName = QString::fromUtf8(spec.valueName);
            return valueName.isEmpty() ? QStringLiteral("--") + name
                                       : QStringLiteral("--%1 <%2>").arg(name, valueName);
        }
    }
    return QStringLiteral("--") + name;
}

// The job options an option belongs to. The options are registered in
// groups, each led by the option (or the options) of its job or jobs: those
// job options that come one after another before the option's own group.
QStringList owningJobOptions(const QString &name)
{
    const QStringList jobs = jobOptionNames();
    QStringList owners;
    bool afterJobOption = false;
    for (const CommandLineOptionSpec &spec : kOptionSpecs) {
        const QString specName = QString::fromUtf8(spec.name);
        const bool jobOption = jobs.contains(specName);
        if (jobOption && !afterJobOption)
            owners.clear(); // a new group
        if (jobOption)
            owners << specName;
        afterJobOption = jobOption;
        if (specName == name)
            return owners;
    }
    return {};
}

} // namespace

const QList<CommandLineOptionSpec> &CommandLine::optionSpecs()
{
    return kOptionSpecs;
}

CommandLine::CommandLine()
{
    m_parser.setApplicationDescription(
        QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support"));
    for (int i = 0; i < kOptionSpecs.size(); ++i) {
        if (i == kOptionsBeforeHelp) {
            m_parser.addHelpOption();
            m_parser.addVersionOption();
        }
        m_parser.addOption(makeOption(kOptionSpecs.at(i)));
    }
}

void CommandLine::process(const QStringList &arguments)
{
    m_parser.process(arguments);
}

bool CommandLine::parse(const QStringList &arguments)
{
    return m_parser.parse(arguments);
}

int CommandLine::intValue(const QString &name) const
{
    return value(name).toInt(nullptr, 10);
}

bool CommandLine::opensWindow(const QStringList &arguments)
{
    CommandLine probe;
    if (!probe.parse(arguments))
        return false; // the error is printed, no window
    static const QStringList informationOnly{QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help"),
                                             QStringLiteral("help-all"), QStringLiteral("v"),
                                             QStringLiteral("version")};
    for (const QString &name : probe.m_parser.optionNames()) {
        if (informationOnly.contains(name))
            return false;
    }
    return probe.chooseJob(arguments) == CliJob::Window;
}

QString CommandLine::noWindowText(const QStringList &arguments)
{
    QStringList lines{QStringLiteral(
        "VelmarixHost: the window needs a display, and none is set (neither DISPLAY nor WAYLAND_DISPLAY);"
        " this command line starts no unattended job.")};
    CommandLine probe;
    if (probe.parse(arguments)) {
        const QStringList jobs = jobOptionNames();
        QStringList told;
        for (const QString &name : probe.m_parser.optionNames()) {
            if (told.contains(name))
                continue;
            told << name;
            if (jobs.contains(name)) {
                lines << QStringLiteral("  --%1 starts its job only with a value: %2.").arg(name, optionUsage(name));
                continue;
            }
            QStringList owners = owningJobOptions(name);
            for (QString &owner : owners)
                owner = optionUsage(owner);
            if (owners.size() == 1)
                lines << QStringLiteral("  --%1 belongs to the job started by %2.").arg(name, owners.first());
            else if (!owners.isEmpty())
                lines << QStringLiteral("  --%1 belongs to the jobs started by %2.")
                             .arg(name, owners.join(QStringLiteral(" or ")));
        }
        for (const QString &stray : probe.m_parser.positionalArguments()) {
            lines << QStringLiteral("  \"%1\" is no option: a job takes its file after its option, for example "
                                    "--serial-upgrade %1.")
                         .arg(stray);
        }
    }
    QStringList usages;
    for (const QString &name : jobOptionNames())
        usages << optionUsage(name);
    lines << QStringLiteral("A job starts with one of: %1 (see --help).").arg(usages.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

CliJob CommandLine::chooseJob(const QStringList &rawArguments) const
{
    return chooseCliJob(CliArguments(m_parser, rawArguments));
}
