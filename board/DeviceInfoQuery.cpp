// The device-information query: the main board's version record with its
// six modules, then the wireless chip behind the pass-through channel in the
// dialect of the main board's family. Runs in the job's own thread.

#include "board/DeviceInfoCodec.h"
#include "board/DeviceInfoLink.h"
#include "board/DeviceInfoQueryService.h"
#include "board/GloveGone.h"
#include "link/DeviceVersion.h"
#include "link/GloveAtCommands.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "link/VersionQuestions.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

using namespace DeviceInfo;

namespace {

// All times in milliseconds.
constexpr int kMainBoardTries = 5;
// The budget of all five main-board tries together, not of each try.
constexpr int kMainBoardTotalMs = 2500;
constexpr int kChipTries = 5;
constexpr int kChipTotalMs = 2500;
constexpr int kChipWriteWait = 300;
constexpr int kChipReadMs = 180;
constexpr int kStreamAtTimeout = 300;
constexpr int kUartWriteWait = 200;
constexpr int kUart3ReadMs = 120;
constexpr int kUart4Repeats = 3;
constexpr int kUart4GapMs = 20;


// Any result that is not ok shows as a timeout, whatever made it fail.
QString okOrTimeout(bool ok)
{
    return ok ? QStringLiteral("ok") : QStringLiteral("timeout");
}

// Counts the module rows marked online; the status texts show this count over the six modules.
int onlineCount(const DeviceInfoQueryResult &result)
{
    int count = 0;
    for (const FingerDeviceInfo &row : result.fingers)
        count += row.online ? 1 : 0;
    return count;
}

QString doneText(const DeviceInfoQueryResult &result)
{
    return QStringLiteral("Query done: main %1, wireless %2, finger/wrist %3/6")
        .arg(okOrTimeout(result.ok), okOrTimeout(result.wirelessOk), QString::number(onlineCount(result)));
}

// Asks the chip up to kChipTries times within kChipTotalMs, the answers of
// all tries read together; true once parse accepts them.
template <typename Parse>
bool askChip(QSerialPort *port, const QByteArray &question, Parse parse)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray answers;
    // Elapsed time is checked only before a try starts, so the last try may run past kChipTotalMs:
    // each try takes up to 300 ms of writing plus 180 ms of reading, about 480 ms, and five of
    // them come to about 2400 ms.
    for (int attempt = 0; attempt < kChipTries && clock.elapsed() < kChipTotalMs; ++attempt) {
        askAt(port, question, kChipWriteWait);
        // The reads of all tries build up in one buffer, so parse sees every reply so far
        // together, including a reply split across two reads.
        answers += readSerialFor(port, kChipReadMs);
        if (parse(answers))
            return true;
    }
    return false;
}

// Sets wirelessOk and the chip texts, then puts the main board back into voltage streaming towards
// the PC and closes the port, which runQuery does not use again.
void queryQ9Chip(QSerialPort *port, DeviceInfoQueryResult &result)
{
    if (enterWirelessPassthrough(port)) {
        QString role;
        result.wirelessOk = askChip(port, GloveAt::version, [&](const QByteArray &answers) {
            return parseVerRoleReply(answers, &result.bluetoothVersionText, &role, &result.channelText);
        });
        // A role of "B" gives the right hand; any other role, including an empty one, gives the
        // left hand.
        if (result.wirelessOk)
            result.deviceTypeText = role == QLatin1String("B") ? QStringLiteral("右手") : QStringLiteral("左手");
        else
            result.bluetoothVersionText = QStringLiteral("无线芯片未应答");
    }
    // Runs whether or not entering succeeded, so the board leaves pass-through even after a failed
    // entry.
    leavePassthrough(port);
    VelmarixDevice::sendAtCommandAwaitOk(port, GloveAt::streamMode(GloveAt::kStreamModeVoltage), kStreamAtTimeout, true);
    VelmarixDevice::sendAtCommandAwaitOk(port, GloveAt::pcStreamYes, kStreamAtTimeout, true);
    // Input is cleared before closing, so nothing read here stays in the port's buffer.
    port->clear(QSerialPort::Input);
    port->close();
}

// Before pass-through, sends the uart3 line and throws its reply away, then sends the uart4 line
// three times 20 ms apart; only the version answer decides wirelessOk.
void queryN3Chip(QSerialPort *port, DeviceInfoQueryResult &result)
{
    askAt(port, GloveAt::uart3Yes, kUartWriteWait);
    readSerialFor(port, kUart3ReadMs);
    for (int i = 0; i < kUart4Repeats; ++i) {
        askAt(port, GloveAt::uart4No, kUartWriteWait);
        QThread::msleep(kUart4GapMs);
    }
    if (enterWirelessPassthrough(port)) {
        result.wirelessOk = askChip(port, GloveAt::version, [&](const QByteArray &answers) {
            return parseVerReply(answers, &result.bluetoothVersionText, &result.deviceTypeText, &result.channelText);
        });
        // The name query's outcome is ignored: a missing name leaves wirelessOk as the version
        // answer set it.
        askChip(port, GloveAt::getName,
                [&](const QByteArray &answers) { return parseNameReply(answers, &result.bluetoothNameText); });
    }
    leavePassthrough(port);
    port->close();
}

} // namespace

DeviceInfoQueryResult DeviceInfoQueryService::runQuery(const DeviceInfoJobHooks &hooks, const QString &portName,
                                                       int baudRate)
{
    DeviceInfoQueryResult result;
    // The six module rows exist from the start, marked pending, so every partial result has a row
    // for each module.
    result.fingers = moduleRows(QStringLiteral("pending"));
    auto post = [&] {
        if (hooks.postPartialResult)
            hooks.postPartialResult(result);
    };

    GloveGone::Watch glove(hooks.gloveKnown ? portName : QString()); // outlives the holder it watches
    SerialPortHolder holder;
    // On a failed open, opened stays false and the result carries only its status.
    if (!openJobPort(holder, portName, baudRate)) {
        // A glove that has gone is said so, not as an error of the open.
        result.statusText = glove.gone() ? GloveGone::statusText()
                                         : QStringLiteral("Open serial failed: %1").arg(holder.errorString());
        post();
        return result;
    }
    glove.watch(holder);
    QSerialPort &port = *holder.port();
    if (hooks.rememberPort)
        hooks.rememberPort(portName);
    result.opened = true;
    result.statusText = QStringLiteral("Querying main board...");
    post();

    // Clearing input and stopping the stream both before and after leaving pass-through gives the
    // version query a quiet line, whichever state the board was in.
    port.clear(QSerialPort::Input);
    VelmarixDevice::stopDataStreamSequence(&port);
    leavePassthrough(&port);
    VelmarixDevice::stopDataStreamSequence(&port);

    // A module a page asked its version may still answer: the main board is
    // asked once no such answer can come any more.
    VelmarixDevice::DeviceVersionInfo version;
    // The page says what the query waits for meanwhile.
    const auto waiting = [&](qint64 openMs) {
        // The wait is rounded up to whole seconds: 1500 ms shows as 2 s and 1 ms as 1 s; 0 puts
        // back the plain querying text.
        result.statusText = openMs > 0 ? QStringLiteral("Waiting up to %1 s for a late version answer to another "
                                                         "board's question...")
                                             .arg((openMs + 999) / 1000)
                                       : QStringLiteral("Querying main board...");
        post();
    };
    // The stop check is whether the glove has gone, and the version questions are the ones shared
    // for this port name.
    if (queryMainBoardVersion(&port, kMainBoardTries, kMainBoardTotalMs, &version,
                              VelmarixDevice::VersionQuestions::ofPort(portName).get(),
                              [&] { return glove.look(holder); }, waiting)) {
        result.ok = true;
        applyMainBoardVersion(version, &result);
    } else if (glove.look(holder)) {
        // Not a main board that kept silent: one that has gone.
        port.close();
        result.statusText = GloveGone::statusText();
        return result;
    }

    // Both chip helpers close the port themselves and Other closes it here, so the port is closed
    // on every path out of this switch.
    switch (boardFamily(result.hc32BoardText)) {
    case BoardFamily::Q9:
        result.statusText = QStringLiteral("Main board done. Querying wireless chip...");
        post();
        queryQ9Chip(&port, result);
        result.statusText = doneText(result);
        break;
    case BoardFamily::N3:
        result.statusText = QStringLiteral("Main board done. Querying wireless chip...");
        post();
        queryN3Chip(&port, result);
        result.statusText = doneText(result);
        break;
    case BoardFamily::Other:
        port.close();
        result.statusText = QStringLiteral("Query done: main %1, wireless skipped, finger/wrist %2/6")
                                .arg(okOrTimeout(result.ok), QString::number(onlineCount(result)));
        break;
    }
    return result;
}
