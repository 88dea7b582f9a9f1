// Tables: the frame, its border, and the widths and places of the columns.
#include "system/pagedlayout_support.h"

#include <QTextTable>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

// A collapsed table's outer border is half the widest cell edge on each side.
void collapseOuterBorders(Table &t)
{
    const int rows = t.rows;
    const int columns = t.columns;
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

// What the columns share: the table's contents without the cells' borders and
// the spacing around and between them.
Fixed availableWidth(const Table &t)
{
    const int columns = t.columns;
    Fixed remainingWidth = t.contentsWidth;
    remainingWidth -= columns * 2 * t.borderCell;
    remainingWidth -= (columns - 1) * t.cellSpacing;
    remainingWidth -= 2 * t.cellSpacing;
    if (t.borderCollapse) {
        remainingWidth -= t.effectiveLeftBorder;
        remainingWidth -= t.effectiveRightBorder;
    }
    return remainingWidth;
}

// Fixed columns take their width and variable ones their narrowest; the
// percentages then share what is left, each at least its narrowest. Returns
// the width still free, and how many columns are variable.
Fixed allotWidths(Table &t, const QList<QTextLength> &columnWidthConstraints, Fixed remainingWidth, int *variableCols)
{
    const int columns = t.columns;
    const Fixed initialTotalWidth = remainingWidth;
    Fixed totalPercentage;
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
            (*variableCols)++;
            t.widths[ui] = t.minWidths[ui];
            remainingWidth -= t.minWidths[ui];
        }
        totalMinWidth += t.minWidths[ui];
    }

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
    return remainingWidth;
}

// The free width goes to the variable columns in turns, each up to its widest;
// what is still left is shared evenly among them when the table has a width of
// its own.
void spreadRemainingWidth(Table &t, const QList<QTextLength> &columnWidthConstraints, Fixed remainingWidth,
                          int variableCols)
{
    const int columns = t.columns;
    std::vector<int> columnsWithProperMaxSize;
    for (int i = 0; i < columns; ++i)
        if (columnWidthConstraints.at(i).type() == QTextLength::VariableLength && t.maxWidths[size_t(i)] != FixedMax)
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

    if (remainingWidth > 0 && t.format.width().type() != QTextLength::VariableLength) {
        const Fixed widthPerAnySizedCol = remainingWidth / variableCols;
        for (int col = 0; col < columns; ++col)
            if (columnWidthConstraints.at(col).type() == QTextLength::VariableLength)
                t.widths[size_t(col)] += widthPerAnySizedCol;
    }
}

// Each column's x; returns the width of the table's contents.
Fixed placeColumns(Table &t, Fixed leftMargin)
{
    const auto ucolumns = size_t(t.columns);
    // Whole pixels, the rounding error carried to the next column.
    Fixed error = 0;
    for (size_t i = 0; i < ucolumns; ++i) {
        const Fixed orig = t.widths[i];
        t.widths[i] = (t.widths[i] - error).round();
        error = t.widths[i] - orig;
    }

    t.columnPositions.assign(ucolumns, Fixed());
    t.columnPositions[0] = leftMargin + t.cellSpacing + t.border;
    for (size_t i = 1; i < ucolumns; ++i)
        t.columnPositions[i] = t.columnPositions[i - 1] + t.widths[i - 1] + 2 * t.borderCell + t.cellSpacing;

    return t.columnPositions.back() + t.widths.back() + t.padding + t.border + t.cellSpacing - leftMargin;
}

} // namespace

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
    const QTextTableFormat &fmt = t.format;

    t.borderCollapse = fmt.borderCollapse();
    t.borderCell = t.borderCollapse ? Fixed() : t.border;
    t.cellSpacing = Fixed::fromReal(t.borderCollapse ? 0 : fmt.cellSpacing()).round();
    t.drawGrid = t.borderCollapse && fmt.border() >= 1;
    t.effectiveTopBorder = t.effectiveBottomBorder = t.effectiveLeftBorder = t.effectiveRightBorder = t.border;
    if (t.borderCollapse)
        collapseOuterBorders(t);

    t.cellPadding = Fixed::fromReal(fmt.cellPadding());
    const Fixed leftMargin = t.leftMargin + t.padding + t.effectiveLeftBorder;
    const Fixed topMargin = t.topMargin + t.padding + t.effectiveTopBorder;
    const Fixed absoluteTableY = parentY + t.y;

    layoutColumns(t, leftMargin, absoluteTableY);
    layoutRows(t, topMargin, absoluteTableY);

    t.height = t.rowPositions.back() + t.heights.back() + t.padding + t.border + t.cellSpacing + t.bottomMargin
               + t.effectiveBottomBorder + t.padding;
    t.width = t.leftMargin + t.effectiveLeftBorder + t.padding + t.contentsWidth + t.rightMargin
              + t.effectiveRightBorder + t.padding;
}

// A table too wide for its place is laid out again breaking words anywhere.
void PagedLayout::Private::layoutColumns(Table &t, Fixed leftMargin, Fixed absoluteTableY)
{
    QList<QTextLength> columnWidthConstraints = t.format.columnWidthConstraints();
    if (columnWidthConstraints.size() != t.columns)
        columnWidthConstraints.resize(t.columns);
    const QTextOption::WrapMode oldDefaultWrapMode = defaultOption.wrapMode();

    for (;;) {
        const Fixed available = availableWidth(t);
        measureColumns(t, absoluteTableY);
        int variableCols = 0;
        const Fixed remainingWidth = allotWidths(t, columnWidthConstraints, available, &variableCols);
        if (variableCols > 0 && remainingWidth > 0)
            spreadRemainingWidth(t, columnWidthConstraints, remainingWidth, variableCols);
        const Fixed contentsWidth = placeColumns(t, leftMargin);

        if (defaultOption.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere && contentsWidth > t.contentsWidth) {
            defaultOption.setWrapMode(QTextOption::WrapAnywhere);
            continue;
        }
        t.contentsWidth = contentsWidth;
        break;
    }
    defaultOption.setWrapMode(oldDefaultWrapMode);
}

// The narrowest and widest each column can be: every cell laid out on one
// unbounded line. Row by row, in the document's order (columns do not
// depend on one another, and each still sees its rows top to bottom):
// column by column would sweep through the whole document once per column.
void PagedLayout::Private::measureColumns(Table &t, Fixed absoluteTableY)
{
    const auto ucolumns = size_t(t.columns);
    t.widths.assign(ucolumns, Fixed());
    t.minWidths.assign(ucolumns, Fixed(1));
    t.maxWidths.assign(ucolumns, FixedMax);

    for (int row = 0; row < t.rows; ++row) {
        for (int i = 0; i < t.columns; ++i) {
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
}

} // namespace pdfrenderer
