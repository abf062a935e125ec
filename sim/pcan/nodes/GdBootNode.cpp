#include "sim/pcan/nodes/GdBootNode.h"

#include "sim/pcan/PcanSimCore.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::uint32_t kRegionSize = 102400;
constexpr std::uint32_t kWrongCrcOffset = 0x1021;
constexpr std::size_t kCipherBlock = 16;
constexpr std::size_t kReplyFrameSize = 8;
const char *const kAnnouncement = "GD32_UPLOADER";

std::string formOf(std::uint8_t type)
{
    if (!(type & FrameFd))
        return "classic";
    return (type & FrameBitRateSwitch) ? "fd+brs" : "fd";
}

} // namespace

std::unique_ptr<Node> GdBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<GdBootNode>();
    static const char *const known[] = {"listen",     "node_id",    "reply",       "ext",      "reply_ext",
                                        "region",     "erase_ms",   "restart_ms",  "program_us",
                                        "announce_ms", "max_data",  "start",       "key"};
    for (const auto &option : options) {
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char *name) { return option.first == name; }) == std::end(known)) {
            *error = "gd-boot node has no option " + option.first;
            return nullptr;
        }
    }
    std::uint32_t extended = 1;
    std::uint32_t replyExtended = 1;
    std::uint32_t region = kRegionSize;
    std::uint32_t eraseMs = 100;
    std::uint32_t restartMs = 200;
    std::uint32_t announceMs = 500;
    if (!optionNumber(options, "listen", 0x64, &node->m_listenId, error) ||
        !optionNumber(options, "node_id", 0, &node->m_nodeId, error) ||
        !optionNumber(options, "reply", 0xC8, &node->m_replyId, error) ||
        !optionNumber(options, "ext", 1, &extended, error) ||
        !optionNumber(options, "reply_ext", extended, &replyExtended, error) ||
        !optionNumber(options, "region", region, &region, error) ||
        !optionNumber(options, "erase_ms", eraseMs, &eraseMs, error) ||
        !optionNumber(options, "restart_ms", restartMs, &restartMs, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error) ||
        !optionNumber(options, "announce_ms", announceMs, &announceMs, error))
        return nullptr;
    if (const auto it = options.find("max_data"); it != options.end() && it->second != "0" &&
        !parseRateText(it->second, &node->m_maxDataRate)) {
        *error = "option max_data is a bit rate (4M, 2000000) or 0: " + it->second;
        return nullptr;
    }
    const std::uint32_t idLimit = extended ? 0x1FFFFFFF : 0x7FF;
    if (node->m_listenId > idLimit || node->m_nodeId > 0xFFFFF || node->m_listenId + node->m_nodeId > idLimit ||
        node->m_replyId > (replyExtended ? 0x1FFFFFFFu : 0x7FFu)) {
        *error = "gd-boot node: an identifier does not fit its width";
        return nullptr;
    }
    if (region == 0 || region > 16u * 1024u * 1024u || eraseMs > 60000 || restartMs > 60000 || announceMs > 60000) {
        *error = "gd-boot node: region, erase_ms, restart_ms or announce_ms out of range";
        return nullptr;
    }
    std::size_t start = 0;
    if (!optionStart(options, {"app", "boot"}, &start, error))
        return nullptr;
    if (start == 1)
        node->m_mode = Mode::BootLoader;
    if (!optionKey(options, &node->m_key, error))
        return nullptr;
    node->m_extended = extended != 0;
    node->m_replyExtended = replyExtended != 0;
    node->m_eraseMicros = eraseMs * 1000u;
    node->m_restartMicros = restartMs * 1000u;
    node->m_announceMicros = announceMs * 1000u;
    node->m_flash.assign(region, 0xFF);
    return node;
}

bool GdBootNode::listensTo(const Frame &frame) const
{
    if ((frame.type & (FrameRemote | FrameError | FrameStatus)) || frame.isExtended() != m_extended)
        return false;
    return frame.id == m_listenId || (m_nodeId > 0 && frame.id == m_listenId + m_nodeId);
}

std::uint32_t GdBootNode::replyId() const
{
    return m_nodeId > 0 ? m_listenId + m_nodeId : m_replyId;
}

bool GdBootNode::upsets(const Frame &frame, std::uint32_t nominalRate, std::uint32_t dataRate) const
{
    (void)nominalRate;
    return m_maxDataRate > 0 && frame.isFd() && (frame.type & FrameBitRateSwitch) && dataRate > m_maxDataRate;
}

void GdBootNode::enterBootLoaderIfRestarted(std::uint64_t now)
{
    if (m_mode != Mode::Restarting || now < m_restartEndsMicros)
        return;
    m_mode = Mode::BootLoader;
    m_synchronised = false;
    m_erased = false;
    m_splitter.clear();
}

void GdBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    if (!listensTo(frame) || frame.data.empty())
        return;
    ++m_received;
    m_formats.insert(formOf(frame.type));
    const std::uint64_t now = bus.nowMicros();
    enterBootLoaderIfRestarted(now);
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    m_replyForm = std::uint8_t(frame.type & (FrameFd | FrameBitRateSwitch));
    m_splitter.feed(frame.data.data(), frame.data.size(), now);
    for (const HostMessage &message : m_splitter.take())
        handle(message, bus);
}

void GdBootNode::idle(Bus &bus)
{
    const std::uint64_t now = bus.nowMicros();
    enterBootLoaderIfRestarted(now);
    if (m_mode != Mode::BootLoader || m_synchronised || m_announceMicros == 0 || now < m_nextAnnounceMicros)
        return;
    announce(bus, 0);
}

void GdBootNode::announce(Bus &bus, std::uint64_t delayMicros)
{
    const std::string text = kAnnouncement;
    send(bus, Bytes(text.begin(), text.end()), delayMicros);
    ++m_announcements;
    m_nextAnnounceMicros = bus.nowMicros() + delayMicros + std::max<std::uint32_t>(m_announceMicros, 1);
}

void GdBootNode::handle(const HostMessage &message, Bus &bus)
{
    if (!message.crcOk) {
        ++m_bad;
        note("bad");
        return;
    }
    if (message.kind == HostMessage::Handshake) {
        note("handshake");
        return;
    }
    if (message.kind == HostMessage::Program) {
        note("program@" + hex(message.address));
        if (m_mode == Mode::BootLoader)
            program(message, bus);
        return;
    }
    switch (message.command) {
    case CommandEnterBootLoader:
        note("enter");
        if (m_mode == Mode::Application) {
            m_mode = Mode::Restarting;
            m_restartEndsMicros = bus.nowMicros() + m_restartMicros;
            m_nextAnnounceMicros = m_restartEndsMicros;
            // The boot-loader's first announcement, as it starts.
            m_replyForm = FrameStandard;
            announce(bus, m_restartMicros);
        }
        return;
    case CommandSync:
        note("sync");
        if (m_mode != Mode::BootLoader)
            return;
        if (m_syncsToIgnore > 0) {
            --m_syncsToIgnore;
            return;
        }
        m_synchronised = true;
        reply(bus, ReplyResult, words(kResultOk, 0), 0);
        return;
    case CommandErase: {
        note("erase");
        if (m_mode != Mode::BootLoader)
            return;
        if (m_eraseDrops > 0) {
            --m_eraseDrops;
            return;
        }
        std::uint32_t result = kResultOk;
        if (m_eraseResultCount != 0) {
            result = m_eraseResult;
            if (m_eraseResultCount > 0)
                --m_eraseResultCount;
        }
        if (result == kResultOk) {
            std::fill(m_flash.begin(), m_flash.end(), 0xFF);
            m_erased = true;
            m_regionCrc.changed();
            m_written = 0;
        }
        reply(bus, ReplyResult, words(result, 0), m_eraseMicros);
        return;
    }
    case CommandCrcQuery:
        note("crc");
        if (m_mode != Mode::BootLoader)
            return;
        if (m_crcDrops > 0) {
            --m_crcDrops;
            return;
        }
        reply(bus, ReplyCrc, words(0, m_regionCrc.of(m_flash) + (m_wrongCrc ? kWrongCrcOffset : 0)), 0);
        return;
    case CommandReboot:
        note("reboot");
        if (m_mode == Mode::BootLoader) {
            // The application starts; the repeats of the command find it running.
            m_mode = Mode::Application;
            ++m_reboots;
        }
        return;
    default:
        note("command" + std::to_string(message.command));
        return;
    }
}

void GdBootNode::program(const HostMessage &message, Bus &bus)
{
    if (m_drop.due(message.address)) {
        m_drop.take();
        return;
    }
    const std::size_t area = message.payload.size() - 7;
    const std::uint64_t end = std::uint64_t(message.address) + message.dataLength;
    // Refused: on purpose, before an erase, beyond the region, a data length
    // beyond the packet's data, or data it cannot decipher.
    const bool refused = m_refuse.due(message.address);
    const std::size_t whole = message.dataLength - message.dataLength % kCipherBlock;
    Bytes plain;
    if (refused || !m_erased || message.dataLength > area || end > m_flash.size() ||
        !decipher(firmwareKeyOr(m_key), message.data(), whole, &plain)) {
        if (refused)
            m_refuse.take();
        reply(bus, ReplyResult, words(kResultRefused, message.address), m_programMicros);
        return;
    }
    // A tail shorter than a block is kept as it came.
    plain.insert(plain.end(), message.data() + whole, message.data() + message.dataLength);
    std::copy(plain.begin(), plain.end(), m_flash.begin() + std::ptrdiff_t(message.address));
    m_regionCrc.changed();
    m_written = std::max<std::uint32_t>(m_written, std::uint32_t(end));
    ++m_packets;
    reply(bus, ReplyProgrammed, words(0, message.address), m_programMicros);
    if (m_silentAfterPackets >= 0 && m_packets >= m_silentAfterPackets)
        m_silent = true;
}

void GdBootNode::reply(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    send(bus, replyFrame(command, payload), delayMicros);
}

void GdBootNode::send(Bus &bus, const Bytes &bytes, std::uint64_t delayMicros)
{
    if (m_silent)
        return;
    for (std::size_t at = 0; at < bytes.size(); at += kReplyFrameSize) {
        Frame frame;
        frame.id = replyId();
        frame.type = std::uint8_t((m_replyExtended ? FrameExtended : FrameStandard) | m_replyForm);
        const std::size_t size = std::min(kReplyFrameSize, bytes.size() - at);
        frame.data.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size));
        bus.send(frame, delayMicros);
        ++m_replies;
    }
}

void GdBootNode::note(const std::string &unit)
{
    m_units.note(unit);
}

std::string GdBootNode::query(const std::string &key) const
{
    if (key == "mode")
        return m_mode == Mode::Application ? "app" : m_mode == Mode::Restarting ? "restarting" : "boot";
    if (key == "units")
        return m_units.text();
    if (key == "formats") {
        std::string text;
        for (const std::string &form : m_formats)
            text += (text.empty() ? "" : "/") + form;
        return text;
    }
    const std::pair<const char *, long> counts[] = {
        {"packets", m_packets}, {"bad", m_bad},       {"written", long(m_written)}, {"reboots", m_reboots},
        {"replies", m_replies}, {"received", m_received}, {"announcements", m_announcements},
    };
    for (const auto &[name, value] : counts) {
        if (key == name)
            return std::to_string(value);
    }
    if (key == "crc")
        return hex(m_regionCrc.of(m_flash));
    return {};
}

bool GdBootNode::command(const std::string &text)
{
    std::istringstream in(text);
    std::string name;
    std::string first;
    std::string second;
    std::string extra;
    in >> name >> first >> second;
    if (in >> extra)
        return false;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    const auto count = [](std::uint32_t value) { return long(std::min<std::uint32_t>(value, 1000000)); };
    if ((name == "silent" || name == "wrong_crc") && second.empty() && (first == "0" || first == "1")) {
        (name == "silent" ? m_silent : m_wrongCrc) = first == "1";
        return true;
    }
    if ((name == "sync_after" || name == "erase_drop" || name == "crc_drop") && second.empty() &&
        parseNumber(first, &a)) {
        (name == "sync_after" ? m_syncsToIgnore : name == "erase_drop" ? m_eraseDrops : m_crcDrops) = count(a);
        return true;
    }
    if (name == "erase_result" && parseNumber(first, &a) && (second.empty() || parseNumber(second, &b))) {
        m_eraseResult = a;
        m_eraseResultCount = second.empty() ? -1 : count(b);
        return true;
    }
    if ((name == "refuse" || name == "drop") && parseNumber(first, &a) && parseNumber(second, &b)) {
        Fault &fault = name == "refuse" ? m_refuse : m_drop;
        fault.address = a;
        fault.remaining = count(b);
        return true;
    }
    if (name == "silent_after" && second.empty()) {
        if (first == "-1") {
            m_silentAfterPackets = -1;
            return true;
        }
        if (parseNumber(first, &a)) {
            m_silentAfterPackets = long(a);
            return true;
        }
    }
    return false;
}

} // namespace PcanSim
