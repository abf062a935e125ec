/*
 * Drives one PCAN channel from the GUI thread. connectChannel loads the library if needed, looks
 * up the channel and bit rate by name, initializes the channel and starts a PcanReaderThread whose
 * signals are forwarded over queued connections, while sendFrame writes directly through the same
 * loader. disconnectChannel and takeAdapterGone stop the reader before uninitializing, so no read
 * runs on a closed channel. m_connected and m_channel describe the open channel and are cleared
 * together.
 */
#include "link/PcanTransport.h"

#include "link/CanFrameRecords.h"
#include "link/PcanReaderThread.h"

#include <QDebug>

PcanTransport::PcanTransport(QObject *parent)
    : QObject(parent)
{
    // Told on the reader's thread, or inside a send: taken here once that call is done.
    connect(&m_loader, &PcanLoaderBase::adapterGone, this, &PcanTransport::takeAdapterGone, Qt::QueuedConnection);
}

PcanTransport::~PcanTransport()
{
    disconnectChannel();
}

bool PcanTransport::loadAndReport(const QString &path)
{
    // Comparing state and file name before and after means reloading the file already loaded emits
    // no availabilityChanged.
    const bool wasLoaded = m_loader.isLoaded();
    const QString oldFile = m_loader.libraryFileName();
    const bool ok = m_loader.load(path);
    if (wasLoaded != m_loader.isLoaded() || oldFile != m_loader.libraryFileName())
        emit availabilityChanged();
    return ok;
}

bool PcanTransport::loadLibrary(const QString &path)
{
    // An empty path or the same file is no replacement, so the open channel is kept.
    const bool replaces = m_loader.isLoaded() && !path.isEmpty() && path != m_loader.libraryFileName();
    if (replaces)
        disconnectChannel();
    const bool ok = loadAndReport(path);
    if (ok)
        emit statusMessage(QStringLiteral("Loaded %1").arg(m_loader.libraryFileName()));
    else if (!m_loader.lastError().isEmpty())
        emit errorOccurred(m_loader.lastError());
    return ok;
}

bool PcanTransport::connectChannel(const QString &channelName, const QString &bitRateName)
{
    // A failed load here emits no errorOccurred; the caller only gets false.
    if (!m_loader.isLoaded() && !loadAndReport(QString()))
        return false;
    const PcanChannelEntry *channel = findPcanChannel(channelName);
    if (!channel) {
        emit errorOccurred(QStringLiteral("Unsupported PCAN channel: %1").arg(channelName));
        return false;
    }
    const PcanBitRateEntry *bitRate = findPcanBitRate(bitRateName);
    if (!bitRate) {
        emit errorOccurred(QStringLiteral("Unsupported PCAN baud rate: %1").arg(bitRateName));
        return false;
    }
    // Names are checked before closing, so a bad name leaves the current connection open.
    if (m_connected)
        disconnectChannel();

    const TPCANStatus status = m_loader.initialize(channel->handle, bitRate->code);
    // ErrorCaution counts as opened.
    if (status != PcanBasic::ErrorOk && status != PcanBasic::ErrorCaution) {
        emit errorOccurred(m_loader.errorText(status));
        return false;
    }
    quint8 on = quint8(PcanBasic::ParameterOn);
    m_loader.setValue(channel->handle, PcanBasic::ParameterBusOffAutoReset, &on, 1);

    m_channel = channel->handle;
    m_connected = true;
    emit connectionChanged();
    emit statusMessage(QStringLiteral("PCAN connected: %1 @ %2").arg(channel->name, bitRate->name));
    // Started after m_channel is set, since the reader is built with that handle.
    startReader();
    return true;
}

void PcanTransport::takeAdapterGone(quint16 channel, const QString &text)
{
    // Queued, so the channel may have been closed or reopened since; asking the loader again drops
    // a report about an earlier session.
    if (!m_connected || channel != m_channel || !m_loader.adapterGoneFor(channel))
        return; // closed meanwhile, or opened anew
    // The reader stops before uninitialize, so it is not inside a read of the closed channel.
    stopReader();
    m_loader.uninitialize(m_channel);
    m_channel = 0;
    m_connected = false;
    emit connectionChanged();
    emit errorOccurred(text);
}

void PcanTransport::disconnectChannel()
{
    // Runs even while not connected, so a leftover reader is always stopped.
    stopReader();
    if (!m_connected)
        return;
    const TPCANStatus status = m_loader.uninitialize(m_channel);
    m_channel = 0;
    m_connected = false;
    emit connectionChanged();
    if (status == PcanBasic::ErrorOk)
        emit statusMessage(QStringLiteral("PCAN disconnected"));
    else
        emit errorOccurred(m_loader.errorText(status));
}

bool PcanTransport::sendFrame(quint32 canId, const QByteArray &payload, bool extended)
{
    if (!m_connected) {
        emit errorOccurred(QStringLiteral("PCAN channel is not connected"));
        return false;
    }
    // A 9-byte payload is refused before anything reaches the loader.
    if (payload.size() > kClassicCanMaxBytes) {
        emit errorOccurred(QStringLiteral("Classic CAN payload must be 0 to 8 bytes"));
        return false;
    }
    TPCANMsg message = classicCanMessage(canId, extended, payload);
    const TPCANStatus status = m_loader.write(m_channel, &message);
    if (status != PcanBasic::ErrorOk) {
        emit errorOccurred(m_loader.errorText(status));
        return false;
    }
    emit frameTransmitted(message.ID, message.MSGTYPE, payload);
    return true;
}

void PcanTransport::startReader()
{
    // Stopping any earlier reader first keeps at most one reader alive.
    stopReader();
    m_reader = std::make_unique<PcanReaderThread>(&m_loader, m_channel);
    connect(m_reader.get(), &PcanReaderThread::frameReady, this, &PcanTransport::frameReceived,
            Qt::QueuedConnection);
    connect(m_reader.get(), &PcanReaderThread::workerBusError, this, &PcanTransport::busErrorOccurred,
            Qt::QueuedConnection);
    connect(m_reader.get(), &PcanReaderThread::workerError, this, &PcanTransport::errorOccurred,
            Qt::QueuedConnection);
    m_reader->start(QThread::InheritPriority);
}

void PcanTransport::stopReader()
{
    if (!m_reader)
        return;
    m_reader->requestStop();
    // After kReaderStopWaitMs the wait goes on without limit, so a running thread is never
    // destroyed.
    if (!m_reader->wait(kReaderStopWaitMs)) {
        qWarning("PCAN reader did not stop within %d ms; waiting for it to finish", kReaderStopWaitMs);
        m_reader->wait();
    }
    m_reader.reset();
}
