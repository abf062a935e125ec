/*
 * Numeric helpers for drawing curves into a QImage. They convert QML variant lists to doubles,
 * with NaN marking gaps, and choose axis ranges, tick positions and labels. They turn sample
 * points into a polyline (flatten smooths it, simplify thins it). Stroker builds per-pixel
 * antialiased coverage for one curve in a byte buffer and blends it into the image in one colour
 * when finishCurve is called. Coverage takes the maximum over segments rather than the sum, so
 * overlapping segments of one curve do not darken. Each curve's lines must be closed with
 * finishCurve before the next colour, since the coverage and touched list are reset only there.
 */
#include "app/items/CurveDrawing.h"

#include <QMetaType>

#include <algorithm>
#include <cmath>
#include <limits>

namespace CurveDrawing {

namespace {

// Spans below this count as flat, both for ranges and for tick steps.
constexpr double kFlatSpan = 0.000001;
constexpr double kPadShare = 0.08;
// Upper bound on the pieces one smoothed segment is cut into, however sharp the bend.
constexpr int kMostPiecesPerSegment = 64;

// Only real numeric types count. A string such as "3" or a bool becomes a gap, even though
// QVariant could convert it.
bool isNumberType(int typeId)
{
    switch (typeId) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// Rounds half up, as the tick labels always have.
double roundHalfUp(double v)
{
    // floor(v + 0.5): 2.5 gives 3 and -2.5 gives -2.
    return std::floor(v + 0.5);
}

// Examples: "1.50" gives "1.5", "2.0" gives "2", and "-0.00" becomes "-0." then "-0" and finally
// "0". Text without a point is returned as it is, so the zeros of "100" stay.
QString withoutTrailingZeros(QString text)
{
    if (!text.contains(QLatin1Char('.')))
        return text;
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text;
}

} // namespace

std::vector<double> numbers(const QVariantList &values)
{
    // Starts with NaN, so non-numbers and infinities become gaps while every index still matches
    // its input.
    std::vector<double> out(size_t(values.size()), std::numeric_limits<double>::quiet_NaN());
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QVariant &v = values.at(i);
        if (!isNumberType(v.typeId()))
            continue;
        const double d = v.toDouble();
        if (std::isfinite(d))
            out[size_t(i)] = d;
    }
    return out;
}

// minimumPad is a lower bound on the padding. Example: values 10 to 20 with minimumPad 0.5 give
// span 10 and pad max(0.8, 0.5) = 0.8, so the range is 9.2 to 20.8.
Range valueRange(const std::vector<std::vector<double>> &series, double minimumPad)
{
    double min = std::numeric_limits<double>::infinity();
    double max = -min;
    for (const auto &values : series) {
        for (double v : values) {
            if (!std::isfinite(v))
                continue;
            min = std::min(min, v);
            max = std::max(max, v);
        }
    }
    // No finite value in any series gives the default range -1 to 1.
    if (!std::isfinite(min))
        return {-1, 1};
    const double span = max - min;
    // A flat series, for example every value 5, gets one unit on each side: 4 to 6.
    if (span < kFlatSpan)
        return {min - 1, max + 1};
    const double pad = std::max(span * kPadShare, minimumPad);
    return {min - pad, max + pad};
}

// Maps the finite values linearly onto -1 to 1, for example {2, 4, 6} to {-1, 0, 1}. NaN and
// infinities pass through, and all-equal values map to 0.
std::vector<double> normalized(const std::vector<double> &values)
{
    double min = std::numeric_limits<double>::infinity();
    double max = -min;
    for (double v : values) {
        if (std::isfinite(v)) {
            min = std::min(min, v);
            max = std::max(max, v);
        }
    }
    const double span = max - min;
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!std::isfinite(v))
            out[i] = v;
        else
            out[i] = span > 0 ? -1 + 2 * (v - min) / span : 0;
    }
    return out;
}

// Long histories choose the step by sample count, other plots by width. Example: width 600 and
// sampleMax 110 give step 25 and the ticks 0, 25, 50, 75, 100 and 110.
std::vector<int> xTicks(int sampleMax, double plotWidth, bool longHistory)
{
    int step;
    if (longHistory)
        step = sampleMax >= 1000 ? 100 : (sampleMax >= 500 ? 50 : 20);
    else
        step = plotWidth >= 760 ? 20 : (plotWidth >= 520 ? 25 : 50);
    std::vector<int> ticks;
    for (int t = 0; t <= sampleMax; t += step)
        ticks.push_back(t);
    // The last sample gets its own tick when it falls between steps.
    if (sampleMax % step != 0)
        ticks.push_back(sampleMax);
    return ticks;
}

// Aims at about eight intervals: span / 8 is rounded up to 1, 2, 5 or 10 times a power of ten.
// Span 37 gives raw 4.625 and step 5; span 0.3 gives raw 0.0375 and step 0.05.
double niceStep(double span)
{
    const double raw = span / 8;
    // The negated test also sends NaN and negative spans to step 1.
    if (!(raw >= kFlatSpan))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        // The tiny slack keeps a raw value such as 2.0000000001, from float noise, at 2 rather
        // than bumping it to 5.
        if (raw <= m * power * (1 + 1e-9))
            return m * power;
    }
    return 10 * power;
}

// Returns the multiples of step within min to max. Example: 9.2 to 20.8 with step 5 gives k from
// ceil(1.84) = 2 to floor(4.16) = 4, so the ticks are 10, 15 and 20.
std::vector<double> yTicks(double min, double max, double step)
{
    std::vector<double> ticks;
    if (!(step > 0) || !std::isfinite(min) || !std::isfinite(max))
        return ticks;
    // The 1e-9 slack keeps an end that lies on a multiple, but was computed slightly off, as a
    // tick.
    const double first = std::ceil(min / step - 1e-9);
    const double last = std::floor(max / step + 1e-9);
    for (double k = first; k <= last; k += 1)
        ticks.push_back(roundHalfUp(k * step * 1e9) / 1e9);
    return ticks;
}

// Precision falls with size: 12.5 gives "13", 2.50 gives "2.5", 3.0 gives "3" and 0.05 gives
// "0.05".
QString tickLabel(double value)
{
    const double a = std::abs(value);
    if (a >= 10 || value == 0)
        return QString::number(roundHalfUp(value), 'f', 0);
    if (a >= 1)
        return withoutTrailingZeros(QString::number(value, 'f', 1));
    return withoutTrailingZeros(QString::number(value, 'f', 2));
}

// Each interior point becomes the control of a quadratic that runs from the previous midpoint to
// the next one. The first and last points are kept exactly, and the end joins the last midpoint
// with a straight line. Example: a bend of length 16 with tolerance 0.25 gives ceil(sqrt(16 / 1))
// = 4 pieces.
std::vector<QPointF> flatten(const std::vector<QPointF> &points, bool smooth, double tolerance)
{
    const size_t n = points.size();
    // With three points or fewer, or smoothing off, the input is returned unchanged.
    if (!smooth || n <= 3)
        return points;
    std::vector<QPointF> out;
    out.reserve(n * 2);
    out.push_back(points[0]);
    QPointF start = points[0];
    for (size_t i = 1; i + 1 < n; ++i) {
        const QPointF control = points[i];
        const QPointF end = (points[i] + points[i + 1]) / 2;
        // A quadratic cut into m equal pieces strays at most |s - 2c + e| / (4 m²).
        const QPointF bend = start - 2 * control + end;
        const double deviation = std::hypot(bend.x(), bend.y());
        const int pieces =
            std::clamp(int(std::ceil(std::sqrt(deviation / (4 * tolerance)))), 1, kMostPiecesPerSegment);
        for (int k = 1; k <= pieces; ++k) {
            const double t = double(k) / pieces;
            const double u = 1 - t;
            out.push_back(u * u * start + 2 * u * t * control + t * t * end);
        }
        start = end;
    }
    out.push_back(points[n - 1]);
    return out;
}

// Walks greedily from each kept point along a band of half-width tolerance and keeps only the last
// point that still fits. The first and last input points are always kept.
std::vector<QPointF> simplify(const std::vector<QPointF> &points, double tolerance)
{
    const size_t n = points.size();
    if (n <= 2)
        return points;
    std::vector<QPointF> out;
    out.reserve(n);
    out.push_back(points[0]);
    // The band: the line from the last kept point through the next one
    // more than a tolerance away; points follow it while within the band.
    size_t anchor = 0;
    size_t i = 1;
    while (i < n) {
        const QPointF a = points[anchor];
        size_t through = i;
        // Points within tolerance of the anchor are stepped over, so the band's direction comes
        // from a point far enough away to be stable.
        while (through < n - 1 && QLineF(a, points[through]).length() <= tolerance)
            ++through;
        const QPointF direction = points[through] - a;
        const double length = std::hypot(direction.x(), direction.y());
        size_t last = through;
        if (length > 0) {
            while (last + 1 < n) {
                const QPointF d = points[last + 1] - a;
                const double across = std::abs(d.x() * direction.y() - d.y() * direction.x()) / length;
                const double along = (d.x() * direction.x() + d.y() * direction.y()) / length;
                // A point behind the anchor (along < 0) ends the band even when it lies close to
                // the line.
                if (across > tolerance || along < 0)
                    break;
                ++last;
            }
        }
        out.push_back(points[last]);
        anchor = last;
        i = last + 1;
    }
    return out;
}

// Keeps one coverage byte per pixel, all starting at 0. The image must outlive the stroker and
// must be a 32-bit format, because finishCurve writes each pixel as a premultiplied QRgb.
Stroker::Stroker(QImage *image)
    : m_image(image)
    , m_width(image->width())
    , m_height(image->height())
    , m_coverage(size_t(m_width) * size_t(m_height), 0)
{
}

// A width that is not positive, or NaN, draws nothing. Only the first segment has a flat start and
// only the last a flat end; inner joints round off, because there the distance is measured to the
// segment's end point.
void Stroker::addLine(const std::vector<QPointF> &points, double width)
{
    if (points.size() < 2 || !(width > 0))
        return;
    const double halfWidth = width / 2;
    for (size_t i = 0; i + 1 < points.size(); ++i)
        addSegment(points[i], points[i + 1], halfWidth, i == 0, i + 2 == points.size());
}

void Stroker::addSegment(QPointF a, QPointF b, double halfWidth, bool flatStart, bool flatEnd)
{
    // A pixel is covered by the part of its square within halfWidth of the
    // segment: about halfWidth + 0.5 - distance, at most 1 (and at most the
    // width, for lines thinner than a pixel). Dense curves lay many short
    // segments over the same pixels, so a pixel already fully covered is
    // passed over first.
    const double reach = halfWidth + 0.5;
    const double reach2 = reach * reach;
    // Lines thinner than a pixel cap their coverage: width 0.5 never covers a pixel more than
    // half.
    const double most = std::min(1.0, 2 * halfWidth);
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length2 = dx * dx + dy * dy;
    // A zero-length segment gets inverse2 = 0, so along is always 0 and it draws a dot of radius
    // reach around a.
    const double inverse2 = length2 > 0 ? 1 / length2 : 0;
    const double inverse = std::sqrt(inverse2);
    const int top = std::max(0, int(std::floor(std::min(a.y(), b.y()) - reach)));
    const int bottom = std::min(m_height - 1, int(std::ceil(std::max(a.y(), b.y()) + reach)));
    for (int y = top; y <= bottom; ++y) {
        const double cy = y + 0.5;
        // The part of the segment within reach of this row, then its columns.
        double t0 = 0;
        double t1 = 1;
        // For a sloped segment, t is clipped to the part whose y lies within reach of this row's
        // centre. A horizontal segment is either taken whole or skipped.
        if (std::abs(dy) > 1e-12) {
            t0 = (cy - reach - a.y()) / dy;
            t1 = (cy + reach - a.y()) / dy;
            if (t0 > t1)
                std::swap(t0, t1);
            t0 = std::max(t0, 0.0);
            t1 = std::min(t1, 1.0);
            if (t0 > t1)
                continue;
        } else if (std::abs(cy - a.y()) > reach) {
            continue;
        }
        const double xa = a.x() + t0 * dx;
        const double xb = a.x() + t1 * dx;
        const int left = std::max(0, int(std::floor(std::min(xa, xb) - reach)));
        const int right = std::min(m_width - 1, int(std::ceil(std::max(xa, xb) + reach)));
        std::uint8_t *row = m_coverage.data() + size_t(y) * size_t(m_width);
        const double py = cy - a.y();
        for (int x = left; x <= right; ++x) {
            std::uint8_t &cell = row[x];
            if (cell == 255)
                continue;
            const double px = x + 0.5 - a.x();
            const double along = (px * dx + py * dy) * inverse2;
            const double t = along < 0 ? 0 : (along > 1 ? 1 : along);
            const double ex = px - t * dx;
            const double ey = py - t * dy;
            const double distance2 = ex * ex + ey * ey;
            if (distance2 >= reach2)
                continue;
            double distance = std::sqrt(distance2);
            double end = 1;
            // Flat ends: beyond the first or last point the line stops
            // (half a pixel of antialiasing), it does not round off.
            if (flatStart && along < 0) {
                // along × length2 × inverse is the signed distance past the start. The fade goes
                // from 0.5 at the end point to 0 half a pixel beyond it, and the perpendicular
                // distance keeps the width constant up to that cut.
                end = std::clamp(0.5 + along * length2 * inverse, 0.0, 1.0);
                distance = std::abs(px * dy - py * dx) * inverse;
            } else if (flatEnd && along > 1) {
                end = std::clamp(0.5 - (along - 1) * length2 * inverse, 0.0, 1.0);
                distance = std::abs(px * dy - py * dx) * inverse;
            }
            const double coverage = std::min(most, reach - distance) * end;
            if (coverage <= 0)
                continue;
            // Coverage 0.4 is stored as 102 out of 255.
            const auto value = std::uint8_t(coverage * 255 + 0.5);
            // The maximum is kept rather than a sum, so a pixel is never over-covered by segments
            // of the same curve that overlap.
            if (value <= cell)
                continue;
            // A pixel enters the touched list only on its first non-zero value, so each pixel is
            // blended once.
            if (cell == 0)
                m_touched.push_back(y * m_width + x);
            cell = value;
        }
    }
}

void Stroker::finishCurve(const QColor &color)
{
    const QRgb rgb = color.rgb();
    const int r = qRed(rgb);
    const int g = qGreen(rgb);
    const int b = qBlue(rgb);
    const int alpha = color.alpha();
    uchar *bits = m_image->bits();
    const qsizetype stride = m_image->bytesPerLine();
    for (int index : m_touched) {
        std::uint8_t &cell = m_coverage[size_t(index)];
        // The coverage is scaled by the colour's alpha: a full pixel (255) with alpha 128 gives a
        // = 128.
        const int a = cell * alpha / 255;
        // The cell is reset during the blend, so the next curve starts from an empty buffer.
        cell = 0;
        if (a == 0)
            continue;
        QRgb &pixel = reinterpret_cast<QRgb *>(bits + stride * (index / m_width))[index % m_width];
        const int keep = 255 - a;
        // Premultiplied source over: colour × a + destination × (1 - a).
        pixel = qRgba((r * a + qRed(pixel) * keep) / 255, (g * a + qGreen(pixel) * keep) / 255,
                      (b * a + qBlue(pixel) * keep) / 255, a + qAlpha(pixel) * keep / 255);
    }
    m_touched.clear();
}

} // namespace CurveDrawing
