#include "sim/glove/GloveSimulator.h"

#include "sim/glove/MainBoardApp.h"
#include "sim/glove/PtyEndpoint.h"
#include "sim/glove/SimClock.h"

#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

QList<int> GloveSimulator::boardIds()
{
    return {kMainBoard, kWirelessChip, 10, 11, 12, 13, 14, 15};
}

GloveSimulator::GloveSimulator(QObject *parent)
    : QObject(parent)
{
    for (int id : boardIds())
        m_boards[id].id = id;
    m_sendTimer = new QTimer(this);
    m_sendTimer->setSingleShot(true);
    m_sendTimer->setTimerType(Qt::PreciseTimer);
    connect(m_sendTimer, &QTimer::timeout, this, &GloveSimulator::flushDue);
    m_lineTimer = new QTimer(this);
    m_lineTimer->setSingleShot(true);
    m_lineTimer->setTimerType(Qt::PreciseTimer);
    connect(m_lineTimer, &QTimer::timeout, this, &GloveSimulator::writeOut);
    installDefaultRoles();
    powerCycle();
}

GloveSimulator::~GloveSimulator()
{
    close();
    m_roles.clear();
}

bool GloveSimulator::open(const QString &portDir, const QString &name, QString *error)
{
    close();
    QDir().mkpath(portDir);
    m_pty = PtyEndpoint::create(QDir(portDir).filePath(name), error);
    if (!m_pty)
        return false;
    // So the glove hears of a flush of the program's output: bytes a USB
    // adapter had not sent yet are thrown away with it.
    m_pty->enablePacketMode();
    m_name = name;
    m_portDir = portDir;
    m_plugged = true;
    m_hungUp = false;
    m_portSeenClosedUs = kNotSeen;
    m_portSeenOpenUs = kNotSeen;
    m_readNotifier = new QSocketNotifier(m_pty->masterFd(), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &GloveSimulator::readMaster);
    m_readNotifier->setEnabled(!m_inputStalled);
    m_writeNotifier = new QSocketNotifier(m_pty->masterFd(), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &GloveSimulator::writeOut);
    return true;
}

void GloveSimulator::close()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    m_pty.reset();
    dropOutgoing();
}

void GloveSimulator::dropOutgoing()
{
    m_queue.clear();
    m_tx.clear();
    m_leaving.clear();
    m_cutByStream.clear();
    m_repliesHeldUntilUs = 0;
    m_lastReplyDueUs = 0;
    m_firstPartSentUs = 0;
    m_sendTimer->stop();
    m_lineTimer->stop();
}

bool GloveSimulator::isOpen() const
{
    return m_pty != nullptr;
}

QString GloveSimulator::linkPath() const
{
    return m_pty ? m_pty->linkPath() : QString();
}

QString GloveSimulator::slavePath() const
{
    return m_pty ? m_pty->slavePath() : QString();
}

void GloveSimulator::unplug()
{
    if (!m_plugged)
        return;
    // What a program wrote while the glove was plugged in reached it, even
    // when this thread had not come to read it yet.
    readMaster();
    m_plugged = false;
    if (m_pty)
        m_pty->removeLink();
    dropOutgoing();
}

void GloveSimulator::hangUp()
{
    if (!m_pty)
        return;
    close(); // the master side closes: the program's side of the pair is hung up
    m_plugged = false;
    m_hungUp = true;
}

void GloveSimulator::replug()
{
    if (m_plugged)
        return;
    if (m_hungUp) {
        if (!open(m_portDir, m_name))
            return;
    } else if (m_pty) {
        m_pty->restoreLink();
    }
    m_plugged = true;
    powerCycle();
}

void GloveSimulator::setInputStalled(bool stalled)
{
    m_inputStalled = stalled;
    if (m_readNotifier)
        m_readNotifier->setEnabled(!stalled);
    if (!stalled)
        readMaster();
}

bool GloveSimulator::allSentRead() const
{
    return m_queue.empty() && m_tx.isEmpty() && (!m_pty || m_pty->unreadByProgram() == 0);
}

SimBoard &GloveSimulator::board(int id)
{
    SimBoard &b = m_boards[id];
    b.id = id;
    return b;
}

void GloveSimulator::setPassthroughTarget(int target)
{
    if (m_target == target)
        return;
    m_target = target;
    emit passthroughTargetChanged(target);
}

void GloveSimulator::setRoleFactory(int boardId, SimRoleKind kind, RoleFactory factory)
{
    m_factories[{boardId, kind}] = std::move(factory);
}

bool GloveSimulator::hasRoleFactory(int boardId, SimRoleKind kind) const
{
    return m_factories.count({boardId, kind}) != 0;
}

void GloveSimulator::requestRole(int boardId, SimRoleKind kind)
{
    if (!hasRoleFactory(boardId, kind))
        return;
    m_pendingRoles[boardId] = kind;
    if (!m_dispatching)
        QTimer::singleShot(0, this, &GloveSimulator::applyPendingRoles);
}

SimRoleKind GloveSimulator::roleKind(int boardId) const
{
    const auto it = m_roleKinds.find(boardId);
    return it == m_roleKinds.end() ? SimRoleKind::Application : it->second;
}

SimRole *GloveSimulator::role(int boardId) const
{
    const auto it = m_roles.find(boardId);
    return it == m_roles.end() ? nullptr : it->second.get();
}

void GloveSimulator::addFeature(int boardId, std::shared_ptr<SimFeature> feature)
{
    board(boardId).features.push_back(std::move(feature));
}

void GloveSimulator::applyPendingRoles()
{
    auto pending = std::move(m_pendingRoles);
    m_pendingRoles.clear();
    for (const auto &[boardId, kind] : pending) {
        const auto factory = m_factories.find({boardId, kind});
        if (factory == m_factories.end())
            continue;
        m_roles[boardId].reset(); // the old role goes before the new one starts
        m_roles[boardId] = factory->second(*this, boardId);
        m_roleKinds[boardId] = kind;
    }
}

void GloveSimulator::powerCycle()
{
    setPassthroughTarget(kMainBoard);
    m_splitter.clear();
    for (int id : boardIds())
        m_pendingRoles[id] = SimRoleKind::Application;
    applyPendingRoles();
}

void GloveSimulator::readMaster()
{
    if (!m_pty || m_inputStalled)
        return;
    m_pty->programHasPort(); // a close since the last look drops what its program left unread
    PtyEndpoint::Packet packet;
    while (m_pty->readPacket(&packet)) {
        if (packet.outputFlushed)
            m_record.addOutputFlush(SimClock::nowUs());
        if (!packet.bytes.isEmpty() && m_plugged)
            dispatch(packet.bytes, SimClock::nowUs());
    }
}

void GloveSimulator::dispatch(const QByteArray &chunk, qint64 timeUs)
{
    // The main board watches for pass-through selection whoever is selected,
    // and switches at the end of each select frame: the bytes behind it go to
    // the new target, in this read or a later one. A frame still incomplete
    // at the end of the last read stands, whole, in front of this chunk.
    const int heldBefore = m_splitter.pendingSize();
    m_splitter.feed(chunk, timeUs);
    QList<SimWire::HostUnit> units = m_splitter.takeUnits();
    QList<std::pair<int, int>> switches; // where in the chunk a target takes over, and which
    int target = m_target;
    int unitEnd = -heldBefore;
    for (SimWire::HostUnit &unit : units) {
        unit.target = target;
        unitEnd += int(unit.bytes.size());
        if (unit.isCommand(kPassthroughSelect) && unit.payload.size() == 24) {
            target = int(unit.p0());
            switches.append({qBound(0, unitEnd, int(chunk.size())), target});
        }
    }
    m_record.addReceived(SimChunk{timeUs, chunk}, units);

    if (m_faults.echoWithoutOk && !m_faults.silent)
        schedule(chunk, 0);

    int from = 0;
    for (const auto &[at, next] : switches) {
        deliver(m_target, chunk.mid(from, at - from), timeUs);
        from = at;
        setPassthroughTarget(next);
    }
    deliver(m_target, chunk.mid(from), timeUs);
    emit bytesReceived(int(chunk.size()));
}

void GloveSimulator::deliver(int boardId, const QByteArray &bytes, qint64 timeUs)
{
    if (bytes.isEmpty())
        return;
    const auto board = m_boards.find(boardId);
    const bool fitted = board == m_boards.end() || board->second.fitted;
    m_dispatching = true;
    if (SimRole *role = fitted ? this->role(boardId) : nullptr)
        role->receive(bytes, timeUs);
    m_dispatching = false;
    applyPendingRoles(); // a role's change takes effect once the bytes it was given are handled
}

void GloveSimulator::setLineRules(const QList<SimLineRule> &rules)
{
    m_lineRules = rules;
    m_lineCounts = QList<int>(rules.size(), 0);
}

void GloveSimulator::addLineRule(const SimLineRule &rule)
{
    m_lineRules.append(rule);
    m_lineCounts.append(0);
}

bool GloveSimulator::takeRequest(const SimWire::HostUnit &unit, int boardId)
{
    m_answering = Answering();
    SimWire::HostUnit request = unit;
    request.target = boardId;
    for (int i = 0; i < m_lineRules.size(); ++i) {
        const SimLineRule &rule = m_lineRules.at(i);
        if (!rule.picks(request))
            continue;
        SimLineRequest entry;
        entry.unit = request;
        entry.rule = i;
        entry.occurrence = ++m_lineCounts[i];
        entry.actedOn = rule.actsOn(entry.occurrence);
        if (entry.actedOn && rule.action == SimLineRule::Action::LoseRequest)
            entry.fate = SimLineRequest::Fate::Lost;
        else if (entry.actedOn && rule.action == SimLineRule::Action::Ignore)
            entry.fate = SimLineRequest::Fate::Ignored;
        m_answering.logId = m_record.addLineRequest(entry);
        m_answering.actedOn = entry.actedOn;
        m_answering.action = rule.action;
        m_answering.holdMs = rule.holdMs;
        m_answering.repeatMs = rule.repeatMs;
        const bool heard = entry.fate == SimLineRequest::Fate::Answered;
        if (!heard)
            m_answering = Answering();
        return heard; // the first rule that picks a request rules it
    }
    return true;
}

void GloveSimulator::requestHandled()
{
    m_answering = Answering();
}

void GloveSimulator::later(int delayMs, const std::function<void()> &f)
{
    const Answering answering = m_answering;
    QTimer::singleShot(qMax(0, delayMs), this, [this, answering, f] {
        const Answering before = m_answering;
        m_answering = answering;
        f();
        m_answering = before;
    });
}

void GloveSimulator::sendReply(const QByteArray &bytes)
{
    if (m_faults.silent || !m_plugged)
        return;
    const Answering answering = m_answering;
    const bool shaped = answering.logId >= 0 && answering.actedOn;
    if (shaped && answering.action == SimLineRule::Action::LoseAnswer) {
        m_record.setLineFate(answering.logId, SimLineRequest::Fate::AnswerLost);
        return;
    }
    const QByteArray all = m_faults.beforeReply + bytes;
    int cut = m_faults.splitReplyAt;
    if (m_faults.splitAfterMarker) {
        const int marker = int(bytes.indexOf(QByteArrayLiteral("\xAA\x55")));
        cut = marker < 0 ? -1 : int(m_faults.beforeReply.size()) + marker + 2;
    }
    // A board answers one reply after the other: a reply never overtakes the
    // rest of one that was cut.
    qint64 dueUs = qMax(SimClock::nowUs() + qint64(qMax(0, m_faults.replyDelayMs)) * 1000, m_repliesHeldUntilUs);
    if (shaped && answering.action == SimLineRule::Action::Hold) {
        // Held on the line: it leaves later, and what the board says after
        // it may overtake it.
        const qint64 heldUs = dueUs + qint64(qMax(0, answering.holdMs)) * 1000;
        scheduleAt(all, heldUs, -1, answering.logId);
        return;
    }
    if (m_faults.replyGapMs > 0) {
        dueUs = qMax(dueUs, m_lastReplyDueUs + qint64(m_faults.replyGapMs) * 1000);
        m_lastReplyDueUs = dueUs;
    }
    if (cut > 0 && cut < all.size()) {
        const qint64 gapUs = qint64(qMax(0, m_faults.splitGapMs)) * 1000;
        const qint64 restUs = dueUs + gapUs;
        scheduleAt(all.left(cut), dueUs, 0);
        scheduleAt(all.mid(cut), restUs, gapUs, answering.logId);
        m_repliesHeldUntilUs = restUs;
    } else {
        scheduleAt(all, dueUs, -1, answering.logId);
    }
    if (shaped && answering.action == SimLineRule::Action::Twice) {
        const qint64 againUs = dueUs + qint64(qMax(0, answering.repeatMs)) * 1000;
        scheduleAt(all, againUs, -1, answering.logId);
    }
}

void GloveSimulator::sendReplyFrame(quint16 command, const QByteArray &payload)
{
    QByteArray frame = SimWire::deviceFrame(command, payload);
    if (consume(m_faults.badCrcReplies))
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
    sendReply(frame);
}

void GloveSimulator::sendUnsolicited(const QByteArray &bytes)
{
    if (m_faults.silent || !m_plugged)
        return;
    scheduleAt(bytes, SimClock::nowUs());
}

void GloveSimulator::sendSensorFrame(const QByteArray &bytes, qint64 dueUs)
{
    // A board streams on its line whether or not anybody listens: what it
    // sends while no program has the port open is lost, as on a serial line
    // into a closed port. A program that opens the port starts with the
    // frames made from then on, never with a backlog of what came before.
    // The glove learns of an open only when it looks: the open came after
    // its last look at a closed port. When it looked late (its thread was
    // held up), it cannot tell when, and counts a frame as made with the
    // port open only from the look that saw it open.
    if (!m_pty)
        return;
    const qint64 now = SimClock::nowUs();
    if (!m_pty->programHasPort()) {
        m_portSeenClosedUs = now;
        m_portSeenOpenUs = kNotSeen;
        return;
    }
    if (m_portSeenOpenUs == kNotSeen)
        m_portSeenOpenUs = now;
    const bool lookedInTime = m_portSeenClosedUs == kNotSeen || m_portSeenOpenUs - m_portSeenClosedUs <= kLookGapUs;
    if (dueUs > (lookedInTime ? m_portSeenClosedUs : m_portSeenOpenUs - 1))
        sendStreamFrame(bytes);
}

void GloveSimulator::sendStreamFrame(const QByteArray &bytes)
{
    if (m_cutByStream.isEmpty()) {
        sendUnsolicited(bytes);
        return;
    }
    const CutByStream cut = m_cutByStream.takeFirst();
    const Answering before = m_answering;
    m_answering = cut.answering;
    sendReply(cut.reply.left(cut.cutAt) + bytes + cut.reply.mid(cut.cutAt));
    m_answering = before;
}

void GloveSimulator::sendReplyCutByStream(const QByteArray &bytes, int cutAt)
{
    const auto *app = dynamic_cast<const MainBoardApp *>(role(kMainBoard));
    if (app && app->streaming() && cutAt > 0 && cutAt < bytes.size())
        m_cutByStream.append(CutByStream{bytes, cutAt, m_answering});
    else
        sendReply(bytes);
}

void GloveSimulator::schedule(const QByteArray &bytes, int delayMs)
{
    scheduleAt(bytes, SimClock::nowUs() + qint64(qMax(0, delayMs)) * 1000);
}

void GloveSimulator::scheduleAt(const QByteArray &bytes, qint64 dueUs, qint64 gapAfterFirstPartUs, qint64 answerOf)
{
    if (!m_pty || bytes.isEmpty())
        return;
    auto at = m_queue.end();
    while (at != m_queue.begin() && std::prev(at)->dueUs > dueUs)
        --at;
    m_queue.insert(at, Scheduled{dueUs, bytes, gapAfterFirstPartUs, answerOf});
    flushDue();
}

void GloveSimulator::flushDue()
{
    // A busy thread can come late to the first part of a cut reply; its rest
    // still keeps the gap, and everything behind the rest waits with it.
    const auto leavesAt = [this](const Scheduled &item) {
        return item.gapAfterFirstPartUs > 0 ? qMax(item.dueUs, m_firstPartSentUs + item.gapAfterFirstPartUs)
                                            : item.dueUs;
    };
    const qint64 now = SimClock::nowUs();
    while (!m_queue.empty() && leavesAt(m_queue.front()) <= now) {
        if (m_queue.front().gapAfterFirstPartUs == 0)
            m_firstPartSentUs = now;
        if (m_tx.isEmpty())
            m_lineFreeUs = qMax(m_lineFreeUs, now); // an idle line starts now
        m_tx += m_queue.front().bytes;
        if (m_queue.front().answerOf >= 0)
            m_leaving.push_back(Leaving{m_tx.size(), m_queue.front().answerOf});
        m_queue.pop_front();
    }
    writeOut();
    if (!m_queue.empty()) {
        const qint64 waitUs = leavesAt(m_queue.front()) - SimClock::nowUs();
        m_sendTimer->start(int(qMax<qint64>(0, (waitUs + 999) / 1000)));
    }
}

void GloveSimulator::writeOut()
{
    // A paced line: 10 bits a byte at 921600 baud.
    constexpr double kLineUsPerByte = 10.0 * 1e6 / 921600.0;
    constexpr qint64 kLineCatchUpUs = 50000;
    const int piece = m_faults.linePieceBytes;
    // Bytes for the program of now, not left behind for it by one that has
    // closed the port since the last look; and what the glove sends while no
    // program has the port open is lost, as on a serial line into a closed port.
    if (m_pty && !m_tx.isEmpty() && !m_pty->programHasPort()) {
        m_tx.clear();
        m_leaving.clear();
    }
    // The write notifier is for a full line only: a paced piece waits on the
    // line timer, and the master side stays writable all that time.
    bool lineFull = false;
    while (m_pty && !m_tx.isEmpty()) {
        if (piece > 0) {
            const qint64 now = SimClock::nowUs();
            if (m_lineFreeUs > now) {
                m_lineTimer->start(int((m_lineFreeUs - now + 999) / 1000));
                break;
            }
            // A busy line keeps its pace when the thread comes late to its
            // timer (a busy machine wakes it a few milliseconds late each
            // time): the pieces the line would have carried by now go at
            // once, back to a bound, so a long hold does not come out as one
            // burst.
            m_lineFreeUs = qMax(m_lineFreeUs, now - kLineCatchUpUs);
        }
        const int fd = m_pty->masterFd();
        const QByteArray bytes = piece > 0 ? m_tx.left(piece) : m_tx;
        // An answer whose last byte is now on the line has left: logged with
        // the bytes, so nobody sees it on the line before it is in the log.
        const auto answersLeft = [this](qint64 put) {
            QList<qint64> left;
            for (Leaving &leaving : m_leaving) {
                leaving.endInTx -= put;
                if (leaving.endInTx <= 0)
                    left << leaving.answerOf;
            }
            while (!m_leaving.empty() && m_leaving.front().endInTx <= 0)
                m_leaving.pop_front();
            return left;
        };
        const qint64 put = m_record.writeAndRecord(
            bytes, [fd](const QByteArray &out) { return qint64(::write(fd, out.constData(), size_t(out.size()))); },
            answersLeft);
        if (put > 0) {
            m_tx.remove(0, int(put));
            m_lineFreeUs += qint64(double(put) * kLineUsPerByte);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN) {
            m_tx.clear(); // the line is gone
            m_leaving.clear();
        } else {
            lineFull = true;
        }
        break;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(lineFull && !m_tx.isEmpty());
}
