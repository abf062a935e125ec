#include "sim/pcan/BusTiming.h"

#include <vector>

namespace PcanSim {

namespace {

// Bits after the CRC: delimiter, acknowledgement slot and delimiter, end of
// frame, intermission.
constexpr std::uint32_t kTailBits = 1 + 2 + 7 + 3;

void push(std::vector<bool> &bits, std::uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i)
        bits.push_back(((value >> i) & 1u) != 0);
}

std::uint32_t crc15(const std::vector<bool> &bits)
{
    std::uint32_t crc = 0;
    for (bool bit : bits) {
        const bool next = bit != (((crc >> 14) & 1u) != 0);
        crc = (crc << 1) & 0x7FFFu;
        if (next)
            crc ^= 0x4599u;
    }
    return crc;
}

// Stuff bits a sender inserts: after five equal bits, one of the other value,
// which counts towards the next run.
std::uint32_t stuffBits(const std::vector<bool> &bits)
{
    std::uint32_t inserted = 0;
    int run = 0;
    bool last = false;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && bits[i] == last) {
            ++run;
        } else {
            run = 1;
            last = bits[i];
        }
        if (run == 5) {
            ++inserted;
            last = !last;
            run = 1;
        }
    }
    return inserted;
}

// Start of frame and identifier fields; rtrOrRrs is the remote bit of a
// classic frame and the reserved bit of a CAN FD frame.
void header(std::vector<bool> &bits, const Frame &frame, bool rtrOrRrs)
{
    bits.push_back(false); // start of frame
    if (frame.isExtended()) {
        push(bits, (frame.id >> 18) & 0x7FFu, 11);
        bits.push_back(true); // substitute remote request
        bits.push_back(true); // identifier extension
        push(bits, frame.id & 0x3FFFFu, 18);
        bits.push_back(rtrOrRrs);
    } else {
        push(bits, frame.id & 0x7FFu, 11);
        bits.push_back(rtrOrRrs);
        bits.push_back(false); // identifier extension
    }
}

int dlcOf(std::size_t length)
{
    static const int lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (int dlc = 0; dlc < 16; ++dlc) {
        if (std::size_t(lengths[dlc]) >= length)
            return dlc;
    }
    return 15;
}

} // namespace

FrameBits frameBits(const Frame &frame)
{
    FrameBits result;
    std::vector<bool> bits;
    if (!frame.isFd()) {
        const bool remote = (frame.type & FrameRemote) != 0;
        header(bits, frame, remote);
        bits.push_back(false); // reserved
        const std::size_t length = frame.data.size() > 8 ? 8 : frame.data.size();
        push(bits, std::uint32_t(length), 4);
        if (!remote) {
            for (std::size_t i = 0; i < length; ++i)
                push(bits, frame.data[i], 8);
        }
        push(bits, crc15(bits), 15);
        result.nominal = std::uint32_t(bits.size()) + stuffBits(bits) + kTailBits;
        return result;
    }
    header(bits, frame, false);
    bits.push_back(true);  // FD format
    bits.push_back(false); // reserved
    const bool switched = (frame.type & FrameBitRateSwitch) != 0;
    bits.push_back(switched);
    const std::uint32_t arbitration = std::uint32_t(bits.size());
    bits.push_back(false); // error state indicator
    const std::size_t length = frame.data.size() > 64 ? 64 : frame.data.size();
    push(bits, std::uint32_t(dlcOf(length)), 4);
    for (std::size_t i = 0; i < length; ++i)
        push(bits, frame.data[i], 8);
    // Stuff bits shared out between the two phases by their bits; then the
    // stuff count (4 bits) and the CRC of 17 or 21 bits, with a fixed stuff
    // bit before every fourth of those bits and one more before the delimiter.
    const std::uint32_t total = std::uint32_t(bits.size());
    const std::uint32_t stuffed = stuffBits(bits);
    const std::uint32_t arbitrationStuff = stuffed * arbitration / total;
    const std::uint32_t crcField = 4 + (length <= 16 ? 17 : 21);
    result.nominal = arbitration + arbitrationStuff + kTailBits;
    result.data = (total - arbitration) + (stuffed - arbitrationStuff) + crcField + crcField / 4 + 1;
    if (!switched) {
        result.nominal += result.data;
        result.data = 0;
    }
    return result;
}

std::uint64_t frameNanos(const FrameBits &bits, std::uint32_t nominalRate, std::uint32_t dataRate)
{
    if (nominalRate == 0)
        return 0;
    const std::uint32_t fast = dataRate ? dataRate : nominalRate;
    return std::uint64_t(bits.nominal) * 1000000000ull / nominalRate + std::uint64_t(bits.data) * 1000000000ull / fast;
}

} // namespace PcanSim
