/*
 * Reads and writes the version, role and radio channel of an nRF chip over the service's serial
 * connection. It talks to the chip either directly or after sending UART4 off and entering the
 * HC32 board's pass-through; for roles other than 'A' and 'B' it uses a receiver port opened on
 * its own at 921600 baud. Each exchange runs on the calling thread: it settles or credits the
 * ledger of open requests, writes one or more copies, collects answers in windows, and credits
 * what came back, so an answer is matched to the line that drew it. A page action goes out through
 * sendAction, which allows one pending command at a time. Results land in the version, channel and
 * role texts, and m_shownOfReceiver records whether they came from a receiver port.
 */
#include "upgrade/serial/BluetoothChipUpgradeService.h"

#include "foundation/NumberText.h"
#include "foundation/PrintableText.h"
#include "foundation/PropertyAssign.h"
#include "link/GloveAtCommands.h"
#include "link/ListEntryName.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "upgrade/serial/NrfChipSerial.h"
#include "link/NrfRoleCodes.h"

#include <QThread>

namespace {

// Times in milliseconds.
constexpr int kExchangeWrite = 500;        // one write of an exchange leaving the port
// Added to every copy's wait and to the settle time, so the last copy still gets half a second for
// its answer.
constexpr int kExchangeTail = 500;         // answers still collected after the last write
constexpr int kDirectWindow = 80;          // after each "AT+VER?" / "AT+GET_CH" straight to the chip
constexpr int kPassthroughWindow = 100;    // after each "AT+VER?" through pass-through
constexpr int kVersionRetryPause = 120;
constexpr int kFreeTextWrite = 300;
constexpr int kFreeTextAnswer = 1000;
constexpr int kFreeTextSilence = 120;      // the chip's answer complete once its text stops this long
constexpr int kAtLineAnswer = 800;         // one logged AT line
constexpr int kAirChannelWindow = 80;
constexpr int kSettleAfterChange = 1800;   // the chip storing a new channel or role
// Used only for a receiver port the service opens itself, never for the main connection.
constexpr int kReceiverBaudRate = 921600;

// Counts.
constexpr int kOpenVersionAttempts = 3;
// queryNrfVersion attempts after an arm role or channel is written or read.
constexpr int kRoleRefreshAttempts = 2;
// Copies of a query sent straight to the chip, each followed by kDirectWindow.
constexpr int kDirectRepeats = 2;
// More copies than direct, since the pass-through was only just entered.
constexpr int kPassthroughRepeats = 5;
// Copies of one AT+SET_CH; only the first answer decides.
constexpr int kAirChannelRepeats = 3;


// Arm roles go through the Q9 connection with pass-through; every other accepted role letter goes
// to a receiver port.
bool isArm(QChar role)
{
    return role == QLatin1Char('A') || role == QLatin1Char('B');
}

} // namespace

// The handlers made here are kept in m_ownHandlers so the destructor can cut exactly these and
// leave others' connections in place.
BluetoothChipUpgradeService::BluetoothChipUpgradeService(QObject *parent)
    : NrfChipServiceBase(QString::fromLatin1(kOwnerKey), parent)
{
    // One-shot, with kActionAnswerMs until setActionAnswerMs changes it; a timeout with nothing
    // pending does nothing, otherwise it ends the action and reports the timeout.
    m_pendingTimer.setSingleShot(true);
    m_pendingTimer.setInterval(kActionAnswerMs);
    connect(&m_pendingTimer, &QTimer::timeout, this, [this] {
        if (m_pendingAction.isEmpty())
            return;
        endPendingAction();
        emit pendingActionTimedOut();
    });
    // An answer the log gains ends the pending action.
    m_ownHandlers << connect(this, &ServiceState::logLineAdded, this, [this](const QString &line) {
        // Any log line holding "OK", "+VER:" or "+ROLE:" counts as the answer; with no pending
        // action the line is ignored.
        if (!m_pendingAction.isEmpty()
            && (line.contains(QLatin1String("OK")) || line.contains(QLatin1String("+VER:"))
                || line.contains(QLatin1String("+ROLE:"))))
            endPendingAction();
    });
    // What a receiver told is of the receiver on the port it was read on.
    m_ownHandlers << connect(&m_receiverPortChoice, &SerialPortChoice::portNameChanged, this, [this] {
        // Only facts read from a receiver port are dropped, and not while an upgrade runs.
        if (m_shownOfReceiver && !running())
            forgetGloveFacts();
    });
    // A connection closed, or gone off line, drops it.
    m_ownHandlers << connect(this, &ConnectedUpgradeState::serialConnectedChanged, this, [this] {
        // The timer is stopped too, so no timeout signal follows a closed connection.
        if (!serialConnected())
            endPendingAction();
    });
    m_ownHandlers << connect(this, &ConnectedUpgradeState::deviceGoneChanged, this, [this] {
        if (deviceGone())
            endPendingAction();
    });
}

// The base's destructor closes the port and announces it: by then this part
// of the object is gone, so its own handlers of those signals go first
// (those of others stay, to hear the close and the object's end).
BluetoothChipUpgradeService::~BluetoothChipUpgradeService()
{
    for (const QMetaObject::Connection &handler : std::as_const(m_ownHandlers))
        disconnect(handler);
}

void BluetoothChipUpgradeService::setDeviceRole(const QString &role)
{
    // An unknown target gives a null letter and leaves the role as it is; the signal fires only
    // when the stored letter changes.
    const QChar letter = roleLetterFromTarget(role);
    if (!letter.isNull() && assignIfChanged(m_deviceRole, QString(letter)))
        emit deviceRoleChanged();
}

void BluetoothChipUpgradeService::setActionAnswerMs(int ms)
{
    // Takes effect from the next start; an action already pending keeps its running interval.
    m_pendingTimer.setInterval(ms);
}

// Returns false without sending while another action is pending.
bool BluetoothChipUpgradeService::sendAction(const QString &command)
{
    if (!m_pendingAction.isEmpty())
        return false;
    // Set and timed before the send: sendSerialText logs the RX line itself, and the log handler
    // can only end an action already marked pending.
    m_pendingAction = command;
    emit pendingActionChanged();
    m_pendingTimer.start();
    const bool sent = sendSerialText(command);
    // Not sent: nothing will answer it (the texts say why).
    if (!sent)
        endPendingAction();
    return sent;
}

void BluetoothChipUpgradeService::endPendingAction()
{
    // The timer is stopped even when nothing is pending; the signal fires only on a real change,
    // so handlers that call this in turn emit once.
    m_pendingTimer.stop();
    if (m_pendingAction.isEmpty())
        return;
    m_pendingAction.clear();
    emit pendingActionChanged();
}

void BluetoothChipUpgradeService::setQ9RfChannelText(const QString &text)
{
    // The signal fires only when the stored text changes.
    if (assignIfChanged(m_q9RfChannelText, boundedText(text)))
        emit q9RfChannelTextChanged();
}

void BluetoothChipUpgradeService::setRoleText(const QString &text)
{
    if (assignIfChanged(m_roleText, boundedText(text)))
        emit roleTextChanged();
}

void BluetoothChipUpgradeService::connectionClosed()
{
    // Only the channel and role texts are cleared here.
    setQ9RfChannelText(QString());
    setRoleText(QString());
}

void BluetoothChipUpgradeService::forgetGloveFacts()
{
    // The receiver flag is cleared last, so the next port change does not forget again.
    NrfChipServiceBase::forgetGloveFacts();
    setQ9RfChannelText(QString());
    setRoleText(QString());
    m_shownOfReceiver = false;
}

// ---------------------------------------------------------------- exchanges

bool BluetoothChipUpgradeService::readyForExchange(const QString &busyText, const QString &closedText,
                                                   const QString &closedLogLine)
{
    // Refusals in this order: a running upgrade, settling, a closed port; only then
    // connectionReady decides.
    if (running()) {
        setSerialStatusText(busyText);
        return false;
    }
    if (refusedWhileSettling())
        return false;
    if (!connectionOpen()) {
        setSerialStatusText(closedText);
        appendLog(closedLogLine);
        return false;
    }
    return connectionReady();
}

// Returns the chip's text of everything collected, already credited to the ledger; empty when the
// port is closed or nothing is to be sent.
QByteArray BluetoothChipUpgradeService::exchangeOnConnection(const QByteArray &bytes, int repeats, int windowMs,
                                                              Awaited awaited)
{
    QByteArray collected;
    if (!connectionOpen() || bytes.isEmpty())
        return collected;
    QSerialPort *port = connectionPort();
    // Zero or negative repeats still send one copy.
    const int copies = qMax(repeats, 1);
    // A setting's answer is whatever comes after it once no other line can
    // still draw one; a question's answer names it.
    if (awaited == Awaited::Setting)
        NrfChipSerial::settleBefore(port, *openRequests(), bytes, {}, 0,
                                    settleIdle(copies * windowMs + kExchangeTail));
    else
        NrfChipSerial::creditArrived(port, openRequests());
    NrfChipSerial::CollectWindow window;
    window.endOnSilence = true;
    const auto answered = [&] {
        // Each answer that came is credited to the copy (or the earlier
        // line) it answers.
        const QByteArray text = chipText(collected);
        NrfChipSerial::creditAnswers(*openRequests(), text);
        return text;
    };
    for (int i = 0; i < copies; ++i) {
        // A failed write stops further copies but still credits and returns what arrived so far.
        if (!writeConnectionBytes(bytes, kExchangeWrite))
            return answered();
        // Each copy is waited for up to the end of the exchange.
        openRequests()->sent(bytes, (copies - i) * windowMs + kExchangeTail);
        window.windowMs = windowMs;
        NrfChipSerial::collect(port, &collected, window);
    }
    // After the last copy one more window of kExchangeTail, then bytes already buffered are taken
    // as well.
    window.windowMs = kExchangeTail;
    NrfChipSerial::collect(port, &collected, window);
    NrfChipSerial::takeBuffered(port, &collected);
    return answered();
}

bool BluetoothChipUpgradeService::sendAtLineLogged(QSerialPort *port, const QByteArray &line, OpenRequests *open)
{
    // TX is logged before the exchange and RX after it, so the log shows them in order.
    appendLog(QStringLiteral("TX: %1").arg(printableReply(line)));
    QByteArray reply;
    // The result is exchangeAtLine's verdict; the reply is only logged.
    const bool ok = NrfChipSerial::exchangeAtLine(port, line, &reply, kAtLineAnswer, open, Awaited::Setting,
                                                  settleIdle(kAtLineAnswer));
    appendLog(reply.isEmpty() ? QStringLiteral("RX: <no response>")
                              : QStringLiteral("RX: %1").arg(printableReply(reply)));
    return ok;
}

void BluetoothChipUpgradeService::applyVersionReply(const NrfVerReply &reply)
{
    // Cleared here; queryVersionOnPort sets it again after this call when the reply came from a
    // receiver port.
    m_shownOfReceiver = false;
    // Empty fields keep the texts already shown.
    if (!reply.version.isEmpty())
        setVersionText(reply.version);
    // The channel is shown as the pairing channel that pairingChannelText gives for the reply's
    // role.
    if (!reply.channel.isEmpty())
        setQ9RfChannelText(pairingChannelText(reply.role, reply.channel));
    const QString label = roleLabel(reply.role);
    if (!label.isEmpty())
        setRoleText(label);
}

// Tries the chip directly once, then up to attempts rounds (at least one) of UART4 off,
// pass-through and the query; a failed UART4 or pass-through step ends the whole query.
bool BluetoothChipUpgradeService::queryNrfVersion(int attempts, NrfVerReply *out)
{
    const auto ask = [this](int repeats, int windowMs, NrfVerReply *reply) {
        // Only ended lines: one the window cut off may stop anywhere.
        if (!parseVerReply(exchangeOnConnection(GloveAt::version, repeats, windowMs), reply))
            return false;
        // A reply without a channel still counts as a version; AT+GET_CH is then tried, and its
        // failure is ignored.
        if (reply->channel.isEmpty()) {
            QString channel;
            const QByteArray answer = exchangeOnConnection(GloveAt::getChannel, kDirectRepeats, kDirectWindow);
            if (parseChannelReply(answer, &channel))
                reply->channel = channel;
        }
        return true;
    };

    NrfVerReply reply;
    // Open is checked before each ask, since an earlier step can close the connection.
    if (connectionOpen() && ask(kDirectRepeats, kDirectWindow, &reply)) {
        applyVersionReply(reply);
        appendLog(QStringLiteral("nRF AT+VER direct: %1").arg(reply.version));
        if (out)
            *out = reply;
        return true;
    }

    const int total = qMax(attempts, 1);
    // With 3 attempts: the direct try, then up to three pass-through tries, with the 120 ms pause
    // between them but not after the last.
    for (int attempt = 1; attempt <= total; ++attempt) {
        if (!sendUart4Off()) {
            appendLog(QStringLiteral("AT+UART4=NO send failed before version attempt %1").arg(attempt));
            return false;
        }
        if (!enterPassthrough()) {
            appendLog(QStringLiteral("HC32 passthrough enter failed before version attempt %1").arg(attempt));
            return false;
        }
        if (connectionOpen() && ask(kPassthroughRepeats, kPassthroughWindow, &reply)) {
            applyVersionReply(reply);
            appendLog(QStringLiteral("nRF AT+VER via Q9 passthrough: %1").arg(reply.version));
            if (out)
                *out = reply;
            return true;
        }
        if (attempt < total) {
            appendLog(QStringLiteral("Version query attempt %1 timed out, retry").arg(attempt));
            QThread::msleep(kVersionRetryPause);
        }
    }
    return false;
}

bool BluetoothChipUpgradeService::readVersionOnConnection(const QString &timeoutLogLine, ChannelLine channelLine)
{
    // The verified flag follows the query's result, success or failure.
    setVersionVerified(queryNrfVersion(kOpenVersionAttempts));
    if (versionVerified()) {
        setStatusText(QStringLiteral("Version query succeeded"));
        appendLog(QStringLiteral("Version: %1").arg(versionText()));
        // None logs no channel line, IfKnown logs only a known channel, Always also logs its
        // absence.
        if (channelLine != ChannelLine::None && !m_q9RfChannelText.isEmpty())
            appendLog(QStringLiteral("nRF channel: %1").arg(m_q9RfChannelText));
        else if (channelLine == ChannelLine::Always)
            appendLog(QStringLiteral("nRF channel missing from AT+VER / AT+GET_CH"));
        return true;
    }
    // A failed read clears all three texts so none is left from an earlier chip.
    setVersionText(QString());
    setQ9RfChannelText(QString());
    setRoleText(QString());
    // A glove that went meanwhile did not fail to answer: that is told once, as gone.
    if (connectionGone()) {
        setStatusText(portErrorText(SerialPortHolder::kDeviceGoneText));
        return false;
    }
    setStatusText(QStringLiteral("Version query timed out"));
    appendLog(timeoutLogLine);
    return false;
}

// ---------------------------------------------------------------- connection operations

bool BluetoothChipUpgradeService::openSerial(const QString &portName, const QString &baudRateText)
{
    QString name;
    int baudRate = 0;
    // acceptOpenRequest gives the port name and baud rate; a refusal is reported there.
    if (!acceptOpenRequest(portName, baudRateText, &name, &baudRate))
        return false;

    // Same port and rate: no reopen, only a fresh read; true even when that read times out.
    if (connectedTo(name, baudRate)) {
        if (!connectionReady())
            return false;
        readVersionOnConnection(QStringLiteral("Version query timed out after reconnect request"), ChannelLine::IfKnown);
        return true;
    }
    // Another port or rate is closed before the new one opens.
    if (connectionOpen())
        closeSerialPort(true);
    if (!openConnection(name, baudRate, QStringLiteral("Serial connected, querying nRF version and channel")))
        return false;
    // Texts are cleared before the read, so a failed read leaves none from the old port.
    setVersionText(QString());
    setQ9RfChannelText(QString());
    setRoleText(QString());
    readVersionOnConnection(QStringLiteral("Version query timed out after serial connect"), ChannelLine::Always);
    return true;
}

bool BluetoothChipUpgradeService::queryVersion(const QString &portName, const QString &baudRateText)
{
    if (running()) {
        setStatusText(QStringLiteral("Please stop the running upgrade before querying version"));
        return false;
    }
    if (refusedWhileSettling())
        return false;
    // On the connected port only the version is read, with no channel line in the log.
    if (connectedTo(listEntryName(portName), readBaudRate(baudRateText))) {
        if (!connectionReady())
            return false;
        return readVersionOnConnection(QStringLiteral("Version query timed out on connected serial"), ChannelLine::None);
    }
    // A port that opens but whose chip does not answer is no version read.
    return openSerial(portName, baudRateText) && versionVerified();
}

// Sends page text as one line and shows what the chip answers; sendAction sends through here.
bool BluetoothChipUpgradeService::sendSerialText(const QString &text)
{
    if (!readyForExchange(QStringLiteral("Please stop upgrade before sending serial text"),
                          QStringLiteral("Please connect serial port before sending"),
                          QStringLiteral("TX failed: serial port is not connected")))
        return false;
    QByteArray bytes = text.toUtf8();
    // Text of only whitespace is refused.
    if (bytes.trimmed().isEmpty()) {
        setSerialStatusText(QStringLiteral("Serial text is empty"));
        return false;
    }
    // "AT+VER?" goes out as "AT+VER?\r\n"; text already ending in CR or LF is sent as given.
    if (!bytes.endsWith('\r') && !bytes.endsWith('\n'))
        bytes += "\r\n";

    QSerialPort *port = connectionPort();
    // The answer shown (and the page's action ended by its "OK") is what
    // comes once no other line can still draw one.
    NrfChipSerial::settleBefore(port, *openRequests(), bytes, {}, 0, settleIdle(kFreeTextAnswer));
    // Filled by the collect window below and by what the port has already buffered.
    QByteArray received;
    if (!writeConnectionBytes(bytes, kFreeTextWrite)) {
        appendLog(QStringLiteral("TX failed: %1").arg(printableReply(bytes)));
        return false;
    }
    // Noted in the ledger only after the write succeeded, for as long as the answer is awaited.
    openRequests()->sent(bytes, kFreeTextAnswer);
    appendLog(QStringLiteral("TX: %1").arg(printableReply(bytes)));
    NrfChipSerial::CollectWindow window;
    window.windowMs = kFreeTextAnswer;
    window.endOnSilence = true;
    // The window ends early once the text has been quiet for 120 ms, otherwise after 1000 ms.
    window.textSilenceMs = kFreeTextSilence;
    NrfChipSerial::collect(port, &received, window);
    NrfChipSerial::takeBuffered(port, &received);
    // A main board that streams sends its data frames around the chip's answer.
    const QByteArray answer = chipText(received);
    NrfChipSerial::creditAnswers(*openRequests(), answer);

    if (answer.isEmpty()) {
        appendLog(QStringLiteral("RX: <no response>"));
    } else {
        appendLog(QStringLiteral("RX: %1").arg(printableReply(answer)));
        // A "+VER:" line the window cut off (a busy chip breaking off its
        // answer), or one the board's frames cut into, is shown as received
        // but is no version: what it holds of the version, role or channel
        // may stop anywhere, and pieces lifted out from between frames may
        // not belong together. So is every "+VER:" the answer holds, whatever
        // stands before it on its line (the last bytes of a frame the window
        // began inside of): each must run whole to its line feed, as received.
        bool cutVersionLine = false;
        // Every "+VER:" is checked; the first one found cut stops the loop and blocks both parses.
        for (qsizetype at = answer.indexOf("+VER:"); at >= 0 && !cutVersionLine; at = answer.indexOf("+VER:", at + 1)) {
            const qsizetype end = answer.indexOf('\n', at);
            // For "…+VER:…\n" the span up to and including its line feed must stand unbroken in
            // the raw bytes; a missing line feed also counts as cut.
            cutVersionLine = end < 0 || !received.contains(answer.mid(at, end + 1 - at));
        }
        NrfVerReply reply;
        QString channel;
        // A version reply is tried first; only if none parses is a bare channel answer taken, set
        // as parsed.
        if (!cutVersionLine && parseVerReply(answer, &reply))
            applyVersionReply(reply);
        else if (!cutVersionLine && parseChannelReply(answer, &channel))
            setQ9RfChannelText(channel);
    }
    // Reported as sent even when nothing answered.
    setSerialStatusText(QStringLiteral("Serial text sent"));
    return true;
}

// ---------------------------------------------------------------- role and radio channel

bool BluetoothChipUpgradeService::readQ9RfChannel()
{
    if (!readyForExchange(QStringLiteral("Please stop the running upgrade before reading RF channel"),
                          QStringLiteral("Please connect serial port first"),
                          QStringLiteral("RF channel read failed: serial port is not connected")))
        return false;
    NrfVerReply reply;
    // Success needs both a version answer and a channel, from AT+VER or from AT+GET_CH.
    if (queryNrfVersion(kOpenVersionAttempts, &reply) && !reply.channel.isEmpty()) {
        appendLog(QStringLiteral("nRF channel read done: pairing=%1 actual=%2 (ROLE=%3)")
                      .arg(pairingChannelText(reply.role, reply.channel), reply.channel, reply.role));
        setSerialStatusText(QStringLiteral("RF channel read done"));
        return true;
    }
    appendLog(QStringLiteral("nRF channel read failed: no CH in AT+VER / AT+GET_CH"));
    setSerialStatusText(QStringLiteral("RF channel read failed"));
    return false;
}

bool BluetoothChipUpgradeService::writeQ9RfChannel(int channel)
{
    if (!readyForExchange(QStringLiteral("Please stop the running upgrade before setting RF channel"),
                          QStringLiteral("Please connect serial port first"),
                          QStringLiteral("RF channel write failed: serial port is not connected")))
        return false;
    // Checked before anything is sent to the chip.
    if (!NrfRole::isValidPairingChannel(channel)) {
        setSerialStatusText(QStringLiteral("Invalid RF channel: even number in 2~90"));
        appendLog(QStringLiteral("RF channel write rejected: %1 (valid range: even 2~90)").arg(channel));
        return false;
    }
    NrfVerReply reply;
    // The role is read first because the channel written to flash depends on it.
    if (!queryNrfVersion(kOpenVersionAttempts, &reply)) {
        setSerialStatusText(QStringLiteral("RF channel write failed: cannot read ROLE"));
        appendLog(QStringLiteral("RF channel write failed: ROLE unknown before AT+SET_CH"));
        return false;
    }
    // The air channel comes from the role and the pairing channel and is checked on its own, since
    // a valid pairing channel can still map out of range.
    const int air = airChannelFor(reply.role, channel);
    if (!NrfRole::isValidAirChannel(air)) {
        setSerialStatusText(QStringLiteral("Right-hand air channel out of range"));
        appendLog(QStringLiteral("RF channel write rejected: pairing=%1 flash=%2")
                      .arg(QString::number(channel), QString::number(air)));
        return false;
    }
    // Directly first; only if that fails and pass-through is not already active is it retried once
    // through UART4 off and pass-through.
    bool written = sendAirChannel(air);
    if (!written && !passthroughActive()) {
        appendLog(QStringLiteral("AT+SET_CH direct failed, retry via Q9 passthrough"));
        written = enterPassthroughAfterUart4Off() && sendAirChannel(air);
    }
    if (!written) {
        appendLog(QStringLiteral("nRF AT+SET_CH failed: pairing=%1 flash=%2")
                      .arg(QString::number(channel), QString::number(air)));
        setSerialStatusText(QStringLiteral("RF channel write failed"));
        return false;
    }
    // The texts show the requested channel and the role just read, without reading them back.
    setQ9RfChannelText(QString::number(channel));
    setRoleText(roleLabel(reply.role));
    appendLog(QStringLiteral("nRF AT+SET_CH done: pairing=%1 flash=%2 (ROLE=%3)")
                  .arg(QString::number(channel), QString::number(air), reply.role));
    setSerialStatusText(QStringLiteral("RF channel saved"));
    return true;
}

bool BluetoothChipUpgradeService::sendAirChannel(int airChannel)
{
    const QByteArray line = GloveAt::setChannel(airChannel);
    // Sent as a setting, so the answer is whatever comes after earlier lines can no longer draw
    // one.
    const QByteArray answer = exchangeOnConnection(line, kAirChannelRepeats, kAirChannelWindow, Awaited::Setting);
    appendLog(QStringLiteral("TX: AT+SET_CH=%1").arg(airChannel));
    if (!answer.isEmpty())
        appendLog(QStringLiteral("RX: %1").arg(printableReply(answer)));
    // The first answer decides: a refusal is not overturned by the copies'.
    return lineVerdict(answer) == LineVerdict::Accepted;
}

bool BluetoothChipUpgradeService::enterPassthroughAfterUart4Off()
{
    // The && runs pass-through only after UART4 off succeeded.
    return sendUart4Off() && enterPassthrough();
}

// Writes the channel, then the role, with a settling listen after each; with pass-through, the
// link is entered again after each.
bool BluetoothChipUpgradeService::sendRoleChannelCommands(QSerialPort *port, OpenRequests *open, QChar role,
                                                         int airChannel, bool viaPassthrough)
{
    // Pass-through is entered only if it is not already active.
    if (viaPassthrough && !passthroughActive() && !enterPassthroughAfterUart4Off()) {
        appendLog(QStringLiteral("Q9 passthrough enter failed before AT config"));
        return false;
    }
    const QByteArray channelLine = GloveAt::setChannel(airChannel);
    if (!sendAtLineLogged(port, channelLine, open)) {
        // Directly on a receiver port a failed channel write is final; only the pass-through path
        // retries it once.
        if (!viaPassthrough)
            return false;
        appendLog(QStringLiteral("AT+SET_CH failed, retry via Q9 passthrough"));
        if (!enterPassthroughAfterUart4Off() || !sendAtLineLogged(port, channelLine, open))
            return false;
    }
    // The chip storing the channel; what comes meanwhile (a repeat of its
    // answer) is read and credited.
    NrfChipSerial::listen(port, *open, kSettleAfterChange);
    if (viaPassthrough && !enterPassthroughAfterUart4Off()) {
        appendLog(QStringLiteral("Relink after AT+SET_CH failed"));
        return false;
    }
    if (!sendAtLineLogged(port, GloveAt::role(role.toLatin1()), open)) {
        appendLog(QStringLiteral("AT+ROLE failed"));
        return false;
    }
    NrfChipSerial::listen(port, *open, kSettleAfterChange);
    if (viaPassthrough && !enterPassthroughAfterUart4Off()) {
        appendLog(QStringLiteral("Relink after AT+ROLE failed"));
        return false;
    }
    return true;
}

bool BluetoothChipUpgradeService::openReceiverPort(const QString &portText, SerialPortHolder &receiver)
{
    // The holder opens the port at the fixed receiver rate after taking it over under the receiver
    // owner key.
    const QString name = listEntryName(portText);
    if (name.isEmpty()) {
        setSerialStatusText(QStringLiteral("请选择接收器直连串口"));
        return false;
    }
    SerialPortCoordinator::instance()->preemptPort(QString::fromLatin1(kReceiverOwnerKey), name);
    // The port is taken over before the open, so another owner holding it does not block it.
    if (!receiver.open(name, kReceiverBaudRate)) {
        setSerialStatusText(QStringLiteral("打开接收器串口失败: %1").arg(name));
        appendLog(QStringLiteral("Open receiver port failed: %1").arg(name));
        return false;
    }
    appendLog(QStringLiteral("Receiver serial opened: %1 @ %2").arg(name, QString::number(kReceiverBaudRate)));
    return true;
}

// Returns whether the action ran at all; *result receives what it returned.
bool BluetoothChipUpgradeService::onReceiverPort(const QString &directPortName, const ReceiverAction &f, bool *result)
{
    const QString name = listEntryName(directPortName);
    // The receiver's port acted on is what the page shows from now on.
    m_receiverPortChoice.use(name);
    // If the receiver port is the connection's own, the action uses that port and its ledger.
    if (connectionOpen() && !name.isEmpty() && connectedPortName() == name) {
        if (!connectionReady())
            return false;
        *result = f(connectionPort(), openRequests());
        return true;
    }
    SerialPortHolder receiver;
    if (!openReceiverPort(directPortName, receiver))
        return false;
    // A port of its own: only its lines can draw its answers.
    OpenRequests receiverRequests;
    *result = f(receiver.port(), &receiverRequests);
    // The borrowed port is closed and its owner key released once the action returns.
    receiver.close();
    SerialPortCoordinator::instance()->releaseOwner(QString::fromLatin1(kReceiverOwnerKey));
    return true;
}

bool BluetoothChipUpgradeService::queryVersionOnPort(QSerialPort *port, OpenRequests *open)
{
    QByteArray reply;
    // Sent as a question, so an answer naming it is taken from whatever arrives.
    NrfChipSerial::exchangeAtLine(port, GloveAt::version, &reply, kAtLineAnswer, open, Awaited::Question);
    appendLog(QStringLiteral("TX: AT+VER?"));
    appendLog(QStringLiteral("RX: %1").arg(printableReply(reply)));
    NrfVerReply parsed;
    // An unparsed reply leaves every text as it was.
    if (!parseVerReply(reply, &parsed))
        return false;
    applyVersionReply(parsed);
    // True only when the reply came from a port other than the connection's.
    m_shownOfReceiver = port != connectionPort();
    return true;
}

// Returns a null QChar on any refusal; on acceptance stores the target as the device role before
// anything is sent.
QChar BluetoothChipUpgradeService::acceptRoleTarget(const QString &target)
{
    const QChar role = roleLetterFromTarget(target);
    if (role.isNull()) {
        setSerialStatusText(QStringLiteral("未知设备目标"));
        return QChar();
    }
    if (running()) {
        setSerialStatusText(QStringLiteral("请先停止升级"));
        return QChar();
    }
    if (refusedWhileSettling())
        return QChar();
    setDeviceRole(QString(role));
    return role;
}

bool BluetoothChipUpgradeService::configureNrfRoleChannel(const QString &target, int channel,
                                                         const QString &directPortName)
{
    const QChar role = acceptRoleTarget(target);
    // The role is stored even if a later check refuses the channel.
    if (role.isNull())
        return false;
    // The same checks as writeQ9RfChannel, but on the role given rather than one read from the
    // chip.
    if (!NrfRole::isValidPairingChannel(channel)) {
        setSerialStatusText(QStringLiteral("信道须为 2~90 的偶数"));
        appendLog(QStringLiteral("Role/channel write rejected: CH=%1").arg(channel));
        return false;
    }
    const QString roleCode(role);
    const int air = airChannelFor(roleCode, channel);
    if (!NrfRole::isValidAirChannel(air)) {
        setSerialStatusText(QStringLiteral("右手空口信道超出范围"));
        appendLog(QStringLiteral("Role/channel write rejected: pairing=%1 flash=%2")
                      .arg(QString::number(channel), QString::number(air)));
        return false;
    }
    appendLog(QStringLiteral("Configure %1 ROLE=%2 pairing=%3 flash=%4")
                  .arg(roleLabel(roleCode), roleCode, QString::number(channel), QString::number(air)));

    if (isArm(role)) {
        if (!connectionOpen()) {
            setSerialStatusText(QStringLiteral("手臂配置需先连接 Q9 串口"));
            return false;
        }
        if (!connectionReady())
            return false;
        // Arms go through the connection with pass-through.
        if (!sendRoleChannelCommands(connectionPort(), openRequests(), role, air, true)) {
            setSerialStatusText(QStringLiteral("手臂角色/信道写入失败"));
            return false;
        }
        // The refresh's result is ignored; the texts are then set to the requested values anyway.
        queryNrfVersion(kRoleRefreshAttempts);
        setQ9RfChannelText(QString::number(channel));
        setRoleText(roleLabel(roleCode));
        setSerialStatusText(QStringLiteral("手臂角色/信道已写入，重启后生效"));
        return true;
    }

    bool written = false;
    // Other roles go through the receiver port, directly without pass-through.
    if (!onReceiverPort(
            directPortName,
            [&](QSerialPort *port, OpenRequests *open) { return sendRoleChannelCommands(port, open, role, air, false); },
            &written))
        return false;
    if (!written) {
        setSerialStatusText(QStringLiteral("接收器角色/信道写入失败"));
        return false;
    }
    setQ9RfChannelText(QString::number(channel));
    setRoleText(roleLabel(roleCode));
    // True when the receiver's port was not the connection, so a later port change forgets these
    // texts.
    m_shownOfReceiver = !connectionOpen() || listEntryName(directPortName) != connectedPortName();
    setSerialStatusText(QStringLiteral("接收器角色/信道已写入，重启后生效"));
    return true;
}

bool BluetoothChipUpgradeService::queryNrfRoleChannel(const QString &target, const QString &directPortName)
{
    const QChar role = acceptRoleTarget(target);
    if (role.isNull())
        return false;
    // For a receiver only AT+VER? is asked, directly, with no pass-through and no AT+GET_CH.
    if (!isArm(role)) {
        bool read = false;
        if (!onReceiverPort(
                directPortName, [this](QSerialPort *port, OpenRequests *open) { return queryVersionOnPort(port, open); },
                &read))
            return false;
        setSerialStatusText(read ? QStringLiteral("接收器角色/信道读取完成") : QStringLiteral("接收器角色/信道读取失败"));
        return read;
    }
    if (!connectionOpen()) {
        setSerialStatusText(QStringLiteral("手臂读取需先连接 Q9 串口"));
        return false;
    }
    if (!connectionReady())
        return false;
    // For an arm the full query runs, direct first and then through pass-through.
    const bool read = queryNrfVersion(kRoleRefreshAttempts);
    setSerialStatusText(read ? QStringLiteral("手臂角色/信道读取完成") : QStringLiteral("手臂角色/信道读取失败"));
    return read;
}
