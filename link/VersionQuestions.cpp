#include "link/VersionQuestions.h"

#include "link/DeviceVersion.h"
#include "link/PortCatalogue.h"

#include <QHash>
#include <QMutexLocker>
#include <QSerialPort>
#include <QThread>

namespace VelmarixDevice {

std::shared_ptr<VersionQuestions> VersionQuestions::ofPort(const QString &portName)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<VersionQuestions>> ledgers;
    const QMutexLocker lock(&mutex);
    std::shared_ptr<VersionQuestions> &ledger = ledgers[PortCatalogue::systemLocation(portName)];
    if (!ledger)
        ledger = std::make_shared<VersionQuestions>();
    return ledger;
}

QByteArray VersionQuestions::key(int target, const QByteArray &question)
{
    return QByteArray::number(target) + '/' + (question.isEmpty() ? buildVersionQueryFrame() : question);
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

qint64 VersionQuestions::othersOpenMs(const QByteArray &key) const
{
    const QMutexLocker lock(&m_lock);
    return m_open.othersOpenMs(key);
}

bool VersionQuestions::settleOthers(QSerialPort *port, const QByteArray &key, const Settle &how) const
{
    const int slice = qMax(1, how.sliceMs);
    for (qint64 open = othersOpenMs(key); open > 0; open = othersOpenMs(key)) {
        if (!port || !port->isOpen() || (how.stopped && how.stopped()))
            return false;
        if (port->bytesAvailable() > 0 || port->waitForReadyRead(int(qMin<qint64>(open, slice))))
            port->readAll();
        else
            QThread::msleep(1); // a port that cannot wait (a dead line) does not spin
        if (how.idle)
            how.idle();
    }
    return true;
}

} // namespace VelmarixDevice
