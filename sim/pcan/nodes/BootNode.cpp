/*
 * Base behaviour for simulated boot-loader nodes. Frames a host writes are fed into a
 * HostSplitter, and each complete host message is turned into a unit note, a logged request and a
 * reply. The node keeps a flash image, erased to 0xFF, that program packets write into. Mode moves
 * between Application, Restarting, BootLoader and Indicator: restartInto starts a timed restart
 * and settle finishes it. Requests of the sync, erase, crc and program kinds are logged with a
 * per-kind number and a fate, and test commands add line faults that change how a numbered request
 * is answered through answerRequest and reply. m_switches and m_counts gate which commands and
 * query counters a family offers.
 */
#include "sim/pcan/nodes/BootNode.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

namespace PcanSim {

using namespace BootWire;

namespace {
// The line of a family whose messages all come on one line.
constexpr BootNode::Line kOneLine{};
} // namespace

// m_line starts on kOneLine, a value-initialised Line, so requestKind and handle read its steps,
// packets and other fields from there. switches and counts are bit masks, later tested against the
// Switch* and Count* bits.
BootNode::BootNode(unsigned switches, unsigned counts) : m_line(&kOneLine), m_switches(switches), m_counts(counts) {}

// Each option falls back to the family default passed in. The result is false only when
// optionNumber fails. Out-of-range values still return true, with *inRange false, and leave the
// flash and the times as they were, so the caller decides how to report them. For example,
// region=4096 erase_ms=20 gives 4096 bytes of 0xFF and m_eraseMicros of 20000.
bool BootNode::readRegionAndTimes(const NodeOptions &options, std::uint32_t region, std::uint32_t eraseMs,
                                  std::uint32_t restartMs, bool *inRange, std::string *error)
{
    if (!optionNumber(options, "region", region, &region, error) ||
        !optionNumber(options, "erase_ms", eraseMs, &eraseMs, error) ||
        !optionNumber(options, "restart_ms", restartMs, &restartMs, error))
        return false;
    *inRange = region != 0 && region <= kLargestRegion && eraseMs <= kLongestTimeMs && restartMs <= kLongestTimeMs;
    if (*inRange) {
        m_flash.assign(region, 0xFF);
        m_eraseMicros = eraseMs * 1000u;
        m_restartMicros = restartMs * 1000u;
    }
    return true;
}

// The offered names are "app" and "boot", plus "indicator" only when withIndicator is set. The
// chosen index selects from modes in the same order, so "boot" gives index 1, which is
// Mode::BootLoader.
bool BootNode::readStart(const NodeOptions &options, bool withIndicator, std::string *error)
{
    const std::vector<std::string> names{"app", "boot", "indicator"};
    const Mode modes[] = {Mode::Application, Mode::BootLoader, Mode::Indicator};
    std::size_t start = 0;
    if (!optionStart(options, {names.begin(), names.begin() + (withIndicator ? 3 : 2)}, &start, error))
        return false;
    m_mode = modes[start];
    return true;
}

// The node is Restarting at once; settle moves it to next once the clock reaches now +
// m_restartMicros.
void BootNode::restartInto(Mode next, std::uint64_t now)
{
    m_mode = Mode::Restarting;
    m_afterRestart = next;
    m_restartEndsMicros = now + m_restartMicros;
}

// Nothing happens unless a restart is running and its end time has come. For example, a restart
// begun at 1000 with m_restartMicros of 5000 is still running at 5999 and ends at 6000. Leaving it
// clears m_opened and the splitter, so the opening must be sent again and bytes of a half-received
// message are dropped.
void BootNode::settle(std::uint64_t now)
{
    if (m_mode != Mode::Restarting || now < m_restartEndsMicros)
        return;
    m_mode = m_afterRestart;
    m_opened = false;
    m_splitter.clear();
    restarted(now);
}

// Every message the splitter completes from these bytes is handled, in the order take returns
// them.
void BootNode::hear(const Frame &frame, HostSplitter &splitter, Bus &bus)
{
    splitter.feed(frame.data.data(), frame.data.size(), bus.nowMicros());
    for (const HostMessage &message : splitter.take())
        handle(message, bus);
}

// A family with no opening text listens as soon as it is in BootLoader mode; otherwise it listens
// only after the opening text has been heard in that mode.
bool BootNode::listening() const
{
    return m_mode == Mode::BootLoader && (m_opened || m_openingText.empty());
}

namespace {

const char *const kKindNames[] = {"sync", "erase", "crc", "program"};

} // namespace

// Only requests whose step or packets the line supports get a kind. Anything else returns -1 and
// is not logged as a request.
int BootNode::requestKind(const HostMessage &message) const
{
    if (message.kind == HostMessage::Program)
        return m_line->packets ? KindProgram : -1;
    if (message.kind != HostMessage::Command)
        return -1;
    if (message.command == CommandSync && (m_line->steps & StepSync))
        return KindSync;
    if (message.command == CommandErase && (m_line->steps & StepErase))
        return KindErase;
    if (message.command == CommandCrcQuery && (m_line->steps & StepCrc))
        return KindCrc;
    return -1;
}

// The first matching fault wins, so an earlier fault of the same what and kind hides a later one.
// A fault number of 0 matches every request of the kind.
bool BootNode::lineFault(LineFault::What what, int kind, int number, std::uint64_t *micros) const
{
    for (const LineFault &fault : m_lineFaults) {
        if (fault.what == what && fault.kind == kind && (fault.number == 0 || fault.number == number)) {
            if (micros)
                *micros = fault.micros;
            return true;
        }
    }
    return false;
}

// Precondition: handle has just pushed the request being answered, so m_requests.back() is that
// request. An ignore fault's number counts down the requests still to ignore, and it stops
// matching when the count reaches 0. So "ignore sync 2" drops the first two syncs and answers the
// third.
void BootNode::answerRequest(int kind, const std::function<void()> &action)
{
    Request &request = m_requests.back();
    // A node still starting neither does nor answers it.
    const auto ignore = std::find_if(m_lineFaults.begin(), m_lineFaults.end(), [&](const LineFault &fault) {
        return fault.what == LineFault::Ignore && fault.kind == kind && fault.number > 0;
    });
    if (ignore != m_lineFaults.end()) {
        --ignore->number;
        request.fate = Request::Ignored;
        return;
    }
    // m_answering points reply at this request so its answers are recorded. The late, twice,
    // lose_answer and split faults are looked up by this request's own number.
    m_answering = std::ptrdiff_t(m_requests.size() - 1);
    m_answerLateMicros = 0;
    m_answerAgainMicros = 0;
    lineFault(LineFault::Late, kind, request.number, &m_answerLateMicros);
    m_answerTwice = lineFault(LineFault::Twice, kind, request.number, &m_answerAgainMicros);
    m_answerLost = lineFault(LineFault::LoseAnswer, kind, request.number);
    m_answerSplitMicros = 0;
    lineFault(LineFault::Split, kind, request.number, &m_answerSplitMicros);
    action();
    // Cleared after the action, so a reply sent outside answerRequest, such as a version reply,
    // goes straight out without faults or a record.
    m_answering = -1;
    m_answerSplitMicros = 0;
}

void BootNode::handle(const HostMessage &message, Bus &bus)
{
    // A message whose CRC fails is only counted and noted; it never becomes a request and gets no
    // answer.
    if (!message.crcOk) {
        ++m_bad;
        m_units.note("bad");
        return;
    }
    const int kind = requestKind(message);
    const std::string unit = message.kind == HostMessage::Program ? "program@" + hex(message.address)
                             : kind >= 0                           ? kKindNames[kind]
                                                                   : std::string();
    if (kind >= 0) {
        Request request;
        request.unit = unit;
        // Numbers are per kind and start at 1; they are what line faults match against.
        request.number = ++m_requestCounts[kind];
        request.atMicros = bus.nowMicros();
        // A lost request is still logged with fate Lost, but the return below comes before any
        // unit note.
        const bool lost = lineFault(LineFault::Lose, kind, request.number);
        if (lost)
            request.fate = Request::Lost;
        m_requests.push_back(request);
        if (lost)
            return; // the node never hears it
    }
    if (message.kind == HostMessage::Handshake || message.kind == HostMessage::Text) {
        // The opening text is noted under m_openingUnit in any mode, but it opens the boot-loader
        // and counts in m_opens only in BootLoader mode.
        const bool opening = !m_openingText.empty() && message.text == m_openingText;
        m_units.note(opening ? m_openingUnit : message.kind == HostMessage::Handshake ? "handshake" : message.text);
        if (opening && m_mode == Mode::BootLoader) {
            m_opened = true;
            ++m_opens;
        }
        return;
    }
    if (message.kind == HostMessage::Program) {
        m_units.note(unit);
        // A packet the node does not answer stays logged as Taken with no answers, which
        // requestsText shows as "unanswered".
        if (m_line->packets && listening())
            answerRequest(kind, [&] { program(message, bus); });
        return;
    }
    struct Word
    {
        std::uint16_t command;
        Step step;
        const char *unit;
    };
    // A command matches only when the line's steps include its step. Unmatched commands are noted
    // as m_line->other followed by the command number.
    const Word known[] = {
        {CommandEnterBootLoader, StepEnter, "enter"}, {CommandVersionQuery, StepVersion, "version"},
        {CommandSync, StepSync, "sync"},              {CommandErase, StepErase, "erase"},
        {CommandCrcQuery, StepCrc, "crc"},            {CommandReboot, StepReboot, m_rebootUnit},
    };
    const auto word = std::find_if(std::begin(known), std::end(known), [&](const Word &w) {
        return w.command == message.command && (m_line->steps & w.step);
    });
    if (word == std::end(known)) {
        m_units.note(m_line->other + std::to_string(message.command));
        return;
    }
    m_units.note(word->unit);
    // Enter, version and reboot are handled whether or not the node listens. Enter and version act
    // only in Application mode, and reboot itself checks listening.
    switch (word->step) {
    case StepEnter:
        if (m_mode == Mode::Application)
            enterBootLoader(bus);
        return;
    case StepVersion:
        if (m_mode == Mode::Application)
            reply(bus, ReplyVersion, versionPayload(m_version, m_versionPayloadSize), 0);
        return;
    case StepReboot:
        reboot(bus);
        return;
    default:
        break;
    }
    // Sync, erase and crc need a listening node and go through answerRequest, so line faults apply
    // to them.
    if (!listening())
        return;
    answerRequest(kind, [&] {
        if (word->step == StepSync)
            sync(bus);
        else if (word->step == StepErase)
            erase(bus);
        else
            crcQuery(bus);
    });
}

void BootNode::enterBootLoader(Bus &bus)
{
    restartInto(Mode::BootLoader, bus.nowMicros());
}

void BootNode::sync(Bus &bus)
{
    // The delay is m_syncMicros, which sync_delay sets.
    reply(bus, ReplyResult, words(kResultOk, 0), m_syncMicros);
}

void BootNode::erase(Bus &bus)
{
    // The flash is erased at once, and only the answer waits m_eraseMicros.
    eraseRegion();
    reply(bus, ReplyResult, words(m_eraseResult, 0), m_eraseMicros);
}

void BootNode::crcQuery(Bus &bus)
{
    // With crc_silent the request gets no answer. With wrong_crc the reported value is shifted by
    // kWrongCrcOffset while the flash itself is unchanged.
    if (!m_crcSilent)
        reply(bus, ReplyCrc, words(0, flashCrc() + (m_wrongCrc ? kWrongCrcOffset : 0)), 0);
}

void BootNode::reboot(Bus &bus)
{
    (void)bus;
    if (listening())
        leaveBootLoader();
}

void BootNode::leaveBootLoader()
{
    // The application starts; the repeats of the command find it running.
    m_mode = Mode::Application;
    m_opened = false;
    ++m_reboots;
}

void BootNode::eraseRegion()
{
    std::fill(m_flash.begin(), m_flash.end(), 0xFF);
    m_erased = true;
    // m_regionCrc is told of every change to m_flash, here and in program.
    m_regionCrc.changed();
    m_written = 0;
}

bool BootNode::packetData(const HostMessage &message, Bytes *data) const
{
    // Data longer than kSmallProgramDataSize is refused; program then answers with kResultRefused.
    if (message.dataLength > kSmallProgramDataSize)
        return false;
    data->assign(message.data(), message.data() + message.dataLength);
    return true;
}

void BootNode::program(const HostMessage &message, Bus &bus)
{
    // Drop comes before refuse: a dropped packet uses up one drop and gets no reply at all.
    if (m_drop.matches(message.address)) {
        --m_drop.remaining;
        return;
    }
    // The end is computed in 64 bits so address + length cannot wrap. For example, 0xFFFFFFF0 + 32
    // stays above any region size and is refused.
    const std::uint64_t end = std::uint64_t(message.address) + message.dataLength;
    // Refused: on purpose, before an erase, beyond the region, or data the
    // boot-loader does not take.
    const bool refused = m_refuse.matches(message.address);
    Bytes data;
    if (refused || !m_erased || end > m_flash.size() || !packetData(message, &data)) {
        if (refused)
            --m_refuse.remaining;
        reply(bus, ReplyResult, words(kResultRefused, message.address), m_programMicros);
        return;
    }
    std::copy(data.begin(), data.end(), m_flash.begin() + std::ptrdiff_t(message.address));
    m_regionCrc.changed();
    // m_written is a high-water mark, not a byte count. Packets at 0 and 32, each of 16 bytes,
    // give 48 and leave 16 to 31 at 0xFF.
    m_written = std::max<std::uint32_t>(m_written, std::uint32_t(end));
    ++m_packets;
    reply(bus, ReplyProgrammed, words(0, message.address), m_programMicros);
    // The ack above has already gone out, so silent_after n lets the nth packet's ack through and
    // silences what follows.
    if (m_silentAfterPackets >= 0 && m_packets >= m_silentAfterPackets)
        m_silent = true;
}

// Outside answerRequest the reply goes straight out. Inside it, lose_answer sends nothing and sets
// the fate, late adds its delay to every copy, and twice sends a second copy m_answerAgainMicros
// after the first. For example, a 20000 µs reply with late 5 ms and twice 2 ms leaves at delays
// 25000 and 27000.
void BootNode::reply(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    if (m_answering < 0) {
        sendAnswer(bus, command, payload, delayMicros);
        return;
    }
    Request &request = m_requests[std::size_t(m_answering)];
    if (m_answerLost) {
        request.fate = Request::AnswerLost;
        return;
    }
    std::string what = std::to_string(command);
    if (command == ReplyResult && payload.size() >= 4)
        what = std::to_string(le32(payload.data()));
    else if (command == ReplyProgrammed)
        what = "ack";
    else if (command == ReplyCrc)
        what = "crc";
    const std::uint64_t at = delayMicros + m_answerLateMicros;
    for (int copy = 0; copy < (m_answerTwice ? 2 : 1); ++copy) {
        const std::uint64_t gone = sendAnswer(bus, command, payload, at + (copy > 0 ? m_answerAgainMicros : 0));
        // Only copies that actually went out, with a non-zero time, are recorded; a silent node
        // records none.
        if (gone != 0)
            request.answers.emplace_back(gone, what);
    }
}

// Returns 0 when silent; otherwise the time sendReply reports for the last bit. m_replies grows by
// sendReply's own count.
std::uint64_t BootNode::sendAnswer(Bus &bus, std::uint16_t command, const Bytes &payload, std::uint64_t delayMicros)
{
    if (m_silent)
        return 0;
    std::uint64_t gone = 0;
    m_replies += sendReply(bus, m_replyIds, &m_nextReplyId, m_replyExtended, m_pad, command, payload, delayMicros,
                           &gone, m_answerSplitMicros);
    return gone;
}

std::uint32_t BootNode::flashCrc() const
{
    // This is either the CRC of the whole region, through m_regionCrc, or the CRC of the first
    // m_written bytes.
    return m_crcCoversRegion ? m_regionCrc.of(m_flash) : crc32(0, m_flash.data(), m_written);
}

std::string BootNode::modeName(Mode mode) const
{
    switch (mode) {
    case Mode::Application:
        return "app";
    case Mode::Restarting:
        return "restarting";
    case Mode::BootLoader:
        return "boot";
    // Indicator falls through to the trailing return, so every path returns a name.
    case Mode::Indicator:
        break;
    }
    return "indicator";
}

std::string BootNode::query(const std::string &key) const
{
    if (key == "mode")
        return modeName(m_mode);
    if (key == "units")
        return m_units.text();
    if (key == "requests")
        return requestsText();
    if (key == "crc")
        return hex(flashCrc());
    struct Number
    {
        const char *key;
        unsigned count; // 0: every family's
        long value;
    };
    // Keys with count 0 are offered to every family; the others only when m_counts has their bit.
    // "held" reports m_opens.
    const Number numbers[] = {
        {"packets", 0, m_packets},           {"written", 0, long(m_written)},
        {"bad", CountBad, m_bad},            {"reboots", CountReboots, m_reboots},
        {"replies", CountReplies, m_replies}, {"received", CountReceived, m_received},
        {"held", CountHeld, m_opens},
    };
    for (const Number &number : numbers) {
        if (key == number.key && (number.count == 0 || (m_counts & number.count)))
            return std::to_string(number.value);
    }
    return {};
}

// Refuses by default. command tries it after line faults and before the shared names, so a family
// can take over a name.
bool BootNode::ownCommand(const std::string &name, const std::string &first, const std::string &second)
{
    (void)name;
    (void)first;
    (void)second;
    return false;
}

std::string BootNode::requestsText() const
{
    std::string text;
    for (const Request &request : m_requests) {
        if (!text.empty())
            text += '\n';
        // Each request gives one line, such as "crc#1 at=1200 answered=1500:crc", or its fate, or
        // "unanswered".
        text += request.unit + "#" + std::to_string(request.number) + " at=" + std::to_string(request.atMicros) + " ";
        switch (request.fate) {
        case Request::Lost:
            text += "lost";
            continue;
        case Request::Ignored:
            text += "ignored";
            continue;
        case Request::AnswerLost:
            text += "answer-lost";
            continue;
        case Request::Taken:
            break;
        }
        if (request.answers.empty()) {
            text += "unanswered";
            continue;
        }
        text += "answered=";
        for (std::size_t i = 0; i < request.answers.size(); ++i)
            text += (i > 0 ? "," : "") + std::to_string(request.answers[i].first) + ":" + request.answers[i].second;
    }
    return text;
}

// The grammar is "<fault> <kind> <n|every>", with a time in ms added for timed faults. "late erase
// 2 30", for example, delays the answer to the second erase request by 30000 µs.
bool BootNode::lineCommand(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    const struct
    {
        const char *name;
        LineFault::What what;
        bool timed; // a time in ms follows
    } names[] = {{"late", LineFault::Late, true},
                 {"twice", LineFault::Twice, true},
                 {"split", LineFault::Split, true},
                 {"lose", LineFault::Lose, false},
                 {"lose_answer", LineFault::LoseAnswer, false},
                 {"ignore", LineFault::Ignore, false}};
    const auto name = std::find_if(std::begin(names), std::end(names),
                                   [&](const auto &n) { return !words.empty() && words[0] == n.name; });
    if (name == std::end(names) || words.size() != (name->timed ? 4u : 3u))
        return false;
    LineFault fault;
    fault.what = name->what;
    const auto kind = std::find(std::begin(kKindNames), std::end(kKindNames), words[1]);
    if (kind == std::end(kKindNames))
        return false;
    fault.kind = int(kind - std::begin(kKindNames));
    std::uint32_t value = 0;
    // Ignore takes no "every", and it is the only fault that accepts 0. Numbers are capped at
    // 1000000.
    if (words[2] == "every" && fault.what != LineFault::Ignore) {
        fault.number = 0;
    } else if (parseNumber(words[2], &value) && (value > 0 || fault.what == LineFault::Ignore)) {
        fault.number = int(std::min<std::uint32_t>(value, 1000000));
    } else {
        return false;
    }
    if (name->timed) {
        if (!parseNumber(words[3], &value) || value > kLongestTimeMs)
            return false;
        fault.micros = std::uint64_t(value) * 1000;
    }
    // Faults are appended and never removed here, and lineFault uses the first match.
    m_lineFaults.push_back(fault);
    return true;
}

bool BootNode::command(const std::string &text)
{
    // Line faults are tried first. After them come the family's ownCommand and then the shared
    // names; each shared name is checked in turn, and gated names count only when the family has
    // set their switch bit.
    if (lineCommand(text))
        return true;
    std::string name;
    std::string first;
    std::string second;
    if (!splitCommand(text, &name, &first, &second))
        return false;
    if (ownCommand(name, first, second))
        return true;
    // Without SwitchCrcSilent, crc_silent falls through every later test and the command is
    // refused.
    bool *flag = name == "silent"      ? &m_silent
                 : name == "wrong_crc" ? &m_wrongCrc
                 : name == "crc_silent" && (m_switches & SwitchCrcSilent) ? &m_crcSilent
                                                                          : nullptr;
    if (flag)
        return setSwitch(first, second, flag);
    if (name == "drop")
        return m_drop.set(first, second);
    if (name == "refuse" && (m_switches & SwitchRefuse))
        return m_refuse.set(first, second);
    std::uint32_t value = 0;
    if (name == "erase_result" && (m_switches & SwitchEraseResult) && second.empty() && parseNumber(first, &value)) {
        m_eraseResult = value;
        return true;
    }
    if (name == "sync_delay" && second.empty() && parseNumber(first, &value)) {
        m_syncMicros = std::uint64_t(value) * 1000;
        return true;
    }
    if (name == "silent_after" && (m_switches & SwitchSilentAfter) && second.empty()) {
        // "-1" turns silent_after off; it is checked before parseNumber, which is not relied on to
        // read a sign.
        if (first == "-1") {
            m_silentAfterPackets = -1;
            return true;
        }
        if (parseNumber(first, &value)) {
            m_silentAfterPackets = long(value);
            return true;
        }
    }
    return false;
}

} // namespace PcanSim
