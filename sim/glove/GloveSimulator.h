#pragma once
// A simulated data glove on one pseudo-terminal: the main board (board 0)
// with its application, and the boards behind its pass-through channel (the
// wireless chip, board 1, and the six modules, boards 10..15). The port
// appears as a link "<port dir>/<name>" that the program opens like a serial
// port. Everything received is recorded with time stamps; fault switches
// change how answers leave.
//
// A GloveSimulator lives on one thread and is used only from it: a test that
// blocks its own thread on the port runs it through GloveSimThread.

#include "sim/glove/SimFaults.h"
#include "sim/glove/SimLine.h"
#include "sim/glove/SimRecord.h"
#include "sim/glove/SimRole.h"
#include "sim/glove/SimStream.h"
#include "sim/glove/SimWire.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

class PtyEndpoint;
class QSocketNotifier;
class QTimer;

// What a board keeps across role switches.
struct SimBoard
{
    int id = 0;
    QByteArray versionPayload; // the payload of its answer to the version query (reply 255)
    bool fitted = true;        // false: missing or unpowered; it hears nothing, whatever role it runs
    std::vector<std::shared_ptr<SimFeature>> features;
};

// How the main board's application behaves.
struct MainBoardSettings
{
    bool ignoresPcStreamNo = false; // old firmware: "AT+PC_STREAM=NO" gets no answer and changes nothing
    int streamPeriodMs = 0;         // the data stream's frame period; 0: no stream
    quint16 streamFrameId = 0x0A01; // command field of the stream frames
    int streamPayloadSize = 24;     // payload: a 32-bit frame counter, then zero bytes
    bool streamOnAtStart = true;    // the stream runs when the application starts
    int stopsIgnored = 0;           // the stream goes on through this many stop sequences, each
                                    // counted by its "AT+SETNO" line (OK is still answered); -1: all
    // Sensor streams (MAG_HAND, ...), each at its own rate. While any is
    // listed the stream carries their frames instead of the counter frames,
    // whatever streamPeriodMs says.
    QList<std::shared_ptr<SimStreamSource>> streamSources;
};

class GloveSimulator : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMainBoard = 0;
    static constexpr int kWirelessChip = 1;
    static constexpr int kFirstModule = 10;
    static constexpr int kLastModule = 15;
    static constexpr quint16 kPassthroughSelect = 35000;
    static constexpr quint16 kVersionQuery = 1;
    static constexpr quint16 kVersionReply = 255;

    // Boards by number: 0, 1, 10..15.
    static QList<int> boardIds();

    explicit GloveSimulator(QObject *parent = nullptr);
    ~GloveSimulator() override;

    // Opens the pseudo-terminal and publishes it as <portDir>/<name>.
    bool open(const QString &portDir, const QString &name, QString *error = nullptr);
    void close();
    bool isOpen() const;
    QString portName() const { return m_name; }
    QString linkPath() const;
    QString slavePath() const;

    // Unplug: the link disappears and the glove neither hears nor says
    // anything. Replug: the link is back and every board restarts its application.
    void unplug();
    void replug();
    bool plugged() const { return m_plugged; }
    // Hang-up, as when a USB serial adapter is pulled: the pseudo-terminal's
    // device closes and its link goes, so a program that has the port open
    // holds a dead port (its reads give nothing, its writes fail). Replug
    // then makes a new device under the same name.
    void hangUp();
    bool hungUp() const { return m_hungUp; }

    // Every board restarts its application; pass-through is left.
    void powerCycle();

    // Fault: the glove stops reading the line, so the host's writes back up
    // until it reads again.
    void setInputStalled(bool stalled);
    bool inputStalled() const { return m_inputStalled; }
    // Reads now what programs have written to the port, without waiting for
    // the read notifier's turn.
    void readWaitingInput() { readMaster(); }
    // Whether everything the glove has said has left it and been read by
    // the program on the port.
    bool allSentRead() const;

    SimFaults &faults() { return m_faults; }
    // The line's rules (SimLine.h): setting them starts their counts anew.
    void setLineRules(const QList<SimLineRule> &rules);
    void addLineRule(const SimLineRule &rule);
    // A board's role hands each request it has cut to takeRequest before it
    // handles it: false when the line lost it or the board ignores it (the
    // role then leaves it). The answers the role gives until requestHandled
    // are the request's, and so are those given by what it runs through
    // later() meanwhile (an answer it gives in its own time).
    bool takeRequest(const SimWire::HostUnit &unit, int boardId);
    void requestHandled();
    // Runs f delayMs from now on the simulator's thread, its answers the
    // request's being handled now (if any).
    void later(int delayMs, const std::function<void()> &f);
    SimRecord &record() { return m_record; }
    MainBoardSettings &mainBoard() { return m_mainSettings; }
    SimBoard &board(int id);

    int passthroughTarget() const { return m_target; }
    void setPassthroughTarget(int target);

    // Roles: a board runs the role made by the factory registered for it
    // and the kind. Changing roles takes effect once the current input is
    // handled (a role may ask for its own replacement).
    using RoleFactory = std::function<std::unique_ptr<SimRole>(GloveSimulator &, int boardId)>;
    void setRoleFactory(int boardId, SimRoleKind kind, RoleFactory factory);
    bool hasRoleFactory(int boardId, SimRoleKind kind) const;
    void requestRole(int boardId, SimRoleKind kind);
    SimRoleKind roleKind(int boardId) const;
    SimRole *role(int boardId) const;

    void addFeature(int boardId, std::shared_ptr<SimFeature> feature);
    // The board's first feature of type T, or null.
    template <typename T>
    std::shared_ptr<T> feature(int boardId = kMainBoard)
    {
        for (const auto &candidate : board(boardId).features) {
            if (auto found = std::dynamic_pointer_cast<T>(candidate))
                return found;
        }
        return nullptr;
    }

    // Sending. Replies take every fault switch; unsolicited bytes (the data
    // stream) only `silent`.
    void sendReply(const QByteArray &bytes);
    void sendReplyFrame(quint16 command, const QByteArray &payload);
    void sendUnsolicited(const QByteArray &bytes);
    // A sensor frame the board made at dueUs (SimClock): it goes out only
    // when a program may have had the port open at that time.
    void sendSensorFrame(const QByteArray &bytes, qint64 dueUs);
    // A frame of the main board's data stream (unsolicited). A reply waiting
    // for the stream (sendReplyCutByStream) goes out around it.
    void sendStreamFrame(const QByteArray &bytes);
    // A reply the main board's stream cuts into after cutAt bytes, as a
    // board does that forwards a pass-through answer between its own frames:
    // it waits for the stream's next frame, then its first part, the frame
    // and its rest go out together, in one go. When the main board does not
    // stream, the reply goes out whole at once.
    void sendReplyCutByStream(const QByteArray &bytes, int cutAt);

signals:
    void passthroughTargetChanged(int target);
    void bytesReceived(int count);

private:
    void installDefaultRoles();
    void readMaster();
    void dispatch(const QByteArray &chunk, qint64 timeUs);
    // Hands bytes from the host to a board's role of the moment (unless the board is missing).
    void deliver(int boardId, const QByteArray &bytes, qint64 timeUs);
    void applyPendingRoles();
    void schedule(const QByteArray &bytes, int delayMs);
    // answerOf: the line log's entry whose answer these bytes end (-1: none).
    void scheduleAt(const QByteArray &bytes, qint64 dueUs, qint64 gapAfterFirstPartUs = -1, qint64 answerOf = -1);
    void flushDue();
    void writeOut();
    // Forgets everything waiting to go out: queued replies, unwritten bytes, held replies.
    void dropOutgoing();

    // The request whose answers are being given, and what the line does to them.
    struct Answering
    {
        qint64 logId = -1; // its entry in the record's line log; -1: no rule picked it
        bool actedOn = false;
        SimLineRule::Action action = SimLineRule::Action::Hold;
        int holdMs = 0;
        int repeatMs = 0;
    };

    struct Scheduled
    {
        qint64 dueUs;
        QByteArray bytes;
        // The rest of a cut reply: it leaves no sooner than this long after
        // the part before it really left, however late that was.
        qint64 gapAfterFirstPartUs = -1;
        // The line log's entry whose answer ends with these bytes (-1: none):
        // the answer is logged as left when its last byte is on the line.
        qint64 answerOf = -1;
    };
    // An answer handed to the line and not yet all written: it is logged as
    // left once the bytes up to endInTx (counted in m_tx) are written.
    struct Leaving
    {
        qint64 endInTx = 0;
        qint64 answerOf = -1;
    };

    QString m_name;
    QString m_portDir;
    std::unique_ptr<PtyEndpoint> m_pty;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_sendTimer = nullptr;
    QTimer *m_lineTimer = nullptr; // the next piece of a paced line
    qint64 m_lineFreeUs = 0;       // when the paced line has carried its last piece
    bool m_plugged = true;
    bool m_hungUp = false;
    bool m_inputStalled = false;
    // The glove's last look at the port with no program on it, and its first
    // look since then that saw a program holding it (sendSensorFrame). Looks
    // at most kLookGapUs apart (more than a stream's frame period) tell when
    // the open came closely enough.
    static constexpr qint64 kNotSeen = std::numeric_limits<qint64>::min();
    static constexpr qint64 kLookGapUs = 60000;
    qint64 m_portSeenClosedUs = kNotSeen;
    qint64 m_portSeenOpenUs = kNotSeen;

    SimFaults m_faults;
    SimRecord m_record;
    MainBoardSettings m_mainSettings;
    std::map<int, SimBoard> m_boards;
    std::map<std::pair<int, SimRoleKind>, RoleFactory> m_factories;
    std::map<int, SimRoleKind> m_roleKinds;
    std::map<int, std::unique_ptr<SimRole>> m_roles;
    std::map<int, SimRoleKind> m_pendingRoles;
    int m_target = kMainBoard;
    bool m_dispatching = false;

    SimWire::HostStreamSplitter m_splitter;
    std::deque<Scheduled> m_queue;
    qint64 m_repliesHeldUntilUs = 0; // the rest of a cut reply leaves then; later replies wait for it
    qint64 m_lastReplyDueUs = 0;     // when the last reply leaves (SimFaults::replyGapMs)
    qint64 m_firstPartSentUs = 0;    // when the first part of the last cut reply left
    QByteArray m_tx;
    std::deque<Leaving> m_leaving; // answers in m_tx, in order
    struct CutByStream
    {
        QByteArray reply;
        int cutAt = 0;
        Answering answering;
    };
    QList<CutByStream> m_cutByStream; // replies waiting for the stream, with their cut
    QList<SimLineRule> m_lineRules;
    QList<int> m_lineCounts; // requests each rule has picked
    Answering m_answering;
};
