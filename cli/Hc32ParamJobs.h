#pragma once
// The parameter self-test and the pass-through scan: unattended jobs that
// drive their own Hc32ParamService on the main thread and report in Chinese
// lines tagged "[HC32_PARAM]" (and "[HC32_PARAM_SERVICE]" for the service's
// log). The caller has opened the log file; the result is the exit code.

#include <QString>
#include <QStringList>

class QFile;

namespace Hc32ParamExit {
inline constexpr int kPassed = 0;
inline constexpr int kConnectFailed = 2;
inline constexpr int kNoValidRecord = 3;
inline constexpr int kImportFailed = 4;
inline constexpr int kExportFailed = 5;
inline constexpr int kCompareFailed = 6;
inline constexpr int kPnWriteFailed = 8;
inline constexpr int kPnReadBackDiffers = 9;
inline constexpr int kHandInvalid = 10;
inline constexpr int kHandWriteFailed = 11;
inline constexpr int kHandReadBackDiffers = 12;
} // namespace Hc32ParamExit

// "主控板", "大拇指" … "手腕" for 0 and 10..15, else "透传通道<mode>".
QString hc32ParamTargetName(int mode);

// Whether the record rows hold a valid record: some row without "读取超时",
// "未返回" and "长度异常" that begins with "身份|设备|" or "target: ".
bool hc32ParamRecordValid(const QStringList &rows);

// The hand option lower-cased: 0 for "left", "0", "左手"; 1 for "right",
// "1", "右手"; -1 for anything else.
int hc32ParamHandValue(const QString &option);

int runHc32ParamTest(const QString &portName, const QString &baudRateText, int passthroughMode,
                     const QString &importPath, const QString &exportDir, const QString &pnText,
                     const QString &handText, int repeatCount, bool queryOnly, QFile *log);

int runHc32ParamScan(const QString &portName, const QString &baudRateText, QFile *log);

// One target's query over a connection of its own; true for a valid record.
bool queryHc32ParamTarget(const QString &portName, const QString &baudRateText, int passthroughMode, QFile *log);
