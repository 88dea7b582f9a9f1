// Tables: the frame, the column widths, and the rows with their page breaks.
#include "system/pagedlayout_support.h"

#include <QTextLayout>
#include <QTextTable>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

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

// The table as a frame in the root frame: its margins, border and width.
void PagedLayout::Private::layoutTableFrame(Table &t, Fixed parentContentsWidth, Fixed parentY)
{
    const qreal maximumWidth = qMax(qreal(0), parentContentsWidth.toReal());
    const Fixed frameWidth = Fixed::fromReal(t.format.width().value(maximumWidth));

    t.topMargin = Fixed::fromReal(t.format.topMargin()).round();
    t.bottomMargin = Fixed::fromReal(t.format.bottomMargin()).round();
    t.leftMargin = Fixed::fromReal(t.format.leftMargin()).round();
    t.rightMargin = Fixed::fromReal(t.format.rightMargin()).round();
    t.border = Fixed::fromReal(t.format.border()).round();
    t.padding = Fixed::fromReal(t.format.padding()).round();
    // The bottom margin accumulates the top one: as the text document layout does.
    t.effectiveTopMargin = rootEffectiveTopMargin + t.topMargin + t.border + t.padding;
    t.effectiveBottomMargin = rootEffectiveBottomMargin + t.topMargin + t.border + t.padding;
    t.contentsHeight = -1;
    t.contentsWidth = frameWidth - 2 * (t.border + t.padding) - t.leftMargin - t.rightMargin;
    layoutTable(t, parentY);
}

void PagedLayout::Private::layoutTable(Table &t, Fixed parentY)
{
    const int rows = t.rows;
    const int columns = t.columns;
    const QTextTableFormat &fmt = t.format;

    QList<QTextLength> columnWidthConstraints = fmt.columnWidthConstraints();
    if (columnWidthConstraints.size() != columns)
        columnWidthConstraints.resize(columns);

    t.borderCollapse = fmt.borderCollapse();
    t.borderCell = t.borderCollapse ? Fixed() : t.border;
    const Fixed cellSpacing = t.cellSpacing = Fixed::fromReal(t.borderCollapse ? 0 : fmt.cellSpacing()).round();
    t.drawGrid = t.borderCollapse && fmt.border() >= 1;
    t.effectiveTopBorder = t.effectiveBottomBorder = t.effectiveLeftBorder = t.effectiveRightBorder = t.border;

    if (t.borderCollapse) {
        qreal outer[EdgeCount] = {0, 0, 0, 0};
        auto widest = [&](int r, int c, Edge e) {
            const EdgeData w = t.cellEdgeData(r, c, e);
            if (w.width > outer[e])
                outer[e] = w.width;
        };
        for (int r = 0; r < rows; ++r) {
            if (r == 0)
                for (int c = 0; c < columns; ++c)
                    widest(r, c, TopEdge);
            if (r == rows - 1)
                for (int c = 0; c < columns; ++c)
                    widest(r, c, BottomEdge);
            widest(r, 0, LeftEdge);
            widest(r, columns - 1, RightEdge);
        }
        t.effectiveTopBorder = Fixed::fromReal(outer[TopEdge] / 2).round();
        t.effectiveBottomBorder = Fixed::fromReal(outer[BottomEdge] / 2).round();
        t.effectiveLeftBorder = Fixed::fromReal(outer[LeftEdge] / 2).round();
        t.effectiveRightBorder = Fixed::fromReal(outer[RightEdge] / 2).round();
    }

    t.cellPadding = Fixed::fromReal(fmt.cellPadding());
    const Fixed leftMargin = t.leftMargin + t.padding + t.effectiveLeftBorder;
    const Fixed topMargin = t.topMargin + t.padding + t.effectiveTopBorder;
    const Fixed absoluteTableY = parentY + t.y;
    const QTextOption::WrapMode oldDefaultWrapMode = defaultOption.wrapMode();

    const auto ucolumns = size_t(columns);
    const auto urows = size_t(rows);

    for (;;) {
        Fixed remainingWidth = t.contentsWidth;
        remainingWidth -= columns * 2 * t.borderCell;
        remainingWidth -= (columns - 1) * cellSpacing;
        remainingWidth -= 2 * cellSpacing;
        if (t.borderCollapse) {
            remainingWidth -= t.effectiveLeftBorder;
            remainingWidth -= t.effectiveRightBorder;
        }
        const Fixed initialTotalWidth = remainingWidth;

        t.widths.assign(ucolumns, Fixed());
        t.minWidths.assign(ucolumns, Fixed(1));
        t.maxWidths.assign(ucolumns, FixedMax);

        // The narrowest and widest each column can be: every cell laid out on one
        // unbounded line. Row by row, in the document's order (columns do not
        // depend on one another, and each still sees its rows top to bottom):
        // column by column would sweep through the whole document once per column.
        for (int row = 0; row < rows; ++row) {
            for (int i = 0; i < columns; ++i) {
                const Fixed widthPadding = t.paddingWithBorder(row, i, LeftEdge) + t.paddingWithBorder(row, i, RightEdge);
                const Flow flow = layoutCell(t, row, i, FixedMax, absoluteTableY, false);
                const Fixed minimum = flow.minimumWidth + widthPadding;
                t.minWidths[size_t(i)] = maxOf(t.minWidths[size_t(i)], minimum).ceil();

                Fixed maxW = t.maxWidths[size_t(i)];
                if (flow.maximumWidth != FixedMax) {
                    if (maxW == FixedMax)
                        maxW = flow.maximumWidth + widthPadding;
                    else
                        maxW = maxOf(maxW, flow.maximumWidth + widthPadding);
                }
                if (maxW == FixedMax)
                    continue;
                maxW = maxW.ceil();
                t.maxWidths[size_t(i)] = maxOf(t.minWidths[size_t(i)], maxW);
            }
        }

        Fixed totalPercentage;
        int variableCols = 0;
        Fixed totalMinWidth = 0;
        for (int i = 0; i < columns; ++i) {
            const QTextLength &length = columnWidthConstraints.at(i);
            const auto ui = size_t(i);
            if (length.type() == QTextLength::FixedLength) {
                t.minWidths[ui] = t.widths[ui] = maxOf(Fixed::fromReal(length.rawValue()), t.minWidths[ui]);
                remainingWidth -= t.widths[ui];
            } else if (length.type() == QTextLength::PercentageLength) {
                totalPercentage += Fixed::fromReal(length.rawValue());
            } else if (length.type() == QTextLength::VariableLength) {
                variableCols++;
                t.widths[ui] = t.minWidths[ui];
                remainingWidth -= t.minWidths[ui];
            }
            totalMinWidth += t.minWidths[ui];
        }

        {
            const Fixed totalPercentagedWidth = initialTotalWidth * totalPercentage / 100;
            Fixed remainingMinWidths = totalMinWidth;
            for (int i = 0; i < columns; ++i) {
                const auto ui = size_t(i);
                remainingMinWidths -= t.minWidths[ui];
                if (columnWidthConstraints.at(i).type() == QTextLength::PercentageLength) {
                    const Fixed allottedPercentage = Fixed::fromReal(columnWidthConstraints.at(i).rawValue());
                    const Fixed percentWidth = totalPercentagedWidth * allottedPercentage / totalPercentage;
                    if (percentWidth >= t.minWidths[ui])
                        t.widths[ui] = maxOf(t.minWidths[ui], minOf(remainingWidth - remainingMinWidths, percentWidth));
                    else
                        t.widths[ui] = t.minWidths[ui];
                    remainingWidth -= t.widths[ui];
                }
            }
        }

        if (variableCols > 0 && remainingWidth > 0) {
            std::vector<int> columnsWithProperMaxSize;
            for (int i = 0; i < columns; ++i)
                if (columnWidthConstraints.at(i).type() == QTextLength::VariableLength
                    && t.maxWidths[size_t(i)] != FixedMax)
                    columnsWithProperMaxSize.push_back(i);

            Fixed lastRemainingWidth = remainingWidth;
            while (remainingWidth > 0) {
                for (size_t k = 0; k < columnsWithProperMaxSize.size(); ++k) {
                    const auto col = size_t(columnsWithProperMaxSize[k]);
                    const int colsLeft = int(columnsWithProperMaxSize.size() - k);
                    const Fixed w = minOf(t.maxWidths[col] - t.widths[col], remainingWidth / colsLeft);
                    t.widths[col] += w;
                    remainingWidth -= w;
                }
                if (remainingWidth == lastRemainingWidth)
                    break;
                lastRemainingWidth = remainingWidth;
            }

            if (remainingWidth > 0 && fmt.width().type() != QTextLength::VariableLength) {
                const Fixed widthPerAnySizedCol = remainingWidth / variableCols;
                for (int col = 0; col < columns; ++col)
                    if (columnWidthConstraints.at(col).type() == QTextLength::VariableLength)
                        t.widths[size_t(col)] += widthPerAnySizedCol;
            }
        }

        // Whole pixels, the rounding error carried to the next column.
        Fixed error = 0;
        for (size_t i = 0; i < ucolumns; ++i) {
            const Fixed orig = t.widths[i];
            t.widths[i] = (t.widths[i] - error).round();
            error = t.widths[i] - orig;
        }

        t.columnPositions.assign(ucolumns, Fixed());
        t.columnPositions[0] = leftMargin + cellSpacing + t.border;
        for (size_t i = 1; i < ucolumns; ++i)
            t.columnPositions[i] = t.columnPositions[i - 1] + t.widths[i - 1] + 2 * t.borderCell + cellSpacing;

        const Fixed contentsWidth = t.columnPositions.back() + t.widths.back() + t.padding + t.border + cellSpacing
                                    - leftMargin;

        // A table too wide for its place is laid out again breaking words anywhere.
        if (defaultOption.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere && contentsWidth > t.contentsWidth) {
            defaultOption.setWrapMode(QTextOption::WrapAnywhere);
            continue;
        }
        t.contentsWidth = contentsWidth;
        break;
    }
    defaultOption.setWrapMode(oldDefaultWrapMode);

    t.heights.assign(urows, Fixed());
    t.rowPositions.assign(urows, Fixed());
    t.rowPositions[0] = topMargin + cellSpacing + t.border;

    std::vector<Fixed> cellHeights;
    cellHeights.reserve(urows * ucolumns);

    Fixed pageHeight = Fixed::fromReal(pageSize.height());
    if (pageHeight <= 0)
        pageHeight = FixedMax;

    t.headerHeight = 0;
    const int headerRowCount = qMin(fmt.headerRowCount(), rows - 1);
    const Fixed originalTopMargin = t.effectiveTopMargin;
    bool hasDroppedTable = false;

    for (int r = 0; r < rows; ++r) {
        const auto ur = size_t(r);
        if (r > 0)
            t.rowPositions[ur] = t.rowPositions[ur - 1] + t.heights[ur - 1] + t.borderCell + cellSpacing + t.borderCell;

        const int tableStartPage = (absoluteTableY / pageHeight).truncate();
        const int currentPage = ((t.rowPositions[ur] + absoluteTableY) / pageHeight).truncate();
        const Fixed pageBottom = (currentPage + 1) * pageHeight - t.effectiveBottomMargin - absoluteTableY - cellSpacing
                                 - t.border;
        const Fixed pageTop = currentPage * pageHeight + t.effectiveTopMargin - absoluteTableY + cellSpacing + t.border;
        const Fixed nextPageTop = pageTop + pageHeight;

        if (t.rowPositions[ur] > pageBottom)
            t.rowPositions[ur] = nextPageTop;
        else if (t.rowPositions[ur] < pageTop)
            t.rowPositions[ur] = pageTop;

        bool dropRowToNextPage = true;
        const size_t cellCountBeforeRow = cellHeights.size();
        bool restart = false;

        for (;;) {
            const int rowStartPage = ((t.rowPositions[ur] + absoluteTableY) / pageHeight).truncate();
            // The header rows and the first row after them move to the next page together.
            if (r <= headerRowCount && rowStartPage > tableStartPage && !hasDroppedTable) {
                t.rowPositions[0] = nextPageTop;
                cellHeights.clear();
                t.effectiveTopMargin = originalTopMargin;
                hasDroppedTable = true;
                restart = true;
                break;
            }

            int rowCellCount = 0;
            for (int c = 0; c < columns; ++c) {
                const Fixed topPadding = t.paddingWithBorder(r, c, TopEdge);
                const Fixed bottomPadding = t.paddingWithBorder(r, c, BottomEdge);
                const Fixed widthPadding = t.paddingWithBorder(r, c, LeftEdge) + t.paddingWithBorder(r, c, RightEdge);
                ++rowCellCount;

                const Fixed width = t.widths[size_t(c)] - widthPadding;
                const Flow flow = layoutCell(t, r, c, width, absoluteTableY, true);
                const Fixed height = (flow.y + bottomPadding + topPadding).round();
                t.heights[ur] = maxOf(t.heights[ur], height);
                cellHeights.push_back(flow.y);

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
                    dropRowToNextPage = false;
            }

            if (rowCellCount > 0 && dropRowToNextPage) {
                t.rowPositions[ur] = nextPageTop;
                t.heights[ur] = 0;
                dropRowToNextPage = false;
                cellHeights.resize(cellCountBeforeRow);
                if (r > headerRowCount)
                    t.heights[ur - 1] = pageBottom - t.rowPositions[ur - 1];
                continue;
            }
            break;
        }
        if (restart) {
            r = -1;
            continue;
        }

        if (r == headerRowCount - 1) {
            t.headerHeight = t.rowPositions[ur] + t.heights[ur] - t.rowPositions[0] + t.cellSpacing + 2 * t.borderCell;
            t.headerHeight -= t.headerHeight * (t.headerHeight / pageHeight).truncate();
            t.effectiveTopMargin += t.headerHeight;
        }
    }

    t.effectiveTopMargin = originalTopMargin;

    t.cellVerticalOffsets.assign(urows * ucolumns, Fixed());
    size_t cellIndex = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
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

    t.height = t.rowPositions.back() + t.heights.back() + t.padding + t.border + cellSpacing + t.bottomMargin
               + t.effectiveBottomBorder + t.padding;
    t.width = t.leftMargin + t.effectiveLeftBorder + t.padding + t.contentsWidth + t.rightMargin
              + t.effectiveRightBorder + t.padding;
}

} // namespace pdfrenderer
