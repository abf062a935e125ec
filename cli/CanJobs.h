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
// loop until a handler ends it. Lines go to standard output and to the job's
// log file when it is given (the caller opened it; without one the job runs
// all the same).
// Every line is one line (writeCliLogLine): a line break in a path, an
// option, a channel label or a service's text is shown escaped and starts no
// line of its own. The structure read's result block is written a line at a
// time, each line of it escaped on its own.
//
// The overall time-out bounds the whole job: after it the run is given a
// short wait to stop, and a run that has not stopped by then (its worker
// stuck inside a library call) is left to finish alone while the job ends.
//
// Exit codes: 0 success, 2 failure, 3 no PCAN channel (or, for the structure
// read, invalid arguments), 4 start or connection refused (the structure
// read also when the connection is lost), 5 failure after the overall
// time-out (the structure read: the time-out itself).

#include <QString>
#include <QStringList>

class QFile;

inline constexpr int kCanUpgradeJobDefaultTimeoutMs = 180000;
inline constexpr int kCanUdsJobDefaultTimeoutMs = 15000;
inline constexpr int kCanUdsJobLargestSize = 1024;

// Option values as the command line gives them, trimmed. The options every
// CAN job has share their names after the job's prefix ("pcan-",
// "gd-can-", "can-uds-"): "<prefix>channel", "<prefix>baud", ...
struct CanJobLinkOptions
{
    QString channel;     // "channel"
    QString baud;        // "baud"
    QString txId;        // "tx-id"
    QString rxId;        // "rx-id"
    QString libraryPath; // "library"
    QString timeoutText; // "timeout-ms"; not a number or below 1: the default
};

// ... and the two bus options of the jobs that can run CAN FD.
struct CanFdJobLinkOptions : CanJobLinkOptions
{
    QString mode;     // "mode": canfd or classic
    QString dataBaud; // "data-baud"
};

struct PcanUpgradeJobOptions : CanJobLinkOptions
{
    QString firmwarePath;  // "pcan-upgrade"
    bool extended = false; // "pcan-extended"
};

struct GdCanUpgradeJobOptions : CanFdJobLinkOptions
{
    QString firmwarePath; // "gd-can-upgrade"
    // Program-phase timing in ms; each counts when it is a number above 0, else 0.
    QString interFrameGapText; // "gd-can-program-interframe-gap-ms"
    QString postAckGapText;    // "gd-can-program-post-ack-gap-ms"
    QString startSettleText;   // "gd-can-program-start-settle-ms"
    bool forceSmallPacketBrs = false; // "gd-can-force-small-packet-brs"
};

struct CanUdsReadStructJobOptions : CanFdJobLinkOptions
{
    QString structName;  // "can-uds-read-struct": imutest or imucalib, any case
    QString offsetText;  // "can-uds-offset": "0x" hexadecimal, a leading 0 octal, else decimal
    QString sizeText;    // "can-uds-size": the same bases, 1..1024
    QString displayType; // "can-uds-display-type"
};

int runPcanUpgradeJob(const PcanUpgradeJobOptions &options, QFile *log);
int runGdCanUpgradeJob(const GdCanUpgradeJobOptions &options, QFile *log);
int runCanUdsReadStructJob(const CanUdsReadStructJobOptions &options, QFile *log);

// The channel list as the jobs print it: the labels joined by ", ", or
// "<none>" for an empty list.
QString canJobChannelListText(const QStringList &labels);
