#include "diag/CanUdsService.h"

#include "diag/CanUdsWorker.h"
#include "diag/IsoTpChannel.h"
#include "diag/UdsTables.h"
#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "foundation/RunThreads.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/GdCanUpgradeLoader.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

using namespace Uds;

namespace {

// What the page shows before anything was chosen or used: classic CAN at
// "500K" (CAN FD at "500K" / "5M"), request id 0x76B, response id 0x712.
PcanBusSettings::Values busDefaults()
{
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    values.fdNominalRate = QStringLiteral("500K");
    values.fdDataRate = QStringLiteral("5M");
    values.txIdText = QStringLiteral("0x76B");
    values.rxIdText = QStringLiteral("0x712");
    return values;
}

} // namespace

CanUdsService::CanUdsService(QObject *parent)
    : PcanChannelServiceState(busDefaults(), parent)
    , m_log(
          this, [this](const QString &text, const QStringList &added) { replaceLogText(text, added); },
          CoalescingServiceLog::Batching::TextOnly, kLogLineLimit)
    , m_identityItems(buildIdentityItems(), this)
    , m_configItems(buildConfigItems(), this)
    , m_otherParamItems(buildParamItems(), this)
    , m_hardwareTestResult({{QStringLiteral("summary"), QStringLiteral("未执行")}})
    , m_scanLoader(std::make_unique<GdCanUpgradeLoader>())
{
    setStatusText(QStringLiteral("等待连接"));
    m_goneLook = new QTimer(this);
    m_goneLook->setInterval(kGoneLookMs);
    connect(m_goneLook, &QTimer::timeout, this, [this] {
        // Queued behind whatever the worker still has to do; it looks only when idle.
        if (m_connected && !m_busy)
            post([worker = m_worker] { worker->lookForGone(); });
    });
    m_threads = std::make_unique<RunThreads>(
        this, [](quint64) {}, [this](const QString &line) { addLogLine(formatServiceLogLine(line)); }, kStopWaitMs);
    m_worker = new CanUdsWorker;
    const RunThreads::Run run = m_threads->create<CanUdsWorker>(m_worker, nullptr);
    m_runId = run.id;
    connectWorker();
    run.thread->start();
}

CanUdsService::~CanUdsService()
{
    if (m_worker) {
        // The channel is closed by the posted disconnect. A worker stuck
        // inside a library call is left to finish alone: it takes the
        // disconnect and goes when the call returns.
        post([worker = m_worker] { worker->disconnectDevice(); });
    }
    m_threads->stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish);
    m_worker = nullptr;
}

void CanUdsService::setThreadStopWaitMs(int ms)
{
    m_threads->setStopWaitMs(ms);
}

template <typename Fn>
void CanUdsService::post(Fn &&call)
{
    QMetaObject::invokeMethod(m_worker, std::forward<Fn>(call), Qt::QueuedConnection);
}

void CanUdsService::connectWorker()
{
    connect(m_worker, &CanUdsWorker::connectedStateChanged, this, [this](bool connected) {
        if (connected)
            m_goneLook->start();
        else
            m_goneLook->stop();
        if (assignIfChanged(m_connected, connected))
            emit connectedChanged();
    });
    connect(m_worker, &CanUdsWorker::adapterGone, this, [this] { m_rescanDue = true; });
    connect(m_worker, &CanUdsWorker::classicSettingsUsed, this, &CanUdsService::holdClassicSettingsUsed);
    connect(m_worker, &CanUdsWorker::busyStateChanged, this, [this](bool busy) {
        if (assignIfChanged(m_busy, busy))
            emit busyChanged();
    });
    connect(m_worker, &CanUdsWorker::sessionStateChanged, this, [this](int session) {
        if (assignIfChanged(m_currentSession, session))
            emit currentSessionChanged();
    });
    connect(m_worker, &CanUdsWorker::statusChanged, this, [this](const QString &text) { setStatusText(text); });
    connect(m_worker, &CanUdsWorker::logLine, this, &CanUdsService::addLogLine);
    connect(m_worker, &CanUdsWorker::libraryPathResolved, this, &CanUdsService::setLibraryPath);
    connect(m_worker, &CanUdsWorker::didValueRead, this, &CanUdsService::applyDidValue);
    connect(m_worker, &CanUdsWorker::otherParamValueRead, this, &CanUdsService::applyParamValue);
    connect(m_worker, &CanUdsWorker::dtcListReady, this, [this](const QVariantList &items) {
        m_dtcItems = items;
        emit dtcItemsChanged();
    });
    connect(m_worker, &CanUdsWorker::hardwareTestResultReady, this, [this](const QVariantMap &result) {
        m_hardwareTestResult = result;
        emit hardwareTestResultChanged();
    });
    connect(m_worker, &CanUdsWorker::structSliceResultReady, this, [this](const QString &result) {
        m_structSliceResult = result;
        emit structSliceResultChanged();
    });
    connect(m_worker, &CanUdsWorker::selfTestDone, this, &CanUdsService::selfTestFinished);
    connect(m_worker, &CanUdsWorker::markReached, this, &CanUdsService::postedOperationsDone);
}

QStringList CanUdsService::baudRates() const
{
    return pcanUpgradeBitRateNames();
}

QStringList CanUdsService::fdNominalRates() const
{
    return canFdNominalRateNames();
}

QStringList CanUdsService::fdDataRates() const
{
    return canFdDataRateNames();
}

bool CanUdsService::busSettingInUse(PcanBusSettings::Setting setting) const
{
    Q_UNUSED(setting)
    return m_connected || m_busy;
}

void CanUdsService::holdClassicSettingsUsed(const QString &bitRateName, quint32 txId, quint32 rxId)
{
    // The texts held stay as written while they name what is used.
    if (bus()->bitRate().compare(bitRateName.trimmed(), Qt::CaseInsensitive) != 0)
        bus()->holdClassic(bitRateName);
    if (readCStyleUnsigned(bus()->txIdText(), kLargestExtendedCanId) != std::optional<quint64>(txId))
        bus()->holdTxId(formatCanId(txId));
    if (readCStyleUnsigned(bus()->rxIdText(), kLargestExtendedCanId) != std::optional<quint64>(rxId))
        bus()->holdRxId(formatCanId(rxId));
}

void CanUdsService::setLibraryPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (assignIfChanged(m_libraryPath, trimmed))
        emit libraryPathChanged();
}

void CanUdsService::refreshDevices()
{
    if (!m_scanLoader->load(m_libraryPath)) {
        replaceChannelOptions({}, Announce::OnChange);
        if (m_libraryPath.isEmpty())
            setStatusText(QStringLiteral("未找到 PCANBasic.dll，请先安装 PEAK PCAN 驱动"));
        return;
    }
    setLibraryPath(m_scanLoader->libraryFileName());
    m_rescanDue = false;
    replaceChannelOptions(m_scanLoader->scanChannels(), Announce::OnChange);
    // A page opening scans the channels: the status of a connection or of a
    // request under way stays what it says.
    if (m_connected || m_busy)
        return;
    if (channelOptionList().isEmpty())
        setStatusText(QStringLiteral("未检测到 PCAN 设备"));
    else
        setStatusText(QStringLiteral("已检测到 %1 个 PCAN 通道").arg(channelOptionList().size()));
}

bool CanUdsService::connectDevice(const QString &channelName, const QString &baudName, const QString &modeKey,
                                  const QString &fdDataRate, const QString &txIdText, const QString &rxIdText)
{
    if (m_busy) {
        setStatusText(QStringLiteral("上一条操作仍在执行，请稍候"));
        return false;
    }
    // After a pulled adapter the list may no longer be what is plugged in.
    if (m_rescanDue)
        refreshDevices();
    const PcanChannelOption *option = lookUpChannel(channelName);
    if (!option) {
        setStatusText(QStringLiteral("请选择有效的 PCAN 通道"));
        return false;
    }
    // An identifier from 0x800 on travels in extended frames; one past the
    // extended range fits no frame at all.
    const auto txId = readCStyleUnsigned(txIdText, kLargestExtendedCanId);
    if (!txId) {
        setStatusText(QStringLiteral("请求 ID 无效"));
        return false;
    }
    const auto rxId = readCStyleUnsigned(rxIdText, kLargestExtendedCanId);
    if (!rxId) {
        setStatusText(QStringLiteral("响应 ID 无效"));
        return false;
    }
    const QString mode = modeKey.trimmed().toLower();
    if (mode != QLatin1String("classic") && mode != QLatin1String("canfd") && mode != QLatin1String("fd")) {
        setStatusText(QStringLiteral("CAN 模式无效"));
        return false;
    }
    if (mode == QLatin1String("classic") && !findOfferedPcanBitRate(baudName.trimmed(), pcanUpgradeBitRateNames())) {
        setStatusText(QStringLiteral("标准 CAN 波特率无效"));
        return false;
    }
    holdChannel(*option);
    if (mode == QLatin1String("classic"))
        bus()->holdClassic(baudName);
    else
        bus()->holdCanFd(baudName, fdDataRate);
    bus()->holdTxId(txIdText);
    bus()->holdRxId(rxIdText);
    ++m_acceptedConnects;
    post([worker = m_worker, path = m_libraryPath, handle = option->handle, baudName, modeKey, fdDataRate,
          tx = quint32(*txId), rx = quint32(*rxId)] {
        worker->connectDevice(path, handle, baudName, modeKey, fdDataRate, tx, rx);
    });
    return true;
}

quint64 CanUdsService::markPostedOperations()
{
    const quint64 mark = ++m_lastMark;
    post([worker = m_worker, mark] { worker->reachMark(mark); });
    return mark;
}

void CanUdsService::disconnectDevice()
{
    post([worker = m_worker] { worker->disconnectDevice(); });
}

void CanUdsService::clearLog()
{
    if (logText().isEmpty() && m_log.lines().isEmpty())
        return;
    m_log.clear();
    replaceLogText(QString(), {});
}

void CanUdsService::requestSession(int sessionId)
{
    post([worker = m_worker, sessionId] { worker->requestSession(sessionId); });
}

void CanUdsService::sendTesterPresent(bool suppressResponse)
{
    post([worker = m_worker, suppressResponse] { worker->sendTesterPresent(suppressResponse); });
}

void CanUdsService::queryIdentityGroup()
{
    post([worker = m_worker] { worker->queryIdentityGroup(); });
}

void CanUdsService::queryConfigGroup()
{
    post([worker = m_worker] { worker->queryConfigGroup(); });
}

void CanUdsService::queryDid(const QString &key)
{
    const auto row = findDidDefinition(key);
    if (!row || !row->readable) {
        setStatusText(QStringLiteral("该 DID 不支持读取"));
        return;
    }
    post([worker = m_worker, key, did = row->did] { worker->queryDid(key, did, -1); });
}

void CanUdsService::writeDid(const QString &key, const QString &valueText)
{
    const auto row = findDidDefinition(key);
    if (!row || !row->writable) {
        setStatusText(QStringLiteral("该 DID 不支持写入"));
        return;
    }
    // The worker judges the value again before its first frame.
    if (const QString refusal = writeRefusal(row->did, valueText, -1); !refusal.isEmpty()) {
        setStatusText(refusal);
        return;
    }
    post([worker = m_worker, key, did = row->did, valueText] { worker->writeDid(key, did, -1, valueText); });
}

void CanUdsService::setDidInputValue(const QString &key, const QString &valueText)
{
    if (key.trimmed().isEmpty())
        return;
    const int row = m_configItems.rowOfKey(key);
    QVariantMap item = m_configItems.item(row);
    if (row < 0 || item.value(QStringLiteral("inputValue")).toString() == valueText)
        return;
    item.insert(QStringLiteral("inputValue"), valueText);
    // Not announced: a field showing the row keeps what is being typed.
    m_configItems.setItem(row, item, UdsItemModel::Announce::No);
}

void CanUdsService::queryOtherParam(int index)
{
    if (const QString refusal = paramIndexRefusal(index); !refusal.isEmpty()) {
        setStatusText(refusal);
        return;
    }
    post([worker = m_worker, index] { worker->queryOtherParam(index); });
}

void CanUdsService::writeOtherParam(int index, const QString &valueText)
{
    // The worker judges both again before its first frame.
    QString refusal = paramIndexRefusal(index);
    if (refusal.isEmpty())
        refusal = writeRefusal(kDidOtherParam, valueText, index);
    if (!refusal.isEmpty()) {
        setStatusText(refusal);
        return;
    }
    post([worker = m_worker, index, valueText] { worker->writeOtherParam(index, valueText); });
}

void CanUdsService::queryAllOtherParams()
{
    post([worker = m_worker] { worker->queryAllOtherParams(); });
}

void CanUdsService::queryDtcCount(const QString &statusMaskText)
{
    const auto mask = parseStatusMask(statusMaskText);
    if (!mask) {
        setStatusText(QStringLiteral("状态掩码无效"));
        return;
    }
    post([worker = m_worker, mask = *mask] { worker->queryDtcCount(mask); });
}

void CanUdsService::queryDtcList(const QString &statusMaskText)
{
    const auto mask = parseStatusMask(statusMaskText);
    if (!mask) {
        setStatusText(QStringLiteral("状态掩码无效"));
        return;
    }
    post([worker = m_worker, mask = *mask] { worker->queryDtcList(mask); });
}

void CanUdsService::queryDtcExt(const QString &statusMaskText)
{
    if (!parseStatusMask(statusMaskText)) {
        setStatusText(QStringLiteral("状态掩码无效"));
        return;
    }
    post([worker = m_worker] { worker->queryDtcExt(); });
}

void CanUdsService::startHardwareSelfTest()
{
    post([worker = m_worker] { worker->startHardwareSelfTest(); });
}

void CanUdsService::requestHardwareSelfTestResult()
{
    post([worker = m_worker] { worker->requestHardwareSelfTestResult(); });
}

void CanUdsService::saveConfigToFlash()
{
    post([worker = m_worker] { worker->saveConfigToFlash(); });
}

void CanUdsService::runSelfTest()
{
    post([worker = m_worker] { worker->runSelfTest(); });
}

void CanUdsService::readStructSlice(const QString &structName, double offset, int size, const QString &displayType)
{
    // Whole numbers are exact in a double up to 2^53, which also bounds what
    // the worker adds to the offset; what lies beyond (or is not a number at
    // all) only has to stay out of the structure.
    constexpr double kLargestExact = 9007199254740992.0; // 2^53
    const qint64 at = std::isnan(offset) ? -1 : qint64(std::clamp(std::trunc(offset), -1.0, kLargestExact));
    // The worker judges the slice (structSliceRefusal) before its first
    // frame and ends a refused one as a failed read, in its turn: the
    // unattended job asks for the read while the connect still runs and
    // takes the status after it as the read's.
    post([worker = m_worker, structName, offset = at, size, displayType] {
        worker->readStructSlice(structName, offset, size, displayType);
    });
}

void CanUdsService::addLogLine(const QString &line)
{
    m_log.addLines({line});
}

namespace {

// A read's display value, and its suggested input when there is one, into
// the item; true when the item changed.
bool updateItem(QVariantMap &item, const QString &displayValue, const QString &suggestedInput)
{
    bool changed = false;
    if (item.value(QStringLiteral("value")).toString() != displayValue) {
        item.insert(QStringLiteral("value"), displayValue);
        changed = true;
    }
    if (!suggestedInput.isEmpty() && item.value(QStringLiteral("inputValue")).toString() != suggestedInput) {
        item.insert(QStringLiteral("inputValue"), suggestedInput);
        changed = true;
    }
    return changed;
}

// The same for the row of a list model (none for a row of -1), the row
// announced when it changed.
bool updateRow(UdsItemModel &items, int row, const QString &displayValue, const QString &suggestedInput)
{
    QVariantMap item = items.item(row);
    if (row < 0 || !updateItem(item, displayValue, suggestedInput))
        return false;
    items.setItem(row, item);
    return true;
}

} // namespace

void CanUdsService::applyDidValue(const QString &key, const QString &displayValue, const QString &suggestedInput)
{
    if (key.trimmed().isEmpty())
        return;
    if (updateRow(m_identityItems, m_identityItems.rowOfKey(key), displayValue, suggestedInput))
        emit identityItemsChanged();
    if (updateRow(m_configItems, m_configItems.rowOfKey(key), displayValue, suggestedInput))
        emit configItemsChanged();
}

void CanUdsService::applyParamValue(int index, const QString &displayValue, const QString &suggestedInput)
{
    // The list position is the parameter index.
    if (index >= 0 && index < m_otherParamItems.rowCount()
        && updateRow(m_otherParamItems, index, displayValue, suggestedInput))
        emit otherParamItemsChanged();
    emit otherParamValueRead(index, displayValue, suggestedInput);
}
