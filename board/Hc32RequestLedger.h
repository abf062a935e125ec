#pragma once
// The requests of one glove whose answers name too little of them to be told
// apart, and how long each may still draw an answer: an acknowledgement
// (the main board's MainAck, a module's TargetAck, 0x75FC of the joint
// import) names nothing but the request's type, and a module's record or
// information nothing of which module was asked.
//
// Two requests of one form are one request only when they ask the same at
// the same place: the same bytes to the same board, and, for a request that
// asks about a transfer (its CRC check, its save or commit: about what the
// board received since the transfer began), of the same transfer. Otherwise
// an answer could be either's. Before such a request goes out, the link is
// read until no other request of its form can draw an answer (OpenRequests:
// at most 10 s past its wait), so that an earlier request's late or repeated
// answer, a retry's stale CRC check or another module's record, never passes
// for its own. A write (a part number, a hand type, an import's begin, check,
// save or commit) waits out its own earlier copies too: its retry after a
// lost acknowledgement then stands alone, and nothing after it waits for the
// lost one. What is read meanwhile answers the earliest open request of its
// form (answeredFirst): the wait ends with the late answers.
//
// One ledger per glove (the port it is on, as the port catalogue locates
// it), shared by every connection the program makes to it: a connection
// that ends leaves its requests open for the next. Used in the thread that
// runs the parameter exchanges.

#include "foundation/OpenRequests.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

class Hc32RequestLedger
{
public:
    // An answer form: the answer's type and the request type it answers.
    struct Form
    {
        quint16 answerType = 0;
        quint16 requestType = 0;
    };

    // The ledger of the glove on the port of that name (made on first use,
    // kept while the program runs), by the port's system location: a name
    // of the port folder is the folder's entry.
    static std::shared_ptr<Hc32RequestLedger> ofPort(const QString &portName);

    // The key of a request: the board it went to (its pass-through target),
    // its bytes and, when it asks about a transfer, the transfer.
    QByteArray key(int place, const QByteArray &frame, bool aboutTransfer) const;
    // A transfer's begin went out: CRC checks, saves and commits from now on
    // ask about a new transfer.
    void transferBegun() { ++m_transfers; }

    // Ms until no request of the form other than key can draw an answer; 0
    // when none can.
    qint64 othersOpenMs(Form form, const QByteArray &key) const;
    // Ms until no request of the form, key's own copies included, can draw
    // an answer; 0 when none can.
    qint64 openMs(Form form) const;
    void sent(Form form, const QByteArray &key, int waitMs);
    void answered(Form form, const QByteArray &key);
    // An answer of the form read where no step awaits it: it answers the
    // earliest request of the form still open and unanswered. False when
    // none was.
    bool answeredFirst(Form form);

private:
    static quint32 formKey(Form form);

    QHash<quint32, OpenRequests> m_open;
    quint32 m_transfers = 0;
};
