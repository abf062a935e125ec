#include "foundation/FeaturePending.h"

// Returns the fixed status text shown by services whose device work is not available.
QString featureNotAvailableText()
{
    return QStringLiteral("此功能在当前版本中尚未提供");
}
