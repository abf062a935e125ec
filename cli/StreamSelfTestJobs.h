#pragma once
// The two streaming self-tests over the main board's serial port, without a
// window: the magnetic glove's time-synchronisation stability test (drives
// the same serial worker as the debug page) and the touch-sensor smoke test
// (reads the raw stream on a port of its own and cuts it with the touch
// parser). Both block, processing events while they wait, and return the
// process exit code.

#include <QString>
#include <QVariantMap>

class QFile;

// Exit codes of the streaming self-tests beyond the shared ones.
namespace StreamSelfTestExit {
inline constexpr int kParseError = 2;      // touch: a CRC or field error in the stream
inline constexpr int kNotEnoughData = 4;   // touch: the time-out came before complete data
inline constexpr int kFpsOutOfRange = 5;   // touch: frame rate outside 18..30 per sensor
inline constexpr int kOpenFailed = 6;      // touch: the serial port did not open
inline constexpr int kTimeSyncFailed = 8;  // time-sync: port not opened, or a condition failed
} // namespace StreamSelfTestExit

// The baud rate text is read by readBaudRate: a text that is no baud rate
// is 0, which no port opens at (the job's open fails).
int runMagGloveTimeSyncTest(const QString &portName, const QString &baudRateText, int durationMs, QFile *logFile);

int runTouchSensorSmokeTest(const QString &portName, const QString &baudRateText, int minFrames, int timeoutMs,
                            QFile *logFile);

// The time-sync test's verdict over the worker's last statistics for a run
// of durationMs (already raised to at least 1000 ms), and its summary line.
struct MagTimeSyncSummary
{
    bool pass = false;
    bool connected = false;
    quint64 frames = 0;
    quint64 minFrames = 0;
    quint64 loss = 0;
    quint64 crcFail = 0;
    quint64 fieldError = 0;
    quint64 maxIntervalMs = 0; // 0 while no interval is known
    quint32 syncOk = 0;
    quint32 minSyncOk = 0;
    quint32 syncFail = 0;
    bool syncValid = false;
    QString status;
};
MagTimeSyncSummary judgeMagTimeSync(const QVariantMap &stats, bool connected, int durationMs);
QString magTimeSyncSummaryLine(const MagTimeSyncSummary &summary);

// The touch smoke test's frame rate per sensor: successes over the seconds
// between the first and the latest accepted frame, divided by the five
// sensors; 0 when no first stamp is known (firstMs < 0) or the latest is not
// after it.
double touchSmokeFps(quint64 successCount, qint64 firstMs, qint64 latestMs);
