#pragma once
#include <QString>

// The answer of a service whose device work this build does not carry yet:
// its invokables return false and show this text as their status.
QString featureNotAvailableText();
