#pragma once
// The wireless chip against the simulator over real pseudo-terminals: a port
// folder published through VELMARIX_SERIAL_PORT_DIR, a glove whose chip sits
// behind the main board's pass-through, a chip alone on a port of its own (a
// receiver dongle), ".bin" images, and a worker run on the calling thread
// (its signals arrive directly, so a test can react to a status line while
// the run goes on).

#include "sim/glove/GloveSimThread.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/WorkerRunRecord.h"
#include "sim/glove/NrfChip.h"
#include "upgrade/serial/Nrf52840SerialUpgradeWorker.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class NrfBench
{
public:
    static constexpr const char *kNewVersion = "Q9RF 2.0.0";

    NrfBench();
    ~NrfBench();

    bool isValid() const { return m_dir.isValid(); }
    QString portDir() const { return m_ports.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // A glove on <port dir>/<name>; its chip reports kNewVersion after a boot.
    bool openGlove(const QString &name = QStringLiteral("COM29"));
    // A chip alone on <port dir>/<name>, with this role and stored channel.
    bool openDirectChip(const QString &name, const QString &role, int channel);

    GloveSimThread &glove() { return *m_glove; }
    GloveSimThread &direct() { return *m_direct; }

    // Runs f on the simulator's thread with the chip of that simulator.
    static void chip(GloveSimThread &sim, const std::function<void(NrfChipBoard &)> &f);

    // A deterministic image of size bytes, and a file holding it.
    static QByteArray image(int size, int seed = 1);
    QString writeFile(const QString &name, const QByteArray &bytes) const;

    Nrf52840UpgradeConfig config(const QString &firmwarePath, const QString &port = QStringLiteral("COM29")) const;

private:
    QTemporaryDir m_dir;
    GlovePorts m_ports{m_dir.filePath(QStringLiteral("ports"))};
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<GloveSimThread> m_direct;
};

// What one worker run reported.
using NrfWorkerRun = WorkerRunRecord;

// The glove's log of the requests the line's rules picked, as a test's
// message shows it, times in ms from originUs.
QString lineLogText(const QList<SimLineRequest> &log, qint64 originUs);

using NrfStatusReaction = std::function<void(Nrf52840SerialUpgradeWorker &worker, const QString &status)>;
NrfWorkerRun runNrfWorker(const Nrf52840UpgradeConfig &config, int boundMs, const NrfStatusReaction &onStatus = {});

// The status lines at which the run's attempts began ("开始第 n/3 次升级流程").
QList<int> nrfAttemptStarts(const NrfWorkerRun &run);
// How each attempt of the run ended (nrfAttemptStarts): whether on a wait for
// the chip's answer that no answer met (the line that gives the wait up says
// which, the worker's line before the request bounds when it began, and the
// worker's time-out for it says how long it was): the boot-loader took the
// request (its record holds it), and the chip sent the answer to it only
// after the wait had ended, or never, whatever held it back (LateAnswers.h).
// A wait for a request the boot-loader never took is not unmet: no late
// answer excuses a request that was not sent. text tells the attempt's
// ending and the glove's side of that wait.
struct NrfAttemptEnding
{
    bool unmet = false;
    QString text;
};
QList<NrfAttemptEnding> nrfAttemptEndings(const NrfWorkerRun &run, GloveSimThread &glove);

// Whether each boot-loader step the run's lines (the worker's status lines,
// in order) tell of was asked of the boot-loader: for each attempt that came
// to the step (the size of the application area, the erase, the CRC, the
// boot), the chip's boot-loader took one request of it at least. A wait for
// a request that was never taken is no wait for the chip. *why otherwise.
bool stepsReachedTheBootLoader(const QStringList &lines, GloveSimThread &glove, QString *why);

// Whether the glove's record excuses each sync loop of the run (the four
// syncs of an attempt that finds no application answering: "正在同步
// nRF52840 BootLoader") that the worker left unsynchronised (no "BootLoader
// 同步成功" right after it) for "AT+DFU" and the recovery loop: no
// acceptance of the boot-loader met the loop's wait, which began no sooner
// than that line and lasted four syncs' waits and pauses (4 x 250 ms) at
// least. *why otherwise, with the loop's wait and the glove's holds.
bool nrfSyncLoopsLeftExcused(const NrfWorkerRun &run, GloveSimThread &glove, QString *why);

// Whether each attempt the run began beyond `expected` is excused by the
// glove's record: one attempt before it ended on a wait no answer met
// (nrfAttemptEndings), and the worker rightly began again. An attempt ended
// otherwise (stopped, refused, an answer that met the wait, a request the
// boot-loader never took) excuses none; *why says which attempt ended how.
bool extraNrfAttemptsExcused(const NrfWorkerRun &run, int expected, GloveSimThread &glove, QString *why);

// Whether each program request (command 39) the boot-loader took more than
// once in a row for one piece was one the worker had to send again: no
// answer naming the piece met the worker's wait for the sending before,
// counted from the earliest the worker can have sent it (the chip's first
// answer to the request before it, then the end of each wait). An answer
// naming another piece (one before it, late or repeated) is that piece's and
// excuses nothing. frames are the boot-loader's, in order; sent what the
// glove sent. *why (times in ms from originUs) says
// which piece went out again where nothing excuses it.
bool piecesSentAgainExcused(const QList<NrfBootFrame> &frames, const QList<SimChunk> &sent, const GloveSimThread &chip,
                            qint64 originUs, QString *why);

// Whether every "AT+DFU" of the run is excused by the glove's record: the
// worker asks once ("AT+DFU attempt n/5" before each), again only after a
// window (320 ms) that no acknowledgement of the chip met (an "OK" line; the
// one that ends an answer to the version question's copies is none), and goes on without the
// acknowledgment only where none met the last window either; and the glove
// took one "AT+DFU" for each attempt line before the boot-loader's first
// sync. *why otherwise.
bool dfuRequestsExcused(const NrfWorkerRun &run, GloveSimThread &chip, QString *why);

// Whether the glove's record excuses each size query (command 34, answered
// within 500 ms) a job gave up on: lines are its lines in order, where
// "设备APP区大小：" tells a query answered and "设备返回的APP区大小无效："
// one given up (each attempt that comes to the size sends one query, as the
// boot-loader takes them in order). A query given up is excused where no
// answer naming a size met the worker's wait, counted from the earliest the
// worker can have sent it (the glove's reads, sentNoSoonerThan; the
// acceptance of a sync it had to read and the quiet it waits for after it;
// the end of the last sync's reach, as the worker's rule of open requests
// sets it), not from when a held glove took it. *why otherwise.
bool nrfSizeGiveUpsExcused(const QStringList &lines, GloveSimThread &glove, QString *why);
