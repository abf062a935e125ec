/*
 * Shows a fixed list of item maps to views, one whole map per row under a single role named
 * "entry". Rows are never added or removed; setItem replaces one row in place and, unless told not
 * to, signals a change for that row alone.
 */
#include "diag/UdsItemModel.h"

namespace {

// The one role: the whole item map.
constexpr int kItemRole = Qt::UserRole + 1;

} // namespace

UdsItemModel::UdsItemModel(const QVariantList &items, QObject *parent)
    : QAbstractListModel(parent)
    , m_items(items)
{
}

int UdsItemModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant UdsItemModel::data(const QModelIndex &index, int role) const
{
    // The display role returns the same whole map as the item role; any other role, or a row past
    // the end, gives an invalid variant.
    if (!index.isValid() || index.row() >= m_items.size() || (role != kItemRole && role != Qt::DisplayRole))
        return {};
    return m_items.at(index.row());
}

QHash<int, QByteArray> UdsItemModel::roleNames() const
{
    return {{kItemRole, QByteArrayLiteral("entry")}};
}

int UdsItemModel::rowOfKey(const QString &key) const
{
    for (int row = 0; row < m_items.size(); ++row) {
        // A linear scan; with duplicate keys the earliest row wins.
        if (m_items.at(row).toMap().value(QStringLiteral("key")).toString() == key)
            return row;
    }
    return -1;
}

void UdsItemModel::setItem(int row, const QVariantMap &item, Announce announce)
{
    if (row < 0 || row >= m_items.size())
        return;
    m_items[row] = item;
    // With Announce::No the stored map changes silently, and a view keeps showing the old value.
    if (announce == Announce::Yes) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, {kItemRole});
    }
}
