/*
 * Builds a point-to-point boot-loader node that shares a bus with others and hears two lines: the
 * fixed broadcast identifier 0x64 and its own standard identifier. For each frame, frameReceived
 * chooses the Line and the splitter, so the broadcast steps (enter, version, reboot) and the
 * node's own steps each pass through their own splitter into hear. restarted clears the broadcast
 * splitter, and reboot leaves the boot-loader on the broadcast reboot even if the hold text never
 * arrived.
 */
#include "sim/pcan/nodes/PointBootNode.h"

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::size_t kVersionPayloadSize = 58; // version first, the rest this node leaves zero
const char *const kHoldText = "UIXASQVIGDO_FWGJSQZL";

// The broadcast line carries the enter command, the version query and the
// reboot; the node's own line GetSync, the erase, the packets and the CRC query.
constexpr BootNode::Line kBroadcastLine{BootNode::StepEnter | BootNode::StepVersion | BootNode::StepReboot, false,
                                        "broadcast"};
constexpr BootNode::Line kOwnLine{BootNode::StepSync | BootNode::StepErase | BootNode::StepCrc, true, "command"};

} // namespace

// Hands BootNode this family's fault switches and counters, including the count of held texts.
PointBootNode::PointBootNode()
    : BootNode(SwitchCrcSilent | SwitchEraseResult | SwitchRefuse, CountBad | CountReboots | CountReceived | CountHeld)
{
    m_versionPayloadSize = kVersionPayloadSize;
    m_openingText = kHoldText;
    m_openingUnit = "hold";
    // The hold text is the opening text and also arrives on the broadcast line, so the broadcast
    // splitter is taught to recognise it.
    m_broadcastSplitter.addText(kHoldText);
}

std::unique_ptr<Node> PointBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<PointBootNode>();
    if (!onlyKnownOptions(options, {"id", "reply", "reply_ext", "version", "region", "erase_ms", "restart_ms",
                                    "program_us", "start"},
                          "point-boot", error))
        return nullptr;
    std::uint32_t replyId = 0;
    std::uint32_t replyExtended = 0;
    bool inRange = false;
    // reply defaults to the id just read, so id comes first; id=0x70 alone replies on 0x70.
    if (!optionNumber(options, "id", 0x65, &node->m_id, error) ||
        !optionNumber(options, "reply", node->m_id, &replyId, error) ||
        !optionNumber(options, "reply_ext", 0, &replyExtended, error) ||
        !optionNumber(options, "version", 251400, &node->m_version, error) ||
        !node->readRegionAndTimes(options, 262144, 200, 100, &inRange, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error))
        return nullptr;
    // The own id must be a standard identifier, since frameReceived drops extended frames; only
    // the reply may be extended.
    if (node->m_id > kLargestStandardId || replyId > kLargestExtendedId || !inRange) {
        *error = "point-boot node: id, reply, region, erase_ms or restart_ms out of range";
        return nullptr;
    }
    if (!node->readStart(options, false, error))
        return nullptr;
    node->m_replyIds = {replyId};
    node->m_replyExtended = replyExtended != 0;
    return node;
}

void PointBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    const bool broadcast = frame.id == kBroadcastId;
    // Extended frames are refused on both lines, whatever reply_ext says.
    if ((!broadcast && frame.id != m_id) || (frame.type & (FrameRemote | FrameError | FrameStatus | FrameExtended)))
        return;
    ++m_received;
    settle(bus.nowMicros());
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    // m_line changes with every frame, so the steps allowed depend on the identifier the frame
    // came on.
    m_line = broadcast ? &kBroadcastLine : &kOwnLine;
    hear(frame, broadcast ? m_broadcastSplitter : m_splitter, bus);
}

void PointBootNode::restarted(std::uint64_t now)
{
    (void)now;
    // Broadcast text that was only partly heard is dropped on each restart.
    m_broadcastSplitter.clear();
}

void PointBootNode::reboot(Bus &bus)
{
    (void)bus;
    // The broadcast reboot reaches a boot-loader whether the hold text did or not.
    if (m_mode == Mode::BootLoader)
        leaveBootLoader();
}

} // namespace PcanSim
