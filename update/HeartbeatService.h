#pragma once
// The heartbeat: once a minute while the window runs it tells the update
// server that this installation is alive. Not published to QML. The request
// itself comes later; the schedule and the settings are here.

#include <QObject>
#include <QString>

class QTimer;

class HeartbeatService : public QObject
{
    Q_OBJECT
public:
    explicit HeartbeatService(QObject *parent = nullptr);
    ~HeartbeatService() override;

    // Settings keys in the application's default settings store, and their
    // defaults (the server is loopback unless the build names another host).
    static QString urlKey();
    static QString uploadTokenKey();
    static QString defaultUrl();
    static QString defaultUploadToken();
    static QString url();
    static QString uploadToken();

    // Arms the heartbeat: every 60000 ms, and once 10000 ms after the start.
    // Only the first call has an effect.
    void start();
    bool isStarted() const { return m_started; }

    // Sends one heartbeat; nothing before start().
    void sendHeartbeat();

private:
    bool m_started = false;
    QTimer *m_timer = nullptr;
};
