/*
 * Runs one serial connection to a glove's HC32 boards, the main board or, through pass-through
 * modes 10..15, one of six module boards, and reads or writes their parameters for the page.
 * connectWith leases and opens the port through m_holder, puts the board in the wanted
 * pass-through with enterMode, and arms the single-shot m_readTimer so readDeviceParams runs after
 * the connect has ended. Each operation checks running(), then portReady(), calls beginOperation,
 * and ends with setRunning(false). m_mode holds the pass-through the board is believed to be in,
 * and m_stopAsked lets a waiting read be cut short. When the holder reports the device gone, the
 * texts read so far are cleared, and the next operation's portReady may reopen the port and
 * restore the mode.
 */
#include "board/Hc32ParamService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "board/GloveGone.h"
#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamRecord.h"
#include "link/DeviceVersion.h"
#include "link/Frames.h"
#include "link/ListEntryName.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "link/SerialTransport.h"
#include "link/VersionQuestions.h"

#include <QElapsedTimer>
#include <QTimer>

using namespace Hc32Param;

namespace {

// Times in milliseconds.
constexpr int kOpenAttempts = 40;
constexpr int kOpenPauseMs = 250;
// A byte count, not a time, handed to the holder as the port's read buffer size.
constexpr int kReadBufferSize = 65536;
// Delay of the single-shot read that follows a connect or a target switch.
constexpr int kDeferredReadMs = 20;
constexpr int kExitWriteWaitMs = 100;
constexpr int kExitAnswerWaitMs = 80;
constexpr int kSelectGapMs = 25;
constexpr int kSelectWriteWaitMs = 180;
// Whole budget of one version read, which covers the queries, the first answer and the answers to
// the other copies; modules get more time, more queries and wider gaps than the main board.
constexpr int kVersionOverallModuleMs = 5000;
constexpr int kVersionOverallMainMs = 900;
constexpr int kVersionQueriesModule = 5;
constexpr int kVersionQueriesMain = 3;
constexpr int kVersionGapModuleMs = 150;
constexpr int kVersionGapMainMs = 80;
constexpr int kVersionWriteWaitMs = 100;
constexpr int kVersionReadSliceMs = 500;
constexpr int kVersionPayloadMax = 1024; // what the version reply reader takes
constexpr int kRefreshMainInfoMs = 700;
constexpr int kRefreshMainRecordMs = 900;
constexpr int kRefreshTargetInfoMs = 2000;
constexpr int kAfterWriteInfoMs = 1500;
constexpr int kAfterWriteRecordMs = 1500;
// Offset added to the scaled transfer progress, so a running transfer never shows below this
// value.
constexpr int kTransferProgressBase = 5;
// Shortest time between two real gone looks by the holder; calls in between get its cached
// verdict.
constexpr int kGoneLookSliceMs = 50;

// Version answers whose layout carries the parameter status byte: the 42- and
// 58-byte identity forms (low 4 bits of shortBytes[3]). The short and the
// aggregate forms carry none, and their bytes at that place mean other things.
bool versionFormCarriesParamStatus(int payloadSize)
{
    return payloadSize == 42 || payloadSize == 58;
}

bool isModuleMode(int mode)
{
    // Modes 10..15 are the module pass-through channels; targetIndexForMode maps them to board
    // indexes 1..6.
    return mode >= 10 && mode <= 15;
}

} // namespace

// Lease owner keys: the page's connect uses the first and the batch page's connect the second; the
// key is also the one under which the coordinator remembers the preferred port.
const QString Hc32ParamService::kPageOwnerKey = QStringLiteral("Hc32ParamPage");
const QString Hc32ParamService::kBatchOwnerKey = QStringLiteral("Hc32BatchParamPage");

// The link writes and reads through m_port and reports status and log lines back through these two
// lambdas.
Hc32ParamService::Hc32ParamService(QObject *parent)
    : ServiceState(parent)
    , m_link(
          &m_port, [this](const QString &text) { setStatusText(text); },
          [this](const QString &line) { appendLog(line); })
{
    // The link asks at every write and every turn of a wait; the holder looks
    // at most every kGoneLookSliceMs of that (its own look needs the event
    // loop, which a wait serves only between its reads).
    m_link.setGoneCheck([this] {
        // Within kGoneLookSliceMs of the last look, the holder's cached verdict is returned;
        // otherwise the timer restarts and the holder looks again. For example, link calls every
        // 10 ms give one real look per 50 ms.
        if (m_goneLook.isValid() && !m_goneLook.hasExpired(kGoneLookSliceMs))
            return m_holder.deviceGone();
        m_goneLook.start();
        return m_holder.lookForGone();
    });
    // The holder's gone signal is the only way takeDeviceGone is reached here.
    connect(&m_holder, &SerialPortHolder::gone, this, &Hc32ParamService::takeDeviceGone);
    Hc32ParamLink::SettleHooks settle;
    settle.waiting = [this](const QString &request, qint64 ms) { showSettle(request, ms); };
    // A settle wait ends early once stopWaiting has set m_stopAsked.
    settle.stopped = [this] { return m_stopAsked; };
    m_link.setSettleHooks(settle);
    m_link.useVersionQuestions(m_versionQuestions);
    // What was read of a board is of the glove on the port: another port
    // (a pick, a typed name, the page's preference, a connect elsewhere)
    // shows none of it until it is read there.
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, &Hc32ParamService::clearDeviceTexts);
    // Single-shot, so a read asked for several times before it fires runs only once;
    // scheduleParamRead restarts it.
    m_readTimer = new QTimer(this);
    m_readTimer->setSingleShot(true);
    connect(m_readTimer, &QTimer::timeout, this, &Hc32ParamService::readDeviceParams);
    setStatusText(QStringLiteral("Not connected"));
    refreshPorts();
}

// The pending read is stopped first so that it cannot fire while the port is being closed and the
// lease given back.
Hc32ParamService::~Hc32ParamService()
{
    m_readTimer->stop();
    m_holder.close();
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QStringList Hc32ParamService::baudRates() const
{
    // The offered baud rates, in the order the page lists them.
    return {QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("230400"), QStringLiteral("115200")};
}

// ---- properties ------------------------------------------------------------

void Hc32ParamService::setFilePath(const QString &path)
{
    // assignIfChanged stores the value and reports whether it differed, so the signal goes out
    // only on a real change.
    if (assignIfChanged(m_filePath, path))
        emit filePathChanged();
}

void Hc32ParamService::setSavePath(const QString &path)
{
    // A blank path marks the save path as automatic: setSerialNumberText then fills in the default
    // folder once a serial number is read.
    m_savePathAutomatic = path.trimmed().isEmpty();
    setSavePathValue(path);
}

void Hc32ParamService::setSavePathValue(const QString &path)
{
    if (assignIfChanged(m_savePath, path))
        emit savePathChanged();
}

void Hc32ParamService::setLastOperation(const QString &text, bool ok)
{
    // Both assignments run before the test, with no short-circuit, so text and flag are both
    // stored even when only one changes.
    const bool textChanged = assignIfChanged(m_lastOperationText, text);
    const bool okChanged = assignIfChanged(m_lastOperationOk, ok);
    if (textChanged || okChanged)
        emit lastOperationChanged();
    // Called even when nothing changed, so that each report of an outcome also keeps the window
    // alive.
    Hc32ParamLink::keepAlive();
}

// An operation refused before it began: the page shows this failure, not
// the outcome of the one before.
void Hc32ParamService::refuse(const QString &status, const QString &lastOperation)
{
    // Status, progress and last operation are all set, so no trace of the previous operation's
    // outcome stays on the page.
    setStatusText(status);
    setProgressAlive(0);
    setLastOperation(lastOperation, false);
}

void Hc32ParamService::beginOperation()
{
    // Cleared at each start, so a stop asked during an earlier wait cannot cut this operation
    // short.
    m_stopAsked = false;
    setRunning(true);
}

void Hc32ParamService::stopWaiting()
{
    // A stop counts only while a wait text is shown, that is, while a settle wait is running;
    // otherwise the request is ignored.
    if (!waitText().isEmpty())
        m_stopAsked = true;
}

void Hc32ParamService::showSettle(const QString &request, qint64 ms)
{
    // The wait is rounded up to whole seconds: 1 ms and 1000 ms both show 1, and 1001 ms shows 2.
    // An empty request clears the text.
    const QString text = request.isEmpty()
                             ? QString()
                             : QStringLiteral("等待先前的%1请求可能迟到的应答，最多%2秒")
                                   .arg(request, QString::number((ms + 999) / 1000));
    if (setWaitText(text))
        emit waitingTextChanged();
}

void Hc32ParamService::setProgressAlive(int value)
{
    setProgress(value);
    Hc32ParamLink::keepAlive();
}

void Hc32ParamService::setConnected(bool connected)
{
    // The announced target is checked again after every change of the connection state.
    if (assignIfChanged(m_connected, connected))
        emit connectedChanged();
    announceTarget();
}

void Hc32ParamService::setMode(int passthroughMode)
{
    // The link is told the same mode, so its requests go to the board that is currently selected.
    m_mode = passthroughMode;
    m_link.setPlace(passthroughMode);
    announceTarget();
}

bool Hc32ParamService::isTargetMode(int passthroughMode)
{
    // Accepts MainBoard and 10..15; any other mode leaves m_chosenMode as it was.
    return passthroughMode == MainBoard || isModuleMode(passthroughMode);
}

void Hc32ParamService::setTargetMode(int passthroughMode)
{
    if (isTargetMode(passthroughMode))
        m_chosenMode = passthroughMode;
    announceTarget();
}

void Hc32ParamService::announceTarget()
{
    // The signal goes out only when targetMode() gives something other than what was last
    // announced.
    if (assignIfChanged(m_announcedTarget, targetMode()))
        emit targetModeChanged();
}

void Hc32ParamService::setDeviceGone(bool gone)
{
    if (assignIfChanged(m_deviceGone, gone))
        emit deviceGoneChanged();
}

void Hc32ParamService::takeDeviceGone(const QString &text)
{
    // Told once an open by the holder; the port is quiet from here on. The
    // glove that comes back on the port may be another: what was read of
    // this one goes.
    setDeviceGone(true);
    clearDeviceTexts();
    const QString line = QStringLiteral("串口错误：%1").arg(text);
    setStatusText(line);
    appendLog(line);
}

bool Hc32ParamService::portReady()
{
    // A closed port, or one where no gone is seen, needs nothing here; callers that need an open
    // port check that for themselves.
    if (!m_port.isOpen() || !m_holder.lookForGone())
        return true;
    const QString name = m_holder.portName();
    // A reopen is tried only when GloveGone does not report the port itself as gone.
    if (!GloveGone::portGone(name) && m_holder.reopen()) {
        setDeviceGone(false);
        m_link.clearReceiveBuffer();
        appendLog(QStringLiteral("设备已重新连接，已重新打开 %1").arg(name));
        // The glove came back restarted, without its pass-through.
        const int mode = m_mode;
        // m_mode is reset first because enterMode returns at once when asked for the current mode;
        // from 0 it sends the full exit-then-select sequence again.
        setMode(0);
        if (mode != 0 && !enterMode(mode)) {
            sayIfGone();
            return false;
        }
        return true;
    }
    if (!m_port.isOpen()) {
        // The reopen failed and returned the lease: the connection is over.
        m_ownerKey.clear();
        setDeviceGone(false);
        setConnected(false);
    }
    // Said at each refused operation, so that it shows the operation's end.
    setStatusText(GloveGone::statusText());
    appendLog(GloveGone::statusText());
    return false;
}

bool Hc32ParamService::sayIfGone()
{
    if (!m_deviceGone)
        return false;
    setStatusText(GloveGone::statusText());
    return true;
}

void Hc32ParamService::setBoardText(BoardText which, const QString &text)
{
    // Maps each BoardText to its member and its change signal, so all six texts share one
    // assign-and-notify path.
    struct Property
    {
        QString Hc32ParamService::*member;
        void (Hc32ParamService::*changed)();
    };
    const Property property = [which]() -> Property {
        switch (which) {
        case BoardText::Version:
            return {&Hc32ParamService::m_versionText, &Hc32ParamService::versionTextChanged};
        case BoardText::CalibStatus:
            return {&Hc32ParamService::m_calibParamStatusText, &Hc32ParamService::calibParamStatusTextChanged};
        case BoardText::CalibFileName:
            return {&Hc32ParamService::m_calibParamFileName, &Hc32ParamService::calibParamFileNameChanged};
        case BoardText::CalibOperator:
            return {&Hc32ParamService::m_calibParamOperatorName, &Hc32ParamService::calibParamOperatorNameChanged};
        case BoardText::CalibPn:
            return {&Hc32ParamService::m_calibParamPnText, &Hc32ParamService::calibParamPnTextChanged};
        case BoardText::CalibHand:
            return {&Hc32ParamService::m_calibParamHandText, &Hc32ParamService::calibParamHandTextChanged};
        }
        // Every enumerator returns above, so this point cannot be reached for a valid value.
        Q_UNREACHABLE();
    }();
    if (assignIfChanged(this->*property.member, text))
        emit(this->*property.changed)();
}

void Hc32ParamService::setSerialNumberText(const QString &text)
{
    if (assignIfChanged(m_serialNumberText, text))
        emit serialNumberTextChanged();
    // The default save folder follows the serial number only while the save path is automatic or
    // blank; a path the user typed stays.
    if (!text.isEmpty() && (m_savePathAutomatic || m_savePath.trimmed().isEmpty()))
        setSavePathValue(defaultSaveFolder());
}

void Hc32ParamService::setProductionRecordRows(const QStringList &rows)
{
    if (assignIfChanged(m_productionRecordRows, rows))
        emit productionRecordChanged();
}

void Hc32ParamService::rereadMainRecord()
{
    // Used after a successful write. Each of the two reads may fail on its own, and a failed read
    // leaves the earlier text or rows as they were.
    MainParamInfo info;
    if (m_link.readMainInfo(kAfterWriteInfoMs, &info))
        setBoardText(BoardText::CalibStatus, paramStatusText(info.status));
    QByteArray record;
    if (m_link.readMainRecord(kAfterWriteRecordMs, &record))
        applyRecord(record, true);
}

void Hc32ParamService::clearDeviceTexts()
{
    // Clears every text read from a board, so nothing from one glove or port stays shown for
    // another.
    setProductionRecordRows({});
    setBoardText(BoardText::Version, {});
    setSerialNumberText({});
    setBoardText(BoardText::CalibStatus, {});
    setBoardText(BoardText::CalibFileName, {});
    setBoardText(BoardText::CalibOperator, {});
    setBoardText(BoardText::CalibPn, {});
    setBoardText(BoardText::CalibHand, {});
}

void Hc32ParamService::applyRecord(const QByteArray &record, bool mainLayout)
{
    RecordView view;
    // The hand row shows only while the service talks to the main board directly (m_mode 0). A
    // record shorter than 264 bytes shows only the length note, with its size.
    if (!decodeRecord(record, mainLayout, m_mode == 0, &view)) {
        setProductionRecordRows({recordTooShortNote(int(record.size()))});
        return;
    }
    setBoardText(BoardText::CalibFileName, view.fileName);
    setBoardText(BoardText::CalibOperator, view.operatorName);
    setBoardText(BoardText::CalibPn, view.pnText);
    setBoardText(BoardText::CalibHand, view.handText);
    setProductionRecordRows(view.rows);
}

// ---- ports and connection --------------------------------------------------

void Hc32ParamService::refreshPorts()
{
    // Each entry text maps to the port name at the same index, so a picked entry can be turned
    // back into a port name.
    const QList<PortCatalogue::PortInfo> ports = PortCatalogue::availablePorts();
    const QStringList entries = SerialTransport::portEntryTexts(ports);
    QHash<QString, QString> names;
    for (int i = 0; i < entries.size(); ++i)
        names.insert(entries.at(i), ports.at(i).portName);
    // Nothing is emitted when neither the list nor the mapping changed.
    if (entries == m_availablePorts && names == m_portNames)
        return;
    m_availablePorts = entries;
    m_portNames = names;
    emit availablePortsChanged();
}

QString Hc32ParamService::portNameForText(const QString &portText) const
{
    // Text that is not a listed entry, such as a typed name, goes through listEntryName.
    const auto it = m_portNames.constFind(portText);
    if (it != m_portNames.constEnd())
        return it.value();
    return listEntryName(portText);
}

bool Hc32ParamService::connectDevice(const QString &portName, const QString &baudRateText, int passthroughMode)
{
    // The page's connect reads the parameters afterwards; the batch connect below does not and
    // uses its own owner key.
    return connectWith(portName, baudRateText, passthroughMode, true, kPageOwnerKey);
}

bool Hc32ParamService::connectDeviceForBatch(const QString &portName, const QString &speedText, int passthroughMode)
{
    return connectWith(portName, speedText, passthroughMode, false, kBatchOwnerKey);
}

bool Hc32ParamService::connectWith(const QString &portText, const QString &baudText, int passthroughMode,
                                   bool readParams, const QString &ownerKey)
{
    // Refused with no status while another operation runs.
    if (running())
        return false;
    // readBaudRate gives 0 for text it cannot use.
    const int baudRate = readBaudRate(baudText);
    if (baudRate == 0) {
        setStatusText(QStringLiteral("Invalid baudrate"));
        return false;
    }
    // The board asked for is what the page shows from now on (while the
    // port is open: the board the service talks to).
    setTargetMode(passthroughMode < 1 ? MainBoard : passthroughMode);
    beginOperation();
    setProgressAlive(0);
    setStatusText(QStringLiteral("正在打开串口"));
    if (!openPort(portText, baudRate, ownerKey)) {
        setProgressAlive(0);
        setRunning(false);
        return false;
    }

    // Input from before the connect is dropped in both the port and the link, so stale frames
    // cannot be taken as answers.
    m_port.clear(QSerialPort::Input);
    m_link.clearInput();
    // After an open the board's pass-through state is unknown, so the service starts from 0: the
    // main board path sends an exit frame anyway, and enterMode does exit-then-select.
    setMode(0);
    if (passthroughMode < 1) {
        leavePassthroughQuietly();
    } else {
        setStatusText(QStringLiteral("正在切换到%1").arg(targetNameForMode(passthroughMode)));
        if (!enterMode(passthroughMode)) {
            setProgressAlive(0);
            setRunning(false);
            return false;
        }
    }
    setProductionRecordRows({});
    if (readParams)
        setStatusText(QStringLiteral("已连接，正在读取参数"));
    else
        setStatusText(QStringLiteral("已连接，准备批量导入"));
    // Full progress only if the port is still connected after the mode steps.
    setProgressAlive(m_connected ? 100 : 0);
    setRunning(false);
    // Timed from the connect's end: its last steps serve the event loop, and
    // a read that came due there would find the connect running and be lost.
    if (readParams)
        scheduleParamRead();
    return m_connected;
}

bool Hc32ParamService::openPort(const QString &portText, int baudRate, const QString &ownerKey)
{
    const QString name = portNameForText(portText);
    if (name.isEmpty()) {
        setStatusText(QStringLiteral("Select serial port"));
        return false;
    }
    // The port the connect acts on is what the page shows from now on.
    m_portChoice.use(name);
    // An open port is closed first, so each connect starts from a fresh lease.
    if (m_port.isOpen()) {
        m_holder.close();
        setDeviceGone(false);
        setConnected(false);
    }
    // A blank owner key falls back to the page's key.
    const QString key = ownerKey.trimmed().isEmpty() ? kPageOwnerKey : ownerKey.trimmed();
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenPauseMs;
    options.readBufferSize = kReadBufferSize;
    // The input is not cleared at open because connectWith clears both the port and the link input
    // itself right after.
    options.clearInputAfterOpen = false;
    // The holder is given disconnectDevice as the callback for the lease.
    if (!m_holder.openLeased(key, this, name, baudRate, [this] { disconnectDevice(); }, options)) {
        setStatusText(m_holder.errorString());
        return false;
    }
    setDeviceGone(false);
    m_ownerKey = key;
    // Request ledger and version questions are looked up by port name, so services on the same
    // port share them.
    m_link.useLedger(Hc32RequestLedger::ofPort(name));
    m_versionQuestions = VelmarixDevice::VersionQuestions::ofPort(name);
    m_link.useVersionQuestions(m_versionQuestions);
    SerialPortCoordinator::instance()->rememberPreferredPort(key, name);
    setConnected(true);
    const QString text = QStringLiteral("Connected %1 @ %2").arg(name, QString::number(baudRate));
    setStatusText(text);
    appendLog(text);
    return true;
}

void Hc32ParamService::leavePassthroughQuietly()
{
    if (!m_port.isOpen())
        return;
    // The exit frame is sent whatever state the board is in; any answer that arrives within
    // kExitAnswerWaitMs is read and thrown away along with the link's buffer.
    VelmarixDevice::writeWithin(&m_port, passthroughExitFrame, kExitWriteWaitMs, &Hc32ParamLink::keepAlive);
    m_port.waitForReadyRead(kExitAnswerWaitMs);
    m_port.readAll();
    m_link.clearReceiveBuffer();
}

bool Hc32ParamService::selectMode(int passthroughMode)
{
    if (!m_port.isOpen()) {
        setStatusText(QStringLiteral("Serial port not connected"));
        return false;
    }
    // Only 0 (main board) or a module mode 10..15 may be sent.
    if (passthroughMode != 0 && !isModuleMode(passthroughMode)) {
        setStatusText(QStringLiteral("Invalid fingertip or wrist passthrough target"));
        return false;
    }
    const bool selected = Hc32ParamLink::selectTarget(&m_port, passthroughMode, kSelectGapMs, kSelectWriteWaitMs);
    m_link.clearReceiveBuffer();
    return selected;
}

bool Hc32ParamService::enterMode(int passthroughMode)
{
    // Any mode below 1 means the main board; the board is sent the exit only when it is believed
    // to be in a module.
    if (passthroughMode < 1) {
        if (m_mode != 0 && !selectMode(0))
            return false;
        setMode(0);
        return true;
    }
    // Returns early for the current mode, so a caller that cannot be sure of the board's state
    // must reset m_mode to 0 first.
    if (passthroughMode == m_mode)
        return true;
    appendLog(QStringLiteral("切换 4A0 透传通道 %1").arg(passthroughMode));
    // The board always leaves pass-through first, even when m_mode is already 0, so selection
    // starts from a known state.
    if (!selectMode(0)) {
        setStatusText(QStringLiteral("退出透传失败"));
        return false;
    }
    // The board has left pass-through: whatever follows, no module is selected now.
    setMode(0);
    if (!selectMode(passthroughMode)) {
        setStatusText(QStringLiteral("进入透传失败"));
        return false;
    }
    setMode(passthroughMode);
    return true;
}

void Hc32ParamService::disconnectDevice()
{
    // A pending deferred read must not run against a port that is closing.
    m_readTimer->stop();
    // The board it talked to stays what the page shows once it is closed.
    if (m_connected)
        setTargetMode(m_mode);
    if (m_port.isOpen()) {
        // The board leaves any module before the port closes, so it is back on the main board for
        // the next connect.
        if (m_mode != 0) {
            selectMode(0);
            setMode(0);
        }
        m_holder.close();
        if (!m_ownerKey.isEmpty())
            SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
        setDeviceGone(false);
        setConnected(false);
    }
    setMode(0);
    m_ownerKey.clear();
    m_link.clearReceiveBuffer();
    clearDeviceTexts();
    setStatusText(QStringLiteral("Disconnected"));
}

void Hc32ParamService::scheduleParamRead()
{
    m_readTimer->start(kDeferredReadMs);
}

// Refused while running or without an open port; otherwise the page's texts are cleared and the
// new board is read by a deferred read.
bool Hc32ParamService::switchTarget(int passthroughMode)
{
    if (running())
        return false;
    if (!m_port.isOpen()) {
        setStatusText(QStringLiteral("请先连接主控板串口"));
        return false;
    }
    if (!portReady())
        return false;
    setTargetMode(passthroughMode < 1 ? MainBoard : passthroughMode);
    beginOperation();
    setProgressAlive(0);
    clearDeviceTexts();
    bool switched = true;
    if (passthroughMode > 0) {
        setStatusText(QStringLiteral("正在切换到%1").arg(targetNameForMode(passthroughMode)));
        switched = enterMode(passthroughMode);
    } else {
        setStatusText(QStringLiteral("正在切回主控板"));
        // Back to the main board: leave the module if one is selected, then also send the exit
        // frame quietly and stop the data stream.
        if (m_mode != 0 && !selectMode(0)) {
            switched = false;
        } else {
            setMode(0);
            leavePassthroughQuietly();
            stopDataStream();
        }
    }
    // 40 marks a switch that worked; the deferred read moves the progress on from there.
    setProgressAlive(switched ? 40 : 0);
    if (!switched)
        sayIfGone();
    setRunning(false);
    if (!switched)
        return false;
    setStatusText(QStringLiteral("目标已切换，正在读取参数"));
    scheduleParamRead();
    return true;
}

// The stop must reach the main board, so the module is left, the stream stopped and the module
// selected again; if leaving fails, nothing is sent.
void Hc32ParamService::stopStreamBehindModule()
{
    const int mode = m_mode;
    if (!selectMode(0))
        return;
    setMode(0);
    stopDataStream();
    if (selectMode(mode))
        setMode(mode);
    else
        setStatusText(QStringLiteral("进入透传失败"));
}

void Hc32ParamService::stopDataStream()
{
    VelmarixDevice::stopDataStreamSequence(
        &m_port, [this](const QString &line) { appendLog(line); }, &Hc32ParamLink::keepAlive);
    appendLog(QStringLiteral("Stop data stream command sent"));
}

// ---- reading ---------------------------------------------------------------

void Hc32ParamService::refreshParams()
{
    readDeviceParams();
}

bool Hc32ParamService::readVersionAndSerial(int overallMs)
{
    // A module gets more queries, wider gaps and a longer budget than the main board.
    const bool module = m_mode != 0;
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    // A version answer names no board: before this board is asked, another
    // board's question (the module talked to before, or one another page
    // asked) is read out until it can draw no answer any more. The window
    // stays alive meanwhile.
    const QByteArray key = VelmarixDevice::VersionQuestions::key(m_mode, query);
    VelmarixDevice::VersionQuestions::Settle settle;
    settle.sliceMs = Hc32ParamLink::kEventSliceMs;
    settle.idle = &Hc32ParamLink::serveEvents;
    settle.stopped = [this] { return m_link.deviceGone() || m_stopAsked; };
    const QString request = QStringLiteral("版本查询");
    settle.waiting = [this, &request](qint64 ms) { showSettle(ms > 0 ? request : QString(), ms); };
    // Fails when the settle was stopped or the device went away; only a stop is reported as a
    // request that was not sent.
    if (!m_versionQuestions->settleOthers(&m_port, key, settle)) {
        if (m_stopAsked)
            setStatusText(QStringLiteral("已停止等待：%1未发送").arg(request));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Cleared after the settle, so any answer to the earlier questions that arrived during the
    // settle is dropped before these queries go out.
    m_link.clearInput();
    // Several copies of the query are sent, kVersionGapModuleMs or kVersionGapMainMs apart; a
    // failed write ends the sending, and only the copies actually written are counted in asked.
    const int queries = module ? kVersionQueriesModule : kVersionQueriesMain;
    int asked = 0;
    for (int i = 0; i < queries; ++i) {
        if (!VelmarixDevice::writeAllBytes(&m_port, query, kVersionWriteWaitMs))
            break;
        ++asked;
        // Each copy is recorded with the full budget, so that another reader's settle waits out
        // its possible answer.
        m_versionQuestions->asked(key, overallMs);
        Hc32ParamLink::pause(module ? kVersionGapModuleMs : kVersionGapMainMs);
    }
    // The first answer that the version parser takes; other frames are
    // dropped. The time runs while the queries go out too, and a busy machine
    // can use it all up before the first read while the board answers at
    // once: a read whose time is up still takes an answer already received.
    // For a module, the main board's aggregate record is a late answer to a
    // question of the main board (another page's, or the console's).
    VelmarixDevice::DeviceVersionInfo info;
    const auto isVersionAnswer = [&info, module](const Frame &frame) {
        VelmarixDevice::DeviceVersionInfo parsed;
        if (frame.type != ReplyCommand::Version || frame.payload.size() > kVersionPayloadMax
            || !VelmarixDevice::parseVersionPayload(frame.payload, &parsed) || !VelmarixDevice::answersBoard(parsed, module))
            return false;
        info = parsed;
        return true;
    };
    Frame frame;
    for (;;) {
        // The slice is at most kVersionReadSliceMs. Once left is 0 or less, the read gets no fresh
        // wait and can only take an answer already received; with a 900 ms budget and 950 ms gone,
        // left is -50.
        const qint64 left = overallMs - clock.elapsed();
        if (m_link.readFrame(int(qMin(left, qint64(kVersionReadSliceMs))), left > 0, &frame,
                             isVersionAnswer))
            break;
        // Ends on the budget or on a gone device; the timeout is logged only when the device is
        // still there.
        if (clock.elapsed() >= overallMs || m_deviceGone) {
            if (!m_deviceGone)
                appendLog(QStringLiteral("Version/SN timeout"));
            return false;
        }
    }
    m_versionQuestions->answered(key);
    // The read's other copies: a sound board has answered them by now (or
    // does within moments). Their answers are taken in until each copy has
    // one, within the read's own time, so that no later read waits for them.
    for (int answers = 1; answers < asked && clock.elapsed() < overallMs && !m_deviceGone;) {
        Frame copyAnswer;
        const auto isVersion = [](const Frame &f) { return f.type == ReplyCommand::Version; };
        if (!m_link.readFrame(int(qMin<qint64>(overallMs - clock.elapsed(), kVersionReadSliceMs)), false, &copyAnswer,
                              isVersion))
            continue;
        VelmarixDevice::DeviceVersionInfo late;
        // Any version answer that parses is recorded as late, but only one that answers this board
        // counts toward the copies.
        if (!VelmarixDevice::parseVersionPayload(copyAnswer.payload, &late))
            continue;
        m_versionQuestions->answeredLate(late);
        if (VelmarixDevice::answersBoard(late, module))
            ++answers;
    }
    // The serial text from the answer is used when present, else the text formed from the main
    // chip serial.
    const QString serial = !info.serialText.isEmpty() ? QString::fromLatin1(info.serialText)
                                                       : VelmarixDevice::chipSerialText(info.mainChipSerial);
    setBoardText(BoardText::Version, info.versionText());
    setSerialNumberText(serial);
    // frame still holds the first accepted answer; only its 42- or 58-byte forms carry the status
    // byte.
    if (versionFormCarriesParamStatus(int(frame.payload.size())))
        setBoardText(BoardText::CalibStatus, paramStatusText(info.shortBytes[3]));
    appendLog(QStringLiteral("Version %1, SN %2").arg(info.versionText(), serial));
    return true;
}

void Hc32ParamService::readDeviceParams()
{
    // Returns without a status when busy, when the port is closed, or when portReady refuses;
    // portReady reports its own refusal.
    if (running() || !m_port.isOpen() || !portReady())
        return;
    beginOperation();
    setProgressAlive(10);
    setStatusText(QStringLiteral("读取版本与SN"));
    const bool module = m_mode != 0;
    // A failed version read does not stop the record read; it only changes the final status text.
    const bool versionRead = readVersionAndSerial(module ? kVersionOverallModuleMs : kVersionOverallMainMs);
    setProgressAlive(45);

    bool recordRead = false;
    QByteArray record;
    if (m_stopAsked) {
        // Stopped while the version question waited: nothing more is asked.
    } else if (!module) {
        setStatusText(QStringLiteral("读取主控板参数"));
        MainParamInfo info;
        if (m_link.readMainInfo(kRefreshMainInfoMs, &info))
            setBoardText(BoardText::CalibStatus, paramStatusText(info.status));
        if (m_link.readMainRecord(kRefreshMainRecordMs, &record)) {
            applyRecord(record, true);
            // Only a record of full length counts as read; a short one has already shown its
            // length note through applyRecord.
            recordRead = record.size() >= kRecordSize;
        } else {
            setProductionRecordRows({kMainRecordTimeoutNote});
        }
    } else {
        setStatusText(QStringLiteral("读取%1参数").arg(targetNameForMode(m_mode)));
        // The module's board index (mode - 9) selects whose record is read.
        if (m_link.readTargetRecord(targetIndexForMode(m_mode), &record)) {
            applyRecord(record, false);
            recordRead = record.size() >= kRecordSize;
        } else if (!m_stopAsked) {
            setProductionRecordRows({kRecordTimeoutNote});
        }
        TargetParamInfo info;
        // The module's info is asked only when no stop came, and it may change the file name and
        // operator texts that the record set.
        if (!m_stopAsked && m_link.readTargetInfo(kRefreshTargetInfoMs, &info)) {
            setBoardText(BoardText::CalibStatus, paramStatusText(info.status));
            setBoardText(BoardText::CalibFileName, info.fileName);
            setBoardText(BoardText::CalibOperator, info.operatorName);
        }
    }
    // The missing note is shown only when no other note or row filled the list.
    if (!recordRead && m_productionRecordRows.isEmpty())
        setProductionRecordRows({kRecordMissingNote});

    setProgressAlive(m_stopAsked ? 0 : 100);
    // A device that has gone cannot answer: that is said, not its silence; a
    // stopped wait has said which request it did not send.
    if (recordRead && !m_stopAsked)
        setStatusText(QStringLiteral("参数读取完成"));
    else if (!m_stopAsked && !sayIfGone())
        setStatusText(versionRead ? QStringLiteral("已连接，参数记录未返回")
                                  : QStringLiteral("已连接，版本和参数未返回"));
    setRunning(false);
}

// ---- part number and hand type ---------------------------------------------

bool Hc32ParamService::setMainBoardPn(const QString &pnText)
{
    // Checks run cheapest first: busy, port closed, wrong board, then the typed text, and only
    // then portReady.
    if (running())
        return false;
    if (!m_port.isOpen()) {
        setLastOperation(QStringLiteral("PN写入失败：串口未连接"), false);
        setStatusText(QStringLiteral("Serial port not connected"));
        return false;
    }
    if (m_mode != 0) {
        setLastOperation(QStringLiteral("PN写入失败：PN只属于4A0主控板"), false);
        return false;
    }
    // What the typed text alone decides is refused before the board is told
    // anything (not even to stop its stream).
    const QString pn = pnText.trimmed();
    if (pn.isEmpty()) {
        setLastOperation(QStringLiteral("PN写入失败：PN不能为空"), false);
        return false;
    }
    // partNumberFits decides whether the text can be stored.
    if (!partNumberFits(pn)) {
        setLastOperation(QStringLiteral("PN写入失败：最多15个ASCII字符"), false);
        return false;
    }
    if (!portReady()) {
        setLastOperation(QStringLiteral("PN写入失败：%1").arg(SerialPortHolder::kDeviceGoneText), false);
        return false;
    }
    beginOperation();
    setProgressAlive(0);
    // The stream is stopped and pending input dropped before the write, so the reads for its
    // answer start from an empty buffer.
    stopDataStream();
    m_link.clearInput();

    bool ok = false;
    if (m_link.writeMainPartNumber(pn)) {
        ok = true;
        setBoardText(BoardText::CalibPn, pn);
        setLastOperation(QStringLiteral("PN写入成功：%1").arg(pn), true);
        setStatusText(QStringLiteral("PN write done"));
        appendLog(QStringLiteral("4A0 PN写入成功：%1").arg(pn));
    } else if (sayIfGone()) {
        setLastOperation(QStringLiteral("PN写入失败：%1").arg(SerialPortHolder::kDeviceGoneText), false);
        appendLog(QStringLiteral("4A0 PN写入失败：%1").arg(pn));
    } else if (m_stopAsked) {
        // Not sent: the status says so.
        setLastOperation(QStringLiteral("PN写入失败：已停止"), false);
        appendLog(QStringLiteral("4A0 PN写入失败：%1").arg(pn));
    } else {
        setLastOperation(QStringLiteral("PN写入失败：设备未确认保存"), false);
        setStatusText(QStringLiteral("PN write failed"));
        appendLog(QStringLiteral("4A0 PN写入失败：%1").arg(pn));
    }
    // The main record is read again only after a confirmed write, so the page shows what the board
    // now holds.
    if (ok) {
        setProgressAlive(100);
        rereadMainRecord();
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::setMainBoardHandType(int handType)
{
    if (running())
        return false;
    if (!m_port.isOpen()) {
        setLastOperation(QStringLiteral("手型配置失败：串口未连接"), false);
        setStatusText(QStringLiteral("Serial port not connected"));
        return false;
    }
    if (m_mode != 0) {
        setLastOperation(QStringLiteral("手型配置失败：只支持4A0主控板"), false);
        return false;
    }
    // Only 0 and 1 are accepted: 1 is written as the right hand, 0 as the left.
    if (handType != 0 && handType != 1) {
        setLastOperation(QStringLiteral("手型配置失败：参数无效"), false);
        return false;
    }
    if (!portReady()) {
        setLastOperation(QStringLiteral("手型配置失败：%1").arg(SerialPortHolder::kDeviceGoneText), false);
        return false;
    }
    beginOperation();
    setProgressAlive(0);
    stopDataStream();
    m_link.clearInput();

    const QString hand = handType == 1 ? QStringLiteral("右手") : QStringLiteral("左手");
    // The board texts change only after the board confirms; a failure leaves the shown hand as it
    // was.
    const bool ok = m_link.writeMainHandType(handType == 1);
    if (ok) {
        setBoardText(BoardText::CalibHand, hand);
        setLastOperation(QStringLiteral("手型配置成功：%1").arg(hand), true);
        setStatusText(QStringLiteral("Hand type write done"));
        appendLog(QStringLiteral("4A0手型配置成功：%1").arg(hand));
        setProgressAlive(100);
        rereadMainRecord();
    } else if (sayIfGone()) {
        setLastOperation(QStringLiteral("手型配置失败：%1").arg(SerialPortHolder::kDeviceGoneText), false);
        appendLog(QStringLiteral("4A0手型配置失败：%1").arg(hand));
    } else if (m_stopAsked) {
        setLastOperation(QStringLiteral("手型配置失败：已停止"), false);
        appendLog(QStringLiteral("4A0手型配置失败：%1").arg(hand));
    } else {
        setLastOperation(QStringLiteral("手型配置失败：设备未确认保存"), false);
        setStatusText(QStringLiteral("Hand type write failed"));
        appendLog(QStringLiteral("4A0手型配置失败：%1").arg(hand));
    }
    setRunning(false);
    return ok;
}

// ---- progress of a body transfer --------------------------------------------

Hc32ParamLink::Progress Hc32ParamService::transferProgress(quint32 total, int span)
{
    // Maps bytes done onto span and adds the base. For total 1000, span 90, offset 500 and length
    // 100: 600 * 90 / 1000 = 54, plus 5 gives 59. A total of 0 leaves the progress unchanged.
    return [this, total, span](quint32 offset, quint32 length) {
        if (total > 0)
            setProgressAlive(int(qint64(offset + length) * span / total) + kTransferProgressBase);
    };
}
