/*
 * Prints a QTextDocument page by page. handles() calls collect() once and caches whether it
 * succeeded; print() then lays out the root frame and paints each page. Layout walks the items
 * from top to bottom with a Flow cursor that carries the current y, the horizontal bounds and the
 * page geometry, and blocks and tables may each force a page break before or after themselves. The
 * root frame's size and the page count come from the final flow, so layoutRoot runs before any
 * drawPage. Lengths are Fixed values converted from the formats' reals.
 */
#include "system/pagedlayout.h"
#include "system/pagedlayout_support.h"

#include <QGuiApplication>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QScreen>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextTable>
#include <QtMath>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

// The root frame's margins, and the flow of its contents from the top of the
// first page.
Flow PagedLayout::Private::rootFlow()
{
    rootTopMargin = Fixed::fromReal(rootFormat.topMargin()).round();
    rootBottomMargin = Fixed::fromReal(rootFormat.bottomMargin()).round();
    rootLeftMargin = Fixed::fromReal(rootFormat.leftMargin()).round();
    rootRightMargin = Fixed::fromReal(rootFormat.rightMargin()).round();
    rootBorder = Fixed::fromReal(rootFormat.border()).round();
    rootPadding = Fixed::fromReal(rootFormat.padding()).round();
    // The effective margins add border and padding, e.g. a top margin of 10, border 1 and padding
    // 4 give 15.
    rootEffectiveTopMargin = rootTopMargin + rootBorder + rootPadding;
    rootEffectiveBottomMargin = rootBottomMargin + rootBorder + rootPadding;

    // Without a width in the format, the frame takes the page width, with a negative width clamped
    // to 0. Contents width removes both borders, paddings and side margins, e.g. 600 - 2 * (1 + 4)
    // - 20 - 20 = 550.
    const Fixed frameWidth = Fixed::fromReal(rootFormat.width().value(qMax(qreal(0), pageSize.width())));
    const Fixed newContentsWidth = frameWidth - 2 * (rootBorder + rootPadding) - rootLeftMargin - rootRightMargin;
    rootContentsWidth = newContentsWidth;

    Flow flow;
    flow.xLeft = rootLeftMargin + rootBorder + rootPadding;
    flow.xRight = flow.xLeft + newContentsWidth;
    flow.y = rootTopMargin + rootBorder + rootPadding;
    flow.frameY = 0;
    flow.contentsWidth = 0;
    flow.minimumWidth = 0;
    flow.maximumWidth = FixedMax;
    flow.pageHeight = Fixed::fromReal(pageSize.height());
    // A negative page height means no pagination: one page of unbounded height.
    if (flow.pageHeight < 0)
        flow.pageHeight = FixedMax;
    flow.pageTopMargin = rootEffectiveTopMargin;
    flow.pageBottomMargin = rootEffectiveBottomMargin;
    flow.pageBottom = flow.pageHeight - flow.pageBottomMargin;
    return flow;
}

void PagedLayout::Private::layoutRoot()
{
    Flow flow = rootFlow();

    QTextBlockFormat previousFormat;
    const Item *last = nullptr;
    // previousFormat reaches a block only when the item right before it is also a block.
    for (size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        if (item.table >= 0) {
            layoutRootTable(tables[size_t(item.table)], &flow);
        } else {
            const QTextBlockFormat format = item.block.blockFormat();
            const Item *next = i + 1 < items.size() ? &items[i + 1] : nullptr;
            layoutRootBlock(item.block, format, last, next, previousFormat, &flow);
            previousFormat = format;
        }
        last = &item;
    }

    // The root is as wide as its widest content: the computed contents width, the widest table or
    // the flow's contents width, plus margins.
    Fixed maxChildFrameWidth = 0;
    for (const Table &t : tables)
        maxChildFrameWidth = maxOf(maxChildFrameWidth, t.width);
    const Fixed marginWidth = 2 * (rootBorder + rootPadding) + rootLeftMargin + rootRightMargin;
    const Fixed actualWidth = maxOf(rootContentsWidth, maxOf(maxChildFrameWidth, flow.contentsWidth));
    rootWidth = actualWidth + marginWidth;
    rootHeight = flow.y + rootBorder + rootPadding + rootBottomMargin;
    // The page count rounds up, e.g. a height of 2500 on pages 1000 high gives 3; an unpaginated
    // layout is one page.
    pages = pageSize.height() < 0 ? 1 : qCeil(rootHeight.toReal() / pageSize.height());
}

void PagedLayout::Private::layoutRootTable(Table &t, Flow *flow)
{
    if (t.format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
        flow->newPage();
    const Fixed left = flow->xLeft;
    const Fixed right = flow->xRight;
    t.x = left;
    t.y = flow->y;
    layoutTableFrame(t, rootContentsWidth, flow->frameY);
    // A table whose first row would start below the page moves to the next page.
    if (t.y + t.rowPositions[0] + flow->frameY > flow->pageBottom) {
        flow->newPage();
        t.y = flow->y;
        // Laid out again, because the table's y has changed.
        layoutTableFrame(t, rootContentsWidth, flow->frameY);
    }
    const Qt::Alignment align = t.format.alignment() & Qt::AlignHorizontal_Mask;
    // Alignment applies only when the table is narrower than the space between the flow's bounds.
    if (right - left > t.width) {
        if (align & Qt::AlignRight)
            t.x += flow->xRight - t.width;
        else if (align & Qt::AlignHCenter)
            t.x += (flow->xRight - t.width) / 2;
    }
    flow->y += t.height;
    const int page = flow->currentPage();
    // pageBottom is recomputed for the page the flow has reached after the table.
    flow->pageBottom = (page + 1) * flow->pageHeight - flow->pageBottomMargin;
    if (t.format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
        flow->newPage();
}

void PagedLayout::Private::layoutRootBlock(const QTextBlock &block, const QTextBlockFormat &format, const Item *last,
                                           const Item *next, const QTextBlockFormat &previousFormat, Flow *flow)
{
    if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
        flow->newPage();
    const Fixed origY = flow->y;
    const Fixed origPageBottom = flow->pageBottom;
    // afterBlock: the previous item is a block, so its format goes to layoutBlock.
    const bool afterBlock = last && last->table < 0;
    layoutBlock(block, format, flow, afterBlock ? &previousFormat : nullptr);

    const bool emptyBeforeTable = next && next->table >= 0 && block.length() == 1
                                  && !format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)
                                  && !format.hasProperty(QTextFormat::BackgroundBrush)
                                  && tables[size_t(next->table)].table->firstPosition() == block.position() + 1;
    if (emptyBeforeTable) {
        // An empty block right before a table is hidden in the table's border.
        const qreal lastBottom = afterBlock ? last->block.blockFormat().bottomMargin() : 0.0;
        // The block's own height is dropped: y advances only by the larger of the previous bottom
        // margin and this top margin, e.g. max(6, 12) = 12.
        flow->y = origY + Fixed::fromReal(qMax(lastBottom, format.topMargin()));
        flow->pageBottom = origPageBottom;
    } else {
        if (last && last->table >= 0 && block.length() == 1
            && tables[size_t(last->table)].table->lastPosition() == block.position() - 1) {
            // So is an empty block right after one.
            const Table &t = tables[size_t(last->table)];
            QTextLayout *layout = block.layout();
            // Moved to the table's bottom-right corner; with y and pageBottom restored, it takes
            // no height in the flow.
            layout->setPosition(QPointF((t.x + t.width).toReal(), (t.y + t.height).toReal()
                                                                      - layout->boundingRect().height()));
            flow->y = origY;
            flow->pageBottom = origPageBottom;
        }
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
            flow->newPage();
    }
}

PagedLayout::PagedLayout(QTextDocument *document, const QSizeF &pageSize)
    : d(std::make_unique<Private>(document, pageSize))
{
}

PagedLayout::~PagedLayout() = default;

bool PagedLayout::handles()
{
    // The first call stores the document's default text option and caches collect()'s result.
    if (d->collected == Private::NotYet) {
        d->defaultOption = d->document->defaultTextOption();
        d->collected = d->collect() ? Private::Handled : Private::NotHandled;
    }
    return d->collected == Private::Handled;
}

bool PagedLayout::print(QPagedPaintDevice *printer)
{
    if (!handles())
        return false;
    d->layoutRoot();

    QPainter painter(printer);
    if (!painter.isActive())
        return false;

    // The same scaling as QTextDocument::print: from the screen's resolution, at
    // which the text was laid out, to the printer's, and the page onto the sheet.
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen 100 dpi is assumed; e.g. a 96 dpi screen and a 1200 dpi printer give a
    // scale of 12.5.
    const qreal sourceDpiX = screen ? qRound(screen->logicalDotsPerInchX()) : 100;
    const qreal sourceDpiY = screen ? qRound(screen->logicalDotsPerInchY()) : 100;
    const qreal dpiScaleX = qreal(printer->logicalDpiX()) / sourceDpiX;
    const qreal dpiScaleY = qreal(printer->logicalDpiY()) / sourceDpiY;
    painter.scale(dpiScaleX, dpiScaleY);
    const QSizeF scaledPageSize(d->pageSize.width() * dpiScaleX, d->pageSize.height() * dpiScaleY);
    // Stretches the scaled page onto the device's full width and height.
    painter.scale(printer->width() / scaledPageSize.width(), printer->height() / scaledPageSize.height());

    for (int page = 1; page <= d->pages; ++page) {
        // Pages after the first need a new sheet; if it cannot be started, printing stops with
        // false.
        if (page > 1 && !printer->newPage())
            return false;
        d->drawPage(&painter, page);
    }
    return true;
}

int PagedLayout::pageCount() const
{
    return d->pages;
}

} // namespace pdfrenderer
