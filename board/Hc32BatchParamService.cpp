/*
 * Holds the batch page's state: the port list and choice, the seven-row table and its text, the
 * folder and its matches, the joint-calibration text and the connection. connectDevice runs
 * readSendVersionJob on a thread from m_connectRuns, and the thread returns by a queued call into
 * finishConnect. finishConnect rebuilds the rows from the version, rescans the folder and claims
 * the port, while disconnectDevice and loseGlove release it. Every queued call first checks
 * m_guard, so none of them reaches a destroyed service. The main-thread reads use the port name
 * and baud rate stored by the last connectDevice.
 */
#include "board/Hc32BatchParamService.h"

#include "foundation/NumberText.h"
#include "foundation/PrintableText.h"
#include "foundation/PropertyAssign.h"
#include "board/GloveGone.h"
#include "board/Hc32BatchParamLink.h"
#include "board/Hc32ParamLink.h"
#include "board/PortLabel.h"
#include "link/ListEntryName.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialRoutines.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

using namespace Hc32Batch;

namespace {

constexpr int kConnectStartProgress = 5;
constexpr int kDestroyWaitMs = 3000;          // for a connection thread still running

const QString kJointNotQueried = QStringLiteral("未连接，未查询联合标定参数");

} // namespace

// The coordinator key under which the service preempts, claims and releases the port; the
// main-thread version read passes it on too.
const QString Hc32BatchParamService::kOwnerKey = QStringLiteral("Hc32BatchParamPage");
// The variable's value is the debug log path; writeDebugLogLine writes nothing while it is blank.
const char *const Hc32BatchParamService::kDebugLogVariable = "TAV_HC32_BATCH_DEBUG_LOG";

Hc32BatchParamService::Hc32BatchParamService(QObject *parent)
    : ServiceState(parent)
    , m_connectRuns(this, [this](quint64 runId) { m_connectRuns.disposeEnded(runId); }, {}, kDestroyWaitMs)
    , m_guard(std::make_shared<QPointer<Hc32BatchParamService>>(this))
{
    setStatusText(QStringLiteral("未连接"));
    setRows(initialRows());
    setOtherParamStatusText(kJointNotQueried);
    // The serial numbers (and the files matched to them) are of the glove on
    // the port: another port shows none of them until it is connected.
    connect(&m_portChoice, &SerialPortChoice::portNameChanged, this, [this] {
        // While a connection runs the rows are left alone, since finishConnect replaces them
        // anyway.
        if (!running())
            forgetGloveRows();
    });
    refreshPorts();
}

Hc32BatchParamService::~Hc32BatchParamService()
{
    // From here on nothing queued by a connection thread reaches the service.
    m_guard->clear();
    // A connection thread that ended goes now; one that did not is left to
    // end alone (its port is its own).
    m_connectRuns.stopAndDeleteAll(RunThreads::StuckRun::LeaveToFinish);
    // Whatever the coordinator still holds for this service is given up.
    SerialPortCoordinator::instance()->releaseHolder(this);
}

QStringList Hc32BatchParamService::baudRates() const
{
    return {QStringLiteral("921600"), QStringLiteral("460800"), QStringLiteral("230400"), QStringLiteral("115200")};
}

// ---- texts and rows ----------------------------------------------------------

void Hc32BatchParamService::setOtherParamStatusText(const QString &text)
{
    if (assignIfChanged(m_otherParamStatusText, text))
        emit otherParamStatusTextChanged();
}

void Hc32BatchParamService::setF4a0RefreshText(const QString &text)
{
    if (assignIfChanged(m_f4a0RefreshText, text))
        emit f4a0RefreshTextChanged();
}

void Hc32BatchParamService::setRows(const QList<Hc32BatchDeviceRow> &rows)
{
    // The whole text list is rebuilt and the signal is sent even when nothing changed.
    m_rows = rows;
    m_deviceRows = rowTexts(m_rows);
    emit deviceRowsChanged();
}

void Hc32BatchParamService::setRow(int index, const Hc32BatchDeviceRow &row)
{
    // Indices outside both the row count and the list size are ignored silently.
    if (index < 0 || index >= kDeviceRowCount || index >= m_rows.size())
        return;
    m_rows[index] = row;
    m_deviceRows[index] = rowText(row);
    emit deviceRowsChanged();
}

void Hc32BatchParamService::forgetGloveRows()
{
    m_hasVersion = false;
    setOtherParamStatusText(kJointNotQueried);
    const QList<Hc32BatchDeviceRow> none = initialRows();
    // Rows are compared by their text, so an unchanged table sends no signal.
    if (rowTexts(none) != m_deviceRows)
        setRows(none);
}

void Hc32BatchParamService::rebuildRowsFromVersion(const VelmarixDevice::DeviceVersionInfo &version)
{
    setRows(rowsFromVersion(version));
}

int Hc32BatchParamService::validSnCount() const
{
    int count = 0;
    for (const Hc32BatchDeviceRow &row : m_rows)
        count += row.online ? 1 : 0;
    return count;
}

void Hc32BatchParamService::setFolderPath(const QString &path)
{
    // Trimmed and with native separators turned into '/', so "C:\p" and "C:/p" are one path; an
    // unchanged path triggers no rescan.
    if (!assignIfChanged(m_folderPath, QDir::fromNativeSeparators(path.trimmed())))
        return;
    emit folderPathChanged();
    scanFolder();
}

void Hc32BatchParamService::setOtherParamFilePath(const QString &path)
{
    if (!assignIfChanged(m_otherParamFilePath, QDir::fromNativeSeparators(path.trimmed())))
        return;
    emit otherParamFilePathChanged();
    // While connected, the joint text keeps what the connection reported.
    if (!m_connected)
        setOtherParamStatusText(kJointNotQueried);
}

// ---- folder --------------------------------------------------------------------

bool Hc32BatchParamService::scanFolder()
{
    const FolderScan scan = scanParamFolder(m_folderPath);
    // Candidates are replaced and matched even for an empty or missing folder, so earlier matches
    // are cleared before the error status is set.
    m_candidates = scan.candidates;
    matchCandidates();
    if (m_folderPath.trimmed().isEmpty()) {
        setStatusText(QStringLiteral("请先选择文件夹"));
        return false;
    }
    if (!scan.folderExists) {
        setStatusText(QStringLiteral("文件夹不存在"));
        return false;
    }
    // The valid-file count can exceed the candidate count, because only the highest-numbered file
    // per key is kept.
    setStatusText(QStringLiteral("已扫描参数文件：%1个有效文件，%2个SN匹配候选")
                      .arg(QString::number(scan.validFiles), QString::number(scan.candidates.size())));
    return true;
}

void Hc32BatchParamService::matchCandidates()
{
    QList<Hc32BatchDeviceRow> rows = m_rows;
    matchRows(rows, m_candidates);
    setRows(rows);
}

// ---- ports and connection --------------------------------------------------------

void Hc32BatchParamService::refreshPorts()
{
    QStringList labels;
    QHash<QString, QString> names;
    for (const PortCatalogue::PortInfo &info : PortCatalogue::availablePorts()) {
        const QString label = portLabel(info);
        labels << label;
        // A label shown twice keeps the port name of its last entry.
        names.insert(label, info.portName.trimmed());
    }
    // An unchanged list sends no signal.
    if (labels == m_availablePorts && names == m_portNames)
        return;
    m_availablePorts = labels;
    m_portNames = names;
    emit availablePortsChanged();
}

void Hc32BatchParamService::setConnected(bool connected)
{
    m_connected = connected;
    emit connectedChanged();
}

bool Hc32BatchParamService::connectDevice(const QString &portName, const QString &baudRateText)
{
    // A second connect while one runs is refused without touching any state.
    if (running())
        return false;
    const int baudRate = readBaudRate(baudRateText);
    // A baud rate read as 0 counts as invalid.
    if (baudRate == 0) {
        setStatusText(QStringLiteral("波特率无效"));
        return false;
    }
    const QString text = portName.trimmed();
    // A label from the list maps to its port name; any other text goes through listEntryName.
    if (assignIfChanged(m_portName,
                        m_portNames.contains(text) ? m_portNames.value(text) : listEntryName(text)))
        emit portNameChanged();
    m_baudRate = baudRate;
    if (m_portName.isEmpty()) {
        setConnected(false);
        setStatusText(QStringLiteral("串口无效"));
        return false;
    }
    // The port the connection acts on is what the page shows from now on.
    m_portChoice.use(m_portName);

    setRunning(true);
    setProgress(kConnectStartProgress);
    setStatusText(QStringLiteral("正在连接 %1 @ %2，并读取Send_Version").arg(m_portName, QString::number(m_baudRate)));
    appendLog(QStringLiteral("开始连接上位机串口 %1 @ %2").arg(m_portName, QString::number(m_baudRate)));
    // Other owners are pushed off the port before the job opens a port of its own.
    SerialPortCoordinator::instance()->preemptPort(kOwnerKey, m_portName);

    // The job reaches the service only by queued calls through its own QThread
    // object, which lives on the service's thread; each call first asks the
    // guard whether the service still exists.
    const auto guard = m_guard;
    const QString name = m_portName;
    const int speed = m_baudRate;
    // The job captures copies of the name and speed, never this, so it touches the service only
    // through the guard.
    const RunThreads::Run run = m_connectRuns.createJob([guard, name, speed] {
        QThread *self = QThread::currentThread();
        const LogFunction log = [guard, self](const QString &line) {
            // Log lines are queued to the job's QThread object, which lives on the service's
            // thread, so appendLog runs there.
            QMetaObject::invokeMethod(
                self,
                [guard, line] {
                    if (Hc32BatchParamService *service = guard->data())
                        service->appendLog(line);
                },
                Qt::QueuedConnection);
        };
        VelmarixDevice::DeviceVersionInfo record;
        bool gone = false;
        const bool ok = readSendVersionJob(name, speed, log, &record, &gone);
        QMetaObject::invokeMethod(
            self,
            [guard, ok, record, name, speed, gone] {
                if (Hc32BatchParamService *service = guard->data())
                    service->finishConnect(ok, record, name, speed, gone);
            },
            Qt::QueuedConnection);
    });
    run.thread->start();
    return true;
}

void Hc32BatchParamService::finishConnect(bool ok, const VelmarixDevice::DeviceVersionInfo &record,
                                          const QString &portName, int baudRate, bool gloveGone)
{
    SerialPortCoordinator *ports = SerialPortCoordinator::instance();
    // On failure the owner is released, no claim is made and the rows keep what they held.
    if (!ok) {
        m_connected = false;
        ports->releaseOwner(kOwnerKey);
        emit connectedChanged();
        setProgress(0);
        setRunning(false);
        // A glove that has gone did not fail to answer.
        setStatusText(gloveGone ? GloveGone::statusText() : QStringLiteral("连接失败：未读取到Send_Version"));
        appendLog(gloveGone ? GloveGone::statusText() : QStringLiteral("连接失败：请检查串口、波特率和4A0连接"));
        return;
    }
    m_hasVersion = true;
    // Rows are rebuilt before the rescan so that matchRows sees the fresh serials; the rescan's
    // status text is overwritten below.
    rebuildRowsFromVersion(record);
    scanFolder();
    setOtherParamStatusText(record.extendedFlag != 0 ? QStringLiteral("4A0已有联合标定参数")
                                                     : QStringLiteral("4A0未检测到联合标定参数"));
    m_connected = true;
    const auto guard = m_guard;
    // If the coordinator runs this callback, it disconnects the service through the guard, so a
    // late call finds nothing.
    ports->claimPort(kOwnerKey, this, portName, [guard] {
        if (Hc32BatchParamService *service = guard->data())
            service->disconnectDevice();
    });
    ports->rememberPreferredPort(kOwnerKey, portName);
    emit connectedChanged();
    setProgress(100);
    setRunning(false);
    const int online = validSnCount();
    setStatusText(QStringLiteral("已连接 %1 @ %2，已读取%3个SN").arg(portName, QString::number(baudRate), QString::number(online)));
    appendLog(QStringLiteral("连接成功：Send_Version已填入表格，SN数量%1").arg(online));
}

void Hc32BatchParamService::loseGlove()
{
    // What a connection read is no longer there: connected falls, the lease
    // goes, the glove's going is said once. The table and the joint text
    // keep what the operation found.
    setStatusText(GloveGone::statusText());
    appendLog(GloveGone::statusText());
    // Without a connection only the message is given.
    if (!m_connected)
        return;
    m_connected = false;
    SerialPortCoordinator::instance()->releaseOwner(kOwnerKey);
    emit connectedChanged();
}

void Hc32BatchParamService::disconnectDevice()
{
    // Calling this again does nothing; the rows are kept, and only the joint text and the status
    // change.
    if (!m_connected)
        return;
    m_connected = false;
    SerialPortCoordinator::instance()->releaseOwner(kOwnerKey);
    emit connectedChanged();
    setOtherParamStatusText(kJointNotQueried);
    setStatusText(QStringLiteral("已断开"));
    appendLog(QStringLiteral("已断开串口选择"));
}

// ---- main-thread exchanges ---------------------------------------------------------

void Hc32BatchParamService::stopDataStream(QSerialPort *port)
{
    VelmarixDevice::stopDataStreamSequence(
        port, [this](const QString &line) { appendLog(line); }, &Hc32ParamLink::keepAlive);
}

bool Hc32BatchParamService::queryAggregateVersion(VelmarixDevice::DeviceVersionInfo *record)
{
    bool gone = false;
    const bool ok = readAggregateVersionHere(kOwnerKey, m_portName, m_baudRate,
                                             [this](const QString &line) { appendLog(line); }, record, &gone);
    // A vanished glove is only marked on m_glove here; the connection state is not changed in this
    // method.
    if (gone)
        m_glove.markGone();
    return ok;
}

void Hc32BatchParamService::writeDebugLogLine(const QString &message)
{
    // The path is read again on each call.
    const QString path = qEnvironmentVariable(kDebugLogVariable).trimmed();
    if (path.isEmpty())
        return;
    // The parent folder is created first; a file that cannot be opened is skipped without a
    // message.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    // A port name or an error text holding a line break or a terminal
    // control is written escaped, as in the service's own log.
    file.write(formatServiceLogLine(printableLine(message)).toUtf8());
    file.write("\n");
}
