#pragma once
// The unattended BLE data probe: scans for a glove whose name holds a filter,
// connects through the Nordic UART service (up to three attempts) and
// succeeds once the data service has parsed enough data frames. A scan that
// fails (no adapter, one switched off) while no connect attempt is going
// ends the probe at once, with the code its time-out would give. Blocks,
// running the event loop, and returns the process exit code.

#include <QString>

class QFile;

namespace BleProbeExit {
inline constexpr int kParsed = 0;
inline constexpr int kNotConnected = 7; // three failed attempts, or the time-out (or a failed scan) after an attempt
inline constexpr int kNothingTried = 8; // the time-out (or a failed scan) before any matching device was tried
} // namespace BleProbeExit

// timeoutMs of 5000 or less runs for 5000 ms; backend "winrt" (any case,
// trimmed) takes the Windows GATT back end, anything else Qt Bluetooth.
int runBleDataProbe(const QString &nameFilter, int timeoutMs, int minFrames, const QString &backend, QFile *logFile);
