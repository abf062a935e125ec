/*
 * Runs the six-face calibration over a leased serial port. open stores the port key and rate and
 * calls tryOpen, which retries through a single-shot timer while another program holds the port.
 * readyRead feeds bytes to the AA 55 frame reader: status frames replace m_status, and result
 * frames set the status text. A start stays pending until a status frame shows a calibrating state
 * or the precise 3 s timer runs out. Once state 3 shows every quality bit and every face mask
 * full, one ComputeAndSave goes out by itself. A one-second timer turns the frame count into a
 * rate and rebuilds the per-IMU list.
 */
#include "tools/SixFaceCalibService.h"

#include "foundation/PropertyAssign.h"
#include "link/SerialPortCoordinator.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

using namespace SixFaceCalib;

namespace {

// All sixteen slot bits are set.
constexpr quint16 kAllImus = 0xFFFF;

QString twoDigits(int number)
{
    // Zero-padded to two digits: 7 gives "07".
    return QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'));
}

QString axesText(const std::array<float, 3> &values)
{
    // Two decimals each: {0.01, -0.998, 1.2} gives "X 0.01  Y -1.00  Z 1.20".
    return QStringLiteral("X %1  Y %2  Z %3")
        .arg(QString::number(double(values[0]), 'f', 2), QString::number(double(values[1]), 'f', 2),
             QString::number(double(values[2]), 'f', 2));
}

} // namespace

SixFaceCalibService::SixFaceCalibService(QObject *parent)
    : SerialServiceState(parent)
{
    // Every change of the inherited status text is also signalled as statusChanged.
    connect(this, &ServiceState::statusTextChanged, this, &SixFaceCalibService::statusChanged);
    setStatusText(QStringLiteral("未连接"));
    connect(&m_port, &QSerialPort::readyRead, this, &SixFaceCalibService::handleReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SixFaceCalibService::handleSerialError);
    connect(&m_holder, &SerialPortHolder::gone, this, &SixFaceCalibService::handleDeviceGone);
    m_frameRateTimer.setInterval(kFrameRateTickMs);
    connect(&m_frameRateTimer, &QTimer::timeout, this, &SixFaceCalibService::updateFrameRate);
    m_commandTimer.setSingleShot(true);
    m_commandTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may end 5 % early
    m_commandTimer.setInterval(kStartConfirmMs);
    connect(&m_commandTimer, &QTimer::timeout, this, &SixFaceCalibService::handleCommandTimeout);
    m_openRetryTimer.setSingleShot(true);
    m_openRetryTimer.setInterval(kOpenRetryMs);
    connect(&m_openRetryTimer, &QTimer::timeout, this, &SixFaceCalibService::tryOpen);
    // The rate timer runs for the service's whole life, so the rate drops to 0 once frames stop.
    m_frameRateTimer.start();
    // Building the list from a default Status gives the page sixteen entries before any frame
    // arrives.
    rebuildImuFaceItems();
    refreshPorts();
}

SixFaceCalibService::~SixFaceCalibService()
{
    blockSignals(true); // the listeners may be gone
    close();
}

QStringList SixFaceCalibService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("115200")};
}

QString SixFaceCalibService::errorText() const
{
    const QString text = SixFaceCalib::errorText(m_status.errorCode);
    // Only the matrix-quality error (3) with a known IMU gets the IMU number and the reason
    // appended.
    if (m_status.errorCode == 3 && m_status.imuNumber >= 1)
        return QStringLiteral("%1：IMU %2，%3").arg(text, twoDigits(m_status.imuNumber), reasonText(m_status.reasonCode));
    return text;
}

QString SixFaceCalibService::qualityHint() const
{
    // The hint appears only at hint level 3 or more, with no error, a known IMU and a calibrating
    // state.
    if (m_status.hintLevel < 3 || m_status.errorCode != 0 || m_status.imuNumber < 1 || !firmwareCalibrating())
        return QString();
    const QString what = m_status.reasonCode == 7 ? QStringLiteral("姿态覆盖不足") : QStringLiteral("质量预检未通过");
    return QStringLiteral("IMU %1 %2，已自动重采该路").arg(twoDigits(m_status.imuNumber), what);
}

QString SixFaceCalibService::onlineMaskText() const
{
    // A mask of 0xaf shows as "0x00AF".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(m_status.onlineMask, 4, 16, QLatin1Char('0')).toUpper();
}

QString SixFaceCalibService::currentFaceText() const
{
    // Both -1 and 6, which face bits of 7 produce, show as "-".
    if (m_status.faceIndex >= 0 && m_status.faceIndex < kFaces)
        return QStringLiteral("姿态%1").arg(m_status.faceIndex + 1);
    return QStringLiteral("-");
}

// ---- port -----------------------------------------------------------------

void SixFaceCalibService::setBaudRate(int baudRate)
{
    // Rates below 1 are ignored, and the signal goes out only when assignIfChanged reports a
    // change.
    if (baudRate >= 1 && assignIfChanged(m_baudRate, baudRate))
        emit baudRateChanged();
}

void SixFaceCalibService::open(const QString &portName, int baudRate)
{
    // Closing first means every open starts from a released port, with no pending retry or start.
    close();
    setBusy(true);
    m_frameCount = 0;
    m_frameCountAtTick = 0;
    m_frameRate = 0.0;
    // Counters and buffered bytes from an earlier connection are dropped so the stats start at
    // zero.
    m_reader.clear();
    m_reader.resetCounts();
    emit statsChanged();

    // The port key is the name the catalogue lists ("COM5", "ttyUSB0"); the
    // catalogue resolves it to what opens at every attempt.
    m_openPortKey = SerialPortCoordinator::normalizePortName(portName);
    m_openBaudRate = baudRate;
    m_openAttempt = 0;
    // An empty key fails at once and leaves the page's port choice untouched.
    if (m_openPortKey.isEmpty()) {
        setBusy(false);
        setStatusText(QStringLiteral("打开失败：%1").arg(QStringLiteral("no port given")));
        return;
    }
    // What the open acts on is what the page shows from now on.
    portChoice()->use(portName);
    setBaudRate(baudRate);
    tryOpen();
}

void SixFaceCalibService::tryOpen()
{
    // Counting attempts here, together with kOpenAttempts, bounds the retries started from the
    // timer.
    ++m_openAttempt;
    // Each call makes a single attempt; further attempts come from the retry timer, so the GUI
    // thread never waits in a loop.
    SerialPortOpenOptions once;
    once.attempts = 1;
    // The callback handed to the holder closes this service, with all the resets close makes.
    const bool opened = m_holder.openLeased(QLatin1String(kOwnerKey), this, m_openPortKey, m_openBaudRate,
                                            [this] { close(); }, once);
    if (opened) {
        SerialPortCoordinator::instance()->rememberPreferredPort(QLatin1String(kOwnerKey), m_openPortKey);
        setConnected(true);
        setBusy(false);
        setStatusText(QStringLiteral("已连接 %1 @ %2").arg(m_openPortKey, QString::number(m_openBaudRate)));
        return;
    }
    // Held by another program: tried again later, the window going on meanwhile.
    if (m_port.error() == QSerialPort::PermissionError && m_openAttempt < kOpenAttempts) {
        // At 250 ms apart, the twelfth attempt comes about 2.75 s after the first; only a
        // permission error gets retried.
        m_openRetryTimer.start();
        return;
    }
    // Any other error, or the last attempt, ends the open with the holder's error text.
    setBusy(false);
    setStatusText(QStringLiteral("打开失败：%1").arg(m_holder.errorString()));
}

void SixFaceCalibService::close()
{
    // Stopping both timers keeps a retry or start time-out from firing after the port is closed.
    m_openRetryTimer.stop();
    m_commandTimer.stop();
    m_startPending = false;
    m_holder.close();
    SerialPortHolder::releaseLease(QLatin1String(kOwnerKey));
    setConnected(false);
    setBusy(false);
    setDeviceGone(false);
    setStatusText(QStringLiteral("未连接"));
    // Drops any partial frame, so bytes from this connection cannot join the next one's.
    m_reader.clear();
}

void SixFaceCalibService::setDeviceGone(bool gone)
{
    // The signal goes out only on a real change.
    if (m_deviceGone == gone)
        return;
    m_deviceGone = gone;
    emit deviceGoneChanged();
}

void SixFaceCalibService::handleSerialError(QSerialPort::SerialPortError error)
{
    // Time-outs are never shown, and other errors only when the holder lets them through.
    if (error == QSerialPort::TimeoutError || !m_holder.takeErrorToReport(error))
        return;
    setStatusText(QStringLiteral("串口错误：%1").arg(m_holder.errorText(error)));
}

void SixFaceCalibService::handleDeviceGone(const QString &text)
{
    // Told once an open: the port stays open and quiet until it is closed or
    // opened again.
    setStatusText(QStringLiteral("串口错误：%1").arg(text));
    setDeviceGone(true);
    // Nothing of a gone glove is on line, and no firmware will confirm a
    // start any more: the start waiting for it ends here rather than by the
    // time-out that would blame the firmware.
    m_commandTimer.stop();
    m_startPending = false;
    // A cleared mask makes every slot show offline in the rebuilt list.
    m_status.onlineMask = 0;
    rebuildImuFaceItems();
    emit calibrationChanged();
}

bool SixFaceCalibService::readyForCommand()
{
    // Without a connection, the command is refused without a status text.
    if (!connected())
        return false;
    if (m_deviceGone) {
        setStatusText(QStringLiteral("串口错误：%1").arg(SerialPortHolder::kDeviceGoneText));
        return false;
    }
    return true;
}

// ---- commands -------------------------------------------------------------

void SixFaceCalibService::sendCommand(quint16 command)
{
    // The frame is written only to an open port; the write result is not checked.
    if (m_port.isOpen())
        m_port.write(commandFrame(command));
}

void SixFaceCalibService::startCalibration()
{
    if (!readyForCommand())
        return;
    // A new run may send the automatic compute again.
    m_computeSent = false;
    m_startPending = true;
    // The timer starts before the frame goes out, so the 3 s window covers the whole exchange.
    m_commandTimer.start();
    emit calibrationChanged();
    sendCommand(StartCalibration);
    setStatusText(QStringLiteral("开始命令已发送，等待固件状态确认"));
}

void SixFaceCalibService::stopCalibration()
{
    if (!readyForCommand())
        return;
    // Stopping also ends a start that is still waiting for confirmation.
    m_commandTimer.stop();
    m_startPending = false;
    emit calibrationChanged();
    sendCommand(StopCalibration);
    setStatusText(QStringLiteral("已发送停止标定命令"));
}

void SixFaceCalibService::clearCalibration()
{
    if (!readyForCommand())
        return;
    m_commandTimer.stop();
    m_startPending = false;
    m_computeSent = false;
    emit calibrationChanged();
    sendCommand(ClearCalibration);
    setStatusText(QStringLiteral("已发送清除标定命令"));
}

void SixFaceCalibService::handleCommandTimeout()
{
    // Confirmation, a failed start, stop, clear, a gone device and close all clear m_startPending,
    // so a late time-out changes nothing.
    if (!m_startPending)
        return;
    m_startPending = false;
    emit calibrationChanged();
    setStatusText(QStringLiteral("开始失败：未检测到固件标定状态标志"));
}

// ---- frames ---------------------------------------------------------------

void SixFaceCalibService::handleReadyRead()
{
    // The reader keeps partial frames across calls, and the loop takes every complete frame now
    // buffered.
    m_reader.append(m_port.readAll());
    Aa55Frame frame;
    while (m_reader.next(&frame)) {
        quint16 command = 0;
        quint16 result = 0;
        // Status frames of another length are dropped, result payloads must be 4 bytes, and other
        // commands are ignored.
        if (frame.command == kStatusFrame && frame.payload.size() == kStatusPayload)
            handleStatusFrame(frame.payload);
        else if (frame.command == CommandResult && decodeResult(frame.payload, &command, &result))
            handleCommandResult(command, result);
    }
}

void SixFaceCalibService::handleCommandResult(quint16 command, quint16 result)
{
    // A nonzero result means failure; a failed start ends the wait for confirmation at once.
    if (result != 0) {
        if (command == StartCalibration) {
            m_commandTimer.stop();
            m_startPending = false;
            emit calibrationChanged();
        }
        setStatusText(QStringLiteral("命令 %1 执行失败").arg(command));
        if (command == ComputeAndSave)
            m_computeSent = false; // the automatic compute may go out again
        return;
    }
    if (command == ComputeAndSave)
        setStatusText(QStringLiteral("参数已计算并写入Flash，等待有效标志"));
    else if (command == StartCalibration)
        setStatusText(firmwareCalibrating() ? QStringLiteral("开始命令成功，固件标定状态已确认")
                                            : QStringLiteral("开始命令ACK成功，等待结构体状态标志"));
    else
        setStatusText(QStringLiteral("命令 %1 执行成功").arg(command));
}

void SixFaceCalibService::handleStatusFrame(const QByteArray &payload)
{
    // Read before m_status is replaced, so that entering calibration can be detected.
    const bool wasCalibrating = firmwareCalibrating();
    Status decoded;
    // The length was already checked by handleReadyRead, so the result is not tested.
    decodeStatus(payload, &decoded);
    ++m_frameCount;
    if (!decoded.hasMagic) {
        // Without the magic, only the IMU data and the online mask change; state, error and face
        // fields keep their last values.
        m_status.imus = decoded.imus;
        m_status.onlineMask = 0;
        setStatusText(QStringLiteral("固件三手指帧未包含标定状态"));
        return;
    }
    m_status = decoded;
    const bool calibrating = firmwareCalibrating();

    // A pending start is confirmed first; otherwise a plain entry into calibration is reported;
    // otherwise a pending start that meets state 100 fails.
    if (m_startPending && calibrating) {
        m_commandTimer.stop();
        m_startPending = false;
        setStatusText(QStringLiteral("固件状态已确认：%1，当前姿态 %2").arg(stateText(), currentFaceText()));
    } else if (!wasCalibrating && calibrating) {
        setStatusText(QStringLiteral("固件已进入标定：%1").arg(stateText()));
    } else if (m_startPending && m_status.stateCode == 100) {
        m_commandTimer.stop();
        m_startPending = false;
        setStatusText(QStringLiteral("固件进入标定失败：%1").arg(errorText()));
    }

    // These texts come after the branch above, so success or a matrix error overrides what it set
    // for the same frame.
    if (m_status.calibrationValid && m_status.stateCode == 5)
        setStatusText(QStringLiteral("标定成功，Flash参数校验有效"));
    else if (m_status.stateCode == 100 && m_status.errorCode == 3)
        setStatusText(errorText());

    const bool allFaces = std::all_of(m_status.faceMasks.cbegin(), m_status.faceMasks.cend(),
                                      [](quint16 mask) { return mask == kAllImus; });
    // The compute goes out once per run, only in state 3 and not when already valid; start, clear
    // or a failed compute result allow it again.
    if (!m_computeSent && !m_status.calibrationValid && m_status.stateCode == 3 && m_status.qualityMask == kAllImus
        && allFaces) {
        m_computeSent = true;
        sendCommand(ComputeAndSave);
        setStatusText(QStringLiteral("16路姿态质量已通过，正在自动计算并保存"));
    }
}

void SixFaceCalibService::updateFrameRate()
{
    // Frames are counted over one 1000 ms tick: 1200 then 1300 gives a rate of 100.
    m_frameRate = double(m_frameCount - m_frameCountAtTick);
    m_frameCountAtTick = m_frameCount;
    // The list and the calibration properties refresh once per tick, not once per frame.
    rebuildImuFaceItems();
    emit statsChanged();
    emit calibrationChanged();
}

void SixFaceCalibService::rebuildImuFaceItems()
{
    const int state = m_status.stateCode;
    const int face = m_status.faceIndex;
    // Pose feedback applies only in states 1, 2 and 6, with a face within 0..5.
    const bool poseStep = (state == 1 || state == 2 || state == 6) && face >= 0 && face < kFaces;
    QVariantList items;
    for (int slot = 0; slot < kImuSlots; ++slot) {
        // Slot n is bit n in every mask.
        const quint16 bit = quint16(1u << slot);
        const ImuSample &sample = m_status.imus[size_t(slot)];
        const bool online = (m_status.onlineMask & bit) != 0;
        const bool quality = (m_status.qualityMask & bit) != 0;
        QVariantList faces;
        int complete = 0;
        for (int f = 0; f < kFaces; ++f) {
            const bool collected = (m_status.faceMasks[size_t(f)] & bit) != 0;
            faces << collected;
            complete += collected ? 1 : 0;
        }

        // poseState 0 is waiting, 1 ready or collecting, 2 offline or bad norm, and 3 done;
        // offline is checked before quality, and quality before the pose step.
        int poseState = 0;
        QString poseText = QStringLiteral("待采集");
        if (!online) {
            poseState = 2;
            poseText = QStringLiteral("离线");
        } else if (quality) {
            poseState = 3;
            poseText = QStringLiteral("质量通过");
        } else if (poseStep) {
            // A still glove reads about 1 g: (0, 0, 0.98) is within 0.85..1.15, while (0.3, 0.3,
            // 1.2) has a norm of about 1.27 and is rejected.
            const float norm = std::sqrt(sample.accG[0] * sample.accG[0] + sample.accG[1] * sample.accG[1]
                                         + sample.accG[2] * sample.accG[2]);
            if ((m_status.faceMasks[size_t(face)] & bit) != 0) {
                poseState = 3;
                poseText = QStringLiteral("本组完成");
            } else if (norm >= 0.85f && norm <= 1.15f) {
                poseState = 1;
                poseText = state == 2 ? QStringLiteral("采集中") : QStringLiteral("可采集");
            } else {
                poseState = 2;
                poseText = QStringLiteral("模长异常");
            }
        } else if (complete == kFaces) {
            poseText = QStringLiteral("质量检查");
        }

        items << QVariantMap{{QStringLiteral("name"), QStringLiteral("IMU %1").arg(twoDigits(slot + 1))},
                             {QStringLiteral("online"), online},
                             {QStringLiteral("faces"), faces},
                             {QStringLiteral("completeCount"), complete},
                             {QStringLiteral("qualityPass"), quality},
                             {QStringLiteral("accText"), axesText(sample.accG) + QStringLiteral(" g")},
                             {QStringLiteral("gyroText"), axesText(sample.gyroDps)},
                             {QStringLiteral("poseState"), poseState},
                             {QStringLiteral("poseText"), poseText}};
    }
    m_imuFaceItems = items;
}
