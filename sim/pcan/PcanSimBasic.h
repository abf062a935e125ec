#pragma once
// The stand-in's own declarations of the PCAN-Basic C interface: the records,
// status values, parameters and message-type bits it answers with, written
// from the interface's documented tables. They are kept apart from the
// program's binding (link/PcanBasicApi.h) on purpose: a wrong number on
// either side makes the two disagree, and the binding's tests against the
// stand-in catch it, where a shared header would make both wrong alike.

#include <cstdint>

// Calling convention of the exported entry points: __stdcall on 32-bit
// Windows, the default elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define VMX_PCAN_SIM_CALL __stdcall
#else
#define VMX_PCAN_SIM_CALL
#endif

namespace PcanSim {

using Handle = std::uint16_t;       // channel handle: USB1 0x51 .. USB8 0x58, USB9 0x509 .. USB16 0x510, PCI1 0x41 ..
using Status = std::uint32_t;       // 0 is success
using Parameter = std::uint8_t;     // parameter number of CAN_GetValue / CAN_SetValue
using HardwareType = std::uint8_t;  // non-plug-and-play hardware type (unused here)
using FilterMode = std::uint8_t;    // identifiers a filter range applies to
using BtrCode = std::uint16_t;      // BTR0/BTR1 bit-timing register pair
using TimestampFd = std::uint64_t;  // CAN FD receive time in microseconds

// A classic frame as CAN_Read and CAN_Write pass it: 4-byte id, type bits,
// data length, 8 data bytes; 16 bytes in all.
struct CanMessage
{
    std::uint32_t id;
    std::uint8_t type;
    std::uint8_t length;
    std::uint8_t data[8];
};

// Receive time of a classic frame: micros + 1000 x (millis + overflow x 2^32) us.
struct CanTimestamp
{
    std::uint32_t millis;
    std::uint16_t millisOverflow;
    std::uint16_t micros;
};

// A CAN FD frame as CAN_ReadFD and CAN_WriteFD pass it: the length is a
// data-length code (0..8 bytes, then 12, 16, 20, 24, 32, 48, 64).
struct CanMessageFd
{
    std::uint32_t id;
    std::uint8_t type;
    std::uint8_t dlc;
    std::uint8_t data[64];
};

static_assert(sizeof(CanMessage) == 16, "classic frame record");
static_assert(sizeof(CanTimestamp) == 8, "classic time record");
static_assert(sizeof(CanMessageFd) == 72, "CAN FD frame record");

namespace Basic {

// Status values.
constexpr Status ErrorOk = 0x00000;
constexpr Status ErrorXmtFull = 0x00001;          // transmit queue full
constexpr Status ErrorOverrun = 0x00002;          // receive queue read too late
constexpr Status ErrorBusLight = 0x00004;
constexpr Status ErrorBusHeavy = 0x00008;
constexpr Status ErrorBusOff = 0x00010;
constexpr Status ErrorQueueReceiveEmpty = 0x00020;
constexpr Status ErrorQueueTransmitFull = 0x00080;
constexpr Status ErrorHardwareInUse = 0x00400;
constexpr Status ErrorIllegalHardware = 0x01400;
constexpr Status ErrorIllegalParameterType = 0x04000;
constexpr Status ErrorIllegalParameterValue = 0x08000;
constexpr Status ErrorIllegalData = 0x20000;
constexpr Status ErrorBusPassive = 0x40000;
constexpr Status ErrorCaution = 0x2000000;
constexpr Status ErrorInitialize = 0x4000000;
constexpr Status ErrorIllegalOperation = 0x8000000;

// Parameters.
constexpr Parameter ParameterMessageFilter = 4;     // 4 bytes: closed 0, open 1, custom 2 (read only)
constexpr Parameter ParameterBusOffAutoReset = 7;   // 1 byte: off 0, on 1
constexpr Parameter ParameterChannelCondition = 13; // 4 bytes, read only: unavailable 0, available 1, occupied 2

constexpr std::uint32_t FilterClose = 0;
constexpr std::uint32_t FilterOpen = 1;
constexpr std::uint32_t FilterCustom = 2;
constexpr std::uint32_t ChannelUnavailable = 0;
constexpr std::uint32_t ChannelAvailable = 1;
constexpr std::uint32_t ChannelOccupied = 2;

// Filter modes of CAN_FilterMessages.
constexpr FilterMode ModeStandard = 0;
constexpr FilterMode ModeExtended = 2;

// CAN_GetErrorText writes at most this many bytes, terminator included.
constexpr int ErrorTextBufferSize = 256;

} // namespace Basic
} // namespace PcanSim
