#pragma once
// The service behind the serial console ("串口监视") and the PCAN console
// ("PCAN 监视"), and a few shared duties of the window: the serial port list
// every serial page shows, the connect-and-read-version step of the main-board
// upgrade page, closing the console's CAN channel for the CAN pages, and
// starting the uninstaller from the settings page. Published as "AppShell".
// Everything runs in the GUI thread.
//
// The console shows what the line says: serialVersionText follows every
// version reply the link hears, whoever asked. A version answer names no
// board, so the main board's version of the upgrade page is only the answer
// to the question the link asks of the main board for it
// (querySerialVersionForUpgrade), asked through the glove's version ledger
// (VersionQuestions) once no question another page or job asked of another
// of its boards can still be answered, and taken from what comes after it
// went out (mainBoardVersionAnswered).

#include "link/DeviceVersion.h"
#include "link/PcanBusSettings.h"
#include "link/PcanTransport.h"
#include "link/SerialPortChoice.h"
#include "link/SerialTransport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QStringList>

#include <memory>

namespace VelmarixDevice {
class VersionQuestions;
}

// One entry of the serial console's log.
struct SerialLogEntry
{
    QDateTime time;   // local time the entry was made
    QByteArray data;
    bool transmitted = false;
};

// One entry of the PCAN console's log.
struct PcanLogEntry
{
    QDateTime time;
    quint32 canId = 0;
    quint32 messageType = 0; // PCAN-Basic message type bits
    QByteArray payload;
    bool transmitted = false;
    quint64 timestampMicros = 0; // the adapter's receive time; 0 for sent frames
};

class AppShell : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList serialBaudRates READ serialBaudRates CONSTANT)
    Q_PROPERTY(bool serialConnected READ serialConnected NOTIFY serialConnectedChanged)
    // The console's link port as chosen: what the console's port box shows
    // and opens. An open of the link (from the console or from the main-board
    // upgrade page, which share the link) makes its port the choice.
    Q_PROPERTY(SerialPortChoice *portChoice READ portChoice CONSTANT)
    // The port the link holds open; empty while it is closed.
    Q_PROPERTY(QString serialPortName READ serialPortName NOTIFY serialConnectedChanged)
    // The open port's glove has gone: the port stays open but off line; an
    // open asked again opens it anew.
    Q_PROPERTY(bool serialDeviceGone READ serialDeviceGone NOTIFY serialConnectedChanged)
    Q_PROPERTY(bool serialHexDisplay READ serialHexDisplay WRITE setSerialHexDisplay NOTIFY serialHexDisplayChanged)
    Q_PROPERTY(QString serialStatusText READ serialStatusText NOTIFY serialStatusTextChanged)
    Q_PROPERTY(QString serialVersionText READ serialVersionText NOTIFY serialVersionTextChanged)
    Q_PROPERTY(QString serialLogText READ serialLogText NOTIFY serialLogTextChanged)
    Q_PROPERTY(bool pcanAvailable READ pcanAvailable NOTIFY pcanAvailableChanged)
    Q_PROPERTY(bool pcanConnected READ pcanConnected NOTIFY pcanConnectedChanged)
    Q_PROPERTY(QString pcanStatusText READ pcanStatusText NOTIFY pcanStatusTextChanged)
    Q_PROPERTY(QString pcanLibraryPath READ pcanLibraryPath NOTIFY pcanAvailableChanged)
    Q_PROPERTY(QString pcanLogText READ pcanLogText NOTIFY pcanLogTextChanged)
    Q_PROPERTY(QStringList pcanChannels READ pcanChannels CONSTANT)
    Q_PROPERTY(QStringList pcanBaudRates READ pcanBaudRates CONSTANT)
    // The PCAN console's channel and bit rate, kept here so that the console
    // page made anew shows them: what was picked, else what the open channel
    // uses (openPcan holds what it opened); while a channel is open a pick of
    // another is refused.
    Q_PROPERTY(QString pcanChannel READ pcanChannel WRITE setPcanChannel NOTIFY pcanChannelChanged)
    Q_PROPERTY(PcanBusSettings *pcanBus READ pcanBus CONSTANT)
    // The frame the console sends: its identifier and format are pcanBus's
    // txIdText and extendedFrames, its bytes these, as typed; a frame sent
    // holds what it was sent with.
    Q_PROPERTY(QString pcanSendPayloadText READ pcanSendPayloadText WRITE setPcanSendPayloadText NOTIFY
                   pcanSendPayloadTextChanged)
    Q_PROPERTY(bool uninstallAvailable READ uninstallAvailable NOTIFY uninstallAvailableChanged)

public:
    explicit AppShell(QObject *parent = nullptr);
    ~AppShell() override;

    QStringList availablePorts() const;
    QStringList serialBaudRates() const;
    bool serialConnected() const;
    SerialPortChoice *portChoice() { return &m_portChoice; }
    QString serialPortName() const;
    bool serialDeviceGone() const { return m_serial.deviceGone(); }
    bool serialHexDisplay() const { return m_serialHexDisplay; }
    QString serialStatusText() const { return m_serialStatusText; }
    QString serialVersionText() const { return m_serialVersionText; }
    QString serialLogText() const;
    bool pcanAvailable() const;
    bool pcanConnected() const;
    QString pcanStatusText() const { return m_pcanStatusText; }
    QString pcanLibraryPath() const;
    QString pcanLogText() const;
    QStringList pcanChannels() const;
    QStringList pcanBaudRates() const;
    QString pcanChannel() const { return m_pcanChannel; }
    void setPcanChannel(const QString &name);
    PcanBusSettings *pcanBus() { return &m_pcanBus; }
    QString pcanSendPayloadText() const { return m_pcanSendPayloadText; }
    void setPcanSendPayloadText(const QString &text);
    bool uninstallAvailable() const;

    // The uninstaller beside the executable, or empty when it is not there.
    static QString uninstallerPath();

    // The owner key of the console's serial port at the coordinator.
    static QString serialOwnerKey();
    // Entries each console keeps.
    static constexpr int kLogLimit = 500;
    // A console's log text is announced at most this often: a busy bus or
    // line brings thousands of entries a second, each taken at once, while
    // the text is laid out again only when it is announced.
    static constexpr int kLogAnnounceMs = 50;

    // Hex text to bytes: "0x" anywhere and blanks , ; : _ - are ignored.
    // Fails with "HEX payload must contain an even number of digits" or
    // "Invalid HEX byte near \"<pair>\"". A blank text gives no bytes.
    static bool parseHexPayload(const QString &text, QByteArray *bytes, QString *error);
    // One log line of each console.
    static QString serialLogLine(const SerialLogEntry &entry, bool hexDisplay);
    static QString formatSerialText(const QByteArray &bytes);
    static QString pcanLogLine(const PcanLogEntry &entry);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE bool openSerialForUpgrade(const QString &portName, const QString &baudRateText);
    Q_INVOKABLE bool querySerialVersionForUpgrade();
    Q_INVOKABLE void closeSerial();
    Q_INVOKABLE bool sendSerialText(const QString &payloadText, bool hexMode);
    Q_INVOKABLE void clearSerialLog();
    Q_INVOKABLE void setSerialHexDisplay(bool enabled);
    Q_INVOKABLE bool loadPcanLibrary(const QString &fileName);
    Q_INVOKABLE bool loadPcanLibrary();
    Q_INVOKABLE bool openPcan(const QString &channelName, const QString &baudName);
    Q_INVOKABLE void closePcan();
    Q_INVOKABLE bool sendPcan(const QString &frameIdText, const QString &payloadHex, bool extended);
    Q_INVOKABLE void clearPcanLog();
    Q_INVOKABLE bool launchUninstaller();

    // The version question of the upgrade page: the stream paused, the
    // question written this long after the pause at the soonest, and its
    // answer awaited this long after it went out (ms).
    static constexpr int kVersionRequestDelayMs = 260;
    static constexpr int kVersionAnswerWaitMs = 740;
    // While another board's question can still be answered, the ledger is
    // looked at again at least this often (ms).
    static constexpr int kOthersLookMs = 200;

signals:
    // The link has opened this port (its name as the port list reads it),
    // whichever page opened it.
    void serialPortOpened(const QString &portName);
    // The main board on the link's port answered the version question of
    // the upgrade page with this version.
    void mainBoardVersionAnswered(const QString &portName, const QString &versionText);
    void availablePortsChanged();
    void serialConnectedChanged();
    void serialHexDisplayChanged();
    void serialStatusTextChanged();
    void serialVersionTextChanged();
    void serialLogTextChanged();
    void pcanAvailableChanged();
    void pcanConnectedChanged();
    void pcanStatusTextChanged();
    void pcanLogTextChanged();
    void uninstallAvailableChanged();
    void pcanChannelChanged();
    void pcanSendPayloadTextChanged();

private:
    bool openSerialPort(const QString &portName, const QString &baudRateText, bool sendInitialQueries);
    void writeInitialQueries();
    void addSerialEntry(const QByteArray &data, bool transmitted);
    void addPcanEntry(quint32 canId, quint32 messageType, const QByteArray &payload, bool transmitted,
                      quint64 timestampMicros);
    // The entry's text is made again when it is next read, and announced
    // once the announce interval has passed.
    void serialLogChanged();
    void pcanLogChanged();
    void announceLogs();
    void onSerialBytesReceived(const QByteArray &bytes);
    // The upgrade page's version question: asked once no other board's
    // question can still draw an answer, then its answer awaited; ended
    // (no question under way) when the link closes or opens again.
    void askMainBoardWhenClear();
    void endMainBoardWait();
    void forgetMainBoardQuestion();
    void setSerialStatusText(const QString &text);
    void setSerialVersionText(const QString &text);
    void setPcanStatusText(const QString &text);

    SerialTransport m_serial;
    SerialPortChoice m_portChoice;
    PcanTransport m_pcan;
    QString m_pcanChannel;
    PcanBusSettings m_pcanBus;
    QString m_pcanSendPayloadText = QStringLiteral("11 22 33 44");
    bool m_serialHexDisplay = true;
    QString m_serialStatusText = QStringLiteral("Serial idle");
    QString m_serialVersionText;
    // Made from the entries when read after a change (stale).
    mutable QString m_serialLogText;
    mutable bool m_serialLogStale = false;
    bool m_serialLogUnannounced = false;
    QString m_pcanStatusText = QStringLiteral("PCAN library not loaded");
    mutable QString m_pcanLogText;
    mutable bool m_pcanLogStale = false;
    bool m_pcanLogUnannounced = false;
    QTimer m_logAnnounce;
    QList<SerialLogEntry> m_serialLog;
    VelmarixDevice::VersionReplyBuffer m_replyBuffer;
    QList<PcanLogEntry> m_pcanLog;

    // The upgrade page's question to the main board, while one is under way.
    struct MainBoardQuestion
    {
        bool active = false;
        bool sent = false;     // written: what comes from now on may be its answer
        bool answered = false;
        QString portName;
        std::shared_ptr<VelmarixDevice::VersionQuestions> ledger;
        QElapsedTimer sincePause;
        VelmarixDevice::VersionReplyBuffer answers; // only what came after it went out
    };
    MainBoardQuestion m_question;
    QTimer m_questionTimer;
};
