/*
 * Runs a two-stage boot-loader repair over a PCAN channel, and separately keeps a listening
 * connection that logs received frames. startUpgrade checks everything before the node is touched:
 * the channel and rate, the user's shipping image (read once into memory), the chosen product's
 * embedded image, and both stage configs through the worker's own checkConfig. Only then does it
 * hold the channel and start stage one. workerFinished starts stage two from m_pendingImage only
 * after a successful repair with no stop requested and m_stageTwoPending still set. The two stages
 * share the progress bar: the repair fills 0–50 and the restore 50–100.
 */
#include "upgrade/can/HiddenPcanBlUpgradeService.h"

#include "foundation/PropertyAssign.h"
#include "foundation/UserFiles.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/PcanBasicApi.h"
#include "upgrade/can/CanBootMessages.h"
#include "upgrade/can/HiddenPcanBlWorker.h"

#include <QFileInfo>
#include <QThread>
#include <QTimer>

namespace {

bool isBusError(TPCANStatus status)
{
    // Any bit of the bus-error mask counts, so a status that combines several flags is still a bus
    // error.
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

bool sameText(const QString &a, const QString &b)
{
    // Surrounding spaces and case are ignored, so " r540" matches "R540".
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// The bit rate before anything was used: "500K", the rate of the node's
// repaired boot-loader.
PcanBusSettings::Values busDefaults()
{
    // Only the bit rate is set; every other field keeps its default.
    PcanBusSettings::Values values;
    values.bitRate = QStringLiteral("500K");
    return values;
}

} // namespace

HiddenPcanBlUpgradeService::HiddenPcanBlUpgradeService(QObject *parent)
    : PcanServiceBase(kThreadStopWaitMs, false, busDefaults(), parent)
    , m_selectedProduct(productTable().first().key)
{
    // connectionText is derived from connected(), so its change signal is forwarded from
    // connectedChanged rather than emitted on its own.
    connect(this, &PcanServiceBase::connectedChanged, this, &HiddenPcanBlUpgradeService::connectionTextChanged);
    // Run at construction so firmwareName already holds the first product's image name before any
    // selection is made.
    updateFirmwareName();
}

HiddenPcanBlUpgradeService::~HiddenPcanBlUpgradeService()
{
    // Cleared before shutDown, so a stage-one finish handled while stopping finds no second stage
    // to start.
    m_stageTwoPending = false;
    // Asks the stage to stop and waits for its thread to finish; one that
    // does not is ended, never destroyed while it runs.
    shutDown();
}

const QList<HiddenPcanBlProduct> &HiddenPcanBlUpgradeService::productTable()
{
    // A function-local static, built on the first call; findProduct hands out pointers into it,
    // which stay valid for the program's lifetime.
    static const QList<HiddenPcanBlProduct> table = {
        {QStringLiteral("RORI"), QStringLiteral(":/firmware/AHRS_BL_300043#CRC3880904531.firmware")},
        {QStringLiteral("R540"), QStringLiteral(":/firmware/R540_BL_500043#CRC4066692488.firmware")},
    };
    return table;
}

QString HiddenPcanBlUpgradeService::stageOneLabel()
{
    return QStringLiteral("第一阶段：修复 BL");
}

QString HiddenPcanBlUpgradeService::stageTwoLabel()
{
    return QStringLiteral("第二阶段：恢复出货固件");
}

QStringList HiddenPcanBlUpgradeService::productOptions() const
{
    QStringList keys;
    for (const HiddenPcanBlProduct &product : productTable())
        keys.append(product.key);
    return keys;
}

QString HiddenPcanBlUpgradeService::connectionText() const
{
    return connected() ? QStringLiteral("已连接") : QStringLiteral("未连接");
}

void HiddenPcanBlUpgradeService::setSelectedProduct(const QString &key)
{
    const HiddenPcanBlProduct *product = findProduct(key);
    // An unknown key is ignored and the current selection stays.
    if (!product)
        return;
    // The table's spelling is stored, so "r540" becomes "R540"; the name update and the signal
    // happen only on a real change.
    if (assignIfChanged(m_selectedProduct, product->key)) {
        updateFirmwareName();
        emit selectedProductChanged();
    }
}

void HiddenPcanBlUpgradeService::setRecoveryFirmwarePath(const QString &path)
{
    // Trimmed before the comparison, so an edit that only adds spaces emits nothing.
    if (assignIfChanged(m_recoveryFirmwarePath, path.trimmed()))
        emit recoveryFirmwarePathChanged();
}

const PcanChannelOption *HiddenPcanBlUpgradeService::findChannelOption(const QString &name) const
{
    for (const PcanChannelOption &entry : channelOptionList()) {
        if (sameText(entry.label, name))
            return &entry;
    }
    return nullptr;
}

const HiddenPcanBlProduct *HiddenPcanBlUpgradeService::findProduct(const QString &key) const
{
    for (const HiddenPcanBlProduct &product : productTable()) {
        if (sameText(product.key, key))
            return &product;
    }
    return nullptr;
}

void HiddenPcanBlUpgradeService::updateFirmwareName()
{
    QString name;
    const HiddenPcanBlProduct *product = findProduct(m_selectedProduct);
    CanFirmwareImage image;
    QString error;
    // The whole embedded image is read just to learn its name. Any failure leaves the name empty,
    // which clears firmwareName, and the error text is dropped.
    if (product && checkEmbeddedFirmware(product->key, product->resourcePath, &image, &error))
        name = image.fileName;
    if (assignIfChanged(m_firmwareName, name))
        emit firmwareNameChanged();
}

// ---------------------------------------------------------------- images

bool HiddenPcanBlUpgradeService::checkEmbeddedFirmware(const QString &label, const QString &path,
                                                       CanFirmwareImage *image, QString *error)
{
    // Every failure path writes *error, so callers must pass a non-null pointer.
    if (path.isEmpty()) {
        *error = QStringLiteral("固件资源路径为空");
        return false;
    }
    // Read once, here: the stage sends these bytes.
    UserFiles::FileBytes file = UserFiles::readFile(path, kLargestCrcTaggedFirmwareSize);
    // TooLarge gets a size-specific message; any other read failure names the path.
    if (!file.ok()) {
        *error = file.outcome == UserFiles::Outcome::TooLarge ? firmwareTooLargeText(label, file.size)
                                                              : QStringLiteral("无法打开内嵌固件：%1").arg(path);
        return false;
    }
    const QString fileName = QFileInfo(path).fileName();
    quint32 crc = 0;
    QString digits;
    // The #CRC value in the file name becomes the image's expected CRC; digits keeps the raw text
    // for the Invalid message.
    switch (readCrcTag(fileName, &crc, &digits)) {
    case CrcTag::Missing:
        *error = QStringLiteral("文件名不含 #CRC 字段：%1").arg(fileName);
        return false;
    case CrcTag::Invalid:
        *error = QStringLiteral("CRC 值无效：%1").arg(digits);
        return false;
    case CrcTag::Found:
        break;
    }
    // The size is taken before the bytes are moved into the image.
    const qint64 size = file.bytes.size();
    *image = {label, path, fileName, crc, size, std::move(file.bytes)};
    return true;
}

bool HiddenPcanBlUpgradeService::prepareRecoveryFirmware(const QString &path, CanFirmwareImage *image, QString *error)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        *error = QStringLiteral("请选择用于最终恢复的出货固件");
        return false;
    }
    const QFileInfo info(trimmed);
    // A directory or a missing path is refused before anything is read.
    if (!info.exists() || !info.isFile()) {
        *error = QStringLiteral("未找到出货固件文件：%1").arg(trimmed);
        return false;
    }
    quint32 crc = 0;
    // Unlike the embedded check, the name is checked before reading, so a badly named file is
    // refused without being opened.
    switch (readCrcTag(info.fileName(), &crc)) {
    case CrcTag::Missing:
        *error = QStringLiteral("出货固件文件名必须包含 #CRC<值>，例如 xxx#CRC12345678.firmware");
        return false;
    case CrcTag::Invalid:
        *error = QStringLiteral("出货固件 CRC 无效");
        return false;
    case CrcTag::Found:
        break;
    }
    // Read once, here, before the first stage rewrites the node's
    // boot-loader: the second stage sends these bytes, whatever becomes of
    // the file meanwhile (a removable drive, a network share). No more than
    // the largest image is read.
    UserFiles::FileBytes file = UserFiles::readFile(info.absoluteFilePath(), kLargestCrcTaggedFirmwareSize);
    // Tested before ok(), so an oversized file gets its own message instead of the generic read
    // failure.
    if (file.outcome == UserFiles::Outcome::TooLarge) {
        *error = firmwareTooLargeText(kShippingFirmware, file.size);
        return false;
    }
    if (!file.ok()) {
        *error = QStringLiteral("无法读取出货固件：%1").arg(info.absoluteFilePath());
        return false;
    }
    const qint64 size = file.bytes.size();
    // The absolute path is stored, so setRecoveryFirmwarePath later shows the absolute form.
    CanFirmwareImage read{QStringLiteral("RECOVERY"), info.absoluteFilePath(), info.fileName(), crc, size,
                          std::move(file.bytes)};
    // Nothing to restore: refused before the first stage has rewritten the
    // node's boot-loader, by the check the second stage runs.
    if (!HiddenPcanBlWorker::checkImage(read, error))
        return false;
    *image = std::move(read);
    return true;
}

// ---------------------------------------------------------------- channel scan

void HiddenPcanBlUpgradeService::refreshDevices()
{
    // Occupied channels are listed under their plain name.
    scanChannels(m_scanLoader, {false, true, QStringLiteral("已自动检测到 %1 个 PCAN 设备")});
}

// ---------------------------------------------------------------- listening connection

bool HiddenPcanBlUpgradeService::connectDevice(const QString &channelName, const QString &baudName)
{
    // No listening connection can be opened while a repair runs.
    if (running()) {
        setStatusText(QStringLiteral("升级进行中，暂不支持连接监听"));
        return false;
    }
    const PcanChannelOption *channel = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    if (!takeChannelAndRate(channelName, baudName, &channel, &rate))
        return false;
    const PcanChannelOption entry = *channel;
    if (!loadConnectionLoader(m_scanLoader, m_listenLoader))
        return false;
    clearLog();
    setStatusText(QStringLiteral("正在连接 %1").arg(entry.label));
    if (!openListening(m_listenLoader, entry.handle, rate->code, QStringLiteral("PCAN 连接失败：%1")))
        return false;
    acceptAllFrames();
    holdChannel(entry);
    bus()->holdClassic(rate->name);
    setConnected(true);
    setStatusText(QStringLiteral("%1 已连接，正在接收 CAN 数据").arg(entry.label));
    // Listening starts on a later event-loop turn, after connectDevice has returned;
    // startListening checks the state again at that point.
    QTimer::singleShot(0, this, [this] { startListening(); });
    return true;
}

void HiddenPcanBlUpgradeService::startListening()
{
    // If the connection dropped, a run started, or no listen handle exists by then, the deferred
    // call does nothing.
    if (!connected() || running() || listenHandle() == 0)
        return;
    startPolling();
    // One read right away rather than waiting for the first poll.
    pollListening();
}

void HiddenPcanBlUpgradeService::closeConnection(bool announce)
{
    const bool wasConnected = connected();
    closeListening();
    // The disconnect text is shown only when asked for, when a connection existed, and never
    // during a run, so a run's status is not overwritten.
    if (announce && wasConnected && !running())
        setStatusText(QStringLiteral("PCAN 已断开"));
}

void HiddenPcanBlUpgradeService::pollListening()
{
    readListened(
        [this](const TPCANMsg &message, quint64 micros) {
            // Each received frame becomes one "RX " log line with its timestamp.
            logLine(QStringLiteral("RX ") + formatCanFrameLine(message.ID, message.MSGTYPE,
                                                               classicMessageData(message), micros));
            return true;
        },
        [this](TPCANStatus status) {
            // A bus error is only logged and the status text is kept; any other read failure
            // replaces the status text.
            if (isBusError(status))
                logLine(QStringLiteral("PCAN 总线异常：%1").arg(m_listenLoader.errorText(status)));
            else
                setStatusText(listenFailureText().arg(m_listenLoader.errorText(status)));
            return false;
        });
}

QString HiddenPcanBlUpgradeService::listenFailureText() const
{
    return QStringLiteral("PCAN 接收失败：%1");
}

// ---------------------------------------------------------------- repair flow

bool HiddenPcanBlUpgradeService::startUpgrade(const QString &recoveryFirmwarePath, const QString &productKey,
                                              const QString &channelName, const QString &baudName,
                                              const QString &txIdText, const QString &rxIdText)
{
    // The fixed ids kTxId and kRxId are used whatever these arguments say.
    Q_UNUSED(txIdText) // the flow always sends on 0x64 and listens on 0xC8
    Q_UNUSED(rxIdText)
    if (running()) {
        setStatusText(QStringLiteral("隐藏恢复流程正在进行中"));
        return false;
    }
    const PcanChannelOption *channel = nullptr;
    const PcanBitRateEntry *rate = nullptr;
    if (!takeChannelAndRate(channelName, baudName, &channel, &rate, QStringLiteral("当前选择的 PCAN 通道无效")))
        return false;
    const PcanChannelOption channelEntry = *channel;
    CanFirmwareImage recovery;
    QString error;
    // The shipping firmware is checked before the product, so a missing or bad file is the first
    // error reported.
    if (!prepareRecoveryFirmware(recoveryFirmwarePath, &recovery, &error)) {
        setStatusText(error);
        return false;
    }
    const HiddenPcanBlProduct *product =
        findProduct(productKey.trimmed().isEmpty() ? m_selectedProduct : productKey);
    if (!product) {
        setStatusText(QStringLiteral("未找到选中的 BL 固件版本"));
        return false;
    }
    CanFirmwareImage bootLoader;
    if (!checkEmbeddedFirmware(product->key, product->resourcePath, &bootLoader, &error)) {
        setStatusText(error);
        return false;
    }
    // The selection and path are written back so the UI shows exactly what runs.
    setSelectedProduct(product->key);
    setRecoveryFirmwarePath(recovery.path);
    if (!m_scanLoader.load(libraryPath().trimmed())) {
        setStatusText(QStringLiteral("加载 PCANBasic.dll 失败：%1").arg(m_scanLoader.lastError()));
        return false;
    }
    // The loader's resolved file name becomes libraryPath, which stageConfig then passes to both
    // workers.
    setLibraryPath(m_scanLoader.libraryFileName());
    // Stage one maps to progress 0–50 and stage two to 50–100.
    const Stage stageOne{bootLoader, stageOneLabel(), 0, 50, HiddenPcanBlWorker::Repair};
    const Stage stageTwo{recovery, stageTwoLabel(), 50, 50, HiddenPcanBlWorker::Restore};
    // Both stages pass the stage's own check before the first is started:
    // the second is never refused once the first has rewritten the node.
    for (const Stage *stage : {&stageOne, &stageTwo}) {
        if (!HiddenPcanBlWorker::checkConfig(stageConfig(*stage, channelEntry.handle, rate->code), &error)) {
            setStatusText(error);
            return false;
        }
    }
    holdChannel(channelEntry);
    bus()->holdClassic(rate->name);
    // Kept because stage two is started later from workerFinished, which takes the channel and
    // rate from these fields.
    m_channel = channelEntry.handle;
    m_bitRate = rate->code;
    // The shipping image is kept so stage two sends the bytes already read, not a fresh read of
    // the file.
    m_pendingImage = recovery;
    m_stageTwoPending = true;

    clearLog();
    logLine(QStringLiteral("用户出货版本：%1").arg(recovery.fileName));
    logLine(QStringLiteral("BL 固件版本：%1").arg(bootLoader.fileName));
    // Printed in lowercase hex: "TX=0x64  RX=0xc8".
    logLine(QStringLiteral("CAN TX=0x%1  RX=0x%2").arg(QString::number(kTxId, 16), QString::number(kRxId, 16)));
    setProgress(0);
    setRunning(true);
    setStatusText(QStringLiteral("第一阶段：开始修复 BL（%1）").arg(bootLoader.fileName));
    startStageWorker(stageOne);
    return true;
}

HiddenPcanBlWorkerConfig HiddenPcanBlUpgradeService::stageConfig(const Stage &stage, quint16 channel,
                                                                  quint16 bitRate) const
{
    HiddenPcanBlWorkerConfig config;
    config.libraryPath = libraryPath();
    config.channel = channel;
    config.bitRate = bitRate;
    config.txId = kTxId;
    config.rxId = kRxId;
    config.image = stage.image;
    config.mode = stage.mode;
    return config;
}

void HiddenPcanBlUpgradeService::startStageWorker(const Stage &stage)
{
    // A new worker is built for each stage, from the stored channel and rate.
    auto *worker = new HiddenPcanBlWorker(stageConfig(stage, m_channel, m_bitRate));
    logLine(QStringLiteral("%1：%2").arg(stage.label, stage.image.fileName));
    // Set before startRun, so the new worker's progress and status map through this stage's base
    // and label.
    m_currentStage = stage;
    startRun(worker);
}

void HiddenPcanBlUpgradeService::workerProgress(int percent)
{
    // Example: stage two (base 50, span 50) reporting 40 gives 50 + 40*50/100 = 70; a report of
    // 120 is clamped to 100, giving 100.
    setProgress(m_currentStage.base + qBound(0, percent, 100) * m_currentStage.span / 100);
}

void HiddenPcanBlUpgradeService::workerStatus(const QString &message)
{
    PcanServiceBase::workerStatus(QStringLiteral("%1：%2").arg(m_currentStage.label, message));
}

void HiddenPcanBlUpgradeService::workerFinished(bool ok)
{
    // A copy: stage two replaces the current stage.
    const Stage stage = m_currentStage;
    // Read before endRun; this one flag decides both whether stage two starts and whether the run
    // counts as cancelled.
    const bool stopped = stopRequested();
    QThread *thread = endRun();
    // endRun may return no thread; quit only asks its event loop to end.
    if (thread)
        thread->quit();

    if (ok && stage.mode == HiddenPcanBlWorker::Repair && !stopped && m_stageTwoPending) {
        // Stage one's share is shown as complete (0 + 50 = 50) before stage two starts.
        setProgress(stage.base + stage.span);
        logLine(QStringLiteral("%1完成，开始第二阶段：恢复出货版本 %2").arg(stage.label, m_pendingImage.fileName));
        setStatusText(QStringLiteral("第二阶段：开始恢复出货版本（%1）").arg(m_pendingImage.fileName));
        startStageWorker({m_pendingImage, stageTwoLabel(), 50, 50, HiddenPcanBlWorker::Restore});
        return;
    }
    // Every path that does not chain ends the whole run: the stop request and the pending stage
    // are cleared, and the channels are scanned again.
    clearStopRequest();
    m_stageTwoPending = false;
    setRunning(false);
    refreshDevices();
    // ok is tested before stopped, so a repair that succeeded while a stop was requested reads
    // "第一阶段：修复 BL已完成", not cancelled; a failed repair reads "第一阶段：修复 BL失败".
    if (ok && stage.mode == HiddenPcanBlWorker::Restore)
        setStatusText(QStringLiteral("隐藏恢复流程已完成"));
    else if (ok)
        setStatusText(QStringLiteral("%1已完成").arg(stage.label));
    else if (stopped)
        setStatusText(QStringLiteral("隐藏恢复流程已取消"));
    else
        setStatusText(QStringLiteral("%1失败").arg(stage.label));
    // The final status is also written to the log.
    logLine(statusText());
}

void HiddenPcanBlUpgradeService::announceStop()
{
    // This only sets the status text.
    setStatusText(QStringLiteral("正在停止隐藏 BL 升级"));
}
