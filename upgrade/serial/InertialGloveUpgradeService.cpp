/*
 * Opens the connection to the inertial glove's wireless chip and reads its version, using the
 * connection of NrfChipServiceBase. openSerial either reuses an open connection to the same port
 * and baud rate, or closes any other connection and opens a new one. In both cases it sends
 * AT+UART4=NO and the pass-through switch before the version read. queryVersion refuses during a
 * run or a settle wait. On a matching connection it sends only the switch; otherwise it falls back
 * to openSerial. readVersion turns the chip's answer, or its silence, into versionText, statusText
 * and a log line.
 */
#include "upgrade/serial/InertialGloveUpgradeService.h"

#include "foundation/NumberText.h"
#include "link/ListEntryName.h"
#include "upgrade/serial/NrfChipSerial.h"

namespace {

constexpr int kVersionCopies = 8;
constexpr int kVersionWrite = 500;  // ms for the question to leave
constexpr int kVersionWindow = 800; // ms for the answer

} // namespace

InertialGloveUpgradeService::InertialGloveUpgradeService(QObject *parent)
    : NrfChipServiceBase(QString::fromLatin1(kOwnerKey), parent)
{
}

bool InertialGloveUpgradeService::queryChipVersion(QString *version)
{
    // Cleared first so that every false return, including the one for a closed connection, leaves
    // no stale version behind.
    version->clear();
    if (!connectionOpen())
        return false;
    NrfChipSerial::VersionQuestion question;
    question.copies = kVersionCopies;
    question.windowMs = kVersionWindow;
    // The eight copies go out in a single write that gets 500 ms to leave. Answers are then
    // collected for an 800 ms window.
    return NrfChipSerial::askVersion(
        connectionPort(), question, [this](const QByteArray &bytes) { return writeConnectionBytes(bytes, kVersionWrite); },
        {}, version, nullptr, openRequests());
}

bool InertialGloveUpgradeService::readVersion(const QString &timeoutLogLine)
{
    QString version;
    setVersionVerified(queryChipVersion(&version));
    if (versionVerified()) {
        setVersionText(version);
        setStatusText(QStringLiteral("Version query succeeded"));
        appendLog(QStringLiteral("Version: %1").arg(version));
        return true;
    }
    setVersionText(QString());
    // A glove that went meanwhile did not fail to answer: that is told once, as gone.
    if (connectionGone()) {
        setStatusText(portErrorText(SerialPortHolder::kDeviceGoneText));
        return false;
    }
    setStatusText(QStringLiteral("Version query timed out"));
    appendLog(timeoutLogLine);
    return false;
}

bool InertialGloveUpgradeService::openSerial(const QString &portName, const QString &baudRateText)
{
    QString name;
    int baudRate = 0;
    if (!acceptOpenRequest(portName, baudRateText, &name, &baudRate))
        return false;

    // Same port name and baud rate: the port is kept, and opened again by connectionReady when its
    // device had gone.
    if (connectedTo(name, baudRate)) {
        // The same port again: switch and read once more, keeping the port
        // open (opened again when its device had gone).
        if (!connectionReady())
            return false;
        if (!sendUart4Off()) {
            setSerialStatusText(QStringLiteral("AT+UART4=NO send failed"));
            setStatusText(QStringLiteral("AT+UART4=NO send failed"));
            return false;
        }
        if (!enterPassthrough()) {
            setSerialStatusText(QStringLiteral("HC32 passthrough enter command write failed"));
            setStatusText(QStringLiteral("HC32 passthrough enter failed"));
            appendLog(QStringLiteral("HC32 passthrough enter command write failed"));
            return false;
        }
        // Returns true whether or not a version came. Callers that need the version look at
        // versionVerified.
        readVersion(QStringLiteral("Version query timed out after reconnect request"));
        return true;
    }

    if (connectionOpen())
        closeSerialPort(true);
    // Any other open port was closed just above, so at most one connection is held.
    if (!openConnection(name, baudRate, QStringLiteral("Serial connected, enabling HC32 passthrough")))
        return false;
    setVersionText(QString());
    if (!sendUart4Off()) {
        appendLog(QStringLiteral("AT+UART4=NO send failed"));
        // A freshly opened port whose commands failed is closed again. A reused one, by contrast,
        // stays open after such a failure.
        closeSerialPort(false);
        return false;
    }
    if (!enterPassthrough()) {
        appendLog(QStringLiteral("HC32 passthrough enter command write failed"));
        closeSerialPort(false);
        return false;
    }
    readVersion(QStringLiteral("Version query timed out after serial connect"));
    return true;
}

bool InertialGloveUpgradeService::queryVersion(const QString &portName, const QString &baudRateText)
{
    if (running()) {
        setStatusText(QStringLiteral("Please stop the running upgrade before querying version"));
        return false;
    }
    if (refusedWhileSettling())
        return false;
    // The port text is reduced to its name, so "COM5 # USB Serial Device" matches an open COM5.
    if (connectedTo(listEntryName(portName), readBaudRate(baudRateText))) {
        if (!connectionReady())
            return false;
        // Only the pass-through switch is sent here. AT+UART4=NO is not repeated on a reused
        // connection.
        if (!enterPassthrough()) {
            setVersionText(QString());
            setStatusText(QStringLiteral("HC32 passthrough enter failed"));
            appendLog(QStringLiteral("HC32 passthrough enter command write failed"));
            return false;
        }
        return readVersion(QStringLiteral("Version query timed out on connected serial"));
    }
    // A port that opens but whose chip does not answer is no version read.
    return openSerial(portName, baudRateText) && versionVerified();
}
