#pragma once
// The boot-loader repair and restore service, published to QML as "HiddenPcanBl".
// Its page and its work come with the CAN upgrade families.

#include "foundation/ServiceState.h"

class HiddenPcanBlUpgradeService : public ServiceState
{
    Q_OBJECT
public:
    explicit HiddenPcanBlUpgradeService(QObject *parent = nullptr);
};
