#pragma once
// The unattended fingertip and wrist module upgrade: an event-loop job that
// runs one FingerUpgradeService upgrade of one module, or of all online
// modules with "finger-all", under an overall time-out. The service's log
// reaches the job's output line by line as it is appended.

#include <QString>

class QFile;

struct FingerUpgradeJobOptions
{
    QString firmwarePath;   // "finger-upgrade"
    QString portName;       // "finger-port"
    QString baudRateText;   // "finger-baud"
    QString targetIndexText; // "finger-target-index"; not a number: shown as 4, the start refused
    QString timeoutText;    // "finger-timeout-ms"; not a number or below 1: the default
    bool allModules = false; // "finger-all"
};

inline constexpr int kFingerUpgradeJobDefaultTimeoutMs = 180000;
inline constexpr int kFingerUpgradeJobDefaultTarget = 4;
// What the job asks the service to upgrade when the target is not a number:
// no module, so the start is refused.
inline constexpr int kFingerUpgradeJobNoTarget = -1;

// Writes to log when it is given. Exit codes: 0 success, 2 failure, 4 start
// refused, 5 failure after the time-out.
int runFingerUpgradeJob(const FingerUpgradeJobOptions &options, QFile *log);
