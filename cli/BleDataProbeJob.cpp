/*
 * A command-line probe that scans for a BLE glove whose name contains the filter, connects to it
 * by address and waits until the data service has parsed enough frames. BleProbeState holds both
 * services, the event loop and two timers: the overall deadline and one per connect attempt. A
 * matching scan entry starts an attempt. A failing status, the attempt timer running out or a scan
 * error leads to retry, which scans again until three attempts are used. finish stops everything
 * once and ends the loop with its code. Every event goes to the log with the "[BLE_DATA]" prefix.
 */
#include "cli/BleDataProbeJob.h"

#include "ble/InertialGloveBleDataService.h"
#include "ble/InertialGloveBleScanService.h"
#include "cli/CliSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>

namespace {

// For example, a time-out of 3000 ms becomes 5000 ms, and 8000 ms stays as it is.
constexpr int kMinTimeoutMs = 5000;       // shorter time-outs are raised to this
constexpr int kMaxAttempts = 3;
// The attempt timer starts before the 800 ms connect delay, so that delay counts toward the 15000
// ms.
constexpr int kConnectAttemptMs = 15000;  // one connect attempt at the most
constexpr int kConnectDelayMs = 800;      // after the scan is stopped, before connecting
constexpr int kRescanDelayMs = 1500;      // after a failed attempt, before scanning again

// Status texts of the data service that end a connect attempt.
const char *const kAttemptFailures[] = {"连接错误", "连接异常", "未发现 Nordic UART Service", "订阅通知失败"};

struct BleProbeState
{
    InertialGloveBleScanService scan;
    InertialGloveBleDataService data;
    QEventLoop loop;
    bool done = false;
    bool connecting = false;
    int attempts = 0;
    int exitCode = 6;
    QTimer overallTimer;
    QTimer attemptTimer;
};

} // namespace

int runBleDataProbe(const QString &nameFilter, int timeoutMs, int minFrames, const QString &backend, QFile *logFile)
{
    auto line = [logFile](const QString &text) { writeCliLogLine(QStringLiteral("[BLE_DATA] %1").arg(text), logFile); };

    BleProbeState s;
    s.data.setScanService(&s.scan);
    // Trimmed and compared case-insensitively; any other text, empty included, leaves the
    // service's default backend.
    if (backend.trimmed().toLower() == QLatin1String("winrt"))
        s.data.setUseWinRtBackend(true);
    makeJobDeadline(s.overallTimer);
    s.attemptTimer.setSingleShot(true);
    s.attemptTimer.setInterval(kConnectAttemptMs);

    // The done flag makes every call after the first do nothing, so a timer and a status that both
    // end the job cannot stop it twice.
    auto finish = [&s](int code) {
        if (s.done)
            return;
        s.done = true;
        s.exitCode = code;
        s.overallTimer.stop();
        s.attemptTimer.stop();
        s.scan.stopScan();
        s.data.disconnectDevice();
        s.loop.exit(code);
    };
    // Attempts are counted when a connect begins. After the first failure the log shows "2/3" and
    // a new scan follows; after the third, the job ends as not connected.
    auto retry = [&s, &line, &finish, nameFilter] {
        if (s.done)
            return;
        if (s.attempts < kMaxAttempts) {
            s.connecting = false;
            s.attemptTimer.stop();
            s.data.disconnectDevice();
            line(QStringLiteral("retry scan for %1 (%2/%3)")
                     .arg(nameFilter, QString::number(s.attempts + 1), QString::number(kMaxAttempts)));
            // The rescan waits 1500 ms and checks done again, since finish may have run during the
            // delay.
            QTimer::singleShot(kRescanDelayMs, &s.scan, [&s] {
                if (!s.done)
                    s.scan.startScan();
            });
        } else {
            line(QStringLiteral("connect failed after %1 attempts").arg(s.attempts));
            finish(BleProbeExit::kNotConnected);
        }
    };

    QObject::connect(&s.scan, &InertialGloveBleScanService::statusTextChanged, &s.loop,
                     [&] { line(QStringLiteral("scan: %1").arg(s.scan.statusText())); });
    // A scan that ends with an error (no adapter, one switched off) while no
    // connect attempt is going leaves nothing to wait for: the job ends at
    // once with the code its time-out would give. The scan service has set
    // lastScanFailed and its status by the time `scanning` falls.
    QObject::connect(&s.scan, &InertialGloveBleScanService::scanningChanged, &s.loop, [&] {
        // Acts only when a scan has just stopped with an error while no attempt runs. A connect
        // sets connecting before it stops the scan, so that stop is ignored here.
        if (s.done || s.connecting || s.scan.scanning() || !s.scan.lastScanFailed())
            return;
        line(QStringLiteral("scan failed without enough parsed frames"));
        finish(s.attempts == 0 ? BleProbeExit::kNothingTried : BleProbeExit::kNotConnected);
    });
    QObject::connect(&s.data, &InertialGloveBleDataService::statusTextChanged, &s.loop, [&] {
        const QString status = s.data.statusText();
        line(QStringLiteral("data: %1").arg(status));
        // Statuses count only during an attempt that has not connected yet.
        if (!s.connecting || s.data.connected())
            return;
        for (const char *failure : kAttemptFailures) {
            if (status.contains(QString::fromUtf8(failure))) {
                // A zero-delay timer runs retry from the event loop after this handler returns;
                // the break allows one retry per status.
                QTimer::singleShot(0, &s.loop, retry);
                break;
            }
        }
    });
    QObject::connect(&s.data, &InertialGloveBleDataService::logLineAdded, &s.loop,
                     [&](const QString &text) { line(QStringLiteral("debug: %1").arg(text)); });
    QObject::connect(&s.data, &InertialGloveBleDataService::connectedChanged, &s.loop, [&] {
        // Once connected, later failure statuses and the attempt timer no longer start a retry.
        if (s.data.connected()) {
            s.connecting = false;
            s.attemptTimer.stop();
        }
    });
    QObject::connect(&s.data, &InertialGloveBleDataService::statsUpdated, &s.loop, [&](const QVariantMap &stats) {
        const qulonglong frames = stats.value(QStringLiteral("successCount")).toULongLong();
        line(QStringLiteral("frames=%1 rxBytes=%2 crcFail=%3 fieldErr=%4")
                 .arg(QString::number(frames), QString::number(stats.value(QStringLiteral("rxBytes")).toULongLong()),
                      QString::number(stats.value(QStringLiteral("crcFailCount")).toULongLong()),
                      QString::number(stats.value(QStringLiteral("fieldErrorCount")).toULongLong())));
        // A minFrames below 1 counts as 1, so 0 ends the job at the first parsed frame.
        if (!s.done && frames >= qulonglong(std::max(minFrames, 1))) {
            line(QStringLiteral("parsed ZA_RODIRA_VIDA successfully"));
            finish(BleProbeExit::kParsed);
        }
    });
    QObject::connect(&s.data, &InertialGloveBleDataService::frameUpdated, &s.loop, [&](const QVariantMap &frame) {
        line(QStringLiteral("frame id=%1 length=%2 time_us=%3 cols=%4")
                 .arg(QString::number(frame.value(QStringLiteral("id")).toInt()),
                      QString::number(frame.value(QStringLiteral("length")).toInt()),
                      QString::number(frame.value(QStringLiteral("timeUs")).toUInt()),
                      QString::number(frame.value(QStringLiteral("frameCols")).toInt())));
    });
    QObject::connect(&s.scan, &InertialGloveBleScanService::devicesChanged, &s.loop, [&] {
        // Device lists that arrive during an attempt are ignored.
        if (s.done || s.connecting)
            return;
        const QVariantList devices = s.scan.devices();
        for (const QVariant &device : devices) {
            const QVariantMap entry = device.toMap();
            const QString name = entry.value(QStringLiteral("name")).toString();
            const QString address = entry.value(QStringLiteral("address")).toString();
            line(QStringLiteral("found %1 %2 rssi=%3 uuids=%4")
                     .arg(name.isEmpty() ? QStringLiteral("(none)") : name, address,
                          QString::number(entry.value(QStringLiteral("rssi")).toInt()),
                          entry.value(QStringLiteral("uuids")).toString()));
            // The match is case-insensitive, and an empty filter matches every name; an entry
            // without an address is skipped.
            if (!name.contains(nameFilter, Qt::CaseInsensitive) || address.isEmpty())
                continue;
            // connecting is set before stopScan, so the scanningChanged handler ignores this stop.
            s.connecting = true;
            ++s.attempts;
            line(QStringLiteral("connect %1 %2").arg(name, address));
            s.scan.stopScan();
            s.attemptTimer.start();
            // The delayed connect checks done and connecting, since a retry or finish may come
            // within the 800 ms.
            QTimer::singleShot(kConnectDelayMs, &s.loop, [&s, address] {
                if (!s.done && s.connecting)
                    s.data.connectByAddress(address);
            });
            // Only the first match in a device list is tried.
            break;
        }
    });
    QObject::connect(&s.overallTimer, &QTimer::timeout, &s.loop, [&] {
        line(QStringLiteral("timeout without enough parsed frames"));
        // Ending with no attempt gives a code other than ending after failed attempts.
        finish(s.attempts == 0 ? BleProbeExit::kNothingTried : BleProbeExit::kNotConnected);
    });
    QObject::connect(&s.attemptTimer, &QTimer::timeout, &s.loop, [&] {
        // The timer does nothing if the connection came up just as it fired.
        if (s.connecting && !s.data.connected()) {
            line(QStringLiteral("connect attempt timeout"));
            retry();
        }
    });

    const QString shownBackend = backend.isEmpty() ? QStringLiteral("auto") : backend;
    line(QStringLiteral("start scan filter=%1 timeout=%2 minFrames=%3 backend=%4")
             .arg(nameFilter, QString::number(timeoutMs), QString::number(minFrames), shownBackend));
    // The scan starts only once the loop runs, so its first signals are handled inside the loop.
    QTimer::singleShot(0, &s.loop, [&s] { s.scan.startScan(); });
    s.overallTimer.start(timeoutMs <= kMinTimeoutMs ? kMinTimeoutMs : timeoutMs);
    const int result = s.loop.exec();
    // A zero result from the loop gives 0; any other result gives the code that finish stored.
    return result == 0 ? 0 : s.exitCode;
}
