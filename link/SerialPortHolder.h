#pragma once
// The one way to open a glove port: the name resolved through the port
// catalogue, 8 data bits, no parity, one stop bit, no flow control at the
// given baud rate, opened for reading and writing with the coordinator's
// retry of a port held elsewhere, and (for a page's service) the port taken
// from any other owner and its lease held under the owner key. Closing, or
// destroying the holder, closes the port and returns the lease, on every exit
// path.
//
// A holder without an owner key takes no lease: workers on their own thread
// and unattended jobs open that way (the coordinator is used from the main
// thread only; a service that runs a worker takes the lease itself, with
// leasePort, before the worker opens).
//
//     SerialPortHolder holder;                          // or holder(&m_port)
//     if (!holder.open(name, 921600)) return fail(holder.errorString());
//     QSerialPort *port = holder.port();
//
// A port whose device goes away while it is open (a USB adapter pulled, a
// hang-up) stays readable with nothing to read and fails every write, and
// Qt reports the error again at every turn of the event loop: whoever reads
// it would spin. The holder watches the open port. When the device has gone
// (an error of the port shows it, or the holder's own look, every
// kGoneLookMs while the open port is idle, finds its name gone or its line
// hung up) it silences the port, which stays open but is neither read nor
// written any more until it is closed or opened again, and emits gone, once
// an open. That one signal is how every owner of a port learns the device
// has gone; each takes it the same way (falls off line, shows "设备已断开"
// once, stops whatever waits on the port):
//
//     connect(&m_holder, &SerialPortHolder::gone, this, [this](const QString &text) {
//         report(QStringLiteral("串口错误：%1").arg(text));
//     });
//
// The owner's handler of errorOccurred asks takeErrorToReport, which passes
// only the errors of a port whose device is still there (a gone device's
// error is the gone signal's):
//
//     connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
//         if (m_holder.takeErrorToReport(error)) report(m_port.errorString());
//     });
//
// A worker that waits on its own thread without an event loop asks
// lookForGone in its wait slices: the holder's timer does not run there.

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>

class QTimer;

struct SerialPortOpenOptions
{
    int attempts = 12;           // opens in all while the port is held elsewhere
    int retryPauseMs = 250;      // between those opens
    // What the port takes in before it stops reading until some is read: a
    // port held open that nobody reads (a page between two actions) would
    // otherwise keep all a streaming board sends. Far above any answer.
    qint64 readBufferSize = 1 << 20;
    bool clearInputAfterOpen = true;
};

class SerialPortHolder : public QObject
{
    Q_OBJECT
public:
    // How often the holder looks whether an open, quiet port's device is
    // still there.
    static constexpr int kGoneLookMs = 250;

    // Uses port when given (the caller keeps it), else a port of its own.
    // The holder belongs to the thread that uses the port.
    explicit SerialPortHolder(QSerialPort *port = nullptr, QObject *parent = nullptr);
    ~SerialPortHolder() override;

    // Opens without a lease. Closes what this holder had open first.
    bool open(const QString &portName, int baudRate, const SerialPortOpenOptions &options = {});

    // Takes the port from every other owner, opens it, and on success holds
    // the lease under ownerKey for leaseHolder, which the coordinator tells
    // through released when another owner takes the port (on leaseHolder's
    // thread). On failure no lease is left. Main thread only.
    bool openLeased(const QString &ownerKey, QObject *leaseHolder, const QString &portName, int baudRate,
                    std::function<void()> released, const SerialPortOpenOptions &options = {});

    // Closes the port and returns the lease; nothing happens when neither is held.
    void close();

    // Opens the port of the last open again, with its baud rate and options,
    // keeping the lease (an action on a port whose device went and came
    // back). On failure the port stays closed and the lease is returned.
    bool reopen();

    QSerialPort *port() const { return m_port; }
    bool isOpen() const { return m_port->isOpen(); }
    QString portName() const { return m_portName; }
    QString ownerKey() const { return m_ownerKey; }
    // The port's own text for the last failed open.
    QString errorString() const { return m_error; }

    // Whether the open port's device has gone (the port is silenced).
    bool deviceGone() const { return m_deviceGone; }
    // For the owner's handler of the port's errorOccurred: whether the error
    // the port reported is one for the owner to report. An ordinary error of
    // a port whose device is there is; no error, a read that found nothing on
    // a live port (the port is read on as before it), and any error of a
    // device that has gone are not: the last silences the port and is told
    // once by the gone signal. Whether a port's device is gone is the
    // holder's to say (deviceGone, lookForGone), never the port's last error.
    bool takeErrorToReport(QSerialPort::SerialPortError error);
    // Whether an error of a port means its device is gone: it can be neither
    // read nor written.
    static bool showsDeviceGone(QSerialPort::SerialPortError error);
    // For a wait on a port without a holder's watch (a blocking exchange):
    // whether the open port's last error shows a line that has hung up, so
    // that every wait on it would end at once.
    static bool hungUp(const QSerialPort &port);

    // The text that follows "串口错误：" for an error the open port reported:
    // kDeviceGoneText when its device has gone (an error a gone device gives,
    // and the port's name no longer stands for a port or the system reports
    // its line hung up), else the port's own error text. After a device has
    // gone, the port's error text holds whatever the system said last (a
    // read that found nothing leaves an unrelated error number behind).
    QString errorText(QSerialPort::SerialPortError error) const;
    static const QString kDeviceGoneText;
    // Looks now whether the open port's device has gone without the port
    // reporting an error (its name no longer stands for a port, or its line
    // has hung up); if so the port is silenced and gone emitted, once. For a
    // worker that waits without an event loop. Whether the device has gone.
    bool lookForGone();

    // Only the lease, for a service whose worker opens the port on its own
    // thread: takes the port from every other owner and claims it for
    // leaseHolder. Main thread only.
    static void leasePort(const QString &ownerKey, QObject *leaseHolder, const QString &portName,
                          std::function<void()> released);
    static void releaseLease(const QString &ownerKey);

    // 8N1, no flow control, at baudRate, under portName (not yet resolved).
    static void configure(QSerialPort *port, const QString &portName, int baudRate,
                          qint64 readBufferSize = 0);

signals:
    // The open port's device has gone: once an open, on the holder's thread,
    // with the text that follows "串口错误：" (kDeviceGoneText, or the
    // port's own text of the error that showed it). The port is silenced.
    void gone(const QString &text);

private:
    bool openPort();
    bool deviceVanished() const;
    bool isPassingReadError(QSerialPort::SerialPortError error) const;
    // A read that found nothing on a live port: the port as it was before it.
    void passReadError();
    void watchForDeviceGone();
    // The device has gone: silences the port and tells the owner once.
    void takeGone(const QString &text);
    void silence();

    QSerialPort *m_port;
    bool m_ownsPort;
    QMetaObject::Connection m_goneWatch;
    QTimer *m_goneLook;
    bool m_deviceGone = false;
    bool m_goneReported = false;
    QString m_portName;
    int m_baudRate = 0;
    SerialPortOpenOptions m_options;
    QString m_ownerKey;
    QString m_error;
};
