#pragma once
// The heartbeat: once a minute while the window runs it tells the update
// server that this installation is alive (machine, station, version, host
// name, local IPv4 addresses). Not published to QML; the answer is not used:
// only its status line is read, then the connection is closed, and nothing of
// it is shown or logged. The upload token is a setting and goes only into the
// request's header, never to a redirect target.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

class HeartbeatService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultFirstBeatMs = 10000;
    static constexpr int kDefaultIntervalMs = 60000;

    explicit HeartbeatService(QObject *parent = nullptr);
    ~HeartbeatService() override;

    // Settings keys in the application's default settings store, and their
    // defaults (the server is loopback unless the build names another host).
    static QString urlKey();
    static QString uploadTokenKey();
    static QString machineIdKey();
    static QString stationKey();
    static QString hardwareTestStationKey();
    static QString defaultUrl();
    static QString defaultUploadToken();
    static QString url();
    static QString uploadToken();

    // The installation's id, made and stored when the setting is empty.
    static QString machineId();
    // "heartbeat/station" trimmed, else "q9hwtest/station" trimmed.
    static QString stationName();
    // Every non-loopback IPv4 address of every interface, in the system's order.
    static QStringList localIpv4Addresses();
    // One heartbeat's body: compact JSON, members in ascending order of name.
    static QByteArray body();

    // When the first heartbeat follows start() and how often the next ones
    // come; set before start().
    void setSchedule(int firstBeatMs, int intervalMs);
    int firstBeatMs() const { return m_firstBeatMs; }

    // Arms the heartbeat: every interval, and once after the first delay.
    // Only the first call has an effect.
    void start();
    bool isStarted() const { return m_started; }

    // Sends one heartbeat; nothing before start(). Its exchange ends once
    // the status line has come, or is given up when the next heartbeat is
    // due.
    void sendHeartbeat();

private:
    bool m_started = false;
    int m_firstBeatMs = kDefaultFirstBeatMs;
    int m_intervalMs = kDefaultIntervalMs;
    QTimer *m_timer = nullptr;
};
