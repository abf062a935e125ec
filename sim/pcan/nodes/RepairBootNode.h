#pragma once
// An HC32-based CAN node whose boot-loader can be rewritten and its shipping
// firmware restored, in the two stages the repair runs:
//   application (at the rate it was placed at) --enter command on 0x64-->
//   boot-loader (at boot_rate), broadcasting "HC32_UPL" on 0x64 until the
//   match text comes --program, CRC, restart--> repaired boot-loader (at
//   500K) sending its running indicator 55 x 8 on the reply identifier
//   --restore trigger--> restore confirmation, boot-loader again (at
//   boot_rate, broadcasting) --program, CRC, restart--> application.
// The boot-loader answers on the reply identifier: GetSync, the erase, each
// 64-byte packet (stored as it comes) and the CRC query, whose answer is the
// CRC-32 (from 0) of the bytes written from address 0 to the highest one
// written. Host messages come on 0x64 as frames of 8 bytes padded with 0xFF.
//
// Setup line: node repair-boot bus=can0 bitrate=500K [option=value ...]
//   reply=0xC8          reply identifier (also of the indicator and confirmation)
//   boot_rate=500000    bit rate of the boot-loader, in bit/s
//   region=262144       size of the flash region
//   erase_ms=100        erase time before the erase is answered
//   restart_ms=100      time from a restart until the next program runs
//   announce_ms=50      period of the broadcast and of the running indicator
//   start=app           app, boot or indicator: what runs when the node is placed
//
// Commands (fault switches):
//   silent 1|0          answer no command or packet
//   no_announce 1|0     the boot-loader does not broadcast
//   no_indicator 1|0    the repaired boot-loader sends no running indicator
//   no_confirm 1|0      the restore trigger is not confirmed
//   crc_silent 1|0      the CRC query is not answered
//   wrong_crc 1|0       the CRC reply is off by a constant
//   short_replies 1|0   results, CRCs and acknowledgements carry 4 payload bytes
//   erase_result <n>    the erase is answered with result n
//   drop <address> <n>  the next n packets of that address are not answered
//
// And every boot-loader family's line faults and record (BootNode.h):
//   late <kind> <n|every> <ms>, twice <kind> <n|every> <gap ms>,
//   split <kind> <n|every> <gap ms>, lose <kind> <n|every>,
//   lose_answer <kind> <n|every>, ignore <kind> <count>
//   with kind sync, erase, crc or program; sync_delay <ms> holds back every
//   GetSync's answer; the query "requests" gives the record of each request.
//
// Queries: mode (app, boot, indicator, or restarting:<the next of these>), units (the host's
// messages in order), packets, crc (hex), written, images (size:crc of each
// image written before a restart, comma separated), announces, indicators.

#include "sim/pcan/nodes/BootNode.h"

#include <string>
#include <vector>

namespace PcanSim {

class RepairBootNode : public BootNode
{
public:
    RepairBootNode();

    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;
    void idle(Bus &bus) override;
    std::uint32_t nominalRate(std::uint32_t placedRate) const override;
    std::string query(const std::string &key) const override;

private:
    void restarted(std::uint64_t now) override;
    void reboot(Bus &bus) override;
    std::uint64_t sendAnswer(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload,
                             std::uint64_t delayMicros) override;
    bool ownCommand(const std::string &name, const std::string &first, const std::string &second) override;
    void sendRaw(Bus &bus, const BootWire::Bytes &data);

    // Options.
    std::uint32_t m_bootRate = 500000;
    std::uint32_t m_announceMicros = 50000;

    // State.
    std::uint64_t m_nextAnnounceMicros = 0;
    bool m_restoring = false; // the boot-loader runs for the restore

    // Faults.
    bool m_noAnnounce = false;
    bool m_noIndicator = false;
    bool m_noConfirm = false;
    bool m_shortReplies = false;

    // What happened.
    std::vector<std::string> m_images;
    int m_announces = 0;
    int m_indicators = 0;
};

} // namespace PcanSim
