/*
 * Backs the serial and PCAN console pages: it sends what the pages type and keeps a bounded log of
 * what passes each way. Transport signals feed addSerialEntry and addPcanEntry, which mark the log
 * text stale and start one single-shot timer, so pages hear of changes at most once per interval
 * and the text is rebuilt only when read. The upgrade page's version query is a timed sequence
 * held in m_question: pause the stream, ask once the port's ledger shows no other board's question
 * open, take the first reply, then resume the stream. forgetMainBoardQuestion ends that sequence
 * whenever the link closes, reopens or a new query starts.
 */
#include "link/AppShell.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "foundation/PrintableText.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/DeviceVersion.h"
#include "link/Frames.h"
#include "link/SerialRoutines.h"
#include "link/VersionQuestions.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <utility>

namespace {

// The version query of the main-board upgrade page: the stream paused, the
// version request (AppShell::kVersionRequestDelayMs after the pause, or once
// no other board's question can still be answered), then the stream resumed
// once its answer has had AppShell::kVersionAnswerWaitMs (1000 ms after the
// pause when nothing held the request back).
constexpr float kStreamPause = 100.0f;
constexpr float kStreamResume = 10000.0f;

// What openSerial sends once the port is open: leave any pass-through, then
// ask for the version a few times. Their answers may come within this wait
// (ms) as far as the glove's other readers are concerned.
constexpr int kInitialPassthroughExits = 2;
constexpr int kInitialVersionQueries = 3;
constexpr int kInitialQueryWaitMs = 1000;

// The name of a version question to the main board in the glove's ledger.
QByteArray mainBoardQuestionKey()
{
    return VelmarixDevice::VersionQuestions::key(VelmarixDevice::PassthroughTarget::MainBoard);
}

// Time of day with milliseconds: the prefix of every serial and PCAN log line.
const char *const kTime = "HH:mm:ss.zzz";

// The name of a table's entry matching the text (trimmed, any case), else the text trimmed.
QString tableName(const QStringList &names, const QString &text)
{
    // For example, with names {"500K"}, the text " 500k " gives "500K", while "abc " gives "abc",
    // since no entry matches it.
    const QString trimmed = text.trimmed();
    for (const QString &name : names) {
        if (name.compare(trimmed, Qt::CaseInsensitive) == 0)
            return name;
    }
    return trimmed;
}

// The PCAN console's bit rate before anything was picked or opened, and its
// frames' identifier (hexadecimal) and format.
PcanBusSettings::Values pcanConsoleDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.txIdText = QStringLiteral("123");
    return values;
}

} // namespace

// The PCAN channel starts as the transport's first channel name, or empty when it lists none.
// m_pcanBus gets the console defaults and a callback that says which setting the open channel
// holds fixed.
AppShell::AppShell(QObject *parent)
    : QObject(parent)
    , m_pcanChannel(m_pcan.channelNames().value(0))
    , m_pcanBus(
          pcanConsoleDefaults(),
          [this](PcanBusSettings::Setting setting) {
              // The open channel uses its bit rate; each frame has its own identifier and format.
              return setting == PcanBusSettings::Setting::BitRate && m_pcan.isConnected();
          },
          this)
{
    m_serial.setOwnerKey(serialOwnerKey());
    // One timer batches announcements for both logs. serialLogChanged and pcanLogChanged start it
    // only when it is idle, so a burst of chunks or frames gives at most one signal per log for
    // each kLogAnnounceMs.
    m_logAnnounce.setSingleShot(true);
    m_logAnnounce.setInterval(kLogAnnounceMs);
    connect(&m_logAnnounce, &QTimer::timeout, this, &AppShell::announceLogs);
    // Single-shot, and its timeout is reconnected at each step of the version query: first to
    // askMainBoardWhenClear, then to endMainBoardWait.
    m_questionTimer.setSingleShot(true);

    connect(&m_serial, &SerialTransport::portsChanged, this, &AppShell::availablePortsChanged);
    connect(&m_serial, &SerialTransport::connectionChanged, this, [this] {
        // A question asked of a glove that has gone is over.
        if (!m_serial.isOpen() || m_serial.deviceGone())
            forgetMainBoardQuestion();
        emit serialConnectedChanged();
        if (!m_serial.isOpen()) {
            setSerialStatusText(QStringLiteral("Serial disconnected"));
            setSerialVersionText(QString());
            // A partial version reply from the closed link must not be joined to bytes from the
            // next one.
            m_replyBuffer.clear();
        }
    });
    connect(&m_serial, &SerialTransport::bytesReceived, this, &AppShell::onSerialBytesReceived);
    connect(&m_serial, &SerialTransport::bytesWritten, this,
            [this](const QByteArray &bytes) { addSerialEntry(bytes, true); });
    connect(&m_serial, &SerialTransport::errorOccurred, this, &AppShell::setSerialStatusText);

    connect(&m_pcan, &PcanTransport::availabilityChanged, this, &AppShell::pcanAvailableChanged);
    connect(&m_pcan, &PcanTransport::connectionChanged, this, [this] {
        emit pcanConnectedChanged();
        if (!m_pcan.isConnected())
            setPcanStatusText(QStringLiteral("PCAN disconnected"));
    });
    connect(&m_pcan, &PcanTransport::frameReceived, this,
            [this](uint canId, uint messageType, const QByteArray &payload, qulonglong timestampMicros) {
                addPcanEntry(canId, messageType, payload, false, timestampMicros);
            });
    connect(&m_pcan, &PcanTransport::frameTransmitted, this,
            [this](uint canId, uint messageType, const QByteArray &payload) {
                // Transmitted frames carry timestamp 0, which pcanLogLine shows as having no BUS
                // field.
                addPcanEntry(canId, messageType, payload, true, 0);
            });
    connect(&m_pcan, &PcanTransport::errorOccurred, this, &AppShell::setPcanStatusText);
    connect(&m_pcan, &PcanTransport::statusMessage, this, &AppShell::setPcanStatusText);
    // Bus errors do not reach the console.

    m_serial.refreshPorts();
}

AppShell::~AppShell()
{
    // The transports close their port and channel as members are destroyed;
    // their signals must not reach the fields that are already gone.
    m_pcan.disconnect(this);
    m_serial.disconnect(this);
}

QString AppShell::serialOwnerKey()
{
    return QStringLiteral("AppShell.SerialPage");
}

QStringList AppShell::availablePorts() const
{
    return m_serial.availablePorts();
}

QStringList AppShell::serialBaudRates() const
{
    return {QStringLiteral("1200"),   QStringLiteral("2400"),   QStringLiteral("4800"),
            QStringLiteral("9600"),   QStringLiteral("19200"),  QStringLiteral("38400"),
            QStringLiteral("57600"),  QStringLiteral("115200"), QStringLiteral("230400"),
            QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("1500000")};
}

bool AppShell::serialConnected() const
{
    return m_serial.isOpen();
}

QString AppShell::serialPortName() const
{
    return m_serial.portName();
}

bool AppShell::pcanAvailable() const
{
    return m_pcan.isLibraryLoaded();
}

bool AppShell::pcanConnected() const
{
    return m_pcan.isConnected();
}

QString AppShell::pcanLibraryPath() const
{
    // Before any library was tried, the platform's own library name.
    const QString fileName = m_pcan.libraryFileName();
    return fileName.isEmpty() ? Platform::pcanLibraryFileName() : fileName;
}

QStringList AppShell::pcanChannels() const
{
    return m_pcan.channelNames();
}

QStringList AppShell::pcanBaudRates() const
{
    return m_pcan.bitRateNames();
}

QString AppShell::uninstallerPath()
{
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + Platform::uninstallerFileName();
    // Empty when no uninstaller file sits beside the executable; uninstallAvailable and
    // launchUninstaller both go by this.
    return QFileInfo::exists(path) ? path : QString();
}

bool AppShell::uninstallAvailable() const
{
    return !uninstallerPath().isEmpty();
}

// ---------------------------------------------------------------- serial console

void AppShell::refreshPorts()
{
    m_serial.refreshPorts();
    // A page opening refreshes the list: the status of an open link (or of
    // its gone device) stays what it says.
    if (!serialConnected())
        setSerialStatusText(QStringLiteral("Serial port list refreshed"));
}

bool AppShell::openSerial(const QString &portName, const QString &baudRateText)
{
    return openSerialPort(portName, baudRateText, true);
}

bool AppShell::openSerialForUpgrade(const QString &portName, const QString &baudRateText)
{
    return openSerialPort(portName, baudRateText, false);
}

bool AppShell::openSerialPort(const QString &portName, const QString &baudRateText, bool sendInitialQueries)
{
    const QString entry = portName.trimmed();
    if (entry.isEmpty()) {
        setSerialStatusText(QStringLiteral("Select or enter a serial port name first"));
        return false;
    }
    // A result of 0 is taken as text that names no baud rate.
    const int baudRate = readBaudRate(baudRateText);
    if (baudRate == 0) {
        setSerialStatusText(QStringLiteral("Invalid baud rate: %1").arg(baudRateText));
        return false;
    }
    // Resolved before opening, so serialPortOpened and the status name the port the entry maps to
    // rather than the typed text.
    const QString resolved = m_serial.portNameForEntry(entry);
    // The port the link acts on is the console's choice from now on.
    m_portChoice.use(entry);
    // Nothing asked before is answered on the link opened anew.
    forgetMainBoardQuestion();
    // A failed open sets no status here. The transport's errorOccurred, connected to
    // setSerialStatusText, reports it.
    if (!m_serial.openPort(entry, baudRate)) {
        setSerialVersionText(QString());
        return false;
    }
    emit serialPortOpened(resolved);
    m_replyBuffer.clear();
    setSerialVersionText(QString());
    setSerialStatusText(QStringLiteral("Serial connected: %1 @ %2").arg(resolved, QString::number(baudRate)));
    // Queued so the queries go out after this call and the connection signals have run.
    // writeInitialQueries checks the port again because it may have closed meanwhile.
    if (sendInitialQueries)
        QMetaObject::invokeMethod(this, &AppShell::writeInitialQueries, Qt::QueuedConnection);
    return true;
}

void AppShell::writeInitialQueries()
{
    if (!m_serial.isOpen())
        return;
    for (int i = 0; i < kInitialPassthroughExits; ++i)
        m_serial.writeBytes(passthroughExitFrame);
    // The console shows whatever answers them; the glove's other readers
    // wait for their answers as for any question to the main board.
    const std::shared_ptr<VelmarixDevice::VersionQuestions> ledger =
        VelmarixDevice::VersionQuestions::ofPort(m_serial.portName());
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    for (int i = 0; i < kInitialVersionQueries; ++i) {
        // Only writes that succeeded are entered in the ledger, each keeping the main board's
        // question open for kInitialQueryWaitMs.
        if (m_serial.writeBytes(query))
            ledger->asked(mainBoardQuestionKey(), kInitialQueryWaitMs);
    }
}

bool AppShell::querySerialVersionForUpgrade()
{
    if (!m_serial.isOpen()) {
        setSerialStatusText(QStringLiteral("串口未连接"));
        return false;
    }
    if (m_serial.deviceGone()) {
        setSerialStatusText(SerialPortHolder::kDeviceGoneText);
        return false;
    }
    // An earlier query is dropped first, so pressing again restarts the sequence with a fresh
    // timer and an empty answer buffer.
    forgetMainBoardQuestion();
    m_replyBuffer.clear();
    setSerialVersionText(QString());
    setSerialStatusText(QStringLiteral("正在查询版本号"));
    // The pause goes out first; if it cannot be written, no question starts.
    if (!m_serial.writeBytes(buildCommandFrame(DeviceCommand::PcStreamControl, kStreamPause)))
        return false;
    m_question.active = true;
    m_question.portName = m_serial.portName();
    m_question.ledger = VelmarixDevice::VersionQuestions::ofPort(m_question.portName);
    // Measures from the pause, so askMainBoardWhenClear holds the request until
    // kVersionRequestDelayMs have passed, even when it is woken early.
    m_question.sincePause.start();
    // Removes the timer's earlier connection to this object, so that on expiry only the current
    // step runs.
    m_questionTimer.disconnect(this);
    connect(&m_questionTimer, &QTimer::timeout, this, &AppShell::askMainBoardWhenClear);
    m_questionTimer.start(kVersionRequestDelayMs);
    return true;
}

void AppShell::askMainBoardWhenClear()
{
    if (!m_question.active || !m_serial.isOpen())
        return;
    // A version answer names no board: while a question another page or job
    // asked of another board of this glove can still be answered, what
    // comes may be its answer. The request waits (the window's events go on).
    const qint64 othersOpen = m_question.ledger->othersOpenMs(mainBoardQuestionKey());
    const qint64 sincePause = m_question.sincePause.elapsed();
    // The request waits while another board's question is open or the delay since the pause has
    // not run out. The wait is the longer of the two, clamped to between 1 ms and kOthersLookMs so
    // the ledger is looked at again at least that often. For example, with no other question open
    // and 30 ms of the delay left, it waits 30 ms.
    if (othersOpen > 0 || sincePause < kVersionRequestDelayMs) {
        if (othersOpen > 0)
            setSerialStatusText(QStringLiteral("正在等待其他板卡的版本应答结束"));
        const qint64 wait = qMax(othersOpen, kVersionRequestDelayMs - sincePause);
        m_questionTimer.start(int(qBound(qint64(1), wait, qint64(kOthersLookMs))));
        return;
    }
    // Bytes heard before the request are dropped, so only a reply that follows it can count as the
    // answer.
    m_question.answers.clear();
    if (!m_serial.writeBytes(VelmarixDevice::buildVersionQueryFrame())) {
        forgetMainBoardQuestion();
        return;
    }
    m_question.sent = true;
    // Entered in the ledger so that other readers of this glove treat what comes in the next
    // kVersionAnswerWaitMs as the main board's answer.
    m_question.ledger->asked(mainBoardQuestionKey(), kVersionAnswerWaitMs);
    setSerialStatusText(QStringLiteral("正在查询版本号"));
    m_questionTimer.disconnect(this);
    connect(&m_questionTimer, &QTimer::timeout, this, &AppShell::endMainBoardWait);
    m_questionTimer.start(kVersionAnswerWaitMs);
}

void AppShell::endMainBoardWait()
{
    if (!m_question.active || !m_serial.isOpen())
        return;
    // Read before forgetMainBoardQuestion, which resets the flag.
    const bool answered = m_question.answered;
    forgetMainBoardQuestion();
    if (!answered)
        setSerialStatusText(QStringLiteral("查询版本号超时"));
    // The stream is resumed whether or not an answer came.
    m_serial.writeBytes(buildCommandFrame(DeviceCommand::PcStreamControl, kStreamResume));
}

void AppShell::forgetMainBoardQuestion()
{
    m_questionTimer.stop();
    // A default MainBoardQuestion clears active, sent, answered, the port name, the ledger pointer
    // and the gathered answers together.
    m_question = MainBoardQuestion();
}

void AppShell::closeSerial()
{
    forgetMainBoardQuestion();
    m_serial.closePort();
    m_replyBuffer.clear();
    setSerialVersionText(QString());
    setSerialStatusText(QStringLiteral("Serial disconnected"));
}

bool AppShell::sendSerialText(const QString &payloadText, bool hexMode)
{
    QByteArray bytes;
    if (hexMode) {
        QString error;
        if (!parseHexPayload(payloadText, &bytes, &error)) {
            setSerialStatusText(error);
            return false;
        }
    } else {
        bytes = payloadText.toUtf8();
    }
    // Blank hex text parses to no bytes, so it also ends up here.
    if (bytes.isEmpty()) {
        setSerialStatusText(QStringLiteral("Serial payload is empty"));
        return false;
    }
    if (!m_serial.writeBytes(bytes))
        return false;
    setSerialStatusText(QStringLiteral("Sent %1 byte(s) to serial").arg(bytes.size()));
    return true;
}

void AppShell::onSerialBytesReceived(const QByteArray &bytes)
{
    addSerialEntry(bytes, false);
    // What the line says, for the console.
    VelmarixDevice::DeviceVersionInfo heard;
    // Every reply heard updates the console's version, whatever asked for it. m_replyBuffer is
    // kept between chunks for this.
    if (VelmarixDevice::consumeVersionReply(m_replyBuffer, bytes, &heard))
        setSerialVersionText(heard.versionText());
    // The main board's answer: the first reply that came after its question.
    if (!m_question.active || !m_question.sent || m_question.answered)
        return;
    VelmarixDevice::DeviceVersionInfo info;
    // A separate buffer, cleared when the request was sent, so bytes heard before the request
    // cannot complete the answer.
    if (!VelmarixDevice::consumeVersionReply(m_question.answers, bytes, &info))
        return;
    m_question.answered = true;
    // Marks the question answered in the ledger, which other boards' questions wait on.
    m_question.ledger->answered(mainBoardQuestionKey());
    setSerialVersionText(info.versionText());
    setSerialStatusText(QStringLiteral("查询版本号成功"));
    emit mainBoardVersionAnswered(m_question.portName, info.versionText());
}

void AppShell::clearSerialLog()
{
    // When there is nothing to clear, no signal is sent.
    if (m_serialLog.isEmpty() && serialLogText().isEmpty())
        return;
    m_serialLog.clear();
    m_serialLogText.clear();
    m_serialLogStale = false;
    m_serialLogUnannounced = false;
    emit serialLogTextChanged();
}

void AppShell::setSerialHexDisplay(bool enabled)
{
    if (m_serialHexDisplay == enabled)
        return;
    m_serialHexDisplay = enabled;
    emit serialHexDisplayChanged();
    // The log text must be rebuilt in the new format. The pending batched announcement is cleared
    // because the signal below covers it.
    m_serialLogStale = true;
    m_serialLogUnannounced = false;
    emit serialLogTextChanged();
}

// ---------------------------------------------------------------- PCAN console

bool AppShell::loadPcanLibrary(const QString &fileName)
{
    const bool ok = m_pcan.loadLibrary(fileName);
    if (ok)
        setPcanStatusText(QStringLiteral("Loaded %1").arg(m_pcan.libraryFileName()));
    else
        setPcanStatusText(m_pcan.lastLoadError());
    return ok;
}

bool AppShell::loadPcanLibrary()
{
    return loadPcanLibrary(QString());
}

bool AppShell::openPcan(const QString &channelName, const QString &baudName)
{
    if (channelName.trimmed().isEmpty()) {
        setPcanStatusText(QStringLiteral("Select a PCAN channel first"));
        return false;
    }
    if (baudName.trimmed().isEmpty()) {
        setPcanStatusText(QStringLiteral("Select a PCAN baud rate first"));
        return false;
    }
    const bool ok = m_pcan.connectChannel(channelName, baudName);
    // The transport loads the library silently: say why none was found.
    if (!ok && !m_pcan.isLibraryLoaded() && !m_pcan.lastLoadError().isEmpty())
        setPcanStatusText(m_pcan.lastLoadError());
    if (ok) {
        // What the open channel uses is what the console page shows.
        if (assignIfChanged(m_pcanChannel, tableName(m_pcan.channelNames(), channelName)))
            emit pcanChannelChanged();
        m_pcanBus.holdClassic(tableName(m_pcan.bitRateNames(), baudName));
    }
    return ok;
}

void AppShell::setPcanChannel(const QString &name)
{
    const QString kept = tableName(m_pcan.channelNames(), name);
    if (kept == m_pcanChannel)
        return;
    if (!m_pcan.isConnected())
        m_pcanChannel = kept;
    // Also when refused (a channel is open): a box that took another shows the held one again.
    emit pcanChannelChanged();
}

void AppShell::closePcan()
{
    m_pcan.disconnectChannel();
}

bool AppShell::sendPcan(const QString &frameIdText, const QString &payloadHex, bool extended)
{
    if (frameIdText.trimmed().isEmpty()) {
        setPcanStatusText(QStringLiteral("CAN ID is empty"));
        return false;
    }
    // Empty when the text is not a plain hexadecimal number.
    const std::optional<quint64> parsedId = readPlainHex(frameIdText);
    if (!parsedId) {
        setPcanStatusText(QStringLiteral("Invalid CAN ID: %1").arg(frameIdText));
        return false;
    }
    const quint64 id = *parsedId;
    if (extended && id > kLargestExtendedCanId) {
        setPcanStatusText(QStringLiteral("Extended CAN ID must be <= 0x1FFFFFFF"));
        return false;
    }
    if (!extended && id > kLargestStandardCanId) {
        setPcanStatusText(QStringLiteral("Standard CAN ID must be <= 0x7FF"));
        return false;
    }
    QByteArray payload;
    QString error;
    if (!parseHexPayload(payloadHex, &payload, &error)) {
        setPcanStatusText(error);
        return false;
    }
    // Classic CAN frames carry at most 8 data bytes, so longer payloads are refused before
    // sending.
    if (payload.size() > 8) {
        setPcanStatusText(QStringLiteral("PCAN send only supports classic CAN frames up to 8 bytes"));
        return false;
    }
    if (!m_pcan.sendFrame(quint32(id), payload, extended))
        return false;
    // Only a frame that was queued makes its identifier, format and payload what the page shows
    // next.
    m_pcanBus.holdTxId(frameIdText);
    m_pcanBus.holdExtendedFrames(extended);
    setPcanSendPayloadText(payloadHex);
    setPcanStatusText(QStringLiteral("Queued CAN frame 0x%1").arg(QString::number(id, 16).toUpper()));
    return true;
}

void AppShell::setPcanSendPayloadText(const QString &text)
{
    if (assignIfChanged(m_pcanSendPayloadText, text))
        emit pcanSendPayloadTextChanged();
}

void AppShell::clearPcanLog()
{
    if (m_pcanLog.isEmpty() && pcanLogText().isEmpty())
        return;
    m_pcanLog.clear();
    m_pcanLogText.clear();
    m_pcanLogStale = false;
    m_pcanLogUnannounced = false;
    emit pcanLogTextChanged();
}

// ---------------------------------------------------------------- uninstaller

bool AppShell::launchUninstaller()
{
    const QString path = uninstallerPath();
    if (path.isEmpty())
        return false;
    // The application quits only once the uninstaller has started; a failed start leaves it
    // running.
    if (!QProcess::startDetached(path, {}))
        return false;
    QCoreApplication::quit();
    return true;
}

// ---------------------------------------------------------------- texts and logs

bool AppShell::parseHexPayload(const QString &text, QByteArray *bytes, QString *error)
{
    bytes->clear();
    if (text.trimmed().isEmpty())
        return true;
    // Built once. Every 0x prefix and separator is removed, so "0xAA, 55-0x1f" becomes "AA551f"
    // and then the bytes AA 55 1F.
    static const QRegularExpression prefixes(QStringLiteral("0x"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression separators(QStringLiteral("[\\s,;:_-]"));
    QString digits = text;
    digits.remove(prefixes);
    digits.remove(separators);
    // "AA5" fails here, before any byte is read.
    if (digits.size() % 2 != 0) {
        *error = QStringLiteral("HEX payload must contain an even number of digits");
        return false;
    }
    QByteArray result;
    result.reserve(digits.size() / 2);
    for (int i = 0; i < digits.size(); i += 2) {
        const QString pair = digits.mid(i, 2);
        static const QRegularExpression hexPair(QStringLiteral("^[0-9A-Fa-f]{2}$"));
        // A pair such as "G1" fails this pattern, and the error names it.
        bool ok = hexPair.match(pair).hasMatch();
        const uint value = ok ? pair.toUInt(&ok, 16) : 0;
        if (!ok) {
            *error = QStringLiteral("Invalid HEX byte near \"%1\"").arg(pair);
            return false;
        }
        result.append(char(value));
    }
    *bytes = result;
    return true;
}

QString AppShell::formatSerialText(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("<empty>");
    const QString decoded = QString::fromUtf8(bytes);
    QString text;
    // Text that decodes as UTF-8 without replacement characters is shown as characters with tab,
    // newline and carriage return escaped. Otherwise each byte is shown on its own: printable
    // ASCII as is, anything else as \XHH, so 0x01 shows as \X01.
    if (!decoded.contains(QChar::ReplacementCharacter)) {
        for (const QChar c : decoded) {
            if (c == QLatin1Char('\t'))
                text += QStringLiteral("\\t");
            else if (c == QLatin1Char('\n'))
                text += QStringLiteral("\\n");
            else if (c == QLatin1Char('\r'))
                text += QStringLiteral("\\r");
            else
                text += c;
        }
        return text;
    }
    for (const char raw : bytes) {
        const auto byte = quint8(raw);
        if (byte == 0x09)
            text += QStringLiteral("\\t");
        else if (byte == 0x0A)
            text += QStringLiteral("\\n");
        else if (byte == 0x0D)
            text += QStringLiteral("\\r");
        else if (byte >= 0x20 && byte <= 0x7E)
            text += QLatin1Char(char(byte));
        else
            text += QStringLiteral("\\X%1").arg(QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
    return text;
}

QString AppShell::serialLogLine(const SerialLogEntry &entry, bool hexDisplay)
{
    // A received chunk is whatever the port gathered: one line of the log,
    // bounded as every log line is.
    return printableLine(QStringLiteral("[%1] %2 %3")
                             .arg(entry.time.toString(QLatin1String(kTime)),
                                  entry.transmitted ? QStringLiteral("TX") : QStringLiteral("RX"),
                                  hexDisplay ? formatHexBytes(entry.data) : formatSerialText(entry.data)));
}

QString AppShell::pcanLogLine(const PcanLogEntry &entry)
{
    QStringList flags;
    // Each set bit adds its label. For example, messageType 0x03 gives " [EXT|RTR]".
    if (entry.messageType & 0x02)
        flags << QStringLiteral("EXT");
    if (entry.messageType & 0x01)
        flags << QStringLiteral("RTR");
    if (entry.messageType & 0x80)
        flags << QStringLiteral("STATUS");
    if (entry.messageType & 0x40)
        flags << QStringLiteral("ERR");
    const QString flagText = flags.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(flags.join(QLatin1Char('|')));
    // A timestamp of 0, as for transmitted frames, leaves the BUS field out.
    const QString busText = entry.timestampMicros ? QStringLiteral(" BUS=%1us").arg(entry.timestampMicros) : QString();
    return QStringLiteral("[%1] %2 ID=0x%3 LEN=%4 DATA=%5%6%7")
        .arg(entry.time.toString(QLatin1String(kTime)),
             entry.transmitted ? QStringLiteral("TX") : QStringLiteral("RX"),
             QString::number(entry.canId, 16).toUpper(), QString::number(entry.payload.size()),
             formatHexBytes(entry.payload), flagText, busText);
}

void AppShell::addSerialEntry(const QByteArray &data, bool transmitted)
{
    m_serialLog.append({QDateTime::currentDateTime(), data, transmitted});
    // Beyond kLogLimit entries, the oldest are dropped first.
    while (m_serialLog.size() > kLogLimit)
        m_serialLog.removeFirst();
    serialLogChanged();
}

void AppShell::addPcanEntry(quint32 canId, quint32 messageType, const QByteArray &payload, bool transmitted,
                            quint64 timestampMicros)
{
    m_pcanLog.append({QDateTime::currentDateTime(), canId, messageType, payload, transmitted, timestampMicros});
    while (m_pcanLog.size() > kLogLimit)
        m_pcanLog.removeFirst();
    pcanLogChanged();
}

void AppShell::serialLogChanged()
{
    // Stale makes the next read rebuild the text; unannounced makes announceLogs signal for this
    // log.
    m_serialLogStale = true;
    m_serialLogUnannounced = true;
    if (!m_logAnnounce.isActive())
        m_logAnnounce.start();
}

void AppShell::pcanLogChanged()
{
    m_pcanLogStale = true;
    m_pcanLogUnannounced = true;
    if (!m_logAnnounce.isActive())
        m_logAnnounce.start();
}

void AppShell::announceLogs()
{
    // Reads and clears each flag, so a log that has not changed since the last tick sends no
    // signal.
    if (std::exchange(m_serialLogUnannounced, false))
        emit serialLogTextChanged();
    if (std::exchange(m_pcanLogUnannounced, false))
        emit pcanLogTextChanged();
}

QString AppShell::serialLogText() const
{
    // Rebuilt only when stale, so many entries between reads cost one join. The cached fields are
    // assigned here even though the method is const.
    if (std::exchange(m_serialLogStale, false)) {
        QStringList lines;
        lines.reserve(m_serialLog.size());
        for (const SerialLogEntry &entry : m_serialLog)
            lines.append(serialLogLine(entry, m_serialHexDisplay));
        m_serialLogText = lines.join(QLatin1Char('\n'));
    }
    return m_serialLogText;
}

QString AppShell::pcanLogText() const
{
    if (std::exchange(m_pcanLogStale, false)) {
        QStringList lines;
        lines.reserve(m_pcanLog.size());
        for (const PcanLogEntry &entry : m_pcanLog)
            lines.append(pcanLogLine(entry));
        m_pcanLogText = lines.join(QLatin1Char('\n'));
    }
    return m_pcanLogText;
}

void AppShell::setSerialStatusText(const QString &text)
{
    // An unchanged text sends no signal.
    if (m_serialStatusText == text)
        return;
    m_serialStatusText = text;
    emit serialStatusTextChanged();
}

void AppShell::setSerialVersionText(const QString &text)
{
    if (m_serialVersionText == text)
        return;
    m_serialVersionText = text;
    emit serialVersionTextChanged();
}

void AppShell::setPcanStatusText(const QString &text)
{
    if (m_pcanStatusText == text)
        return;
    m_pcanStatusText = text;
    emit pcanStatusTextChanged();
}

