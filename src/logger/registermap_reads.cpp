// The reads of a poll cycle, planned as the registers page groups them.
#include "logger/registermap.h"

#include <algorithm>
#include <tuple>

namespace logger {

namespace {

using modbus::Table;

// Kind of a row's span: it picks the request limit and the largest gap, and it is part of the key
// that keeps bits, plain words and 32-bit registers in separate requests.
enum class SpanKind { Bits, Words, Reg32 };

struct Span
{
    SpanKind kind;
    int start;
    int size;
};

// A bit and a 32-bit register each take one address, because a 32-bit register is addressed as one
// register; any other row covers width() words from its address.
Span spanOf(const MapRow &row)
{
    if (row.isBits())
        return {SpanKind::Bits, row.addr, 1};
    if (row.spec().reg32)
        return {SpanKind::Reg32, row.addr, 1};
    return {SpanKind::Words, row.addr, row.width()};
}

int limitOf(SpanKind kind)
{
    return kind == SpanKind::Bits ? 2000 : kind == SpanKind::Reg32 ? 62 : 125;
}

int maxGapOf(SpanKind kind)
{
    return kind == SpanKind::Bits ? 16 : kind == SpanKind::Reg32 ? 2 : 4;
}

} // namespace

std::vector<ReadGroup> planReads(const RegisterMap &map, const std::vector<int> &rows, const std::set<int> &alone)
{
    struct Item
    {
        int row;
        Span span;
    };
    // Groups keep the order in which their first row appears, as the page's do.
    std::vector<std::tuple<Table, int, SpanKind>> keys;
    std::vector<std::vector<Item>> groups;
    for (int index : rows) {
        const MapRow &row = map.rows[static_cast<size_t>(index)];
        const Span span = spanOf(row);
        // A row whose span would run past address 65535 gets no request at all. For example, addr
        // 65535 with width 2 ends at 65537, so the row is skipped.
        if (span.start + span.size > 65536)
            continue;
        // Rows share a request only when table, unit and kind all match. The linear search over
        // `keys` keeps each group at the place where its first row appeared.
        const auto key = std::make_tuple(row.table, row.unit, span.kind);
        const auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) {
            keys.push_back(key);
            groups.push_back({{index, span}});
        } else {
            groups[static_cast<size_t>(at - keys.begin())].push_back({index, span});
        }
    }
    std::vector<ReadGroup> plan;
    for (auto &items : groups) {
        // The sort is stable, so rows with the same start stay in the order they had in `rows`.
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.span.start < b.span.start; });
        struct Current
        {
            int start, end;
            bool alone;
            std::vector<int> rows;
        };
        std::vector<Current> runs;
        for (const Item &item : items) {
            const int end = item.span.start + item.span.size;
            Current *current = runs.empty() ? nullptr : &runs.back();
            const bool isAlone = alone.count(item.row) > 0;
            // A row joins the last run only when neither of them is alone, the gap after the run's
            // end is within the kind's maximum, and the widened run stays within the kind's limit.
            // For example, a Words run 0..10 takes a 2-word row at 14 (gap 4, size 16), but a row
            // at 15 (gap 5) starts a new run. An overlapping row gives a negative gap and joins.
            const bool fits = current && !isAlone && !current->alone
                              && item.span.start - current->end <= maxGapOf(item.span.kind)
                              && std::max(end, current->end) - current->start <= limitOf(item.span.kind);
            if (fits) {
                // Uses max because an earlier row of the run may end after this one.
                current->end = std::max(current->end, end);
                current->rows.push_back(item.row);
            } else {
                runs.push_back({item.span.start, end, isAlone, {item.row}});
            }
        }
        for (const Current &run : runs) {
            const MapRow &first = map.rows[static_cast<size_t>(run.rows.front())];
            ReadGroup group;
            group.request.table = first.table;
            group.request.unit = first.unit;
            group.request.address = run.start;
            group.request.count = run.end - run.start;
            // The first row decides enron32; every row in the run shares its kind through the
            // group key.
            group.request.enron32 = spanOf(first).kind == SpanKind::Reg32;
            for (int index : run.rows)
                group.members.push_back({index, map.rows[static_cast<size_t>(index)].addr - run.start});
            plan.push_back(std::move(group));
        }
    }
    return plan;
}

} // namespace logger
