#pragma once
// The two unattended wireless-chip jobs:
// - the nRF52840 upgrade ("bluetooth-nrf-upgrade"): an event-loop job that
//   runs one BluetoothChipUpgradeService upgrade under an overall time-out;
// - the version stress ("bluetooth-version-stress"): opens the wireless link
//   and reads the chip's version a number of times, on the main thread.
// Both write to standard output always and to their log file when it is given.

#include <QString>

class QFile;

inline constexpr int kNrfUpgradeJobDefaultTimeoutMs = 180000;

// Option values as the command line gives them, trimmed.
struct NrfUpgradeJobOptions
{
    QString firmwarePath; // "bluetooth-nrf-upgrade"
    QString portName;     // "bluetooth-nrf-port"
    QString baudRateText; // "bluetooth-nrf-baud"
    QString timeoutText;  // "bluetooth-nrf-timeout-ms"; not a number or below 1: the default
};

struct VersionStressJobOptions
{
    QString portName;     // "bluetooth-nrf-port"
    QString baudRateText; // "bluetooth-nrf-baud"
    int rounds = 1;       // "bluetooth-version-stress-count"; below 1: one round
    int gapMs = 0;        // "bluetooth-version-stress-gap-ms"; below 1: no pause
};

// Exit codes: 0 success, 2 failure, 4 start refused, 5 failure after the
// time-out.
int runBluetoothNrfUpgradeJob(const NrfUpgradeJobOptions &options, QFile *log);

// Exit codes: 0 when every round read a version, else 2.
int runBluetoothVersionStress(const VersionStressJobOptions &options, QFile *log);
