/*
 * Simulates the wireless chip's UART boot-loader. It reads and writes the shared NrfChipBoard:
 * program pieces land in the backup area, the CRC is computed over that area, and boot copies it
 * to the application area after a delay. Each non-host frame is recorded in bootFrames. Failure
 * switches are checked through consume, so a given request can be refused, left unanswered or
 * answered wrongly.
 */
#include "sim/glove/NrfBootLoader.h"

#include "sim/glove/GloveSimulator.h"

#include <QTimer>

namespace {

// Requests of the host and replies of the boot-loader.
constexpr quint16 kSync = 33;
constexpr quint16 kAppAreaSize = 34;
constexpr quint16 kErase = 35;
constexpr quint16 kProgram = 39;
constexpr quint16 kCrcQuery = 41;
constexpr quint16 kBoot = 48;
constexpr quint16 kAck = 100;
constexpr quint16 kCrcAnswer = 30012;
constexpr quint16 kProgramAck = 30013;
constexpr quint16 kCopyResult = 30014;
constexpr quint32 kOk = 16;

const QByteArray kNoise = QByteArrayLiteral("~~ nrf boot noise ~~");

QByteArray words(quint32 first, quint32 second)
{
    return SimWire::le32(first) + SimWire::le32(second);
}

} // namespace

NrfBootLoaderRole::NrfBootLoaderRole(GloveSimulator &sim, int boardId)
    : SimRole(sim, boardId)
    , m_board(nrfChip(sim))
{
    // Without an NrfChipBoard feature the role ignores all input and sends no noise.
    if (!m_board)
        return;
    ++m_board->bootLoaderStarts;
    if (m_board->switches.noiseEveryMs > 0) {
        // The timer is a child of the role, so the noise ends when the role is destroyed.
        m_noise = new QTimer(this);
        QObject::connect(m_noise, &QTimer::timeout, this, [this] { this->sim().sendUnsolicited(kNoise); });
        m_noise->start(m_board->switches.noiseEveryMs);
    }
}

void NrfBootLoaderRole::onAtLine(const SimWire::HostUnit &)
{
    // The boot-loader knows no AT commands ("AT+DFU" of a recovery loop included).
}

void NrfBootLoaderRole::onFrame(const SimWire::HostUnit &unit)
{
    // Pass-through selection frames (55 AA) reach the chip too; it ignores them.
    if (!m_board || unit.hostMarker)
        return;
    NrfBootFrame frame;
    frame.command = unit.command;
    frame.timeUs = unit.lastUs;
    frame.size = int(unit.bytes.size());
    frame.crcOk = unit.crcOk;
    frame.payload = unit.payload;
    // Frames with a bad CRC are still recorded below but get no answer.
    if (unit.crcOk) {
        switch (unit.command) {
        case kSync:
            if (!m_board->switches.syncSilent) {
                ++m_board->syncsAnswered;
                replyFrame(kAck, words(kOk, 0));
            }
            break;
        case kAppAreaSize: answerSize(); break;
        case kErase: erase(); break;
        case kProgram: program(unit, &frame); break;
        case kCrcQuery: answerCrc(); break;
        case kBoot: boot(); break;
        default: break;
        }
    }
    m_board->bootFrames << frame;
}

void NrfBootLoaderRole::answerSize()
{
    const QByteArray size = words(kOk, m_board->settings.appAreaSize);
    if (!m_board->switches.zeroSizeFirst) {
        replyFrame(kAck, size);
        return;
    }
    // With the switch set, a zero size goes out first and the real size follows zeroSizeGapMs
    // later.
    replyFrame(kAck, words(kOk, 0));
    replyLater(m_board->settings.zeroSizeGapMs, kAck, size);
}

void NrfBootLoaderRole::erase()
{
    // A refused erase leaves the backup area unchanged and is not counted in erases.
    if (consume(m_board->switches.eraseRefusals)) {
        replyLater(m_board->settings.eraseMs, kAck, words(m_board->switches.refusalCode, 0));
        return;
    }
    ++m_board->erases;
    // The area is blanked even when the reply to this erase is then withheld.
    m_board->backupArea.fill(char(0xFF));
    if (!consume(m_board->switches.eraseUnanswered))
        replyLater(m_board->settings.eraseMs, kAck, words(kOk, 0));
}

void NrfBootLoaderRole::program(const SimWire::HostUnit &unit, NrfBootFrame *frame)
{
    const QByteArray &payload = unit.payload;
    // A payload shorter than the 8-byte offset and length header leaves frame's offset, length and
    // data unset.
    if (payload.size() < 8)
        return;
    frame->offset = SimWire::readLe32(payload, 0);
    frame->length = SimWire::readLe32(payload, 4);
    frame->data = payload.mid(8);
    // The piece must be at most kMaxPiece, a multiple of 4, match the bytes actually present and
    // end inside the area. A piece that does not fit writes nothing and gets no reply.
    const bool fits = frame->length <= quint32(NrfChipBoard::kMaxPiece) && frame->length % 4 == 0
                      && quint32(frame->data.size()) == frame->length
                      && qint64(frame->offset) + frame->length <= NrfChipBoard::kAreaSize;
    if (!fits)
        return;
    m_board->backupArea.replace(int(frame->offset), frame->data.size(), frame->data);
    if (consume(m_board->switches.dropProgramAcks))
        return;
    // The wrong-offset switch names an address 4 bytes past the real one. The first word of this
    // reply is 0, not 16.
    const quint32 named = consume(m_board->switches.wrongOffsetAcks) ? frame->offset + 4 : frame->offset;
    frame->acknowledged = true;
    replyFrame(kProgramAck, words(0, named));
}

void NrfBootLoaderRole::answerCrc()
{
    const bool wrong = consume(m_board->switches.wrongCrcAnswers);
    // Flipping one bit makes the reply differ from the real CRC.
    const quint32 crc = m_board->backupCrc() ^ (wrong ? 0x00000100u : 0u);
    replyFrame(kCrcAnswer, words(kOk, crc));
}

void NrfBootLoaderRole::boot()
{
    if (consume(m_board->switches.bootUnanswered))
        return;
    if (consume(m_board->switches.bootRefusals)) {
        replyFrame(kAck, words(m_board->switches.refusalCode, 0));
        return;
    }
    replyFrame(kAck, words(kOk, 0));

    // The copy and the start outlive this role.
    GloveSimulator *glove = &sim();
    NrfChipBoard *board = m_board;
    // Both switches are consumed now, at the boot request, not when the copy runs.
    const bool fails = consume(board->switches.copyFailures);
    const bool reported = !consume(board->switches.copyResultsMissing);
    // The copy runs after copyMs on the simulator, so it still happens after this role is
    // replaced.
    glove->later(m_board->settings.copyMs, [glove, board, fails, reported] {
        if (reported)
            glove->sendReplyFrame(kCopyResult, words(fails ? board->switches.copyFailureCode : kOk, 0));
        if (fails)
            return;
        ++board->copies;
        // The backup area is copied as a whole. A failed copy leaves both the application area and
        // the version unchanged.
        board->applicationArea = board->backupArea;
        board->startedByBoot = true;
        if (!board->settings.versionAfterBoot.isEmpty())
            board->settings.appVersion = board->settings.versionAfterBoot;
        glove->requestRole(GloveSimulator::kWirelessChip, SimRoleKind::Application);
    });
}

void NrfBootLoaderRole::replyLater(int delayMs, quint16 command, const QByteArray &payload)
{
    if (delayMs <= 0) {
        replyFrame(command, payload);
        return;
    }
    GloveSimulator *glove = &sim();
    glove->later(delayMs, [glove, command, payload] { glove->sendReplyFrame(command, payload); });
}
