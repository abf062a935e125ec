/*
 * Simulates the PCAN-Basic library in one process-wide Core whose state is guarded by a single
 * mutex: channels keyed by handle, per-bus time reservations and usage, injected statuses and
 * delays, simulated nodes, and a bounded call log. Each entry point first consults the injections,
 * then the channel's state, and logs its call; empty reads are only counted. A write reserves time
 * on its bus through occupyBus, records the frame as sent, and hands it to the other open channels
 * and nodes on the same bus and rates. Nodes answer through NodeBus. A read lets the bus's nodes
 * run, then takes the earliest frame that is due. Setup text is applied one line at a time by
 * runLine.
 */
#include "sim/pcan/PcanSimCore.h"

#include "sim/pcan/BusTiming.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace PcanSim {

namespace {

using namespace Basic;

// When the log is full, the oldest entry is dropped and counted in m_droppedCalls, so log indexes
// shift once the limit is reached.
constexpr std::size_t kCallLogLimit = 100000;
// What reset() and construction restore: two channels, USB1 and USB2, sharing bus can0, so a frame
// written on one reaches the other.
const char *const kDefaultSetup = "channel USB1 bus=can0\nchannel USB2 bus=can0";

struct BtrRate
{
    std::uint16_t code;
    std::uint32_t rate;
};

// Searched linearly by rateOfBtrCode. A code missing from this table still opens a channel, with a
// marked rate.
const BtrRate kBtrRates[] = {
    {0x0014, 1000000}, {0x0016, 800000}, {0x001C, 500000}, {0x011C, 250000}, {0x031C, 125000},
    {0x432F, 100000},  {0xC34E, 95000},  {0x852B, 83300},  {0x472F, 50000},  {0x1414, 47600},
    {0x8B2F, 33300},   {0x532F, 20000},  {0x672F, 10000},  {0x7F7F, 5000},
};

struct StatusText
{
    Status status;
    const char *text;
};

// The stand-in's own wording of the statuses it produces.
const StatusText kStatusTexts[] = {
    {ErrorOk, "No error"},
    {ErrorXmtFull, "Transmit buffer in CAN controller is full"},
    {ErrorOverrun, "CAN controller was read too late"},
    {ErrorQueueTransmitFull, "Transmit queue is full"},
    {ErrorBusLight, "Bus error: an error counter reached the 'light' limit"},
    {ErrorBusHeavy, "Bus error: an error counter reached the 'heavy' limit"},
    {ErrorBusOff, "Bus error: the CAN controller is in bus-off state"},
    {ErrorQueueReceiveEmpty, "Receive queue is empty"},
    {ErrorHardwareInUse, "Channel is in use by another application"},
    {ErrorIllegalHardware, "Channel hardware is not present"},
    {ErrorIllegalParameterType, "Invalid parameter"},
    {ErrorIllegalParameterValue, "Invalid parameter value"},
    {ErrorIllegalData, "Invalid data, function, or action"},
    {ErrorBusPassive, "Bus error: the CAN controller is error passive"},
    {ErrorCaution, "Operation succeeded with a caution"},
    {ErrorInitialize, "Channel is not initialized, or already initialized"},
    {ErrorIllegalOperation, "Invalid operation for the channel"},
};

// Example: 255 gives "0xFF". 16 bytes hold any 32-bit value with its prefix.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Example: bytes {0x01, 0xAB} give "01 AB". The first pair has no leading space.
std::string hexBytes(const std::uint8_t *data, int length)
{
    std::string text;
    char pair[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", data[i]);
        text += pair;
    }
    return text;
}

// len is the length the caller claimed, which can differ from the number of bytes printed. A
// classic write of length 12 prints len=12 with 8 bytes.
std::string frameText(const Frame &frame, int claimedLength)
{
    return "id=" + hex(frame.id) + " type=" + hex(frame.type) + " len=" + std::to_string(claimedLength) +
           " data=" + hexBytes(frame.data.data(), int(frame.data.size()));
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    std::string word;
    while (in >> word)
        result.push_back(word);
    return result;
}

// Base 0, so "0x10" reads as 16, "010" as octal 8, and "16" as decimal. An empty text or any
// trailing character, as in "10K", fails.
bool parseNumber(const std::string &text, std::uint64_t *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

// Caps the data at 64 bytes; the record is zeroed first so that bytes past the length read as 0.
VmxPcanSimFrame toRecord(const Frame &frame, std::uint64_t when)
{
    VmxPcanSimFrame record;
    std::memset(&record, 0, sizeof record);
    record.id = frame.id;
    record.type = frame.type;
    record.length = std::uint8_t(std::min<std::size_t>(frame.data.size(), 64));
    std::copy_n(frame.data.begin(), record.length, record.data);
    record.timestampMicros = when;
    return record;
}

} // namespace

// ---------------------------------------------------------------- rates, names

std::uint32_t rateOfBtrCode(std::uint16_t code)
{
    // An unknown code comes back with the top bit set, e.g. 0x1234 gives 0x80001234. No listed
    // rate has that bit, but two channels opened with the same unknown code still have equal rates
    // and so reach each other.
    for (const BtrRate &row : kBtrRates) {
        if (row.code == code)
            return row.rate;
    }
    return 0x80000000u | code;
}

// The K or M suffix is matched in either case, and fractions are allowed, with the result rounded
// to the nearest integer: "500k" gives 500000 and "1.5M" gives 1500000. Zero, negative numbers,
// NaN and anything above 2^32-1 are refused.
bool parseRateText(const std::string &text, std::uint32_t *rate)
{
    std::string body = upper(text);
    double factor = 1.0;
    if (!body.empty() && body.back() == 'K') {
        factor = 1000.0;
        body.pop_back();
    } else if (!body.empty() && body.back() == 'M') {
        factor = 1000000.0;
        body.pop_back();
    }
    if (body.empty())
        return false;
    char *end = nullptr;
    const double number = std::strtod(body.c_str(), &end);
    if (!end || *end != '\0' || !(number > 0.0) || number * factor > 4294967295.0)
        return false;
    *rate = std::uint32_t(number * factor + 0.5);
    return true;
}

// Commas count as spaces, and every word must be key=number, or the whole timing is refused.
// Unknown keys are kept and ignored, and a repeated key keeps its last value. Each rate is clock /
// (brp * (1 + tseg1 + tseg2)). Example: f_clock_mhz=80, nom_brp=2, nom_tseg1=63, nom_tseg2=16
// gives 80000000/160 = 500000; data_brp=2, data_tseg1=15, data_tseg2=4 gives 80000000/40 =
// 2000000.
bool ratesOfFdTiming(const std::string &timing, Rates *rates)
{
    std::map<std::string, std::uint64_t> values;
    std::string text = timing;
    std::replace(text.begin(), text.end(), ',', ' ');
    for (const std::string &word : words(text)) {
        const auto equals = word.find('=');
        std::uint64_t value = 0;
        if (equals == std::string::npos || !parseNumber(word.substr(equals + 1), &value))
            return false;
        values[word.substr(0, equals)] = value;
    }
    // f_clock_mhz wins over f_clock when both are given.
    std::uint64_t clock = 0;
    if (values.count("f_clock_mhz"))
        clock = values["f_clock_mhz"] * 1000000u;
    else if (values.count("f_clock"))
        clock = values["f_clock"];
    // All six timing keys must be present and nonzero. A zero brp would otherwise divide by zero
    // below.
    const char *keys[] = {"nom_brp", "nom_tseg1", "nom_tseg2", "data_brp", "data_tseg1", "data_tseg2"};
    for (const char *key : keys) {
        if (!values.count(key) || values[key] == 0)
            return false;
    }
    if (clock == 0)
        return false;
    const std::uint64_t nominalQuanta = values["nom_brp"] * (1 + values["nom_tseg1"] + values["nom_tseg2"]);
    const std::uint64_t dataQuanta = values["data_brp"] * (1 + values["data_tseg1"] + values["data_tseg2"]);
    rates->nominal = std::uint32_t(clock / nominalQuanta);
    rates->data = std::uint32_t(clock / dataQuanta);
    return true;
}

// Names are matched in any case and need their exact digits: "usb3" gives 0x53 and "USB9" gives
// 0x509, but "USB03" is refused because its digits don't print back as "03". Any other text must
// be a number from 1 to 0xFFFF. Answer 0 means unknown, since no handle is 0.
Handle handleOfName(const std::string &name)
{
    const std::string text = upper(name);
    int number = 0;
    if (text.rfind("USB", 0) == 0 && std::sscanf(text.c_str() + 3, "%d", &number) == 1 && number >= 1 &&
        number <= 16 && std::to_string(number) == text.substr(3))
        return Handle(number <= 8 ? 0x50 + number : 0x500 + number);
    if (text.rfind("PCI", 0) == 0 && std::sscanf(text.c_str() + 3, "%d", &number) == 1 && number >= 1 &&
        number <= 8 && std::to_string(number) == text.substr(3))
        return Handle(0x40 + number);
    std::uint64_t value = 0;
    if (parseNumber(name, &value) && value > 0 && value <= 0xFFFF)
        return Handle(value);
    return 0;
}

// The inverse of handleOfName for USB1..16 and PCI1..8. Any other handle is shown in hex.
std::string nameOfHandle(Handle handle)
{
    if (handle >= 0x51 && handle <= 0x58)
        return "USB" + std::to_string(handle - 0x50);
    if (handle >= 0x509 && handle <= 0x510)
        return "USB" + std::to_string(handle - 0x500);
    if (handle >= 0x41 && handle <= 0x48)
        return "PCI" + std::to_string(handle - 0x40);
    return hex(handle);
}

int lengthOfDlc(int dlc)
{
    static const int lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    return dlc >= 0 && dlc < 16 ? lengths[dlc] : -1;
}

// The smallest code whose length holds the given bytes: 10 bytes give code 9 (12 bytes), and more
// than 64 give -1.
int dlcOfLength(int length)
{
    for (int dlc = 0; dlc < 16; ++dlc) {
        if (lengthOfDlc(dlc) >= length)
            return dlc;
    }
    return -1;
}

// A missing key takes the fallback and succeeds. A value that is not a number, or is above 32
// bits, fails, with the reason set only if error is given.
bool optionNumber(const NodeOptions &options, const std::string &key, std::uint32_t fallback,
                  std::uint32_t *value, std::string *error)
{
    const auto it = options.find(key);
    if (it == options.end()) {
        *value = fallback;
        return true;
    }
    std::uint64_t parsed = 0;
    if (!parseNumber(it->second, &parsed) || parsed > 0xFFFFFFFFu) {
        if (error)
            *error = "option " + key + " is not a number: " + it->second;
        return false;
    }
    *value = std::uint32_t(parsed);
    return true;
}

// ---------------------------------------------------------------- nodes' view of the bus

class Core::NodeBus : public Bus
{
public:
    // eventNanos: when the frame the node is handling left the bus.
    NodeBus(Core &core, const NodeSlot &slot, std::uint64_t eventNanos)
        : m_core(core)
        , m_slot(slot)
        , m_eventNanos(eventNanos)
    {
    }
    // Reserves the bus from the handled frame's end plus delayMicros, and queues the answer for
    // host channels due at the reservation's end rounded up to whole microseconds. Example: an end
    // at 1,234,001 ns is due at 1235 us. Frames sent here go only to host channels, never to other
    // nodes.
    std::uint64_t send(const Frame &frame, std::uint64_t delayMicros) override
    {
        const Rates rates = nodeRates(m_slot);
        const std::uint64_t end = m_core.occupyBus(m_slot.bus, rates, frame, m_eventNanos + delayMicros * 1000u);
        const std::uint64_t due = (end + 999) / 1000;
        m_core.deliverToHosts(m_slot.bus, rates, frame, due, 0);
        return due;
    }
    // The handled frame's time, not the clock, so a node's schedule follows bus time even when the
    // handling call runs late.
    std::uint64_t nowMicros() const override { return m_eventNanos / 1000; }

private:
    Core &m_core;
    // Refers to an element of m_nodes, so a NodeBus must not outlive the call that made it.
    const NodeSlot &m_slot;
    std::uint64_t m_eventNanos;
};

// The nominal rate is whatever the node makes of the slot's configured rate. The data rate is the
// slot's as configured.
Rates Core::nodeRates(const NodeSlot &slot)
{
    return {slot.node->nominalRate(slot.rates.nominal), slot.rates.data};
}

// ---------------------------------------------------------------- core

Core &Core::instance()
{
    // A function-local static: one state per process, shared by every entry point and control
    // call.
    static Core core;
    return core;
}

// m_start is set before resetLocked so that times count from construction. configure() takes the
// mutex itself, and the constructor does not hold it. A failing line in the variable is reported
// on stderr, while the lines before it stay applied.
Core::Core()
    : m_start(std::chrono::steady_clock::now())
{
    resetLocked();
    if (const char *setup = std::getenv("VMX_PCAN_SIM_SETUP")) {
        std::string error;
        if (!configure(setup, &error))
            std::fprintf(stderr, "PCAN stand-in: VMX_PCAN_SIM_SETUP: %s\n", error.c_str());
    }
}

std::uint64_t Core::nowNanos() const
{
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count());
}

std::uint64_t Core::nowMicros() const
{
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count());
}

// The caller holds m_mutex. The log is emptied as well, unlike the "clear" setup line.
// m_nextNodeId is not touched, so node ids keep growing across resets.
void Core::resetLocked()
{
    m_channels.clear();
    m_buses.clear();
    m_injections.clear();
    m_nodes.clear();
    m_calls.clear();
    m_droppedCalls = 0;
    std::istringstream in(kDefaultSetup);
    std::string line;
    std::string error;
    while (std::getline(in, line))
        runLine(line, &error);
}

void Core::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    resetLocked();
}

// ';' separates lines as a newline does. The script stops at the first bad line, and the lines
// before it stay applied, for example "channel USB3 occupied; unplug USB1".
bool Core::configure(const std::string &script, std::string *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = script;
    std::replace(text.begin(), text.end(), ';', '\n');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!runLine(line, error))
            return false;
    }
    return true;
}

bool Core::runLine(const std::string &line, std::string *error)
{
    const std::vector<std::string> w = words(line);
    // Blank lines, and lines whose first word starts with '#', are skipped as comments.
    if (w.empty() || w[0][0] == '#')
        return true;
    // Drops the channels, buses, injections and nodes but keeps the call log. Channels must then
    // be named again, or every handle is unknown.
    if (w[0] == "clear") {
        m_channels.clear();
        m_buses.clear();
        m_injections.clear();
        m_nodes.clear();
        return true;
    }
    if (w[0] == "channel" && w.size() >= 2) {
        const Handle handle = handleOfName(w[1]);
        if (!handle) {
            *error = "unknown channel: " + w[1];
            return false;
        }
        // operator[] creates the channel on first mention; a later line for the same handle only
        // changes the options it names. The bus is set to can0 only if none was set yet.
        Channel &channel = m_channels[handle];
        channel.present = true;
        if (channel.bus.empty())
            channel.bus = "can0";
        for (std::size_t i = 2; i < w.size(); ++i) {
            if (w[i] == "occupied")
                channel.occupiedElsewhere = true;
            else if (w[i] == "free")
                channel.occupiedElsewhere = false;
            else if (w[i] == "absent")
                channel.present = false;
            else if (w[i].rfind("bus=", 0) == 0 && w[i].size() > 4)
                channel.bus = w[i].substr(4);
            else if (w[i].rfind("txqueue=", 0) == 0) {
                std::uint64_t capacity = 0;
                // Rejects capacities below 1 and above 1000000, and any text that is not a number.
                if (!parseNumber(w[i].substr(8), &capacity) || capacity < 1 || capacity > 1000000) {
                    *error = "bad transmit queue: " + w[i];
                    return false;
                }
                channel.transmitCapacity = std::size_t(capacity);
            } else {
                *error = "unknown channel option: " + w[i];
                return false;
            }
        }
        return true;
    }
    // Unplugging drops queued and in-flight frames and transmit reservations. An open channel
    // becomes stale, so reads and writes answer illegal hardware. Replugging only sets present, so
    // a stale channel stays stale until CAN_Uninitialize clears it and it is opened again.
    if ((w[0] == "unplug" || w[0] == "replug") && w.size() == 2) {
        Channel *channel = channelFor(handleOfName(w[1]));
        if (!channel) {
            *error = "unknown channel: " + w[1];
            return false;
        }
        if (w[0] == "unplug") {
            channel->present = false;
            channel->stale = channel->initialized;
            channel->receiveQueue.clear();
            channel->inFlight.clear();
            channel->transmitEnds.clear();
        } else {
            channel->present = true;
        }
        return true;
    }
    if (w[0] == "node") {
        // Succeeds only for an id above 0. Node options follow the kind name, as in "node echo
        // bus=can0 bitrate=500K".
        return addNodeLocked(std::vector<std::string>(w.begin() + 1, w.end()), error) > 0;
    }
    // Form: kind, entry, channel or "any", number, optional count, optional after=N. For "status"
    // the number replaces the entry's answer. For "slow" and "late" it is a delay in milliseconds
    // up to 60000, and "late" applies only to CAN_Read and CAN_ReadFD. Example: "status CAN_Write
    // USB1 0x80 2 after=3" lets three writes on USB1 pass, then answers 0x80 to the fourth and
    // fifth.
    if ((w[0] == "status" || w[0] == "slow" || w[0] == "late") && w.size() >= 4 && w.size() <= 6) {
        Injection injection;
        injection.delay = w[0] != "status";
        injection.late = w[0] == "late";
        injection.entry = w[1];
        injection.channel = w[2] == "any" ? 0 : handleOfName(w[2]);
        std::uint64_t status = 0;
        std::int64_t count = 1;
        if ((w[2] != "any" && !injection.channel) || !parseNumber(w[3], &status) ||
            (injection.delay && status > 60000) ||
            (injection.late && injection.entry != "CAN_Read" && injection.entry != "CAN_ReadFD")) {
            *error = "bad " + w[0] + " line: " + line;
            return false;
        }
        std::size_t next = 4;
        // A fifth word that does not start with after= is the count. It defaults to 1, and -1
        // means the injection never runs out.
        if (next < w.size() && w[next].rfind("after=", 0) != 0) {
            char *end = nullptr;
            count = std::strtoll(w[next].c_str(), &end, 10);
            // Decimal only. 0 and anything below -1 are refused.
            if (!end || *end != '\0' || count == 0 || count < -1) {
                *error = "bad status count: " + w[next];
                return false;
            }
            ++next;
        }
        if (next < w.size()) {
            std::uint64_t skip = 0;
            // after= must be the last word and at most 100000000.
            if (w[next].rfind("after=", 0) != 0 || !parseNumber(w[next].substr(6), &skip) || skip > 100000000 ||
                next + 1 != w.size()) {
                *error = "bad " + w[0] + " line: " + line;
                return false;
            }
            injection.skip = int(skip);
        }
        injection.status = Status(status);
        injection.remaining = int(count);
        m_injections.push_back(injection);
        return true;
    }
    // Form: "busoff" channel, optional after=N, optional writes=N. After N more writes the next
    // write sends the channel bus-off. Without writes= the channel stays bus-off until it is
    // opened again; with writes=N it refuses N writes and then recovers. A repeated option keeps
    // its last value.
    if (w[0] == "busoff" && w.size() >= 2 && w.size() <= 4) {
        Channel *channel = channelFor(handleOfName(w[1]));
        if (!channel) {
            *error = "unknown channel: " + w[1];
            return false;
        }
        std::uint64_t after = 0;
        std::uint64_t writes = 0;
        bool limited = false;
        for (std::size_t i = 2; i < w.size(); ++i) {
            if (w[i].rfind("after=", 0) == 0 && parseNumber(w[i].substr(6), &after) && after <= 100000000) {
            } else if (w[i].rfind("writes=", 0) == 0 && parseNumber(w[i].substr(7), &writes) && writes >= 1 &&
                       writes <= 100000000) {
                limited = true;
            } else {
                *error = "bad busoff line: " + line;
                return false;
            }
        }
        channel->busOffAfter = long(after);
        channel->busOffArmedWrites = limited ? long(writes) : -1;
        return true;
    }
    if (w[0] == "command" && w.size() >= 2) {
        // A fault switch or fixture command for the node placed last, so a
        // program in another process can start against a node in that state.
        if (m_nodes.empty()) {
            *error = "no node for: " + line;
            return false;
        }
        std::string text = w[1];
        for (std::size_t i = 2; i < w.size(); ++i)
            text += " " + w[i];
        if (!m_nodes.back().node->command(text)) {
            *error = "node refused: " + text;
            return false;
        }
        return true;
    }
    // Removes every status, slow and late injection at once.
    if (w[0] == "unstatus" && w.size() == 1) {
        m_injections.clear();
        return true;
    }
    *error = "unknown setup line: " + line;
    return false;
}

// Same as a "node" setup line without the leading word, but run under the lock.
int Core::addNode(const std::string &line, std::string *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return addNodeLocked(words(line), error);
}

// The caller holds m_mutex. Every kind is scanned, so if two share a name the last one wins. The
// node starts on can0 at 500000 bit/s nominal. bus=, bitrate= and data= are taken here; every
// other key=value goes to the kind's create(). A failed create consumes no id.
int Core::addNodeLocked(const std::vector<std::string> &w, std::string *error)
{
    if (w.empty()) {
        *error = "node line names no kind";
        return -1;
    }
    const NodeKind *kind = nullptr;
    for (const NodeKind &candidate : nodeKinds()) {
        if (w[0] == candidate.name)
            kind = &candidate;
    }
    if (!kind) {
        *error = "unknown node kind: " + w[0];
        return -1;
    }
    NodeSlot slot;
    slot.kind = w[0];
    slot.bus = "can0";
    slot.rates.nominal = 500000;
    NodeOptions options;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const auto equals = w[i].find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = "node option is not key=value: " + w[i];
            return -1;
        }
        const std::string key = w[i].substr(0, equals);
        const std::string value = w[i].substr(equals + 1);
        if (key == "bus") {
            slot.bus = value;
        } else if (key == "bitrate" || key == "data") {
            std::uint32_t rate = 0;
            if (!parseRateText(value, &rate)) {
                *error = "bad bit rate: " + w[i];
                return -1;
            }
            (key == "bitrate" ? slot.rates.nominal : slot.rates.data) = rate;
        } else {
            options[key] = value;
        }
    }
    slot.node = kind->create(options, error);
    if (!slot.node)
        return -1;
    slot.id = m_nextNodeId++;
    m_nodes.push_back(std::move(slot));
    return m_nodes.back().id;
}

// Linear search by id. False only when no node has that id, and then *value is left as it was.
bool Core::nodeQuery(int node, const std::string &key, std::string *value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const NodeSlot &slot : m_nodes) {
        if (slot.id == node) {
            *value = slot.node->query(key);
            return true;
        }
    }
    return false;
}

bool Core::nodeCommand(int node, const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (NodeSlot &slot : m_nodes) {
        if (slot.id == node)
            return slot.node->command(text);
    }
    return false;
}

// Looks up without creating, so a handle that no setup line has named answers null. Callers then
// treat it as absent or not open.
Core::Channel *Core::channelFor(Handle handle)
{
    const auto it = m_channels.find(handle);
    return it == m_channels.end() ? nullptr : &it->second;
}

// Finds a slow or late injection for this call, selected by late, and logs it under the lock. It
// then sleeps with the lock released, so other threads' calls carry on during the delay.
void Core::pause(const char *entry, Handle channel, bool late)
{
    Status delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!takeInjection(entry, channel, true, &delayMs, late))
            return;
        logCall(std::string(entry) + " " + hex(channel) + (late ? " returns late by " : " pauses ") +
                    std::to_string(delayMs) + " ms",
                ErrorOk);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

bool Core::injected(const char *entry, Handle channel, Status *status)
{
    return takeInjection(entry, channel, false, status);
}

// The first matching injection in the order added wins; it must match the kind, the entry name and
// the channel, where channel 0 matches every channel. While its skip count lasts, the call is let
// through unchanged, and later injections are not consulted for that call. A negative remaining
// count never runs out.
bool Core::takeInjection(const char *entry, Handle channel, bool delay, Status *status, bool late)
{
    for (auto it = m_injections.begin(); it != m_injections.end(); ++it) {
        if (it->delay != delay || it->late != late || it->entry != entry ||
            (it->channel != 0 && it->channel != channel))
            continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        *status = it->status;
        if (it->remaining > 0 && --it->remaining == 0)
            m_injections.erase(it);
        return true;
    }
    return false;
}

// Each entry is the call's text plus " -> " and the status in hex.
void Core::logCall(const std::string &text, Status status)
{
    if (m_calls.size() >= kCallLogLimit) {
        m_calls.pop_front();
        ++m_droppedCalls;
    }
    m_calls.push_back(text + " -> " + hex(status));
}

bool Core::accepts(const Channel &channel, const Frame &frame)
{
    // The adapter's own status and error frames are no messages of the bus:
    // the acceptance filter does not hold them back.
    if (channel.filter == FilterOpen || (frame.type & (FrameStatus | FrameError)))
        return true;
    if (channel.filter == FilterClose)
        return false;
    // A range applies only to frames of its own identifier width, so a standard range never admits
    // an extended frame with the same number.
    for (const FilterRange &range : channel.ranges) {
        if (range.extended == frame.isExtended() && frame.id >= range.from && frame.id <= range.to)
            return true;
    }
    return false;
}

// Queues the frame on every open, present, non-stale channel on the named bus except the sender (0
// excludes none), due and stamped at due. The claimed length is the data size. Returns how many
// channels took it.
int Core::deliverToHosts(const std::string &bus, Rates rates, const Frame &frame, std::uint64_t due,
                         Handle except)
{
    int delivered = 0;
    for (auto &[handle, channel] : m_channels) {
        if (handle == except || !channel.initialized || !channel.present || channel.stale || channel.bus != bus)
            continue;
        // A frame passes only between ends at the same rates: the nominal rate
        // always, the data rate too for a CAN FD frame (which a classic
        // channel cannot take at all).
        if (channel.rates.nominal != rates.nominal)
            continue;
        if (frame.isFd() && (!channel.fd || channel.rates.data != rates.data))
            continue;
        if (!accepts(channel, frame))
            continue;
        channel.receiveQueue.push_back({frame, std::uint32_t(frame.data.size()), due, due});
        ++delivered;
    }
    return delivered;
}

// Host channels get the frame due at the end rounded up to whole microseconds. Nodes hear it at
// once, with the exact end time as their event time. Nodes need the same nominal rate, and for CAN
// FD also the same data rate. Replies they send go through NodeBus to host channels only.
void Core::deliverFromHost(Handle sender, const Channel &channel, const Frame &frame, std::uint64_t endNanos)
{
    deliverToHosts(channel.bus, channel.rates, frame, (endNanos + 999) / 1000, sender);
    for (NodeSlot &slot : m_nodes) {
        const Rates rates = nodeRates(slot);
        if (slot.bus != channel.bus || rates.nominal != channel.rates.nominal)
            continue;
        if (frame.isFd() && rates.data != channel.rates.data)
            continue;
        NodeBus bus(*this, slot, endNanos);
        slot.node->frameReceived(frame, bus);
    }
}

// busy holds reservations sorted by start and never overlapping; past ones are dropped first. The
// frame takes the first gap at or after max(earliest, now) that is long enough. Example:
// reservations [100,200] and [250,400], start 120: a 40-ns frame fits at [200,240], while a 60-ns
// frame ends up at [400,460]. Usage counters grow with each frame, and a bus is created on first
// use. Returns the end time in nanoseconds.
std::uint64_t Core::occupyBus(const std::string &name, Rates rates, const Frame &frame, std::uint64_t earliestNanos)
{
    BusState &bus = m_buses[name];
    const FrameBits bits = frameBits(frame);
    const std::uint64_t duration = frameNanos(bits, rates.nominal, frame.isFd() ? rates.data : 0);
    const std::uint64_t now = nowNanos();
    auto &busy = bus.busy;
    busy.erase(std::remove_if(busy.begin(), busy.end(), [now](const auto &slot) { return slot.second <= now; }),
               busy.end());
    std::uint64_t start = std::max(earliestNanos, now);
    auto at = busy.begin();
    for (; at != busy.end(); ++at) {
        if (at->second <= start)
            continue;
        if (at->first >= start + duration)
            break; // the gap before this reservation is long enough
        start = at->second;
    }
    busy.insert(at, {start, start + duration});
    ++bus.frames;
    bus.bits += bits.nominal + bits.data;
    bus.busyNanos += duration;
    return start + duration;
}

// Called for each write that passed the other checks. Example with after=2 writes=3: writes 1 and
// 2 go out, write 3 turns the channel bus-off, and writes 3 to 5 are refused. The fifth clears the
// flag but is itself still refused, and write 6 goes out. A node on the bus at the same nominal
// rate that reports the frame as upsetting turns the channel bus-off until it is opened again.
bool Core::refusedForBusOff(Channel &channel, const Frame &frame)
{
    if (!channel.busOff && channel.busOffAfter == 0) {
        channel.busOff = true;
        channel.busOffWrites = channel.busOffArmedWrites;
        channel.busOffAfter = -1;
    } else if (!channel.busOff && channel.busOffAfter > 0) {
        --channel.busOffAfter;
    }
    if (!channel.busOff) {
        for (const NodeSlot &slot : m_nodes) {
            if (slot.bus == channel.bus && nodeRates(slot).nominal == channel.rates.nominal &&
                slot.node->upsets(frame, channel.rates.nominal, channel.rates.data)) {
                channel.busOff = true;
                channel.busOffWrites = -1;
                break;
            }
        }
    }
    if (!channel.busOff)
        return false;
    if (channel.busOffWrites > 0 && --channel.busOffWrites == 0)
        channel.busOff = false; // recovered: the next write goes out
    return true;
}

// Gives each node on the bus a turn at the current time. Here only reads call it, so nodes act on
// their own only while the program polls.
void Core::idleNodes(const std::string &busName)
{
    for (NodeSlot &slot : m_nodes) {
        if (slot.bus != busName)
            continue;
        NodeBus bus(*this, slot, nowNanos());
        slot.node->idle(bus);
    }
}

// Frames not yet due stay queued. Among due frames the earliest due wins, and a tie goes to the
// one queued first, since the comparison is strict. Returns false when nothing is due.
bool Core::takeDue(Channel &channel, Queued *out)
{
    const std::uint64_t now = nowMicros();
    // A frame carried over from before the channel was opened again passes
    // the filter set since, or is not received.
    channel.receiveQueue.erase(std::remove_if(channel.receiveQueue.begin(), channel.receiveQueue.end(),
                                              [&](const Queued &queued) {
                                                  return queued.carried && queued.due <= now
                                                         && !accepts(channel, queued.frame);
                                              }),
                               channel.receiveQueue.end());
    std::size_t best = channel.receiveQueue.size();
    for (std::size_t i = 0; i < channel.receiveQueue.size(); ++i) {
        const Queued &queued = channel.receiveQueue[i];
        if (queued.due <= now && (best == channel.receiveQueue.size() || queued.due < channel.receiveQueue[best].due))
            best = i;
    }
    if (best == channel.receiveQueue.size())
        return false;
    *out = channel.receiveQueue[best];
    channel.receiveQueue.erase(channel.receiveQueue.begin() + std::ptrdiff_t(best));
    return true;
}

// ---------------------------------------------------------------- entry points

Status Core::refuseOpen(const Channel *channel)
{
    // The order fixes the answer when several apply: absent first, then in use elsewhere, then
    // already open.
    if (!channel || !channel->present)
        return ErrorIllegalHardware;
    if (channel->occupiedElsewhere)
        return ErrorHardwareInUse;
    if (channel->initialized)
        return ErrorInitialize;
    return ErrorOk;
}

// Every open starts with an open filter, empty queues and auto-reset off. In-flight frames are
// carried over only when both rates match those the channel had when it was closed, and only
// frames still due in the future. Carried frames are filtered again when taken.
void Core::open(Channel &channel, bool fd, Rates rates) const
{
    // Opening the channel again is what ends a bus-off; an armed one stays armed.
    channel.busOff = false;
    channel.busOffWrites = -1;
    channel.initialized = true;
    channel.fd = fd;
    channel.rates = rates;
    channel.filter = FilterOpen;
    channel.ranges.clear();
    channel.receiveQueue.clear();
    channel.transmitEnds.clear();
    channel.busOffAutoReset = 0;
    // What was still on its way when the channel was closed arrives now, at
    // the rates it travels at; what arrived while it was closed is lost.
    const std::uint64_t now = nowMicros();
    if (rates.nominal == channel.inFlightRates.nominal && rates.data == channel.inFlightRates.data) {
        for (Queued queued : channel.inFlight) {
            if (queued.due > now) {
                queued.carried = true;
                channel.receiveQueue.push_back(queued);
            }
        }
    }
    channel.inFlight.clear();
}

// Classic opening: the nominal rate comes from the BTR code and the data rate is 0. An injected
// status replaces the answer, but an injected OK or caution still opens a channel that could be
// opened; any other injected status leaves it closed.
Status Core::initialize(Handle handle, BtrCode code, unsigned type, unsigned port, unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    if (injected("CAN_Initialize", handle, &status)) {
        // Success-like answers (CAUTION) still open the channel.
        if ((status == ErrorOk || status == ErrorCaution) && refuseOpen(channel) == ErrorOk)
            open(*channel, false, {rateOfBtrCode(code), 0});
    } else if ((status = refuseOpen(channel)) == ErrorOk) {
        open(*channel, false, {rateOfBtrCode(code), 0});
    }
    logCall("CAN_Initialize " + hex(handle) + " btr=" + hex(code) + " type=" + std::to_string(type) +
                " port=" + std::to_string(port) + " irq=" + std::to_string(irq),
            status);
    return status;
}

// Unlike the classic call, any injected status, even OK, leaves the channel closed. A null or
// unparsable timing string answers an illegal parameter value.
Status Core::initializeFd(Handle handle, const char *timing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string text = timing ? timing : "";
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    Rates rates;
    if (injected("CAN_InitializeFD", handle, &status)) {
    } else if ((status = refuseOpen(channel)) != ErrorOk) {
    } else if (!ratesOfFdTiming(text, &rates)) {
        status = ErrorIllegalParameterValue;
    } else {
        open(*channel, true, rates);
    }
    logCall("CAN_InitializeFD " + hex(handle) + " timing=\"" + text + "\"", status);
    return status;
}

Status Core::uninitialize(Handle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorOk;
    // Handle 0 closes every channel without error. A specific handle that is unknown or already
    // closed answers not initialized.
    if (!injected("CAN_Uninitialize", handle, &status)) {
        if (handle == 0) { // every channel
            for (auto &entry : m_channels) {
                entry.second.initialized = false;
                entry.second.stale = false;
            }
        } else {
            Channel *channel = channelFor(handle);
            if (!channel || !channel->initialized) {
                status = ErrorInitialize;
            } else {
                channel->initialized = false;
                channel->stale = false;
            }
        }
    } else if (Channel *channel = channelFor(handle)) {
        channel->initialized = false; // a failing close still releases the channel
        channel->stale = false;
    }
    if (Channel *channel = channelFor(handle); channel && !channel->initialized) {
        // Read or not, what has arrived goes with the closed channel; what is
        // still on its way is on the bus, for a channel opened again in time.
        const std::uint64_t now = nowMicros();
        channel->inFlight.clear();
        for (const Queued &queued : channel->receiveQueue) {
            if (queued.due > now)
                channel->inFlight.push_back(queued);
        }
        // Remembered so that open() carries these frames over only at matching rates.
        channel->inFlightRates = channel->rates;
        channel->receiveQueue.clear();
    }
    logCall("CAN_Uninitialize " + hex(handle), status);
    return status;
}

// The caller holds m_mutex. Checks run in a fixed order: injection, open, present and not stale,
// classic or FD mode matching the call, then a record being given. An empty read on a bus-off
// channel answers bus-off instead of queue empty. Failures are logged without a frame; a
// successful read is logged with it.
Status Core::takeFrame(const char *entry, Handle handle, bool fd, bool hasRecord, Queued *queued)
{
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    if (injected(entry, handle, &status)) {
    } else if (!channel || !channel->initialized) {
        status = ErrorInitialize;
    } else if (!channel->present || channel->stale) {
        status = ErrorIllegalHardware;
    } else if (channel->fd != fd) {
        status = ErrorIllegalOperation;
    } else if (!hasRecord) {
        status = ErrorIllegalParameterValue;
    } else {
        idleNodes(channel->bus);
        if (!takeDue(*channel, queued)) {
            ++channel->emptyReads; // counted, not logged: the readers poll all the time
            return channel->busOff ? ErrorBusOff : ErrorQueueReceiveEmpty;
        }
        logCall(std::string(entry) + " " + hex(handle) + " " + frameText(queued->frame, int(queued->claimedLength)),
                status);
        return status;
    }
    logCall(std::string(entry) + " " + hex(handle), status);
    return status;
}

// Zero-fills the record's data and copies at most its size, 8 bytes classic or 64 FD. The length
// field and the timestamp are left to the caller.
template <typename Record>
Status Core::takeRecord(const char *entry, Handle handle, bool fd, Record *message, Queued *queued)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Status status = takeFrame(entry, handle, fd, message != nullptr, queued);
    if (status != ErrorOk)
        return status;
    message->id = queued->frame.id;
    message->type = queued->frame.type;
    std::memset(message->data, 0, sizeof message->data);
    std::copy_n(queued->frame.data.begin(), std::min(queued->frame.data.size(), sizeof message->data),
                message->data);
    return status;
}

Status Core::read(Handle handle, CanMessage *message, CanTimestamp *timestamp)
{
    Queued queued;
    const Status status = takeRecord("CAN_Read", handle, false, message, &queued);
    if (status != ErrorOk)
        return status;
    // Reports the claimed length, capped at 255, which can exceed the 8 bytes actually copied.
    message->length = std::uint8_t(std::min<std::uint32_t>(queued.claimedLength, 255));
    if (timestamp) {
        // Splits the stamp in microseconds: 5,001,234 gives millis 5001, overflow 0, micros 234.
        const std::uint64_t millis = queued.stamp / 1000;
        timestamp->millis = std::uint32_t(millis & 0xFFFFFFFFu);
        timestamp->millisOverflow = std::uint16_t(millis >> 32);
        timestamp->micros = std::uint16_t(queued.stamp % 1000);
    }
    return status;
}

Status Core::readFd(Handle handle, CanMessageFd *message, TimestampFd *timestamp)
{
    Queued queued;
    const Status status = takeRecord("CAN_ReadFD", handle, true, message, &queued);
    if (status != ErrorOk)
        return status;
    // The code comes from the actual data size, not the claimed length: 10 bytes give code 9.
    message->dlc = std::uint8_t(dlcOfLength(std::min<int>(int(queued.frame.data.size()), 64)));
    if (timestamp)
        *timestamp = queued.stamp;
    return status;
}

// The caller holds m_mutex. An injected status replaces every check, and then nothing is sent. The
// bus-off check comes last so that only otherwise valid writes count toward after= and writes=.
// The call is logged with the claimed length whether or not the write went out.
Status Core::putFrame(const char *entry, Handle handle, bool fd, const Frame *frame, int claimedLength,
                           bool valid)
{
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    if (injected(entry, handle, &status)) {
    } else if (!channel || !channel->initialized) {
        status = ErrorInitialize;
    } else if (!channel->present || channel->stale) {
        status = ErrorIllegalHardware;
    } else if (channel->fd != fd) {
        status = ErrorIllegalOperation;
    } else if (!frame || !valid) {
        status = ErrorIllegalData;
    } else if (!frame->idFitsType()) {
        // As the real library answers an identifier wider than the frame's type.
        status = ErrorIllegalParameterValue;
    } else if (refusedForBusOff(*channel, *frame)) {
        status = ErrorBusOff;
    } else {
        // The frame waits in the channel's transmit queue behind the frames
        // written before it, then takes the bus for its bits' time.
        const std::uint64_t now = nowNanos();
        // ends holds the end times of this channel's frames still on the bus. It is what txqueue=
        // limits, and each new frame starts no earlier than the last of them. Example: with
        // txqueue=1, a second write before the first frame ends answers transmit queue full.
        auto &ends = channel->transmitEnds;
        while (!ends.empty() && ends.front() <= now)
            ends.pop_front();
        if (ends.size() >= channel->transmitCapacity) {
            status = ErrorQueueTransmitFull;
        } else {
            const std::uint64_t end = occupyBus(channel->bus, channel->rates, *frame, ends.empty() ? now : ends.back());
            ends.push_back(end);
            // The sent record's time is the end truncated to microseconds, while receivers get it
            // rounded up.
            channel->sent.push_back(toRecord(*frame, end / 1000));
            deliverFromHost(handle, *channel, *frame, end);
        }
    }
    logCall(std::string(entry) + " " + hex(handle) + (frame ? " " + frameText(*frame, claimedLength) : std::string()),
            status);
    return status;
}

Status Core::write(Handle handle, const CanMessage *message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!message)
        return putFrame("CAN_Write", handle, false, nullptr, 0, false);
    Frame frame;
    frame.id = message->id;
    frame.type = message->type;
    // At most 8 bytes are taken. A length above 8, or an FD, bit-rate-switch or status type bit,
    // makes the write invalid, and it answers illegal data while the log still shows the claimed
    // length.
    frame.data.assign(message->data, message->data + std::min<int>(message->length, 8));
    const bool valid = message->length <= 8 && !(message->type & (FrameFd | FrameBitRateSwitch | FrameStatus));
    return putFrame("CAN_Write", handle, false, &frame, message->length, valid);
}

Status Core::writeFd(Handle handle, const CanMessageFd *message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null message or a code above 15 answers illegal data, logged without a frame.
    const int length = message ? lengthOfDlc(message->dlc) : -1;
    if (length < 0)
        return putFrame("CAN_WriteFD", handle, true, nullptr, 0, false);
    Frame frame;
    frame.id = message->id;
    frame.type = message->type;
    frame.data.assign(message->data, message->data + length);
    // More than 8 bytes need the FD type bit, and the status bit is never allowed. Code 9 without
    // the FD bit is refused.
    const bool valid = ((message->type & FrameFd) || length <= 8) && !(message->type & FrameStatus);
    return putFrame("CAN_WriteFD", handle, true, &frame, length, valid);
}

// The mode must be standard or extended, from must not exceed to, and to must fit the mode's
// identifier width.
Status Core::filterMessages(Handle handle, std::uint32_t from, std::uint32_t to, FilterMode mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    if (injected("CAN_FilterMessages", handle, &status)) {
    } else if (!channel || !channel->initialized) {
        status = ErrorInitialize;
    } else if ((mode != ModeStandard && mode != ModeExtended) || from > to ||
               to > (mode == ModeExtended ? kLargestExtendedId : kLargestStandardId)) {
        status = ErrorIllegalParameterValue;
    } else {
        // Each call adds its range to what the channel accepts; an open filter
        // is narrowed to the range first.
        if (channel->filter != FilterCustom)
            channel->ranges.clear();
        channel->filter = FilterCustom;
        channel->ranges.push_back({from, to, mode == ModeExtended});
    }
    logCall("CAN_FilterMessages " + hex(handle) + " from=" + hex(from) + " to=" + hex(to) +
                " mode=" + std::to_string(mode),
            status);
    return status;
}

Status Core::getValue(Handle handle, Parameter parameter, void *buffer, std::uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    std::uint32_t value = 0;
    if (injected("CAN_GetValue", handle, &status)) {
    } else if (!buffer) {
        status = ErrorIllegalParameterValue;
    } else if (parameter == ParameterChannelCondition) {
        if (length < 4) {
            status = ErrorIllegalParameterValue;
        } else {
            value = !channel || !channel->present ? ChannelUnavailable
                    : (channel->initialized || channel->occupiedElsewhere) ? ChannelOccupied
                                                                           : ChannelAvailable;
            std::memcpy(buffer, &value, 4);
        }
    } else if (parameter == ParameterMessageFilter) {
        if (!channel || !channel->initialized)
            status = ErrorInitialize;
        else if (length < 4)
            status = ErrorIllegalParameterValue;
        else {
            value = channel->filter;
            std::memcpy(buffer, &value, 4);
        }
    } else if (parameter == ParameterBusOffAutoReset) {
        if (!channel || !channel->initialized)
            status = ErrorInitialize;
        else if (length < 1)
            status = ErrorIllegalParameterValue;
        else {
            value = channel->busOffAutoReset;
            // Zeroes the caller's whole buffer, then copies at most four bytes of the value.
            std::memset(buffer, 0, length);
            std::memcpy(buffer, &value, std::min<std::uint32_t>(length, 4));
        }
    } else {
        // Any other parameter answers an illegal parameter type.
        status = ErrorIllegalParameterType;
    }
    logCall("CAN_GetValue " + hex(handle) + " parameter=" + std::to_string(parameter) +
                " length=" + std::to_string(length) + " value=" + std::to_string(value),
            status);
    return status;
}

Status Core::setValue(Handle handle, Parameter parameter, void *buffer, std::uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorOk;
    Channel *channel = channelFor(handle);
    std::uint32_t value = 0;
    // Read before the checks, so the log shows the value even when the call is refused.
    if (buffer && length > 0)
        std::memcpy(&value, buffer, std::min<std::uint32_t>(length, 4));
    if (injected("CAN_SetValue", handle, &status)) {
    } else if (!buffer) {
        status = ErrorIllegalParameterValue;
    } else if (parameter == ParameterMessageFilter) {
        if (!channel || !channel->initialized)
            status = ErrorInitialize;
        else if (length < 4 || (value != FilterOpen && value != FilterClose))
            status = ErrorIllegalParameterValue;
        else {
            channel->filter = value;
            channel->ranges.clear();
        }
    } else if (parameter == ParameterBusOffAutoReset) {
        if (!channel || !channel->initialized)
            status = ErrorInitialize;
        else if (length < 1 || (value & 0xFF) > 1)
            status = ErrorIllegalParameterValue;
        else
            channel->busOffAutoReset = std::uint8_t(value & 0xFF);
    } else {
        status = ErrorIllegalParameterType;
    }
    logCall("CAN_SetValue " + hex(handle) + " parameter=" + std::to_string(parameter) +
                " length=" + std::to_string(length) + " value=" + std::to_string(value),
            status);
    return status;
}

// The answer stays an illegal parameter value unless a buffer is given and the status is in the
// table. The text is cut to ErrorTextBufferSize bytes, terminator included. The language only
// appears in the log. Injections are looked up with channel 0, so only "any" injections apply
// here.
Status Core::getErrorText(Status error, std::uint16_t language, char *buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status status = ErrorIllegalParameterValue;
    if (injected("CAN_GetErrorText", 0, &status)) {
    } else if (buffer) {
        for (const StatusText &row : kStatusTexts) {
            if (row.status == error) {
                std::snprintf(buffer, ErrorTextBufferSize, "%s", row.text);
                status = ErrorOk;
            }
        }
    }
    logCall("CAN_GetErrorText " + hex(error) + " language=" + hex(language), status);
    return status;
}

// ---------------------------------------------------------------- control

int Core::injectFrame(Handle handle, const VmxPcanSimFrame &record)
{
    // Returns 0 for a closed or unknown channel, or a frame its filter refuses. A classic frame
    // keeps the claimed length but at most 8 data bytes.
    std::lock_guard<std::mutex> lock(m_mutex);
    Channel *channel = channelFor(handle);
    if (!channel || !channel->initialized)
        return 0;
    Frame frame;
    frame.id = record.id;
    frame.type = record.type;
    frame.data.assign(record.data, record.data + std::min<int>(record.length, 64));
    if (!accepts(*channel, frame))
        return 0;
    // Due at once; a given time stamp is what the read reports.
    const std::uint64_t now = nowMicros();
    Queued queued{frame, record.length, now, record.timestampMicros ? record.timestampMicros : now};
    if (!frame.isFd() && queued.frame.data.size() > 8)
        queued.frame.data.resize(8);
    channel->receiveQueue.push_back(queued);
    return 1;
}

// Queued at once on matching host channels, without reserving bus time, so it is not counted in
// the bus's usage and nodes never hear it.
int Core::busFrame(const std::string &bus, Rates rates, const VmxPcanSimFrame &record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Frame frame;
    frame.id = record.id;
    frame.type = record.type;
    frame.data.assign(record.data, record.data + std::min<int>(record.length, 64));
    return deliverToHosts(bus, rates, frame, nowMicros(), 0);
}

// False for a bus nothing has reserved since the last reset or clear. Busy time is truncated to
// whole microseconds.
bool Core::busUsage(const std::string &name, VmxPcanSimBusUsage *usage)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_buses.find(name);
    if (it == m_buses.end())
        return false;
    usage->frames = it->second.frames;
    usage->bits = it->second.bits;
    usage->busyMicros = it->second.busyNanos / 1000;
    return true;
}

// Counts only the entries kept, so after the limit index 0 is no longer the first call ever made.
int Core::callCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_calls.size());
}

bool Core::callText(int index, std::string *text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || std::size_t(index) >= m_calls.size())
        return false;
    *text = m_calls[std::size_t(index)];
    return true;
}

// Kept across reopening; it starts over only when the channel is recreated by reset or clear.
std::uint64_t Core::emptyReadCount(Handle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Channel *channel = channelFor(handle);
    return channel ? channel->emptyReads : 0;
}

// The sent list is not cleared by opening or closing, only by reset or clear.
int Core::transmittedCount(Handle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Channel *channel = channelFor(handle);
    return channel ? int(channel->sent.size()) : 0;
}

bool Core::transmitted(Handle handle, int index, VmxPcanSimFrame *frame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Channel *channel = channelFor(handle);
    if (!channel || index < 0 || std::size_t(index) >= channel->sent.size())
        return false;
    *frame = channel->sent[std::size_t(index)];
    return true;
}

bool Core::isInitialized(Handle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Channel *channel = channelFor(handle);
    return channel && channel->initialized;
}

// Counts every queued frame, including those not yet due.
int Core::pendingCount(Handle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Channel *channel = channelFor(handle);
    return channel ? int(channel->receiveQueue.size()) : 0;
}

} // namespace PcanSim
