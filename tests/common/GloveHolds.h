#pragma once
// A busy machine for the tests' simulated gloves, on request: with
// VMX_TEST_GLOVE_HOLDS set, each glove's thread is held now and then.
//   VMX_TEST_GLOVE_HOLDS=300-600          holds of 300 to 600 ms
//   VMX_TEST_GLOVE_HOLDS=300-600/100-500  and 100 to 500 ms between them
// A single number is a fixed length. Unset or empty: no holds.

#include "sim/glove/SimThreadHolds.h"

#include <QByteArray>

#include <optional>

inline std::optional<SimThreadHolds::Pattern> gloveHoldsFromEnvironment()
{
    const QByteArray text = qgetenv("VMX_TEST_GLOVE_HOLDS").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const std::optional<SimThreadHolds::Pattern> pattern = SimThreadHolds::Pattern::fromText(text);
    if (!pattern)
        qFatal("VMX_TEST_GLOVE_HOLDS=\"%s\" is not HOLD[-HOLD][/GAP[-GAP]] in milliseconds", text.constData());
    return pattern;
}
