#pragma once
// The two unattended wireless-chip jobs. Their values come from the raw
// arguments (not the parser), with defaults of their own:
// - the nRF52840 upgrade ("bluetooth-nrf-upgrade"): an event-loop job that
//   runs one BluetoothChipUpgradeService upgrade under an overall time-out;
// - the version stress ("bluetooth-version-stress"): opens the wireless link
//   and reads the chip's version a number of times, on the main thread.
// Both write to their log file when it opens and to standard output always.

#include <QStringList>

inline constexpr int kNrfUpgradeJobDefaultTimeoutMs = 180000;

// Exit codes: 0 success, 2 failure, 4 start refused, 5 failure after the
// time-out.
int runBluetoothNrfUpgradeJob(const QStringList &arguments);

// Exit codes: 0 when every round read a version, else 2.
int runBluetoothVersionStress(const QStringList &arguments);
