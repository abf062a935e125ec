#pragma once
// The application of a board behind the main board's pass-through channel:
// the wireless chip (board 1) and the six modules (boards 10..15). It answers
// the version query with its own payload; its other protocols are features.

#include "sim/glove/SimRole.h"

class PassthroughTargetApp : public SimRole
{
public:
    using SimRole::SimRole;

    QString roleName() const override;

protected:
    void onFrame(const SimWire::HostUnit &unit) override;
};
