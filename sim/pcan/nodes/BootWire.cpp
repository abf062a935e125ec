/*
 * Turns the host's serial boot-loader bytes, arriving as CAN frame data, into whole messages and
 * builds the node's replies, along with the parsing and bookkeeping helpers the boot nodes share.
 * Data takes this path: HostSplitter::feed appends each frame's bytes, extract cuts finished
 * messages into m_done, and take hands them over in order. Replies go the other way: replyFrame
 * wraps a payload, and sendReply cuts it into frames of at most 8 bytes. RegionCrc keeps its flash
 * CRC until changed() is called, and UnitLog folds repeated units as they are noted.
 */
#include "sim/pcan/nodes/BootWire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <openssl/evp.h>

namespace PcanSim::BootWire {

namespace {

// A host message starts 55 AA. The node's replies start the other way round, AA 55 (see
// replyFrame).
constexpr std::uint8_t kHostMarker0 = 0x55;
constexpr std::uint8_t kHostMarker1 = 0xAA;
constexpr std::size_t kHeaderSize = 6;  // marker, command word, length
constexpr std::size_t kCrcSize = 4;
// 1031 is 1024 data bytes plus the 7-byte trailer. The 64-byte packet's payload is 71.
constexpr std::uint16_t kLongestPayload = 1031; // the program packet's
constexpr std::size_t kProgramTrailer = 7;      // address, data length, flag

const std::array<std::uint32_t, 256> &crcTable()
{
    // Built once, on first use. Each entry is the CRC remainder of one byte value after eight
    // shift-and-XOR steps.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> rows{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            rows[i] = value;
        }
        return rows;
    }();
    return table;
}

} // namespace

std::uint32_t crc32(std::uint32_t start, const std::uint8_t *data, std::size_t size)
{
    const auto &table = crcTable();
    std::uint32_t crc = start;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

void putLe16(Bytes &out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value & 0xFF));
    out.push_back(std::uint8_t(value >> 8));
}

// Low byte first, so 0x12345678 is appended as 78 56 34 12.
void putLe32(Bytes &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t((value >> shift) & 0xFF));
}

std::uint16_t le16(const std::uint8_t *data)
{
    return std::uint16_t(data[0] | (data[1] << 8));
}

std::uint32_t le32(const std::uint8_t *data)
{
    return std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) | (std::uint32_t(data[2]) << 16) |
           (std::uint32_t(data[3]) << 24);
}

void HostSplitter::feed(const std::uint8_t *data, std::size_t size, std::uint64_t nowMicros)
{
    // Old bytes are dropped only when the gap is over the idle limit and this frame opens a
    // message of its own. A late frame that continues the message is still joined to what came
    // before.
    if (!m_pending.empty() && nowMicros > m_lastByteMicros + kIdleLimitMicros && startsMessage(data, size))
        m_pending.clear(); // the rest of that message never came
    m_lastByteMicros = nowMicros;
    m_pending.insert(m_pending.end(), data, data + size);
    extract();
}

std::vector<HostMessage> HostSplitter::take()
{
    std::vector<HostMessage> done;
    done.swap(m_done);
    return done;
}

bool HostSplitter::startsMessage(const std::uint8_t *data, std::size_t size) const
{
    // Every message is longer than a byte, so its first frame holds two at least.
    if (size < 2)
        return false;
    // The 55 AA marker, or bytes that match all or the first part of a known text, count as a
    // start.
    if (data[0] == kHostMarker0 && data[1] == kHostMarker1)
        return true;
    std::size_t textSize = 0;
    return matchText(data, size, &textSize) != -2;
}

void HostSplitter::clear()
{
    m_pending.clear();
    m_done.clear();
}

void HostSplitter::addText(const std::string &text)
{
    // Duplicates and empty texts are skipped. The handshake therefore stays at index 0, which
    // extract uses to tell Handshake from Text.
    if (!text.empty() && std::find(m_texts.begin(), m_texts.end(), text) == m_texts.end())
        m_texts.push_back(text);
}

int HostSplitter::matchText(const std::uint8_t *p, std::size_t left, std::size_t *size) const
{
    bool partial = false;
    for (std::size_t i = 0; i < m_texts.size(); ++i) {
        const std::string &text = m_texts[i];
        // A text is compared only as far as the bytes go. With 3 bytes pending and a 16-byte text,
        // a match on those 3 is partial, -1. The first text found whole wins, even if another text
        // only partly matched.
        const std::size_t compared = std::min(left, text.size());
        if (std::memcmp(p, text.data(), compared) != 0)
            continue;
        if (compared == text.size()) {
            *size = text.size();
            return int(i);
        }
        partial = true;
    }
    return partial ? -1 : -2;
}

void HostSplitter::extract()
{
    std::size_t at = 0;
    while (at < m_pending.size()) {
        const std::uint8_t *p = m_pending.data() + at;
        const std::size_t left = m_pending.size() - at;
        std::size_t textSize = 0;
        const int text = matchText(p, left, &textSize);
        // Anything left from at onwards stays in m_pending for the next feed.
        if (text == -1)
            break; // wait for the rest
        if (text >= 0) {
            HostMessage message;
            message.kind = text == 0 ? HostMessage::Handshake : HostMessage::Text;
            message.text = m_texts[std::size_t(text)];
            message.crcOk = true;
            m_done.push_back(message);
            at += textSize;
            continue;
        }
        // A byte that cannot start a message is skipped one at a time. Padding and stray bytes are
        // dropped this way until a marker or text lines up.
        if (p[0] != kHostMarker0) {
            ++at;
            continue;
        }
        if (left < 2)
            break;
        if (p[1] != kHostMarker1) {
            ++at;
            continue;
        }
        if (left < kHeaderSize)
            break;
        const std::uint16_t length = le16(p + 4);
        // An impossible length means the 55 AA was not a real header. Skipping one byte lets the
        // search go on from the next byte.
        if (length > kLongestPayload) {
            ++at;
            continue;
        }
        // For a full program packet: 6 + 1031 + 4 = 1041 bytes. For the small one: 6 + 71 + 4 =
        // 81.
        const std::size_t total = kHeaderSize + length + kCrcSize;
        if (left < total)
            break;
        HostMessage message;
        message.command = le16(p + 2);
        message.payload.assign(p + kHeaderSize, p + kHeaderSize + length);
        // The CRC covers the header and payload, starting from 1. A message with a wrong CRC is
        // still delivered, with crcOk false, so the node can count it.
        message.crcOk = crc32(1, p, kHeaderSize + length) == le32(p + kHeaderSize + length);
        // The trailer sits after the data. In a 1031-byte payload the address is at offset 1024,
        // the data length at 1028 and the flag at 1030.
        const std::size_t dataArea = std::size_t(length) - kProgramTrailer;
        if (message.command == CommandProgram &&
            (dataArea == std::size_t(kProgramDataSize) || dataArea == std::size_t(kSmallProgramDataSize))) {
            message.kind = HostMessage::Program;
            message.address = le32(p + kHeaderSize + dataArea);
            message.dataLength = le16(p + kHeaderSize + dataArea + 4);
            message.flag = p[kHeaderSize + dataArea + 6];
        }
        m_done.push_back(std::move(message));
        at += total;
    }
    // Removes only the bytes used up by whole messages or skipped. A partial message stays at the
    // front.
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(at));
}

Bytes keyFromHex(const std::string &hex)
{
    if (hex.size() != 64)
        return {};
    Bytes key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        // sscanf alone would accept a pair such as " 1" or "+1". The isxdigit checks require both
        // characters to be hex digits.
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return {};
        key.push_back(std::uint8_t(value));
    }
    return key;
}

bool decipher(const Bytes &key, const std::uint8_t *data, std::size_t size, Bytes *plain)
{
    constexpr std::size_t kBlock = 16;
    if (key.size() != 32 || size % kBlock != 0)
        return false;
    // Empty data gives an empty result and true, without creating a cipher context.
    plain->assign(size, 0);
    if (size == 0)
        return true;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    int written = 0;
    int last = 0;
    // Padding is off, so the final call adds no bytes. The output must come to exactly size bytes.
    bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
              EVP_DecryptUpdate(context, plain->data(), &written, data, int(size)) == 1 &&
              EVP_DecryptFinal_ex(context, plain->data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok && std::size_t(written + last) == size;
}

Bytes replyFrame(std::uint16_t command, const Bytes &payload)
{
    Bytes frame{0xAA, 0x55};
    putLe16(frame, command);
    putLe16(frame, std::uint16_t(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The reply's CRC covers AA 55, command, length and payload, starting from 1. An 8-byte
    // payload makes an 18-byte reply.
    putLe32(frame, crc32(1, frame.data(), frame.size()));
    return frame;
}

Bytes words(std::uint32_t first, std::uint32_t second)
{
    Bytes payload;
    putLe32(payload, first);
    putLe32(payload, second);
    return payload;
}

std::string hex(std::uint32_t value)
{
    char text[16];
    // Upper-case hex with a 0x prefix, so 4096 gives "0x1000".
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

bool parseNumber(const std::string &text, std::uint32_t *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // Base 0 reads "0x" as hex and a leading 0 as octal, so "010" gives 8. "-1" wraps to the
    // largest value and is then rejected by the bound check.
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end != '\0' || parsed > 0xFFFFFFFFull)
        return false;
    *value = std::uint32_t(parsed);
    return true;
}

int sendReply(Bus &bus, const std::vector<std::uint32_t> &ids, std::size_t *next, bool extended, bool padded,
              std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros, std::uint64_t *lastMicros,
              std::uint64_t laterMicros)
{
    const Bytes bytes = replyFrame(command, payload);
    int sent = 0;
    // An 18-byte reply goes out as frames of 8, 8 and 2 bytes. Each frame takes the next
    // identifier in turn, and *next keeps moving on from one reply to the next.
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        Frame frame;
        frame.id = ids.at((*next)++ % ids.size());
        frame.type = extended ? FrameExtended : FrameStandard;
        const std::size_t size = std::min<std::size_t>(8, bytes.size() - at);
        frame.data.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size));
        if (padded)
            frame.data.resize(8, 0xFF);
        // Only the first frame goes at delayMicros. Every later frame gets the same extra
        // laterMicros. lastMicros ends up as the send time of the last frame.
        const std::uint64_t gone = bus.send(frame, delayMicros + (at > 0 ? laterMicros : 0));
        if (lastMicros)
            *lastMicros = gone;
        ++sent;
    }
    return sent;
}

bool splitCommand(const std::string &text, std::string *name, std::string *first, std::string *second)
{
    std::istringstream in(text);
    std::string extra;
    in >> *name >> *first >> *second;
    // Reading further only succeeds when a fourth word is present, and that makes the command
    // malformed.
    return !(in >> extra);
}

bool setSwitch(const std::string &first, const std::string &second, bool *flag)
{
    if (!second.empty() || (first != "0" && first != "1"))
        return false;
    *flag = first == "1";
    return true;
}

bool optionStart(const NodeOptions &options, const std::vector<std::string> &states, std::size_t *state,
                 std::string *error)
{
    *state = 0;
    const auto it = options.find("start");
    if (it == options.end())
        return true;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (it->second == states[i]) {
            *state = i;
            return true;
        }
    }
    std::string names;
    for (std::size_t i = 0; i < states.size(); ++i)
        names += (i == 0 ? "" : i + 1 == states.size() ? " or " : ", ") + states[i];
    *error = "option start is " + names + ": " + it->second;
    return false;
}

bool optionKey(const NodeOptions &options, Bytes *key, std::string *error)
{
    const auto it = options.find("key");
    // With no key option, *key is left untouched and the result is true.
    if (it != options.end() && (*key = keyFromHex(it->second)).empty()) {
        *error = "option key is not 64 hexadecimal digits";
        return false;
    }
    return true;
}

Bytes firmwareKeyOr(const Bytes &key)
{
    if (!key.empty())
        return key;
    const char *environment = std::getenv("VELMARIX_FIRMWARE_KEY");
    // An unset variable becomes an empty text, and keyFromHex turns that into an empty key.
    return keyFromHex(environment ? environment : "");
}

Bytes versionPayload(std::uint32_t version, std::size_t size)
{
    Bytes payload;
    putLe32(payload, version);
    // The version is 4 bytes. A larger size pads with zeros, and a smaller one cuts the version
    // short.
    payload.resize(size, 0);
    return payload;
}

std::uint32_t RegionCrc::of(const Bytes &region) const
{
    // The cached value stays until changed() is called. The caller must call it after any write to
    // the region, or the old CRC is returned.
    if (!m_valid) {
        m_crc = crc32(0, region.data(), region.size());
        m_valid = true;
    }
    return m_crc;
}

bool onlyKnownOptions(const NodeOptions &options, const std::vector<std::string> &known, const std::string &kind,
                      std::string *error)
{
    for (const auto &option : options) {
        if (std::find(known.begin(), known.end(), option.first) == known.end()) {
            *error = kind + " node has no option " + option.first;
            return false;
        }
    }
    return true;
}

std::string lookup(const std::string &key, const std::vector<std::pair<std::string, std::string>> &values)
{
    for (const auto &[name, value] : values) {
        // The first pair with a matching name wins.
        if (name == key)
            return value;
    }
    return {};
}

bool AddressFault::set(const std::string &addressText, const std::string &countText)
{
    std::uint32_t at = 0;
    std::uint32_t count = 0;
    // Address and count change only when both parse. The count is capped at 1000000 so it fits in
    // remaining.
    if (!parseNumber(addressText, &at) || !parseNumber(countText, &count))
        return false;
    address = at;
    remaining = int(std::min<std::uint32_t>(count, 1000000));
    return true;
}

void UnitLog::note(const std::string &unit)
{
    // Only neighbouring repeats fold together, so a, a, b, a becomes "a*2 b a".
    if (!m_units.empty() && m_units.back().first == unit)
        ++m_units.back().second;
    else
        m_units.emplace_back(unit, 1);
}

std::string UnitLog::text() const
{
    std::string text;
    for (const auto &[name, count] : m_units) {
        if (!text.empty())
            text += ' ';
        text += count > 1 ? name + "*" + std::to_string(count) : name;
    }
    return text;
}

} // namespace PcanSim::BootWire
