#include "sim/pcan/nodes/BroadcastBootNode.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::uint32_t kWrongCrcOffset = 0x1021;
constexpr std::uint32_t kLargestRegion = 16u * 1024u * 1024u;
constexpr int kVersionPayloadSize = 12; // version, info word, board number, reserved

bool parseIdList(const std::string &text, std::vector<std::uint32_t> *ids)
{
    std::vector<std::uint32_t> result;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) {
        std::uint32_t id = 0;
        if (!parseNumber(part, &id) || id > 0x1FFFFFFF)
            return false;
        result.push_back(id);
    }
    if (result.empty())
        return false;
    *ids = result;
    return true;
}

} // namespace

std::unique_ptr<Node> BroadcastBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<BroadcastBootNode>();
    if (!onlyKnownOptions(options, {"listen", "reply", "reply_ext", "pad", "version", "region", "erase_ms",
                                    "restart_ms", "program_us", "start", "key"},
                          "broadcast-boot", error))
        return nullptr;
    std::uint32_t replyExtended = 0;
    std::uint32_t pad = 0;
    std::uint32_t region = 245760;
    std::uint32_t eraseMs = 200;
    std::uint32_t restartMs = 300;
    if (!optionNumber(options, "listen", 0x64, &node->m_listenId, error) ||
        !optionNumber(options, "reply_ext", 0, &replyExtended, error) ||
        !optionNumber(options, "pad", 0, &pad, error) ||
        !optionNumber(options, "version", 251400, &node->m_version, error) ||
        !optionNumber(options, "region", region, &region, error) ||
        !optionNumber(options, "erase_ms", eraseMs, &eraseMs, error) ||
        !optionNumber(options, "restart_ms", restartMs, &restartMs, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error))
        return nullptr;
    if (const auto it = options.find("reply"); it != options.end() && !parseIdList(it->second, &node->m_replyIds)) {
        *error = "option reply is not an identifier list: " + it->second;
        return nullptr;
    }
    if (region == 0 || region > kLargestRegion || eraseMs > 60000 || restartMs > 60000) {
        *error = "broadcast-boot node: region, erase_ms or restart_ms out of range";
        return nullptr;
    }
    std::size_t start = 0;
    if (!optionStart(options, {"app", "boot"}, &start, error))
        return nullptr;
    if (start == 1)
        node->m_mode = Mode::BootLoader;
    if (!optionKey(options, &node->m_key, error))
        return nullptr;
    node->m_replyExtended = replyExtended != 0;
    node->m_pad = pad != 0;
    node->m_eraseMicros = eraseMs * 1000u;
    node->m_restartMicros = restartMs * 1000u;
    node->m_flash.assign(region, 0xFF);
    return node;
}

void BroadcastBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    if (frame.id != m_listenId || (frame.type & (FrameRemote | FrameError | FrameStatus)))
        return;
    ++m_received;
    const std::uint64_t now = bus.nowMicros();
    if (m_mode == Mode::Restarting) {
        if (now < m_restartEndsMicros)
            return; // nobody listens while the node restarts
        m_mode = Mode::BootLoader;
        m_handshaken = false;
        m_splitter.clear();
    }
    m_splitter.feed(frame.data.data(), frame.data.size(), now);
    for (const HostMessage &message : m_splitter.take())
        handle(message, bus);
}

void BroadcastBootNode::handle(const HostMessage &message, Bus &bus)
{
    if (!message.crcOk) {
        ++m_bad;
        note("bad");
        return;
    }
    if (message.kind == HostMessage::Handshake) {
        note("handshake");
        if (m_mode == Mode::BootLoader)
            m_handshaken = true;
        return;
    }
    if (message.kind == HostMessage::Program) {
        note("program@" + hex(message.address));
        if (m_mode == Mode::BootLoader && m_handshaken)
            program(message, bus);
        return;
    }
    switch (message.command) {
    case CommandEnterBootLoader:
        note("enter");
        if (m_mode == Mode::Application) {
            m_mode = Mode::Restarting;
            m_restartEndsMicros = bus.nowMicros() + m_restartMicros;
        }
        return;
    case CommandVersionQuery: {
        note("version");
        if (m_mode != Mode::Application)
            return;
        reply(bus, ReplyVersion, versionPayload(m_version, kVersionPayloadSize), 0);
        return;
    }
    case CommandSync:
        note("sync");
        break;
    case CommandErase:
        note("erase");
        break;
    case CommandCrcQuery:
        note("crc");
        break;
    case CommandReboot:
        note("reboot");
        break;
    default:
        note("command" + std::to_string(message.command));
        return;
    }
    if (m_mode == Mode::BootLoader && m_handshaken)
        handleBootLoader(message, bus);
}

void BroadcastBootNode::handleBootLoader(const HostMessage &message, Bus &bus)
{
    switch (message.command) {
    case CommandSync:
        reply(bus, ReplyResult, words(kResultOk, 0), 0);
        break;
    case CommandErase:
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_erased = true;
        m_regionCrc.changed();
        m_written = 0;
        reply(bus, ReplyResult, words(m_eraseResult, 0), m_eraseMicros);
        break;
    case CommandCrcQuery:
        reply(bus, ReplyCrc, words(0, m_regionCrc.of(m_flash) + (m_wrongCrc ? kWrongCrcOffset : 0)), 0);
        break;
    case CommandReboot:
        // The application starts; the repeats of the command find it running.
        m_mode = Mode::Application;
        m_handshaken = false;
        ++m_reboots;
        break;
    default:
        break;
    }
}

void BroadcastBootNode::program(const HostMessage &message, Bus &bus)
{
    if (m_drop.matches(message.address)) {
        --m_drop.remaining;
        return;
    }
    const std::uint64_t end = std::uint64_t(message.address) + message.dataLength;
    Bytes plain;
    // Refused: on purpose, before an erase, beyond the region, or data it
    // cannot decipher (no key, not whole 16-byte blocks).
    const bool refused = m_refuse.matches(message.address);
    if (refused || !m_erased || message.dataLength > kProgramDataSize || end > m_flash.size() ||
        !decipher(firmwareKeyOr(m_key), message.data(), message.dataLength, &plain)) {
        if (refused)
            --m_refuse.remaining;
        reply(bus, ReplyResult, words(kResultRefused, message.address), m_programMicros);
        return;
    }
    std::copy(plain.begin(), plain.end(), m_flash.begin() + std::ptrdiff_t(message.address));
    m_regionCrc.changed();
    m_written = std::max<std::uint32_t>(m_written, std::uint32_t(end));
    ++m_packets;
    reply(bus, ReplyProgrammed, words(0, message.address), m_programMicros);
    if (m_silentAfterPackets >= 0 && m_packets >= m_silentAfterPackets)
        m_silent = true;
}

void BroadcastBootNode::reply(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    if (m_silent)
        return;
    // Several reply identifiers take turns per frame.
    m_replies += sendReply(bus, m_replyIds, &m_nextReplyId, m_replyExtended, m_pad, command, payload, delayMicros);
}

void BroadcastBootNode::note(const std::string &unit)
{
    m_units.note(unit);
}

std::string BroadcastBootNode::query(const std::string &key) const
{
    if (key == "mode")
        return m_mode == Mode::Application ? "app" : m_mode == Mode::Restarting ? "restarting" : "boot";
    if (key == "units")
        return m_units.text();
    if (key == "packets")
        return std::to_string(m_packets);
    if (key == "bad")
        return std::to_string(m_bad);
    if (key == "crc")
        return hex(m_regionCrc.of(m_flash));
    if (key == "written")
        return std::to_string(m_written);
    if (key == "reboots")
        return std::to_string(m_reboots);
    if (key == "replies")
        return std::to_string(m_replies);
    if (key == "received")
        return std::to_string(m_received);
    return {};
}

bool BroadcastBootNode::command(const std::string &text)
{
    std::string name;
    std::string first;
    std::string second;
    if (!splitCommand(text, &name, &first, &second))
        return false;
    std::uint32_t a = 0;
    if (name == "silent" || name == "wrong_crc")
        return setSwitch(first, second, name == "silent" ? &m_silent : &m_wrongCrc);
    if (name == "erase_result" && second.empty() && parseNumber(first, &a)) {
        m_eraseResult = a;
        return true;
    }
    if (name == "refuse" || name == "drop")
        return (name == "refuse" ? m_refuse : m_drop).set(first, second);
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
