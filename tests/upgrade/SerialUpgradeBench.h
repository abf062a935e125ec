#pragma once
// A serial upgrade against a simulated glove over a real pseudo-terminal:
// a port folder published through VELMARIX_SERIAL_PORT_DIR, a test firmware
// key in VELMARIX_FIRMWARE_KEY, packages made by the fixture tool, the glove
// on its own thread, and a worker run on the calling thread (its signals
// arrive directly, so a test reacts to a status line while the run goes on).

#include "link/FirmwarePackage.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/WorkerRunRecord.h"
#include "upgrade/serial/SerialUpgradeWorker.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class SerialUpgradeBench
{
public:
    static const char *const kKeyHex;
    static constexpr int kVersionAfterCommit = 251777;

    SerialUpgradeBench();
    ~SerialUpgradeBench();

    bool isValid() const { return m_dir.isValid(); }
    QString portDir() const { return m_ports.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Opens the glove as <port dir>/<name>; every HC32 boot-loader reports
    // kVersionAfterCommit after a good commit.
    bool openGlove(const QString &name = QStringLiteral("COM5"));
    GloveSimThread &glove() { return *m_glove; }

    // A package of a demo image of imageBytes bytes (after prefixBlocks
    // 16-byte blocks), prepared by the program's package reader.
    bool makePackage(const QString &fileName, int imageBytes, VelmarixUpgrade::FirmwarePackageInfo *info,
                     int prefixBlocks = 0);

    SerialUpgradeWorkerConfig config(const VelmarixUpgrade::FirmwarePackageInfo &package, int channel = 0,
                                     bool compact = false) const;

private:
    QTemporaryDir m_dir;
    GlovePorts m_ports{m_dir.filePath(QStringLiteral("ports"))};
    std::unique_ptr<GloveSimThread> m_glove;
};

// What one worker run reported.
struct WorkerRun : WorkerRunRecord
{
    QStringList versions;
};

// Runs the worker on this thread; onStatus sees each line as it comes. A
// watchdog cancels the run after boundMs so a test never hangs.
using StatusReaction = std::function<void(SerialUpgradeWorker &worker, const QString &status)>;
WorkerRun runWorker(const SerialUpgradeWorkerConfig &config, int boundMs, const StatusReaction &onStatus = {});

// The boot-loader sync rounds with channel handshakes that a run's lines
// tell ("BootLoader sync round N: send channel handshake 30 times"): thirty
// handshake texts go out in each.
int handshakeRounds(const QStringList &lines);
// A sync round as the glove took it: the read that held its first enter
// frame (after which the boot-loader runs), the bytes between its enter
// frames and its first GetSync (a module's handshake texts), and its
// GetSyncs, each when it began to come and the read that completed it.
struct TakenRound
{
    qint64 firstEnterUs = 0;
    QList<SimWire::HostUnit> between;
    QList<qint64> getSyncsUs;
    QList<qint64> getSyncReadsUs;
    QList<qsizetype> getSyncUnits; // where each stands in the units

    // Whether GetSync i (from 0) came in one read with the first enter
    // frame, so that the application took it, not the boot-loader.
    bool appTookGetSync(int i) const { return getSyncReadsUs.value(i, firstEnterUs + 1) <= firstEnterUs; }
};
// The sync rounds the glove took, in order (the units of its record).
QList<TakenRound> takenRounds(const QList<SimWire::HostUnit> &units);

// How a run's lines were stamped: on the worker's own thread as it said
// them (a line tells when the step after it went out at the earliest, and
// when the wait before it had ended at the latest), or as a service relayed
// them, later.
enum class LineTimes { AsSaid, Relayed };

// Whether every GetSync a run's lines say the worker gave up, and so every
// GetSync and sync round after it, is excused by the glove's record
// (LateAnswers.h); lines are the run's status or log lines, linesUs when
// each came (SimClock), runFromUs a time before the run began. A GetSync
// the worker gave up is one no OK met: none the glove sent since it took
// the round's first GetSync reached the worker by the earliest end of its
// wait (from the least the round's steps take after the one before, from
// the glove's read before the GetSync, or from the line before it as the
// worker said it; lines said so also tell that the worker waited its whole
// second). Where no OK to it ever came (before
// the glove took the next round), the boot-loader had not run yet when the
// round's bytes came, as the glove took them in one read with the round's
// first enter frame: the thirty handshake texts of a module's round, all
// of which the glove took, or the GetSync itself; or the glove's line log
// shows that GetSync lost, ignored or its answer lost. A round begins only after the one before gave up all its
// GetSyncs, and the glove received as many GetSyncs as the lines tell.
// *why says otherwise.
bool syncRetriesExcused(const QStringList &lines, const QList<qint64> &linesUs, LineTimes times, qint64 runFromUs,
                        GloveSimThread &glove, QString *why);
