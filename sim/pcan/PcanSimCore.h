#pragma once
// The state of the PCAN-Basic stand-in: adapter channels on named buses, the
// program's open channels with their receive queues and acceptance filters,
// simulated nodes, injected statuses, and a log of every call. One process-
// wide instance behind one lock: PCAN-Basic is called from the GUI thread and
// from reader threads at the same time.

#include "sim/pcan/PcanSimBasic.h"
#include "sim/pcan/PcanSimApi.h"
#include "sim/pcan/PcanSimNode.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PcanSim {

struct Rates
{
    std::uint32_t nominal = 0;
    std::uint32_t data = 0; // 0: classic only
    bool operator==(const Rates &other) const { return nominal == other.nominal && data == other.data; }
};

class Core
{
public:
    static Core &instance();

    // Entry points (the exported CAN_* functions forward here).
    Status initialize(Handle channel, BtrCode code, unsigned type, unsigned port, unsigned irq);
    Status initializeFd(Handle channel, const char *timing);
    Status uninitialize(Handle channel);
    Status read(Handle channel, CanMessage *message, CanTimestamp *timestamp);
    Status readFd(Handle channel, CanMessageFd *message, TimestampFd *timestamp);
    Status write(Handle channel, const CanMessage *message);
    Status writeFd(Handle channel, const CanMessageFd *message);
    Status filterMessages(Handle channel, std::uint32_t from, std::uint32_t to, FilterMode mode);
    Status getValue(Handle channel, Parameter parameter, void *buffer, std::uint32_t length);
    Status setValue(Handle channel, Parameter parameter, void *buffer, std::uint32_t length);
    Status getErrorText(Status status, std::uint16_t language, char *buffer);

    // Sleeps, outside the lock, as long as a "slow" line asks of this call
    // before it, or (late) as long as a "late" line asks of it after it.
    void pause(const char *entry, Handle channel, bool late = false);

    // Control.
    void reset();
    bool configure(const std::string &script, std::string *error);
    int injectFrame(Handle channel, const VmxPcanSimFrame &frame);
    int busFrame(const std::string &bus, Rates rates, const VmxPcanSimFrame &frame);
    bool busUsage(const std::string &bus, VmxPcanSimBusUsage *usage);
    int callCount();
    bool callText(int index, std::string *text);
    std::uint64_t emptyReadCount(Handle channel);
    int transmittedCount(Handle channel);
    bool transmitted(Handle channel, int index, VmxPcanSimFrame *frame);
    bool isInitialized(Handle channel);
    int pendingCount(Handle channel);
    int addNode(const std::string &line, std::string *error);
    bool nodeQuery(int node, const std::string &key, std::string *value);
    bool nodeCommand(int node, const std::string &text);

    std::uint64_t nowMicros() const;
    std::uint64_t nowNanos() const;

    // Frames a channel may have waiting to go on the bus, the one on the
    // wire included, unless its setup line says otherwise (txqueue=N).
    static constexpr std::size_t kDefaultTransmitQueue = 1024;

private:
    struct FilterRange
    {
        std::uint32_t from;
        std::uint32_t to;
        bool extended;
    };
    struct Queued
    {
        Frame frame;
        std::uint32_t claimedLength; // what a read reports as the length
        std::uint64_t due;           // microseconds on the stand-in's clock
        std::uint64_t stamp;         // the receive time a read reports
        bool carried = false;        // on the bus when the channel was opened again (filtered on reading)
    };
    struct Channel
    {
        bool present = false;
        // Opened before its adapter was pulled: unusable until closed, also
        // once the adapter is back.
        bool stale = false;
        bool occupiedElsewhere = false;
        std::string bus;
        bool initialized = false;
        bool fd = false;
        Rates rates;
        std::uint32_t filter = Basic::FilterOpen; // open, closed or custom
        std::vector<FilterRange> ranges;
        std::uint8_t busOffAutoReset = 0;
        std::deque<Queued> receiveQueue;
        // Frames still on their way when the channel was closed (a node's
        // late answer), and the rates they travel at: a channel opened again
        // at those rates before they arrive receives them.
        std::deque<Queued> inFlight;
        Rates inFlightRates;
        std::vector<VmxPcanSimFrame> sent;
        std::uint64_t emptyReads = 0;
        std::size_t transmitCapacity = kDefaultTransmitQueue;
        std::deque<std::uint64_t> transmitEnds; // ns on the bus of the frames not yet sent
        // Bus-off: writes answer ErrorBusOff for busOffWrites more writes
        // (-1: until the channel is opened again). A "busoff" line arms it to
        // begin after busOffAfter more writes (-1: not armed).
        bool busOff = false;
        long busOffWrites = -1;
        long busOffAfter = -1;
        long busOffArmedWrites = -1;
    };
    // The time a bus is taken by frames: reservations in order of their
    // start, the past ones dropped as time goes on, and what was sent.
    struct BusState
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> busy; // [start, end) in ns
        std::uint64_t frames = 0;
        std::uint64_t bits = 0;
        std::uint64_t busyNanos = 0;
    };
    // An injected answer ("status") or pause ("slow" before the call, "late"
    // after it; status holds the ms).
    struct Injection
    {
        bool delay = false;
        bool late = false;
        std::string entry;
        Handle channel = 0; // 0: any
        Status status = 0;
        int remaining = 1;       // -1: until cleared
        int skip = 0;            // matching calls to let pass first
    };
    struct NodeSlot
    {
        int id;
        std::string kind;
        std::string bus;
        Rates rates;
        std::unique_ptr<Node> node;
    };
    class NodeBus;

    // A node's rates now (its nominal rate may change as it runs).
    static Rates nodeRates(const NodeSlot &slot);

    Core();
    void resetLocked();
    bool runLine(const std::string &line, std::string *error);
    int addNodeLocked(const std::vector<std::string> &words, std::string *error);
    Channel *channelFor(Handle handle);
    bool injected(const char *entry, Handle channel, Status *status);
    bool takeInjection(const char *entry, Handle channel, bool delay, Status *value, bool late = false);
    void logCall(const std::string &text, Status status);
    static bool accepts(const Channel &channel, const Frame &frame);
    void deliverFromHost(Handle sender, const Channel &channel, const Frame &frame, std::uint64_t endNanos);
    // Takes the bus for a frame at the first free time from earliestNanos on;
    // returns when the frame's last bit has gone (ns).
    std::uint64_t occupyBus(const std::string &bus, Rates rates, const Frame &frame, std::uint64_t earliestNanos);
    int deliverToHosts(const std::string &bus, Rates rates, const Frame &frame, std::uint64_t due,
                       Handle except);
    // A channel can be opened unless it is absent, held by another
    // application, or open already.
    static Status refuseOpen(const Channel *channel);
    void open(Channel &channel, bool fd, Rates rates) const;
    // The checks every read and write of either kind makes, then the frame
    // taken from the receive queue or put on the bus; each logged.
    Status takeFrame(const char *entry, Handle handle, bool fd, bool hasRecord, Queued *queued);
    // A read of either kind: the frame taken, and the record's identifier,
    // type and data (zeros behind the frame's bytes) filled from it.
    template <typename Record>
    Status takeRecord(const char *entry, Handle handle, bool fd, Record *message, Queued *queued);
    Status putFrame(const char *entry, Handle handle, bool fd, const Frame *frame, int claimedLength,
                         bool valid);
    // Whether the channel is (or now goes) bus-off for this write: an armed
    // bus-off that is due, or a node on the bus that upsets the frame.
    bool refusedForBusOff(Channel &channel, const Frame &frame);
    // Lets the nodes on a bus act on the time that has passed (Node::idle).
    void idleNodes(const std::string &bus);
    // Removes the earliest frame that is due; false when none is.
    bool takeDue(Channel &channel, Queued *out);

    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_start;
    std::map<Handle, Channel> m_channels;
    std::map<std::string, BusState> m_buses;
    std::vector<Injection> m_injections;
    std::vector<NodeSlot> m_nodes;
    int m_nextNodeId = 1;
    std::deque<std::string> m_calls;
    std::size_t m_droppedCalls = 0;
};

// Bit rates: a BTR0BTR1 code's rate in bit/s (an unknown code gets a key of
// its own that matches no other), and the rates of a CAN FD timing text.
std::uint32_t rateOfBtrCode(std::uint16_t code);
bool ratesOfFdTiming(const std::string &timing, Rates *rates);
bool parseRateText(const std::string &text, std::uint32_t *rate);
// "USB1" .. "USB16", "PCI1" .. "PCI8" or a number; 0 when unknown.
Handle handleOfName(const std::string &name);
std::string nameOfHandle(Handle handle);
// ISO 11898-1 length codes.
int lengthOfDlc(int dlc);
int dlcOfLength(int length);

} // namespace PcanSim
