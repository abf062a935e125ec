#pragma once
// An F460-series CAN node with the broadcast boot-loader: the application
// answers the version query and restarts into its boot-loader on the
// enter command; the boot-loader takes the handshake text, answers GetSync,
// erases, deciphers 1024-byte packets into its own flash region, answers the
// CRC query with the CRC-32 (from 0) of that region as it now holds it, and
// restarts into the application on the reboot command. Host messages come as
// the data of frames with the listen identifier (0xFF padding skipped);
// replies go out as AA 55 frames cut into frames of at most 8 bytes.
//
// Setup line: node broadcast-boot bus=can0 bitrate=500K [option=value ...]
//   listen=0x64        identifier the host's messages come with
//   reply=0xC8         reply identifier; several as 0x64/0xC8 take turns per frame
//   reply_ext=0        1: replies with extended identifiers
//   pad=0              1: reply frames padded to 8 bytes with 0xFF
//   version=251400     version number the application reports
//   region=245760      size of the flash region the CRC covers
//   erase_ms=200       erase time before the erase is answered
//   restart_ms=300     time from the enter command until the boot-loader listens
//   program_us=0       time to program one packet before it is answered
//   start=app          app or boot: what runs when the node is placed
//   key=<64 hex>       the firmware key it deciphers packets with; default
//                      the key in VELMARIX_FIRMWARE_KEY
//
// Commands (fault switches):
//   silent 1|0                 answer nothing (messages are still logged)
//   wrong_crc 1|0              the CRC reply is off by a constant
//   erase_result <n>           answer the erase with result n instead of 16
//   refuse <address> <count>   answer the next count packets of that address
//                              with result 17 instead of programming them
//   drop <address> <count>     answer the next count packets of that address not at all
//   silent_after <packets>     fall silent after that many programmed packets (-1: never)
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
// (programmed), bad (messages with a wrong CRC), crc (of the region, hex),
// written (bytes programmed), reboots, replies (frames sent), received
// (frames heard).

#include "sim/pcan/nodes/BootNode.h"

#include <string>

namespace PcanSim {

class BroadcastBootNode : public BootNode
{
public:
    BroadcastBootNode();

    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;

private:
    bool packetData(const BootWire::HostMessage &message, BootWire::Bytes *data) const override;

    std::uint32_t m_listenId = 0x64;
    BootWire::Bytes m_key;
};

} // namespace PcanSim
