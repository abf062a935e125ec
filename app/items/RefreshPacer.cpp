/*
 * Paces requests with one single-shot timer. request() starts it for whatever remains of the
 * interval since the last due. A running timer absorbs further requests. connectSource routes the
 * named signals of the source into the same path.
 */
#include "app/items/RefreshPacer.h"

#include <QMetaMethod>

#include <algorithm>

RefreshPacer::RefreshPacer(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Restarted before emitting, so a request made from a due handler waits the full interval.
        m_sinceDue.start();
        emit due();
    });
}

void RefreshPacer::setSource(QObject *source)
{
    if (source == m_source)
        return;
    m_source = source;
    connectSource();
    emit sourceChanged();
}

void RefreshPacer::setSignalNames(const QStringList &names)
{
    if (names == m_signalNames)
        return;
    m_signalNames = names;
    connectSource();
    emit sourceChanged();
}

void RefreshPacer::setInterval(int ms)
{
    ms = std::max(0, ms);
    if (ms == m_interval)
        return;
    m_interval = ms;
    emit intervalChanged();
}

void RefreshPacer::connectSource()
{
    for (const QMetaObject::Connection &c : m_connections)
        disconnect(c);
    m_connections.clear();
    if (!m_source)
        return;
    const QMetaObject *meta = m_source->metaObject();
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("onSourceSignal()"));
    for (const QString &name : std::as_const(m_signalNames)) {
        const int signal = meta->indexOfSignal(QMetaObject::normalizedSignature(qPrintable(name + QStringLiteral("()"))));
        if (signal < 0) {
            qWarning("RefreshPacer: the source has no signal %s()", qPrintable(name));
            continue;
        }
        m_connections.push_back(connect(m_source, meta->method(signal), this, slot));
    }
    // What the new source holds is taken up too.
    request();
}

void RefreshPacer::onSourceSignal()
{
    request();
}

void RefreshPacer::request()
{
    // A running timer already covers this request, so it merges into the coming due.
    if (m_timer.isActive())
        return;
    // Before the first due the interval counts as passed, so the wait is 0 and due comes at the
    // next turn. With interval 200 and a due 50 ms ago the wait is 150 ms.
    const qint64 since = m_sinceDue.isValid() ? m_sinceDue.elapsed() : m_interval;
    m_timer.start(int(std::max<qint64>(0, m_interval - since)));
}
