#pragma once
// What the parts of the paged layout (pagedlayout*.cpp) share; nothing else uses it.

#include "system/pagedlayout.h"
#include "system/pagedlayout_fixed.h"

#include <QBrush>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTextBlock>
#include <QTextFormat>
#include <QTextOption>

#include <unordered_map>
#include <vector>

class QPainter;
class QTextFrame;
class QTextTable;

namespace pdfrenderer {

namespace pagedlayoutsupport {

enum Edge { TopEdge, RightEdge, BottomEdge, LeftEdge, EdgeCount };

inline bool isVerticalAxis(Edge e) { return e % 2 > 0; }

inline Edge adjacentEdge(Edge e)
{
    switch (e) {
    case TopEdge:
        return BottomEdge;
    case RightEdge:
        return LeftEdge;
    case BottomEdge:
        return TopEdge;
    default:
        return RightEdge;
    }
}

inline bool isSameAxis(Edge a, Edge b) { return a == b || a == adjacentEdge(b); }

// What a cell's format says, read once for every cell sharing the format.
struct CellStyle
{
    bool hasPadding[EdgeCount] = {};
    qreal padding[EdgeCount] = {};
    bool explicitBorder[EdgeCount] = {};
    qreal borderWidth[EdgeCount] = {};
    QTextFrameFormat::BorderStyle borderStyle[EdgeCount] = {};
    QBrush borderBrush[EdgeCount];
    QBrush background;
    QTextCharFormat::VerticalAlignment verticalAlignment = QTextCharFormat::AlignNormal;
    bool handled = true;
};

struct EdgeData
{
    enum EdgeClass { ClassInvalid, ClassNone, ClassGrid, ClassTableBorder, ClassExplicit };

    qreal width = 0;
    int row = -1;
    int column = -1;
    Edge edge = EdgeCount;
    EdgeClass edgeClass = ClassInvalid;

    bool operator<(const EdgeData &other) const
    {
        if (width < other.width)
            return true;
        if (width > other.width)
            return false;
        if (edgeClass < other.edgeClass)
            return true;
        if (edgeClass > other.edgeClass)
            return false;
        if (edge == TopEdge && other.edge == BottomEdge)
            return true;
        if (edge == BottomEdge && other.edge == TopEdge)
            return false;
        if (edge == LeftEdge && other.edge == RightEdge)
            return true;
        return false;
    }
    bool operator>(const EdgeData &other) const { return other < *this; }
};

inline const EdgeData &maxEdge(const EdgeData &a, const EdgeData &b) { return a < b ? b : a; }

struct Cell
{
    const CellStyle *style = nullptr;
    int firstBlock = 0; // into Table::blocks
    int blockCount = 0;
};

// A table's layout: the same quantities as the text document layout keeps for it.
struct Table
{
    QTextTable *table = nullptr;
    QTextTableFormat format;
    int rows = 0;
    int columns = 0;
    std::vector<Cell> cells; // row by row
    std::vector<QTextBlock> blocks;

    Fixed x, y;
    Fixed width, height;
    Fixed topMargin, bottomMargin, leftMargin, rightMargin, border, padding;
    Fixed contentsWidth, contentsHeight;
    Fixed effectiveTopMargin, effectiveBottomMargin;
    Fixed cellSpacing, cellPadding;
    Fixed effectiveLeftBorder, effectiveTopBorder, effectiveRightBorder, effectiveBottomBorder;
    Fixed headerHeight, borderCell;
    bool borderCollapse = false;
    bool drawGrid = false;
    std::vector<Fixed> minWidths, maxWidths, widths, heights, columnPositions, rowPositions, cellVerticalOffsets;

    const Cell &cell(int r, int c) const { return cells[size_t(r) * size_t(columns) + size_t(c)]; }

    // A cell's own edge: its format's border, or else the grid's line.
    EdgeData cellEdgeData(int r, int c, Edge edge) const;
    // (r, c) moved to the cell across `edge`.
    static void step(Edge edge, int &r, int &c);
    // The edge between a cell and the cell across: collapsed borders draw the
    // stronger of the two.
    EdgeData axisEdgeData(int r, int c, Edge edge) const;
    Fixed paddingOf(int r, int c, Edge edge) const;
    Fixed cellBorderWidth(int r, int c, Edge edge) const;
    Fixed paddingWithBorder(int r, int c, Edge edge) const { return paddingOf(r, c, edge) + cellBorderWidth(r, c, edge); }
    QRectF cellRect(int r, int c) const;
};

inline EdgeData Table::cellEdgeData(int r, int c, Edge edge) const
{
    EdgeData d;
    if (r < 0 || c < 0 || r >= rows || c >= columns)
        return d;
    const CellStyle &s = *cell(r, c).style;
    d.row = r;
    d.column = c;
    d.edge = edge;
    if (s.explicitBorder[edge]) {
        d.width = s.borderWidth[edge];
        d.edgeClass = EdgeData::ClassExplicit;
    } else if (drawGrid) {
        const bool outermost = (edge == LeftEdge && c == 0) || (edge == TopEdge && r == 0)
                               || (edge == RightEdge && c + 1 >= columns) || (edge == BottomEdge && r + 1 >= rows);
        const qreal tableBorder = format.border();
        if (outermost && tableBorder > 1.0) {
            d.width = tableBorder;
            d.edgeClass = EdgeData::ClassTableBorder;
        } else {
            d.width = 1.0;
            d.edgeClass = EdgeData::ClassGrid;
        }
    } else {
        d.edgeClass = EdgeData::ClassNone;
    }
    return d;
}

inline void Table::step(Edge edge, int &r, int &c)
{
    switch (edge) {
    case LeftEdge:
        --c;
        break;
    case RightEdge:
        ++c;
        break;
    case TopEdge:
        --r;
        break;
    default:
        ++r;
        break;
    }
}

// Every cell spans one row and one column, so neighbouring edges always
// share their axis and a third cell never needs looking at.
inline EdgeData Table::axisEdgeData(int r, int c, Edge edge) const
{
    EdgeData result = cellEdgeData(r, c, edge);
    if (!borderCollapse)
        return result;
    int ar = r, ac = c;
    step(edge, ar, ac);
    return maxEdge(result, cellEdgeData(ar, ac, adjacentEdge(edge)));
}

inline Fixed Table::paddingOf(int r, int c, Edge edge) const
{
    const CellStyle &s = *cell(r, c).style;
    return s.hasPadding[edge] ? Fixed::fromReal(s.padding[edge]) : cellPadding;
}

inline Fixed Table::cellBorderWidth(int r, int c, Edge edge) const
{
    qreal w = axisEdgeData(r, c, edge).width;
    if (borderCollapse)
        w /= 2;
    return Fixed::fromReal(w);
}

inline QRectF Table::cellRect(int r, int c) const
{
    return QRectF(columnPositions[size_t(c)].toReal(), rowPositions[size_t(r)].toReal(), widths[size_t(c)].toReal(),
                  heights[size_t(r)].toReal());
}

// A run of text flowing between two x positions, paginated: the text
// document layout's state while it lays out a frame or a cell.
struct Flow
{
    Fixed xLeft, xRight;
    Fixed frameY; // absolute y of what flows
    Fixed y;      // relative to frameY
    Fixed contentsWidth;
    Fixed minimumWidth;
    Fixed maximumWidth = FixedMax;
    Fixed pageHeight, pageBottom, pageTopMargin, pageBottomMargin;

    Fixed absoluteY() const { return frameY + y; }
    Fixed contentHeight() const { return pageHeight - pageBottomMargin - pageTopMargin; }
    int currentPage() const { return pageHeight == 0 ? 0 : (absoluteY() / pageHeight).truncate(); }
    void newPage()
    {
        if (pageHeight == FixedMax)
            return;
        pageBottom += pageHeight;
        y = maxOf(y, pageBottom - pageHeight + pageBottomMargin + pageTopMargin - frameY);
    }
};

// A table's rows while they are laid out down the pages.
struct RowPass
{
    Fixed absoluteTableY;
    Fixed pageHeight;
    int tableStartPage = 0;
    int headerRowCount = 0;
    Fixed originalTopMargin; // the table's effective top margin before the header rows add to it
    bool hasDroppedTable = false; // whether the table has moved to the next page with its header rows
    std::vector<Fixed> cellHeights; // of every cell laid out, row by row
};

} // namespace pagedlayoutsupport

struct PagedLayout::Private
{
    // The layout's own types under their short names.
    using Cell = pagedlayoutsupport::Cell;
    using CellStyle = pagedlayoutsupport::CellStyle;
    using Edge = pagedlayoutsupport::Edge;
    using EdgeData = pagedlayoutsupport::EdgeData;
    using Fixed = pagedlayoutsupport::Fixed;
    using Flow = pagedlayoutsupport::Flow;
    using RowPass = pagedlayoutsupport::RowPass;
    using Table = pagedlayoutsupport::Table;

    QTextDocument *document;
    QSizeF pageSize;
    QTextOption defaultOption;
    QTextFrameFormat rootFormat;

    // The root frame's flow: blocks, and tables by index.
    struct Item
    {
        QTextBlock block;
        int table = -1;
    };
    std::vector<Item> items;
    std::vector<Table> tables;
    // By format index; a node never moves, so cells keep pointers to their style.
    std::unordered_map<int, CellStyle> cellStyles;

    // Root frame geometry.
    Fixed rootTopMargin, rootBottomMargin, rootLeftMargin, rootRightMargin, rootBorder, rootPadding;
    Fixed rootEffectiveTopMargin, rootEffectiveBottomMargin;
    Fixed rootContentsWidth, rootHeight, rootWidth;
    int pages = 0;
    enum { NotYet, Handled, NotHandled } collected = NotYet;

    Private(QTextDocument *doc, const QSizeF &size) : document(doc), pageSize(size) {}

    bool collect();
    // Each adds what it reads to `items`, `tables` and `cellStyles`; false when
    // it is something this layout does not follow.
    bool collectBlock(const QTextBlock &block);
    bool collectTable(QTextFrame *frame);
    bool collectCell(Table &t, int r, int c, QTextBlock &block);
    Flow rootFlow();
    void layoutRoot();
    // A table of the root frame, aligned in the frame's width.
    void layoutRootTable(Table &t, Flow *flow);
    // `previousFormat` is the format of the block before, when `last` is one.
    void layoutRootBlock(const QTextBlock &block, const QTextBlockFormat &format, const Item *last, const Item *next,
                         const QTextBlockFormat &previousFormat, Flow *flow);
    QTextOption blockOption(const QTextBlockFormat &format, Qt::LayoutDirection direction) const;
    void layoutBlock(const QTextBlock &block, const QTextBlockFormat &format, Flow *flow,
                     const QTextBlockFormat *previousFormat);
    void layoutCellFlow(const Table &t, const Cell &cell, Flow *flow);
    Flow layoutCell(Table &t, int r, int c, Fixed width, Fixed absoluteTableY, bool withPageBreaks);
    void layoutTableFrame(Table &t, Fixed parentContentsWidth, Fixed parentY);
    void layoutTable(Table &t, Fixed parentY);
    void layoutColumns(Table &t, Fixed leftMargin, Fixed absoluteTableY);
    void measureColumns(Table &t, Fixed absoluteTableY);
    // Rows top to bottom, and the cells' places in them.
    void layoutRows(Table &t, Fixed topMargin, Fixed absoluteTableY);
    // False when the table must start again on the next page with its header rows.
    bool layoutRow(Table &t, int r, RowPass *pass);
    // Whether the first line of one of the row's cells starts above the page's foot.
    bool layoutRowCells(Table &t, int r, Fixed pageBottom, RowPass *pass);

    void drawPage(QPainter *painter, int page);
    void drawBlock(QPainter *painter, const QPointF &offset, const QRectF &clip, const QRectF &clipRect,
                   const QTextBlock &block, bool inRootFrame);
    void drawTable(QPainter *painter, const QRectF &clip, const QRectF &clipRect, Table &t);
    void drawTableFrame(QPainter *painter, const Table &t, const QRectF &rect) const;
    void drawRepeatedHeaders(QPainter *painter, const QRectF &clip, const QRectF &clipRect, const Table &t, qreal x);
    void drawTableCell(QPainter *painter, const QRectF &cellRect, const QRectF &clip, const QRectF &clipRect,
                       const Table &t, int r, int c);
    void drawTableCellBorder(QPainter *painter, const QRectF &cellRect, const Table &t, int r, int c);
    void drawCellBorder(QPainter *painter, const Table &t, int r, int c, const QRectF &borderRect, Edge edge,
                        int forceHeaderRow, bool adjustTopAnchor, bool adjustBottomAnchor, bool ignoreEdgesAbove);
    qreal prioritizedEdgeAnchorOffset(const Table &t, int r, int c, const EdgeData &edgeData, Edge orthogonalEdge,
                                      bool couldHaveContinuation, bool ignoreEdgesAbove) const;
    void drawBorder(QPainter *painter, const QRectF &rect, qreal topMargin, qreal bottomMargin, qreal border,
                    const QBrush &brush, QTextFrameFormat::BorderStyle style) const;
};

} // namespace pdfrenderer
