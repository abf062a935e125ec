#include "platform/WinGattApi.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
// Without the Windows Runtime there is no Windows GATT interface of the
// system's; a simulated glove brings its own.
WinGattApi *Platform::windowsGattApi()
{
    return nullptr;
}
#endif
