/*
 * Specialises BootNode for a boot-loader that hears one or two identifiers of a set width and
 * answers in the frame form the host last used. create checks the options and the identifier
 * widths. frameReceived filters with listensTo, notes the frame form, settles the timing and hands
 * the frame to hear. From enterBootLoader on, idle repeats an announcement each interval until
 * sync marks the node synchronised, and restarted clears that mark again. The sync, erase and CRC
 * overrides first spend counted faults set by ownCommand, and send cuts every reply into frames of
 * at most 8 bytes.
 */
#include "sim/pcan/nodes/GdBootNode.h"

#include "sim/pcan/PcanSimCore.h"

#include <algorithm>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::uint32_t kRegionSize = 102400;
constexpr std::size_t kCipherBlock = 16;
constexpr std::size_t kReplyFrameSize = 8;
const char *const kAnnouncement = "GD32_UPLOADER";
// Every command but the version query, which this family does not answer.
constexpr BootNode::Line kLine{BootNode::AllSteps & ~unsigned(BootNode::StepVersion), true, "command"};

// Maps the FD and bit-rate-switch bits to the names the formats query joins. A frame with the
// bit-rate-switch bit but no FD bit still counts as classic.
std::string formOf(std::uint8_t type)
{
    if (!(type & FrameFd))
        return "classic";
    return (type & FrameBitRateSwitch) ? "fd+brs" : "fd";
}

} // namespace

// Replies use extended identifiers until create applies reply_ext, and kLine routes every step
// except the version query.
GdBootNode::GdBootNode()
    : BootNode(SwitchRefuse | SwitchSilentAfter, CountBad | CountReboots | CountReplies | CountReceived)
{
    m_crcCoversRegion = true;
    m_replyExtended = true;
    m_line = &kLine;
}

std::unique_ptr<Node> GdBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<GdBootNode>();
    if (!onlyKnownOptions(options, {"listen", "node_id", "reply", "ext", "reply_ext", "region", "erase_ms",
                                    "restart_ms", "program_us", "announce_ms", "max_data", "start", "key"},
                          "gd-boot", error))
        return nullptr;
    std::uint32_t extended = 1;
    std::uint32_t replyExtended = 1;
    std::uint32_t announceMs = 500;
    bool inRange = false;
    // ext must be read before reply_ext, because its value is reply_ext's default: ext=0 alone
    // makes both directions standard. announceMs serves as its own default, 500.
    if (!optionNumber(options, "listen", 0x64, &node->m_listenId, error) ||
        !optionNumber(options, "node_id", 0, &node->m_nodeId, error) ||
        !optionNumber(options, "reply", 0xC8, &node->m_replyId, error) ||
        !optionNumber(options, "ext", 1, &extended, error) ||
        !optionNumber(options, "reply_ext", extended, &replyExtended, error) ||
        !node->readRegionAndTimes(options, kRegionSize, 100, 200, &inRange, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error) ||
        !optionNumber(options, "announce_ms", announceMs, &announceMs, error))
        return nullptr;
    // max_data=0 is skipped and leaves m_maxDataRate at 0, which upsets never rejects.
    if (const auto it = options.find("max_data"); it != options.end() && it->second != "0" &&
        !parseRateText(it->second, &node->m_maxDataRate)) {
        *error = "option max_data is a bit rate (4M, 2000000) or 0: " + it->second;
        return nullptr;
    }
    const std::uint32_t idLimit = extended ? kLargestExtendedId : kLargestStandardId;
    // The second listened identifier must fit too. For example, listen 0x64 with node_id 0x10
    // gives 0x74, which must not exceed the limit of the chosen width.
    if (node->m_listenId > idLimit || node->m_nodeId > 0xFFFFF || node->m_listenId + node->m_nodeId > idLimit ||
        node->m_replyId > (replyExtended ? kLargestExtendedId : kLargestStandardId)) {
        *error = "gd-boot node: an identifier does not fit its width";
        return nullptr;
    }
    if (!inRange || announceMs > kLongestTimeMs) {
        *error = "gd-boot node: region, erase_ms, restart_ms or announce_ms out of range";
        return nullptr;
    }
    if (!node->readStart(options, false, error) || !optionKey(options, &node->m_key, error))
        return nullptr;
    node->m_extended = extended != 0;
    node->m_replyExtended = replyExtended != 0;
    // announce_ms=0 gives 0, which idle reads as no repeats after the first announcement.
    node->m_announceMicros = announceMs * 1000u;
    return node;
}

bool GdBootNode::listensTo(const Frame &frame) const
{
    // Frames of the other identifier width are ignored, so a standard 0x64 does not reach a node
    // set to ext=1.
    if ((frame.type & (FrameRemote | FrameError | FrameStatus)) || frame.isExtended() != m_extended)
        return false;
    return frame.id == m_listenId || (m_nodeId > 0 && frame.id == m_listenId + m_nodeId);
}

std::uint32_t GdBootNode::replyId() const
{
    // With node_id above 0, replies go on listen + node_id and the reply option goes unused.
    return m_nodeId > 0 ? m_listenId + m_nodeId : m_replyId;
}

bool GdBootNode::upsets(const Frame &frame, std::uint32_t nominalRate, std::uint32_t dataRate) const
{
    (void)nominalRate;
    // Only an FD frame with bit-rate switch whose data rate exceeds max_data upsets the node; the
    // nominal rate never counts.
    return m_maxDataRate > 0 && frame.isFd() && (frame.type & FrameBitRateSwitch) && dataRate > m_maxDataRate;
}

void GdBootNode::restarted(std::uint64_t now)
{
    (void)now;
    // After a restart the boot-loader is unsynchronised again, so idle resumes announcing until
    // the next GetSync.
    m_synchronised = false;
    m_erased = false;
}

void GdBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    if (!listensTo(frame) || frame.data.empty())
        return;
    ++m_received;
    // The form is noted for every heard frame, even one that arrives while the node restarts.
    m_formats.insert(formOf(frame.type));
    settle(bus.nowMicros());
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    // Only the FD and bit-rate-switch bits are kept, and they shape every reply until the next
    // host frame or announcement.
    m_replyForm = std::uint8_t(frame.type & (FrameFd | FrameBitRateSwitch));
    hear(frame, m_splitter, bus);
}

void GdBootNode::idle(Bus &bus)
{
    const std::uint64_t now = bus.nowMicros();
    settle(now);
    // Nothing is announced outside the boot-loader, after synchronisation, when announce_ms is 0,
    // or before the next announcement is due.
    if (m_mode != Mode::BootLoader || m_synchronised || m_announceMicros == 0 || now < m_nextAnnounceMicros)
        return;
    announce(bus, 0);
}

void GdBootNode::announce(Bus &bus, std::uint64_t delayMicros)
{
    const std::string text = kAnnouncement;
    send(bus, Bytes(text.begin(), text.end()), delayMicros);
    ++m_announcements;
    // The next announcement falls one interval after this one is sent. For example, now 1000000,
    // delay 200000 and interval 500000 give 1700000. The minimum of 1 keeps a zero interval from
    // scheduling it at the same instant.
    m_nextAnnounceMicros = bus.nowMicros() + delayMicros + std::max<std::uint32_t>(m_announceMicros, 1);
}

void GdBootNode::enterBootLoader(Bus &bus)
{
    BootNode::enterBootLoader(bus);
    m_nextAnnounceMicros = m_restartEndsMicros;
    // The boot-loader's first announcement, as it starts.
    m_replyForm = FrameStandard;
    announce(bus, m_restartMicros);
}

void GdBootNode::sync(Bus &bus)
{
    // An ignored GetSync leaves the node unsynchronised, so announcements continue.
    if (m_syncsToIgnore > 0) {
        --m_syncsToIgnore;
        return;
    }
    m_synchronised = true;
    BootNode::sync(bus);
}

void GdBootNode::erase(Bus &bus)
{
    // A dropped erase neither erases nor answers.
    if (m_eraseDrops > 0) {
        --m_eraseDrops;
        return;
    }
    std::uint32_t result = kResultOk;
    // A count of -1 applies the forced result to every erase. A positive count runs down to 0,
    // after which erases answer kResultOk again.
    if (m_eraseResultCount != 0) {
        result = m_eraseResult;
        if (m_eraseResultCount > 0)
            --m_eraseResultCount;
    }
    // A forced result other than kResultOk leaves the region unerased, yet it is still answered
    // after the erase time.
    if (result == kResultOk)
        eraseRegion();
    reply(bus, ReplyResult, words(result, 0), m_eraseMicros);
}

void GdBootNode::crcQuery(Bus &bus)
{
    if (m_crcDrops > 0) {
        --m_crcDrops;
        return;
    }
    BootNode::crcQuery(bus);
}

bool GdBootNode::packetData(const HostMessage &message, Bytes *data) const
{
    // Refused: a data length beyond the packet's data, or data it cannot
    // decipher; a tail shorter than a block is kept as it came.
    const std::size_t area = message.payload.size() - 7;
    // Only whole 16-byte blocks are deciphered. For example, a data length of 20 deciphers 16
    // bytes and appends the last 4 as they came.
    const std::size_t whole = message.dataLength - message.dataLength % kCipherBlock;
    if (message.dataLength > area || !decipher(firmwareKeyOr(m_key), message.data(), whole, data))
        return false;
    data->insert(data->end(), message.data() + whole, message.data() + message.dataLength);
    return true;
}

std::uint64_t GdBootNode::sendAnswer(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    // replyFrame builds the complete reply, which send then cuts into frames.
    return send(bus, replyFrame(command, payload), delayMicros);
}

std::uint64_t GdBootNode::send(Bus &bus, const Bytes &bytes, std::uint64_t delayMicros)
{
    if (m_silent)
        return 0;
    std::uint64_t gone = 0;
    // A 20-byte reply becomes frames of 8, 8 and 4 bytes. Each frame after the first gets
    // m_answerSplitMicros added to its delay.
    for (std::size_t at = 0; at < bytes.size(); at += kReplyFrameSize) {
        Frame frame;
        frame.id = replyId();
        // The identifier width comes from reply_ext, and the FD form comes from the host's last
        // frame.
        frame.type = std::uint8_t((m_replyExtended ? FrameExtended : FrameStandard) | m_replyForm);
        const std::size_t size = std::min(kReplyFrameSize, bytes.size() - at);
        frame.data.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size));
        gone = bus.send(frame, delayMicros + (at > 0 ? m_answerSplitMicros : 0));
        ++m_replies;
    }
    return gone;
}

std::string GdBootNode::query(const std::string &key) const
{
    if (key == "formats")
        return join(m_formats, "/");
    if (key == "announcements")
        return std::to_string(m_announcements);
    return BootNode::query(key);
}

bool GdBootNode::ownCommand(const std::string &name, const std::string &first, const std::string &second)
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // Counts are capped at one million before they become long.
    const auto count = [](std::uint32_t value) { return long(std::min<std::uint32_t>(value, 1000000)); };
    // sync_after, erase_drop and crc_drop each take exactly one number.
    if ((name == "sync_after" || name == "erase_drop" || name == "crc_drop") && second.empty() &&
        parseNumber(first, &a)) {
        (name == "sync_after" ? m_syncsToIgnore : name == "erase_drop" ? m_eraseDrops : m_crcDrops) = count(a);
        return true;
    }
    if (name == "erase_result" && parseNumber(first, &a) && (second.empty() || parseNumber(second, &b))) {
        m_eraseResult = a;
        // Without a count, every erase from now on gets the forced result (-1); with a count, only
        // that many do.
        m_eraseResultCount = second.empty() ? -1 : count(b);
        return true;
    }
    return false;
}

} // namespace PcanSim
