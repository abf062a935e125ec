/*
 * Keeps one OpenRequests per acknowledgement form and leaves the per-request wait bookkeeping to
 * it.
 */
#include "board/Hc32AckLedger.h"

quint32 Hc32AckLedger::formKey(Form form)
{
    // The ack type goes in the high 16 bits and the request type in the low 16. Ack 0x0001 with
    // request 0x0002 gives 0x00010002.
    return (quint32(form.ackType) << 16) | form.requestType;
}

QByteArray Hc32AckLedger::key(int place, const QByteArray &frame, bool aboutTransfer) const
{
    // The transfer count is included only for transfer requests, so the same bytes sent in a later
    // transfer form a different key.
    return QByteArray::number(place) + ':' + (aboutTransfer ? QByteArray::number(m_transfers) : QByteArray()) + ':'
           + frame;
}

qint64 Hc32AckLedger::othersOpenMs(Form form, const QByteArray &key) const
{
    const auto found = m_open.constFind(formKey(form));
    return found == m_open.constEnd() ? 0 : found->othersOpenMs(key);
}

void Hc32AckLedger::sent(Form form, const QByteArray &key, int waitMs)
{
    m_open[formKey(form)].sent(key, waitMs);
}

void Hc32AckLedger::answered(Form form, const QByteArray &key)
{
    const auto found = m_open.find(formKey(form));
    // For a form never sent, this does nothing; sent, by contrast, creates the entry through
    // operator[].
    if (found != m_open.end())
        found->answered(key);
}
