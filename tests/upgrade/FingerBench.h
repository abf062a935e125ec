#pragma once
// The fingertip and wrist module service against a simulated glove: the
// serial-upgrade bench (port folder, firmware key, packages, the glove on
// its own thread) plus what a test watches of the service.

#include "tests/upgrade/SerialUpgradeBench.h"
#include "upgrade/serial/FingerUpgradeService.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace FingerBench {

inline const QString kPort = QStringLiteral("COM5");
inline const QString kBaud = QStringLiteral("921600");
// Module versions before an upgrade: the simulator's defaults, 250900 + index.
QString versionBefore(int index);
inline const QString kVersionAfter = QString::number(SerialUpgradeBench::kVersionAfterCommit);

// Only these modules answer the main board; the others are missing.
void setOnlineModules(SerialUpgradeBench &bench, const QList<int> &online);

// The coordinator's owner of the port, empty when nobody leases it.
QString leaseOwner();

// The service's log without the time stamps.
QStringList logMessages(const FingerUpgradeService &service);

// A target's state and version.
QString stateOf(const FingerUpgradeService &service, int index);
QString versionOf(const FingerUpgradeService &service, int index);
QStringList states(const FingerUpgradeService &service);

struct FingerResult
{
    int index = -1;
    bool success = false;
    QString version;
};
struct RunResult
{
    bool success = false;
    QString text; // the version (single run) or the summary (all run)
};

// What a service showed: every status, progress value and finished signal,
// recorded as it came (direct connections). A reaction sees each log
// message and may act on the service at once (a stop in the middle).
class Watch
{
public:
    using Reaction = std::function<void(const QString &message)>;

    explicit Watch(FingerUpgradeService &service);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    void onLog(const Reaction &reaction) { m_reaction = reaction; }

    QStringList statuses;
    QStringList log;       // the log's lines without their time stamps...
    QList<qint64> logUs;   // ...and when each came (SimClock)
    QList<int> progress;
    QList<FingerResult> fingers;
    QList<RunResult> singles;
    QList<RunResult> alls;
    int finishedCount() const { return int(fingers.size() + singles.size() + alls.size()); }

private:
    QList<QMetaObject::Connection> m_connections;
    Reaction m_reaction;
};

// Waits until the service is no longer running (false after boundMs).
bool waitUntilIdle(FingerUpgradeService &service, int boundMs);

} // namespace FingerBench
