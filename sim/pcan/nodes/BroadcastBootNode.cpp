/*
 * Builds the broadcast boot-loader node from its setup options and passes the frames it hears to
 * BootNode's shared handling. create reads every option into fields of the node and returns null
 * with *error set at the first bad one. frameReceived keeps only data frames on the listen
 * identifier, brings the node's timed state up to the bus time with settle, drops frames while
 * restarting, and hands the rest to hear with the shared splitter. packetData overrides how a
 * program packet's data becomes the bytes to store, by deciphering it with the node's key.
 */
#include "sim/pcan/nodes/BroadcastBootNode.h"

#include <sstream>
#include <vector>

namespace PcanSim {

using namespace BootWire;

namespace {

constexpr std::size_t kVersionPayloadSize = 12; // version, info word, board number, reserved

// Parses a '/'-separated list such as "0x64/0xC8" into {0x64, 0xC8}. Any part that parseNumber
// rejects or that exceeds kLargestExtendedId fails the whole list, and *ids is written only on
// success.
bool parseIdList(const std::string &text, std::vector<std::uint32_t> *ids)
{
    std::vector<std::uint32_t> result;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) {
        std::uint32_t id = 0;
        if (!parseNumber(part, &id) || id > kLargestExtendedId)
            return false;
        result.push_back(id);
    }
    // Empty text gives getline no parts at all, so it ends up here and is rejected.
    if (result.empty())
        return false;
    *ids = result;
    return true;
}

} // namespace

// Hands BootNode the fault switches and counters this family offers: erase result, refuse and
// silent-after, and the bad, reboot, reply and received counts.
BroadcastBootNode::BroadcastBootNode()
    : BootNode(SwitchEraseResult | SwitchRefuse | SwitchSilentAfter,
               CountBad | CountReboots | CountReplies | CountReceived)
{
    m_versionPayloadSize = kVersionPayloadSize;
    m_openingText = kHandshakeText;
    m_crcCoversRegion = true;
}

std::unique_ptr<Node> BroadcastBootNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<BroadcastBootNode>();
    // Any option name outside this list fails creation with an error naming the node kind.
    if (!onlyKnownOptions(options, {"listen", "reply", "reply_ext", "pad", "version", "region", "erase_ms",
                                    "restart_ms", "program_us", "start", "key"},
                          "broadcast-boot", error))
        return nullptr;
    std::uint32_t replyExtended = 0;
    std::uint32_t pad = 0;
    bool inRange = false;
    // Each absent option keeps the default passed here: listen 0x64, version 251400, region 245760
    // with erase 200 ms and restart 300 ms. The chain stops at the first reader that returns
    // false.
    if (!optionNumber(options, "listen", 0x64, &node->m_listenId, error) ||
        !optionNumber(options, "reply_ext", 0, &replyExtended, error) ||
        !optionNumber(options, "pad", 0, &pad, error) ||
        !optionNumber(options, "version", 251400, &node->m_version, error) ||
        !node->readRegionAndTimes(options, 245760, 200, 300, &inRange, error) ||
        !optionNumber(options, "program_us", 0, &node->m_programMicros, error))
        return nullptr;
    // reply is optional; only when present does its parsed list replace m_replyIds.
    if (const auto it = options.find("reply"); it != options.end() && !parseIdList(it->second, &node->m_replyIds)) {
        *error = "option reply is not an identifier list: " + it->second;
        return nullptr;
    }
    // readRegionAndTimes reports its range check through inRange, separately from parse failures,
    // so the range is tested here.
    if (!inRange) {
        *error = "broadcast-boot node: region, erase_ms or restart_ms out of range";
        return nullptr;
    }
    // The key option goes into m_key, which packetData deciphers with.
    if (!node->readStart(options, false, error) || !optionKey(options, &node->m_key, error))
        return nullptr;
    // Any nonzero value of reply_ext or pad counts as on.
    node->m_replyExtended = replyExtended != 0;
    node->m_pad = pad != 0;
    return node;
}

void BroadcastBootNode::frameReceived(const Frame &frame, Bus &bus)
{
    // Remote, error and status frames are ignored even on the listen identifier, and they are not
    // counted as received.
    if (frame.id != m_listenId || (frame.type & (FrameRemote | FrameError | FrameStatus)))
        return;
    ++m_received;
    // settle runs with the bus time before the mode is checked, so the check sees the node's state
    // as of now.
    settle(bus.nowMicros());
    if (m_mode == Mode::Restarting)
        return; // nobody listens while the node restarts
    hear(frame, m_splitter, bus);
}

bool BroadcastBootNode::packetData(const HostMessage &message, Bytes *data) const
{
    // Data it cannot decipher (no key, not whole 16-byte blocks) is refused.
    return message.dataLength <= kProgramDataSize &&
           decipher(firmwareKeyOr(m_key), message.data(), message.dataLength, data);
}

} // namespace PcanSim
