#pragma once
// The PCAN-Basic binding of the boot-loader repair service and its stage
// workers: the upgrade loader, with its own text for a library that lacks an
// entry point.

#include "upgrade/can/PcanUpgradeLoader.h"

class HiddenPcanBlLoader : public PcanUpgradeLoader
{
    Q_OBJECT
public:
    explicit HiddenPcanBlLoader(QObject *parent = nullptr)
        : PcanUpgradeLoader(QStringLiteral("PCANBasic.dll 缺少必需的 CAN_Basic 符号"), parent)
    {
    }
};
