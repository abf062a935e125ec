#pragma once
// A busy machine for the tests' simulated gloves, on request: with
// VMX_TEST_GLOVE_HOLDS set, each glove's thread is held now and then.
//   VMX_TEST_GLOVE_HOLDS=300-600          holds of 300 to 600 ms
//   VMX_TEST_GLOVE_HOLDS=300-600/100-500  and 100 to 500 ms between them
// A single number is a fixed length. Unset or empty: no holds.

#include "sim/glove/SimThreadHolds.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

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

// Holds (as holdsBetween gives them) as a test's message shows them: in ms
// from originUs, "held 120-530, 700-1100 ms", or "not held".
inline QString holdsText(const std::vector<std::pair<qint64, qint64>> &holds, qint64 originUs)
{
    QStringList spans;
    for (const auto &[fromUs, toUs] : holds)
        spans << QStringLiteral("%1-%2").arg((fromUs - originUs) / 1000).arg((toUs - originUs) / 1000);
    return spans.isEmpty() ? QStringLiteral("not held")
                           : QStringLiteral("held %1 ms").arg(spans.join(QStringLiteral(", ")));
}
