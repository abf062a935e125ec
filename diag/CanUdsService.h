#pragma once
// The UDS diagnostics service, published to QML as "CanUds" and driven by the
// unattended CAN UDS job. Its worker thread, the channel scan and the UDS
// requests come later; until then every request that would reach a device is
// refused.

#include "foundation/ServiceState.h"

#include <QStringList>

class CanUdsService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList channelOptions READ channelOptions NOTIFY channelOptionsChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString structSliceResult READ structSliceResult NOTIFY structSliceResultChanged)
public:
    explicit CanUdsService(QObject *parent = nullptr);

    QStringList channelOptions() const { return m_channelOptions; }
    bool connected() const { return m_connected; }
    bool busy() const { return m_busy; }
    QString structSliceResult() const { return m_structSliceResult; }
    QString libraryPath() const { return m_libraryPath; }

    Q_INVOKABLE void setLibraryPath(const QString &path);
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE bool connectDevice(const QString &channelName, const QString &baudName, const QString &modeKey,
                                   const QString &fdDataRate, const QString &txIdText, const QString &rxIdText);
    Q_INVOKABLE bool readStructSlice(const QString &structName, int offset, int size, const QString &displayType);

signals:
    void channelOptionsChanged();
    void connectedChanged();
    void busyChanged();
    void structSliceResultChanged();

private:
    QStringList m_channelOptions;
    bool m_connected = false;
    bool m_busy = false;
    QString m_structSliceResult;
    QString m_libraryPath;
};
