#include "sim/pcan/nodes/RepairBootNode.h"

#include <algorithm>
#include <cstring>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::uint32_t kHostId = 0x64;
constexpr std::uint32_t kIndicatorRate = 500000;
constexpr std::uint32_t kWrongCrcOffset = 0x1021;
constexpr std::uint32_t kLargestRegion = 16u * 1024u * 1024u;
const Bytes kSignature = {'H', 'C', '3', '2', '_', 'U', 'P', 'L'};
const Bytes kIndicator(8, 0x55);
const Bytes kTrigger = {0x46, 0x84, 0x57, 0x17, 0x91, 0x38, 0x54, 0x40};
const Bytes kConfirmation = {0x22, 0x22, 0x33, 0x33, 0x55, 0x55, 0x77, 0x77};

bool isRate(std::uint32_t rate)
{
    return rate == 1000000 || rate == 500000 || rate == 250000;
}

} // namespace

std::unique_ptr<Node> RepairBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<RepairBootNode>();
    if (!onlyKnownOptions(options, {"reply", "boot_rate", "region", "erase_ms", "restart_ms", "announce_ms", "start"},
                          "repair-boot", error))
        return nullptr;
    std::uint32_t region = 262144;
    std::uint32_t eraseMs = 100;
    std::uint32_t restartMs = 100;
    std::uint32_t announceMs = 50;
    if (!optionNumber(options, "reply", 0xC8, &node->m_replyId, error) ||
        !optionNumber(options, "boot_rate", 500000, &node->m_bootRate, error) ||
        !optionNumber(options, "region", region, &region, error) ||
        !optionNumber(options, "erase_ms", eraseMs, &eraseMs, error) ||
        !optionNumber(options, "restart_ms", restartMs, &restartMs, error) ||
        !optionNumber(options, "announce_ms", announceMs, &announceMs, error))
        return nullptr;
    if (node->m_replyId > 0x7FF || !isRate(node->m_bootRate) || region == 0 || region > kLargestRegion ||
        eraseMs > 60000 || restartMs > 60000 || announceMs == 0 || announceMs > 60000) {
        *error = "repair-boot node: reply, boot_rate, region or a time out of range";
        return nullptr;
    }
    std::size_t start = 0;
    if (!optionStart(options, {"app", "boot", "indicator"}, &start, error))
        return nullptr;
    const Mode startModes[] = {Mode::Application, Mode::BootLoader, Mode::Indicator};
    node->m_mode = startModes[start];
    node->m_eraseMicros = eraseMs * 1000u;
    node->m_restartMicros = restartMs * 1000u;
    node->m_announceMicros = announceMs * 1000u;
    node->m_flash.assign(region, 0xFF);
    return node;
}

std::uint32_t RepairBootNode::nominalRate(std::uint32_t placedRate) const
{
    const Mode mode = m_mode == Mode::Restarting ? m_afterRestart : m_mode;
    switch (mode) {
    case Mode::BootLoader:
        return m_bootRate;
    case Mode::Indicator:
        return kIndicatorRate;
    default:
        return placedRate;
    }
}

void RepairBootNode::restartInto(Mode next, std::uint64_t now)
{
    m_mode = Mode::Restarting;
    m_afterRestart = next;
    m_restartEndsMicros = now + m_restartMicros;
}

void RepairBootNode::settle(std::uint64_t now)
{
    if (m_mode != Mode::Restarting || now < m_restartEndsMicros)
        return;
    m_mode = m_afterRestart;
    m_matched = false;
    m_erased = false;
    m_splitter.clear();
    m_nextAnnounceMicros = now;
}

void RepairBootNode::idle(Bus &bus)
{
    const std::uint64_t now = bus.nowMicros();
    settle(now);
    if (now < m_nextAnnounceMicros)
        return;
    if (m_mode == Mode::BootLoader && !m_matched && !m_noAnnounce) {
        Frame frame;
        frame.id = kHostId;
        frame.data = kSignature;
        bus.send(frame);
        ++m_announces;
    } else if (m_mode == Mode::Indicator && !m_noIndicator) {
        sendRaw(bus, kIndicator);
        ++m_indicators;
    } else {
        return;
    }
    m_nextAnnounceMicros = now + m_announceMicros;
}

void RepairBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    if (frame.id != kHostId || (frame.type & (FrameRemote | FrameError | FrameStatus | FrameExtended)))
        return;
    const std::uint64_t now = bus.nowMicros();
    settle(now);
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    if (m_mode == Mode::Indicator) {
        if (frame.data == kTrigger) {
            m_units.note("trigger");
            if (!m_noConfirm) {
                sendRaw(bus, kConfirmation);
                m_restoring = true;
                restartInto(Mode::BootLoader, now);
            }
        }
        return;
    }
    m_splitter.feed(frame.data.data(), frame.data.size(), now);
    for (const HostMessage &message : m_splitter.take())
        handle(message, bus);
}

void RepairBootNode::handle(const HostMessage &message, Bus &bus)
{
    if (!message.crcOk) {
        m_units.note("bad");
        return;
    }
    if (message.kind == HostMessage::Handshake) {
        m_units.note("match");
        if (m_mode == Mode::BootLoader)
            m_matched = true;
        return;
    }
    if (message.kind == HostMessage::Program) {
        m_units.note("program@" + hex(message.address));
        if (m_mode == Mode::BootLoader && m_matched)
            program(message, bus);
        return;
    }
    if (message.kind != HostMessage::Command)
        return;
    const std::uint64_t now = bus.nowMicros();
    if (message.command == CommandEnterBootLoader) {
        m_units.note("enter");
        if (m_mode == Mode::Application)
            restartInto(Mode::BootLoader, now);
        return;
    }
    const bool listening = m_mode == Mode::BootLoader && m_matched;
    switch (message.command) {
    case CommandSync:
        m_units.note("sync");
        if (listening)
            reply(bus, ReplyResult, kResultOk, 0);
        return;
    case CommandErase:
        m_units.note("erase");
        if (!listening)
            return;
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_erased = true;
        m_written = 0;
        reply(bus, ReplyResult, m_eraseResult, 0, m_eraseMicros);
        return;
    case CommandCrcQuery:
        m_units.note("crc");
        if (listening && !m_crcSilent)
            reply(bus, ReplyCrc, 0, m_wrongCrc ? flashCrc() + kWrongCrcOffset : flashCrc());
        return;
    case CommandReboot:
        m_units.note("restart");
        if (!listening)
            return;
        m_images.push_back(std::to_string(m_written) + ":" + hex(flashCrc()));
        restartInto(m_restoring ? Mode::Application : Mode::Indicator, now);
        m_restoring = false;
        return;
    default:
        m_units.note("command" + std::to_string(message.command));
        return;
    }
}

void RepairBootNode::program(const HostMessage &message, Bus &bus)
{
    if (m_drop.matches(message.address)) {
        --m_drop.remaining;
        return;
    }
    const std::uint64_t end = std::uint64_t(message.address) + message.dataLength;
    if (!m_erased || message.dataLength > kSmallProgramDataSize || end > m_flash.size()) {
        reply(bus, ReplyResult, kResultRefused, message.address);
        return;
    }
    std::copy(message.data(), message.data() + message.dataLength, m_flash.begin() + std::ptrdiff_t(message.address));
    m_written = std::max<std::uint32_t>(m_written, std::uint32_t(end));
    ++m_packets;
    reply(bus, ReplyProgrammed, 0, message.address);
}

void RepairBootNode::reply(Bus &bus, std::uint16_t command, std::uint32_t first, std::uint32_t second,
                           std::uint64_t delayMicros)
{
    if (m_silent)
        return;
    Bytes payload = words(first, second);
    if (m_shortReplies)
        payload.resize(4);
    std::size_t next = 0;
    sendReply(bus, {m_replyId}, &next, false, false, command, payload, delayMicros);
}

void RepairBootNode::sendRaw(Bus &bus, const Bytes &data)
{
    Frame frame;
    frame.id = m_replyId;
    frame.data = data;
    bus.send(frame);
}

std::uint32_t RepairBootNode::flashCrc() const
{
    return crc32(0, m_flash.data(), m_written);
}

std::string RepairBootNode::query(const std::string &key) const
{
    std::string images;
    for (const std::string &image : m_images)
        images += (images.empty() ? "" : ",") + image;
    return lookup(key, {{"mode", modeName()},
                        {"units", m_units.text()},
                        {"packets", std::to_string(m_packets)},
                        {"crc", hex(flashCrc())},
                        {"written", std::to_string(m_written)},
                        {"announces", std::to_string(m_announces)},
                        {"indicators", std::to_string(m_indicators)},
                        {"images", images}});
}

std::string RepairBootNode::modeName() const
{
    switch (m_mode) {
    case Mode::Application:
        return "app";
    case Mode::BootLoader:
        return "boot";
    case Mode::Indicator:
        return "indicator";
    case Mode::Restarting:
        break;
    }
    // What it restarts into.
    return m_afterRestart == Mode::Application ? "restarting:app"
           : m_afterRestart == Mode::Indicator ? "restarting:indicator"
                                               : "restarting:boot";
}

bool RepairBootNode::command(const std::string &text)
{
    std::string name;
    std::string first;
    std::string second;
    if (!splitCommand(text, &name, &first, &second))
        return false;
    bool *flag = name == "silent"          ? &m_silent
                 : name == "no_announce"   ? &m_noAnnounce
                 : name == "no_indicator"  ? &m_noIndicator
                 : name == "no_confirm"    ? &m_noConfirm
                 : name == "crc_silent"    ? &m_crcSilent
                 : name == "wrong_crc"     ? &m_wrongCrc
                 : name == "short_replies" ? &m_shortReplies
                                           : nullptr;
    if (flag)
        return setSwitch(first, second, flag);
    std::uint32_t value = 0;
    if (name == "erase_result" && second.empty() && parseNumber(first, &value)) {
        m_eraseResult = value;
        return true;
    }
    if (name == "drop")
        return m_drop.set(first, second);
    return false;
}

} // namespace PcanSim
