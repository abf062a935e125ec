#pragma once
// The batch parameter jobs and the other-calibration job. The batch import
// self-test connects once and imports a folder of ".param" files a number
// of times; the batch connect test connects, reads the modules' SNs and
// disconnects a number of times; the other-calibration job imports a joint
// calibration file through the batch service and exports it again through
// the local calibration export service, comparing the bytes, round by round.
// Each runs on the main thread; the caller has opened the log file; the
// result is the exit code.

#include <QString>

class QFile;

namespace BatchParamExit {
inline constexpr int kPassed = 0;
inline constexpr int kConnectFailed = 2;
inline constexpr int kImportFailed = 3;  // import self-test
inline constexpr int kNoValidSn = 3;     // connect test
} // namespace BatchParamExit

namespace OtherCalibExit {
inline constexpr int kPassed = 0;
inline constexpr int kImportFileUnreadable = 2;
inline constexpr int kImportConnectFailed = 3;
inline constexpr int kImportFailed = 4;
inline constexpr int kExportConnectFailed = 5;
inline constexpr int kExportFailed = 6;
inline constexpr int kExportedFileMissing = 7;
inline constexpr int kFileDiffers = 8;
} // namespace OtherCalibExit

int runHc32BatchParamTest(const QString &portName, const QString &baudRateText, const QString &folder,
                          int repeatCount, QFile *log);
int runHc32BatchConnectTest(const QString &portName, const QString &baudRateText, const QString &folder,
                            int repeatCount, QFile *log);
int runHc32OtherCalibTest(const QString &portName, const QString &baudRateText, const QString &importPath,
                          const QString &exportDir, int repeatCount, QFile *log);
