// Drawing borders: the table's, and each cell's edges where they meet the others.
#include "system/pagedlayout_support.h"

#include <QPainter>
#include <QtMath>

#include <utility>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

// One edge of a border in the styles drawn here: a filled rectangle, lighter on
// the lit sides of inset and outset borders. The painter keeps no pen and the
// edge's brush afterwards: saving and restoring its state around every edge
// makes the PDF writer repeat the page's clip path each time.
void drawEdge(QPainter *p, qreal x1, qreal y1, qreal x2, qreal y2, Edge edge, QTextFrameFormat::BorderStyle style,
              QBrush brush)
{
    // Outset borders lighten their top and left edges and inset borders their bottom and right, so
    // the light appears to fall from the top left. The lightened edge gets a solid brush of the
    // brightened colour.
    if ((style == QTextFrameFormat::BorderStyle_Outset && (edge == TopEdge || edge == LeftEdge))
        || (style == QTextFrameFormat::BorderStyle_Inset && (edge == BottomEdge || edge == RightEdge)))
        brush = brush.color().lighter();
    // With no pen the filled rectangle covers exactly x1 to x2 and y1 to y2, without an outline
    // widening it.
    p->setPen(Qt::NoPen);
    // The brush is only set when it differs, so a run of edges in one colour keeps the brush
    // already set.
    if (p->brush() != brush)
        p->setBrush(brush);
    // (x2, y2) is the far corner, so the size is the difference. Callers pass a far side that
    // already includes the edge's thickness.
    p->drawRect(QRectF(x1, y1, x2 - x1, y2 - y1));
}

// Outside the page's margins a border or background is cut at every page it crosses.
struct BorderPaginator
{
    // Page indexes come from dividing by the page height, and the bottom page counts the border
    // below the rect. For example, with a height of 1000, a top of 950, a bottom of 1020 and a
    // border of 2, the rect spans pages 0 and 1. With no page height, everything is on page 0.
    BorderPaginator(qreal pageHeight, const QRectF &rect, qreal topMarginAfterPageBreak, qreal bottomMargin, qreal border)
        : pageHeight(pageHeight),
          topPage(pageHeight > 0 ? int(rect.top() / pageHeight) : 0),
          bottomPage(pageHeight > 0 ? int((rect.bottom() + border) / pageHeight) : 0),
          rect(rect),
          topMarginAfterPageBreak(topMarginAfterPageBreak),
          bottomMargin(bottomMargin),
          border(border)
    {
    }

    QRectF clipRect(int page) const
    {
        // The rect is rounded to whole pixels before clamping, so the slices of adjacent borders
        // meet.
        QRectF clipped = rect.toRect();
        // Only a rect that crosses pages is cut. Its top is kept below the page top plus the
        // margin after a break, less the border, so the top border sits above where content
        // restarts. Its bottom stays above the page's bottom margin.
        if (topPage != bottomPage) {
            clipped.setTop(qMax(clipped.top(), page * pageHeight + topMarginAfterPageBreak - border));
            clipped.setBottom(qMin(clipped.bottom(), (page + 1) * pageHeight - bottomMargin));
            // An empty slice comes back as an invalid rect, which callers skip.
            if (clipped.bottom() <= clipped.top())
                return QRectF();
        }
        // A rect on a single page is only rounded, not clamped to the margins.
        return clipped;
    }

    qreal pageHeight;
    // The first page the rect touches, and the last, counting the border below it.
    int topPage;
    int bottomPage;
    QRectF rect;
    qreal topMarginAfterPageBreak;
    qreal bottomMargin;
    qreal border;
};


// The style and brush of a cell's edge.
std::pair<QTextFrameFormat::BorderStyle, QBrush> edgeLook(const Table &t, const EdgeData &edgeData)
{
    // The grid takes the table's border style: an HTML border draws it raised.
    if (edgeData.edgeClass != EdgeData::ClassExplicit && t.drawGrid)
        return {t.format.borderStyle(), t.format.borderBrush()};
    // Explicit edges, and every edge when the table draws no grid, take the cell's own style and
    // brush for that side.
    const CellStyle &style = *t.cell(edgeData.row, edgeData.column).style;
    return {style.borderStyle[edgeData.edge], style.borderBrush[edgeData.edge]};
}

// Collapsed borders straddle the line between two cells.
QPointF straddleOffset(Edge edge, qreal width)
{
    // An odd pixel goes outward on the top and left and inward on the bottom and right. For
    // example, a width of 3 gives a half of 1.5, moving a top edge up by 2 or a bottom edge down
    // by 1.
    const qreal half = width / 2.0;
    switch (edge) {
    case TopEdge:
        return QPointF(0, -qCeil(half));
    case BottomEdge:
        return QPointF(0, qFloor(half));
    case LeftEdge:
        return QPointF(-qCeil(half), 0);
    default:
        return QPointF(qFloor(half), 0);
    }
}

} // namespace

// For each page the rect crosses, the four edges are drawn on that page's slice. The rect's left
// and top are the outer sides of its left and top borders, while its right and bottom are where
// the right and bottom borders begin.
void PagedLayout::Private::drawBorder(QPainter *painter, const QRectF &rect, qreal topMargin, qreal bottomMargin,
                                      qreal border, const QBrush &brush, QTextFrameFormat::BorderStyle style) const
{
    const BorderPaginator paginator(pageSize.height(), rect, topMargin, bottomMargin, border);
    for (int i = paginator.topPage; i <= paginator.bottomPage; ++i) {
        const QRectF clipped = paginator.clipRect(i);
        // Pages where the slice falls wholly within the margins draw nothing.
        if (!clipped.isValid())
            continue;
        // The left edge runs the full height, covering both left corners. The top edge covers the
        // top-right corner, the right edge spans only between the top and bottom borders, and the
        // bottom edge covers the bottom-right corner.
        drawEdge(painter, clipped.left(), clipped.top(), clipped.left() + border, clipped.bottom() + border, LeftEdge,
                 style, brush);
        drawEdge(painter, clipped.left() + border, clipped.top(), clipped.right() + border, clipped.top() + border,
                 TopEdge, style, brush);
        drawEdge(painter, clipped.right(), clipped.top() + border, clipped.right() + border, clipped.bottom(),
                 RightEdge, style, brush);
        drawEdge(painter, clipped.left() + border, clipped.bottom(), clipped.right() + border,
                 clipped.bottom() + border, BottomEdge, style, brush);
    }
}

// Finds how far an edge's end moves at the joint it shares with `orthogonalEdge`. It wins or loses
// the joint against the edges meeting there, ranked by EdgeData's ordering, and the distance
// depends on the widest orthogonal edge found there.
qreal PagedLayout::Private::prioritizedEdgeAnchorOffset(const Table &t, int r, int c, const EdgeData &edgeData,
                                                        Edge orthogonalEdge, bool couldHaveContinuation,
                                                        bool ignoreEdgesAbove) const
{
    EdgeData maxCompeting;
    EdgeData maxOrthogonal;

    // A competing edge that ranks higher is recorded. At equal width, one that continues this edge
    // along the same axis also takes the joint when `continuation` is set, and so does a vertical
    // edge against a horizontal one. Orthogonal edges also track the widest width seen.
    auto checkJoinedEdge = [&](int cr, int cc, Edge competingEdge, bool continuation, bool orthogonal) {
        const EdgeData competing = t.axisEdgeData(cr, cc, competingEdge);
        if (competing > edgeData) {
            maxCompeting = competing;
        } else if (competing.width == edgeData.width) {
            if ((isSameAxis(edgeData.edge, competingEdge) && continuation)
                || (!isVerticalAxis(edgeData.edge) && isVerticalAxis(competingEdge)))
                maxCompeting = competing;
        }
        if (orthogonal && competing.width > maxOrthogonal.width)
            maxOrthogonal = competing;
    };
    // Neighbours outside the grid have no edges to compete.
    auto valid = [&](int cr, int cc) { return cr >= 0 && cc >= 0 && cr < t.rows && cc < t.columns; };

    // The cell's own orthogonal edge always meets this edge's end.
    checkJoinedEdge(r, c, orthogonalEdge, false, true);
    // With collapsed borders, neighbouring cells share the joint too. There is the continuation of
    // this edge in the cell across `orthogonalEdge`, and the orthogonal edge of the cell across
    // this edge.
    if (t.borderCollapse) {
        // With `ignoreEdgesAbove`, a vertical edge skips the cell across its orthogonal edge and a
        // top edge skips the cell above it. drawTableCellBorder sets this for a row starting at
        // the top of a page after a break.
        if (!isVerticalAxis(edgeData.edge) || !ignoreEdgesAbove) {
            int cr = r, cc = c;
            Table::step(orthogonalEdge, cr, cc);
            if (valid(cr, cc))
                checkJoinedEdge(cr, cc, edgeData.edge, couldHaveContinuation, false);
        }
        if (edgeData.edge != TopEdge || !ignoreEdgesAbove) {
            int cr = r, cc = c;
            Table::step(edgeData.edge, cr, cc);
            if (valid(cr, cc))
                checkJoinedEdge(cr, cc, orthogonalEdge, false, true);
        }
    }

    // An edge loses to an equal-ranking competitor too, since a strict comparison is used.
    const bool hasPriority = edgeData > maxCompeting;
    if (t.borderCollapse) {
        // With collapsed borders, the winner reaches half the widest orthogonal width past the
        // joint and the loser stops that far short. For example, a width of 4 gives -2 or 2;
        // callers add the left offset and subtract the right one.
        const qreal offset = maxOrthogonal.width / 2.0;
        return hasPriority ? -offset : offset;
    }
    // With separate borders, the winner ends at the joint and the loser stops the full orthogonal
    // width inside it.
    return hasPriority ? 0 : maxOrthogonal.width;
}

// Draws one edge of a cell inside `borderRect`. Its ends are moved by the joint offsets, and with
// collapsed borders the whole edge is shifted to straddle the cell line.
void PagedLayout::Private::drawCellBorder(QPainter *painter, const Table &t, int r, int c, const QRectF &borderRect,
                                          Edge edge, int forceHeaderRow, bool adjustTopAnchor, bool adjustBottomAnchor,
                                          bool ignoreEdgesAbove)
{
    const EdgeData edgeData = t.axisEdgeData(r, c, edge);
    // Zero-width edges draw nothing and skip the joint lookups.
    if (edgeData.width == 0)
        return;

    auto [borderStyle, brush] = edgeLook(t, edgeData);
    if (borderStyle == QTextFrameFormat::BorderStyle_None)
        return;
    // An edge with no brush is drawn in black.
    if (brush.style() == Qt::NoBrush)
        brush = Qt::black;

    // A row whose top border is suppressed anchors its vertical edges to the given header row's
    // bottom edge instead of its own top; -1 means none.
    const int anchorRow = forceHeaderRow != -1 ? forceHeaderRow : r;
    QPointF p1, p2;
    qreal wh = 0;
    qreal wv = 0;
    switch (edge) {
    // Left ends take the floor of the offset and right ends the ceiling. For an offset of -1.5,
    // the edge therefore reaches 2 pixels left and 1 pixel right.
    case TopEdge:
        wv = edgeData.width;
        p1 = borderRect.topLeft()
             + QPointF(qFloor(prioritizedEdgeAnchorOffset(t, r, c, edgeData, LeftEdge, false, ignoreEdgesAbove)), 0);
        p2 = borderRect.topRight()
             + QPointF(-qCeil(prioritizedEdgeAnchorOffset(t, r, c, edgeData, RightEdge, true, ignoreEdgesAbove)), 0);
        break;
    case BottomEdge:
        // The bottom edge is raised by its width so that it lies inside the rect.
        wv = edgeData.width;
        p1 = borderRect.bottomLeft()
             + QPointF(qFloor(prioritizedEdgeAnchorOffset(t, r, c, edgeData, LeftEdge, false, false)), -wv);
        p2 = borderRect.bottomRight()
             + QPointF(-qCeil(prioritizedEdgeAnchorOffset(t, r, c, edgeData, RightEdge, true, false)), -wv);
        break;
    case LeftEdge:
    case RightEdge: {
        wh = edgeData.width;
        // An end is only moved when the caller asks for it; otherwise the edge ends exactly at the
        // slice's top or bottom.
        const qreal top =
            adjustTopAnchor ? qFloor(prioritizedEdgeAnchorOffset(t, anchorRow, c, edgeData,
                                                                 forceHeaderRow != -1 ? BottomEdge : TopEdge, false,
                                                                 ignoreEdgesAbove))
                            : 0;
        const qreal bottom =
            adjustBottomAnchor ? -qCeil(prioritizedEdgeAnchorOffset(t, r, c, edgeData, BottomEdge, true, false)) : 0;
        if (edge == LeftEdge) {
            p1 = borderRect.topLeft() + QPointF(0, top);
            p2 = borderRect.bottomLeft() + QPointF(0, bottom);
        } else {
            // The right edge is moved left by its width to lie inside the rect.
            p1 = borderRect.topRight() + QPointF(-wh, top);
            p2 = borderRect.bottomRight() + QPointF(-wh, bottom);
        }
        break;
    }
    default:
        break;
    }

    if (t.borderCollapse) {
        const QPointF offset = straddleOffset(edge, edgeData.width);
        p1 += offset;
        p2 += offset;
    }
    // The far corner adds the thickness: `wv` for horizontal edges, `wh` for vertical ones.
    drawEdge(painter, p1.x(), p1.y(), p2.x() + wh, p2.y() + wv, edge, borderStyle, brush);
}

void PagedLayout::Private::drawTableCellBorder(QPainter *painter, const QRectF &cellRect, const Table &t, int r, int c)
{
    // After a page break, content restarts below the table's margin, spacing and border. For body
    // rows it also restarts below the repeated header.
    qreal topMarginAfterPageBreak = (t.effectiveTopMargin + t.cellSpacing + t.border).toReal();
    const qreal bottomMargin = (t.effectiveBottomMargin + t.cellSpacing + t.border).toReal();
    const int headerRows = t.format.headerRowCount();
    // The cap keeps at least one body row. The uncapped count still decides which rows count as
    // headers below.
    const int headerRowCount = qMin(headerRows, t.rows - 1);
    if (headerRowCount > 0 && r >= headerRowCount)
        topMarginAfterPageBreak += t.headerHeight.toReal();

    const qreal pageHeight = pageSize.height();
    const BorderPaginator paginator(pageHeight, cellRect, topMarginAfterPageBreak, bottomMargin, 0);

    for (int page = paginator.topPage; page <= paginator.bottomPage; ++page) {
        const QRectF clipped = paginator.clipRect(page);
        if (!clipped.isValid())
            continue;
        // The shift from table coordinates to page coordinates, applied to the neighbouring rows
        // so their pages can be compared with this slice's.
        const qreal offset = cellRect.top() - t.rowPositions[size_t(r)].toReal();
        const int lastHeaderRow = headerRows - 1;
        const bool tableHasHeader = headerRows > 0;
        const bool isHeaderRow = r < headerRows;
        const bool isFirstRow = r == lastHeaderRow + 1;
        const bool isLastRow = r + 1 >= t.rows;
        // True when the cell above ends on an earlier page than this slice, meaning this row
        // begins after a break.
        const bool previousRowOnPreviousPage =
            !isFirstRow && !isHeaderRow
            && BorderPaginator(pageHeight, t.cellRect(r - 1, c).translated(0, offset), topMarginAfterPageBreak,
                               bottomMargin, 0)
                       .bottomPage
                   < page;
        // True when the cell below starts on a later page, meaning this row is the last before a
        // break.
        const bool nextRowOnNextPage = !isLastRow
                                       && BorderPaginator(pageHeight, t.cellRect(r + 1, c).translated(0, offset),
                                                          topMarginAfterPageBreak, bottomMargin, 0)
                                                  .topPage
                                              > page;
        const bool rowStartsOnPage = page == paginator.topPage;
        const bool rowEndsOnPage = page == paginator.bottomPage;
        const bool rowStartsOnPageTop = !tableHasHeader && rowStartsOnPage && previousRowOnPreviousPage;
        const bool rowStartsOnPageBelowHeader = tableHasHeader && rowStartsOnPage && previousRowOnPreviousPage;

        // With collapsed borders, a body row has no top border on continuation slices or when it
        // starts just below a repeated header. With separate borders, only the first slice has a
        // top border.
        const bool suppressTopBorder = t.borderCollapse ? !isHeaderRow && (!rowStartsOnPage || rowStartsOnPageBelowHeader)
                                                        : !rowStartsOnPage;
        // A collapsed body row leaves out its bottom border before a break and on every slice but
        // its last.
        const bool suppressBottomBorder = t.borderCollapse ? !isHeaderRow && (!rowEndsOnPage || nextRowOnNextPage)
                                                           : !rowEndsOnPage;
        // Vertical edges only move their top ends where the row starts on this page. A collapsed
        // table with headers moves them on every slice.
        const bool doNotAdjustTopAnchor = t.borderCollapse ? !tableHasHeader && !rowStartsOnPage : !rowStartsOnPage;
        const bool doNotAdjustBottomAnchor = suppressBottomBorder;

        if (!suppressTopBorder)
            drawCellBorder(painter, t, r, c, clipped, TopEdge, -1, true, true, rowStartsOnPageTop);
        // When the top border is left out, the side edges anchor at the last header row's bottom.
        drawCellBorder(painter, t, r, c, clipped, LeftEdge, suppressTopBorder ? lastHeaderRow : -1,
                       !doNotAdjustTopAnchor, !doNotAdjustBottomAnchor, rowStartsOnPageTop);
        drawCellBorder(painter, t, r, c, clipped, RightEdge, suppressTopBorder ? lastHeaderRow : -1,
                       !doNotAdjustTopAnchor, !doNotAdjustBottomAnchor, rowStartsOnPageTop);
        if (!suppressBottomBorder)
            drawCellBorder(painter, t, r, c, clipped, BottomEdge, -1, true, true, false);
    }
}

} // namespace pdfrenderer
