/*
 * Keeps one ledger per glove, looked up by the port's system location, and files each open request
 * under its answer form; every query, send and answer goes to that form's OpenRequests entry, and
 * an unknown form counts as nothing open.
 */
#include "board/Hc32RequestLedger.h"

#include "link/PortCatalogue.h"

#include <QMutex>
#include <QMutexLocker>

std::shared_ptr<Hc32RequestLedger> Hc32RequestLedger::ofPort(const QString &portName)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<Hc32RequestLedger>> ledgers;
    const QMutexLocker lock(&mutex);
    // Two names of one port share a ledger; the first lookup inserts an empty pointer, which the
    // next line fills.
    std::shared_ptr<Hc32RequestLedger> &ledger = ledgers[PortCatalogue::systemLocation(portName)];
    if (!ledger)
        ledger = std::make_shared<Hc32RequestLedger>();
    return ledger;
}

quint32 Hc32RequestLedger::formKey(Form form)
{
    return (quint32(form.answerType) << 16) | form.requestType;
}

QByteArray Hc32RequestLedger::key(int place, const QByteArray &frame, bool aboutTransfer) const
{
    // For example, place 10 in transfer 3 gives "10:3:" then the frame, and a request not about a
    // transfer gives "10::".
    return QByteArray::number(place) + ':' + (aboutTransfer ? QByteArray::number(m_transfers) : QByteArray()) + ':'
           + frame;
}

qint64 Hc32RequestLedger::othersOpenMs(Form form, const QByteArray &key) const
{
    const auto found = m_open.constFind(formKey(form));
    return found == m_open.constEnd() ? 0 : found->othersOpenMs(key);
}

qint64 Hc32RequestLedger::openMs(Form form) const
{
    const auto found = m_open.constFind(formKey(form));
    return found == m_open.constEnd() ? 0 : found->othersOpenMs();
}

void Hc32RequestLedger::sent(Form form, const QByteArray &key, int waitMs)
{
    m_open[formKey(form)].sent(key, waitMs);
}

void Hc32RequestLedger::answered(Form form, const QByteArray &key)
{
    const auto found = m_open.find(formKey(form));
    if (found != m_open.end())
        found->answered(key);
}

bool Hc32RequestLedger::answeredFirst(Form form)
{
    const auto found = m_open.find(formKey(form));
    return found != m_open.end() && !found->answeredFirst([](const QByteArray &) { return true; }).isEmpty();
}
