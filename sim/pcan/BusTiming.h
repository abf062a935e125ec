#pragma once
// How long a frame occupies the simulated bus: its bits on the wire divided
// by the bit rate. A classic frame's bits are counted exactly (start of
// frame through the CRC with the stuff bits the frame's own bits call for,
// then CRC delimiter, acknowledgement, end of frame and the 3-bit
// intermission). A CAN FD frame is counted with its data phase at the data
// rate when it switches bit rate; its CRC field is taken as zeros, so its
// count can be a few bits off.

#include "sim/pcan/PcanSimNode.h"

#include <cstdint>

namespace PcanSim {

struct FrameBits
{
    std::uint32_t nominal = 0; // bits at the nominal rate
    std::uint32_t data = 0;    // bits at the data rate (CAN FD with bit-rate switch)
};

FrameBits frameBits(const Frame &frame);

// Nanoseconds on the bus at these rates (a data rate of 0 counts every bit
// at the nominal rate).
std::uint64_t frameNanos(const FrameBits &bits, std::uint32_t nominalRate, std::uint32_t dataRate);

} // namespace PcanSim
