#pragma once
// What the CAN boot-loader nodes have in common. The application restarts
// into its boot-loader on the enter command and may answer the version
// query; the boot-loader listens once the opening text of its family has
// reached it (where the family has one), answers GetSync, erases its flash
// region, programs packets into it, answers the CRC query, and leaves on the
// reboot command. The fault switches most families share, the log of what
// the node heard and the counts a test reads are here too. Each family
// keeps its own lines and identifiers, reply form, packet format, timing
// and extra faults, and says which commands each of its lines carries.
//
// The line between host and node can hold back, repeat or lose a chosen
// request or its answer (the requests are GetSync, the erase, the CRC query
// and program packets: what awaits an answer), in every family:
//   late <kind> <n|every> <ms>       the answer to the n-th (or every) request
//                                    of the kind comes ms later than it would
//   twice <kind> <n|every> <gap ms>  it is answered twice, gap ms apart
//   split <kind> <n|every> <gap ms>  the answer's frames after the first
//                                    come gap ms after it
//   lose <kind> <n|every>            the request never reaches the node
//   lose_answer <kind> <n|every>     the node does it; its answer never comes
//   ignore <kind> <count>            the next count requests of the kind the
//                                    boot-loader would answer are neither done
//                                    nor answered (a node still starting)
// with kind sync, erase, crc or program; n counts the requests of the kind
// the node heard (a lost one included) from its placing, 1 the first.
// The query "requests" gives the node's record of them, one line each in
// the order they came: "<unit>#<n> at=<µs> <fate>", unit as in "units",
// at when the request's last frame left the bus (stand-in clock), fate one
// of "answered=<µs>:<what>[,<µs>:<what>...]" (when each answer's last frame
// left the bus, and what it said: the result of a reply 100, "ack", "crc"),
// "unanswered" (heard, no answer sent: not listening, silent, a family's own
// fault), "lost", "ignored" or "answer-lost".

#include "sim/pcan/PcanSimNode.h"
#include "sim/pcan/nodes/BootWire.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PcanSim {

class BootNode : public Node
{
public:
    // The steps the host's command words ask for.
    enum Step : unsigned {
        StepEnter = 1u << 0,   // 35003: the application restarts into the boot-loader
        StepVersion = 1u << 1, // 1: the application answers its version
        StepSync = 1u << 2,    // 33: GetSync
        StepErase = 1u << 3,   // 35
        StepCrc = 1u << 4,     // 41: the CRC of what was programmed
        StepReboot = 1u << 5,  // 48: the boot-loader leaves
        AllSteps = (1u << 6) - 1,
    };

    // What the host's messages on one line may ask of the node.
    struct Line
    {
        unsigned steps = AllSteps; // the commands it carries; others are noted as <other><number>
        bool packets = true;       // program packets are programmed
        const char *other = "command";
    };

    // mode (app, restarting, boot, indicator), units (the host's messages in
    // order, repeats as name*count, program packets as program@<address>),
    // requests (the record of the requests, above), packets (programmed),
    // crc (hex), written (highest byte programmed + 1), and the counts the
    // family publishes.
    std::string query(const std::string &key) const override;
    // The shared fault switches the family takes, after its own commands.
    bool command(const std::string &text) override;

protected:
    static constexpr std::uint32_t kWrongCrcOffset = 0x1021;
    static constexpr std::uint32_t kLargestRegion = 16u * 1024u * 1024u;
    static constexpr std::uint32_t kLongestTimeMs = 60000;

    enum class Mode { Application, Restarting, BootLoader, Indicator };

    // Fault switches of the shared set that a family takes.
    enum Switch : unsigned {
        SwitchCrcSilent = 1u << 0,   // crc_silent 1|0: the CRC query is not answered
        SwitchEraseResult = 1u << 1, // erase_result <n>: the erase is answered with result n
        SwitchRefuse = 1u << 2,      // refuse <address> <count>: answered with result 17
        SwitchSilentAfter = 1u << 3, // silent_after <packets>: silent after that many (-1: never)
    };
    // silent 1|0, wrong_crc 1|0 and drop <address> <count> every family takes.

    // Counts a family publishes besides the five every one has.
    enum Count : unsigned {
        CountBad = 1u << 0,      // bad: messages with a wrong CRC
        CountReboots = 1u << 1,  // reboots
        CountReplies = 1u << 2,  // replies: frames sent
        CountReceived = 1u << 3, // received: frames heard
        CountHeld = 1u << 4,     // held: opening texts heard by the boot-loader
    };

    BootNode(unsigned switches, unsigned counts);

    // Set-up: the region and the erase and restart times (ms) with the
    // family's defaults; false with *error when one is not a number, and
    // *inRange false when one is out of bounds (the caller names the fault).
    bool readRegionAndTimes(const NodeOptions &options, std::uint32_t region, std::uint32_t eraseMs,
                            std::uint32_t restartMs, bool *inRange, std::string *error);
    // The "start" option: app or boot (or indicator, for a family that has one).
    bool readStart(const NodeOptions &options, bool withIndicator, std::string *error);

    // The restart into next, done restartMicros after now.
    void restartInto(Mode next, std::uint64_t now);
    // Ends a restart whose time is over; the node then runs what it restarted into.
    void settle(std::uint64_t now);
    // Feeds the frame's data to the splitter and handles the messages it completes.
    void hear(const Frame &frame, BootWire::HostSplitter &splitter, Bus &bus);
    void handle(const BootWire::HostMessage &message, Bus &bus);
    bool listening() const;

    // Steps a family may do its own way.
    virtual void restarted(std::uint64_t now) { (void)now; }
    virtual void enterBootLoader(Bus &bus);
    virtual void sync(Bus &bus);
    virtual void erase(Bus &bus);
    virtual void crcQuery(Bus &bus);
    virtual void reboot(Bus &bus);
    // The bytes a packet puts into flash; false when the boot-loader refuses them.
    virtual bool packetData(const BootWire::HostMessage &message, BootWire::Bytes *data) const;
    // Answers the message being handled, as the line lets it through, and
    // notes the answer in the record of its request.
    void reply(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload, std::uint64_t delayMicros);
    // Sends an answer in the family's form; when its last frame leaves the
    // bus (µs), 0 when nothing went out.
    virtual std::uint64_t sendAnswer(Bus &bus, std::uint16_t command, const BootWire::Bytes &payload,
                                     std::uint64_t delayMicros);
    // The family's own commands, tried before the shared switches.
    virtual bool ownCommand(const std::string &name, const std::string &first, const std::string &second);

    void program(const BootWire::HostMessage &message, Bus &bus);
    // The application starts again (a reboot the boot-loader takes).
    void leaveBootLoader();
    void eraseRegion();
    std::uint32_t flashCrc() const;
    std::string modeName(Mode mode) const;

    // The line holds an answer's frames after the first back this long
    // (µs; a family's own sending keeps it too).
    std::uint64_t m_answerSplitMicros = 0;

    // Options.
    std::vector<std::uint32_t> m_replyIds{0xC8}; // several take turns per frame
    bool m_replyExtended = false;
    bool m_pad = false; // reply frames padded to 8 bytes with 0xFF
    std::uint32_t m_version = 251400;
    std::size_t m_versionPayloadSize = 0;
    std::uint32_t m_eraseMicros = 0;
    std::uint32_t m_restartMicros = 0;
    std::uint32_t m_programMicros = 0;
    std::string m_openingText;             // empty: the boot-loader listens at once
    std::string m_openingUnit = "handshake"; // how the log names it
    const char *m_rebootUnit = "reboot";     // how the log names the reboot command
    bool m_crcCoversRegion = false;        // else the bytes up to the highest written
    const Line *m_line;                    // the line the message being handled came on (at first one that carries every step)

    // State.
    Mode m_mode = Mode::Application;
    Mode m_afterRestart = Mode::BootLoader;
    std::uint64_t m_restartEndsMicros = 0;
    bool m_opened = false; // the opening text reached the boot-loader
    bool m_erased = false;
    BootWire::Bytes m_flash;
    std::uint32_t m_written = 0;
    BootWire::RegionCrc m_regionCrc;
    BootWire::HostSplitter m_splitter;
    std::size_t m_nextReplyId = 0;

    // Faults.
    bool m_silent = false;
    bool m_wrongCrc = false;
    bool m_crcSilent = false;
    std::uint32_t m_eraseResult = BootWire::kResultOk;
    std::uint64_t m_syncMicros = 0; // sync_delay <ms>: each sync answered that much later
    BootWire::AddressFault m_refuse;
    BootWire::AddressFault m_drop;
    long m_silentAfterPackets = -1;

    // What the node heard: frames, messages with a wrong CRC, opening texts
    // that reached the boot-loader, and the log of the host's messages.
    int m_received = 0;
    int m_bad = 0;
    int m_opens = 0;
    BootWire::UnitLog m_units;
    // What it did: packets programmed, reboots, reply frames sent.
    int m_packets = 0;
    int m_reboots = 0;
    int m_replies = 0;

private:
    // The requests the line follows.
    enum Kind { KindSync, KindErase, KindCrc, KindProgram, KindCount };
    struct Request
    {
        enum Fate { Taken, Lost, Ignored, AnswerLost };
        std::string unit;
        int number = 0;
        std::uint64_t atMicros = 0;
        Fate fate = Taken;
        std::vector<std::pair<std::uint64_t, std::string>> answers; // when, what
    };
    // A fault of the line on the requests of one kind.
    struct LineFault
    {
        enum What { Late, Twice, Split, Lose, LoseAnswer, Ignore };
        What what = Late;
        int kind = KindSync;
        int number = 0; // the n-th request, 0 every one; Ignore: how many more
        std::uint64_t micros = 0;
    };

    // The kind of request a message is on the line it came on; -1 for none.
    int requestKind(const BootWire::HostMessage &message) const;
    bool lineFault(LineFault::What what, int kind, int number, std::uint64_t *micros = nullptr) const;
    bool lineCommand(const std::string &text);
    // Does what the request of that kind just recorded asks (action), its
    // answer going through the line's faults.
    void answerRequest(int kind, const std::function<void()> &action);
    std::string requestsText() const;

    const unsigned m_switches;
    const unsigned m_counts;
    std::vector<Request> m_requests;
    int m_requestCounts[KindCount] = {};
    std::vector<LineFault> m_lineFaults;
    // The request being answered (an index of m_requests, -1: none) and the
    // line's faults on its answer.
    std::ptrdiff_t m_answering = -1;
    std::uint64_t m_answerLateMicros = 0;
    bool m_answerTwice = false;
    std::uint64_t m_answerAgainMicros = 0; // after the first answer
    bool m_answerLost = false;
};

} // namespace PcanSim
