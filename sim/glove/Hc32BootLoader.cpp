/*
 * Simulates the HC32 serial boot-loader of the main board and the modules. installHc32BootLoaders
 * attaches an Hc32BootLoaderBoard feature to each of those boards; the feature holds settings,
 * failure switches, the deciphered flash region and counters, and it outlives any role. Under the
 * application, the feature's onFrame turns the enter frame into a request for the boot-loader
 * role. Each Hc32BootLoaderRole created after that dispatches sync, erase, program, CRC and commit
 * frames against the shared board state. A good commit records the region's CRC, updates the
 * version payload and requests the application role again.
 */
#include "sim/glove/Hc32BootLoader.h"

#include "sim/glove/GloveSimulator.h"
#include <QTimer>

#include <openssl/evp.h>

#include <cctype>

namespace {

// Commands the boot-loader speaks (host to board) and its replies.
constexpr quint16 kEnterBootLoader = 35003;
constexpr quint16 kGetSync = 33;
constexpr quint16 kErase = 35;
constexpr quint16 kProgram = 39;
constexpr quint16 kCrcQuery = 41;
constexpr quint16 kCommit = 48;
constexpr quint16 kAckReply = 100;
constexpr quint16 kCrcReply = 30012;
constexpr quint16 kProgramAckReply = 30013;
constexpr quint32 kOk = 16;

// This text is searched for only in bytes that arrived as neither an AT line nor a frame; see
// noteHandshake.
const QByteArray kHandshake = QByteArrayLiteral("TF85GYB_ZPRSDGYB");
const QByteArray kGarbage = QByteArrayLiteral("\xE7\x19\x00\x5A\xC3 boot? \x81\x7E");

// Program packet: 55 AA, command, reserved, length L, L - 7 data bytes,
// address, data length, flag, CRC.
constexpr int kPacketHeader = 6;
constexpr int kPacketTrailer = 7; // address, data length, flag
// This is 1024 data bytes plus the 7-byte trailer, so a full packet is 6 + 1031 + 4 = 1041 bytes
// on the wire.
constexpr int kFullPacketLength = 1031;

// Builds the 8-byte reply payload: two little-endian 32-bit words, a result code followed by a
// value.
QByteArray words(quint32 first, quint32 second)
{
    return SimWire::le32(first) + SimWire::le32(second);
}

quint32 crc32From0(const QByteArray &bytes)
{
    return SimWire::crc32(0, bytes);
}

// The firmware key of VELMARIX_FIRMWARE_KEY (64 hexadecimal digits), or empty.
QByteArray keyFromEnvironment()
{
    // Only exactly 64 hex digits are accepted, which decode to 32 bytes. Anything else yields an
    // empty key, and decipher rejects an empty key.
    const QByteArray hex = qgetenv("VELMARIX_FIRMWARE_KEY").trimmed();
    if (hex.size() != 64)
        return {};
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    }
    return QByteArray::fromHex(hex);
}

// AES-256, each 16-byte block on its own (ECB), as the packages are made;
// empty when the key is unusable.
QByteArray decipher(const QByteArray &cipher, const QByteArray &key)
{
    // The key must be 32 bytes and the input must be a whole number of 16-byte blocks; otherwise
    // the result is empty. Empty input passes this check and comes back empty.
    if (key.size() != 32 || cipher.size() % 16 != 0)
        return {};
    if (cipher.isEmpty())
        return cipher;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return {};
    // The 16 spare bytes give EVP_DecryptFinal_ex room to write. With padding off it writes
    // nothing, so total should end equal to the input size.
    QByteArray plain(cipher.size() + 16, '\0');
    int part = 0;
    int total = 0;
    // Padding is turned off because the packages are whole blocks. Each step runs only if the one
    // before it succeeded.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()), nullptr) == 1
              && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
              && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &part,
                                   reinterpret_cast<const unsigned char *>(cipher.constData()), int(cipher.size())) == 1;
    total = part;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + total, &part) == 1;
    total += part;
    EVP_CIPHER_CTX_free(ctx);
    // Any failed step, or output shorter than the input, returns empty. program treats that as
    // data it cannot decipher.
    if (!ok || total != cipher.size())
        return {};
    plain.resize(total);
    return plain;
}

} // namespace

// The region starts as all 0xFF, the same fill a successful erase leaves.
Hc32BootLoaderBoard::Hc32BootLoaderBoard(int boardId)
    : region(kRegionSize, char(0xFF))
    , m_boardId(boardId)
{
}

quint32 Hc32BootLoaderBoard::regionCrc() const
{
    return crc32From0(region);
}

bool Hc32BootLoaderBoard::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    // This replies but does not return, so the select frame still goes on to the application.
    if (switches.answersUnawaitedLines && unit.isCommand(GloveSimulator::kPassthroughSelect))
        app.sim().sendReplyFrame(kAckReply, words(kOk, 0)); // the main board switches as ever
    if (unit.isCommand(kEnterBootLoader)) {
        if (switches.answersUnawaitedLines)
            app.sim().sendReplyFrame(kAckReply, words(kOk, 0));
        // Returning true marks the frame as handled here, so the application's own onFrame does
        // not process it.
        app.sim().requestRole(m_boardId, SimRoleKind::BootLoader);
        return true;
    }
    if (switches.versionReplyHostMarker && unit.isCommand(GloveSimulator::kVersionQuery)) {
        // The version payload is sent as a host-marked 55 AA frame in place of the application's
        // usual reply.
        app.replyRaw(SimWire::hostFrame(GloveSimulator::kVersionReply, app.sim().board(m_boardId).versionPayload));
        return true;
    }
    return false;
}

void installHc32BootLoaders(GloveSimulator &sim)
{
    QList<int> boards{GloveSimulator::kMainBoard};
    for (int id = GloveSimulator::kFirstModule; id <= GloveSimulator::kLastModule; ++id)
        boards << id;
    for (int id : boards) {
        auto board = std::make_shared<Hc32BootLoaderBoard>(id);
        // Only the modules need the handshake before GetSync; the main board answers at once.
        board->settings.requireHandshake = id != GloveSimulator::kMainBoard;
        sim.addFeature(id, board);
        // The factory builds a new role each time the boot-loader is entered. What was received
        // stays on the board feature.
        sim.setRoleFactory(id, SimRoleKind::BootLoader, [](GloveSimulator &s, int boardId) {
            return std::make_unique<Hc32BootLoaderRole>(s, boardId);
        });
    }
}

Hc32BootLoaderBoard *hc32BootLoader(GloveSimulator &sim, int boardId)
{
    for (const auto &feature : sim.board(boardId).features) {
        if (auto *board = dynamic_cast<Hc32BootLoaderBoard *>(feature.get()))
            return board;
    }
    return nullptr;
}

Hc32BootLoaderRole::Hc32BootLoaderRole(GloveSimulator &sim, int boardId)
    : SimRole(sim, boardId)
    , m_board(hc32BootLoader(sim, boardId))
{
}

QString Hc32BootLoaderRole::roleName() const
{
    return boardId() == GloveSimulator::kMainBoard ? QStringLiteral("main board boot-loader")
                                                   : QStringLiteral("module %1 boot-loader").arg(boardId());
}

void Hc32BootLoaderRole::onAtLine(const SimWire::HostUnit &)
{
    // The boot-loader knows no AT commands.
}

void Hc32BootLoaderRole::onOther(const SimWire::HostUnit &unit)
{
    noteHandshake(unit.bytes);
}

void Hc32BootLoaderRole::noteHandshake(const QByteArray &bytes)
{
    m_otherTail += bytes;
    int at = 0;
    // Every occurrence counts. Two copies in one chunk set handshakesSeen up by two, and with
    // answersUnawaitedLines set they get two replies.
    while ((at = int(m_otherTail.indexOf(kHandshake, at))) >= 0) {
        m_handshakeDone = true;
        if (m_board) {
            ++m_board->handshakesSeen;
            if (m_board->switches.answersUnawaitedLines)
                replyFrame(kAckReply, words(kOk, 0));
        }
        at += int(kHandshake.size());
    }
    // Keeps the last 15 bytes, one fewer than the handshake. A handshake split across two chunks
    // is then found, and a match already counted cannot be counted again.
    m_otherTail = m_otherTail.right(kHandshake.size() - 1);
}

void Hc32BootLoaderRole::onFrame(const SimWire::HostUnit &unit)
{
    // m_board is null when the board has no Hc32BootLoaderBoard feature; the role then ignores
    // every frame.
    if (!m_board || !unit.hostMarker || !unit.crcOk)
        return;
    if (m_board->switches.answersUnawaitedLines
        && (unit.command == kEnterBootLoader || unit.command == GloveSimulator::kPassthroughSelect)) {
        replyFrame(kAckReply, words(kOk, 0));
        return;
    }
    switch (unit.command) {
    case kGetSync: answerSync(); break;
    case kErase: erase(); break;
    case kProgram: program(unit); break;
    case kCrcQuery: answerCrc(); break;
    case kCommit: commit(); break;
    default: break; // enter frames again, pass-through selection, version queries: not for the boot-loader
    }
}

void Hc32BootLoaderRole::answerSync()
{
    // A module that has not yet seen the handshake stays silent, whatever syncAnswer is set to.
    if (m_board->settings.requireHandshake && !m_handshakeDone)
        return;
    switch (m_board->switches.syncAnswer) {
    case Hc32BootLoaderSwitches::SyncAnswer::Ok:
        ++m_board->syncsAnswered;
        replyFrame(kAckReply, words(kOk, 0));
        break;
    case Hc32BootLoaderSwitches::SyncAnswer::Garbage:
        replyRaw(kGarbage);
        break;
    case Hc32BootLoaderSwitches::SyncAnswer::None:
        break;
    }
}

void Hc32BootLoaderRole::erase()
{
    // The count rises even when the erase is refused. Only a result of 16 blanks the region, and
    // it does so at once; the reply follows eraseMs later.
    ++m_board->erases;
    const quint32 result = m_board->switches.eraseResult;
    if (result == kOk)
        m_board->region.fill(char(0xFF)); // a refused erase leaves the region as it was
    replyLater(m_board->settings.eraseMs, kAckReply, words(result, 0));
}

void Hc32BootLoaderRole::program(const SimWire::HostUnit &unit)
{
    const QByteArray &bytes = unit.bytes;
    // The length field sits after the 55 AA marker, command and reserved bytes. Example: a full
    // packet has length 1031, so area is 1024 and the packet is 6 + 1031 + 4 = 1041 bytes.
    const int length = SimWire::readLe16(bytes, 4);
    const int area = length - kPacketTrailer;
    if (area < 0 || bytes.size() != kPacketHeader + length + 4)
        return;
    Hc32ProgramPacket packet;
    packet.address = SimWire::readLe32(bytes, kPacketHeader + area);
    packet.dataLength = SimWire::readLe16(bytes, kPacketHeader + area + 4);
    // A compact packet of a whole 1024-byte chunk is the full packet, byte for byte.
    packet.compact = length != kFullPacketLength;
    // The data must fit inside the area, be whole AES blocks and stay inside the region. Example:
    // address 0x3BC00 with 1024 bytes ends exactly at 0x3C000 and fits.
    const bool fits = packet.dataLength <= area && packet.dataLength % 16 == 0
                      && qint64(packet.address) + packet.dataLength <= Hc32BootLoaderBoard::kRegionSize;
    // A value of -1 never reaches 0, because the count only goes down while it is positive, so
    // every packet is dropped.
    const bool drop = m_board->switches.dropProgramAcks != 0;
    QByteArray plain;
    if (fits) {
        const QByteArray key =
            m_board->settings.firmwareKey.isEmpty() ? keyFromEnvironment() : m_board->settings.firmwareKey;
        // Only the first dataLength bytes after the header are deciphered; any bytes up to the
        // trailer are left out.
        plain = decipher(bytes.mid(kPacketHeader, packet.dataLength), key);
    }
    // Data it cannot decipher (no key) is not acknowledged.
    if (fits && plain.size() == packet.dataLength) {
        // The plaintext overwrites the region in place at the packet's address. The region's size
        // does not change.
        m_board->region.replace(int(packet.address), plain.size(), plain);
        packet.acknowledged = !drop;
        if (!drop)
            replyFrame(kProgramAckReply, words(kOk, packet.address));
    }
    // The drop count goes down for each program packet that passes the length check, whether or
    // not its data was written.
    if (drop && m_board->switches.dropProgramAcks > 0)
        --m_board->switches.dropProgramAcks;
    // Every packet that passed the length check is recorded, including those that were not written
    // or not acknowledged.
    m_board->packets << packet;
}

void Hc32BootLoaderRole::answerCrc()
{
    ++m_board->crcQueries;
    quint32 crc = m_board->regionCrc();
    switch (m_board->switches.crcAnswer) {
    case Hc32BootLoaderSwitches::CrcAnswer::Computed: break;
    // Flipping two bits makes the reply differ from the computed CRC.
    case Hc32BootLoaderSwitches::CrcAnswer::Wrong: crc ^= 0x00100001u; break;
    case Hc32BootLoaderSwitches::CrcAnswer::Zero: crc = 0; break;
    }
    replyFrame(kCrcReply, words(kOk, crc));
}

void Hc32BootLoaderRole::commit()
{
    ++m_board->commits;
    const quint32 result = m_board->switches.commitResult;
    // The reply is sent first, before any role change or unplug.
    replyFrame(kAckReply, words(result, 0));
    if (result != kOk)
        return;

    // The image is in flash: the application starts with its new version.
    m_board->committedCrc = m_board->regionCrc();
    ++m_board->restarts;
    const quint32 version = m_board->settings.versionAfterCommit;
    QByteArray &payload = sim().board(boardId()).versionPayload;
    // With a non-zero version and a payload of at least 4 bytes, the first 4 bytes become the
    // little-endian version. The rest of the payload is kept.
    if (version != 0 && payload.size() >= 4)
        payload.replace(0, 4, SimWire::le32(version));
    sim().requestRole(boardId(), SimRoleKind::Application);

    // The main board's USB port goes while it restarts, once the reply is out.
    if (boardId() != GloveSimulator::kMainBoard)
        return;
    GloveSimulator *glove = &sim();
    const int restartMs = m_board->settings.restartMs;
    const bool comesBack = !m_board->switches.portGoneAfterRestart;
    // Waiting the reply delay plus 50 ms lets the commit's reply leave before the port goes. Using
    // the simulator as the timer context means the lambdas do not run once it is destroyed.
    QTimer::singleShot(glove->faults().replyDelayMs + 50, glove, [glove, restartMs, comesBack] {
        glove->unplug();
        if (comesBack)
            QTimer::singleShot(restartMs, glove, [glove] { glove->replug(); });
    });
}

void Hc32BootLoaderRole::replyLater(int delayMs, quint16 command, const QByteArray &payload)
{
    if (delayMs <= 0) {
        replyFrame(command, payload);
        return;
    }
    // The role may be replaced meanwhile; the reply belongs to the board.
    GloveSimulator *glove = &sim();
    // The captured simulator pointer sends the reply even after this role has been replaced.
    glove->later(delayMs, [glove, command, payload] { glove->sendReplyFrame(command, payload); });
}
