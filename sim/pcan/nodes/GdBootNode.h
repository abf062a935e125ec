#pragma once
// A GD-series CAN node with its boot-loader, over classic CAN or CAN FD. The
// application restarts into the boot-loader on the enter command (35003);
// the boot-loader announces itself with the text "GD32_UPLOADER" until it
// is first synchronised, answers GetSync, erases, deciphers 64-byte program
// packets (81 bytes: 55 AA 27 00, 71, 64 data bytes, address, data length,
// flag, CRC) into its 102400-byte region (whole 16-byte blocks deciphered,
// a tail of 4, 8 or 12 bytes kept as sent), answers the CRC query with the
// CRC-32 (from 0) of the region, and on the restore-and-reboot command (48)
// starts the application again. The host's messages come in frames of any
// length on the listen identifier (or listen + node_id); replies are AA 55
// frames cut into frames of at most 8 bytes, in the form of the host frame
// that completed the message (classic, CAN FD, CAN FD with bit-rate switch).
//
// Setup line: node gd-boot bus=can0 bitrate=500K [data=2M] [option=value ...]
//   listen=0x64        identifier of the host's messages
//   node_id=0          above 0: also listens on listen + node_id and replies on it
//   reply=0xC8         reply identifier while node_id is 0
//   ext=1              the host's frames carry extended identifiers (0: standard)
//   reply_ext=<ext>    the replies' identifier width
//   region=102400      bytes the CRC covers
//   erase_ms=100       erase time before the erase is answered
//   restart_ms=200     time from the enter command until the boot-loader runs
//   program_us=0       time to program one packet before it is answered
//   announce_ms=500    the boot-loader repeats its announcement this often
//                      until first synchronised (0: once, when it starts)
//   max_data=0         fastest data phase it can sample (0: any); a host frame
//                      switching to a faster data rate is upset and its
//                      sender goes bus-off
//   start=app          app or boot: what runs when the node is placed
//   key=<64 hex>       firmware key; default the one in VELMARIX_FIRMWARE_KEY
//
// Commands (fault switches):
//   silent 1|0                 answer nothing
//   sync_after <n>             leave the next n GetSync commands unanswered
//   erase_result <n> [count]   answer the next count erases (default every
//                              one) with result n instead of 16
//   erase_drop <count>         answer the next count erases not at all
//   refuse <address> <count>   answer the next count packets of that address
//                              with result 17 instead of programming them
//   drop <address> <count>     answer the next count packets of that address not at all
//   crc_drop <count>           answer the next count CRC queries not at all
//   wrong_crc 1|0              the CRC reply is off by a constant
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
// written (highest byte programmed + 1), reboots, replies (frames sent),
// received (frames heard), announcements, formats (the host frame forms
// heard: classic, fd, fd+brs, joined by '/').

#include "sim/pcan/nodes/BootNode.h"

#include <set>
#include <string>

namespace PcanSim {

class GdBootNode : public BootNode
{
public:
    GdBootNode();

    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;
    void idle(Bus &bus) override;
    bool upsets(const Frame &frame, std::uint32_t nominalRate, std::uint32_t dataRate) const override;
    std::string query(const std::string &key) const override;

private:
    bool listensTo(const Frame &frame) const;
    std::uint32_t replyId() const;
    void restarted(std::uint64_t now) override;
    void enterBootLoader(Bus &bus) override;
    void sync(Bus &bus) override;
    void erase(Bus &bus) override;
    void crcQuery(Bus &bus) override;
    bool packetData(const BootWire::HostMessage &message, BootWire::Bytes *data) const override;
    std::uint64_t sendAnswer(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload,
                             std::uint64_t delayMicros) override;
    bool ownCommand(const std::string &name, const std::string &first, const std::string &second) override;
    // When the last frame left the bus; 0 when nothing went out.
    std::uint64_t send(Bus &bus, const BootWire::Bytes &bytes, std::uint64_t delayMicros);
    void announce(Bus &bus, std::uint64_t delayMicros);

    // Options.
    std::uint32_t m_listenId = 0x64;
    std::uint32_t m_nodeId = 0;
    std::uint32_t m_replyId = 0xC8;
    bool m_extended = true;
    std::uint32_t m_announceMicros = 500000;
    std::uint32_t m_maxDataRate = 0;
    BootWire::Bytes m_key;

    // State.
    bool m_synchronised = false;
    std::uint64_t m_nextAnnounceMicros = 0;
    std::uint8_t m_replyForm = FrameStandard; // FrameFd and FrameBitRateSwitch of the host's last frame

    // Faults.
    long m_syncsToIgnore = 0;
    long m_eraseResultCount = -1; // the erases answered with m_eraseResult (-1: every one)
    long m_eraseDrops = 0;
    long m_crcDrops = 0;

    // What happened.
    std::set<std::string> m_formats;
    int m_announcements = 0;
};

} // namespace PcanSim
