/*
 * Backs the CAN console with a GdCanUpgradeLoader it owns, two timers and a bounded frame history.
 * connectBus opens one channel in classic or FD mode and starts the poll timer. Each poll tick
 * drains the receive queue into m_history and only marks the log dirty; the always-running refresh
 * timer then rebuilds the log text when it is dirty. disconnectBus and takeAdapterGone both stop
 * the poll and release the channel. sendFrame parses the identifier and bytes, pads FD payloads to
 * a length code, and records what it sent in bus() only after a successful write.
 */
#include "diag/CanDebugService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QTimer>

#include <cstring>

namespace {

// What the page shows before anything was chosen or used: classic CAN at
// "500K", CAN FD at "500K" / "2M"; frames on 123 (hexadecimal), standard
// identifiers, with the bit-rate switch in CAN FD.
PcanBusSettings::Values busDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.fdNominalRate = QStringLiteral("500K");
    values.fdDataRate = QStringLiteral("2M");
    values.txIdText = QStringLiteral("123");
    values.bitRateSwitch = true;
    return values;
}

} // namespace

CanDebugService::CanDebugService(QObject *parent)
    : PcanChannelServiceState(busDefaults(), parent)
    , m_loader(std::make_unique<GdCanUpgradeLoader>())
    , m_pollTimer(new QTimer(this))
    , m_refreshTimer(new QTimer(this))
{
    // The poll timer is configured here but started only by a successful connectBus. The refresh
    // timer runs for the service's whole life.
    m_pollTimer->setInterval(kPollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, &CanDebugService::pollReceive);
    m_refreshTimer->setInterval(kRefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &CanDebugService::refreshTick);
    m_refreshTimer->start();
    // Told inside the read or write that found it: taken once that call is done.
    connect(m_loader.get(), &PcanLoaderBase::adapterGone, this, &CanDebugService::takeAdapterGone,
            Qt::QueuedConnection);
}

CanDebugService::~CanDebugService()
{
    // Runs in the destructor body, while m_loader still exists, so an open channel is
    // uninitialized before the binding is destroyed.
    disconnectBus();
}

QStringList CanDebugService::classicBaudRates() const
{
    // The upgrade rates but 800K, which connectBus takes all the same.
    QStringList names = pcanUpgradeBitRateNames();
    names.removeAll(QStringLiteral("800K"));
    return names;
}

QStringList CanDebugService::fdNominalRates() const
{
    return canFdNominalRateNames();
}

QStringList CanDebugService::fdDataRates() const
{
    return canFdDataRateNames();
}

void CanDebugService::refreshDevices()
{
    // The binding is loaded on first use with an empty path. If it cannot be loaded, the channel
    // list is emptied and the status tells the user to install the driver.
    if (!m_loader->isLoaded() && !m_loader->load(QString())) {
        replaceChannelOptions({}, Announce::Always);
        setStatusText(QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
        return;
    }
    // Unlike the other services' lists, the console's stays in probe order.
    m_rescanDue = false;
    replaceChannelOptions(m_loader->scanChannels(true, PcanChannelOrder::Probe), Announce::Always);
    // While connected, the status keeps the connection text instead of the device count.
    if (!m_connected) {
        setStatusText(channelOptionList().isEmpty()
                          ? QStringLiteral("未检测到 PCAN 设备")
                          : QStringLiteral("已检测到 %1 个 PCAN 通道").arg(channelOptionList().size()));
    }
}

bool CanDebugService::connectBus(const QString &channelName, const QString &baudName, bool useFd,
                                 const QString &fdDataRate)
{
    // A connect always starts from a closed channel, even when reconnecting to the same one.
    if (m_connected)
        disconnectBus();
    // After a pulled adapter the list may no longer be what is plugged in.
    if (m_rescanDue)
        refreshDevices();
    const PcanChannelOption *option = lookUpChannel(channelName);
    if (!option) {
        setStatusText(QStringLiteral("请先选择已插入的 PCAN 通道"));
        return false;
    }
    // Copied; the remaining steps and holdChannel use this value, not the pointer from
    // lookUpChannel.
    const PcanChannelOption channel = *option;
    const quint16 handle = channel.handle;
    const QString label = listEntryName(channel.label);
    TPCANStatus status = 0;
    QString classicRate;
    if (!useFd) {
        // The name as given: blanks around it are not taken.
        const PcanBitRateEntry *rate = findOfferedPcanBitRate(baudName, pcanUpgradeBitRateNames());
        if (!rate) {
            setStatusText(QStringLiteral("不支持的波特率: %1").arg(baudName));
            return false;
        }
        // The table entry's own name, not baudName, is what gets held on success.
        classicRate = rate->name;
        status = m_loader->initialize(handle, rate->code);
    } else {
        if (!m_loader->isFdAvailable()) {
            setStatusText(QStringLiteral("当前 PCANBasic.dll 不支持 CANFD 接口"));
            return false;
        }
        QString timing;
        QString error;
        // The two rate names become the timing string. A failure without a message gets a generic
        // status.
        if (!buildCanFdBitrateString(baudName, fdDataRate, &timing, &error)) {
            setStatusText(error.isEmpty() ? QStringLiteral("CANFD 速率参数无效") : error);
            return false;
        }
        status = m_loader->initializeFd(handle, timing);
    }
    // ErrorCaution counts as success, alongside ErrorOk.
    if (status != PcanBasic::ErrorOk && status != PcanBasic::ErrorCaution) {
        setStatusText(QStringLiteral("连接失败: %1").arg(m_loader->errorText(status)));
        return false;
    }
    // Bus-off auto reset is switched on, with a one-byte value of 1, before anything is recorded.
    quint8 on = 1;
    m_loader->setValue(handle, PcanBasic::ParameterBusOffAutoReset, &on, 1);
    // Settings are held only after the channel has opened, so a failed connect leaves the page's
    // remembered channel, mode and rates unchanged.
    holdChannel(channel);
    if (useFd)
        bus()->holdCanFd(baudName, fdDataRate);
    else
        bus()->holdClassic(classicRate);
    // State is set before connectedChanged, so listeners see the new channel and mode.
    m_channel = handle;
    m_fdMode = useFd;
    m_connected = true;
    emit connectedChanged();
    setStatusText(QStringLiteral("已连接 %1 (%2)")
                      .arg(label, useFd ? QStringLiteral("CANFD %1/%2").arg(baudName, fdDataRate)
                                        : QStringLiteral("标准CAN %1").arg(baudName)));
    m_pollTimer->start();
    return true;
}

bool CanDebugService::busSettingInUse(PcanBusSettings::Setting setting) const
{
    using Setting = PcanBusSettings::Setting;
    // Only while connected, and only the mode and rates: the identifier and frame format stay
    // editable.
    return m_connected
           && (setting == Setting::Mode || setting == Setting::BitRate || setting == Setting::FdNominalRate
               || setting == Setting::FdDataRate);
}

void CanDebugService::setSendPayloadText(const QString &text)
{
    if (assignIfChanged(m_sendPayloadText, text))
        emit sendPayloadTextChanged();
}

void CanDebugService::disconnectBus()
{
    // The poll timer stops even when not connected. The early return keeps a second call from
    // emitting connectedChanged or changing the status.
    if (m_pollTimer->isActive())
        m_pollTimer->stop();
    if (!m_connected)
        return;
    m_loader->uninitialize(m_channel);
    m_channel = 0;
    m_connected = false;
    m_fdMode = false;
    emit connectedChanged();
    setStatusText(QStringLiteral("已断开"));
}

void CanDebugService::pollReceive()
{
    if (!m_connected || !m_channel)
        return;
    // At most kReadsPerTick reads per tick. The tick ends early when the queue is empty, when the
    // adapter is gone, or when a read fails.
    for (int reads = 0; reads < kReadsPerTick; ++reads) {
        TPCANStatus status = 0;
        quint32 id = 0;
        quint8 type = 0;
        QByteArray data;
        if (m_fdMode) {
            TPCANMsgFD message;
            // Zeroed so that id, type and data are defined whatever the read returns.
            std::memset(&message, 0, sizeof message);
            TPCANTimestampFD stamp = 0;
            status = m_loader->readFd(m_channel, &message, &stamp);
            id = message.ID;
            type = message.MSGTYPE;
            data = canFdMessageData(message);
        } else {
            TPCANMsg message;
            std::memset(&message, 0, sizeof message);
            TPCANTimestamp stamp;
            status = m_loader->read(m_channel, &message, &stamp);
            id = message.ID;
            type = message.MSGTYPE;
            data = classicMessageData(message);
        }
        if (status == PcanBasic::ErrorQueueReceiveEmpty)
            return;
        // Checked right after each read and before the status bits, so a dead adapter stops the
        // polling at once.
        if (m_loader->adapterGoneFor(m_channel)) {
            // No more reads of a dead channel; adapterGone closes it.
            m_pollTimer->stop();
            return;
        }
        // A bus-error status skips only this read, and the loop goes on draining the queue. Any
        // other failing status is shown and ends the tick. The timer keeps running, so the next
        // tick reads again.
        if (status & PcanBasic::ErrorAnyBusError)
            continue;
        if (status != PcanBasic::ErrorOk) {
            setStatusText(QStringLiteral("%1 读取错误: %2")
                              .arg(m_fdMode ? QStringLiteral("CANFD") : QStringLiteral("标准CAN"),
                                   m_loader->errorText(status)));
            return;
        }
        // Error and status frames are not logged. The bit-rate switch flag is kept only for FD
        // frames.
        if (type & (PcanBasic::MessageErrorFrame | PcanBasic::MessageStatus))
            continue;
        appendFrame(id, data, m_fdMode, m_fdMode && (type & PcanBasic::MessageBitRateSwitch));
    }
}

void CanDebugService::takeAdapterGone(quint16 channel, const QString &text)
{
    if (!m_connected || channel != m_channel || !m_loader->adapterGoneFor(channel))
        return; // closed meanwhile, or opened anew
    // Same teardown as disconnectBus, plus m_rescanDue so the next connectBus rescans first, and a
    // status carrying the adapter's text.
    m_pollTimer->stop();
    m_loader->uninitialize(m_channel);
    m_channel = 0;
    m_connected = false;
    m_fdMode = false;
    m_rescanDue = true;
    emit connectedChanged();
    setStatusText(QStringLiteral("设备已断开: %1").arg(text));
}

void CanDebugService::appendFrame(quint32 id, const QByteArray &data, bool fd, bool bitRateSwitch)
{
    m_history.append({QDateTime::currentDateTime(), id, data, fd, bitRateSwitch});
    // Example: appending the 301st frame removes the oldest 50, leaving 251. The log is only
    // marked dirty, so a burst of frames costs at most one rebuild per refresh tick.
    if (m_history.size() > kHistoryLimit)
        m_history.erase(m_history.begin(), m_history.begin() + kHistoryTrim);
    m_logDirty = true;
}

void CanDebugService::refreshTick()
{
    if (m_logDirty)
        rebuildLog();
}

void CanDebugService::rebuildLog()
{
    QString text;
    // A filter id of 0 counts as no filter, so even with filtering enabled an id of 0 shows every
    // frame. Each shown frame is one line of its data only; time and identifier are not printed.
    const bool filtering = m_filterEnabled && m_filterId != 0;
    for (const CanFrameLogEntry &entry : m_history) {
        if (filtering && entry.id != m_filterId)
            continue;
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += m_hexDisplay ? formatHexBytes(entry.data) : printableText(entry.data);
    }
    m_logDirty = false;
    replaceLogText(text, {});
}

QString CanDebugService::printableText(const QByteArray &data)
{
    QString text;
    for (char byte : data) {
        const uchar b = uchar(byte);
        // Bytes 0x20 to 0x7E show as their ASCII characters and anything else as '.': bytes 41 00
        // 42 give "A.B".
        text += (b >= 0x20 && b <= 0x7E) ? QChar(QLatin1Char(char(b))) : QChar(QLatin1Char('.'));
    }
    return text;
}

void CanDebugService::setHexDisplay(bool value)
{
    if (m_hexDisplay == value)
        return;
    m_hexDisplay = value;
    emit hexDisplayChanged();
    // Display and filter changes rebuild the log at once rather than waiting for the refresh tick.
    rebuildLog();
}

void CanDebugService::setFilterEnabled(bool value)
{
    if (m_filterEnabled == value)
        return;
    m_filterEnabled = value;
    emit filterEnabledChanged();
    rebuildLog();
}

void CanDebugService::setFilterIdText(const QString &text)
{
    if (m_filterIdText == text)
        return;
    m_filterIdText = text;
    // Text that does not read as hexadecimal gives 0, which turns the filter off.
    m_filterId = quint32(readPlainHex(text).value_or(0));
    emit filterIdTextChanged();
    rebuildLog();
}

bool CanDebugService::parseFrameId(const QString &text, bool extended, quint32 *id, QString *error)
{
    // Hexadecimal digits, with or without one "0x" before them.
    const std::optional<quint64> value = readPlainHex(text);
    if (!value) {
        *error = QStringLiteral("无效CAN ID: %1").arg(text);
        return false;
    }
    // The limit depends on the format, via largestCanId(extended), and the message matches it.
    if (*value > largestCanId(extended)) {
        *error = extended ? QStringLiteral("扩展帧 ID 不能超过 0x1FFFFFFF") : QStringLiteral("标准帧 ID 不能超过 0x7FF");
        return false;
    }
    *id = quint32(*value);
    return true;
}

bool CanDebugService::parseHexPayload(const QString &text, QByteArray *payload, QString *error)
{
    payload->clear();
    // simplified collapses runs of whitespace, so any spacing between bytes is accepted and blank
    // text is a valid empty payload. Example: "11  22 3" gives 0x11 0x22 0x03. On a bad part, the
    // bytes read before it stay in payload.
    const QString simplified = text.simplified();
    if (simplified.isEmpty())
        return true;
    for (const QString &part : simplified.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // One or two hexadecimal digits (leading zeros aside): no prefix, no sign.
        const std::optional<quint64> value = readPlainHex(part, 0xFF, HexPrefix::Refused);
        if (!value) {
            *error = QStringLiteral("无效HEX字节: %1").arg(part);
            return false;
        }
        payload->append(char(*value));
    }
    return true;
}

bool CanDebugService::sendFrame(const QString &frameIdText, const QString &payloadHex, bool extended,
                                bool brsEnabled)
{
    if (!m_connected) {
        setStatusText(QStringLiteral("未连接，无法发送"));
        return false;
    }
    quint32 id = 0;
    QByteArray payload;
    QString error;
    // The identifier is checked first, so when both are bad only its error is shown.
    if (!parseFrameId(frameIdText, extended, &id, &error) || !parseHexPayload(payloadHex, &payload, &error)) {
        setStatusText(error);
        return false;
    }
    TPCANStatus status = 0;
    if (m_fdMode) {
        // Checked before the length-code search below, which this bound keeps within the lengths
        // it can reach.
        if (payload.size() > kCanFdMaxBytes) {
            setStatusText(QStringLiteral("CANFD 数据最多 64 字节"));
            return false;
        }
        // The smallest length code that holds the payload; zeros fill it up.
        int dlc = 0;
        // Example: 9 bytes step the code up to the first length of at least 9, 12 with CAN FD's
        // lengths, and three zero bytes are appended.
        while (canFdLengthOfDlc(dlc) < payload.size())
            ++dlc;
        payload.append(QByteArray(canFdLengthOfDlc(dlc) - payload.size(), '\0'));
        quint8 type = PcanBasic::MessageFd;
        if (brsEnabled)
            type |= PcanBasic::MessageBitRateSwitch;
        if (extended)
            type |= PcanBasic::MessageExtended;
        TPCANMsgFD message = canFdMessage(id, type, payload);
        status = m_loader->writeFd(m_channel, &message);
    } else {
        if (payload.size() > kClassicCanMaxBytes) {
            setStatusText(QStringLiteral("标准CAN 数据最多 8 字节"));
            return false;
        }
        // The classic frame takes the extended flag directly; it carries no bit-rate switch.
        TPCANMsg message = classicCanMessage(id, extended, payload);
        status = m_loader->write(m_channel, &message);
    }
    if (status != PcanBasic::ErrorOk) {
        setStatusText(QStringLiteral("发送失败: %1").arg(m_loader->errorText(status)));
        return false;
    }
    // Held only after a successful write, and as typed: the identifier text, its format, the
    // switch in FD mode, and the payload text.
    bus()->holdTxId(frameIdText);
    bus()->holdExtendedFrames(extended);
    if (m_fdMode)
        bus()->holdBitRateSwitch(brsEnabled);
    setSendPayloadText(payloadHex);
    return true;
}

void CanDebugService::clearLog()
{
    m_history.clear();
    // The history goes with the log, and the dirty flag is cleared so the next tick does not
    // rebuild.
    m_logDirty = false;
    ServiceState::clearLog();
}
