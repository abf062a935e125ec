#pragma once
// The three unattended CAN jobs, each an event-loop job on the main thread
// with a service of its own (never the window's):
// - the broadcast F460 upgrade ("pcan-upgrade", PcanUpgradeService);
// - the GD-series CAN / CAN FD upgrade ("gd-can-upgrade", GdCanUpgradeService);
// - the read of one IMU structure slice over UDS ("can-uds-read-struct",
//   CanUdsService).
// Each lists the PCAN channels, picks one with selectPcanChannel (an empty
// pick ends the job with 3 before any start), closes the shell's own CAN
// link, starts its service from a zero-delay single shot and runs the event
// loop until a handler ends it. Lines go to standard output and, when it
// opens, to the job's log file; a log file that does not open is no error.
// Every line is one report line (writeCliReportLine): a line break in a
// path, an option, a channel label or a service's text is shown escaped and
// starts no line of its own. Only the structure read's result block is
// written as the several lines it holds.
//
// Exit codes: 0 success, 2 failure, 3 no PCAN channel (or, for the structure
// read, invalid arguments), 4 start or connection refused (the structure
// read also when the connection is lost), 5 failure after the overall
// time-out (the structure read: the time-out itself).

#include <QString>
#include <QStringList>

inline constexpr int kCanUpgradeJobDefaultTimeoutMs = 180000;
inline constexpr int kCanUdsJobDefaultTimeoutMs = 15000;
inline constexpr int kCanUdsJobLargestSize = 1024;

// Option values as the command line gives them, trimmed.
struct PcanUpgradeJobOptions
{
    QString firmwarePath;  // "pcan-upgrade"
    QString channel;       // "pcan-channel"
    QString baud;          // "pcan-baud"
    QString txId;          // "pcan-tx-id"
    QString rxId;          // "pcan-rx-id"
    bool extended = false; // "pcan-extended"
    QString libraryPath;   // "pcan-library"
    QString logFile;       // "pcan-log-file"; empty: beside the executable
    QString timeoutText;   // "pcan-timeout-ms"; not a number or below 1: the default
};

struct GdCanUpgradeJobOptions
{
    QString firmwarePath;   // "gd-can-upgrade"
    QString channel;        // "gd-can-channel"
    QString mode;           // "gd-can-mode"
    QString baud;           // "gd-can-baud"
    QString dataBaud;       // "gd-can-data-baud"
    QString txId;           // "gd-can-tx-id"
    QString rxId;           // "gd-can-rx-id"
    QString libraryPath;    // "gd-can-library"
    QString logFile;        // "gd-can-log-file"
    QString timeoutText;    // "gd-can-timeout-ms"
    // Program-phase timing in ms; each counts when it is a number above 0, else 0.
    QString interFrameGapText; // "gd-can-program-interframe-gap-ms"
    QString postAckGapText;    // "gd-can-program-post-ack-gap-ms"
    QString startSettleText;   // "gd-can-program-start-settle-ms"
    bool forceSmallPacketBrs = false; // "gd-can-force-small-packet-brs"
};

struct CanUdsReadStructJobOptions
{
    QString structName;  // "can-uds-read-struct": imutest or imucalib, any case
    QString channel;     // "can-uds-channel"
    QString mode;        // "can-uds-mode"
    QString baud;        // "can-uds-baud"
    QString dataBaud;    // "can-uds-data-baud"
    QString txId;        // "can-uds-tx-id"
    QString rxId;        // "can-uds-rx-id"
    QString offsetText;  // "can-uds-offset": "0x" hexadecimal, a leading 0 octal, else decimal
    QString sizeText;    // "can-uds-size": the same bases, 1..1024
    QString displayType; // "can-uds-display-type"
    QString libraryPath; // "can-uds-library"
    QString logFile;     // "can-uds-log-file"
    QString timeoutText; // "can-uds-timeout-ms"
};

int runPcanUpgradeJob(const PcanUpgradeJobOptions &options);
int runGdCanUpgradeJob(const GdCanUpgradeJobOptions &options);
int runCanUdsReadStructJob(const CanUdsReadStructJobOptions &options);

// The channel list as the jobs print it: the labels joined by ", ", or
// "<none>" for an empty list.
QString canJobChannelListText(const QStringList &labels);
