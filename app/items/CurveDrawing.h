#pragma once
// What a curve plot draws, as plain functions of its values: the value range
// and its padding, the per-curve normalisation, the axis ticks and their
// labels, the smoothing through midpoints, and a stroker that lays
// antialiased lines of any width with round joins straight into an image.
//
// The stroker exists because a painter's path stroking of a wide pen costs
// tens of milliseconds for nine curves of a thousand points: it builds the
// outline of every join before filling it. Here each pixel near a segment
// takes the coverage of its distance to the segment (a capsule, whose union
// along a line gives the round joins), the highest of all the curve's
// segments, and the curve is blended once in its colour.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <vector>

namespace CurveDrawing {

struct Range
{
    double min = -1;
    double max = 1;
};

// The values of a list as numbers; anything that is no finite number is NaN
// (a gap in the curve).
std::vector<double> numbers(const QVariantList &values);

// The range of every finite value of the series, padded on both sides by
// max(8 % of the span, minimumPad). With no value: -1..1; a flat set stays in
// view one either side of its value.
Range valueRange(const std::vector<std::vector<double>> &series, double minimumPad);

// Each value mapped to -1..1 over the series' own range; 0 for a flat one.
std::vector<double> normalized(const std::vector<double> &values);

// Sample ticks over 0..sampleMax: for a long (voltage) history every 100
// samples from 1000 on, every 50 from 500, else every 20; for the raw curves
// by the plot width (20 from 760 px, 25 from 520 px, else 50). A last tick at
// sampleMax when it is not on the step.
std::vector<int> xTicks(int sampleMax, double plotWidth, bool longHistory);

// A step of 1, 2, 5 or 10 times a power of ten for about eight ticks over the
// span (1 when the span is below 0.000001).
double niceStep(double span);

// Multiples of step from the first above min to the last below max.
std::vector<double> yTicks(double min, double max, double step);

// Whole numbers from 10 in magnitude (and 0), one decimal from 1, else two,
// without trailing zeros.
QString tickLabel(double value);

// The line through the points as short straight pieces: with smoothing (and
// more than three points) quadratic segments whose control points are the
// points and whose ends are the midpoints between neighbours, ending in the
// last point, each cut finely enough to stay within `tolerance` pixels of
// the curve; otherwise the points themselves.
std::vector<QPointF> flatten(const std::vector<QPointF> &points, bool smooth, double tolerance = 0.2);

// The polyline with the points dropped that lie within `tolerance` pixels of
// the straight line they continue (a point is kept where the line leaves
// that band), so a dense run that is straight to the eye is one segment.
// The result strays at most twice the tolerance from the points; the first
// and the last point stay.
std::vector<QPointF> simplify(const std::vector<QPointF> &points, double tolerance = 0.1);

// Lays antialiased polylines into a premultiplied ARGB image (or an RGB32
// one, whose pixels stay opaque).
class Stroker
{
public:
    explicit Stroker(QImage *image);

    // Adds a polyline of the current curve: `width` pixels wide, round
    // joins, flat ends.
    void addLine(const std::vector<QPointF> &points, double width);
    // Blends the lines added since the last call in the colour, each pixel
    // once, and starts the next curve.
    void finishCurve(const QColor &color);

private:
    void addSegment(QPointF a, QPointF b, double halfWidth, bool flatStart, bool flatEnd);

    QImage *m_image;
    int m_width;
    int m_height;
    std::vector<std::uint8_t> m_coverage; // per pixel, of the current curve
    std::vector<int> m_touched;           // pixels with coverage, each once
};

} // namespace CurveDrawing
