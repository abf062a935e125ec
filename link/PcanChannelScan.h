#pragma once
// The PCAN channel scan every CAN upgrade and diagnostics service offers:
// the 24 channel handles are asked for their condition (PCAN-Basic
// parameter 13) without opening any, and each one present becomes an option
// labelled with its channel name, " # 占用中" appended when another client
// holds it. Pure apart from the condition query the caller passes in.

#include "link/PcanBasicApi.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct PcanChannelOption
{
    QString label;       // "USB1", "PCI1 # 占用中" ...
    quint16 handle = 0;  // PCAN-Basic channel handle
    bool occupied = false;

    bool operator==(const PcanChannelOption &other) const
    {
        return label == other.label && handle == other.handle && occupied == other.occupied;
    }
    bool operator!=(const PcanChannelOption &other) const { return !(*this == other); }
};

// Reads a channel's condition into *condition; returns the PCAN-Basic status.
using PcanConditionQuery = std::function<TPCANStatus(quint16 handle, quint32 *condition)>;

// " # 占用中"
QString pcanOccupiedSuffix();

// Probes USB1..USB8, USB9..USB16, PCI1..PCI8 in this order. A handle whose
// query fails or whose condition is 0 (unavailable) is skipped; condition 2
// is occupied (suffix and flag, unless markOccupied is false), any other
// value counts as available. The result is in probe order.
QList<PcanChannelOption> probePcanChannels(const PcanConditionQuery &condition, bool markOccupied = true);

// How a scan hands its options back: ascending by handle (every service but
// the raw CAN console), or as probed.
enum class PcanChannelOrder { ByHandle, Probe };

// Ascending by handle: PCI1..PCI8, USB1..USB8, USB9..USB16.
void sortPcanChannelOptions(QList<PcanChannelOption> &options);

QStringList pcanChannelLabels(const QList<PcanChannelOption> &options);

// The first option whose label matches the name, both reduced to the part
// before " # " and trimmed, compared ignoring case; null when none does.
const PcanChannelOption *findPcanChannelOption(const QList<PcanChannelOption> &options, const QString &name);
