/*
 * Thins each row's samples over [from, to] for a chart. A row keeps its samples as they come until
 * it holds more than maxPoints, then switches for good to a fixed set of time buckets. Each bucket
 * keeps its lowest value, its highest value and its earliest error. series returns either the
 * sorted raw points or up to three points per bucket, so a row stays within maxPoints.
 */
#include "logger/downsample.h"

#include <algorithm>

namespace logger {

namespace {

// Buckets held at most for all rows together (about 48 bytes each).
constexpr qint64 maxBuckets = 500000;

} // namespace

Downsampler::Downsampler(qint64 from, qint64 to, int points, int rowCount)
    : from(from), to(std::max(from, to)), maxPoints(std::max(3, points)), rows(static_cast<size_t>(std::max(0, rowCount)))
{
    // Up to three points per bucket: the lowest, the highest and a gap.
    const qint64 wanted = maxPoints / 3;
    // Example: 900 points and 4 rows give min(300, 125000) = 300 buckets, while 3000 points and
    // 2000 rows give min(1000, 250) = 250, which bounds memory across all rows.
    bucketCount = static_cast<int>(std::max<qint64>(1, std::min<qint64>(wanted, maxBuckets / std::max(1, rowCount))));
}

void Downsampler::addToBucket(Row &row, qint64 t, std::optional<double> value) const
{
    const qint64 span = to - from + 1;
    // Example: with from 0, to 999 and 300 buckets, t = 500 lands in bucket 500 * 300 / 1000 =
    // 150.
    const qint64 index = std::clamp<qint64>((t - from) * bucketCount / span, 0, bucketCount - 1);
    Bucket &b = row.buckets[static_cast<size_t>(index)];
    if (!value) {
        // Keeps the earliest error time, since samples may arrive in any order.
        if (b.errors++ == 0 || t < b.tError)
            b.tError = t;
        return;
    }
    if (b.values++ == 0) {
        b.min = b.max = *value;
        b.tMin = b.tMax = t;
        return;
    }
    // On equal values the earlier time wins, so the result does not depend on arrival order.
    if (*value < b.min || (*value == b.min && t < b.tMin))
        b.min = *value, b.tMin = t;
    if (*value > b.max || (*value == b.max && t < b.tMax))
        b.max = *value, b.tMax = t;
}

void Downsampler::setWanted(const std::vector<bool> &wanted)
{
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].wanted = i < wanted.size() && wanted[i];
}

void Downsampler::add(int rowIndex, qint64 t, std::optional<double> value)
{
    if (rowIndex < 0 || rowIndex >= static_cast<int>(rows.size()) || t < from || t > to)
        return;
    Row &row = rows[static_cast<size_t>(rowIndex)];
    if (!row.wanted)
        return;
    ++row.samples;
    if (!value)
        ++row.errors;
    if (row.buckets.empty()) {
        row.raw.emplace_back(t, value);
        if (static_cast<int>(row.raw.size()) <= maxPoints)
            return;
        // Too many for the chart: from now on the row keeps buckets only.
        row.buckets.resize(static_cast<size_t>(bucketCount));
        // Raw points already held are moved into the buckets so that none is lost.
        for (const auto &[rt, rv] : row.raw)
            addToBucket(row, rt, rv);
        row.raw.clear();
        row.raw.shrink_to_fit();
        return;
    }
    addToBucket(row, t, value);
}

Downsampler::Series Downsampler::series(int rowIndex) const
{
    Series out;
    if (rowIndex < 0 || rowIndex >= static_cast<int>(rows.size()))
        return out;
    const Row &row = rows[static_cast<size_t>(rowIndex)];
    out.samples = row.samples;
    out.errors = row.errors;
    if (row.buckets.empty()) {
        auto raw = row.raw;
        std::stable_sort(raw.begin(), raw.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[t, v] : raw) {
            out.t.push_back(t);
            out.v.push_back(v);
        }
        return out;
    }
    out.downsampled = true;
    for (const Bucket &b : row.buckets) {
        std::vector<std::pair<qint64, std::optional<double>>> points;
        if (b.values > 0) {
            points.emplace_back(b.tMin, b.min);
            // The maximum becomes a second point only when it differs from the minimum in time or
            // value.
            if (b.values > 1 && (b.tMax != b.tMin || b.max != b.min))
                points.emplace_back(b.tMax, b.max);
        }
        if (b.errors > 0)
            points.emplace_back(b.tError, std::nullopt);
        // Each bucket is sorted inside, and the buckets follow in time order, so the whole series
        // ends up in time order.
        std::stable_sort(points.begin(), points.end(), [](const auto &a, const auto &c) { return a.first < c.first; });
        for (const auto &[t, v] : points) {
            out.t.push_back(t);
            out.v.push_back(v);
        }
    }
    return out;
}

} // namespace logger
