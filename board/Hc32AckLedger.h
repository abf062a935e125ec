#pragma once
// The requests of one glove that a board answers with an acknowledgement
// (the main board's MainAck, a module's TargetAck, 0x75FC of the joint
// import) naming nothing of the request but its type, and how long each may
// still draw one.
//
// Two requests of one type are one request only when they ask the same at
// the same place: the same bytes to the same board, and, for a request that
// asks about a transfer (its CRC check, its save or commit: about what the
// board received since the transfer began), of the same transfer. Otherwise
// an acknowledgement could be either's. Before such a request goes out, the
// link is read (and what comes dropped) until no other request of its form
// can draw an acknowledgement (OpenRequests: three times its wait, at least
// 2 s), so that an earlier request's late or repeated acknowledgement, a
// retry's stale CRC check above all, never passes for its own.
//
// One ledger per glove, shared by every link that talks to it (the batch
// import's parameter links and its joint import); used in one thread.

#include "foundation/OpenRequests.h"

#include <QByteArray>
#include <QHash>

class Hc32AckLedger
{
public:
    // An acknowledgement form: the acknowledgement's type and the request
    // type it echoes.
    struct Form
    {
        quint16 ackType = 0;
        quint16 requestType = 0;
    };

    // The key of a request: the board it went to (its pass-through target),
    // its bytes and, when it asks about a transfer, the transfer.
    QByteArray key(int place, const QByteArray &frame, bool aboutTransfer) const;
    // A transfer's begin went out: CRC checks, saves and commits from now on
    // ask about a new transfer.
    void transferBegun() { ++m_transfers; }

    // Ms until no request of the form other than key can draw an
    // acknowledgement; 0 when none can.
    qint64 othersOpenMs(Form form, const QByteArray &key) const;
    void sent(Form form, const QByteArray &key, int waitMs);
    void answered(Form form, const QByteArray &key);

private:
    static quint32 formKey(Form form);

    QHash<quint32, OpenRequests> m_open;
    quint32 m_transfers = 0;
};
