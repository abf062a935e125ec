/*
 * Helpers for finger and wrist upgrade tests against the simulated glove. They set which modules
 * answer by running code on the glove's thread, read the port's lease owner from the coordinator,
 * and strip the time stamps from the service's log. Target state and version are read from the
 * service's list of per-target maps. Watch connects to the service's signals and records each one
 * as it arrives, and its destructor undoes those connections.
 */
#include "tests/upgrade/FingerBench.h"

#include "link/SerialPortCoordinator.h"
#include "sim/glove/SimClock.h"
#include "sim/glove/SimModules.h"

#include <QTest>
#include <QVariantMap>

namespace FingerBench {

QString versionBefore(int index)
{
    // Index 3 gives "250903".
    return QString::number(250900 + index);
}

void setOnlineModules(SerialUpgradeBench &bench, const QList<int> &online)
{
    // The lambda runs on the glove's thread through call(). Every module from 0 to kCount-1 is
    // set, so a module not listed goes offline, and a duplicate index does no harm.
    bench.glove().call([&](GloveSimulator &sim) {
        for (int index = 0; index < SimModules::kCount; ++index)
            SimModules::setOnline(sim, index, online.contains(index));
    });
}

QString leaseOwner()
{
    return SerialPortCoordinator::instance()->leaseOwner(kPort);
}

QStringList logMessages(const FingerUpgradeService &service)
{
    QStringList messages;
    const QStringList lines = service.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Everything after the first "] " is kept, so "[12:00:01] Erase done" gives "Erase done". A
    // line without "] " loses only its first character, because indexOf returns -1 and -1 + 2 is
    // 1.
    for (const QString &line : lines)
        messages << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return messages;
}

QString stateOf(const FingerUpgradeService &service, int index)
{
    // An index past the list gives an invalid QVariant, which yields an empty map and so an empty
    // state. versionOf behaves the same way.
    return service.targetStates().value(index).toMap().value(QStringLiteral("state")).toString();
}

QString versionOf(const FingerUpgradeService &service, int index)
{
    return service.targetStates().value(index).toMap().value(QStringLiteral("version")).toString();
}

QStringList states(const FingerUpgradeService &service)
{
    QStringList all;
    for (int index = 0; index < service.targetStates().size(); ++index)
        all << stateOf(service, index);
    return all;
}

Watch::Watch(FingerUpgradeService &service)
{
    auto *s = &service;
    // The service is the context object, so these connections outlive the Watch unless the
    // destructor removes them. The lambdas capture this.
    m_connections << QObject::connect(s, &FingerUpgradeService::statusTextChanged, s,
                                      [this, s] { statuses << s->statusText(); });
    m_connections << QObject::connect(s, &FingerUpgradeService::progressChanged, s,
                                      [this, s] { progress << s->progress(); });
    m_connections << QObject::connect(s, &FingerUpgradeService::fingerFinished, s,
                                      [this](int index, bool success, const QString &version) {
                                          fingers << FingerResult{index, success, version};
                                      });
    m_connections << QObject::connect(s, &FingerUpgradeService::upgradeFinished, s,
                                      [this](bool success, const QString &version) {
                                          singles << RunResult{success, version};
                                      });
    m_connections << QObject::connect(s, &FingerUpgradeService::allFinished, s,
                                      [this](bool success, const QString &summary) {
                                          alls << RunResult{success, summary};
                                      });
    m_connections << QObject::connect(s, &FingerUpgradeService::logLineAdded, s, [this](const QString &line) {
        const QString message = line.mid(line.indexOf(QLatin1String("] ")) + 2);
        log << message;
        // logUs stays parallel to log: entry i holds the SimClock time of log line i.
        logUs << SimClock::nowUs();
        // The message is recorded before the reaction runs, so a reaction that stops the service
        // already finds it in log.
        if (m_reaction)
            m_reaction(message);
    });
}

Watch::~Watch()
{
    for (const auto &connection : std::as_const(m_connections))
        QObject::disconnect(connection);
}

bool waitUntilIdle(FingerUpgradeService &service, int boundMs)
{
    // qWaitFor runs the event loop while it polls, so the service's signals and timers keep going.
    // It returns true at once if the service is not running.
    return QTest::qWaitFor([&] { return !service.running(); }, boundMs);
}

} // namespace FingerBench
