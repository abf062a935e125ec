#pragma once
// The six-face accelerometer calibration of the glove's sixteen IMUs,
// published to QML as "SixFaceCalib". The main board's firmware does the
// work: the operator holds the glove still in six poses while it collects and
// checks each IMU's data, then it computes correction parameters and stores
// them in flash. This service opens the port (owner key "six_face_calib"),
// starts, stops and clears the calibration, mirrors the firmware's status
// frames per IMU and pose, and asks the firmware to compute and save by
// itself once every IMU has all six faces and has passed its quality check.
// A glove that goes away while the port is open is told once by the port
// holder's gone signal and shown as the stream pages show it (deviceGone).
// Everything runs on the GUI thread. Its status text, connected and busy
// flags and port list are the SerialServiceState's.

#include "link/Aa55FrameReader.h"
#include "link/SerialPortHolder.h"
#include "link/SerialServiceState.h"
#include "tools/SixFaceCalibFrames.h"

#include <QSerialPort>
#include <QStringList>
#include <QTimer>
#include <QVariantList>

class SixFaceCalibService : public SerialServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(qulonglong frameCount READ frameCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong crcErrorCount READ crcErrorCount NOTIFY statsChanged)
    Q_PROPERTY(double frameRate READ frameRate NOTIFY statsChanged)
    Q_PROPERTY(int stateCode READ stateCode NOTIFY calibrationChanged)
    Q_PROPERTY(QString stateText READ stateText NOTIFY calibrationChanged)
    Q_PROPERTY(bool calibrationValid READ calibrationValid NOTIFY calibrationChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY calibrationChanged)
    Q_PROPERTY(QString qualityHint READ qualityHint NOTIFY calibrationChanged)
    Q_PROPERTY(QString onlineMaskText READ onlineMaskText NOTIFY calibrationChanged)
    Q_PROPERTY(bool allImusOnline READ allImusOnline NOTIFY calibrationChanged)
    Q_PROPERTY(bool firmwareCalibrating READ firmwareCalibrating NOTIFY calibrationChanged)
    Q_PROPERTY(bool startPending READ startPending NOTIFY calibrationChanged)
    Q_PROPERTY(QString currentFaceText READ currentFaceText NOTIFY calibrationChanged)
    Q_PROPERTY(int currentProgress READ currentProgress NOTIFY calibrationChanged)
    Q_PROPERTY(QVariantList imuFaceItems READ imuFaceItems NOTIFY calibrationChanged)
    // The open port's device has gone (unplugged, hung up): the port stays
    // open but quiet until it is closed or opened again; nothing of the
    // glove is on line.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    // The baud rate of the page's box: picked there, or the one of the last
    // open (921600, the first of baudRates, at first).
    Q_PROPERTY(int baudRate READ baudRate WRITE setBaudRate NOTIFY baudRateChanged)

public:
    static constexpr const char *kOwnerKey = "six_face_calib";
    static constexpr int kOpenAttempts = 12;
    static constexpr int kOpenRetryMs = 250;
    static constexpr int kFrameRateTickMs = 1000;
    static constexpr int kStartConfirmMs = 3000; // a start must show a calibrating state within this

    explicit SixFaceCalibService(QObject *parent = nullptr);
    ~SixFaceCalibService() override;

    QStringList baudRates() const;
    int baudRate() const { return m_baudRate; }
    // A rate of at least 1; anything else changes nothing.
    void setBaudRate(int baudRate);
    qulonglong frameCount() const { return m_frameCount; }
    qulonglong crcErrorCount() const { return m_reader.crcFailures(); }
    double frameRate() const { return m_frameRate; }
    int stateCode() const { return m_status.stateCode; }
    QString stateText() const { return SixFaceCalib::stateText(m_status.stateCode); }
    bool calibrationValid() const { return m_status.calibrationValid; }
    QString errorText() const;
    QString qualityHint() const;
    QString onlineMaskText() const;
    bool allImusOnline() const { return m_status.onlineMask == 0xFFFF; }
    bool firmwareCalibrating() const { return SixFaceCalib::isCalibrating(m_status.stateCode); }
    bool startPending() const { return m_startPending; }
    QString currentFaceText() const;
    int currentProgress() const { return m_status.progress; }
    QVariantList imuFaceItems() const { return m_imuFaceItems; }
    bool deviceGone() const { return m_deviceGone; }

    // Opens the port at the baud rate; a port held by another program is
    // tried again 250 ms apart, 12 times in all, without blocking the window
    // (busy meanwhile).
    Q_INVOKABLE void open(const QString &portName, int baudRate);
    Q_INVOKABLE void close();
    Q_INVOKABLE void startCalibration();
    Q_INVOKABLE void stopCalibration();
    Q_INVOKABLE void clearCalibration();

public slots:
    void handleReadyRead();
    void handleSerialError(QSerialPort::SerialPortError error);
    void handleDeviceGone(const QString &text);
    void updateFrameRate();
    void handleCommandTimeout();

signals:
    // The status text changed (statusTextChanged under this service's own
    // name for it).
    void statusChanged();
    void statsChanged();
    void calibrationChanged();
    void deviceGoneChanged();
    void baudRateChanged();

private:
    void tryOpen();
    void sendCommand(quint16 command);
    void handleStatusFrame(const QByteArray &payload);
    void handleCommandResult(quint16 command, quint16 result);
    void rebuildImuFaceItems();
    void setDeviceGone(bool gone);
    // Whether a command may go out now: on a port that is open and whose
    // device is there; for a gone device it says so.
    bool readyForCommand();

    QSerialPort m_port;
    SerialPortHolder m_holder{&m_port};
    Aa55FrameReader m_reader;
    QTimer m_frameRateTimer;
    QTimer m_commandTimer;
    QTimer m_openRetryTimer;

    // The open in progress.
    QString m_openPortKey;
    int m_openBaudRate = 0;
    int m_baudRate = 921600;
    int m_openAttempt = 0;

    qulonglong m_frameCount = 0;
    qulonglong m_frameCountAtTick = 0;
    double m_frameRate = 0.0;
    SixFaceCalib::Status m_status;
    bool m_startPending = false;
    bool m_computeSent = false;
    bool m_deviceGone = false;
    QVariantList m_imuFaceItems;
};
