#pragma once
// Simulated CAN nodes of the PCAN-Basic stand-in.
//
// A node sits on one simulated bus at one bit rate (and, for CAN FD, one data
// rate). It hears every frame a host channel writes on that bus at the same
// rates, and answers through the Bus it is handed, now or after a delay. It
// speaks the device's protocol from its own code, never from the host code
// under test.
//
// Adding a node kind (a boot-loader family, the UDS node, ...):
//   1. write a class deriving from PcanSim::Node in sim/pcan/nodes/ (a
//      boot-loader family from PcanSim::BootNode, which has what they share),
//   2. add one row for it to the table in sim/pcan/nodes/NodeKinds.cpp,
//   3. list its source in sim/pcan/CMakeLists.txt (PCAN_SIM_NODE_SOURCES).
// Tests then create it by name: "node <kind> bus=can0 bitrate=500K key=value"
// (PcanSimControl::addNode or the VMX_PCAN_SIM_SETUP script), read its state
// with PcanSimControl::nodeQuery and change it with PcanSimControl::nodeCommand.
//
// Nodes run under the stand-in's lock, inside the host's CAN_Write (and, for
// idle, CAN_Read): they must not block and must not call the CAN_* entry points.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PcanSim {

// Message type bits as PCAN-Basic uses them.
enum FrameType : std::uint8_t {
    FrameStandard = 0x00,
    FrameRemote = 0x01,
    FrameExtended = 0x02,
    FrameFd = 0x04,
    FrameBitRateSwitch = 0x08,
    FrameError = 0x40,
    FrameStatus = 0x80,
};

// The widest identifiers of a standard (11-bit) and an extended (29-bit) frame.
constexpr std::uint32_t kLargestStandardId = 0x7FF;
constexpr std::uint32_t kLargestExtendedId = 0x1FFFFFFF;

struct Frame
{
    std::uint32_t id = 0;
    std::uint8_t type = FrameStandard;
    std::vector<std::uint8_t> data; // 0..8 bytes classic, a CAN FD length up to 64 with FrameFd

    bool isFd() const { return (type & FrameFd) != 0; }
    bool isExtended() const { return (type & FrameExtended) != 0; }
    // The identifier fits the frame's type: a standard frame carries 11 bits, an extended one 29.
    bool idFitsType() const { return id <= (isExtended() ? kLargestExtendedId : kLargestStandardId); }
};

// What a node sees of its bus.
class Bus
{
public:
    virtual ~Bus() = default;
    // Puts a frame on the bus at the node's rates, delayMicros after the
    // frame being handled, as soon as the bus is free then; host channels
    // receive it (through their acceptance filters) when its last bit has gone.
    // Returns that time, in microseconds on the stand-in's clock.
    virtual std::uint64_t send(const Frame &frame, std::uint64_t delayMicros = 0) = 0;
    // The stand-in's clock, in microseconds since it was loaded, at the
    // moment the frame being handled left the bus (its last bit).
    virtual std::uint64_t nowMicros() const = 0;
};

using NodeOptions = std::map<std::string, std::string>;

class Node
{
public:
    virtual ~Node() = default;
    // A frame some host channel wrote on the node's bus at the node's rates.
    virtual void frameReceived(const Frame &frame, Bus &bus) = 0;
    // Called whenever a host channel on the node's bus reads, with the bus at
    // the moment of the read: a node that sends on its own (a broadcast every
    // so often) does it from here.
    virtual void idle(Bus &bus) { (void)bus; }
    // Whether the node upsets a frame some host channel is about to send at
    // these rates (a data phase faster than it can sample): the frame is then
    // destroyed and the sender goes bus-off.
    virtual bool upsets(const Frame &frame, std::uint32_t nominalRate, std::uint32_t dataRate) const
    {
        (void)frame;
        (void)nominalRate;
        (void)dataRate;
        return false;
    }
    // The nominal rate the node runs at now, given the one it was placed at:
    // a node whose boot-loader runs at another rate than its application
    // answers its current one.
    virtual std::uint32_t nominalRate(std::uint32_t placedRate) const { return placedRate; }
    // A test reads the node's state by key ("received", "state", ...);
    // empty for an unknown key.
    virtual std::string query(const std::string &key) const { (void)key; return {}; }
    // A test changes the node's behaviour ("silent 1", ...); false when the
    // command is unknown or refused.
    virtual bool command(const std::string &text) { (void)text; return false; }
};

// Creates a node from its options (the key=value words of its setup line other
// than bus, bitrate and data). Null with *error set when an option is wrong.
using NodeFactory = std::unique_ptr<Node> (*)(const NodeOptions &options, std::string *error);

struct NodeKind
{
    const char *name;
    NodeFactory create;
    const char *summary;
};

// Every node kind the stand-in knows (sim/pcan/nodes/NodeKinds.cpp).
const std::vector<NodeKind> &nodeKinds();

// Small helpers for node options.
bool optionNumber(const NodeOptions &options, const std::string &key, std::uint32_t fallback,
                  std::uint32_t *value, std::string *error);

} // namespace PcanSim
