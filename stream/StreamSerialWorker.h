#pragma once
// What a glove-stream worker is besides its parsing: owns the glove port
// while it is open (through the shared SerialPortHolder: retried open,
// read buffer, lease-free release on every exit), reads every byte that
// arrives, and reports to the window thriftily: reads within the flush time
// of a first read give one publication, a 1 s tick adds one while the port
// is open, and an open, a failed open and whatever the worker asks for
// publish at once.
//
// It has no thread of its own: whatever thread it lives in runs its port and
// timers (a service moves it to a thread of its own and reaches it by queued
// calls; an unattended job may call it on the main thread). openPort emits
// connectedChanged before it returns.
//
// A worker says what it does in the open's steps: restartForOpen (its
// parsers and counts start afresh), takeBytes (what arrived), publish (its
// newest results and statistics), and afterOpen / afterClose.
//
// Every log line is "[HH:mm:ss] message".

#include <QObject>
#include <QString>

#include <memory>

class QSerialPort;
class QTimer;
class SerialPortHolder;

class StreamSerialWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStatsTickMs = 1000;
    static constexpr int kOpenAttempts = 12;
    static constexpr int kOpenRetryMs = 250;
    static constexpr qint64 kReadBufferSize = 65536;

    ~StreamSerialWorker() override;

    // For the thread keeper: nothing here waits on a flag (the worker's
    // waits are its thread's timers), so there is nothing to cancel.
    void cancel() {}
    // On the worker's own thread, before that thread ends: the port closed,
    // whatever else the worker holds released (releaseOnShutDown), and every
    // timer stopped.
    void shutDown();

signals:
    void connectedChanged(bool connected);
    // The open port's device has gone (true; the port stays open but is no
    // longer usable), or a port was opened or closed since (false).
    void deviceGoneChanged(bool gone);
    void statusTextChanged(const QString &text);
    void logLineAdded(const QString &line);

public slots:
    void openPort(const QString &portName, int baudRate);
    void closePort();
    void handleReadyRead();
    void handleError();

protected:
    StreamSerialWorker(int flushMs, QObject *parent);

    void log(const QString &message);
    bool portOpen() const;
    // The open port's device has gone: the port stays open but takes no
    // more writes (see deviceGoneChanged).
    bool deviceGone() const { return m_deviceGone; }
    // The open port (null while closed).
    QSerialPort *port() const { return m_port; }

    virtual void restartForOpen() = 0;
    virtual void takeBytes(const QByteArray &bytes) = 0;
    virtual void publish() = 0;
    virtual void afterOpen() {}
    virtual void afterClose() {}
    virtual void releaseOnShutDown() {}

private:
    // One "串口错误：" report, as status and log line.
    void reportError(const QString &text);
    void setDeviceGone(bool gone);

    QSerialPort *m_port = nullptr;
    std::unique_ptr<SerialPortHolder> m_holder;
    QString m_portName;
    QTimer *m_flushTimer = nullptr;
    QTimer *m_statsTimer = nullptr;
    bool m_flushScheduled = false;
    bool m_deviceGone = false;
};
