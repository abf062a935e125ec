#pragma once
// What the point-to-point and boot-loader repair tests share: the CAN
// stand-in named by PEAK_PCAN_BASIC_DLL (so every loader of the program finds
// it), files named with the CRC a node will report, a worker run on the
// calling thread under a watchdog, and the test's own reading of the frames a
// channel sent back into the boot-loader messages they carried.

#include "sim/pcan/PcanSimControl.h"
#include "tests/common/TestSupport.h"
#include "tests/common/WorkerRunRecord.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

class CanBootBench
{
public:
    static constexpr quint16 kUsb1 = 0x51;

    CanBootBench();

    bool isValid() const { return m_dir.isValid() && m_sim.isReady(); }
    PcanSimControl &sim() { return m_sim; }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Writes the bytes to a file of that name in the bench's folder; its path.
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    // A sparse file of size zero bytes of that name in the bench's folder
    // (TestSupport::writeSparseFile); its path, empty on failure.
    QString writeSparseFile(const QString &name, qint64 size) const;
    // size bytes of a fixed pattern, named "<stem>#CRC<crc>.firmware" with the
    // CRC-32 (from 0) of the bytes: what the stand-in nodes report.
    QString writeTaggedFirmware(const QString &stem, int size) const;

    static QByteArray pattern(int size);
    // The test's own CRC-32: reflected 0xEDB88320, bit by bit, no final XOR.
    static quint32 crc32(quint32 crc, const QByteArray &bytes);

private:
    QTemporaryDir m_dir;
    PcanSimControl m_sim;
};

// Whether the program opened a channel of the stand-in while the watch was
// on: it looks every periodMs (on the calling thread's event loop, which a
// test's waits run) and keeps what it saw. A channel opened for a run or a
// connection stays open far longer than that. (The stand-in's call log cannot
// tell: it keeps the newest calls only, and a run makes many.)
class ChannelOpenWatch
{
public:
    ChannelOpenWatch(PcanSimControl &sim, quint16 channel, int periodMs = 5);
    bool seenOpen();

private:
    void look();

    PcanSimControl &m_sim;
    quint16 m_channel;
    QTimer m_timer;
    bool m_seenOpen = false;
};

// What one worker run reported.
using BootRun = WorkerRunRecord;

// Runs worker.process() on this thread; onStatus sees each line as it comes
// (and may ask the worker to stop). A watchdog cancels the run after boundMs.
template <typename Worker, typename Reaction>
BootRun runBootWorker(Worker &worker, int boundMs, Reaction onStatus)
{
    return runUpgradeWorker(worker, boundMs, onStatus);
}

template <typename Worker>
BootRun runBootWorker(Worker &worker, int boundMs)
{
    return runBootWorker(worker, boundMs, [](const QString &) {});
}

// The messages in the frames a channel sent on one identifier, in order:
// command frames by name ("sync", "erase", "crc", "reboot", "enter",
// "version"), program packets as "program@<hex address>:<data length>", the
// texts as "hold" and "match", the restore trigger as "trigger"; repeats as
// name*count. With padded, every
// frame must carry 8 bytes and 0xFF fills the last frame of a message;
// without, no frame may carry more than a message has left, and none is
// padded. problems lists every rule broken (a wrong CRC, a bad packet).
struct SentBootMessages
{
    QStringList units;
    QStringList problems;
    QList<QByteArray> packets; // the program packets in full
    QString summary() const { return units.join(QLatin1Char(' ')); }
};
// The summary with the repeats of program packets and GetSync counted once:
// on a busy machine an answer may come after its wait and the message goes
// out again, which the procedure allows.
QString withoutResends(const QString &summary);
SentBootMessages readSentBootMessages(const QList<PcanSimControl::Frame> &frames, quint32 id, bool padded);
