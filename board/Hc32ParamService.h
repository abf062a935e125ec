#pragma once
// The parameter service of the main board and its modules, behind the
// parameter page and published to QML as "Hc32Param". The batch import and the
// unattended jobs make instances of their own (no parent) and drive them
// through connectDeviceForBatch / connectDevice, importParams, exportParams,
// readDeviceParams, setMainBoardPn, setMainBoardHandType and disconnectDevice,
// reading statusText, lastOperationText and logText for the outcome.
//
// It talks to the main board over one leased serial port, or to one of the
// six modules through the main board's pass-through channel, with the HC32
// parameter protocol (Hc32ParamLink). Everything runs in the GUI thread; the
// waits process events other than user input, so the window stays alive
// while `running` keeps the page's buttons disabled.
//
// Its members live in three files: Hc32ParamService.cpp (properties, ports,
// connection and pass-through targets, the version and parameter read, part
// number and hand type), Hc32ParamExport.cpp (exportParams: the body read
// from the main board or a module into a ".param" file) and
// Hc32ParamImport.cpp (importParams: a ".param" file written into the board
// and checked by reading it back).

#include "foundation/ServiceState.h"
#include "board/Hc32ParamLink.h"
#include "link/SerialPortChoice.h"
#include "link/SerialPortHolder.h"
#include "link/VersionQuestions.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSerialPort>
#include <QStringList>

#include <memory>

class QTimer;

class Hc32ParamService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    // The open port's device has gone (the port holder's gone signal): the
    // port stays open but quiet; the next operation opens it again when the
    // glove is back, else says the glove is gone.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(QString serialNumberText READ serialNumberText NOTIFY serialNumberTextChanged)
    Q_PROPERTY(QString calibParamStatusText READ calibParamStatusText NOTIFY calibParamStatusTextChanged)
    Q_PROPERTY(QString calibParamFileName READ calibParamFileName NOTIFY calibParamFileNameChanged)
    Q_PROPERTY(QString calibParamOperatorName READ calibParamOperatorName NOTIFY calibParamOperatorNameChanged)
    Q_PROPERTY(QString calibParamPnText READ calibParamPnText NOTIFY calibParamPnTextChanged)
    Q_PROPERTY(QString calibParamHandText READ calibParamHandText NOTIFY calibParamHandTextChanged)
    Q_PROPERTY(QStringList productionRecordRows READ productionRecordRows NOTIFY productionRecordChanged)
    Q_PROPERTY(QString lastOperationText READ lastOperationText NOTIFY lastOperationChanged)
    Q_PROPERTY(bool lastOperationOk READ lastOperationOk NOTIFY lastOperationChanged)
    Q_PROPERTY(QString filePath READ filePath WRITE setFilePath NOTIFY filePathChanged)
    Q_PROPERTY(QString savePath READ savePath WRITE setSavePath NOTIFY savePathChanged)
    // The port of the page's box: chosen there, or the one the last connect used.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    // The board the page's actions are for (a PassthroughMode: 0, 10..15).
    // While the port is open it is the board the service talks to, which
    // readings, export and import act on; while closed, the board the next
    // connect selects: picked on the page (a write), else the board asked
    // for last or talked to last. The main board at first.
    Q_PROPERTY(int targetMode READ targetMode WRITE setTargetMode NOTIFY targetModeChanged)
    // While an operation waits out an earlier request's late answers before
    // it asks (a settle, which serves the window's input and which
    // stopWaiting ends): what it waits for; empty otherwise.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingTextChanged)
public:
    // Pass-through targets: 0 the main board, 10..15 thumb .. wrist.
    enum PassthroughMode { MainBoard = 0, Thumb = 10, IndexFinger, MiddleFinger, RingFinger, LittleFinger, Wrist };
    Q_ENUM(PassthroughMode)

    explicit Hc32ParamService(QObject *parent = nullptr);
    // Closes the port and returns its lease; no pass-through change is sent.
    ~Hc32ParamService() override;

    // Owner keys of the page's and the batch import's leases.
    static const QString kPageOwnerKey;  // "Hc32ParamPage"
    static const QString kBatchOwnerKey; // "Hc32BatchParamPage"

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    bool deviceGone() const { return m_deviceGone; }
    QString versionText() const { return m_versionText; }
    QString serialNumberText() const { return m_serialNumberText; }
    QString calibParamStatusText() const { return m_calibParamStatusText; }
    QString calibParamFileName() const { return m_calibParamFileName; }
    QString calibParamOperatorName() const { return m_calibParamOperatorName; }
    QString calibParamPnText() const { return m_calibParamPnText; }
    QString calibParamHandText() const { return m_calibParamHandText; }
    QStringList productionRecordRows() const { return m_productionRecordRows; }
    QString lastOperationText() const { return m_lastOperationText; }
    bool lastOperationOk() const { return m_lastOperationOk; }
    QString filePath() const { return m_filePath; }
    QString savePath() const { return m_savePath; }
    QString waitingText() const { return waitText(); }

    void setFilePath(const QString &path);
    void setSavePath(const QString &path);
    SerialPortChoice *portChoice() { return &m_portChoice; }
    int targetMode() const { return m_connected ? m_mode : m_chosenMode; }
    // Takes 0 or 10..15 as the board of the next connect; any other value
    // changes nothing.
    void setTargetMode(int passthroughMode);
    static bool isTargetMode(int passthroughMode);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText, int passthroughMode = 0);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE void refreshParams();
    Q_INVOKABLE bool switchTarget(int passthroughMode);
    Q_INVOKABLE bool setMainBoardPn(const QString &pnText);
    Q_INVOKABLE bool setMainBoardHandType(int handType);
    Q_INVOKABLE bool importParams(const QString &path = QString());
    Q_INVOKABLE bool exportParams(const QString &path = QString());
    // Ends the wait waitingText names: the request it waited to send is not
    // sent, and the operation ends there (so do its later waits). Nothing
    // while no such wait runs.
    Q_INVOKABLE void stopWaiting();

    // The batch import's connect: owner key "Hc32BatchParamPage", no parameter
    // read; status "已连接，准备批量导入" on success.
    bool connectDeviceForBatch(const QString &portName, const QString &speedText, int passthroughMode);
    // importParams with the bytes of path that the caller has already read
    // and checked (Hc32Param::checkImportFile): the batch import checks every
    // file before its first write and sends what it checked.
    bool importParamBody(const QString &path, const QByteArray &body);
    // The body of refreshParams(), called directly by the unattended jobs.
    void readDeviceParams();
    // Stops the main board's data streams (every step to the log).
    void stopDataStream();
    // The pass-through mode the service believes selected: 0 or 10..15.
    int currentPassthroughMode() const { return m_mode; }

signals:
    void availablePortsChanged();
    void connectedChanged();
    void deviceGoneChanged();
    void versionTextChanged();
    void serialNumberTextChanged();
    void calibParamStatusTextChanged();
    void calibParamFileNameChanged();
    void calibParamOperatorNameChanged();
    void calibParamPnTextChanged();
    void calibParamHandTextChanged();
    void productionRecordChanged();
    void lastOperationChanged();
    void filePathChanged();
    void savePathChanged();
    void targetModeChanged();
    void waitingTextChanged();

private:
    // The holder's gone signal: quiet port, the text once (status and log).
    void takeDeviceGone(const QString &text);
    void setDeviceGone(bool gone);
    // Before an operation on the open port: a port whose device has gone is
    // opened again when the glove is back (and the board it was talking to
    // selected again: the glove restarted without its pass-through); else the
    // operation is refused with the gone text. True when it may go on.
    bool portReady();
    // After an operation that failed: when the device has gone, the status
    // says so instead of what the failing step blamed on the board. True
    // when it had gone.
    bool sayIfGone();
    bool connectWith(const QString &portText, const QString &baudText, int passthroughMode, bool readParams,
                     const QString &ownerKey);
    bool openPort(const QString &portText, int baudRate, const QString &ownerKey);
    QString portNameForText(const QString &portText) const;
    void leavePassthroughQuietly();
    bool selectMode(int passthroughMode);
    bool enterMode(int passthroughMode);
    // Leaves the module, stops the main board's data streams and selects the
    // module again.
    void stopStreamBehindModule();
    bool readVersionAndSerial(int overallMs);
    // An operation begins: running on, and no stop asked yet.
    void beginOperation();
    // A settle began (request, ms) or ended (empty, 0): waitingText and the status.
    void showSettle(const QString &request, qint64 ms);
    // Whether the person stopped the operation's wait (its request was not sent).
    bool waitStopped() const { return m_stopAsked; }
    void applyRecord(const QByteArray &record, bool mainLayout);
    // After a part number or hand type write: MainInfo and MainRecord again.
    void rereadMainRecord();
    void clearDeviceTexts();
    void scheduleParamRead();

    // Hc32ParamExport.cpp
    bool exportMainBoard(const QString &folderText);
    bool exportTarget(const QString &folderText);
    // Running on, progress 0, the last operation "正在导出：<name>".
    void beginExport();
    // What the main board's export and import texts begin with.
    static inline const QString kMainBoardTexts = QStringLiteral("主控板参数");

    // A refused export: refused (status, failed last operation; also to the
    // log when logged), running off; false.
    bool refuseExport(const QString &status, const QString &lastOperation, bool logged);
    bool saveExport(const QString &folderText, const QString &name, const QByteArray &body, QString *path);
    // The outcome's texts, each beginning with board ("主控板参数" for the
    // main board, nothing for a module); running off; returns ok.
    bool finishExport(bool ok, const QString &board, const QString &path, int size);

    // Hc32ParamImport.cpp
    // A checked body to the board talked to (its port must be open).
    bool importCheckedBody(const QString &path, const QByteArray &body);
    bool importMainBoard(const QString &path, const QByteArray &body);
    bool importTarget(const QString &path, const QByteArray &body);
    // Running on, progress 0, the last operation and log "正在导入：<file>";
    // returns the file's name.
    QString beginImport(const QString &path);
    // The current board's information and record read back and compared
    // with what was sent; the status text names what differs.
    bool checkReadBack(const QString &nameSent, const QByteArray &body);
    // The outcome's texts for the main board or the current module; running off; returns ok.
    bool finishImport(bool ok, const QString &fileName, const QString &nameSent, int size);

    // The progress of an export or import: span percent across the body, from 5.
    Hc32ParamLink::Progress transferProgress(quint32 total, int span);
    void setProgressAlive(int value);
    void setConnected(bool connected);
    // The board talked to; targetModeChanged when what the page shows moved.
    void setMode(int passthroughMode);
    void announceTarget();
    // The texts of the board talked to that are plain properties.
    enum class BoardText { Version, CalibStatus, CalibFileName, CalibOperator, CalibPn, CalibHand };
    // Stores the text and emits its change signal when it changed.
    void setBoardText(BoardText which, const QString &text);
    void setSerialNumberText(const QString &text);
    void setProductionRecordRows(const QStringList &rows);
    void setSavePathValue(const QString &path);
    void setLastOperation(const QString &text, bool ok);
    // A user operation refused before it began: status, progress 0 and a failed last operation.
    void refuse(const QString &status, const QString &lastOperation);

    QSerialPort m_port;
    SerialPortHolder m_holder{&m_port};
    Hc32ParamLink m_link;
    QHash<QString, QString> m_portNames; // entry text -> port name
    int m_mode = 0;
    int m_chosenMode = MainBoard;
    int m_announcedTarget = MainBoard;
    SerialPortChoice m_portChoice;
    QString m_ownerKey;
    bool m_savePathAutomatic = true;
    // The version questions asked of the glove on the open port (shared by
    // every page and job that asks one there).
    std::shared_ptr<VelmarixDevice::VersionQuestions> m_versionQuestions =
        std::make_shared<VelmarixDevice::VersionQuestions>();
    QTimer *m_readTimer = nullptr;
    bool m_stopAsked = false; // stopWaiting() during the running operation
    QElapsedTimer m_goneLook; // the link's last look for a gone device

    QStringList m_availablePorts;
    bool m_connected = false;
    bool m_deviceGone = false;
    QString m_versionText;
    QString m_serialNumberText;
    QString m_calibParamStatusText;
    QString m_calibParamFileName;
    QString m_calibParamOperatorName;
    QString m_calibParamPnText;
    QString m_calibParamHandText;
    QStringList m_productionRecordRows;
    QString m_lastOperationText;
    bool m_lastOperationOk = true;
    QString m_filePath;
    QString m_savePath;
};
