#pragma once
// The GD CAN upgrade page's Node_ID fetch: the node's application is asked
// for its Node_ID (parameter 45) over the UDS service, and the GD service's
// Node_ID (and with it its receive identifier, 0x64 + Node_ID) becomes the
// value read. It joins a diagnostics service and an upgrade service, so it
// lives with the window that gives the two to each other, not in either of
// them (diagnostics take nothing of the upgrade services, nor they of
// diagnostics), and not in the page: a page made anew while it runs shows
// its step and text, and the fetch goes on to its end. The page finds it
// where it asks the UDS service for things (CanUds.gdNodeIdFetch).
//
// The steps:
//   1. the UDS service connects on the GD service's chosen channel, with its
//      mode and bit rates, TX 0x76B and RX 0x712 (its library path copied
//      from the GD service's); a refused connect ends the fetch with the
//      UDS status and leaves whatever the UDS service holds alone;
//   2. once that connect has ended: a connection that did not come up ends
//      the fetch with the UDS status; else parameter 45 is read;
//   3. once that read has ended: a status with "失败", "无效" or "超时", or
//      a read that reported no value, ends the fetch with the status; a value
//      that is no Node_ID ends it with "Node_ID 读取值无效：<value>"; else the
//      GD service's Node_ID is written;
//   4. the connection the fetch made is closed, and only that one: not one
//      another caller connected since.
// "Ended" is told by a mark the UDS service posts behind the step's
// operation (markPostedOperations), not by the busy flag falling: the flag
// also falls after an operation someone else posted before, and the value
// taken is the one the fetch's own read reported, not whatever the item list
// held before.
//
// Lives in the GUI thread, as both services do.

#include <QMetaObject>
#include <QObject>
#include <QString>

class CanUdsService;
class GdCanUpgradeService;

class GdNodeIdFetch : public QObject
{
    Q_OBJECT
    // "" (no fetch runs), "connecting" or "reading".
    Q_PROPERTY(QString step READ step NOTIFY stepChanged)
    Q_PROPERTY(bool running READ running NOTIFY stepChanged)
    // What the page shows of the fetch under way or last ended; empty before the first.
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
public:
    // The node's parameter that holds its Node_ID.
    static constexpr int kNodeIdParam = 45;

    // The fetch over the UDS service uds for the GD service gd, whose
    // channel and bus settings it connects with and whose Node_ID it writes.
    // Both outlive it.
    GdNodeIdFetch(CanUdsService *uds, GdCanUpgradeService *gd, QObject *parent = nullptr);

    QString step() const;
    bool running() const { return m_step != Step::None; }
    QString text() const { return m_text; }

    // Starts a fetch; false when one runs already or the GD service holds
    // the bus itself (listening or upgrading). A fetch
    // that starts and ends at once (its connect refused) returns true.
    Q_INVOKABLE bool start();

signals:
    void stepChanged();
    void textChanged();
    // A fetch ended: nodeId read (empty for a failure).
    void finished(const QString &nodeId);

private:
    enum class Step { None, Connecting, Reading };

    void markReached(quint64 mark);
    void connectEnded();
    void readEnded();
    // Ends the fetch: a Node_ID read, or a failure for the reason given.
    void end(const QString &nodeId, const QString &reason);
    void setStep(Step step);
    void setText(const QString &text);

    CanUdsService *m_uds = nullptr;
    GdCanUpgradeService *m_gd = nullptr;
    Step m_step = Step::None;
    QString m_text;
    // The connects the UDS service had accepted once it took the fetch's.
    quint64 m_ownConnect = 0;
    // The mark behind the step's operation, and (reading) the one before it.
    quint64 m_stepMark = 0;
    quint64 m_readFromMark = 0;
    bool m_readReported = false; // the read's reports are coming in
    bool m_valueRead = false;
    QString m_value;
};
