#pragma once
// The batch parameter-import service behind the page "参数导入", published to
// QML as "Hc32BatchParam".
//
// Connecting reads the main board's aggregate version answer on a one-shot
// thread: the chip serial numbers of the five fingertip modules, the wrist
// module and the main board fill the seven table rows. A folder of ".param"
// files named "(TX|RX)_<serial>_<number>.param" is matched to the online
// devices by serial number. importAll writes every matched file into its
// device (a temporary Hc32ParamService per attempt) and then has the main
// board copy each freshly imported module's calibration into its own flash,
// one channel at a time, restarting the board after the last one.
// importOtherParam writes one joint-calibration file into the main board.
//
// The port is leased under "Hc32BatchParamPage" but never kept open between
// operations: the connection, each version read, import, refresh and joint
// attempt opens it and closes it again. The imports run in the main thread
// and keep the window alive by processing events other than user input.
//
// For the unattended jobs and harnesses: construct it without parent, set
// folderPath, call connectDevice and wait until `running` is false, then
// read `connected`; call importAll or importOtherParam(path) (both run to
// their end before returning); read deviceRows / rows(), statusText,
// logText, f4a0RefreshText, otherParamStatusText and validSnCount; call
// disconnectDevice. The extra log file named by "TAV_HC32_BATCH_DEBUG_LOG"
// receives the flash refresh's debug lines.
//
// Its members live in three files: Hc32BatchParamService.cpp (properties,
// rows, the folder scan, the connection and its version read),
// Hc32BatchImport.cpp (importAll: the per-device imports and the local-flash
// refresh) and Hc32JointParamImport.cpp (importOtherParam: the
// joint-calibration import and its read-back).

#include "foundation/RunThreads.h"
#include "foundation/ServiceState.h"
#include "board/GloveGone.h"
#include "board/Hc32BatchParamCodec.h"
#include "board/Hc32ParamLink.h"
#include "link/DeviceVersion.h"
#include "link/SerialPortChoice.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <memory>

class Aa55FrameReader;
class Hc32ParamService;
class QSerialPort;

class Hc32BatchParamService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    // The port of the last connect that passed its checks (the one held while connected).
    Q_PROPERTY(QString portName READ portName NOTIFY portNameChanged)
    // The port of the page's box: chosen there, or the one the last connect
    // used (every later operation opens that one).
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderPathChanged)
    Q_PROPERTY(QStringList deviceRows READ deviceRows NOTIFY deviceRowsChanged)
    Q_PROPERTY(QString f4a0RefreshText READ f4a0RefreshText NOTIFY f4a0RefreshTextChanged)
    Q_PROPERTY(QString otherParamFilePath READ otherParamFilePath WRITE setOtherParamFilePath NOTIFY
                   otherParamFilePathChanged)
    Q_PROPERTY(QString otherParamStatusText READ otherParamStatusText NOTIFY otherParamStatusTextChanged)
    // While an import waits out an earlier request's late answers before it
    // asks (a settle, its own or a device import's, which serves the
    // window's input and which stopWaiting ends): what it waits for; empty
    // otherwise.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingTextChanged)
public:
    static const QString kOwnerKey;       // "Hc32BatchParamPage"
    static const char *const kDebugLogVariable; // "TAV_HC32_BATCH_DEBUG_LOG"

    // Time-outs and pauses of the imports (milliseconds).
    static constexpr int kRefreshAckTimeoutMs = 15000;
    static constexpr int kRefreshAttempts = 3;
    static constexpr int kRefreshRetryPauseMs = 300;
    static constexpr int kRefreshChannelGapMs = 3000; // between two channels' refresh calls
    static constexpr int kRestartLeaveWaitMs = 300;
    static constexpr int kRestartSettleMs = 350;
    static constexpr int kImportRetryPauseMs = 250;
    static constexpr int kImportAttempts = 2;

    static constexpr int kJointAttempts = 5;
    static constexpr int kJointBeginAckMs = 12000;
    static constexpr int kJointCrcAckMs = 8000;
    static constexpr int kJointCommitAckMs = 8000;
    static constexpr int kJointDataLeaveWaitMs = 1000;
    static constexpr int kJointDataPauseMs = 3;
    static constexpr int kJointSettleMs = 260;       // after the stream stop, and after each attempt
    static constexpr int kJointRetryPauseMs = 700;
    static constexpr int kJointCloseFlushMs = 100;
    static constexpr int kReadBackPasses = 3;
    static constexpr int kReadBackFirstPauseMs = 1200;
    static constexpr int kReadBackPauseMs = 1800;
    static constexpr int kReadBackTimeoutMs = 12000;
    static constexpr int kFrameSliceMs = 300; // longest single frame read of a wait

    explicit Hc32BatchParamService(QObject *parent = nullptr);
    // Drops the lease; a connection thread still running is asked to stop and
    // its result is dropped.
    ~Hc32BatchParamService() override;

    static QString deviceName(int index) { return Hc32Batch::deviceName(index); }

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString folderPath() const { return m_folderPath; }
    QStringList deviceRows() const { return m_deviceRows; }
    QString f4a0RefreshText() const { return m_f4a0RefreshText; }
    QString otherParamFilePath() const { return m_otherParamFilePath; }
    QString otherParamStatusText() const { return m_otherParamStatusText; }
    QString waitingText() const { return waitText(); }

    // The port and speed of the last connectDevice that passed its checks.
    QString portName() const { return m_portName; }
    SerialPortChoice *portChoice() { return &m_portChoice; }
    int baudRate() const { return m_baudRate; }
    const QList<Hc32BatchDeviceRow> &rows() const { return m_rows; }
    // An aggregate version answer was read (by a connect or by importAll).
    bool hasVersion() const { return m_hasVersion; }

    // Trimmed, "/" separators; a changed folder is scanned at once.
    void setFolderPath(const QString &path);
    // Trimmed, "/" separators.
    void setOtherParamFilePath(const QString &path);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE bool scanFolder();
    Q_INVOKABLE bool importAll();
    Q_INVOKABLE bool importOtherParam(const QString &path);
    Q_INVOKABLE bool importOtherParam();
    Q_INVOKABLE int validSnCount() const;
    // Ends the wait waitingText names: its request is not sent, and the
    // import ends there (the devices not yet imported are skipped). Nothing
    // while no such wait runs.
    Q_INVOKABLE void stopWaiting();

signals:
    void availablePortsChanged();
    void connectedChanged();
    void portNameChanged();
    void folderPathChanged();
    void deviceRowsChanged();
    void f4a0RefreshTextChanged();
    void otherParamFilePathChanged();
    void otherParamStatusTextChanged();
    void f4a0RefreshStarted(const QString &text);
    void f4a0RefreshFinished(const QString &text);
    void waitingTextChanged();

protected:
    // One device with up to two attempts, each through a temporary parameter
    // service that sends body (the row's file as checked before the first
    // write); row gets its status and detail.
    bool importDevice(int rowIndex, Hc32BatchDeviceRow &row, const QByteArray &body);
    // One local-flash refresh of the channels in mask; restartSent says
    // whether the soft restart of the last channel went out.
    bool refreshLocalFlash(quint8 mask, int *written, QString *text, bool lastChannel, bool *restartSent = nullptr);
    // After a commit that was not acknowledged: the joint record read back.
    bool verifyJointParamReadBack(QSerialPort *port, Aa55FrameReader *frames, const QByteArray &data, quint32 crc);

    // Each assigns and emits its change signal only when the text differs.
    void setOtherParamStatusText(const QString &text);
    void setF4a0RefreshText(const QString &text);
    void setRow(int index, const Hc32BatchDeviceRow &row);
    // No serial number, match or joint state of a glove.
    void forgetGloveRows();
    void rebuildRowsFromVersion(const VelmarixDevice::DeviceVersionInfo &version);
    // The main-thread version read of importAll.
    bool queryAggregateVersion(VelmarixDevice::DeviceVersionInfo *record);
    void stopDataStream(QSerialPort *port);
    // A line of the extra log file, when "TAV_HC32_BATCH_DEBUG_LOG" names one.
    static void writeDebugLogLine(const QString &message);

private:
    void finishConnect(bool ok, const VelmarixDevice::DeviceVersionInfo &record, const QString &portName,
                       int baudRate, bool gloveGone);
    // An operation found the glove gone: not connected any more, the gone
    // text as status and in the log.
    void loseGlove();
    void setConnected(bool connected);
    void setRows(const QList<Hc32BatchDeviceRow> &rows);
    void matchCandidates();
    // Both joint texts at once (the refusals and the final result).
    void setJointTexts(const QString &text);
    bool runJointAttempt(const QByteArray &file, quint32 crc, const QByteArray &begin, QString *error);
    // An import begins: running on, and no stop asked yet.
    void beginOperation();
    // A settle began (request, ms) or ended (empty, 0): waitingText and the status.
    void showSettle(const QString &request, qint64 ms);
    void setWaitingText(const QString &text);
    // The hooks of the import's own settles.
    Hc32ParamLink::SettleHooks settleHooks();

    QStringList m_availablePorts;
    QHash<QString, QString> m_portNames; // display text -> port name
    bool m_connected = false;
    QString m_folderPath;
    QString m_portName;
    SerialPortChoice m_portChoice;
    int m_baudRate = 921600;
    QList<Hc32BatchDeviceRow> m_rows;
    QStringList m_deviceRows;
    QString m_f4a0RefreshText;
    QString m_otherParamFilePath;
    QString m_otherParamStatusText;
    Hc32Batch::CandidateMap m_candidates;
    bool m_hasVersion = false;
    // What the running import has seen of the glove (every port it opens is
    // watched); made anew when an import starts.
    GloveGone::Watch m_glove;
    bool m_stopAsked = false;   // stopWaiting() during the running import
    // The device import's parameter service while it runs (its settles are
    // the batch's).
    QPointer<Hc32ParamService> m_deviceImport;

    // The connection threads. Their queued calls reach the service
    // through the guard, which turns null when the service goes.
    RunThreads m_connectRuns;
    std::shared_ptr<QPointer<Hc32BatchParamService>> m_guard;
};
