#pragma once
// The classic CAN link of the PCAN console: loads PCAN-Basic, opens one
// channel at one bit rate by name ("USB1", "500K"), sends frames of 0 to 8
// bytes, receives frames through a reader thread, closes the channel, and
// reports every step as a signal. Lives in the GUI thread.
//
// A pulled adapter (the binding's adapterGone for the open channel, found by
// the reader or by a send): the reader has stopped at the read that found it;
// the transport closes the channel (connectionChanged) and reports the
// adapter's text once (errorOccurred). The next connectChannel opens it anew.

#include "link/CanTables.h"
#include "link/PcanBasicLoader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class PcanReaderThread;

class PcanTransport : public QObject
{
    Q_OBJECT
public:
    explicit PcanTransport(QObject *parent = nullptr);
    // Closes an open channel (with its signals); the library stays loaded.
    ~PcanTransport() override;

    static const QVector<PcanChannelEntry> &channelTable() { return pcanChannelTable(); }
    static const QVector<PcanBitRateEntry> &bitRateTable() { return pcanBitRateTable(); }

    // An empty path searches the candidates. Replacing the loaded library
    // closes an open channel first, so the reader never calls into a library
    // that is gone.
    bool loadLibrary(const QString &path);
    bool connectChannel(const QString &channelName, const QString &bitRateName);
    void disconnectChannel();
    bool sendFrame(quint32 canId, const QByteArray &payload, bool extended);

    bool isLibraryLoaded() const { return m_loader.isLoaded(); }
    bool isConnected() const { return m_connected; }
    QString libraryFileName() const { return m_loader.libraryFileName(); }
    QString lastLoadError() const { return m_loader.lastError(); }
    QStringList channelNames() const { return pcanChannelNames(); }
    QStringList bitRateNames() const { return pcanBitRateNames(); }

    // How long closing waits for the reader before it warns and keeps waiting.
    static constexpr int kReaderStopWaitMs = 500;

signals:
    void availabilityChanged();
    void connectionChanged();
    void frameReceived(uint canId, uint messageType, QByteArray payload, qulonglong timestampMicros);
    void frameTransmitted(uint canId, uint messageType, QByteArray payload);
    void busErrorOccurred(QString message);
    void errorOccurred(QString message);
    void statusMessage(QString message);

private:
    void takeAdapterGone(quint16 channel, const QString &text);
    bool loadAndReport(const QString &path);
    void startReader();
    void stopReader();

    PcanBasicLoader m_loader;
    std::unique_ptr<PcanReaderThread> m_reader;
    bool m_connected = false;
    quint16 m_channel = 0;
};
