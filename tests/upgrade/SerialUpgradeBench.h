#pragma once
// A serial upgrade against a simulated glove over a real pseudo-terminal:
// a port folder published through VELMARIX_SERIAL_PORT_DIR, a test firmware
// key in VELMARIX_FIRMWARE_KEY, packages made by the fixture tool, the glove
// on its own thread, and a worker run on the calling thread (its signals
// arrive directly, so a test reacts to a status line while the run goes on).

#include "link/FirmwarePackage.h"
#include "sim/glove/GloveSimThread.h"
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
// Whether every GetSync a run's lines say went unanswered, and so every
// GetSync and sync round after it, came of the busy machine; lines are the
// run's status or log lines, linesUs when each came (SimClock). A GetSync
// the worker gave up on is one it gave up no sooner than its wait for the
// OK ends, and that the glove left unanswered for that long (its record
// holds no OK sent in that time, less the time an answer takes to reach the
// worker), in a round during which the glove was held: read together with
// the enter frames, the round's first bytes reach a board before its
// boot-loader runs, and a module that missed the handshake so answers no
// GetSync of the round. A round begins only after
// the one before gave up all its GetSyncs, and the glove received as many
// GetSyncs as the lines tell. *why says otherwise.
bool syncRetriesCameOfHolds(const QStringList &lines, const QList<qint64> &linesUs, GloveSimThread &glove,
                            QString *why);
