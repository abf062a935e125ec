#pragma once
// The version questions (command 1, answered by reply 255) asked of one
// glove's boards: the main board on its own port, the wireless chip and the
// six modules through the main board's pass-through. An answer names
// nothing of the board that gave it (but the main board's aggregate record),
// so a board's late or repeated answer would pass for the next board's: an
// absent module shown with another's version, a module's taken for the main
// board's.
//
// A question is named by the board asked (its pass-through target) and the
// question's bytes: copies of one question to one board (the tries of a
// read) are one question, and an answer to any copy counts for it. Each copy
// is entered as it is written (asked, once per write: questions written
// together in one write are one copy), with the time its answer is awaited;
// it may draw an answer until the ledger's reach of that wait
// (OpenRequests: at most 10 s past the wait). Before a board is asked, the
// line is read until no question to another board can still draw an
// answer. What is read meanwhile is not thrown away unheard: every version
// answer in it answers the earliest question still open that can have drawn
// it (an aggregate record only a main board's question), so the wait ends as
// soon as the late answers have come. Questions to the same board never
// hold each other up.
//
// One ledger per glove (the port it is on, as the port catalogue locates
// it), shared by every page and job that asks a version on it, whatever its
// thread and however often it opens the port: a question asked over one
// connection can be answered on the next. A page, a worker and a one-shot
// job may hold it at once: its calls take its lock.

#include "foundation/OpenRequests.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

class QSerialPort;

namespace VelmarixDevice {

struct DeviceVersionInfo;

class VersionQuestions
{
public:
    // The ledger of the glove on the port of that name (made on first use,
    // kept while the program runs).
    static std::shared_ptr<VersionQuestions> ofPort(const QString &portName);

    // The name of a version question to target (0 the main board, 1 the
    // wireless chip, 10..15 the modules); question: its bytes (by default
    // the version query frame).
    static QByteArray key(int target, const QByteArray &question = QByteArray());
    // The target a key names (-1 for a key key() did not make).
    static int targetOf(const QByteArray &key);

    // A copy of the question named key went out now (one write, however
    // many lines it held), its answer awaited up to waitMs.
    void asked(const QByteArray &key, int waitMs);
    // An answer to the question named key was taken now (by the read that
    // asked it).
    void answered(const QByteArray &key);
    // A version answer read where no read awaits it (a settle, what came
    // after a read had taken its own): it answers the earliest copy still
    // open that can have drawn it, of any board; an aggregate record only a
    // main board's. False when no open copy can have drawn it.
    bool answeredLate(const DeviceVersionInfo &answer);
    // Ms until no question but the one named key can still draw an answer; 0 when none can.
    qint64 othersOpenMs(const QByteArray &key) const;

    // How a settle reads.
    struct Settle
    {
        int sliceMs = 100;             // longest single wait for input
        std::function<void()> idle;    // runs between reads (a window's thread stays alive)
        std::function<bool()> stopped; // the settle ends at once (a stop, a glove that has gone)
        // Told when the settle has to wait, with how long it may (ms), and
        // with 0 when it has ended: the caller says what it waits for.
        std::function<void(qint64 openMs)> waiting;
    };
    // Reads the port until no question but key's can still draw an answer
    // (at once when none can); each version answer read meanwhile is
    // credited (answeredLate), other bytes are dropped. False when the port
    // closed or the caller was stopped first.
    bool settleOthers(QSerialPort *port, const QByteArray &key, const Settle &how);

private:
    mutable QMutex m_lock;
    OpenRequests m_open;
};

} // namespace VelmarixDevice
