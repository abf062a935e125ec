#pragma once
// The local calibration export service behind the page "标定参数导出",
// published to QML as "Hc32LocalCalibExport". The unattended local
// calibration jobs make instances of their own (no parent) and drive them
// through connectDevice (then poll `running` until it is false and read
// `connected` and `statusText`), setExportFolder, exportAll / exportOther,
// nodeRows, statusText, logText and disconnectDevice.
//
// The glove's main board keeps a local copy of each module's calibration
// record, its own parameter body and the joint calibration record. Connecting
// reads the main board's aggregated version report on a one-shot thread and
// fills the eight-row export table from it: which boards answer with a
// serial, and which records the main board reports. Exporting runs in the
// service's thread from start to end: it opens the service's port, stops the
// data stream, asks the main board for each record over the HC32 parameter
// protocol, checks lengths and CRCs and writes each record's bytes unchanged
// into a file of the export folder. Nothing is ever written to the device.
//
// Leases: the port is leased under "Hc32LocalCalibExportPage". A successful
// connection claims it without opening the port; an export opens and closes
// the port and returns the lease when it ends; disconnecting and destroying
// the service also return it. Another owner taking the port disconnects.
// A port that an export closed rests 800 ms before it is opened again (by
// the next export or connection, of this service or another); the wait is
// on the connection thread, or inside the export with the window served, and
// a service destroyed (its process ending) waits out what is left.
//
// Its members live in two files: Hc32LocalCalibExportService.cpp
// (properties, connecting, the table and the lease) and
// Hc32LocalCalibExport.cpp (exportAll, exportOther and the record reads and
// file writes behind them).

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "board/GloveGone.h"
#include "board/Hc32LocalCalibCodec.h"
#include "link/SerialPortChoice.h"
#include "link/SerialPortHolder.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSerialPort>
#include <QStringList>

#include <memory>


class Hc32LocalCalibExportService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString exportFolder READ exportFolder WRITE setExportFolder NOTIFY exportFolderChanged)
    Q_PROPERTY(QStringList nodeRows READ nodeRows NOTIFY nodeRowsChanged)
    // The port of the page's box: chosen there, or the one the last connect used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    // The baud rate of the page's box: picked there, or the one of the last
    // connect (921600 before).
    Q_PROPERTY(int baudRate READ baudRate WRITE setBaudRate NOTIFY baudRateChanged)
public:
    static const QString kOwnerKey; // "Hc32LocalCalibExportPage"

    explicit Hc32LocalCalibExportService(QObject *parent = nullptr);
    // Closes the port and returns the lease; a connection thread still
    // running is asked to stop and its result is dropped. A port that an
    // export has just closed rests out its 800 ms here.
    ~Hc32LocalCalibExportService() override;

    // The eight export items in table order: the six modules (pass-through
    // 10..15), the main board's parameters, the joint parameters.
    static const QStringList &exportItemNames();

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString exportFolder() const { return m_exportFolder; }
    QStringList nodeRows() const { return m_nodeRows; }

    void setExportFolder(const QString &folder);

    // The port name and baud rate of the last connectDevice (921600 before).
    QString portName() const { return m_portName; }
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int baudRate);
    SerialPortChoice *portChoice() { return &m_portChoice; }

    Q_INVOKABLE void refreshPorts();
    // Starts a connection attempt; false when refused (running, or no usable
    // port name or baud rate).
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void disconnectDevice();
    // Both run to their end before returning; see the class comment.
    Q_INVOKABLE bool exportAll();
    Q_INVOKABLE bool exportOther();

signals:
    void availablePortsChanged();
    void connectedChanged();
    void exportFolderChanged();
    void nodeRowsChanged();
    void baudRateChanged();

private:
    using ExportReply = LocalCalib::LocalCalibExportReply;

    // Connection.
    void finishConnect(bool ok, const VelmarixDevice::DeviceVersionInfo &report, const QString &portName,
                       bool gloveGone);
    // An operation found the glove gone: not connected any more, the gone
    // text as status and in the log.
    void loseGlove();
    // Whether the glove has gone during the running export (looked at now).
    bool gloveGone();
    void applyVersionInfo(const VelmarixDevice::DeviceVersionInfo &report);
    void setConnected(bool connected);

    // Export table.
    void rebuildNodeRows();
    // The rows of no glove (as before any connection).
    void forgetGloveRows();
    void updateNodeRow(int index);

    // The service's port.
    bool openPort(const QString &purpose);
    void closePort();
    void stopDataStream();
    void claimLease();

    // Exports.
    bool checkExportRequest();
    bool beginExport(const QString &purpose);
    bool prepareFolder();
    bool exportChannel(int channel, ExportReply *reply);
    bool requestExport(quint16 messageType, QByteArray *payload, int timeoutMs);
    bool sendMainRequest(quint16 type, const QByteArray &payload = QByteArray());
    // The record reads and writes: true with the path of the written file;
    // false with *why empty (the row's usual detail) or saying why the file
    // was not written.
    bool readMainBoardParameters(QString *path, QString *why);
    QString readMainRecordFileName();
    bool saveExportRecord(const ExportReply &reply, QString *path, QString *why);
    bool writeRecordFile(int row, const QString &fileName, const QByteArray &data, QString *path, QString *why);
    void markRow(int index, const QString &exportState, const QString &detail);

    QStringList m_availablePorts;
    bool m_connected = false;
    QString m_exportFolder;
    QStringList m_nodeRows;
    QList<LocalCalib::LocalCalibNodeRow> m_rows;

    QString m_portName;
    int m_baudRate = 921600;
    SerialPortChoice m_portChoice;
    QSerialPort m_port;
    SerialPortHolder m_holder{&m_port};
    // What the running export has seen of the glove; made anew for each.
    GloveGone::Watch m_glove;
    // The files the running export has written, by file name in folded
    // case (one file on Windows), and the row of each: no record of an
    // export is written over another of the same export.
    QHash<QString, int> m_writtenNames;

    // The connection threads. Their queued calls reach the service
    // through the guard, which turns null when the service goes.
    RunThreads m_connectRuns;
    std::shared_ptr<QPointer<Hc32LocalCalibExportService>> m_guard;
};
