#pragma once
// The device-information refresh job: what the device-information page does
// when the user confirms the refresh of changed or local calibration
// records, run on the main thread through the service's blocking forms. The
// caller has opened the log file; the result is the exit code.

#include <QString>
#include <QVariantList>

class QFile;

namespace DeviceInfoRefreshExit {
inline constexpr int kRefreshed = 0;
inline constexpr int kQueryFailed = 2;
inline constexpr int kNothingToRefresh = 3;
inline constexpr int kRefreshFailed = 4;
} // namespace DeviceInfoRefreshExit

// One module map as "name|statusText|snText|boardText|fcodeText|calibText"
// (a missing key gives an empty field).
QString deviceInfoModuleRowText(const QVariantMap &module);

int runDeviceInfoRefreshTest(const QString &portName, const QString &baudRateText, QFile *log);
