#pragma once
// What the UDS tests share: the CAN stand-in with a UDS node on USB1's bus,
// the frames the program wrote, and a worker driven on the test's own thread.

#include "diag/CanUdsWorker.h"
#include "sim/pcan/PcanSimControl.h"

#include <QSignalSpy>
#include <QStringList>

constexpr quint16 kUsb1 = 0x51;

// Loads the full stand-in (or a variant), resets it, points the program at it
// and adds "node uds <options>" (nothing when options is null). Returns the node id.
int setUpUdsBus(PcanSimControl &sim, const char *nodeOptions);

// Every frame the program wrote on USB1 as "ID:HEX BYTES" (upper case), in order.
QStringList transmittedFrames(PcanSimControl &sim, quint16 channel = kUsb1);
// The same, only the data of the frames under one identifier.
QStringList transmittedData(PcanSimControl &sim, quint32 id, quint16 channel = kUsb1);

// One request the stand-in's UDS node heard (or lost on the way), from its
// record ("record" query), with what it sent for it, in the stand-in's clock.
struct NodeRequest
{
    qint64 heardUs = 0;
    QByteArray bytes;
    bool lost = false;                            // never reached the node
    QList<QPair<qint64, QByteArray>> answers;     // answers sent for it (7F SS 78 included), in order
    qint64 lostAnswerUs = -1;                     // when its answer would have gone, lost on the way
    // How long after the request its first answer that is not "response
    // pending" went out (ms); -1 when none did.
    double answerAfterMs() const;
};
// The requests the node heard whose bytes begin with prefix (all when empty), in order.
QList<NodeRequest> nodeRequests(PcanSimControl &sim, int node, const QByteArray &prefix = QByteArray());

// A worker run on the calling thread, with its signals recorded.
struct WorkerProbe
{
    QStringList statuses;
    QStringList log; // the lines without their time stamps
    QList<QPair<QString, QString>> didValues; // key, display
    QList<QPair<int, QString>> paramValues;   // index, display
    QList<QVariantList> dtcLists;
    QStringList sliceResults;
    QList<int> sessions;
    QList<bool> connectedStates;

    WorkerProbe();
    QString lastStatus() const { return statuses.value(statuses.size() - 1); }
    // Connects in classic mode at 500K on 0x76B / 0x712 (or the given mode and rates).
    bool connectNode(const QString &rate = QStringLiteral("500K"), const QString &mode = QStringLiteral("classic"),
                     const QString &dataRate = QString(), quint32 tx = 0x76B, quint32 rx = 0x712);
    bool logHas(const QString &fragment) const;

    // Last, so that what its destructor emits still finds the lists above.
    CanUdsWorker worker;
};
