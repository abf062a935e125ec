/*
 * Implements the per-glove ledger of version questions. A process-wide map hands out one shared
 * ledger per system location. Keys join the target number and the question bytes. Every record
 * call takes the ledger's lock before reaching OpenRequests. settleOthers polls othersOpenMs
 * between bounded reads and credits each version reply it parses, until only the key's own
 * question can still draw an answer.
 */
#include "link/VersionQuestions.h"

#include "link/DeviceVersion.h"
#include "link/PortCatalogue.h"
#include "link/SerialRoutines.h"

#include <QHash>
#include <QMutexLocker>
#include <QSerialPort>
#include <QThread>

namespace VelmarixDevice {

namespace {

// Ends the target digits of a key; targetOf takes the first occurrence, which always follows the
// number because digits never contain it.
constexpr char kTargetEnd = '/';

} // namespace

std::shared_ptr<VersionQuestions> VersionQuestions::ofPort(const QString &portName)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<VersionQuestions>> ledgers;
    const QMutexLocker lock(&mutex);
    // Keyed by system location, so names that locate to the same device share one ledger.
    std::shared_ptr<VersionQuestions> &ledger = ledgers[PortCatalogue::systemLocation(portName)];
    if (!ledger)
        ledger = std::make_shared<VersionQuestions>();
    return ledger;
}

QByteArray VersionQuestions::key(int target, const QByteArray &question)
{
    // Example: target 10 with question "Q" gives "10/Q"; an empty question stands for the default
    // query frame, so key(0) equals key(0, buildVersionQueryFrame()).
    return QByteArray::number(target) + kTargetEnd + (question.isEmpty() ? buildVersionQueryFrame() : question);
}

int VersionQuestions::targetOf(const QByteArray &key)
{
    const qsizetype end = key.indexOf(kTargetEnd);
    bool ok = false;
    // A key with nothing before the separator, or with no separator, gives -1; "12/..." gives 12.
    const int target = end > 0 ? key.left(end).toInt(&ok) : -1;
    return ok ? target : -1;
}

void VersionQuestions::asked(const QByteArray &key, int waitMs)
{
    const QMutexLocker lock(&m_lock);
    m_open.sent(key, waitMs);
}

void VersionQuestions::answered(const QByteArray &key)
{
    const QMutexLocker lock(&m_lock);
    m_open.answered(key);
}

bool VersionQuestions::answeredLate(const DeviceVersionInfo &answer)
{
    const QMutexLocker lock(&m_lock);
    return !m_open
                .answeredFirst([&answer](const QByteArray &key) {
                    // answersBoard is told whether the key's question went to some board other
                    // than the main board.
                    return answersBoard(answer, targetOf(key) != PassthroughTarget::MainBoard);
                })
                .isEmpty();
}

qint64 VersionQuestions::othersOpenMs(const QByteArray &key) const
{
    const QMutexLocker lock(&m_lock);
    return m_open.othersOpenMs(key);
}

bool VersionQuestions::settleOthers(QSerialPort *port, const QByteArray &key, const Settle &how)
{
    qint64 open = othersOpenMs(key);
    if (open <= 0)
        return true;
    if (how.waiting)
        how.waiting(open);
    const int slice = qMax(1, how.sliceMs);
    VersionReplyBuffer answers;
    bool settled = true;
    // open is asked again on each pass, because credited answers and expiring waits both shorten
    // it.
    for (; open > 0; open = othersOpenMs(key)) {
        if (!port || !port->isOpen() || (how.stopped && how.stopped())) {
            settled = false;
            break;
        }
        // Bytes already buffered are read without waiting; otherwise the wait is the smaller of
        // the remaining open time and the slice, e.g. 450 ms open with a 100 ms slice waits 100
        // ms.
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(int(qMin<qint64>(open, slice)))) {
            // Every version answer among what came answers an open question.
            QByteArray arrived = port->readAll();
            DeviceVersionInfo answer;
            // Later calls pass an empty chunk, so any further replies come from what answers
            // already holds; answer is reset so one reply's fields cannot carry into the next.
            while (consumeVersionReply(answers, arrived, &answer)) {
                arrived.clear();
                answeredLate(answer);
                answer = DeviceVersionInfo();
            }
        } else {
            QThread::msleep(1); // a port that cannot wait (a dead line) does not spin
        }
        if (how.idle)
            how.idle();
    }
    // Once waiting has been told a duration, it is also told 0 on every exit, settled or stopped.
    if (how.waiting)
        how.waiting(0);
    return settled;
}

} // namespace VelmarixDevice
