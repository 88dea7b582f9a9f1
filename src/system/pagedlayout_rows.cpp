// Table rows: each cell laid out in its column, rows moved whole to the next
// page, the header rows taken along, and every cell's place in its row.
#include "system/pagedlayout_support.h"

#include <QTextLayout>
#include <QTextTable>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

// The page a row starts on, in the table's coordinates: where rows start on it
// and on the next page, and where they end.
struct RowPage
{
    Fixed top, bottom, nextTop;
};

// A row that would start in the page's top margin starts below it, and one
// that would start below the page's foot starts on the next page.
RowPage placeRow(const Table &t, Fixed &rowPosition, const RowPass &pass)
{
    const Fixed absoluteTableY = pass.absoluteTableY;
    const Fixed pageHeight = pass.pageHeight;
    const Fixed cellSpacing = t.cellSpacing;
    const int currentPage = ((rowPosition + absoluteTableY) / pageHeight).truncate();
    RowPage page;
    page.bottom = (currentPage + 1) * pageHeight - t.effectiveBottomMargin - absoluteTableY - cellSpacing - t.border;
    page.top = currentPage * pageHeight + t.effectiveTopMargin - absoluteTableY + cellSpacing + t.border;
    page.nextTop = page.top + pageHeight;

    if (rowPosition > page.bottom)
        rowPosition = page.nextTop;
    else if (rowPosition < page.top)
        rowPosition = page.top;
    return page;
}

// Each cell's offset in its row's height, by its vertical alignment.
void alignCellsVertically(Table &t, const std::vector<Fixed> &cellHeights)
{
    const auto ucolumns = size_t(t.columns);
    t.cellVerticalOffsets.assign(size_t(t.rows) * ucolumns, Fixed());
    size_t cellIndex = 0;
    for (int r = 0; r < t.rows; ++r) {
        for (int c = 0; c < t.columns; ++c) {
            const Fixed availableHeight = t.heights[size_t(r)];
            const Fixed cellHeight = cellHeights[cellIndex++] + t.paddingWithBorder(r, c, TopEdge)
                                     + t.paddingWithBorder(r, c, BottomEdge);
            Fixed offset = 0;
            switch (t.cell(r, c).style->verticalAlignment) {
            case QTextCharFormat::AlignMiddle:
                offset = (availableHeight - cellHeight) / 2;
                break;
            case QTextCharFormat::AlignBottom:
                offset = availableHeight - cellHeight;
                break;
            default:
                break;
            }
            t.cellVerticalOffsets[size_t(c) + size_t(r) * ucolumns] = offset;
        }
    }
}

} // namespace

Flow PagedLayout::Private::layoutCell(Table &t, int r, int c, Fixed width, Fixed absoluteTableY, bool withPageBreaks)
{
    Flow flow;
    flow.minimumWidth = 0;
    flow.maximumWidth = FixedMax;
    flow.y = 0;
    const Fixed topPadding = t.paddingWithBorder(r, c, TopEdge);
    if (withPageBreaks)
        flow.frameY = absoluteTableY + t.rowPositions[size_t(r)] + topPadding;
    flow.xLeft = 0;
    flow.xRight = width;
    flow.pageHeight = Fixed::fromReal(pageSize.height());
    if (flow.pageHeight < 0 || !withPageBreaks)
        flow.pageHeight = FixedMax;
    const int currentPage = flow.currentPage();

    // The cell's top border is not repeated after a page break.
    flow.pageTopMargin = t.effectiveTopMargin + t.cellSpacing + t.border + t.paddingOf(r, c, TopEdge);
    const int headerRowCount = t.format.headerRowCount();
    if (t.borderCollapse && headerRowCount > 0) {
        const qreal headerBottom = t.axisEdgeData(headerRowCount - 1, c, BottomEdge).width;
        flow.pageTopMargin += Fixed::fromReal(headerBottom / 2);
    }
    flow.pageBottomMargin = t.effectiveBottomMargin + t.cellSpacing + t.effectiveBottomBorder
                            + t.paddingWithBorder(r, c, BottomEdge);
    flow.pageBottom = (currentPage + 1) * flow.pageHeight - flow.pageBottomMargin;

    const Fixed pageTop = currentPage * flow.pageHeight + flow.pageTopMargin - flow.frameY;
    flow.y = maxOf(flow.y, pageTop);

    layoutCellFlow(t, t.cell(r, c), &flow);
    return flow;
}

void PagedLayout::Private::layoutRows(Table &t, Fixed topMargin, Fixed absoluteTableY)
{
    const auto urows = size_t(t.rows);
    t.heights.assign(urows, Fixed());
    t.rowPositions.assign(urows, Fixed());
    t.rowPositions[0] = topMargin + t.cellSpacing + t.border;

    RowPass pass;
    pass.cellHeights.reserve(urows * size_t(t.columns));
    pass.absoluteTableY = absoluteTableY;
    pass.pageHeight = Fixed::fromReal(pageSize.height());
    if (pass.pageHeight <= 0)
        pass.pageHeight = FixedMax;
    pass.tableStartPage = (absoluteTableY / pass.pageHeight).truncate();

    t.headerHeight = 0;
    pass.headerRowCount = qMin(t.format.headerRowCount(), t.rows - 1);
    pass.originalTopMargin = t.effectiveTopMargin;

    for (int r = 0; r < t.rows; ++r) {
        const auto ur = size_t(r);
        if (r > 0)
            t.rowPositions[ur] = t.rowPositions[ur - 1] + t.heights[ur - 1] + t.borderCell + t.cellSpacing + t.borderCell;
        if (!layoutRow(t, r, &pass)) {
            r = -1;
            continue;
        }

        if (r == pass.headerRowCount - 1) {
            t.headerHeight = t.rowPositions[ur] + t.heights[ur] - t.rowPositions[0] + t.cellSpacing + 2 * t.borderCell;
            t.headerHeight -= t.headerHeight * (t.headerHeight / pass.pageHeight).truncate();
            t.effectiveTopMargin += t.headerHeight;
        }
    }

    t.effectiveTopMargin = pass.originalTopMargin;
    alignCellsVertically(t, pass.cellHeights);
}

bool PagedLayout::Private::layoutRow(Table &t, int r, RowPass *pass)
{
    const auto ur = size_t(r);
    const RowPage page = placeRow(t, t.rowPositions[ur], *pass);
    const size_t cellCountBeforeRow = pass->cellHeights.size();
    bool mayMove = true;
    for (;;) {
        const int rowStartPage = ((t.rowPositions[ur] + pass->absoluteTableY) / pass->pageHeight).truncate();
        // The header rows and the first row after them move to the next page together.
        if (r <= pass->headerRowCount && rowStartPage > pass->tableStartPage && !pass->hasDroppedTable) {
            t.rowPositions[0] = page.nextTop;
            pass->cellHeights.clear();
            t.effectiveTopMargin = pass->originalTopMargin;
            pass->hasDroppedTable = true;
            return false;
        }

        // A row none of whose cells starts its first line above the page's foot
        // moves whole to the next page, once.
        if (layoutRowCells(t, r, page.bottom, pass) || !mayMove)
            return true;
        t.rowPositions[ur] = page.nextTop;
        t.heights[ur] = 0;
        mayMove = false;
        pass->cellHeights.resize(cellCountBeforeRow);
        if (r > pass->headerRowCount)
            t.heights[ur - 1] = page.bottom - t.rowPositions[ur - 1];
    }
}

bool PagedLayout::Private::layoutRowCells(Table &t, int r, Fixed pageBottom, RowPass *pass)
{
    const auto ur = size_t(r);
    bool firstLineFits = false;
    for (int c = 0; c < t.columns; ++c) {
        const Fixed topPadding = t.paddingWithBorder(r, c, TopEdge);
        const Fixed bottomPadding = t.paddingWithBorder(r, c, BottomEdge);
        const Fixed widthPadding = t.paddingWithBorder(r, c, LeftEdge) + t.paddingWithBorder(r, c, RightEdge);

        const Fixed width = t.widths[size_t(c)] - widthPadding;
        const Flow flow = layoutCell(t, r, c, width, pass->absoluteTableY, true);
        const Fixed height = (flow.y + bottomPadding + topPadding).round();
        t.heights[ur] = maxOf(t.heights[ur], height);
        pass->cellHeights.push_back(flow.y);

        // Where the cell's first line went.
        const Cell &cell = t.cell(r, c);
        Fixed firstLineY;
        if (cell.blockCount > 0) {
            const QTextLayout *layout = t.blocks[size_t(cell.firstBlock)].layout();
            firstLineY = layout->lineCount() == 0
                             ? Fixed::fromReal(layout->position().y())
                             : Fixed::fromReal(layout->position().y() + layout->lineAt(0).y());
        }
        const Fixed childPos = t.rowPositions[ur] + topPadding + firstLineY;
        if (childPos < pageBottom)
            firstLineFits = true;
    }
    return firstLineFits;
}

} // namespace pdfrenderer
