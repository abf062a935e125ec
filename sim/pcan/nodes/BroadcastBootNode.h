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
// Queries: mode (app, restarting, boot), units (the host's messages in order,
// repeats as name*count, program packets as program@<address>), packets
// (programmed), bad (messages with a wrong CRC), crc (of the region, hex),
// written (bytes programmed), reboots, replies (frames sent), received
// (frames heard).

#include "sim/pcan/PcanSimNode.h"
#include "sim/pcan/nodes/BootWire.h"

#include <string>
#include <utility>
#include <vector>

namespace PcanSim {

class BroadcastBootNode : public Node
{
public:
    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;
    std::string query(const std::string &key) const override;
    bool command(const std::string &text) override;

private:
    enum class Mode { Application, Restarting, BootLoader };

    void handle(const BootWire::HostMessage &message, Bus &bus);
    void handleBootLoader(const BootWire::HostMessage &message, Bus &bus);
    void program(const BootWire::HostMessage &message, Bus &bus);
    void reply(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload, std::uint64_t delayMicros);
    void note(const std::string &unit);

    // Options.
    std::uint32_t m_listenId = 0x64;
    std::vector<std::uint32_t> m_replyIds{0xC8};
    bool m_replyExtended = false;
    bool m_pad = false;
    std::uint32_t m_version = 251400;
    std::uint32_t m_eraseMicros = 200000;
    std::uint32_t m_restartMicros = 300000;
    std::uint32_t m_programMicros = 0;
    BootWire::Bytes m_key;

    // State.
    Mode m_mode = Mode::Application;
    std::uint64_t m_restartEndsMicros = 0;
    bool m_handshaken = false;
    bool m_erased = false;
    BootWire::Bytes m_flash;
    BootWire::RegionCrc m_regionCrc;
    BootWire::HostSplitter m_splitter;
    std::size_t m_nextReplyId = 0;

    // Faults.
    bool m_silent = false;
    bool m_wrongCrc = false;
    std::uint32_t m_eraseResult = BootWire::kResultOk;
    BootWire::AddressFault m_refuse;
    BootWire::AddressFault m_drop;
    long m_silentAfterPackets = -1;

    // What happened.
    BootWire::UnitLog m_units;
    int m_received = 0;
    int m_packets = 0;
    int m_bad = 0;
    int m_reboots = 0;
    int m_replies = 0;
    std::uint32_t m_written = 0;
};

} // namespace PcanSim
