#pragma once
// A simulated data glove on the Bluetooth LE air, written from the glove's
// protocol, never from the program's code: it advertises, offers the Nordic
// UART service (NUS: service 6e400001, RX 6e400002 written by the host, TX
// 6e400003 notifying the host), streams its 220-byte AA 55 data frames at
// 100 Hz once TX notifications are on, cut into notifications of several
// sizes, echoes the host's RTT pings ("RTTP" + 8 bytes back as "RTTQ" + the
// same 8 bytes), pauses on "STO0" and resumes on "STO1", and counts the raw
// IMU requests (0x6D). Every failure the host handles has a switch.
//
// Lives on the thread that uses it (the tests' and the program's GUI thread);
// its timers run there.

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace SimNus {
QBluetoothUuid service();
QBluetoothUuid rx();
QBluetoothUuid tx();
}

namespace SimBleWire {
// Reflected 0xEDB88320, bit by bit, start value 1, no final XOR.
quint32 crc32(const QByteArray &bytes);
// AA 55, id, length, payload, CRC over everything before it; little-endian.
QByteArray dataFrame(quint16 id, const QByteArray &payload);
}

class SimBleGlove : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kFrameId = 0x5A01;
    static constexpr int kValuesPerFrame = 108; // 18 IMU rows of 6
    static constexpr int kPayloadBytes = 4 + 2 * kValuesPerFrame; // 220

    SimBleGlove(const QString &name, const QString &address, QObject *parent = nullptr);

    // Advertising.
    QString name;
    QBluetoothAddress address;
    qint16 rssi = -50;
    QList<QBluetoothUuid> advertisedServices;
    bool advertising = true;

    // Its GATT table.
    bool hasNus = true;
    bool hasTx = true;
    bool hasRx = true;
    bool txHasNotificationDescriptor = true;
    bool rxWritesWithoutResponse = true;
    // NUS only in the Windows system's cache of the device, not found by its
    // service selector.
    bool nusOnlyInServiceCache = false;

    // Failures.
    bool refuseConnection = false;      // the connect ends with a controller error
    QString connectionErrorText = QStringLiteral("Remote device refused the connection");
    bool silent = false;                // never answers a connect or a Windows operation
    bool notificationWriteFails = false; // enabling TX notifications is refused
    bool rxWriteFails = false;          // writes to RX are refused
    bool echoRtt = true;                // answer RTT pings
    int echoDelayMs = 0;                // the echo leaves this long after the ping
    int corruptEveryNthFrame = 0;       // 0: none; else every Nth frame has a bad CRC

    // Streaming.
    int frameIntervalMs = 10;
    // Each notification takes the next size of this list in turn (bytes);
    // frames are cut across notifications and share them.
    QList<int> notificationSizes = {20, 244, 7, 100, 182};

    // What the host did.
    bool notificationsOn() const { return m_notificationsOn; }
    bool paused() const { return m_paused; }
    bool linked() const { return m_linked; }
    int rawImuRequests() const { return m_rawImuRequests; }
    int pingsReceived() const { return m_pingsReceived; }
    quint32 framesSent() const { return m_framesSent; }
    QList<QByteArray> rxWrites() const { return m_rxWrites; }
    QList<bool> rxWriteModes() const { return m_rxWriteModes; } // true: without response
    int connectCount() const { return m_connectCount; }
    void clearRecord();

    // The values of frame n (from 0), as the glove sends them.
    static QList<qint16> frameValues(quint32 frameNumber);
    // Frame n's time stamp: n x frameIntervalMs x 1000 microseconds.
    quint32 frameTimeUs(quint32 frameNumber) const;

    // The link, as the simulated controllers use it.
    bool link();   // false when the glove refuses
    void unlink(); // by the host
    void setNotificationsOn(bool on);
    bool receiveRx(const QByteArray &bytes, bool withoutResponse); // false when refused

    // The glove drops the link (out of range, power off).
    void dropLink();

signals:
    void notified(const QByteArray &value); // a TX notification
    void linkLost();

private:
    // The frames due by the stream's own clock: a late timer (a busy thread)
    // sends those it missed, as a glove keeps its rate whatever the host does.
    void sendDueFrames();
    void sendFrame();
    void flushPending();
    void updateStream();

    bool m_linked = false;
    bool m_notificationsOn = false;
    bool m_paused = false;
    int m_rawImuRequests = 0;
    int m_pingsReceived = 0;
    int m_connectCount = 0;
    quint32 m_framesSent = 0;
    int m_sizeIndex = 0;
    QByteArray m_pending;
    QList<QByteArray> m_rxWrites;
    QList<bool> m_rxWriteModes;
    QTimer m_streamTimer;
    QElapsedTimer m_streamClock; // since the stream (re)started
    quint32 m_streamStartFrame = 0;
};
