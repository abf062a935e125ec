#pragma once
// One of the UDS page's item lists (identity, configuration, parameters) as a
// list model: each row is one item map (UdsDidItem or UdsParamItem), which a
// delegate reads as "entry" (entry.value, entry.key, ...; the delegate's
// modelData is not refreshed when its row changes). A row that changes is
// announced as that row alone, so a page keeps its delegates and only the
// changed one re-reads; the list as a whole (items()) is what the service's
// list properties give.
//
// Lives in the service's (GUI) thread.

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>

class UdsItemModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit UdsItemModel(const QVariantList &items, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QVariantList &items() const { return m_items; }
    QVariantMap item(int row) const { return m_items.value(row).toMap(); }
    // The first row whose "key" is key exactly; -1 when there is none.
    int rowOfKey(const QString &key) const;

    enum class Announce { Yes, No };
    // Stores the row (a row outside the list is ignored); with Announce::No a
    // delegate showing it keeps what it shows (a field being typed into).
    void setItem(int row, const QVariantMap &item, Announce announce = Announce::Yes);

private:
    QVariantList m_items;
};
