/*
 * Runs the polling loop of one channel on its own thread. run reads through the shared loader
 * until requestStop sets the stop flag, emitting each frame with its payload and microsecond
 * timestamp. It pauses on an empty queue or after an error, and leaves when the loader reports the
 * adapter gone for this channel. m_running mirrors the loop for isPolling, and m_stopRequested is
 * what other threads use to end it.
 */
#include "link/PcanReaderThread.h"

#include "link/CanFrameRecords.h"
#include "link/PcanBasicLoader.h"

#include <cstring>

PcanReaderThread::PcanReaderThread(PcanBasicLoader *loader, quint16 channel, QObject *parent)
    : QThread(parent)
    , m_loader(loader)
    , m_channel(channel)
{
}

PcanReaderThread::~PcanReaderThread()
{
    requestStop();
    wait();
}

void PcanReaderThread::requestStop()
{
    m_stopRequested.store(true);
    m_running.store(false);
}

void PcanReaderThread::run()
{
    // A stop asked before start makes run return without ever setting m_running.
    if (m_stopRequested.load())
        return;
    m_running.store(true);
    while (!m_stopRequested.load()) {
        TPCANMsg message;
        TPCANTimestamp timestamp;
        // Each read starts from cleared records.
        std::memset(&message, 0, sizeof message);
        std::memset(&timestamp, 0, sizeof timestamp);
        const TPCANStatus status = m_loader->read(m_channel, &message, &timestamp);
        if (status == PcanBasic::ErrorOk) {
            // The length comes from the library: the data never reaches beyond the record's 8 bytes.
            emit frameReady(message.ID, message.MSGTYPE, classicMessageData(message),
                            classicTimestampMicros(timestamp));
        } else if (status == PcanBasic::ErrorQueueReceiveEmpty) {
            QThread::msleep(kEmptyQueuePauseMs);
        } else if (m_loader->adapterGoneFor(m_channel)) {
            // The binding has told it (adapterGone): the transport closes the channel.
            break;
        } else {
            const QString text = m_loader->errorText(status);
            if (status & PcanBasic::ErrorAnyBusError)
                emit workerBusError(text);
            else
                emit workerError(text);
            QThread::msleep(kErrorPauseMs);
        }
    }
    m_running.store(false);
}
