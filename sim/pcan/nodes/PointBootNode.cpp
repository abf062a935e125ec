#include "sim/pcan/nodes/PointBootNode.h"

#include <algorithm>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::uint32_t kWrongCrcOffset = 0x1021;
constexpr std::uint32_t kLargestRegion = 16u * 1024u * 1024u;
constexpr int kVersionPayloadSize = 58; // version first, the rest this node leaves zero
const char *const kHoldText = "UIXASQVIGDO_FWGJSQZL";

} // namespace

std::unique_ptr<Node> PointBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<PointBootNode>();
    if (!onlyKnownOptions(options, {"id", "reply", "reply_ext", "version", "region", "erase_ms", "restart_ms",
                                    "program_us", "start"},
                          "point-boot", error))
        return nullptr;
    std::uint32_t replyExtended = 0;
    std::uint32_t region = 262144;
    std::uint32_t eraseMs = 200;
    std::uint32_t restartMs = 100;
    if (!optionNumber(options, "id", 0x65, &node->m_id, error) ||
        !optionNumber(options, "reply", node->m_id, &node->m_replyId, error) ||
        !optionNumber(options, "reply_ext", 0, &replyExtended, error) ||
        !optionNumber(options, "version", 251400, &node->m_version, error) ||
        !optionNumber(options, "region", region, &region, error) ||
        !optionNumber(options, "erase_ms", eraseMs, &eraseMs, error) ||
        !optionNumber(options, "restart_ms", restartMs, &restartMs, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error))
        return nullptr;
    if (node->m_id > 0x7FF || node->m_replyId > 0x1FFFFFFF || region == 0 || region > kLargestRegion ||
        eraseMs > 60000 || restartMs > 60000) {
        *error = "point-boot node: id, reply, region, erase_ms or restart_ms out of range";
        return nullptr;
    }
    std::size_t start = 0;
    if (!optionStart(options, {"app", "boot"}, &start, error))
        return nullptr;
    if (start == 1)
        node->m_mode = Mode::BootLoader;
    node->m_replyExtended = replyExtended != 0;
    node->m_eraseMicros = eraseMs * 1000u;
    node->m_restartMicros = restartMs * 1000u;
    node->m_flash.assign(region, 0xFF);
    node->m_broadcastSplitter.addText(kHoldText);
    return node;
}

void PointBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    const bool broadcast = frame.id == kBroadcastId;
    if ((!broadcast && frame.id != m_id) || (frame.type & (FrameRemote | FrameError | FrameStatus | FrameExtended)))
        return;
    ++m_received;
    const std::uint64_t now = bus.nowMicros();
    if (m_mode == Mode::Restarting) {
        if (now < m_restartEndsMicros)
            return; // nobody listens while the node restarts
        m_mode = Mode::BootLoader;
        m_held = false;
        m_broadcastSplitter.clear();
        m_ownSplitter.clear();
    }
    HostSplitter &splitter = broadcast ? m_broadcastSplitter : m_ownSplitter;
    splitter.feed(frame.data.data(), frame.data.size(), now);
    for (const HostMessage &message : splitter.take())
        handle(message, broadcast, bus);
}

void PointBootNode::handle(const HostMessage &message, bool broadcast, Bus &bus)
{
    if (!message.crcOk) {
        ++m_bad;
        note("bad");
        return;
    }
    if (message.kind == HostMessage::Text || message.kind == HostMessage::Handshake) {
        note(message.kind == HostMessage::Text ? "hold" : "handshake");
        if (message.kind == HostMessage::Text && m_mode == Mode::BootLoader) {
            m_held = true;
            ++m_holds;
        }
        return;
    }
    if (message.kind == HostMessage::Program) {
        note("program@" + hex(message.address));
        if (!broadcast && m_mode == Mode::BootLoader && m_held)
            program(message, bus);
        return;
    }
    if (broadcast) {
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
        case CommandReboot:
            note("reboot");
            if (m_mode == Mode::BootLoader) {
                // The application starts; the repeats of the command find it running.
                m_mode = Mode::Application;
                m_held = false;
                ++m_reboots;
            }
            return;
        default:
            note("broadcast" + std::to_string(message.command));
            return;
        }
    }
    const bool listening = m_mode == Mode::BootLoader && m_held;
    switch (message.command) {
    case CommandSync:
        note("sync");
        if (listening)
            reply(bus, ReplyResult, words(kResultOk, 0), 0);
        return;
    case CommandErase:
        note("erase");
        if (!listening)
            return;
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_erased = true;
        m_written = 0;
        reply(bus, ReplyResult, words(m_eraseResult, 0), m_eraseMicros);
        return;
    case CommandCrcQuery:
        note("crc");
        if (listening && !m_crcSilent)
            reply(bus, ReplyCrc, words(0, m_wrongCrc ? flashCrc() + kWrongCrcOffset : flashCrc()), 0);
        return;
    default:
        note("command" + std::to_string(message.command));
        return;
    }
}

void PointBootNode::program(const HostMessage &message, Bus &bus)
{
    if (m_drop.matches(message.address)) {
        --m_drop.remaining;
        return;
    }
    const std::uint64_t end = std::uint64_t(message.address) + message.dataLength;
    // Refused: on purpose, before an erase, or beyond the region.
    const bool refused = m_refuse.matches(message.address);
    if (refused || !m_erased || message.dataLength > kSmallProgramDataSize || end > m_flash.size()) {
        if (refused)
            --m_refuse.remaining;
        reply(bus, ReplyResult, words(kResultRefused, message.address), m_programMicros);
        return;
    }
    std::copy(message.data(), message.data() + message.dataLength, m_flash.begin() + std::ptrdiff_t(message.address));
    m_written = std::max<std::uint32_t>(m_written, std::uint32_t(end));
    ++m_packets;
    reply(bus, ReplyProgrammed, words(0, message.address), m_programMicros);
}

void PointBootNode::reply(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    if (m_silent)
        return;
    std::size_t next = 0;
    sendReply(bus, {m_replyId}, &next, m_replyExtended, false, command, payload, delayMicros);
}

void PointBootNode::note(const std::string &unit)
{
    m_units.note(unit);
}

std::uint32_t PointBootNode::flashCrc() const
{
    return crc32(0, m_flash.data(), m_written);
}

std::string PointBootNode::query(const std::string &key) const
{
    return lookup(key, {{"mode", m_mode == Mode::Application  ? "app"
                                 : m_mode == Mode::Restarting ? "restarting"
                                                              : "boot"},
                        {"units", m_units.text()},
                        {"packets", std::to_string(m_packets)},
                        {"bad", std::to_string(m_bad)},
                        {"crc", hex(flashCrc())},
                        {"written", std::to_string(m_written)},
                        {"held", std::to_string(m_holds)},
                        {"reboots", std::to_string(m_reboots)},
                        {"received", std::to_string(m_received)}});
}

bool PointBootNode::command(const std::string &text)
{
    std::string name;
    std::string first;
    std::string second;
    if (!splitCommand(text, &name, &first, &second))
        return false;
    bool *flag = name == "silent" ? &m_silent : name == "crc_silent" ? &m_crcSilent : name == "wrong_crc" ? &m_wrongCrc : nullptr;
    if (flag)
        return setSwitch(first, second, flag);
    std::uint32_t value = 0;
    if (name == "erase_result" && second.empty() && parseNumber(first, &value)) {
        m_eraseResult = value;
        return true;
    }
    if (name == "refuse" || name == "drop")
        return (name == "refuse" ? m_refuse : m_drop).set(first, second);
    return false;
}

} // namespace PcanSim
