#pragma once

// Registers CircularReveal, FpsItem, TouchHeatMap and CurvePlot as creatable types of the QML module
// "tav" 1.0. Call once before the main QML file is loaded.
void registerTavQuickItems();
