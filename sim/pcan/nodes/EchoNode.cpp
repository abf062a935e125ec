/*
 * Builds an echo node from its two options and answers frames. frameReceived counts each frame and
 * records it as text for query. Then, unless command has made it silent, it sends a copy whose
 * identifier is raised by the offset, after the set delay.
 */
#include "sim/pcan/nodes/EchoNode.h"

#include <cstdio>

namespace PcanSim {

std::unique_ptr<Node> EchoNode::create(const NodeOptions &options, std::string *error)
{
    auto node = std::make_unique<EchoNode>();
    // Any option other than offset or delay_us fails creation.
    for (const auto &option : options) {
        if (option.first != "offset" && option.first != "delay_us") {
            *error = "echo node has no option " + option.first;
            return nullptr;
        }
    }
    if (!optionNumber(options, "offset", 0x80, &node->m_offset, error) ||
        !optionNumber(options, "delay_us", 0, &node->m_delayMicros, error))
        return nullptr;
    return node;
}

void EchoNode::frameReceived(const Frame &frame, Bus &bus)
{
    ++m_received;
    char text[16];
    // Identifier 0x123 with data 01 AB is recorded as "123:01 AB". The first byte has no leading
    // space.
    std::snprintf(text, sizeof text, "%X:", frame.id);
    m_last = text;
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        std::snprintf(text, sizeof text, i ? " %02X" : "%02X", frame.data[i]);
        m_last += text;
    }
    // The frame is counted and recorded before the silence check, so a silent node still updates
    // received and last.
    if (m_silent)
        return;
    Frame answer = frame;
    answer.id = frame.id + m_offset;
    bus.send(answer, m_delayMicros);
}

std::string EchoNode::query(const std::string &key) const
{
    if (key == "received")
        return std::to_string(m_received);
    if (key == "last")
        return m_last;
    return {};
}

bool EchoNode::command(const std::string &text)
{
    if (text == "silent 1" || text == "silent 0") {
        m_silent = text == "silent 1";
        return true;
    }
    return false;
}

} // namespace PcanSim
