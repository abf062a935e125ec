/*
 * Turns the condition answers for the channel table into labelled options, then offers the three
 * steps a service applies to them: ordering by handle, reducing to the labels a channel box shows,
 * and finding the option a chosen name means. The condition query is the caller's, so nothing here
 * touches the library itself.
 */
#include "link/PcanChannelScan.h"

#include "link/CanTables.h"

#include <algorithm>

QString pcanOccupiedSuffix()
{
    return QStringLiteral(" # 占用中");
}

QList<PcanChannelOption> probePcanChannels(const PcanConditionQuery &condition, bool markOccupied)
{
    QList<PcanChannelOption> options;
    for (const PcanChannelEntry &entry : pcanChannelTable()) {
        // Preset to unavailable, so a query that reports success without writing a condition still
        // has its handle skipped.
        quint32 value = PcanBasic::ChannelUnavailable;
        if (condition(entry.handle, &value) != PcanBasic::ErrorOk || value == PcanBasic::ChannelUnavailable)
            continue;
        PcanChannelOption option;
        option.handle = entry.handle;
        // With markOccupied false, an occupied channel is listed like a free one: no suffix and no
        // flag.
        option.occupied = markOccupied && value == PcanBasic::ChannelOccupied;
        option.label = entry.name + (option.occupied ? pcanOccupiedSuffix() : QString());
        options.append(option);
    }
    return options;
}

void sortPcanChannelOptions(QList<PcanChannelOption> &options)
{
    // stable_sort keeps probe order among options with equal handles.
    std::stable_sort(options.begin(), options.end(),
                     [](const PcanChannelOption &a, const PcanChannelOption &b) { return a.handle < b.handle; });
}

QStringList pcanChannelLabels(const QList<PcanChannelOption> &options)
{
    QStringList labels;
    for (const PcanChannelOption &option : options)
        labels.append(option.label);
    return labels;
}

const PcanChannelOption *findPcanChannelOption(const QList<PcanChannelOption> &options, const QString &name)
{
    // Both sides go through listEntryName, so "USB2" finds an option labelled "USB2" with the
    // occupied suffix.
    const QString wanted = listEntryName(name);
    for (const PcanChannelOption &option : options) {
        // The returned pointer points into options and is valid only while that list is unchanged.
        if (listEntryName(option.label).compare(wanted, Qt::CaseInsensitive) == 0)
            return &option;
    }
    return nullptr;
}
