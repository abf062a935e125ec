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
// Queries: mode (app, restarting, boot), units (the host's messages in order,
// repeats as name*count, program packets as program@<address>), packets
// (programmed), bad (messages with a wrong CRC), crc (of the region, hex),
// written (highest byte programmed + 1), reboots, replies (frames sent),
// received (frames heard), announcements, formats (the host frame forms
// heard: classic, fd, fd+brs, joined by '/').

#include "sim/pcan/PcanSimNode.h"
#include "sim/pcan/nodes/BootWire.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace PcanSim {

class GdBootNode : public Node
{
public:
    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;
    void idle(Bus &bus) override;
    bool upsets(const Frame &frame, std::uint32_t nominalRate, std::uint32_t dataRate) const override;
    std::string query(const std::string &key) const override;
    bool command(const std::string &text) override;

private:
    enum class Mode { Application, Restarting, BootLoader };

    struct Fault
    {
        std::uint32_t address = 0;
        long remaining = 0; // -1: every time
        bool due(std::uint32_t at) const { return remaining != 0 && at == address; }
        bool take()
        {
            if (remaining == 0)
                return false;
            if (remaining > 0)
                --remaining;
            return true;
        }
    };

    bool listensTo(const Frame &frame) const;
    std::uint32_t replyId() const;
    void enterBootLoaderIfRestarted(std::uint64_t now);
    void handle(const BootWire::HostMessage &message, Bus &bus);
    void program(const BootWire::HostMessage &message, Bus &bus);
    void reply(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload, std::uint64_t delayMicros);
    void send(Bus &bus, const BootWire::Bytes &bytes, std::uint64_t delayMicros);
    void announce(Bus &bus, std::uint64_t delayMicros);
    void note(const std::string &unit);

    // Options.
    std::uint32_t m_listenId = 0x64;
    std::uint32_t m_nodeId = 0;
    std::uint32_t m_replyId = 0xC8;
    bool m_extended = true;
    bool m_replyExtended = true;
    std::uint32_t m_eraseMicros = 100000;
    std::uint32_t m_restartMicros = 200000;
    std::uint32_t m_programMicros = 0;
    std::uint32_t m_announceMicros = 500000;
    std::uint32_t m_maxDataRate = 0;
    BootWire::Bytes m_key;

    // State.
    Mode m_mode = Mode::Application;
    std::uint64_t m_restartEndsMicros = 0;
    bool m_synchronised = false;
    std::uint64_t m_nextAnnounceMicros = 0;
    bool m_erased = false;
    BootWire::Bytes m_flash;
    BootWire::RegionCrc m_regionCrc;
    BootWire::HostSplitter m_splitter;
    std::uint8_t m_replyForm = FrameStandard; // FrameFd and FrameBitRateSwitch of the host's last frame

    // Faults.
    bool m_silent = false;
    bool m_wrongCrc = false;
    long m_syncsToIgnore = 0;
    std::uint32_t m_eraseResult = BootWire::kResultOk;
    long m_eraseResultCount = -1;
    long m_eraseDrops = 0;
    long m_crcDrops = 0;
    Fault m_refuse;
    Fault m_drop;
    long m_silentAfterPackets = -1;

    // What happened.
    BootWire::UnitLog m_units;
    std::set<std::string> m_formats;
    int m_received = 0;
    int m_packets = 0;
    int m_bad = 0;
    int m_reboots = 0;
    int m_replies = 0;
    int m_announcements = 0;
    std::uint32_t m_written = 0;
};

} // namespace PcanSim
