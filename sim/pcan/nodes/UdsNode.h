#pragma once
// A diagnosed CAN node that answers UDS over ISO-TP, as the node's firmware
// does (which differs from the ISO standards in places): the trouble-code
// count comes in byte 2 of 59 01 with no availability mask before it, the
// supported-code records of 59 0A start at byte 2, consecutive frames are
// numbered 1..15 and then 1 again, and in CAN FD mode it answers with 29-bit
// (extended) CAN FD frames of 8 bytes whatever its identifier.
//
// Options: request=0x76B (the identifier it listens to), response=0x712 (the
// one it answers under).
//
// Identity: F001 app version, F002 boot-loader version, F009 12-byte serial,
// F00B hardware version, F00C 16-byte product serial, F00D CPU load (float),
// F00E system clock. Configuration F003..F008, F00A (32-bit values), F150
// saves to flash. F149 II reads and writes the float parameters 0..126.
// F151 TT OH OL NN reads 1..4 bytes of structure TT (0 test, 1 calibration,
// 1024 bytes each). 19 01/02/0A trouble codes, 31 01/03 routine 0x0001
// (hardware self-test). Writes and the routine need the extended session.
//
// Commands (tests' fault switches and fixture data):
//   "silent 1|0"                  no answer at all
//   "nrc <sid> <code>" / "nrc off" answer service <sid> with 7F <sid> <code>
//   "pending <sid> [<byte>]" / "pending off" 7F <sid> 78 first, the real answer 20 ms later
//                                 (with <byte>: only to requests whose second byte it is)
//   "delay_ms <n>"                answers (and flow controls) n ms late
//   "malformed <kind>"            wrongdid | wrongindex | wrongslice | wrongwrite | wrongsession |
//                                 wrongsub | short | off; a positive answer of the right service that
//                                 repeats something else than the request: wrongdid a read's DID + 1,
//                                 wrongindex F149's index + 1, wrongslice F151's offset + 1,
//                                 wrongwrite a write's DID + 1 (the value is written), wrongsession
//                                 the next session (1->2->3->1; the asked one is entered), wrongsub
//                                 19 01 answered as 19 0A, any other 19 as 19 01; short cuts a read's
//                                 or a write's answer to 2 bytes
//   "fc overflow|wait <n>|normal" flow control the node gives a first frame
//   "unframed 1|0"                F151 answers as the older firmware: raw bytes, no ISO-TP
//   "seqskip 1|0"                 the 2nd consecutive frame is numbered one too far
//   "foreign 1|0"                 a frame under response+1 goes out before each answer
//   "param <index> <float>"       sets a parameter
//   "config <did hex> <value>"    sets a configuration value
//   "struct <type> <offset> <hex bytes>" sets structure bytes
//   "selftest <accel 0|1> <gyro 0|1>"
//   "dtcs <n>"                    n trouble codes 0x100000.. (status 08, 09 by turns)
//   "on <prefix> <n|*> <what>"    what the node does with the n-th request (from 1, counted
//                                 since the rule was set; * every one) whose bytes begin with
//                                 prefix (hex, no blanks: 22F001), in place of its usual answer:
//                                   late <ms>       the answer ms after the request
//                                   twice <ms>      the answer, and the same again ms after it
//                                   pending <ms>    7F SS 78 at once, the answer ms after the request
//                                   pending never   7F SS 78 at once, and no answer after it
//                                   refuse <nrc>    7F SS nrc (nothing is done)
//                                   reply <hex>     the request is done, answered with these
//                                                   bytes (no blanks) instead
//                                   lose_request    the request never reaches the node
//                                   lose_answer     the request is done, its answer lost on the way
//                                 (rules stack: each counts the requests it matches, the first
//                                 that takes a request decides; an answer of more than one frame
//                                 is sent once, twice or not)
//   "on off"                      no more rules
// Queries: "session", "saves", "received" (requests handled), "requests"
// (each request's bytes in hex, ';' between), "config <did hex>", "param <index>",
// "record": what the node heard and sent, in the stand-in's clock (µs), ';'
// between: "<us> heard <hex>", "<us> lost-request <hex>", "<us> answer <hex>"
// (the time the answer goes on the bus), "<us> pending <hex>" (a 7F SS 78),
// "<us> lost-answer <hex>" (when it would have gone).

#include "sim/pcan/PcanSimNode.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PcanSim {

class UdsNode : public Node
{
public:
    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    UdsNode();
    void frameReceived(const Frame &frame, Bus &bus) override;
    std::string query(const std::string &key) const override;
    bool command(const std::string &text) override;

private:
    using Bytes = std::vector<std::uint8_t>;

    // A rule of "on": what it takes and what it does instead.
    struct Rule
    {
        Bytes prefix;
        int nth = 0; // 0: every request it takes
        int seen = 0;
        std::string what;
        std::uint32_t ms = 0;
        bool never = false;
        std::uint8_t code = 0;
        Bytes reply;
    };

    void handleRequest(const Bytes &request, bool fd, Bus &bus);
    // The rule that takes this request (counting it), or null.
    const Rule *ruleFor(const Bytes &request);
    void note(std::uint64_t micros, const char *what, const Bytes &bytes);
    Bytes answer(const Bytes &request);
    Bytes readDid(const Bytes &request);
    Bytes writeDid(const Bytes &request);
    Bytes readDtc(const Bytes &request);
    Bytes routine(const Bytes &request);
    void sendPayload(const Bytes &payload, bool fd, Bus &bus, std::uint64_t delayMicros);
    void sendFrame(Bytes data, bool fd, Bus &bus, std::uint64_t delayMicros, std::uint32_t id);
    void sendFlowControl(bool fd, Bus &bus);
    void sendConsecutiveFrames(bool fd, Bus &bus);

    std::uint32_t m_requestId = 0x76B;
    std::uint32_t m_responseId = 0x712;

    // Device state.
    int m_session = 1;
    int m_saves = 0;
    std::map<std::uint16_t, std::uint32_t> m_config;
    std::array<float, 127> m_params{};
    std::array<Bytes, 2> m_structs;
    bool m_selfTestStarted = false;
    bool m_accelOk = true;
    bool m_gyroOk = true;
    struct Dtc
    {
        std::uint32_t code;
        std::uint8_t status;
    };
    std::vector<Dtc> m_dtcs;

    // Reception of a segmented request.
    Bytes m_incoming;
    std::size_t m_incomingTotal = 0;
    bool m_receiving = false;
    // Transmission of a segmented answer: the consecutive frames left, sent when the flow control comes.
    Bytes m_outgoing;
    std::size_t m_outgoingAt = 0;
    bool m_sending = false;

    // Fault switches.
    bool m_silent = false;
    std::map<std::uint8_t, std::uint8_t> m_nrc;
    std::uint8_t m_pendingService = 0;
    bool m_pendingOn = false;
    int m_pendingSecond = -1; // the request's second byte it takes, -1 any
    std::uint32_t m_delayMs = 0;
    std::string m_malformed;
    std::string m_flowControl = "normal";
    int m_waitFrames = 0;
    bool m_unframed = false;
    bool m_seqSkip = false;
    bool m_foreign = false;

    std::vector<Rule> m_rules;

    int m_received = 0;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_record;
};

} // namespace PcanSim
