#pragma once
// Samples of a time range thinned out for a chart: each row keeps at most a
// given number of points, and within every time bucket the lowest and the
// highest value (and the first error, as a gap) survive, so a spike or an
// outage never disappears when the chart is zoomed out.

#include <QtGlobal>

#include <optional>
#include <vector>

namespace logger {

class Downsampler
{
public:
    struct Series
    {
        std::vector<qint64> t;
        std::vector<std::optional<double>> v; // none: an error (a gap in the line)
        qint64 samples = 0;                   // in the range, errors included
        qint64 errors = 0;
        bool downsampled = false;
    };

    // `points` is the most points a row may get (at least 3); `rows` how many rows the map has.
    Downsampler(qint64 from, qint64 to, int points, int rows);

    // Only these rows are kept (all by default).
    void setWanted(const std::vector<bool> &wanted);
    // One sample of `row` at time `t`; no value for an error. In any order.
    void add(int row, qint64 t, std::optional<double> value);
    // The row's points in time order.
    Series series(int row) const;

    int points() const { return maxPoints; }

private:
    struct Bucket
    {
        double min = 0;
        double max = 0;
        qint64 tMin = 0;
        qint64 tMax = 0;
        qint64 tError = 0;
        qint32 values = 0;
        qint32 errors = 0;
    };
    struct Row
    {
        std::vector<std::pair<qint64, std::optional<double>>> raw; // while it fits in the points
        std::vector<Bucket> buckets;                               // once it does not
        qint64 samples = 0;
        qint64 errors = 0;
        bool wanted = true;
    };

    void addToBucket(Row &row, qint64 t, std::optional<double> value) const;

    qint64 from;
    qint64 to;
    int maxPoints;
    int bucketCount;
    std::vector<Row> rows;
};

} // namespace logger
