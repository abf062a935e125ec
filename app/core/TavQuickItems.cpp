/*
 * Registers the two custom painted items in QML module tav 1.0; this must run before any QML that
 * imports the module is loaded.
 */
#include "app/core/TavQuickItems.h"

#include "app/core/CircularReveal.h"
#include "app/core/FpsItem.h"

#include <QtQml/qqml.h>

void registerTavQuickItems()
{
    qmlRegisterType<CircularReveal>("tav", 1, 0, "CircularReveal");
    qmlRegisterType<FpsItem>("tav", 1, 0, "FpsItem");
}
