#include "board/Hc32ParamService.h"

#include "foundation/NumberText.h"
#include "foundation/PropertyAssign.h"
#include "board/Hc32ParamFiles.h"
#include "board/Hc32ParamRecord.h"
#include "link/Crc32.h"
#include "link/DeviceVersion.h"
#include "link/Frames.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialRoutines.h"
#include "link/SerialTransport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

using namespace Hc32Param;

namespace {

// Times in milliseconds.
constexpr int kOpenAttempts = 40;
constexpr int kOpenPauseMs = 250;
constexpr int kReadBufferSize = 65536;
constexpr int kDeferredReadMs = 20;
constexpr int kExitWriteWaitMs = 100;
constexpr int kExitAnswerWaitMs = 80;
constexpr int kSelectGapMs = 25;
constexpr int kSelectWriteWaitMs = 180;
constexpr int kVersionOverallModuleMs = 5000;
constexpr int kVersionOverallMainMs = 900;
constexpr int kVersionQueriesModule = 5;
constexpr int kVersionQueriesMain = 3;
constexpr int kVersionGapModuleMs = 150;
constexpr int kVersionGapMainMs = 80;
constexpr int kVersionWriteWaitMs = 100;
constexpr int kVersionReadSliceMs = 500;
constexpr int kVersionPayloadMax = 1024; // what the version reply reader takes
constexpr int kVersionLateFramesMax = 16;  // frames looked at once the time is up
constexpr int kRefreshMainInfoMs = 700;
constexpr int kRefreshMainRecordMs = 900;
constexpr int kRefreshTargetInfoMs = 2000;
constexpr int kAfterWriteInfoMs = 1500;
constexpr int kAfterWriteRecordMs = 1500;
constexpr int kExportInfoMs = 2000;
constexpr int kExportRecordMs = 1500;
constexpr int kReadBackInfoMs = 2500;
constexpr int kReadBackRecordMs = 2500;
constexpr int kTargetImportAttempts = 3;
constexpr int kRetryPauseMs = 200;
constexpr int kExportProgressSpan = 90;
constexpr int kImportProgressSpan = 70;
constexpr int kTransferProgressBase = 5;

// Version answers whose layout carries the parameter status byte: the 42- and
// 58-byte identity forms (low 4 bits of shortBytes[3]). The short and the
// aggregate forms carry none, and their bytes at that place mean other things.
bool versionFormCarriesParamStatus(int payloadSize)
{
    return payloadSize == 42 || payloadSize == 58;
}

bool isModuleMode(int mode)
{
    return mode >= 10 && mode <= 15;
}

QString upperHex(quint32 value)
{
    return QString::number(value, 16).toUpper();
}

} // namespace

const QString Hc32ParamService::kPageOwnerKey = QStringLiteral("Hc32ParamPage");
const QString Hc32ParamService::kBatchOwnerKey = QStringLiteral("Hc32BatchParamPage");

Hc32ParamService::Hc32ParamService(QObject *parent)
    : ServiceState(parent)
    , m_link(
          &m_port, [this](const QString &text) { setStatusText(text); },
          [this](const QString &line) { appendLog(line); })
{
    m_readTimer = new QTimer(this);
    m_readTimer->setSingleShot(true);
    connect(m_readTimer, &QTimer::timeout, this, &Hc32ParamService::readDeviceParams);
    setStatusText(QStringLiteral("Not connected"));
    refreshPorts();
}

Hc32ParamService::~Hc32ParamService()
{
    m_readTimer->stop();
    m_holder.close();
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QStringList Hc32ParamService::baudRates() const
{
    return {QStringLiteral("460800"), QStringLiteral("921600"), QStringLiteral("230400"), QStringLiteral("115200")};
}

// ---- properties ------------------------------------------------------------

void Hc32ParamService::setFilePath(const QString &path)
{
    if (assignIfChanged(m_filePath, path))
        emit filePathChanged();
}

void Hc32ParamService::setSavePath(const QString &path)
{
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
    const bool textChanged = assignIfChanged(m_lastOperationText, text);
    const bool okChanged = assignIfChanged(m_lastOperationOk, ok);
    if (textChanged || okChanged)
        emit lastOperationChanged();
    Hc32ParamLink::keepAlive();
}

// An operation refused before it began: the page shows this failure, not
// the outcome of the one before.
void Hc32ParamService::refuse(const QString &status, const QString &lastOperation)
{
    setStatusText(status);
    setProgressAlive(0);
    setLastOperation(lastOperation, false);
}

void Hc32ParamService::setProgressAlive(int value)
{
    setProgress(value);
    Hc32ParamLink::keepAlive();
}

void Hc32ParamService::setConnected(bool connected)
{
    if (assignIfChanged(m_connected, connected))
        emit connectedChanged();
}

void Hc32ParamService::setText(QString &member, void (Hc32ParamService::*changed)(), const QString &text)
{
    if (assignIfChanged(member, text))
        emit(this->*changed)();
}

void Hc32ParamService::setVersionText(const QString &text)
{
    setText(m_versionText, &Hc32ParamService::versionTextChanged, text);
}

void Hc32ParamService::setCalibParamStatusText(const QString &text)
{
    setText(m_calibParamStatusText, &Hc32ParamService::calibParamStatusTextChanged, text);
}

void Hc32ParamService::setCalibParamFileName(const QString &text)
{
    setText(m_calibParamFileName, &Hc32ParamService::calibParamFileNameChanged, text);
}

void Hc32ParamService::setCalibParamOperatorName(const QString &text)
{
    setText(m_calibParamOperatorName, &Hc32ParamService::calibParamOperatorNameChanged, text);
}

void Hc32ParamService::setCalibParamPnText(const QString &text)
{
    setText(m_calibParamPnText, &Hc32ParamService::calibParamPnTextChanged, text);
}

void Hc32ParamService::setCalibParamHandText(const QString &text)
{
    setText(m_calibParamHandText, &Hc32ParamService::calibParamHandTextChanged, text);
}


void Hc32ParamService::setSerialNumberText(const QString &text)
{
    if (assignIfChanged(m_serialNumberText, text))
        emit serialNumberTextChanged();
    if (!text.isEmpty() && (m_savePathAutomatic || m_savePath.trimmed().isEmpty()))
        setSavePathValue(defaultSaveFolder());
}

void Hc32ParamService::setProductionRecordRows(const QStringList &rows)
{
    if (assignIfChanged(m_productionRecordRows, rows))
        emit productionRecordChanged();
}

void Hc32ParamService::clearDeviceTexts()
{
    setProductionRecordRows({});
    setVersionText({});
    setSerialNumberText({});
    setCalibParamStatusText({});
    setCalibParamFileName({});
    setCalibParamOperatorName({});
    setCalibParamPnText({});
    setCalibParamHandText({});
}

void Hc32ParamService::applyRecord(const QByteArray &record, bool mainLayout)
{
    RecordView view;
    if (!decodeRecord(record, mainLayout, m_mode == 0, &view)) {
        setProductionRecordRows({recordTooShortNote(int(record.size()))});
        return;
    }
    setCalibParamFileName(view.fileName);
    setCalibParamOperatorName(view.operatorName);
    setCalibParamPnText(view.pnText);
    setCalibParamHandText(view.handText);
    setProductionRecordRows(view.rows);
}

// ---- ports and connection --------------------------------------------------

void Hc32ParamService::refreshPorts()
{
    const QList<PortCatalogue::PortInfo> ports = PortCatalogue::availablePorts();
    const QStringList entries = SerialTransport::portEntryTexts(ports);
    QHash<QString, QString> names;
    for (int i = 0; i < entries.size(); ++i)
        names.insert(entries.at(i), ports.at(i).portName);
    if (entries == m_availablePorts && names == m_portNames)
        return;
    m_availablePorts = entries;
    m_portNames = names;
    emit availablePortsChanged();
}

QString Hc32ParamService::portNameForText(const QString &portText) const
{
    const auto it = m_portNames.constFind(portText);
    if (it != m_portNames.constEnd())
        return it.value();
    return PortCatalogue::nameFromEntry(portText);
}

bool Hc32ParamService::connectDevice(const QString &portName, const QString &baudRateText, int passthroughMode)
{
    return connectWith(portName, baudRateText, passthroughMode, true, kPageOwnerKey);
}

bool Hc32ParamService::connectDeviceForBatch(const QString &portName, const QString &speedText, int passthroughMode)
{
    return connectWith(portName, speedText, passthroughMode, false, kBatchOwnerKey);
}

bool Hc32ParamService::connectWith(const QString &portText, const QString &baudText, int passthroughMode,
                                   bool readParams, const QString &ownerKey)
{
    if (running())
        return false;
    const int baudRate = readBaudRate(baudText);
    if (baudRate == 0) {
        setStatusText(QStringLiteral("Invalid baudrate"));
        return false;
    }
    setRunning(true);
    setProgressAlive(0);
    setStatusText(QStringLiteral("正在打开串口"));
    if (!openPort(portText, baudRate, ownerKey)) {
        setProgressAlive(0);
        setRunning(false);
        return false;
    }

    m_port.clear(QSerialPort::AllDirections);
    m_link.clearInput();
    m_mode = 0;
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
    if (readParams) {
        setStatusText(QStringLiteral("已连接，正在读取参数"));
        scheduleParamRead();
    } else {
        setStatusText(QStringLiteral("已连接，准备批量导入"));
    }
    setProgressAlive(m_connected ? 100 : 0);
    setRunning(false);
    return m_connected;
}

bool Hc32ParamService::openPort(const QString &portText, int baudRate, const QString &ownerKey)
{
    const QString name = portNameForText(portText);
    if (name.isEmpty()) {
        setStatusText(QStringLiteral("Select serial port"));
        return false;
    }
    if (m_port.isOpen()) {
        m_holder.close();
        setConnected(false);
    }
    const QString key = ownerKey.trimmed().isEmpty() ? kPageOwnerKey : ownerKey.trimmed();
    SerialPortOpenOptions options;
    options.attempts = kOpenAttempts;
    options.retryPauseMs = kOpenPauseMs;
    options.readBufferSize = kReadBufferSize;
    options.clearInputAfterOpen = false;
    if (!m_holder.openLeased(key, this, name, baudRate, [this] { disconnectDevice(); }, options)) {
        setStatusText(m_holder.errorString());
        return false;
    }
    m_ownerKey = key;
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
    if (passthroughMode < 1) {
        if (m_mode != 0 && !selectMode(0))
            return false;
        m_mode = 0;
        return true;
    }
    if (passthroughMode == m_mode)
        return true;
    appendLog(QStringLiteral("切换 4A0 透传通道 %1").arg(passthroughMode));
    if (!selectMode(0)) {
        setStatusText(QStringLiteral("退出透传失败"));
        return false;
    }
    // The board has left pass-through: whatever follows, no module is selected now.
    m_mode = 0;
    if (!selectMode(passthroughMode)) {
        setStatusText(QStringLiteral("进入透传失败"));
        return false;
    }
    m_mode = passthroughMode;
    return true;
}

void Hc32ParamService::disconnectDevice()
{
    m_readTimer->stop();
    if (m_port.isOpen()) {
        if (m_mode != 0) {
            selectMode(0);
            m_mode = 0;
        }
        m_holder.close();
        if (!m_ownerKey.isEmpty())
            SerialPortCoordinator::instance()->releaseOwner(m_ownerKey);
        setConnected(false);
    }
    m_mode = 0;
    m_ownerKey.clear();
    m_link.clearReceiveBuffer();
    clearDeviceTexts();
    setStatusText(QStringLiteral("Disconnected"));
}

void Hc32ParamService::scheduleParamRead()
{
    m_readTimer->start(kDeferredReadMs);
}

bool Hc32ParamService::switchTarget(int passthroughMode)
{
    if (running())
        return false;
    if (!m_port.isOpen()) {
        setStatusText(QStringLiteral("请先连接主控板串口"));
        return false;
    }
    setRunning(true);
    setProgressAlive(0);
    clearDeviceTexts();
    bool switched = true;
    if (passthroughMode > 0) {
        setStatusText(QStringLiteral("正在切换到%1").arg(targetNameForMode(passthroughMode)));
        switched = enterMode(passthroughMode);
    } else {
        setStatusText(QStringLiteral("正在切回主控板"));
        if (m_mode != 0 && !selectMode(0)) {
            switched = false;
        } else {
            m_mode = 0;
            leavePassthroughQuietly();
            stopDataStream();
        }
    }
    setProgressAlive(switched ? 40 : 0);
    setRunning(false);
    if (!switched)
        return false;
    setStatusText(QStringLiteral("目标已切换，正在读取参数"));
    scheduleParamRead();
    return true;
}

void Hc32ParamService::stopStreamBehindModule()
{
    const int mode = m_mode;
    if (!selectMode(0))
        return;
    m_mode = 0;
    stopDataStream();
    if (selectMode(mode))
        m_mode = mode;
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
    QElapsedTimer clock;
    clock.start();
    const bool module = m_mode != 0;
    m_link.clearInput();
    const QByteArray query = VelmarixDevice::buildVersionQueryFrame();
    const int queries = module ? kVersionQueriesModule : kVersionQueriesMain;
    for (int i = 0; i < queries; ++i) {
        if (!VelmarixDevice::writeAllBytes(&m_port, query, kVersionWriteWaitMs))
            break;
        Hc32ParamLink::pause(module ? kVersionGapModuleMs : kVersionGapMainMs);
    }
    // The time runs while the queries go out too, and a busy machine can use
    // it all up before the first read while the board answers at once. So
    // when the time is up, the frames that have already come are still
    // looked at (reads of 1 ms), until none is left, a few frames at most.
    for (int lateFrames = 0;;) {
        const qint64 left = overallMs - clock.elapsed();
        Frame frame;
        if (!m_link.readFrame(int(qBound(qint64(1), left, qint64(kVersionReadSliceMs))), left > 0, &frame)) {
            if (left <= 0)
                break;
            continue;
        }
        if (left <= 0 && ++lateFrames > kVersionLateFramesMax)
            break;
        if (frame.type != ReplyCommand::Version || frame.payload.size() > kVersionPayloadMax)
            continue;
        VelmarixDevice::DeviceVersionInfo info;
        if (!VelmarixDevice::parseVersionPayload(frame.payload, &info))
            continue;
        const QString serial = !info.serialText.isEmpty() ? QString::fromLatin1(info.serialText)
                                                           : VelmarixDevice::chipSerialText(info.mainChipSerial);
        setVersionText(info.versionText());
        setSerialNumberText(serial);
        if (versionFormCarriesParamStatus(int(frame.payload.size())))
            setCalibParamStatusText(paramStatusText(info.shortBytes[3]));
        appendLog(QStringLiteral("Version %1, SN %2").arg(info.versionText(), serial));
        return true;
    }
    appendLog(QStringLiteral("Version/SN timeout"));
    return false;
}

void Hc32ParamService::readDeviceParams()
{
    if (running() || !m_port.isOpen())
        return;
    setRunning(true);
    setProgressAlive(10);
    setStatusText(QStringLiteral("读取版本与SN"));
    const bool module = m_mode != 0;
    const bool versionRead = readVersionAndSerial(module ? kVersionOverallModuleMs : kVersionOverallMainMs);
    setProgressAlive(45);

    bool recordRead = false;
    QByteArray record;
    if (!module) {
        setStatusText(QStringLiteral("读取主控板参数"));
        MainParamInfo info;
        if (m_link.readMainInfo(kRefreshMainInfoMs, &info))
            setCalibParamStatusText(paramStatusText(info.status));
        if (m_link.readMainRecord(kRefreshMainRecordMs, &record)) {
            applyRecord(record, true);
            recordRead = record.size() >= kRecordSize;
        } else {
            setProductionRecordRows({kMainRecordTimeoutNote});
        }
    } else {
        setStatusText(QStringLiteral("读取%1参数").arg(targetNameForMode(m_mode)));
        if (m_link.readTargetRecord(targetIndexForMode(m_mode), &record)) {
            applyRecord(record, false);
            recordRead = record.size() >= kRecordSize;
        } else {
            setProductionRecordRows({kRecordTimeoutNote});
        }
        TargetParamInfo info;
        if (m_link.readTargetInfo(kRefreshTargetInfoMs, &info)) {
            setCalibParamStatusText(paramStatusText(info.status));
            setCalibParamFileName(info.fileName);
            setCalibParamOperatorName(info.operatorName);
        }
    }
    if (!recordRead && m_productionRecordRows.isEmpty())
        setProductionRecordRows({kRecordMissingNote});

    setProgressAlive(100);
    if (recordRead)
        setStatusText(QStringLiteral("参数读取完成"));
    else if (versionRead)
        setStatusText(QStringLiteral("已连接，参数记录未返回"));
    else
        setStatusText(QStringLiteral("已连接，版本和参数未返回"));
    setRunning(false);
}

// ---- part number and hand type ---------------------------------------------

bool Hc32ParamService::setMainBoardPn(const QString &pnText)
{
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
    setRunning(true);
    setProgressAlive(0);
    stopDataStream();
    m_link.clearInput();

    const QString pn = pnText.trimmed();
    bool ok = false;
    if (pn.isEmpty()) {
        setLastOperation(QStringLiteral("PN写入失败：PN不能为空"), false);
    } else if (!partNumberFits(pn)) {
        setLastOperation(QStringLiteral("PN写入失败：最多15个ASCII字符"), false);
    } else if (m_link.writeMainPartNumber(pn)) {
        ok = true;
        setCalibParamPnText(pn);
        setLastOperation(QStringLiteral("PN写入成功：%1").arg(pn), true);
        setStatusText(QStringLiteral("PN write done"));
        appendLog(QStringLiteral("4A0 PN写入成功：%1").arg(pn));
    } else {
        setLastOperation(QStringLiteral("PN写入失败：设备未确认保存"), false);
        setStatusText(QStringLiteral("PN write failed"));
        appendLog(QStringLiteral("4A0 PN写入失败：%1").arg(pn));
    }
    if (ok) {
        setProgressAlive(100);
        MainParamInfo info;
        if (m_link.readMainInfo(kAfterWriteInfoMs, &info))
            setCalibParamStatusText(paramStatusText(info.status));
        QByteArray record;
        if (m_link.readMainRecord(kAfterWriteRecordMs, &record))
            applyRecord(record, true);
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
    if (handType != 0 && handType != 1) {
        setLastOperation(QStringLiteral("手型配置失败：参数无效"), false);
        return false;
    }
    setRunning(true);
    setProgressAlive(0);
    stopDataStream();
    m_link.clearInput();

    const QString hand = handType == 1 ? QStringLiteral("右手") : QStringLiteral("左手");
    const bool ok = m_link.writeMainHandType(handType == 1);
    if (ok) {
        setCalibParamHandText(hand);
        setLastOperation(QStringLiteral("手型配置成功：%1").arg(hand), true);
        setStatusText(QStringLiteral("Hand type write done"));
        appendLog(QStringLiteral("4A0手型配置成功：%1").arg(hand));
        setProgressAlive(100);
        MainParamInfo info;
        if (m_link.readMainInfo(kAfterWriteInfoMs, &info))
            setCalibParamStatusText(paramStatusText(info.status));
        QByteArray record;
        if (m_link.readMainRecord(kAfterWriteRecordMs, &record))
            applyRecord(record, true);
    } else {
        setLastOperation(QStringLiteral("手型配置失败：设备未确认保存"), false);
        setStatusText(QStringLiteral("Hand type write failed"));
        appendLog(QStringLiteral("4A0手型配置失败：%1").arg(hand));
    }
    setRunning(false);
    return ok;
}

// ---- export ----------------------------------------------------------------

Hc32ParamLink::Progress Hc32ParamService::transferProgress(quint32 total, int span)
{
    return [this, total, span](quint32 offset, quint32 length) {
        if (total > 0)
            setProgressAlive(int(qint64(offset + length) * span / total) + kTransferProgressBase);
    };
}

bool Hc32ParamService::exportParams(const QString &path)
{
    if (running())
        return false;
    if (!m_port.isOpen()) {
        refuse(QStringLiteral("Serial port not connected"), QStringLiteral("导出失败：串口未连接"));
        return false;
    }
    const QString folder = path.trimmed().isEmpty() ? m_savePath : path.trimmed();
    return m_mode == 0 ? exportMainBoard(folder) : exportTarget(folder);
}

bool Hc32ParamService::saveExport(const QString &folderText, const QString &name, const QByteArray &body,
                                  QString *path)
{
    *path = resolveExportPath(folderText, name);
    QString error;
    if (!saveParamFile(*path, body, &error)) {
        setStatusText(error);
        return false;
    }
    m_savePathAutomatic = false;
    setSavePathValue(QFileInfo(*path).absolutePath());
    return true;
}

bool Hc32ParamService::exportMainBoard(const QString &folderText)
{
    setRunning(true);
    setProgressAlive(0);
    const QString announced = m_calibParamFileName.trimmed();
    setLastOperation(QStringLiteral("正在导出：%1").arg(announced.isEmpty() ? kFallbackExportName : announced), true);
    stopDataStream();
    m_link.clearInput();

    MainParamInfo info;
    const bool answered = m_link.readMainInfo(kExportInfoMs, &info);
    if (!answered || !paramStatusValid(info.status) || info.length < 1 || info.length > quint32(kMainBodyMax)) {
        setStatusText(answered ? QStringLiteral("主控板无有效标定参数") : QStringLiteral("主控板参数信息超时"));
        setLastOperation(QStringLiteral("导出失败：主控板无有效标定参数"), false);
        setRunning(false);
        return false;
    }
    QByteArray record;
    if (m_link.readMainRecord(kExportRecordMs, &record))
        applyRecord(record, true);

    const QString deviceName = m_calibParamFileName.trimmed().isEmpty() ? kMainBoardExportName
                                                                        : m_calibParamFileName.trimmed();
    const QString name = cleanDeviceFileName(deviceName);
    QByteArray body;
    QString path;
    bool ok = false;
    if (name.isEmpty())
        appendLog(QStringLiteral("Refused device file name: %1").arg(deviceName));
    else
        ok = m_link.readMainBody(info, transferProgress(info.length, kExportProgressSpan), &body)
                == Hc32ParamLink::BodyRead::Ok
            && saveExport(folderText, name, body, &path);

    if (ok) {
        const QString fileName = QFileInfo(path).fileName();
        setProgressAlive(100);
        setStatusText(QStringLiteral("主控板参数导出完成：%1").arg(fileName));
        setLastOperation(QStringLiteral("导出成功：%1").arg(fileName), true);
        appendLog(QStringLiteral("主控板参数导出完成：%1，%2 字节").arg(path, QString::number(body.size())));
    } else {
        setStatusText(QStringLiteral("主控板参数导出失败"));
        setLastOperation(QStringLiteral("导出失败"), false);
        appendLog(QStringLiteral("主控板参数导出失败"));
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::exportTarget(const QString &folderText)
{
    setRunning(true);
    setProgressAlive(0);
    const QString announced = m_calibParamFileName.trimmed();
    setLastOperation(QStringLiteral("正在导出：%1").arg(announced.isEmpty() ? kFallbackExportName : announced), true);
    // The main board keeps streaming while a module is selected, and every
    // chunk answer must be the next frame that comes: the stream stops first.
    stopStreamBehindModule();

    TargetParamInfo info;
    const bool answered = m_link.readTargetInfo(kExportInfoMs, &info);
    if (!answered || !paramStatusValid(info.status) || info.length < 1 || info.length > quint32(kTargetBodyMax)
        || info.fileName.trimmed().isEmpty()) {
        setStatusText(answered ? QStringLiteral("No valid calibration parameter") : QStringLiteral("Export info timeout"));
        const QString text = QStringLiteral("导出失败：设备没有有效标定参数");
        setLastOperation(text, false);
        appendLog(text);
        setRunning(false);
        return false;
    }
    appendLog(QStringLiteral("准备导出标定参数，长度 %1 字节").arg(info.length));

    const QString name = cleanDeviceFileName(info.fileName);
    QByteArray body;
    QString path;
    bool ok = false;
    if (name.isEmpty()) {
        appendLog(QStringLiteral("Refused device file name: %1").arg(info.fileName));
    } else {
        switch (m_link.readTargetBody(info, transferProgress(info.length, kExportProgressSpan), &body)) {
        case Hc32ParamLink::BodyRead::Ok:
            ok = saveExport(folderText, name, body, &path);
            break;
        case Hc32ParamLink::BodyRead::BadResponse:
            appendLog(QStringLiteral("导出失败：数据分块响应异常"));
            break;
        case Hc32ParamLink::BodyRead::BadLength:
            appendLog(QStringLiteral("导出失败：数据分块长度异常"));
            break;
        case Hc32ParamLink::BodyRead::CrcMismatch:
            appendLog(QStringLiteral("导出失败：CRC 校验不一致"));
            break;
        case Hc32ParamLink::BodyRead::SendFailed:
            break;
        }
    }

    if (ok) {
        const QString fileName = QFileInfo(path).fileName();
        setProgressAlive(100);
        setStatusText(QStringLiteral("导出完成：%1").arg(fileName));
        setLastOperation(QStringLiteral("导出成功：%1").arg(fileName), true);
        appendLog(QStringLiteral("导出完成：%1，%2 字节").arg(path, QString::number(body.size())));
    } else {
        setStatusText(QStringLiteral("导出失败"));
        setLastOperation(QStringLiteral("导出失败"), false);
        appendLog(QStringLiteral("导出失败"));
    }
    setRunning(false);
    return ok;
}

// ---- import ----------------------------------------------------------------

bool Hc32ParamService::importParams(const QString &path)
{
    if (running())
        return false;
    const QString file = path.trimmed().isEmpty() ? m_filePath : path.trimmed();
    QByteArray body;
    QString error;
    if (!readParamFile(file, m_mode != 0 ? kTargetBodyMax : kMainBodyMax, &body, &error)) {
        refuse(error, QStringLiteral("导入失败：%1").arg(error));
        return false;
    }
    if (!m_port.isOpen()) {
        refuse(QStringLiteral("Serial port not connected"), QStringLiteral("导入失败：串口未连接"));
        return false;
    }
    return m_mode == 0 ? importMainBoard(file, body) : importTarget(file, body);
}

bool Hc32ParamService::importMainBoard(const QString &path, const QByteArray &body)
{
    setRunning(true);
    setProgressAlive(0);
    const QString fileName = QFileInfo(path).fileName();
    const QString starting = QStringLiteral("正在导入：%1").arg(fileName);
    setLastOperation(starting, true);
    appendLog(starting);
    stopDataStream();
    m_link.clearInput();

    const QByteArray sent = nameAsSent(fileName);
    const QString nameSent = QString::fromLatin1(sent);
    const quint32 crc = crc32Update(1, body);
    const QByteArray header = mainImportHeader(quint32(body.size()), crc,
                                               quint64(QDateTime::currentMSecsSinceEpoch()), sent);
    QElapsedTimer total;
    total.start();
    Hc32ParamLink::ImportTimes times;
    bool ok = m_link.writeMainBody(header, body, transferProgress(quint32(body.size()), kImportProgressSpan), &times);
    if (ok)
        ok = checkMainReadBack(nameSent, body);
    appendLog(QStringLiteral("主控板快速导入耗时：BEGIN %1 ms，DATA %2 ms，CRC %3 ms，保存 %4 ms，总计 %5 ms")
                  .arg(times.begin)
                  .arg(times.data)
                  .arg(times.crc)
                  .arg(times.save)
                  .arg(total.elapsed()));
    if (ok) {
        setProgressAlive(100);
        setStatusText(QStringLiteral("主控板参数导入完成"));
        setLastOperation(QStringLiteral("导入成功：%1").arg(nameSent), true);
        appendLog(QStringLiteral("主控板参数导入完成并已读回校验：%1，%2 字节").arg(nameSent, QString::number(body.size())));
    } else {
        setLastOperation(QStringLiteral("导入失败：%1").arg(nameSent), false);
        appendLog(QStringLiteral("主控板参数导入失败：%1").arg(statusText()));
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::checkMainReadBack(const QString &nameSent, const QByteArray &body)
{
    const QString board = hc32TargetName(0);
    MainParamInfo info;
    if (!m_link.readMainInfo(kReadBackInfoMs, &info)) {
        setStatusText(QStringLiteral("%1导入后读回信息超时").arg(board));
        return false;
    }
    if (!paramStatusValid(info.status) || info.length != quint32(body.size()) || info.crc != crc32Update(1, body)) {
        setStatusText(QStringLiteral("%1导入校验失败：状态%2 长度%3 CRC 0x%4")
                          .arg(board)
                          .arg(info.status)
                          .arg(info.length)
                          .arg(upperHex(info.crc)));
        return false;
    }
    QByteArray record;
    if (!m_link.readMainRecord(kReadBackRecordMs, &record)) {
        setStatusText(QStringLiteral("%1导入后记录读回超时").arg(board));
        return false;
    }
    applyRecord(record, true);
    if (record.size() < kRecordSize) {
        setStatusText(QStringLiteral("%1记录长度异常").arg(board));
        return false;
    }
    if (recordCalibFlag(record) == 0 || recordFileName(record) != nameSent) {
        setStatusText(QStringLiteral("%1记录校验失败：标定%2 文件%3")
                          .arg(board)
                          .arg(recordCalibFlag(record))
                          .arg(recordFileName(record)));
        return false;
    }
    return true;
}

bool Hc32ParamService::importTarget(const QString &path, const QByteArray &body)
{
    setRunning(true);
    setProgressAlive(0);
    const QString fileName = QFileInfo(path).fileName();
    const QString starting = QStringLiteral("正在导入：%1").arg(fileName);
    setLastOperation(starting, true);
    appendLog(starting);
    m_link.clearInput();

    const QString target = targetNameForMode(m_mode);
    const QByteArray sent = nameAsSent(fileName);
    const QString nameSent = QString::fromLatin1(sent);
    const quint32 crc = crc32Update(1, body);
    const QByteArray header = targetImportHeader(quint32(body.size()), crc, QDateTime::currentDateTime(), sent);
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    for (int attempt = 1; attempt <= kTargetImportAttempts && !ok; ++attempt) {
        ok = m_link.writeTargetBody(target, header, body,
                                    transferProgress(quint32(body.size()), kImportProgressSpan));
        if (ok)
            break;
        appendLog(QStringLiteral("%1 第%2次传输失败：%3").arg(target).arg(attempt).arg(statusText()));
        if (attempt < kTargetImportAttempts)
            Hc32ParamLink::pause(kRetryPauseMs);
    }
    appendLog(QStringLiteral("%1 可靠导入耗时：%2 ms").arg(target).arg(clock.elapsed()));
    if (ok)
        ok = checkTargetReadBack(nameSent, body);
    if (ok) {
        setProgressAlive(100);
        setStatusText(QStringLiteral("参数导入完成：%1").arg(nameSent));
        setLastOperation(QStringLiteral("导入成功：%1").arg(nameSent), true);
        appendLog(QStringLiteral("%1 参数导入完成并已读回校验：%2，%3 字节").arg(target, nameSent, QString::number(body.size())));
    } else {
        setLastOperation(QStringLiteral("导入失败：%1").arg(fileName), false);
        appendLog(QStringLiteral("%1 参数导入失败：%2").arg(target, statusText()));
    }
    setRunning(false);
    return ok;
}

bool Hc32ParamService::checkTargetReadBack(const QString &nameSent, const QByteArray &body)
{
    const QString target = targetNameForMode(m_mode);
    TargetParamInfo info;
    if (!m_link.readTargetInfo(kReadBackInfoMs, &info)) {
        setStatusText(QStringLiteral("%1导入后参数信息超时").arg(target));
        return false;
    }
    if (!paramStatusValid(info.status) || info.length != quint32(body.size()) || info.crc != crc32Update(1, body)) {
        setStatusText(QStringLiteral("%1导入校验失败：状态%2 长度%3 CRC 0x%4")
                          .arg(target)
                          .arg(info.status)
                          .arg(info.length)
                          .arg(upperHex(info.crc)));
        return false;
    }
    QByteArray record;
    if (!m_link.readTargetRecord(targetIndexForMode(m_mode), &record)) {
        setStatusText(QStringLiteral("%1导入后记录读回超时").arg(target));
        return false;
    }
    applyRecord(record, false);
    if (record.size() < kRecordSize) {
        setStatusText(QStringLiteral("%1记录长度异常").arg(target));
        return false;
    }
    if (recordCalibFlag(record) == 0 || recordFileName(record) != nameSent) {
        setStatusText(QStringLiteral("%1记录校验失败：标定%2 文件%3")
                          .arg(target)
                          .arg(recordCalibFlag(record))
                          .arg(recordFileName(record)));
        return false;
    }
    return true;
}
