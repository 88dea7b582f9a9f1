#pragma once
// The fixed-point measures of the paged layout (pagedlayout*.cpp); nothing else uses them.

#include <QtGlobal>

#include <climits>

namespace pdfrenderer::pagedlayoutsupport {

// Positions in 1/64 pixel, truncated and rounded exactly as the text document
// layout does: a sum of rounded widths that differed by one unit would move a
// column, a row or a page break.
struct Fixed
{
    int val = 0;

    constexpr Fixed() = default;
    constexpr Fixed(int i) : val(i * 64) {}
    static constexpr Fixed fromFixed(int v)
    {
        Fixed f;
        f.val = v;
        return f;
    }
    static constexpr Fixed fromReal(qreal r) { return fromFixed(int(r * qreal(64))); }

    constexpr qreal toReal() const { return qreal(val) / qreal(64); }
    constexpr int truncate() const { return val >> 6; }
    constexpr Fixed round() const { return fromFixed((val + 32) & -64); }
    constexpr Fixed ceil() const { return fromFixed((val + 63) & -64); }

    constexpr Fixed operator+(Fixed o) const { return fromFixed(val + o.val); }
    constexpr Fixed operator-(Fixed o) const { return fromFixed(val - o.val); }
    constexpr Fixed operator-() const { return fromFixed(-val); }
    Fixed &operator+=(Fixed o)
    {
        val += o.val;
        return *this;
    }
    Fixed &operator-=(Fixed o)
    {
        val -= o.val;
        return *this;
    }
    constexpr Fixed operator*(int i) const { return fromFixed(val * i); }
    constexpr Fixed operator/(int d) const { return fromFixed(val / d); }
    // Products and quotients are rounded as magnitudes, so that they round alike
    // on both sides of zero: makes both operands positive and says whether the
    // result is negative.
    static constexpr bool toMagnitudes(qint64 &a, qint64 &b)
    {
        bool negative = false;
        if (a < 0) {
            a = -a;
            negative = true;
        }
        if (b < 0) {
            b = -b;
            negative = !negative;
        }
        return negative;
    }
    Fixed operator*(Fixed o) const
    {
        qint64 a = val;
        qint64 b = o.val;
        const bool negative = toMagnitudes(a, b);
        const int r = int((a * b + 0x20L) >> 6);
        return fromFixed(negative ? -r : r);
    }
    Fixed operator/(Fixed o) const
    {
        if (o.val == 0)
            return fromFixed(0x7FFFFFFF);
        qint64 a = val;
        qint64 b = o.val;
        const bool negative = toMagnitudes(a, b);
        const int r = int(((a << 6) + (b >> 1)) / b);
        return fromFixed(negative ? -r : r);
    }
    constexpr bool operator==(Fixed o) const { return val == o.val; }
    constexpr bool operator!=(Fixed o) const { return val != o.val; }
    constexpr bool operator<(Fixed o) const { return val < o.val; }
    constexpr bool operator>(Fixed o) const { return val > o.val; }
    constexpr bool operator<=(Fixed o) const { return val <= o.val; }
    constexpr bool operator>=(Fixed o) const { return val >= o.val; }
};

constexpr Fixed operator*(int i, Fixed f) { return f * i; }
inline constexpr Fixed FixedMax = Fixed(INT_MAX / 256);

inline Fixed maxOf(Fixed a, Fixed b) { return a < b ? b : a; }
inline Fixed minOf(Fixed a, Fixed b) { return b < a ? b : a; }

} // namespace pdfrenderer::pagedlayoutsupport
