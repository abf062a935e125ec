#pragma once
// Our declarations of the PCAN-Basic C interface: the records, values and
// entry-point signatures this program relies on. The library itself is
// loaded at run time (PcanLoaderBase and the entry tables of its clients);
// the CAN stand-in in sim/pcan exports the same entry points.

#include "platform/LibraryAbi.h"

#include <cstdint>

using TPCANHandle = std::uint16_t;    // channel handle (PCAN_USBBUS1 = 0x51, ...)
using TPCANStatus = std::uint32_t;    // 0 is success
using TPCANParameter = std::uint8_t;  // parameter number of CAN_GetValue / CAN_SetValue
using TPCANType = std::uint8_t;       // hardware type (0 for plug-and-play adapters)
using TPCANMode = std::uint8_t;       // filter mode: standard or extended identifiers
using TPCANBaudrate = std::uint16_t;  // BTR0BTR1 bit-timing code
using TPCANBitrateFD = char *;        // CAN FD bit-timing text, NUL-terminated
using TPCANTimestampFD = std::uint64_t;

// A classic CAN frame (16 bytes). Cleared before every use.
struct TPCANMsg
{
    std::uint32_t ID;
    std::uint8_t MSGTYPE;
    std::uint8_t LEN;   // 0..8 data bytes
    std::uint8_t DATA[8];
};

// Receive time of a classic frame (8 bytes):
// micros + 1000 x (millis + millis_overflow x 2^32) microseconds.
struct TPCANTimestamp
{
    std::uint32_t millis;
    std::uint16_t millis_overflow;
    std::uint16_t micros;
};

// A CAN FD frame (72 bytes). DLC is the ISO 11898-1 length code.
struct TPCANMsgFD
{
    std::uint32_t ID;
    std::uint8_t MSGTYPE;
    std::uint8_t DLC;
    std::uint8_t DATA[64];
};

static_assert(sizeof(TPCANMsg) == 16, "classic message record is 16 bytes");
static_assert(sizeof(TPCANTimestamp) == 8, "classic time record is 8 bytes");
static_assert(sizeof(TPCANMsgFD) == 72, "CAN FD message record is 72 bytes");

namespace PcanBasic {

// Status values.
constexpr TPCANStatus ErrorOk = 0x00000;
constexpr TPCANStatus ErrorXmtFull = 0x00001;      // transmit buffer full
constexpr TPCANStatus ErrorOverrun = 0x00002;      // receive buffer overrun
constexpr TPCANStatus ErrorBusLight = 0x00004;
constexpr TPCANStatus ErrorBusHeavy = 0x00008;
constexpr TPCANStatus ErrorBusOff = 0x00010;
constexpr TPCANStatus ErrorQueueReceiveEmpty = 0x00020; // PCAN_ERROR_QRCVEMPTY
constexpr TPCANStatus ErrorQueueTransmitFull = 0x00080; // PCAN_ERROR_QXMTFULL: the adapter's transmit queue
constexpr TPCANStatus ErrorHardwareInUse = 0x00400;
constexpr TPCANStatus ErrorIllegalHardware = 0x01400; // PCAN_ERROR_ILLHW: the channel's hardware is not present
constexpr TPCANStatus ErrorIllegalHandle = 0x01C00;   // the bits of the three handle errors
constexpr TPCANStatus ErrorIllegalParameterType = 0x04000;
constexpr TPCANStatus ErrorIllegalParameterValue = 0x08000;
constexpr TPCANStatus ErrorIllegalData = 0x20000;
constexpr TPCANStatus ErrorBusPassive = 0x40000;
constexpr TPCANStatus ErrorAnyBusError = 0x4001C;       // PCAN_ERROR_ANYBUSERR
constexpr TPCANStatus ErrorCaution = 0x2000000;         // PCAN_ERROR_CAUTION: counts as success of an initialisation
constexpr TPCANStatus ErrorInitialize = 0x4000000;      // PCAN_ERROR_INITIALIZE: also a missing classic entry
constexpr TPCANStatus ErrorIllegalOperation = 0x8000000; // PCAN_ERROR_ILLOPERATION: also a missing CAN FD entry

// Parameters of CAN_GetValue / CAN_SetValue.
constexpr TPCANParameter ParameterMessageFilter = 4;   // 4-byte value: FilterClose, FilterOpen (FilterCustom when read)
constexpr TPCANParameter ParameterBusOffAutoReset = 7; // ParameterOn / ParameterOff
constexpr TPCANParameter ParameterChannelCondition = 13; // 4-byte value, read only

constexpr std::uint32_t ParameterOff = 0;
constexpr std::uint32_t ParameterOn = 1;
constexpr std::uint32_t FilterClose = 0;
constexpr std::uint32_t FilterOpen = 1;
constexpr std::uint32_t FilterCustom = 2;
constexpr std::uint32_t ChannelUnavailable = 0;
constexpr std::uint32_t ChannelAvailable = 1;
constexpr std::uint32_t ChannelOccupied = 2;

// Message type bits.
constexpr std::uint8_t MessageStandard = 0x00;
constexpr std::uint8_t MessageRemote = 0x01;
constexpr std::uint8_t MessageExtended = 0x02;
constexpr std::uint8_t MessageFd = 0x04;
constexpr std::uint8_t MessageBitRateSwitch = 0x08;
constexpr std::uint8_t MessageErrorFrame = 0x40;
constexpr std::uint8_t MessageStatus = 0x80;

// Filter modes of CAN_FilterMessages.
constexpr TPCANMode ModeStandard = 0;
constexpr TPCANMode ModeExtended = 2;

constexpr std::uint16_t LanguageEnglish = 0x09;
constexpr int ErrorTextBufferSize = 256;

} // namespace PcanBasic

// Entry points, as resolved by name ("CAN_Initialize", ...).
extern "C" {
using CanInitializeFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANBaudrate btr0btr1,
                                                        TPCANType hardwareType, std::uint32_t ioPort,
                                                        std::uint16_t interrupt);
using CanInitializeFdFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANBitrateFD bitTiming);
using CanUninitializeFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel);
using CanReadFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANMsg *message,
                                                  TPCANTimestamp *timestamp);
using CanReadFdFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANMsgFD *message,
                                                    TPCANTimestampFD *timestamp);
using CanWriteFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANMsg *message);
using CanWriteFdFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANMsgFD *message);
using CanFilterMessagesFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, std::uint32_t fromId,
                                                            std::uint32_t toId, TPCANMode mode);
using CanGetValueFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANParameter parameter,
                                                      void *buffer, std::uint32_t bufferLength);
using CanSetValueFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANHandle channel, TPCANParameter parameter,
                                                      void *buffer, std::uint32_t bufferLength);
using CanGetErrorTextFn = TPCANStatus(VMX_LIBRARY_CALL *)(TPCANStatus error, std::uint16_t language,
                                                          char *buffer);
}
