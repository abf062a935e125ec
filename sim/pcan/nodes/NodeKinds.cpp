// Every simulated CAN node kind of the stand-in, by the name a setup line uses.
// Later node kinds (the boot-loader families, the UDS node) add their row here.

#include "sim/pcan/PcanSimNode.h"
#include "sim/pcan/nodes/BroadcastBootNode.h"
#include "sim/pcan/nodes/EchoNode.h"
#include "sim/pcan/nodes/PointBootNode.h"
#include "sim/pcan/nodes/RepairBootNode.h"
#include "sim/pcan/nodes/GdBootNode.h"
#include "sim/pcan/nodes/UdsNode.h"

namespace PcanSim {

const std::vector<NodeKind> &nodeKinds()
{
    static const std::vector<NodeKind> kinds = {
        {"echo", &EchoNode::create, "answers every frame under identifier + offset"},
        {"broadcast-boot", &BroadcastBootNode::create, "F460-series node with the broadcast CAN boot-loader"},
        {"point-boot", &PointBootNode::create, "node with the point-to-point CAN boot-loader"},
        {"repair-boot", &RepairBootNode::create, "HC32 node whose boot-loader the repair rewrites"},
        {"gd-boot", &GdBootNode::create, "GD-series node with its CAN / CAN FD boot-loader"},
        {"uds", &UdsNode::create, "diagnosed node answering UDS over ISO-TP, classic CAN or CAN FD"},
    };
    return kinds;
}

} // namespace PcanSim
