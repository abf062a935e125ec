#pragma once
// What one run of an upgrade worker reported, as the worker benches collect
// it: its status lines (with when each came), its progress, how it finished
// and whether the bench's own bound had to cancel it.

#include "tests/common/TestSupport.h"

#include <QLatin1Char>
#include <QList>
#include <QString>
#include <QStringList>

struct WorkerRunRecord
{
    QStringList statuses;
    QList<qint64> statusTimesMs; // since the start of the run
    QList<int> progress;
    int finishedCount = 0;
    bool success = false;
    bool timedOut = false; // the bench's own bound cancelled it
    qint64 elapsedMs = 0;

    bool has(const QString &status) const { return statuses.contains(status); }
    bool hasPrefix(const QString &prefix) const
    {
        for (const QString &status : statuses) {
            if (status.startsWith(prefix))
                return true;
        }
        return false;
    }
    int indexOf(const QString &status, int from = 0) const { return int(statuses.indexOf(status, from)); }
    int count(const QString &status) const { return int(statuses.count(status)); }
    // Whether the lines appear in this order (others may stand between them).
    bool inOrder(const QStringList &lines) const { return TestSupport::containsInOrder(statuses, lines); }
    QString dump() const { return statuses.join(QLatin1Char('\n')); }
};
