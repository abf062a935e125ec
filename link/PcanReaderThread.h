#pragma once
// Polls one open classic CAN channel for received frames and reports frames,
// bus errors and other errors as signals (queued to the owner's thread).
// Back-to-back reads while frames wait, 5 ms pauses on an empty queue, 20 ms
// pauses after an error. A read that the binding takes as the adapter pulled
// out (it tells its adapterGone) ends the loop: no reads of a dead channel.

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

class PcanBasicLoader;

class PcanReaderThread : public QThread
{
    Q_OBJECT
public:
    // The loader is not owned and must outlive the thread's run.
    PcanReaderThread(PcanBasicLoader *loader, quint16 channel, QObject *parent = nullptr);
    // Stops the loop and waits for it to end: a running thread is never destroyed.
    ~PcanReaderThread() override;

    // Ends the loop after its current step; also when asked before the loop
    // has started, in which case it ends without reading.
    void requestStop();
    bool isPolling() const { return m_running.load(); }

    static constexpr int kEmptyQueuePauseMs = 5;
    static constexpr int kErrorPauseMs = 20;

signals:
    void frameReady(uint canId, uint messageType, QByteArray payload, qulonglong timestampMicros);
    void workerBusError(QString message);
    void workerError(QString message);

protected:
    void run() override;

private:
    PcanBasicLoader *m_loader;
    quint16 m_channel;
    std::atomic_bool m_running{false};
    std::atomic_bool m_stopRequested{false};
};
