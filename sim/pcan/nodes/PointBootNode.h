#pragma once
// A CAN node with the point-to-point boot-loader, which several such nodes
// share a bus with: the application answers the version query and restarts
// into its boot-loader on the enter command; the boot-loader, once the hold
// text has reached it, answers GetSync, erases, stores 64-byte packets as they
// come into its flash region, answers the CRC query with the CRC-32 (from 0)
// of the bytes written from address 0 up to the highest one written, and
// restarts into the application on the reboot command. Commands, packets and
// replies travel on the node's own identifier; the enter command, the hold
// text and the reboot command are broadcast on 0x64. Host messages come as
// frames of at most 8 data bytes (0xFF padding skipped); replies go out as AA
// 55 frames cut into frames of at most 8 bytes.
//
// Setup line: node point-boot bus=can0 bitrate=500K [option=value ...]
//   id=0x65            the node's own identifier
//   reply=<id>         identifier of its replies (default: its own)
//   reply_ext=0        1: replies with extended identifiers
//   version=251400     version number the application reports
//   region=262144      size of the flash region
//   erase_ms=200       erase time before the erase is answered
//   restart_ms=100     time from the enter command until the boot-loader listens
//   program_us=0       time to program one packet before it is answered
//   start=app          app or boot: what runs when the node is placed
//
// Commands (fault switches):
//   silent 1|0                 answer nothing (messages are still logged)
//   crc_silent 1|0             leave the CRC query unanswered
//   wrong_crc 1|0              the CRC reply is off by a constant
//   erase_result <n>           answer the erase with result n instead of 16
//   refuse <address> <count>   answer the next count packets of that address
//                              with result 17 instead of programming them
//   drop <address> <count>     answer the next count packets of that address not at all
//
// And every boot-loader family's line faults and record (BootNode.h):
//   late <kind> <n|every> <ms>, twice <kind> <n|every> <gap ms>,
//   split <kind> <n|every> <gap ms>, lose <kind> <n|every>,
//   lose_answer <kind> <n|every>, ignore <kind> <count>
//   with kind sync, erase, crc or program; sync_delay <ms> holds back every
//   GetSync's answer; the query "requests" gives the record of each request.
//
// Queries: mode (app, restarting, boot), units (the host's messages in order,
// repeats as name*count, program packets as program@<address>), packets
// (programmed), bad (messages with a wrong CRC), crc (hex), written (bytes up
// to the highest written), held (hold texts heard), reboots, received
// (frames heard).

#include "sim/pcan/nodes/BootNode.h"

#include <string>

namespace PcanSim {

class PointBootNode : public BootNode
{
public:
    static constexpr std::uint32_t kBroadcastId = 0x64;

    PointBootNode();

    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;

private:
    void restarted(std::uint64_t now) override;
    void reboot(Bus &bus) override;

    std::uint32_t m_id = 0x65;
    BootWire::HostSplitter m_broadcastSplitter; // the node's own line uses the shared splitter
};

} // namespace PcanSim
