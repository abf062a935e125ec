#pragma once
// The unattended main-board upgrade: one SerialUpgradeWorker run on the main
// thread, without window, coordinator or event loop, its lines on standard
// output and in the job's log file. A port that is empty, absent or cannot be
// opened at the start ends the job at once (2). The whole job is bounded by
// its time-out: at the deadline the worker is cancelled and the job ends with 5.

#include <QString>

class QFile;

struct SerialUpgradeJobOptions
{
    QString firmwarePath;        // "serial-upgrade"
    QString portName;            // "serial-port"
    QString baudRateText;        // "serial-baud"
    QString timeoutText;         // "serial-timeout-ms"; not a number or below 1: the default
};

inline constexpr int kSerialUpgradeJobDefaultTimeoutMs = 180000;

// Runs the job, writing to log when it is given; returns 0 on success, 2 on
// failure, 4 for a bad baud rate or an unusable package, 5 when the time-out
// ended it.
int runSerialUpgradeJob(const SerialUpgradeJobOptions &options, QFile *log);
