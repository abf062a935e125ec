/*
 * Shows one sensor's 96 cells as a painted grid. A change of values or sensor copies that sensor's
 * slice of the flat list into m_cells, with -1 for missing or non-numeric entries, and repaints
 * only when a cell changed. Painting maps grid positions, counted from the top, to the sensor's
 * bottom-first cell order. The square size follows the width, and the implicit height follows
 * square size and gap.
 */
#include "app/items/TouchHeatMap.h"

#include <QFont>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFontPixelSize = 11;
constexpr int kLightTextAbove = 150;
constexpr qreal kSmallestCell = 8;

// A grid position (rows from the top) to the sensor's cell index (its first
// eight cells are the bottom row).
int cellOfPosition(int position)
{
    // Flips the row and keeps the column: position 0 (top left) gives cell 88, and position 88
    // (bottom left) gives cell 0.
    return (TouchHeatMap::kRows - 1 - position / TouchHeatMap::kColumns) * TouchHeatMap::kColumns
           + position % TouchHeatMap::kColumns;
}

} // namespace

TouchHeatMap::TouchHeatMap(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    m_cells.fill(-1);
    setOpaquePainting(false);
    // At width 0, cellSize is max(8, floor(-14 / 8)) = 8, so the implicit height starts at 12 × 8
    // + 11 × 2 = 118.
    updateImplicitHeight();
}

void TouchHeatMap::setValues(const QVariantList &values)
{
    // Not compared: each assignment emits valuesChanged, while a repaint follows only when this
    // sensor's cells differ.
    m_list = values;
    if (takeCells())
        update();
    emit valuesChanged();
}

void TouchHeatMap::setSensor(int sensor)
{
    if (sensor == m_sensor)
        return;
    m_sensor = sensor;
    if (takeCells())
        update();
    emit sensorChanged();
}

void TouchHeatMap::setGap(int gap)
{
    gap = std::max(0, gap);
    if (gap == m_gap)
        return;
    m_gap = gap;
    updateImplicitHeight();
    update();
    emit gapChanged();
    emit cellSizeChanged();
}

void TouchHeatMap::setIdleColor(const QColor &color)
{
    if (color == m_idleColor)
        return;
    m_idleColor = color;
    update();
    emit colorsChanged();
}

void TouchHeatMap::setTextColor(const QColor &color)
{
    if (color == m_textColor)
        return;
    m_textColor = color;
    update();
    emit colorsChanged();
}

qreal TouchHeatMap::cellSize() const
{
    // Width 100 and gap 2 give floor(86 / 8) = 10.
    return std::max(kSmallestCell, std::floor((width() - (kColumns - 1) * m_gap) / kColumns));
}

bool TouchHeatMap::takeCells()
{
    bool changed = false;
    const int first = m_sensor * kCells;
    for (int i = 0; i < kCells; ++i) {
        const int at = first + i;
        bool ok = false;
        // A negative sensor, a list too short for this slice, or an entry toInt rejects each leave
        // the cell at -1.
        const int v = (m_sensor >= 0 && at < m_list.size()) ? m_list.at(at).toInt(&ok) : -1;
        const int cell = ok ? v : -1;
        if (m_cells[size_t(i)] != cell) {
            m_cells[size_t(i)] = cell;
            changed = true;
        }
    }
    return changed;
}

int TouchHeatMap::valueAt(int position) const
{
    if (position < 0 || position >= kCells)
        return -1;
    return m_cells[size_t(cellOfPosition(position))];
}

QString TouchHeatMap::textAt(int position) const
{
    const int v = valueAt(position);
    return v < 0 ? QString() : QString::number(v);
}

QRectF TouchHeatMap::cellRect(int position) const
{
    if (position < 0 || position >= kCells)
        return {};
    const qreal side = cellSize();
    return QRectF((position % kColumns) * (side + m_gap), (position / kColumns) * (side + m_gap), side, side);
}

QColor TouchHeatMap::heatColor(int value, const QColor &idle)
{
    if (value < 0)
        return idle;
    const double t = std::clamp(value / 255.0, 0.0, 1.0);
    // Linear from (248, 252, 253) at 0 to (58, 166, 179) at 255, in 0–255 units; values above 255
    // clamp to the deepest colour.
    return QColor::fromRgbF(float((248 - 190 * t) / 255), float((252 - 86 * t) / 255), float((253 - 74 * t) / 255));
}

void TouchHeatMap::paint(QPainter *painter)
{
    QFont font = painter->font();
    font.setPixelSize(kFontPixelSize);
    painter->setFont(font);
    const QColor light(Qt::white);
    for (int position = 0; position < kCells; ++position) {
        const int v = valueAt(position);
        const QRectF square = cellRect(position);
        painter->fillRect(square, heatColor(v, m_idleColor));
        if (v < 0)
            continue;
        painter->setPen(v > kLightTextAbove ? light : m_textColor);
        painter->drawText(square, Qt::AlignCenter, QString::number(v));
    }
}

void TouchHeatMap::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // Only the width decides the square size, so height-only changes skip this.
    if (newGeometry.width() != oldGeometry.width()) {
        updateImplicitHeight();
        emit cellSizeChanged();
    }
}

void TouchHeatMap::updateImplicitHeight()
{
    setImplicitHeight(kRows * cellSize() + (kRows - 1) * m_gap);
}
