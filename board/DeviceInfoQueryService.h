#pragma once
// The service behind the device-information page, published to QML as
// "DeviceInfoQuery". It lists the serial ports, runs the device-information
// query and the refresh of changed module parameters in a one-shot thread
// each, and shows their results. The unattended jobs use the blocking forms,
// which run the same jobs on the calling thread.
//
// A job never touches the service: it gets copies of what it needs when it
// starts and hands its results back as queued calls, which are dropped once
// the service is gone. Only one job runs at a time. The status text and the
// running flag are the ServiceState's.
//
// Its members live in three files: DeviceInfoQueryService.cpp (properties,
// ports, starting the jobs and taking their results), DeviceInfoQuery.cpp
// (runQuery: the query of the main board, its wireless chip and modules) and
// DeviceInfoRefresh.cpp (runChangedFingerParamsRefresh).

#include "board/DeviceInfoRecords.h"
#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "link/SerialPortChoice.h"

#include <QStringList>
#include <QVariantList>

#include <functional>

// How a running job reaches the world outside its thread.
struct DeviceInfoJobHooks
{
    // An intermediate result for the page; empty: intermediate results are dropped.
    std::function<void(const DeviceInfoQueryResult &)> postPartialResult;
    // The opened port becomes the page's preferred port.
    std::function<void(const QString &portName)> rememberPort;
    // The port gave the service a glove in its last job: when it is no
    // longer listed, the glove has gone (GloveGone), which the job says
    // instead of an error of the open.
    bool gloveKnown = false;
};

class DeviceInfoQueryService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    // Whether the last query or refresh succeeded (for the refresh: finished;
    // for the query: the main board answered). A refused job counts as failed.
    Q_PROPERTY(bool lastJobOk READ lastJobOk NOTIFY lastJobOkChanged)
    Q_PROPERTY(QString hc32VersionText READ hc32VersionText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32BlVersionText READ hc32BlVersionText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32BoardText READ hc32BoardText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32SnText READ hc32SnText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32PnText READ hc32PnText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32HandText READ hc32HandText NOTIFY resultChanged)
    Q_PROPERTY(QString hc32FcodeText READ hc32FcodeText NOTIFY resultChanged)
    Q_PROPERTY(QString bluetoothVersionText READ bluetoothVersionText NOTIFY resultChanged)
    Q_PROPERTY(QString bluetoothNameText READ bluetoothNameText NOTIFY resultChanged)
    Q_PROPERTY(QString deviceTypeText READ deviceTypeText NOTIFY resultChanged)
    Q_PROPERTY(QString channelText READ channelText NOTIFY resultChanged)
    Q_PROPERTY(QVariantList fingerDevices READ fingerDevices NOTIFY resultChanged)
    Q_PROPERTY(bool changedFingerParamsDetected READ changedFingerParamsDetected NOTIFY resultChanged)
    Q_PROPERTY(QString changedFingerParamsText READ changedFingerParamsText NOTIFY resultChanged)
    // The port of the page's box: chosen there, or the one the last query
    // or import used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
public:
    explicit DeviceInfoQueryService(QObject *parent = nullptr);
    // Waits up to 3000 ms for a running job; a job still running after that
    // goes on alone and delivers nothing.
    ~DeviceInfoQueryService() override;

    // "大拇指" … "手腕" for 0..5.
    static QString moduleName(int index);

    QStringList availablePorts() const { return m_availablePorts; }
    SerialPortChoice *portChoice() { return &m_portChoice; }
    QStringList baudRates() const;
    bool lastJobOk() const { return m_lastJobOk; }
    QString hc32VersionText() const { return m_shown.hc32VersionText; }
    QString hc32BlVersionText() const { return m_shown.hc32BlVersionText; }
    QString hc32BoardText() const { return m_shown.hc32BoardText; }
    QString hc32SnText() const { return m_shown.hc32SnText; }
    QString hc32PnText() const { return m_shown.hc32PnText; }
    QString hc32HandText() const { return m_shown.hc32HandText; }
    QString hc32FcodeText() const { return m_shown.hc32FcodeText; }
    QString bluetoothVersionText() const { return m_shown.bluetoothVersionText; }
    QString bluetoothNameText() const { return m_shown.bluetoothNameText; }
    QString deviceTypeText() const { return m_shown.deviceTypeText; }
    QString channelText() const { return m_shown.channelText; }
    // One map per module, built anew on every read.
    QVariantList fingerDevices() const;
    bool changedFingerParamsDetected() const { return m_shown.changedMask != 0; }
    QString changedFingerParamsText() const { return m_shown.changedText; }

    // What the page shows: the eleven texts, the module rows, the changed mask and text.
    const DeviceInfoQueryResult &shownResult() const { return m_shown; }
    quint8 changedMask() const { return m_shown.changedMask; }

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool query(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE bool refreshChangedFingerParams(const QString &portName, const QString &baudRateText);

    // Blocking forms for the unattended jobs: the job runs on the calling
    // thread, its result is shown, and the result's ok is returned. Neither
    // looks at or changes running, nor takes the port from other owners.
    bool queryBlocking(const QString &portName, const QString &baudRateText);
    bool refreshChangedFingerParamsBlocking(const QString &portName, const QString &baudRateText);

    // A port list entry to the port name: the text before " # ", trimmed
    // (a listed port's label begins with its name).
    QString portNameFromLabel(const QString &portText) const;

    // The jobs themselves, blocking their thread. They read nothing of the
    // service: the refresh gets what is shown as a copy.
    static DeviceInfoQueryResult runQuery(const DeviceInfoJobHooks &hooks, const QString &portName, int baudRate);
    static DeviceInfoQueryResult runChangedFingerParamsRefresh(const DeviceInfoJobHooks &hooks,
                                                               const DeviceInfoQueryResult &shown,
                                                               const QString &portName, int baudRate,
                                                               quint8 moduleMask);

    // Takes a result over: its texts and rows, its changed mask less the
    // modules without calibration, and its status.
    void applyResult(const DeviceInfoQueryResult &result);

signals:
    void availablePortsChanged();
    void resultChanged();
    void lastJobOkChanged();

private:
    using Job = std::function<DeviceInfoQueryResult(const DeviceInfoJobHooks &)>;

    void setResult(const DeviceInfoQueryResult &shown);
    void setLastJobOk(bool ok);
    void refuse(const QString &status, bool ok);
    // The port and the baud rate of a job; false, and the job refused, when
    // either is missing.
    bool acceptPortAndBaudRate(const QString &portText, const QString &baudRateText, QString *port, int *baud);
    bool acceptBaudRate(const QString &baudRateText, int *baud);
    // The shown modules whose parameters changed, when the port is the one
    // they were read on (0 for another port).
    quint8 changedMaskFor(const QString &portText) const;
    // Runs the job in a one-shot thread, running meanwhile with the status
    // given, the port taken from any other owner.
    void startThreadedJob(const QString &port, const QString &status, const Job &job);
    // Shows a job's final result and whether it succeeded; returns that.
    bool takeFinalResult(const DeviceInfoQueryResult &result);
    void finishJob(quint64 jobId, const DeviceInfoQueryResult &result);
    DeviceInfoJobHooks blockingHooks(const QString &port);

    QStringList m_availablePorts;
    SerialPortChoice m_portChoice;
    bool m_lastJobOk = true;
    DeviceInfoQueryResult m_shown; // the eleven texts, rows, changed mask and text
    RunThreads m_jobs; // the one-shot job threads
    quint64 m_lastJobId = 0;
    quint64 m_activeJobId = 0;     // the threaded job whose results are taken; 0: none
    QString m_jobPort;             // the port of the job running or last run
    QString m_glovePort;           // the port of the last job that found the main board
};
