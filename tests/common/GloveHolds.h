#pragma once
// A busy machine for the tests' simulated gloves, on request: with
// VMX_TEST_GLOVE_HOLDS set, each glove's thread is held now and then.
//   VMX_TEST_GLOVE_HOLDS=300-600          holds of 300 to 600 ms
//   VMX_TEST_GLOVE_HOLDS=300-600/100-500  and 100 to 500 ms between them
// A single number is a fixed length. Unset or empty: no holds.

#include "sim/glove/SimThreadHolds.h"

#include <QByteArray>
#include <QList>

#include <optional>

inline std::optional<SimThreadHolds::Pattern> gloveHoldsFromEnvironment()
{
    const QByteArray text = qgetenv("VMX_TEST_GLOVE_HOLDS").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const auto range = [](const QByteArray &part, int *low, int *high) {
        const QList<QByteArray> ends = part.split('-');
        bool lowOk = false;
        bool highOk = false;
        *low = ends.value(0).trimmed().toInt(&lowOk);
        *high = ends.size() > 1 ? ends.value(1).trimmed().toInt(&highOk) : *low;
        return lowOk && (ends.size() == 1 || highOk) && ends.size() <= 2 && *low >= 0 && *high >= *low;
    };
    SimThreadHolds::Pattern pattern;
    const QList<QByteArray> parts = text.split('/');
    if (parts.size() > 2 || !range(parts[0], &pattern.minHoldMs, &pattern.maxHoldMs)
        || (parts.size() == 2 && !range(parts[1], &pattern.minGapMs, &pattern.maxGapMs))) {
        qFatal("VMX_TEST_GLOVE_HOLDS=\"%s\" is not HOLD[-HOLD][/GAP[-GAP]] in milliseconds", text.constData());
    }
    return pattern;
}
