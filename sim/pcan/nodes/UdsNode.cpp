/*
 * Simulates a UDS diagnostic server on CAN with ISO-TP segmentation and switchable faults.
 * frameReceived reassembles requests from single, first and consecutive frames on the request
 * identifier, and it answers the host's flow control for its own multi-frame replies.
 * handleRequest applies the first rule that qualifies, logs the request and builds a reply through
 * answer. answer dispatches to readDid, writeDid, readDtc and routine, which work on the config
 * values, float parameters, byte structures and trouble codes. sendPayload sends short replies in
 * one frame and keeps the rest of a longer one in m_outgoing until sendConsecutiveFrames releases
 * it.
 */
#include "sim/pcan/nodes/UdsNode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

namespace PcanSim {

namespace {

// Fill byte that sendFrame pads every frame with up to 8 bytes.
constexpr std::uint8_t kPad = 0xAA;
// Size of each byte structure; slice reads and the struct command must stay inside it.
constexpr std::size_t kStructSize = 1024;
// Gap of 20 ms between the response-pending frame and the real answer for the pending command.
constexpr std::uint64_t kPendingGapMicros = 20000;

// Reads four bytes from at, most significant first, e.g. 12 34 56 78 gives 0x12345678; the caller
// must keep at+3 in range.
std::uint32_t bigEndian32(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
           (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    out.push_back(std::uint8_t(value >> 24));
    out.push_back(std::uint8_t(value >> 16));
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

// Copies the float's bit pattern with memcpy, so 1.0f gives 0x3F800000.
std::uint32_t floatBits(float value)
{
    std::uint32_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

float bitsFloat(std::uint32_t raw)
{
    float value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// Upper-case hex pairs separated by single spaces, e.g. {0x22, 0xF0} gives "22 F0"; the 4-byte
// buffer holds a space, two digits and the terminator.
std::string hexText(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, i ? " %02X" : "%02X", bytes[i]);
        out += text;
    }
    return out;
}

// Base 0 lets strtoul take decimal, 0x hex or leading-0 octal, which is why callers prepend "0x"
// to force hex. Empty text, trailing characters and values over 32 bits fail.
bool parseUnsigned(const std::string &text, std::uint32_t *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (!end || *end != '\0' || parsed > 0xFFFFFFFFul)
        return false;
    *value = std::uint32_t(parsed);
    return true;
}

// Negative response layout: 0x7F, the service, then the response code.
std::vector<std::uint8_t> negative(std::uint8_t service, std::uint8_t code)
{
    return {0x7F, service, code};
}

} // namespace

std::unique_ptr<Node> UdsNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<UdsNode>();
    // Only request and response are allowed; any other option fails creation.
    for (const auto &option : options) {
        if (option.first != "request" && option.first != "response") {
            *error = "uds node has no option " + option.first;
            return nullptr;
        }
    }
    if (!optionNumber(options, "request", 0x76B, &node->m_requestId, error) ||
        !optionNumber(options, "response", 0x712, &node->m_responseId, error))
        return nullptr;
    return node;
}

UdsNode::UdsNode()
{
    // Config DIDs that readDid answers with a 32-bit big-endian value; writeDid can change only
    // some of them.
    m_config = {{0xF001, 0x00050802}, {0xF002, 0x00010003}, {0xF00B, 0x0000A2}, {0xF00E, 168000000},
                {0xF003, 500000},     {0xF004, 0x181},      {0xF005, 0x281},    {0xF006, 0x381},
                {0xF007, 100},        {0xF008, 0x3},        {0xF00A, 1}};
    // Parameter i starts at i*0.5, e.g. parameter 3 holds 1.5, and index 45 would hold 22.5
    // without the next line.
    for (std::size_t i = 0; i < m_params.size(); ++i)
        m_params[i] = float(i) * 0.5f;
    m_params[45] = 5.0f; // Node_ID
    for (std::size_t type = 0; type < m_structs.size(); ++type) {
        m_structs[type].resize(kStructSize);
        // Byte i of structure t starts as (i*7 + t*31) mod 256, e.g. type 1 byte 2 is 45.
        for (std::size_t i = 0; i < kStructSize; ++i)
            m_structs[type][i] = std::uint8_t(i * 7 + type * 31);
    }
    m_dtcs = {{0x010203, 0x08}, {0xC07300, 0x09}, {0x112233, 0x01}};
}

void UdsNode::frameReceived(const Frame &frame, Bus &bus)
{
    // Frames on other identifiers and empty frames are dropped.
    if (frame.id != m_requestId || frame.data.empty())
        return;
    const bool fd = frame.isFd();
    const Bytes &data = frame.data;
    // The high nibble of the first byte is the ISO-TP frame kind: 0 single, 1 first, 2
    // consecutive, 3 flow control.
    const std::uint8_t kind = data[0] >> 4;
    if (kind == 3) { // the host's flow control for the answer being sent
        // Acted on only while a multi-frame answer waits. The whole rest is then sent at once; the
        // block size and separation time in the host's frame are not read.
        if (m_sending && !m_silent)
            sendConsecutiveFrames(fd, bus);
        return;
    }
    if (kind == 0) {
        // Single frame: the low nibble is the length, e.g. 02 10 03 gives the request 10 03. A
        // zero length or one beyond the frame is ignored.
        const std::size_t length = data[0] & 0x0F;
        if (length == 0 || length + 1 > data.size())
            return;
        // A single frame abandons any reassembly in progress.
        m_receiving = false;
        handleRequest(Bytes(data.begin() + 1, data.begin() + 1 + long(length)), fd, bus);
        return;
    }
    if (kind == 1 && data.size() >= 2) {
        // First frame: a 12-bit total from the low nibble and the second byte, e.g. 10 14 gives 20
        // bytes; the bytes after those two start the buffer.
        m_incomingTotal = (std::size_t(data[0] & 0x0F) << 8) | data[1];
        m_incoming.assign(data.begin() + 2, data.end());
        m_receiving = true;
        if (!m_silent)
            sendFlowControl(fd, bus);
        return;
    }
    if (kind == 2 && m_receiving) {
        // Consecutive frames are appended in arrival order; their sequence numbers are not
        // checked.
        m_incoming.insert(m_incoming.end(), data.begin() + 1, data.end());
        if (m_incoming.size() >= m_incomingTotal) {
            // Padding in the last frame is trimmed to the announced total.
            m_incoming.resize(m_incomingTotal);
            m_receiving = false;
            handleRequest(m_incoming, fd, bus);
        }
    }
}

void UdsNode::note(std::uint64_t micros, const char *what, const Bytes &bytes)
{
    // Entry form is the time in microseconds, the event name, then the bytes in hex.
    m_record.push_back(std::to_string(micros) + " " + what + " " + hexText(bytes));
}

const UdsNode::Rule *UdsNode::ruleFor(const Bytes &request)
{
    // Every rule counts the requests it takes, whichever decides this one.
    const Rule *chosen = nullptr;
    for (Rule &rule : m_rules) {
        if (request.size() < rule.prefix.size() || !std::equal(rule.prefix.begin(), rule.prefix.end(), request.begin()))
            continue;
        ++rule.seen;
        // A rule matches a request that starts with its prefix. nth 0 qualifies every time,
        // otherwise only the nth matching request qualifies, and the first qualifying rule in list
        // order wins.
        if (!chosen && (rule.nth == 0 || rule.seen == rule.nth))
            chosen = &rule;
    }
    return chosen;
}

void UdsNode::handleRequest(const Bytes &request, bool fd, Bus &bus)
{
    const std::uint64_t now = bus.nowMicros();
    // Rules are consulted before logging, so a lost request gets no heard entry and is not
    // counted.
    const Rule *rule = ruleFor(request);
    if (rule && rule->what == "lose_request") {
        note(now, "lost-request", request);
        return;
    }
    note(now, "heard", request);
    ++m_received;
    m_requests.push_back(hexText(request));
    // A silent node still counts and logs the request but sends nothing.
    if (m_silent)
        return;
    // refuse skips answer entirely, so a refused write changes no state; the negative response
    // carries the rule's code.
    Bytes reply = rule && rule->what == "refuse" ? negative(request[0], rule->code) : answer(request);
    if (rule && rule->what == "reply")
        reply = rule->reply;
    // An empty reply, e.g. from tester present with the suppress bit 0x80, sends nothing.
    if (reply.empty())
        return;
    // Base delay from delay_ms; it applies to every frame of this answer.
    std::uint64_t delay = std::uint64_t(m_delayMs) * 1000u;
    if (m_foreign)
        sendFrame({0x03, 0x7F, 0x00, 0x00}, fd, bus, delay, m_responseId + 1);
    const auto send = [&](const Bytes &payload, std::uint64_t after, const char *what) {
        note(now + after, what, payload);
        sendPayload(payload, fd, bus, after);
    };
    // Sends 0x78, response pending, at the base delay. The answer follows at the rule's time, but
    // never before the base delay, and never with "never".
    if (rule && rule->what == "pending") {
        send(negative(request[0], 0x78), delay, "pending");
        if (!rule->never)
            send(reply, std::max<std::uint64_t>(delay, std::uint64_t(rule->ms) * 1000u), "answer");
        return;
    }
    // late replaces the base delay instead of adding to it.
    if (rule && rule->what == "late")
        delay = std::uint64_t(rule->ms) * 1000u;
    if (rule && rule->what == "lose_answer") {
        note(now + delay, "lost-answer", reply);
        return;
    }
    // The pending command matches on the service and, when one was given, the second byte;
    // m_pendingSecond of -1 means any.
    if (m_pendingOn && request[0] == m_pendingService
        && (m_pendingSecond < 0 || (request.size() >= 2 && request[1] == m_pendingSecond))) {
        send(negative(request[0], 0x78), delay, "pending");
        send(reply, delay + kPendingGapMicros, "answer");
        return;
    }
    send(reply, delay, "answer");
    // twice repeats only replies that fit a single frame (7 bytes or less), at the base delay plus
    // the rule's time.
    if (rule && rule->what == "twice" && reply.size() <= 7)
        send(reply, delay + std::uint64_t(rule->ms) * 1000u, "answer");
}

UdsNode::Bytes UdsNode::answer(const Bytes &request)
{
    const std::uint8_t service = request[0];
    // A code forced by the nrc command takes precedence over every check of the service.
    const auto forced = m_nrc.find(service);
    if (forced != m_nrc.end())
        return negative(service, forced->second);
    Bytes reply;
    switch (service) {
    // Session control accepts sessions 1 to 3 and stores the session before replying. Under
    // wrongsession, request 10 03 is answered 50 01.
    case 0x10:
        if (request.size() != 2)
            return negative(service, 0x13);
        if (request[1] < 1 || request[1] > 3)
            return negative(service, 0x12);
        m_session = request[1];
        // wrongsession: the session is taken, the answer names the next one.
        return {0x50, m_malformed == "wrongsession" ? std::uint8_t(request[1] % 3 + 1) : request[1], 0x00, 0x32,
                0x01, 0xF4};
    // Tester present: sub-function 0x80 returns an empty reply, so no positive answer goes out.
    case 0x3E:
        if (request.size() != 2)
            return negative(service, 0x13);
        if (request[1] == 0x80)
            return {};
        if (request[1] != 0x00)
            return negative(service, 0x12);
        return {0x7E, 0x00};
    case 0x22:
        reply = readDid(request);
        break;
    case 0x2E:
        reply = writeDid(request);
        // wrongwrite: the value is written, the answer names the next DID.
        if (m_malformed == "wrongwrite" && reply.size() >= 3 && reply[0] == 0x6E)
            reply[2] = std::uint8_t(reply[2] + 1);
        break;
    case 0x19:
        if (m_malformed == "wrongsub" && request.size() == 3) {
            // Answered as another sub-function: the count with the records, the others with the count.
            Bytes other = request;
            other[1] = request[1] == 0x01 ? 0x0A : 0x01;
            return readDtc(other);
        }
        return readDtc(request);
    case 0x31:
        return routine(request);
    default:
        return negative(service, 0x11);
    }
    // short cuts positive read and write replies to two bytes, e.g. 62 F0 03 ... becomes 62 F0;
    // other services returned earlier and are not cut.
    if (m_malformed == "short" && reply.size() > 2 && reply[0] != 0x7F)
        reply.resize(2);
    return reply;
}

UdsNode::Bytes UdsNode::readDid(const Bytes &request)
{
    if (request.size() < 3)
        return negative(0x22, 0x13);
    // The DID is big-endian in bytes 1 and 2.
    const std::uint16_t did = std::uint16_t((request[1] << 8) | request[2]);
    Bytes reply{0x62, request[1], request[2]};
    if (m_malformed == "wrongdid")
        reply[2] = std::uint8_t(reply[2] + 1);
    // F149 reads one float parameter: the index is in byte 3, and the reply echoes the index and
    // then gives four big-endian bytes.
    if (did == 0xF149) {
        if (request.size() != 4)
            return negative(0x22, 0x13);
        if (request[3] >= m_params.size())
            return negative(0x22, 0x31);
        reply.push_back(m_malformed == "wrongindex" ? std::uint8_t(request[3] + 1) : request[3]);
        put32(reply, floatBits(m_params[request[3]]));
        return reply;
    }
    if (did == 0xF151) {
        if (request.size() != 7)
            return negative(0x22, 0x13);
        const std::uint8_t type = request[3];
        // F151 reads a slice: structure type, 16-bit offset and 1 to 4 bytes, e.g. 22 F1 51 00 00
        // 10 02 returns bytes 16 and 17 of type 0.
        const std::size_t offset = std::size_t((request[4] << 8) | request[5]);
        const std::size_t count = request[6];
        if (type >= m_structs.size() || count < 1 || count > 4 || offset + count > kStructSize)
            return negative(0x22, 0x31);
        // The header is rebuilt here, so the wrongdid change made above does not reach slice
        // replies.
        reply = {0x62, 0xF1, 0x51, type, request[4], request[5], request[6]};
        if (m_malformed == "wrongslice")
            reply[5] = std::uint8_t(reply[5] + 1);
        reply.insert(reply.end(), m_structs[type].begin() + long(offset),
                     m_structs[type].begin() + long(offset + count));
        return reply;
    }
    // Every remaining DID takes no extra request bytes.
    if (request.size() != 3)
        return negative(0x22, 0x13);
    if (did == 0xF009 || did == 0xF00C) {
        const char *text = did == 0xF009 ? "VMX-SN-00042" : "VMXPRODUCT-00042";
        // The text goes out as ASCII without a terminator.
        reply.insert(reply.end(), text, text + std::strlen(text));
        return reply;
    }
    if (did == 0xF00D) {
        put32(reply, floatBits(12.5f));
        return reply;
    }
    // Any other DID is looked up in m_config, which the config command can extend.
    const auto value = m_config.find(did);
    if (value == m_config.end())
        return negative(0x22, 0x31);
    put32(reply, value->second);
    return reply;
}

UdsNode::Bytes UdsNode::writeDid(const Bytes &request)
{
    if (request.size() < 3)
        return negative(0x2E, 0x13);
    // Writes need session 3, otherwise 0x7F. The length check runs first, so a two-byte request
    // gets 0x13 in any session.
    if (m_session != 3)
        return negative(0x2E, 0x7F);
    const std::uint16_t did = std::uint16_t((request[1] << 8) | request[2]);
    Bytes reply{0x6E, request[1], request[2]};
    // F150 takes no data and only counts a save.
    if (did == 0xF150) {
        if (request.size() != 3)
            return negative(0x2E, 0x13);
        ++m_saves;
        return reply;
    }
    if (did == 0xF149) {
        // F149 write: index and then a four-byte float, eight bytes in all.
        if (request.size() != 8)
            return negative(0x2E, 0x13);
        if (request[3] >= m_params.size())
            return negative(0x2E, 0x31);
        m_params[request[3]] = bitsFloat(bigEndian32(request, 4));
        // The node repeats the index and the value it took.
        reply.insert(reply.end(), request.begin() + 3, request.end());
        return reply;
    }
    // Only these config DIDs accept a 4-byte big-endian value. Any other DID gets 0x31 before its
    // length is checked.
    const bool writable = did == 0xF003 || did == 0xF004 || did == 0xF005 || did == 0xF006 || did == 0xF007 ||
                          did == 0xF008 || did == 0xF00A;
    if (!writable)
        return negative(0x2E, 0x31);
    if (request.size() != 7)
        return negative(0x2E, 0x13);
    m_config[did] = bigEndian32(request, 3);
    return reply;
}

UdsNode::Bytes UdsNode::readDtc(const Bytes &request)
{
    if (request.size() != 3)
        return negative(0x19, 0x13);
    // A code matches when any of its status bits is in the mask, e.g. mask 0x08 matches the
    // defaults 0x08 and 0x09 and gives a count of 2.
    const std::uint8_t mask = request[2];
    switch (request[1]) {
    case 0x01: {
        int count = 0;
        for (const Dtc &dtc : m_dtcs)
            count += (dtc.status & mask) != 0;
        return {0x59, 0x01, std::uint8_t(count)};
    }
    case 0x02: {
        // Matching codes follow an availability mask byte of 0xFF, each as three code bytes and
        // its status.
        Bytes reply{0x59, 0x02, 0xFF};
        for (const Dtc &dtc : m_dtcs) {
            if ((dtc.status & mask) == 0)
                continue;
            reply.push_back(std::uint8_t(dtc.code >> 16));
            reply.push_back(std::uint8_t(dtc.code >> 8));
            reply.push_back(std::uint8_t(dtc.code));
            reply.push_back(dtc.status);
        }
        return reply;
    }
    case 0x0A: {
        // 0x0A lists every code regardless of the mask.
        Bytes reply{0x59, 0x0A};
        for (const Dtc &dtc : m_dtcs) {
            reply.push_back(std::uint8_t(dtc.code >> 16));
            reply.push_back(std::uint8_t(dtc.code >> 8));
            reply.push_back(std::uint8_t(dtc.code));
            reply.push_back(dtc.status);
        }
        return reply;
    }
    default:
        return negative(0x19, 0x12);
    }
}

UdsNode::Bytes UdsNode::routine(const Bytes &request)
{
    // Exactly four bytes: the sub-function, then routine ID 0x0001.
    if (request.size() != 4)
        return negative(0x31, 0x13);
    if (request[2] != 0x00 || request[3] != 0x01)
        return negative(0x31, 0x31);
    // The session is checked after the routine ID, so a wrong ID outside session 3 gets 0x31, not
    // 0x7F.
    if (m_session != 3)
        return negative(0x31, 0x7F);
    if (request[1] == 0x01) {
        m_selfTestStarted = true;
        return {0x71, 0x01, 0x00, 0x01};
    }
    // Results need an earlier start (0x01), else 0x24; the reply ends with the accel and gyro
    // flags.
    if (request[1] == 0x03) {
        if (!m_selfTestStarted)
            return negative(0x31, 0x24);
        return {0x71, 0x03, 0x00, 0x01, std::uint8_t(m_accelOk ? 1 : 0), std::uint8_t(m_gyroOk ? 1 : 0)};
    }
    return negative(0x31, 0x12);
}

void UdsNode::sendFrame(Bytes data, bool fd, Bus &bus, std::uint64_t delayMicros, std::uint32_t id)
{
    // Data shorter than 8 bytes is padded with 0xAA; longer FD data is sent as is.
    while (data.size() < 8)
        data.push_back(kPad);
    Frame frame;
    frame.id = id;
    // FD replies go out as FD with bit-rate switch and the extended flag. Classic ones are
    // extended only when the identifier is above the standard range.
    if (fd)
        frame.type = FrameFd | FrameBitRateSwitch | FrameExtended;
    else
        frame.type = id > kLargestStandardId ? FrameExtended : FrameStandard;
    frame.data = std::move(data);
    bus.send(frame, delayMicros);
}

void UdsNode::sendPayload(const Bytes &payload, bool fd, Bus &bus, std::uint64_t delayMicros)
{
    // unframed sends structure slice replies as raw 8-byte pieces with no ISO-TP header, e.g. an
    // 11-byte reply as 8 then 3 bytes. The last piece is not padded.
    if (m_unframed && payload.size() >= 7 && payload[0] == 0x62 && payload[1] == 0xF1 && payload[2] == 0x51) {
        // The older firmware sends the structure answer as raw 8-byte pieces.
        for (std::size_t at = 0; at < payload.size(); at += 8) {
            Frame frame;
            frame.id = m_responseId;
            frame.type = fd ? std::uint8_t(FrameFd | FrameBitRateSwitch | FrameExtended)
                            : std::uint8_t(m_responseId > kLargestStandardId ? FrameExtended : FrameStandard);
            frame.data.assign(payload.begin() + long(at), payload.begin() + long(std::min(payload.size(), at + 8)));
            bus.send(frame, delayMicros);
        }
        return;
    }
    // Up to 7 bytes fit a single frame after the length byte.
    if (payload.size() <= 7) {
        Bytes data{std::uint8_t(payload.size())};
        data.insert(data.end(), payload.begin(), payload.end());
        sendFrame(data, fd, bus, delayMicros, m_responseId);
        return;
    }
    // First frame: 0x1 and the top 4 bits of the 12-bit length, then the low byte, then the first
    // 6 payload bytes; e.g. 20 bytes gives 10 14.
    Bytes first{std::uint8_t(0x10 | ((payload.size() >> 8) & 0x0F)), std::uint8_t(payload.size() & 0xFF)};
    first.insert(first.end(), payload.begin(), payload.begin() + 6);
    sendFrame(first, fd, bus, delayMicros, m_responseId);
    // The rest waits from offset 6 until the host's flow control, and a newer long answer replaces
    // it.
    m_outgoing = payload;
    m_outgoingAt = 6;
    m_sending = true;
}

void UdsNode::sendConsecutiveFrames(bool fd, Bus &bus)
{
    // Cleared first, so a second flow control frame does not resend.
    m_sending = false;
    std::uint8_t sequence = 1;
    int index = 0;
    const std::uint64_t delay = std::uint64_t(m_delayMs) * 1000u;
    while (m_outgoingAt < m_outgoing.size()) {
        std::uint8_t number = sequence;
        // seqskip changes only the second consecutive frame's number, e.g. 2 becomes 3.
        if (m_seqSkip && index == 1)
            number = std::uint8_t(sequence % 15 + 1);
        Bytes data{std::uint8_t(0x20 | number)};
        // Up to 7 bytes per frame; e.g. 20 bytes leave 14 after the first frame, sent as two
        // frames of 7.
        const std::size_t take = std::min<std::size_t>(7, m_outgoing.size() - m_outgoingAt);
        data.insert(data.end(), m_outgoing.begin() + long(m_outgoingAt), m_outgoing.begin() + long(m_outgoingAt + take));
        m_outgoingAt += take;
        sendFrame(data, fd, bus, delay, m_responseId);
        // Numbers run 1..15 and then 1 again.
        sequence = sequence == 15 ? 1 : std::uint8_t(sequence + 1);
        ++index;
    }
}

void UdsNode::sendFlowControl(bool fd, Bus &bus)
{
    const std::uint64_t delay = std::uint64_t(m_delayMs) * 1000u;
    // overflow answers 0x32 and abandons reassembly, so the host's later consecutive frames are
    // ignored.
    if (m_flowControl == "overflow") {
        sendFrame({0x32, 0x00, 0x00}, fd, bus, delay, m_responseId);
        m_receiving = false;
        return;
    }
    // wait sends n wait frames 10 ms apart and then clear-to-send; e.g. wait 2 sends at delay,
    // delay+10 ms and clear-to-send at delay+20 ms.
    if (m_flowControl == "wait") {
        for (int i = 0; i < m_waitFrames; ++i)
            sendFrame({0x31, 0x00, 0x00}, fd, bus, delay + std::uint64_t(i) * 10000u, m_responseId);
        sendFrame({0x30, 0x00, 0x00}, fd, bus, delay + std::uint64_t(m_waitFrames) * 10000u, m_responseId);
        return;
    }
    // Clear-to-send with block size 0 and no separation time.
    sendFrame({0x30, 0x00, 0x00}, fd, bus, delay, m_responseId);
}

std::string UdsNode::query(const std::string &key) const
{
    if (key == "session")
        return std::to_string(m_session);
    if (key == "saves")
        return std::to_string(m_saves);
    if (key == "received")
        return std::to_string(m_received);
    if (key == "record") {
        std::string out;
        for (const std::string &entry : m_record)
            out += (out.empty() ? "" : ";") + entry;
        return out;
    }
    if (key == "requests") {
        std::string out;
        for (const std::string &request : m_requests)
            out += (out.empty() ? "" : ";") + request;
        return out;
    }
    // Two-word keys, e.g. "config F003" with the DID in hex without 0x, or "param 45" with a
    // decimal index. Unknown keys give an empty string.
    std::istringstream in(key);
    std::string word, argument;
    in >> word >> argument;
    std::uint32_t number = 0;
    if (word == "config" && parseUnsigned("0x" + argument, &number)) {
        const auto it = m_config.find(std::uint16_t(number));
        return it == m_config.end() ? std::string() : std::to_string(it->second);
    }
    if (word == "param" && parseUnsigned(argument, &number) && number < m_params.size()) {
        char text[32];
        // Six decimals, e.g. parameter 45 prints 5.000000.
        std::snprintf(text, sizeof text, "%.6f", double(m_params[number]));
        return text;
    }
    return {};
}

bool UdsNode::command(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return false;
    // Switch commands take exactly one more word, 0 or 1.
    const auto onOff = [&](bool *flag) {
        if (w.size() != 2 || (w[1] != "0" && w[1] != "1"))
            return false;
        *flag = w[1] == "1";
        return true;
    };
    std::uint32_t a = 0, b = 0;
    if (w[0] == "silent")
        return onOff(&m_silent);
    if (w[0] == "unframed")
        return onOff(&m_unframed);
    if (w[0] == "seqskip")
        return onOff(&m_seqSkip);
    if (w[0] == "foreign")
        return onOff(&m_foreign);
    // nrc <service> <code> in hex forces that negative response for the service; nrc off clears
    // all of them.
    if (w[0] == "nrc") {
        if (w.size() == 2 && w[1] == "off") {
            m_nrc.clear();
            return true;
        }
        if (w.size() != 3 || !parseUnsigned("0x" + w[1], &a) || !parseUnsigned("0x" + w[2], &b) || a > 0xFF ||
            b > 0xFF)
            return false;
        m_nrc[std::uint8_t(a)] = std::uint8_t(b);
        return true;
    }
    // pending <service> [<second byte>] in hex, or pending off.
    if (w[0] == "pending" && (w.size() == 2 || w.size() == 3)) {
        if (w[1] == "off" && w.size() == 2) {
            m_pendingOn = false;
            return true;
        }
        if (!parseUnsigned("0x" + w[1], &a) || a > 0xFF)
            return false;
        if (w.size() == 3 && (!parseUnsigned("0x" + w[2], &b) || b > 0xFF))
            return false;
        m_pendingOn = true;
        m_pendingService = std::uint8_t(a);
        m_pendingSecond = w.size() == 3 ? int(b) : -1;
        return true;
    }
    if (w[0] == "on" && w.size() == 2 && w[1] == "off") {
        m_rules.clear();
        return true;
    }
    // on <prefix> <n|*> <action> [arg]. The prefix is hex pairs without spaces. late, twice and
    // pending need up to 60000 ms, and pending also takes never. reply takes hex bytes, refuse
    // takes a hex code, and the lose actions take nothing.
    if (w[0] == "on" && (w.size() == 4 || w.size() == 5)) {
        Rule rule;
        const auto hexBytes = [&](const std::string &text, Bytes *out) {
            if (text.empty() || text.size() % 2 != 0)
                return false;
            for (std::size_t at = 0; at < text.size(); at += 2) {
                if (!parseUnsigned("0x" + text.substr(at, 2), &a))
                    return false;
                out->push_back(std::uint8_t(a));
            }
            return true;
        };
        if (!hexBytes(w[1], &rule.prefix))
            return false;
        if (w[2] != "*" && (!parseUnsigned(w[2], &a) || a < 1 || a > 100000))
            return false;
        rule.nth = w[2] == "*" ? 0 : int(a);
        rule.what = w[3];
        const bool timed = rule.what == "late" || rule.what == "twice" || rule.what == "pending";
        if (timed) {
            if (w.size() != 5)
                return false;
            if (rule.what == "pending" && w[4] == "never")
                rule.never = true;
            else if (!parseUnsigned(w[4], &a) || a > 60000)
                return false;
            else
                rule.ms = a;
        } else if (rule.what == "reply") {
            if (w.size() != 5 || !hexBytes(w[4], &rule.reply) || rule.reply.size() > 4095)
                return false;
        } else if (rule.what == "refuse") {
            if (w.size() != 5 || !parseUnsigned("0x" + w[4], &a) || a > 0xFF)
                return false;
            rule.code = std::uint8_t(a);
        } else if ((rule.what != "lose_request" && rule.what != "lose_answer") || w.size() != 4) {
            return false;
        }
        // Rules are appended, so an earlier rule wins when two qualify for the same request.
        m_rules.push_back(rule);
        return true;
    }
    if (w[0] == "delay_ms" && w.size() == 2 && parseUnsigned(w[1], &a) && a <= 60000) {
        m_delayMs = a;
        return true;
    }
    if (w[0] == "malformed" && w.size() == 2) {
        // Only these names are accepted; off clears the fault.
        static const char *const kinds[] = {"wrongdid",   "wrongindex", "wrongslice", "wrongwrite",
                                            "wrongsession", "wrongsub",   "short",      "off"};
        if (std::find(std::begin(kinds), std::end(kinds), w[1]) == std::end(kinds))
            return false;
        m_malformed = w[1] == "off" ? std::string() : w[1];
        return true;
    }
    if (w[0] == "fc") {
        if (w.size() == 2 && (w[1] == "overflow" || w[1] == "normal")) {
            m_flowControl = w[1];
            return true;
        }
        // The wait count, at most 1000, is kept for every later first frame.
        if (w.size() == 3 && w[1] == "wait" && parseUnsigned(w[2], &a) && a <= 1000) {
            m_flowControl = "wait";
            m_waitFrames = int(a);
            return true;
        }
        return false;
    }
    if (w[0] == "param" && w.size() == 3 && parseUnsigned(w[1], &a) && a < m_params.size()) {
        char *end = nullptr;
        const float value = std::strtof(w[2].c_str(), &end);
        if (!end || *end != '\0')
            return false;
        m_params[a] = value;
        return true;
    }
    // Adds or changes any DID, writable or not; the DID is in hex and the value in any base-0
    // form.
    if (w[0] == "config" && w.size() == 3 && parseUnsigned("0x" + w[1], &a) && parseUnsigned(w[2], &b)) {
        m_config[std::uint16_t(a)] = b;
        return true;
    }
    // struct <type> <offset> <hex bytes...> writes from the offset. A byte past the end fails the
    // command, but bytes before it stay written.
    if (w[0] == "struct" && w.size() >= 4 && parseUnsigned(w[1], &a) && a < m_structs.size() &&
        parseUnsigned(w[2], &b)) {
        std::size_t at = b;
        for (std::size_t i = 3; i < w.size(); ++i, ++at) {
            std::uint32_t byte = 0;
            if (at >= kStructSize || !parseUnsigned("0x" + w[i], &byte) || byte > 0xFF)
                return false;
            m_structs[a][at] = std::uint8_t(byte);
        }
        return true;
    }
    // Replaces the codes with n generated ones from 0x100000, the even ones with status 0x08 and
    // the odd ones with 0x09.
    if (w[0] == "dtcs" && w.size() == 2 && parseUnsigned(w[1], &a) && a <= 500) {
        m_dtcs.clear();
        for (std::uint32_t i = 0; i < a; ++i)
            m_dtcs.push_back({0x100000 + i, std::uint8_t(i % 2 ? 0x09 : 0x08)});
        return true;
    }
    // Sets the accel and gyro results that the routine results reply reports.
    if (w[0] == "selftest" && w.size() == 3 && (w[1] == "0" || w[1] == "1") && (w[2] == "0" || w[2] == "1")) {
        m_accelOk = w[1] == "1";
        m_gyroOk = w[2] == "1";
        return true;
    }
    return false;
}

} // namespace PcanSim
