// Drawing the pages: blocks, table cells and their backgrounds.
#include "system/pagedlayout_support.h"

#include <QPainter>
#include <QPalette>
#include <QTextLayout>

#include <algorithm>
#include <utility>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

// The brush origin anchors the fill's pattern, and save/restore keeps that origin from reaching
// later drawing.
void fillBackground(QPainter *p, const QRectF &rect, const QBrush &brush, const QPointF &origin)
{
    p->save();
    p->setBrushOrigin(origin);
    p->fillRect(rect, brush);
    p->restore();
}


// Whether a cell with its border lies wholly outside the clip.
bool outsideClip(const Table &t, int r, int c, QRectF cellRect, const QRectF &clip)
{
    // An invalid clip means nothing is clipped, so every cell is drawn.
    if (!clip.isValid())
        return false;
    // Collapsed borders stick out by half their width on each side, and separate borders by the
    // full table border.
    if (t.borderCollapse) {
        cellRect.adjust(-t.axisEdgeData(r, c, LeftEdge).width / 2, -t.axisEdgeData(r, c, TopEdge).width / 2,
                        t.axisEdgeData(r, c, RightEdge).width / 2, t.axisEdgeData(r, c, BottomEdge).width / 2);
    } else {
        const qreal border = t.border.toReal();
        cellRect.adjust(-border, -border, border, border);
    }
    return !cellRect.intersects(clip);
}

// The rows that may reach into the clip, first and past the last, for a table
// whose top is at `tableY`.
std::pair<int, int> rowsInClip(const Table &t, const QRectF &clip, qreal tableY)
{
    // lower_bound finds the first row starting at or below the clip top, then steps back one row
    // so a row starting above it but reaching in is kept. upper_bound finds the first row starting
    // below the clip bottom, and one more row is included. For example, with row positions 0, 100,
    // 200 and 300 and a clip from 150 to 250, rows 1 to 3 are drawn.
    int firstRow = 0;
    int lastRow = t.rows;
    if (clip.isValid()) {
        auto rowIt = std::lower_bound(t.rowPositions.begin(), t.rowPositions.end(), Fixed::fromReal(clip.top() - tableY));
        if (rowIt != t.rowPositions.end() && rowIt != t.rowPositions.begin()) {
            --rowIt;
            firstRow = int(rowIt - t.rowPositions.begin());
        }
        rowIt = std::upper_bound(t.rowPositions.begin(), t.rowPositions.end(), Fixed::fromReal(clip.bottom() - tableY));
        if (rowIt != t.rowPositions.end()) {
            ++rowIt;
            lastRow = int(rowIt - t.rowPositions.begin());
        }
    }
    return {firstRow, lastRow};
}

} // namespace

// Blocks wholly above or below the clip, and hidden blocks, are skipped. Their layout is placed at
// `offset` plus the layout's own position.
void PagedLayout::Private::drawBlock(QPainter *painter, const QPointF &offset, const QRectF &clip,
                                     const QRectF &clipRect, const QTextBlock &block, bool inRootFrame)
{
    QTextLayout *tl = block.layout();
    QRectF r = tl->boundingRect();
    r.translate(offset + tl->position());
    if (!block.isVisible() || (clip.isValid() && (r.bottom() < clip.y() || r.top() > clip.bottom())))
        return;

    const QTextBlockFormat format = block.blockFormat();
    const QBrush bg = format.background();
    if (bg != Qt::NoBrush) {
        QRectF rect = r;
        // Without a page width, a root-frame block's background extends to the root's width less
        // its right margin.
        if (inRootFrame && pageSize.width() <= 0)
            rect.setRight((rootWidth - rootRightMargin).toReal());
        fillBackground(painter, rect, bg, r.topLeft());
    }

    const QPen oldPen = painter->pen();
    painter->setPen(QColor(Qt::black));
    // Text is clipped to the root frame's content area, also cut to the page view when there is
    // one.
    tl->draw(painter, offset, {}, clip.isValid() ? (clip & clipRect) : clipRect);

    if (format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
        // The ruler's length resolves against the block's width; for example, 50% of 400 gives a
        // 200-pixel line centred on the block.
        const qreal width = format.lengthProperty(QTextFormat::BlockTrailingHorizontalRulerWidth).value(r.width());
        painter->setPen(QPalette().color(QPalette::Dark));
        qreal y = r.bottom();
        // An empty block, holding only its separator, gets its ruler through its vertical middle
        // rather than along its bottom.
        if (block.length() == 1)
            y = r.top() + r.height() / 2;
        const qreal middleX = r.left() + r.width() / 2;
        painter->drawLine(QLineF(middleX - width / 2, y, middleX + width / 2, y));
    }
    painter->setPen(oldPen);
}

void PagedLayout::Private::drawTableCell(QPainter *painter, const QRectF &cellRect, const QRectF &clip,
                                         const QRectF &clipRect, const Table &t, int r, int c)
{
    // Content starts inside the cell's padding and border on the left and top.
    const Fixed leftPadding = t.paddingWithBorder(r, c, LeftEdge);
    const Fixed topPadding = t.paddingWithBorder(r, c, TopEdge);

    qreal topMargin = (t.effectiveTopMargin + t.cellSpacing + t.border).toReal();
    const qreal bottomMargin = (t.effectiveBottomMargin + t.cellSpacing + t.border).toReal();
    const int headerRowCount = qMin(t.format.headerRowCount(), t.rows - 1);
    // Rows from `headerRowCount` on restart below the header's height on each later page.
    if (r >= headerRowCount)
        topMargin += t.headerHeight.toReal();

    const QBrush oldBrush = painter->brush();
    const QPen oldPen = painter->pen();
    if (!t.borderCollapse && t.border != 0) {
        const qreal border = t.border.toReal();
        // The cell's rect is grown by the border on the top and left only, because drawBorder
        // draws the right and bottom borders outward from the rect.
        const QRectF borderRect(cellRect.left() - border, cellRect.top() - border, cellRect.width() + border,
                                cellRect.height() + border);
        // Cells are drawn sunk into a raised table, and the other way round.
        QTextFrameFormat::BorderStyle cellBorder = t.format.borderStyle();
        if (cellBorder == QTextFrameFormat::BorderStyle_Inset)
            cellBorder = QTextFrameFormat::BorderStyle_Outset;
        else if (cellBorder == QTextFrameFormat::BorderStyle_Outset)
            cellBorder = QTextFrameFormat::BorderStyle_Inset;
        drawBorder(painter, borderRect, topMargin, bottomMargin, border, t.format.borderBrush(), cellBorder);
    }

    const QBrush &bg = t.cell(r, c).style->background;
    if (bg.style() != Qt::NoBrush) {
        const qreal pageHeight = pageSize.height();
        const int topPage = pageHeight > 0 ? int(cellRect.top() / pageHeight) : 0;
        const int bottomPage = pageHeight > 0 ? int(cellRect.bottom() / pageHeight) : 0;
        // A background on one page is filled whole. One crossing pages is cut to each page's area
        // between the margins and inside the clip. The pattern origin stays at the cell's corner,
        // so the pieces line up.
        if (topPage == bottomPage) {
            fillBackground(painter, cellRect, bg, cellRect.topLeft());
        } else {
            for (int i = topPage; i <= bottomPage; ++i) {
                QRectF clipped = cellRect.toRect();
                const qreal top = qMax(i * pageHeight + topMargin, clip.top());
                const qreal bottom = qMin((i + 1) * pageHeight - bottomMargin, clip.bottom());
                clipped.setTop(qMax(clipped.top(), top));
                clipped.setBottom(qMin(clipped.bottom(), bottom));
                if (clipped.bottom() <= clipped.top())
                    continue;
                fillBackground(painter, clipped, bg, cellRect.topLeft());
            }
        }
    }

    // Borders are drawn after the background so they paint over it.
    drawTableCellBorder(painter, cellRect, t, r, c);
    // drawEdge leaves no pen and the edge's brush set, so both are restored before the text is
    // drawn.
    painter->setBrush(oldBrush);
    painter->setPen(oldPen);

    // Vertical offsets are stored row by row and place the content for the cell's vertical
    // alignment.
    const Fixed verticalOffset = t.cellVerticalOffsets[size_t(c) + size_t(r) * size_t(t.columns)];
    const QPointF cellPos(cellRect.left() + leftPadding.toReal(), cellRect.top() + (topPadding + verticalOffset).toReal());
    const Cell &cell = t.cell(r, c);
    for (int i = 0; i < cell.blockCount; ++i)
        drawBlock(painter, cellPos, clip, clipRect, t.blocks[size_t(cell.firstBlock + i)], false);
}

void PagedLayout::Private::drawTable(QPainter *painter, const QRectF &clip, const QRectF &clipRect, Table &t)
{
    // Whole pixels, so that adjacent borders meet.
    const QPointF off = QPointF(QPointF(t.x.toReal(), t.y.toReal()).toPoint());
    // A table wholly outside the clip draws nothing.
    if (clip.isValid()
        && (off.y() > clip.bottom() || off.y() + t.height.toReal() < clip.top() || off.x() > clip.right()
            || off.x() + t.width.toReal() < clip.left()))
        return;

    // Only separate borders have a table frame; collapsed tables draw their borders per cell.
    if (!t.borderCollapse)
        drawTableFrame(painter, t, QRectF(off, QSizeF(t.width.toReal(), t.height.toReal())));
    // Repeated headers are drawn before the body rows.
    drawRepeatedHeaders(painter, clip, clipRect, t, off.x());

    const auto [firstRow, lastRow] = rowsInClip(t, clip, off.y());
    for (int r = firstRow; r < lastRow; ++r) {
        for (int c = 0; c < t.columns; ++c) {
            const QRectF cellRect = t.cellRect(r, c).translated(off);
            if (outsideClip(t, r, c, cellRect, clip))
                continue;
            drawTableCell(painter, cellRect, clip, clipRect, t, r, c);
        }
    }
}

// The table's own background and border, at `rect`; a collapsed table has neither.
void PagedLayout::Private::drawTableFrame(QPainter *painter, const Table &t, const QRectF &rect) const
{
    const QBrush bg = t.format.background();
    if (bg != Qt::NoBrush) {
        QRectF bgRect = rect;
        bgRect.adjust((t.leftMargin + t.border).toReal(), (t.topMargin + t.border).toReal(),
                      -(t.rightMargin + t.border).toReal(), -(t.bottomMargin + t.border).toReal());
        fillBackground(painter, bgRect, bg, bgRect.topLeft());
    }
    // The border rect excludes the margins and is the size inside both borders, grown by one
    // border to the right and below. For example, a width of 500 with a border of 2 and no margins
    // gives a rect width of 498, and the right border ends at 500.
    if (t.border != 0) {
        painter->save();
        painter->setBrush(Qt::lightGray);
        painter->setPen(Qt::NoPen);
        const qreal leftEdge = rect.left() + t.leftMargin.toReal();
        const qreal border = t.border.toReal();
        const qreal w = rect.width() - 2 * border - t.leftMargin.toReal() - t.rightMargin.toReal();
        const qreal h = rect.height() - 2 * border - t.topMargin.toReal() - t.bottomMargin.toReal();
        drawBorder(painter, QRectF(leftEdge, rect.top() + t.topMargin.toReal(), w + border, h + border),
                   t.effectiveTopMargin.toReal(), t.effectiveBottomMargin.toReal(), border, t.format.borderBrush(),
                   t.format.borderStyle());
        painter->restore();
    }
}

// The header rows again on every page the table continues on, at the table's x.
void PagedLayout::Private::drawRepeatedHeaders(QPainter *painter, const QRectF &clip, const QRectF &clipRect,
                                               const Table &t, qreal x)
{
    // Without a page height, the whole table is on page 0, so no header repeats.
    Fixed pageHeight = Fixed::fromReal(pageSize.height());
    if (pageHeight <= 0)
        pageHeight = FixedMax;
    const int tableStartPage = (t.y / pageHeight).truncate();
    const int tableEndPage = ((t.y + t.height) / pageHeight).truncate();

    const int headerRowCount = qMin(t.format.headerRowCount(), t.rows - 1);
    for (int page = tableStartPage + 1; page <= tableEndPage; ++page) {
        // On each page the table continues on, header row 0 sits below the page top, the table's
        // margin, spacing and border. For example, with a height of 1000, page 1, margins summing
        // to 20 and row 0 at 5, the offset is 1015.
        const Fixed pageTop = page * pageHeight + t.effectiveTopMargin + t.cellSpacing + t.border;
        const qreal headerOffset = (pageTop - t.rowPositions[0]).toReal();
        for (int r = 0; r < headerRowCount; ++r) {
            for (int c = 0; c < t.columns; ++c) {
                const QRectF cellRect = t.cellRect(r, c).translated(x, headerOffset);
                if (outsideClip(t, r, c, cellRect, clip))
                    continue;
                drawTableCell(painter, cellRect, clip, clipRect, t, r, c);
            }
        }
    }
}

// One page: the whole document drawn through a window onto that page, as
// QTextDocument::print does, so that exactly the same lines reach the page.
void PagedLayout::Private::drawPage(QPainter *painter, int page)
{
    // Pages are numbered from 1. The translation brings page n's part of the document, from (n-1)
    // times the height to n times the height, to the origin. For example, page 2 of a 1000-high
    // page shows y from 1000 to 2000.
    const QRectF body(QPointF(0, 0), pageSize);
    painter->save();
    painter->translate(body.left(), body.top() - (page - 1) * body.height());
    const QRectF view(0, (page - 1) * body.height(), body.width(), body.height());
    painter->setClipRect(view);

    // The root frame's full height, narrowed by its left and right margins.
    const QRectF clipRect = QRectF(QPointF(0, 0), QSizeF(rootWidth.toReal(), rootHeight.toReal()))
                                .adjusted(rootLeftMargin.toReal(), 0, -rootRightMargin.toReal(), 0);
    const QBrush bg = rootFormat.background();
    if (bg != Qt::NoBrush) {
        // The background pattern is anchored at the root's content corner, inside its margin and
        // border, so it stays continuous across pages.
        const QPointF origin((rootLeftMargin + rootBorder).toReal(), (rootTopMargin + rootBorder).toReal());
        fillBackground(painter, view, bg, origin);
    }
    // Items are drawn in document order, and the clip drops whatever lies off this page.
    for (const Item &item : items) {
        if (item.table >= 0)
            drawTable(painter, view, clipRect, tables[size_t(item.table)]);
        else
            drawBlock(painter, QPointF(), view, clipRect, item.block, true);
    }
    painter->restore();
}

} // namespace pdfrenderer
