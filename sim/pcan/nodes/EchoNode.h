#pragma once
// A node that answers every frame it hears with the same data under the
// identifier + offset (option offset, default 0x80), optionally after a delay
// (option delay_us). It checks the stand-in's buses and bit-rate matching and
// gives tests a peer before the device nodes exist.

#include "sim/pcan/PcanSimNode.h"

namespace PcanSim {

class EchoNode : public Node
{
public:
    static std::unique_ptr<Node> create(const NodeOptions &options, std::string *error);

    void frameReceived(const Frame &frame, Bus &bus) override;
    // "received": how many frames it heard; "last": the last one as "id:hex bytes".
    std::string query(const std::string &key) const override;
    // "silent 1" / "silent 0": stop and resume answering.
    bool command(const std::string &text) override;

private:
    std::uint32_t m_offset = 0x80;
    std::uint32_t m_delayMicros = 0;
    bool m_silent = false;
    int m_received = 0;
    std::string m_last;
};

} // namespace PcanSim
