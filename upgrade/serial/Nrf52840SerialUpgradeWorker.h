#pragma once
// One application upgrade of the glove's nRF52840 wireless chip over its UART
// boot-loader, on a port that reaches the chip directly or through the main
// board's pass-through (target 1).
//
// The steps, as the chip expects them: read the running application's
// version ("AT+VER?"), switch it into its boot-loader ("AT+DFU"), synchronise
// (command 33), read the application area size (34), erase the boot-loader's
// backup area (35), burn the ".bin" image in 64-byte pieces each acknowledged
// (39), compare the image CRC (41), let the boot-loader copy the image into
// the application area and start it (48), read the new version. A chip that
// already sits in its boot-loader goes straight to the size query. The whole
// procedure is tried up to three times.
//
// process() runs in the calling thread and reports only through the three
// signals; cancel() may be called from any thread, and every wait checks it
// (and an interruption request of the thread) at least every 20 ms. A wait
// on the port also ends as soon as the port's device has gone (a cable
// pulled, a hang-up), which the run says once; the attempt then fails, and
// the next one opens the port again if the device is back.
//
// Sync (33), size (34), erase (35) and boot (48) are all answered by reply
// 100: an answer decides a step only when no other of these requests can
// still draw it. Every one sent in the run is kept in a ledger of open
// requests (the syncs of both sync loops are copies of one request), and
// before the size query, the erase and the boot command go out (and before
// a sync loop's first sync) the line is read until no other request is
// open, each reply 100 read meanwhile credited to the earliest request it
// can answer; the step's verdict is then the first reply 100 to come: word
// 0 = 16 accepts, any other word refuses, and nothing after it overturns a
// refusal. The size query, the erase and the boot command are no copies:
// each waits out its own earlier sending too (a retry after a lost answer,
// in the next attempt, at most 10 s past the lost one's wait) and then
// stands alone. The CRC queries are kept in a ledger of their own (reply
// 30012 names no query), the same way. Program pieces are tied to their
// answers by offset, the copy by 30014.

#include "foundation/OpenRequests.h"
#include "upgrade/serial/Nrf52840BootProtocol.h"
#include "upgrade/serial/NrfChipSerial.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>

class QSerialPort;
class SerialPortHolder;

// The options of one run.
struct Nrf52840UpgradeConfig
{
    QString portName;                       // a port name or a list entry "name # description"
    qint32 baudRate = 921600;               // every open of the run
    QString firmwarePath;                   // absolute path of the ".bin" image
    bool appVersionAlreadyVerified = false; // skip the version query before the upgrade
    bool passthroughAlreadyActive = false;  // no pass-through enter frames before "AT+DFU"
    // Until then the chip may still answer lines the caller sent on the same
    // port before the run ("OK" answers "AT+DFU" too); expired: none.
    QDeadlineTimer earlierLinesOpen;
};

class Nrf52840SerialUpgradeWorker : public QObject
{
    Q_OBJECT
public:
    explicit Nrf52840SerialUpgradeWorker(const Nrf52840UpgradeConfig &config, QObject *parent = nullptr);
    ~Nrf52840SerialUpgradeWorker() override;

    const Nrf52840UpgradeConfig &config() const { return m_config; }

public slots:
    // Runs the whole upgrade; emits finished exactly once, then returns.
    void process();
    // Asks the running procedure to stop. Safe from any thread.
    void cancel();

signals:
    // 0 at the start, 2 at each erase, 5..90 while burning, 95 after the CRC
    // comparison, 100 on success.
    void progressChanged(int percent);
    void statusChanged(const QString &message);
    void finished(bool success);

private:
    struct Reply
    {
        quint16 command = 0;
        quint32 word0 = 0;
        quint32 word1 = 0;
    };

    enum class Step { Next, Retry, EndRun };

    bool stopped() const;
    // A wait ends on a stop, and as soon as the port's device has gone.
    bool waitEnds();
    bool portGone() const;
    void status(const QString &message);

    // Port and bytes.
    bool openPort();
    void closePort();
    void clearInput();
    bool sleepChecked(int ms);
    // Reads and drops the input until it has been quiet for quietMs (or a
    // line that never falls silent for a while) and, when a request is
    // named (settleBefore), until no request whose answer could pass for
    // its own can still draw one (openBefore); the answers read meanwhile
    // are credited to the requests they answer (creditSettled).
    void drainInput(int quietMs, int settleBefore = -1);
    // How long requests whose answers share request's reply form may still
    // draw one (ms): for a sync, the other requests reply 100 answers (the
    // syncs are copies of one); for the size query, the erase and the boot
    // command, every request reply 100 answers, their own earlier ones too;
    // for the CRC query, every CRC query.
    qint64 openBefore(int request) const;
    // A frame read while no step awaits one: credited to the earliest open
    // request it can answer.
    void creditSettled(const Aa55Frame &frame);
    bool writeRaw(const QByteArray &bytes, int timeoutMs);
    // Sends a request; one that reply 100 answers goes into the ledger.
    bool sendBootFrame(quint16 command, const QByteArray &payload = QByteArray());
    // Waits for a reply of command with word 0 = expectedWord0 (kAnyWord:
    // any), dropping every other frame; with refused given, a reply of
    // command with another word 0 ends the wait instead (false, *refused
    // set, out filled).
    bool waitReply(quint16 command, quint32 expectedWord0, Reply *out, int timeoutMs, bool *refused = nullptr);
    // The verdict of a step whose request (answered by reply 100) was just
    // sent: the first reply 100 within timeoutMs; true when it accepts (word
    // 0 = 16). A refusal is said with its code and ends the step.
    bool stepAccepted(quint16 request, Reply *out, int timeoutMs);

    // Exchanges with the application and the main board.
    // *arrived (when given) gets what the input held at each clear.
    bool setHc32Passthrough(bool enter, QByteArray *arrived = nullptr);
    bool queryAtVersion(QString *version, QByteArray *raw);
    bool queryVersionBeforeUpgrade();
    bool enterDfu();

    // Boot-loader steps.
    bool syncBootLoader(int tries);
    bool recoverySyncLoop(int rounds);
    bool readAppAreaSize(quint32 *size);
    bool eraseBackupArea();
    bool burnFirmware(const QByteArray &image);
    bool verifyCrc(quint32 expected);
    bool checkVersionAfterUpgrade(QString *version);
    bool bootApplication();

    // A run that ends before it used the port hands the main board's
    // pass-through back, when it was handed it.
    void leavePassthroughUnused();

    // One attempt of the whole procedure.
    Step runAttempt(int attempt, const QByteArray &image);
    Step switchToBootLoader();

    const Nrf52840UpgradeConfig m_config;
    SerialPortHolder *m_holder = nullptr; // the run's port, owned by process()
    QSerialPort *m_port = nullptr;
    Aa55FrameReader m_receiveBuffer{Nrf52840Boot::kReplyLimits};
    // The lines written to the application since the port opened that may
    // still draw an answer of its shared form ("OK", "ERROR"): the version
    // question's copies. "AT+DFU" goes out once none is open.
    OpenRequests m_openRequests;
    // The boot-loader requests of the run that reply 100 answers, named by
    // their bytes, and how long each may still draw an answer (the port's
    // reopenings within the run notwithstanding: the chip behind it is the
    // same).
    OpenRequests m_bootRequests;
    // The CRC queries of the run (reply 30012 tells only a CRC, not which
    // query it answers).
    OpenRequests m_crcRequests;
    std::atomic<bool> m_cancelRequested{false};
};
