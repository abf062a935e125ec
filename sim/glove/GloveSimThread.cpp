/*
 * Runs a GloveSimulator on a thread of its own and gives other threads blocking access to it.
 * call() queues a function to the simulator's thread, reads the input waiting there, runs the
 * function, and returns only when it is done, so the wrappers can capture locals by reference. The
 * constructor creates the simulator on that thread. The destructor ends the holds, deletes the
 * simulator there and stops the thread.
 */
#include "sim/glove/GloveSimThread.h"

#include <QMetaObject>
#include <QThread>

GloveSimThread::GloveSimThread()
    : m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("glove simulator"));
    m_thread->start();
    // The simulator and its notifiers are made on the thread that serves them.
    auto *context = new QObject;
    context->moveToThread(m_thread);
    // m_sim does not exist yet, so a throwaway object on the new thread serves as the target. The
    // blocking call means m_sim is set when the constructor returns.
    QMetaObject::invokeMethod(
        context, [this] { m_sim = new GloveSimulator; }, Qt::BlockingQueuedConnection);
    context->deleteLater();
}

GloveSimThread::~GloveSimThread()
{
    // Holds are ended before the simulator they were given is deleted.
    endHolds();
    QMetaObject::invokeMethod(
        m_sim, [this] { delete m_sim; }, Qt::BlockingQueuedConnection);
    m_sim = nullptr;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool GloveSimThread::open(const QString &portDir, const QString &name, QString *error)
{
    bool opened = false;
    QString message;
    call([&](GloveSimulator &sim) { opened = sim.open(portDir, name, &message); });
    if (error)
        *error = message;
    return opened;
}

void GloveSimThread::call(const std::function<void(GloveSimulator &)> &f)
{
    QMetaObject::invokeMethod(
        m_sim,
        [&] {
            // Input is read first so f sees everything that has arrived.
            m_sim->readWaitingInput();
            f(*m_sim);
        },
        Qt::BlockingQueuedConnection);
}

SimRecord &GloveSimThread::record()
{
    readWaitingInput();
    return m_sim->record();
}

void GloveSimThread::readWaitingInput()
{
    // A blocking queued call to its own thread cannot complete, so on the simulator's thread the
    // input is read directly.
    if (QThread::currentThread() == m_thread)
        m_sim->readWaitingInput();
    else
        call([](GloveSimulator &) {});
}

void GloveSimThread::clearRecord()
{
    call([](GloveSimulator &sim) { sim.record().clear(); });
}

QString GloveSimThread::linkPath()
{
    QString path;
    call([&](GloveSimulator &sim) { path = sim.linkPath(); });
    return path;
}

void GloveSimThread::holdNowAndThen(const SimThreadHolds::Pattern &pattern)
{
    // Ending the old holds first keeps only one pattern at a time.
    endHolds();
    m_holds = std::make_unique<SimThreadHolds>(m_sim, pattern);
}

void GloveSimThread::endHolds()
{
    m_holds.reset();
}

int GloveSimThread::holdsDone() const
{
    // Without holds, these queries give zero or an empty list.
    return m_holds ? m_holds->holdsDone() : 0;
}

int GloveSimThread::holdsDuring(qint64 fromUs, qint64 toUs) const
{
    return m_holds ? m_holds->holdsDuring(fromUs, toUs) : 0;
}

std::vector<std::pair<qint64, qint64>> GloveSimThread::holdsBetween(qint64 fromUs, qint64 toUs) const
{
    return m_holds ? m_holds->holdsBetween(fromUs, toUs) : std::vector<std::pair<qint64, qint64>>{};
}
