#pragma once
#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>

#include <array>

// One touch sensor's 8 x 12 cells as a heat map: a square per cell, pale for
// nothing and deep teal for full pressure, with the cell's value written in
// it. `values` holds every sensor's cells one after the other (96 each, -1
// for a cell not received); the item shows those of `sensor`, its first
// eight cells along the bottom row. Grid positions count rows from the top,
// left to right.
//
// Drawn as one image: a new list repaints it only when this sensor's cells
// changed, so a page of several maps costs one paint per map and update.
class TouchHeatMap : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QVariantList values READ values WRITE setValues NOTIFY valuesChanged)
    Q_PROPERTY(int sensor READ sensor WRITE setSensor NOTIFY sensorChanged)
    Q_PROPERTY(int gap READ gap WRITE setGap NOTIFY gapChanged)
    Q_PROPERTY(QColor idleColor READ idleColor WRITE setIdleColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY colorsChanged)
    Q_PROPERTY(qreal cellSize READ cellSize NOTIFY cellSizeChanged)

public:
    static constexpr int kColumns = 8;
    static constexpr int kRows = 12;
    static constexpr int kCells = kColumns * kRows;

    explicit TouchHeatMap(QQuickItem *parent = nullptr);

    QVariantList values() const { return m_list; }
    void setValues(const QVariantList &values);
    int sensor() const { return m_sensor; }
    void setSensor(int sensor);
    int gap() const { return m_gap; }
    void setGap(int gap);
    QColor idleColor() const { return m_idleColor; }
    void setIdleColor(const QColor &color);
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color);
    // The side of a square: the width shared by eight columns, at least 8.
    qreal cellSize() const;

    // The value shown at a grid position (-1: none received) and its text
    // ("" for none).
    Q_INVOKABLE int valueAt(int position) const;
    Q_INVOKABLE QString textAt(int position) const;
    // Where the square of a grid position lies in the item.
    Q_INVOKABLE QRectF cellRect(int position) const;

    // The colour of a cell value.
    static QColor heatColor(int value, const QColor &idle);

    void paint(QPainter *painter) override;

signals:
    void valuesChanged();
    void sensorChanged();
    void gapChanged();
    void colorsChanged();
    void cellSizeChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    // This sensor's cells from the list; true when they changed.
    bool takeCells();
    void updateImplicitHeight();

    QVariantList m_list;
    int m_sensor = 0;
    int m_gap = 2;
    QColor m_idleColor = QColor(0xFA, 0xFC, 0xFD);
    QColor m_textColor = QColor(0x06, 0x19, 0x2D);
    std::array<int, kCells> m_cells{}; // by the sensor's cell index
};
