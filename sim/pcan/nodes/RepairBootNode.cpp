/*
 * Simulates the repair-boot node on top of BootNode. create checks the options. nominalRate picks
 * the bit rate for the current mode and, during a restart, looks ahead to the mode that follows.
 * idle sends the periodic boot-loader broadcast or the running indicator. frameReceived watches
 * for the restore trigger in indicator mode and otherwise hands host frames to BootNode's shared
 * handling through hear. reboot records each written image and restarts into indicator mode, or
 * into the application when m_restoring, set on a confirmed trigger, carries the restore across
 * the restart.
 */
#include "sim/pcan/nodes/RepairBootNode.h"

namespace PcanSim {

using namespace BootWire;

namespace {

// Identifier of the host's messages and of the boot-loader broadcast; frameReceived drops frames
// on any other identifier.
constexpr std::uint32_t kHostId = 0x64;
// Indicator mode runs at this rate whatever boot_rate or the placed rate is.
constexpr std::uint32_t kIndicatorRate = 500000;
const Bytes kSignature = {'H', 'C', '3', '2', '_', 'U', 'P', 'L'};
const Bytes kIndicator(8, 0x55);
// Compared as a whole vector, so only an exact eight-byte frame with these bytes counts as the
// trigger.
const Bytes kTrigger = {0x46, 0x84, 0x57, 0x17, 0x91, 0x38, 0x54, 0x40};
const Bytes kConfirmation = {0x22, 0x22, 0x33, 0x33, 0x55, 0x55, 0x77, 0x77};
// Every command but the version query, which this family does not answer.
constexpr BootNode::Line kLine{BootNode::AllSteps & ~unsigned(BootNode::StepVersion), true, "command"};

// Only these three boot-loader rates are accepted; for example boot_rate=125000 makes create fail.
bool isRate(std::uint32_t rate)
{
    return rate == 1000000 || rate == 500000 || rate == 250000;
}

} // namespace

RepairBootNode::RepairBootNode() : BootNode(SwitchCrcSilent | SwitchEraseResult, 0)
{
    // Default reply identifier; create replaces it with the reply option, so m_replyIds holds one
    // entry.
    m_replyIds = {0xC8};
    m_openingText = kHandshakeText;
    m_openingUnit = "match";
    m_rebootUnit = "restart";
    // m_line points at a namespace-scope constant, so the pointer stays valid for the node's
    // lifetime.
    m_line = &kLine;
}

std::unique_ptr<Node> RepairBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<RepairBootNode>();
    if (!onlyKnownOptions(options, {"reply", "boot_rate", "region", "erase_ms", "restart_ms", "announce_ms", "start"},
                          "repair-boot", error))
        return nullptr;
    std::uint32_t replyId = 0;
    // announceMs is both the default passed in and the output, so an absent option leaves 50.
    std::uint32_t announceMs = 50;
    bool inRange = false;
    if (!optionNumber(options, "reply", 0xC8, &replyId, error) ||
        !optionNumber(options, "boot_rate", 500000, &node->m_bootRate, error) ||
        !node->readRegionAndTimes(options, 262144, 100, 100, &inRange, error) ||
        !optionNumber(options, "announce_ms", announceMs, &announceMs, error))
        return nullptr;
    // Range checks run only after every read has parsed. With announce_ms of 0 idle would send on
    // every call, so 0 is refused.
    if (replyId > kLargestStandardId || !isRate(node->m_bootRate) || !inRange || announceMs == 0 ||
        announceMs > kLongestTimeMs) {
        *error = "repair-boot node: reply, boot_rate, region or a time out of range";
        return nullptr;
    }
    if (!node->readStart(options, true, error))
        return nullptr;
    node->m_replyIds = {replyId};
    // Stored in microseconds, e.g. 50 ms becomes 50000.
    node->m_announceMicros = announceMs * 1000u;
    return node;
}

std::uint32_t RepairBootNode::nominalRate(std::uint32_t placedRate) const
{
    // During a restart the rate of the mode being entered is reported, e.g. after the trigger it
    // is m_bootRate.
    const Mode mode = m_mode == Mode::Restarting ? m_afterRestart : m_mode;
    switch (mode) {
    case Mode::BootLoader:
        return m_bootRate;
    case Mode::Indicator:
        return kIndicatorRate;
    // The application, and any other mode, runs at the rate the node was placed at.
    default:
        return placedRate;
    }
}

// Makes the first broadcast or indicator after a restart due at once.
void RepairBootNode::restarted(std::uint64_t now)
{
    m_erased = false;
    m_nextAnnounceMicros = now;
}

void RepairBootNode::idle(Bus &bus)
{
    const std::uint64_t now = bus.nowMicros();
    settle(now);
    if (now < m_nextAnnounceMicros)
        return;
    // The broadcast stops once m_opened is set, or while no_announce is on.
    if (m_mode == Mode::BootLoader && !m_opened && !m_noAnnounce) {
        Frame frame;
        frame.id = kHostId;
        frame.data = kSignature;
        bus.send(frame);
        ++m_announces;
    } else if (m_mode == Mode::Indicator && !m_noIndicator) {
        sendRaw(bus, kIndicator);
        ++m_indicators;
    } else {
        // Nothing is sent, so the due time stays in the past and a later switch into a sending
        // mode sends at once.
        return;
    }
    // Scheduled from now, not from the previous due time, so a late idle call shifts the period.
    m_nextAnnounceMicros = now + m_announceMicros;
}

void RepairBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    // Remote, error, status and extended frames are ignored even on the host identifier.
    if (frame.id != kHostId || (frame.type & (FrameRemote | FrameError | FrameStatus | FrameExtended)))
        return;
    const std::uint64_t now = bus.nowMicros();
    settle(now);
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    if (m_mode == Mode::Indicator) {
        // In indicator mode every frame other than the exact trigger is ignored and never reaches
        // hear.
        if (frame.data == kTrigger) {
            m_units.note("trigger");
            if (!m_noConfirm) {
                sendRaw(bus, kConfirmation);
                m_restoring = true;
                // With no_confirm the trigger is only noted, no confirmation is sent and the node
                // stays in indicator mode.
                restartInto(Mode::BootLoader, now);
            }
        }
        return;
    }
    hear(frame, m_splitter, bus);
}

void RepairBootNode::reboot(Bus &bus)
{
    if (!listening())
        return;
    // Entry form is the written byte count, a colon, then the flash CRC in hex.
    m_images.push_back(std::to_string(m_written) + ":" + hex(flashCrc()));
    // The first programming ends in indicator mode and the restore's ends in the application;
    // clearing the flag afterwards makes a later programming end in indicator mode again.
    restartInto(m_restoring ? Mode::Application : Mode::Indicator, bus.nowMicros());
    m_restoring = false;
}

std::uint64_t RepairBootNode::sendAnswer(Bus &bus, std::uint16_t command, const Bytes &payload,
                                         std::uint64_t delayMicros)
{
    Bytes shortened = payload;
    // short_replies cuts every answer payload to 4 bytes, padding a shorter one with zero bytes.
    if (m_shortReplies)
        shortened.resize(4);
    return BootNode::sendAnswer(bus, command, shortened, delayMicros);
}

void RepairBootNode::sendRaw(Bus &bus, const Bytes &data)
{
    Frame frame;
    frame.id = m_replyIds.front();
    frame.data = data;
    bus.send(frame);
}

std::string RepairBootNode::query(const std::string &key) const
{
    if (key == "mode" && m_mode == Mode::Restarting)
        return "restarting:" + modeName(m_afterRestart); // what it restarts into
    if (key == "images")
        return join(m_images, ",");
    if (key == "announces")
        return std::to_string(m_announces);
    if (key == "indicators")
        return std::to_string(m_indicators);
    return BootNode::query(key);
}

bool RepairBootNode::ownCommand(const std::string &name, const std::string &first, const std::string &second)
{
    // Only these four names are handled here; any other name returns false.
    bool *flag = name == "no_announce"     ? &m_noAnnounce
                 : name == "no_indicator"  ? &m_noIndicator
                 : name == "no_confirm"    ? &m_noConfirm
                 : name == "short_replies" ? &m_shortReplies
                                           : nullptr;
    return flag && setSwitch(first, second, flag);
}

} // namespace PcanSim
