#include "tests/upgrade/NrfBench.h"

#include "tests/common/TestSupport.h"

#include <QFile>

namespace {

// Short device delays keep the runs quick; the host's own waits are untouched.
void quickChip(NrfChipBoard &chip)
{
    chip.settings.versionAfterBoot = QString::fromLatin1(NrfBench::kNewVersion);
    chip.settings.dfuResetMs = 100;
    chip.settings.eraseMs = 20;
    chip.settings.copyMs = 50;
}

} // namespace

NrfBench::NrfBench() = default;

NrfBench::~NrfBench()
{
    m_glove.reset();
    m_direct.reset();
}

bool NrfBench::openGlove(const QString &name)
{
    if (!(m_glove = m_ports.openGlove(name)))
        return false;
    chip(*m_glove, quickChip);
    return true;
}

bool NrfBench::openDirectChip(const QString &name, const QString &role, int channel)
{
    if (!(m_direct = m_ports.openGlove(name)))
        return false;
    m_direct->call([&](GloveSimulator &sim) {
        makeDirectNrfChip(sim);
        NrfChipBoard *board = nrfChip(sim);
        quickChip(*board);
        board->settings.role = role;
        board->settings.channel = channel;
    });
    return true;
}

void NrfBench::chip(GloveSimThread &sim, const std::function<void(NrfChipBoard &)> &f)
{
    sim.call([&](GloveSimulator &glove) { f(*nrfChip(glove)); });
}

QByteArray NrfBench::image(int size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = 0x9E3779B9u * quint32(seed);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

QString NrfBench::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

Nrf52840UpgradeConfig NrfBench::config(const QString &firmwarePath, const QString &port) const
{
    Nrf52840UpgradeConfig config;
    config.portName = port;
    config.baudRate = 921600;
    config.firmwarePath = firmwarePath;
    return config;
}

NrfWorkerRun runNrfWorker(const Nrf52840UpgradeConfig &config, int boundMs, const NrfStatusReaction &onStatus)
{
    Nrf52840SerialUpgradeWorker worker(config);
    return runUpgradeWorker(worker, boundMs, [&](const QString &status) {
        if (onStatus)
            onStatus(worker, status);
    });
}

QList<int> nrfAttemptStarts(const NrfWorkerRun &run)
{
    QList<int> starts;
    for (int i = 0; i < run.statuses.size(); ++i) {
        if (run.statuses.at(i).startsWith(QStringLiteral("开始第 "))
            && run.statuses.at(i).endsWith(QStringLiteral(" 次升级流程")))
            starts << i;
    }
    return starts;
}

bool extraNrfAttemptsCameOfHolds(const NrfWorkerRun &run, int expected, const GloveSimThread &glove, QString *why)
{
    const QList<int> starts = nrfAttemptStarts(run);
    const int extra = int(starts.size()) - expected;
    if (extra <= 0)
        return true;
    int held = 0;
    for (int k = 0; k + 1 < starts.size(); ++k)
        held += glove.holdsDuring(run.statusUs(starts.at(k)), run.statusUs(starts.at(k + 1))) > 0 ? 1 : 0;
    if (extra <= held)
        return true;
    *why = QStringLiteral("%1 attempts begun, %2 expected, and the glove was held in only %3 of those before the last:\n%4")
               .arg(starts.size())
               .arg(expected)
               .arg(held)
               .arg(run.dump());
    return false;
}
