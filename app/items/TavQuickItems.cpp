/*
 * Registers the five item types, RefreshPacer among them, under the QML module tav 1.0, so QML
 * files can create them by those names.
 */
#include "app/items/TavQuickItems.h"

#include "app/items/CircularReveal.h"
#include "app/items/CurvePlot.h"
#include "app/items/FpsItem.h"
#include "app/items/RefreshPacer.h"
#include "app/items/TouchHeatMap.h"

#include <QtQml/qqml.h>

void registerTavQuickItems()
{
    qmlRegisterType<CircularReveal>("tav", 1, 0, "CircularReveal");
    qmlRegisterType<FpsItem>("tav", 1, 0, "FpsItem");
    qmlRegisterType<TouchHeatMap>("tav", 1, 0, "TouchHeatMap");
    qmlRegisterType<CurvePlot>("tav", 1, 0, "CurvePlot");
    qmlRegisterType<RefreshPacer>("tav", 1, 0, "RefreshPacer");
}
