#pragma once
// A broadcast CAN upgrade against the CAN stand-in: the stand-in library
// named by PEAK_PCAN_BASIC_DLL (so the worker's own loader finds it), a test
// firmware key in VELMARIX_FIRMWARE_KEY, packages made by the fixture tool, a
// simulated node with the broadcast boot-loader on bus can0, and a worker run
// on the calling thread (its signals arrive directly, so a test reacts to a
// status line while the run goes on). Also reads the stand-in's log of the
// frames a channel sent back into the boot-loader messages they carried.

#include "link/FirmwarePackage.h"
#include "sim/pcan/PcanSimControl.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WorkerRunRecord.h"
#include "upgrade/can/PcanUpgradeWorker.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class PcanUpgradeBench
{
public:
    static const char *const kKeyHex;
    static constexpr quint16 kUsb1 = 0x51;

    PcanUpgradeBench();

    bool isValid() const { return m_dir.isValid() && m_sim.isReady(); }
    PcanSimControl &sim() { return m_sim; }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Places a broadcast boot-loader node on can0 at the rate ("500K"), with
    // more options of its setup line; its id, -1 on error.
    int addNode(const QString &rate = QStringLiteral("500K"), const QString &options = QString());

    // A package of a demo image of imageBytes bytes after prefixBlocks
    // 16-byte blocks, prepared by the program's package reader.
    bool makePackage(const QString &fileName, int imageBytes, VelmarixUpgrade::FirmwarePackageInfo *info,
                     int prefixBlocks = 0);

    // A job on USB1 at the rate, TX and RX id 0x64.
    PcanUpgradeJob job(const VelmarixUpgrade::FirmwarePackageInfo &package,
                       const QString &rate = QStringLiteral("500K")) const;

private:
    QTemporaryDir m_dir;
    PcanSimControl m_sim;
};

// What one worker run reported.
using CanWorkerRun = WorkerRunRecord;

// Runs a CAN upgrade worker (process, cancel and the signals progressChanged,
// statusChanged, finished) on this thread; onStatus sees each line as it
// comes. A watchdog cancels the run after boundMs so a test never hangs.
template <typename Worker>
using WorkerStatusReaction = std::function<void(Worker &worker, const QString &status)>;

template <typename Worker, typename Job>
CanWorkerRun runUpgradeWorker(const Job &job, int boundMs, const WorkerStatusReaction<Worker> &onStatus = {})
{
    Worker worker(job);
    return ::runUpgradeWorker(worker, boundMs, [&](const QString &status) {
        if (onStatus)
            onStatus(worker, status);
    });
}

using CanStatusReaction = WorkerStatusReaction<PcanUpgradeWorker>;
CanWorkerRun runCanWorker(const PcanUpgradeJob &job, int boundMs, const CanStatusReaction &onStatus = {});

// The boot-loader messages in the frames a channel sent, read with the
// test's own decoding: every frame must have the identifier and length 8;
// a message starts at a frame boundary ("55 AA", its 16-bit word and length;
// or the handshake text), its last frame padded with 0xFF, its CRC-32 (from
// 1) good. Repeats are counted as name*count; program packets read
// "program@<address in hex>:<data length>". problems lists every frame or
// message that broke these rules.
// How a worker's frames must look: the identifier, the exact message type
// bits, and whether every frame carries 8 bytes (a message's last frame
// padded with 0xFF) or just the message's bytes (8 a frame, the last the rest).
struct SentFrameRules
{
    quint32 id = 0;
    quint8 type = 0;
    bool padded = true;
};

struct SentMessages
{
    QStringList units;
    QStringList problems;
    QList<quint64> rebootTimesMicros; // the first frame of each reboot command
    int frames = 0;
    QString summary() const { return units.join(QLatin1Char(' ')); }
};
SentMessages readSentMessages(const QList<PcanSimControl::Frame> &frames, quint32 id, bool extended = false);
// The same by rules; program packets of 64 data bytes (81 bytes) read like
// those of 1024.
SentMessages readSentMessages(const QList<PcanSimControl::Frame> &frames, const SentFrameRules &rules);
