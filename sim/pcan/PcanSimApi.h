#pragma once
// The control interface of the PCAN-Basic stand-in: C functions it exports
// beside the CAN_* entry points, so a test (or a person, through the
// VMX_PCAN_SIM_SETUP script) can set up adapters, buses and nodes, inject
// frames and statuses, and read what the program did.
//
// Set-up script, one command a line (or separated by ';'):
//   clear                                   no channels, nodes or injections
//   channel USB1 [bus=can0] [occupied] [absent] [txqueue=1024]
//                                           an adapter channel on a bus;
//                                           occupied: held by another application;
//                                           txqueue: frames its transmit queue
//                                           holds (a write beyond answers 0x80)
//   node <kind> bus=can0 bitrate=500K [data=2M] [key=value ...]
//                                           a simulated node (PcanSimNode.h)
//   command <text>                          a command (fault switch, fixture
//                                           data) for the node placed last, as
//                                           PcanSimControl::nodeCommand sends it
//   status <entry> <channel|any> <status> [count] [after=N]
//                                           the next count calls of an entry
//                                           answer status (count -1: until cleared),
//                                           after N calls that pass as usual
//   slow <entry> <channel|any> <ms> [count] the next count calls of an entry
//                                           first sleep ms (at most 60000)
//   late <CAN_Read|CAN_ReadFD> <channel|any> <ms> [count]
//                                           the next count reads return ms late
//                                           (the reader held up after its read,
//                                           as on a busy machine)
//   unplug <channel>                        the adapter is pulled out: it is
//                                           no longer listed (condition
//                                           unavailable), nothing reaches it,
//                                           and every read and write of a
//                                           channel opened on it answers 0x1400
//   replug <channel>                        the adapter is back and listed; a
//                                           channel that was open on it when it
//                                           went stays unusable (0x1400) until
//                                           the program closes and opens it again
//   unstatus                                clears every status and slow line
//   busoff <channel> [after=N] [writes=M]   the channel goes bus-off at its
//                                           write after the next N (default 0):
//                                           that write and the next M-1 answer
//                                           0x10 and are not sent, and a read
//                                           with nothing due answers 0x10, until
//                                           M writes were refused (default:
//                                           until the channel is opened again)
// Frames take the bus for their bits' time at its bit rate: a frame a channel
// writes waits behind the ones before it and reaches the other ends (channels
// and nodes) when its last bit has gone.
// When loaded the stand-in has "channel USB1 bus=can0; channel USB2 bus=can0"
// and then runs the script in the environment variable VMX_PCAN_SIM_SETUP.

#include <cstdint>

#if defined(_WIN32)
#define VMX_PCAN_SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define VMX_PCAN_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

struct VmxPcanSimFrame
{
    std::uint32_t id;
    std::uint8_t type;    // PCAN-Basic message type bits
    std::uint8_t length;  // data bytes; an injected classic frame may claim more than 8
    std::uint8_t data[64];
    std::uint64_t timestampMicros; // receive or send time on the stand-in's clock
};

// What a bus carried since the stand-in was reset.
struct VmxPcanSimBusUsage
{
    std::uint64_t frames;
    std::uint64_t bits;       // on the wire, stuff bits included
    std::uint64_t busyMicros; // their time at the bus's rates
};

extern "C" {
// Back to the state after loading (default channels, no script).
using VmxPcanSimResetFn = void (*)();
// Runs a set-up script; 0 on success, else -1 with the reason in error.
using VmxPcanSimConfigureFn = int (*)(const char *script, char *error, int errorSize);
// Queues a frame for a host channel as if it came from the bus (it passes the
// channel's acceptance filter first); timestampMicros 0 stamps it now.
// 1 queued, 0 filtered out or channel not open.
using VmxPcanSimInjectFrameFn = int (*)(std::uint16_t channel, const VmxPcanSimFrame *frame);
// Puts a frame on a bus at a bit rate (and data rate, 0 for classic), as a
// peer that is not simulated would; returns how many host channels queued it.
using VmxPcanSimBusFrameFn = int (*)(const char *bus, std::uint32_t nominalRate, std::uint32_t dataRate,
                                     const VmxPcanSimFrame *frame);
// 1 and the usage filled in, 0 for a bus that carried nothing yet.
using VmxPcanSimBusUsageFn = int (*)(const char *bus, VmxPcanSimBusUsage *usage);
// Calls to CAN_* entry points, oldest first (empty reads are only counted).
using VmxPcanSimCallCountFn = int (*)();
// Copies the text of one call ("CAN_Write 0x51 id=0x123 type=0x00 len=2 data=11 22 -> 0x0").
// Returns the text's full length, -1 for a bad index.
using VmxPcanSimCallTextFn = int (*)(int index, char *buffer, int size);
using VmxPcanSimEmptyReadCountFn = std::uint64_t (*)(std::uint16_t channel);
// Frames a host channel wrote, oldest first.
using VmxPcanSimTransmittedCountFn = int (*)(std::uint16_t channel);
using VmxPcanSimTransmittedFn = int (*)(std::uint16_t channel, int index, VmxPcanSimFrame *frame);
// 1 while the channel is initialised by the program.
using VmxPcanSimIsInitializedFn = int (*)(std::uint16_t channel);
// Frames waiting in a host channel's receive queue.
using VmxPcanSimPendingCountFn = int (*)(std::uint16_t channel);
// Nodes: add one from a setup line's words after "node" (returns its id or -1),
// read its state, send it a command.
using VmxPcanSimAddNodeFn = int (*)(const char *line, char *error, int errorSize);
using VmxPcanSimNodeQueryFn = int (*)(int node, const char *key, char *buffer, int size);
using VmxPcanSimNodeCommandFn = int (*)(int node, const char *text);
}

// The exported names.
#define VMX_PCAN_SIM_RESET "vmxPcanSimReset"
#define VMX_PCAN_SIM_CONFIGURE "vmxPcanSimConfigure"
#define VMX_PCAN_SIM_INJECT_FRAME "vmxPcanSimInjectFrame"
#define VMX_PCAN_SIM_BUS_FRAME "vmxPcanSimBusFrame"
#define VMX_PCAN_SIM_BUS_USAGE "vmxPcanSimBusUsage"
#define VMX_PCAN_SIM_CALL_COUNT "vmxPcanSimCallCount"
#define VMX_PCAN_SIM_CALL_TEXT "vmxPcanSimCallText"
#define VMX_PCAN_SIM_EMPTY_READ_COUNT "vmxPcanSimEmptyReadCount"
#define VMX_PCAN_SIM_TRANSMITTED_COUNT "vmxPcanSimTransmittedCount"
#define VMX_PCAN_SIM_TRANSMITTED "vmxPcanSimTransmitted"
#define VMX_PCAN_SIM_IS_INITIALIZED "vmxPcanSimIsInitialized"
#define VMX_PCAN_SIM_PENDING_COUNT "vmxPcanSimPendingCount"
#define VMX_PCAN_SIM_ADD_NODE "vmxPcanSimAddNode"
#define VMX_PCAN_SIM_NODE_QUERY "vmxPcanSimNodeQuery"
#define VMX_PCAN_SIM_NODE_COMMAND "vmxPcanSimNodeCommand"
