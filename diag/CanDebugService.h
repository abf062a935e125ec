#pragma once
// The raw CAN and CAN FD console service, published to QML as "CanDebug".
// Its channel, sending and watching come later.

#include "foundation/ServiceState.h"

class CanDebugService : public ServiceState
{
    Q_OBJECT
public:
    explicit CanDebugService(QObject *parent = nullptr);
};
