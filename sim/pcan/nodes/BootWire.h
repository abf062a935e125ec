#pragma once
// The CAN boot-loader nodes' own view of the serial boot-loader messages they
// receive cut into CAN frames, written from the protocol and never from the
// program's code: the CRC-32, the host's 55 AA messages (34-byte command
// frames, 1041-byte program packets and their 81-byte form with 64 data
// bytes), the 16-byte handshake text and other fixed texts a node listens
// for, and the AA 55 replies a node sends. Plain C++: the stand-in library
// carries no Qt.

#include "sim/pcan/PcanSimNode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace PcanSim::BootWire {

using Bytes = std::vector<std::uint8_t>;

// Reflected polynomial 0xEDB88320, no final XOR, start value from the caller.
std::uint32_t crc32(std::uint32_t start, const std::uint8_t *data, std::size_t size);

void putLe16(Bytes &out, std::uint16_t value);
void putLe32(Bytes &out, std::uint32_t value);
std::uint16_t le16(const std::uint8_t *data);
std::uint32_t le32(const std::uint8_t *data);

// Host commands of the boot-loader protocol.
enum Command : std::uint16_t {
    CommandVersionQuery = 1,
    CommandSync = 33,
    CommandErase = 35,
    CommandProgram = 39, // the program packet's command byte
    CommandCrcQuery = 41,
    CommandReboot = 48,
    CommandEnterBootLoader = 35003,
};

// Node replies.
enum Reply : std::uint16_t {
    ReplyResult = 100,    // word 0 the result (16 success), word 1 a detail
    ReplyVersion = 255,
    ReplyCrc = 30012,     // word 1 the CRC of the programmed region
    ReplyProgrammed = 30013, // word 1 the address just programmed
};

constexpr std::uint32_t kResultOk = 16;
constexpr std::uint32_t kResultRefused = 17;
constexpr int kProgramDataSize = 1024;
constexpr int kSmallProgramDataSize = 64;
const char *const kHandshakeText = "TF85GYB_ZPRSDGYB";
constexpr int kHandshakeSize = 16;

// One message of the host, as the splitter cut it from the frames' data.
struct HostMessage
{
    enum Kind { Command, Program, Handshake, Text };
    Kind kind = Command;
    std::string text;           // a Text: which of the splitter's texts
    bool crcOk = false;
    std::uint16_t command = 0;  // the 16-bit word after 55 AA (39 for a program packet)
    Bytes payload;              // the bytes between the length field and the CRC
    // Program packets (either size).
    std::uint32_t address = 0;
    std::uint16_t dataLength = 0;
    std::uint8_t flag = 0;
    const std::uint8_t *data() const { return payload.data(); }
};

// Cuts the bytes the host sends into messages: command frames, program
// packets of 1024 data bytes (payload 1031) and of 64 (payload 71), and the
// handshake text. Bytes outside a message (the
// 0xFF padding of a message's last frame) are skipped. An unfinished message
// is dropped when, after a silence longer than the idle limit, a frame
// starting a message of its own comes (55 AA, or the start of a text); any
// other frame is its rest, however late: the host starts every message on a
// frame of its own, and a busy host may stop between two frames of one
// message for longer than the limit.
class HostSplitter
{
public:
    static constexpr std::uint64_t kIdleLimitMicros = 50000;

    // Another fixed text to cut out as a message of kind Text (the handshake
    // text is always known).
    void addText(const std::string &text);

    void feed(const std::uint8_t *data, std::size_t size, std::uint64_t nowMicros);
    // Messages completed since the last call, oldest first.
    std::vector<HostMessage> take();
    void clear();

private:
    void extract();
    // Whether the bytes of one frame begin a message of their own.
    bool startsMessage(const std::uint8_t *data, std::size_t size) const;

    // How many bytes at the start match one of the texts: the text's index
    // when all of it is there, -1 when only a part is (wait for more), -2
    // when none matches.
    int matchText(const std::uint8_t *p, std::size_t left, std::size_t *size) const;

    std::vector<std::string> m_texts{kHandshakeText};
    Bytes m_pending;
    std::uint64_t m_lastByteMicros = 0;
    std::vector<HostMessage> m_done;
};

// The firmware key from 64 hexadecimal digits; empty when the text is not that.
Bytes keyFromHex(const std::string &hex);
// AES-256 deciphering of whole 16-byte blocks, each on its own (ECB), as the
// boot-loader deciphers the packages' data; false for a key that is not 32
// bytes or data that is not whole blocks.
bool decipher(const Bytes &key, const std::uint8_t *data, std::size_t size, Bytes *plain);

// An AA 55 reply: AA 55, command, payload length, payload, CRC from 1.
Bytes replyFrame(std::uint16_t command, const Bytes &payload);
// The two-word reply payload.
Bytes words(std::uint32_t first, std::uint32_t second);

std::string hex(std::uint32_t value);

// The texts one after the other with separator between them.
template <typename Texts>
std::string join(const Texts &texts, const std::string &separator)
{
    std::string joined;
    for (const std::string &text : texts)
        joined += (joined.empty() ? "" : separator) + text;
    return joined;
}

// A number in C notation ("0x" hexadecimal, else decimal) of at most 32 bits.
bool parseNumber(const std::string &text, std::uint32_t *value);

// Sends an AA 55 reply cut into frames of at most 8 bytes (the last one
// shorter unless padded to 8 with 0xFF), delayMicros after the frame being
// handled. The frames' identifiers take turns from ids, starting at *next
// (which moves on by one per frame). The frames after the first go
// laterMicros after it. Returns the frames sent; *lastMicros (when given) is
// when the last one left the bus.
int sendReply(Bus &bus, const std::vector<std::uint32_t> &ids, std::size_t *next, bool extended, bool padded,
              std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros,
              std::uint64_t *lastMicros = nullptr, std::uint64_t laterMicros = 0);

// The words of a node command "name [first [second]]"; false when there are more.
bool splitCommand(const std::string &text, std::string *name, std::string *first, std::string *second);
// "0" or "1" as a switch's new state, with nothing after it.
bool setSwitch(const std::string &first, const std::string &second, bool *flag);
// False with *error naming the first option that is not among the known.
bool onlyKnownOptions(const NodeOptions &options, const std::vector<std::string> &known, const std::string &kind,
                      std::string *error);
// The "start" option: the index in states of its value (0, the first, when
// the option is not given); false with *error listing the states otherwise.
bool optionStart(const NodeOptions &options, const std::vector<std::string> &states, std::size_t *state,
                 std::string *error);
// The "key" option, 64 hexadecimal digits, into *key (left empty when the
// option is not given); false with *error when it is not that.
bool optionKey(const NodeOptions &options, Bytes *key, std::string *error);
// The node's key when it was given one, else the one in
// VELMARIX_FIRMWARE_KEY (read each time).
Bytes firmwareKeyOr(const Bytes &key);
// The version reply's payload: the version, then zeros up to size bytes.
Bytes versionPayload(std::uint32_t version, std::size_t size);
// A query's answer from the node's named values; empty for another key.
std::string lookup(const std::string &key, const std::vector<std::pair<std::string, std::string>> &values);

// A fault switch aimed at one packet address for a number of packets.
struct AddressFault
{
    std::uint32_t address = 0;
    int remaining = 0;
    bool matches(std::uint32_t at) const { return remaining > 0 && at == address; }
    // Takes "<address> <count>"; false when either is not a number.
    bool set(const std::string &address, const std::string &count);
};

// The CRC of a flash region, worked out again only after the region changed.
class RegionCrc
{
public:
    std::uint32_t of(const Bytes &region) const;
    void changed() { m_valid = false; }

private:
    mutable bool m_valid = false;
    mutable std::uint32_t m_crc = 0;
};

// What a node heard, in order, repeats folded as name*count.
class UnitLog
{
public:
    void note(const std::string &unit);
    std::string text() const;

private:
    std::vector<std::pair<std::string, int>> m_units;
};

} // namespace PcanSim::BootWire
