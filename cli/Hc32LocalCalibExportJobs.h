#pragma once
// The local calibration export jobs: the export test (export everything and
// compare each file with its reference), the repeated export (the export
// test in numbered round folders, each over a fresh connection) and the
// connect test (the main board's SN read a number of times). Each drives its
// own Hc32LocalCalibExportService on the main thread; the caller has opened
// the log file; the result is the exit code.

#include <QString>
#include <QStringList>

class QFile;

namespace LocalCalibExportExit {
inline constexpr int kPassed = 0;
inline constexpr int kConnectFailed = 2;
inline constexpr int kExportFailed = 3;
inline constexpr int kNoMainBoardSn = 3; // connect test
inline constexpr int kNoExportedFiles = 4;
inline constexpr int kFileUnreadable = 5;
inline constexpr int kFileDiffers = 6;
inline constexpr int kFileCountMismatch = 8;
// The repeated export ends with the failed round's number, which a process
// exit code can carry only up to 255.
inline constexpr int kHighestRoundCode = 255;
} // namespace LocalCalibExportExit

// The number of node rows whose third field is "已导入4A0" or "有联合参数":
// the files an export must write.
int expectedLocalCalibExportFiles(const QStringList &nodeRows);
// Whether a node row names the main board ("4A0…") with an SN other than "-".
bool hasMainBoardSnRow(const QStringList &nodeRows);
// The exit code of a repeated export whose round failed: the round number,
// at most 255, never 0.
int repeatedExportFailureCode(int round);

int runHc32LocalCalibExportTest(const QString &portName, const QString &baudRateText, const QString &exportDir,
                                const QString &referenceDir, QFile *log);
int runHc32LocalCalibExportRepeatTest(const QString &portName, const QString &baudRateText,
                                      const QString &exportDir, const QString &referenceDir, int repeatCount,
                                      QFile *log);
int runHc32LocalCalibExportConnectTest(const QString &portName, const QString &baudRateText, int repeatCount,
                                       QFile *log);
