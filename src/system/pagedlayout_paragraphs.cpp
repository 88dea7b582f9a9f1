// Paragraphs: the lines of a block, and the blocks of a cell one below the other.
#include "system/pagedlayout_support.h"

#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

// Alignment with left and right resolved for the text direction.
Qt::Alignment visualAlignment(Qt::LayoutDirection direction, Qt::Alignment alignment)
{
    // With no horizontal flag the text defaults to the left, so the mirroring below still applies
    // to it.
    if (!(alignment & Qt::AlignHorizontal_Mask))
        alignment |= Qt::AlignLeft;
    // Only left or right that is not yet absolute is swapped for right-to-left text and then
    // marked absolute. For example, AlignLeft in a right-to-left block becomes AlignRight |
    // AlignAbsolute, while centred and justified text pass unchanged.
    if (!(alignment & Qt::AlignAbsolute) && (alignment & (Qt::AlignLeft | Qt::AlignRight))) {
        if (direction == Qt::RightToLeft)
            alignment ^= (Qt::AlignLeft | Qt::AlignRight);
        alignment |= Qt::AlignAbsolute;
    }
    return alignment;
}

// Gives the distance to the next line (`height`), the line's bottom used for the end of the flow
// (`bottom`), the height tested against the page's foot (`breakHeight`) and how far the line is
// raised (`adjustment`). The first two pass through the format's line-height rule.
void lineHeightParams(const QTextBlockFormat &format, const QTextLine &line, Fixed *adjustment, Fixed *breakHeight,
                      Fixed *height, Fixed *bottom)
{
    // Rounded up to whole pixels, so ascent 9.3 plus descent 2.4 gives 12.
    const qreal rawHeight = qCeil(line.ascent() + line.descent() + line.leading());
    *height = Fixed::fromReal(format.lineHeight(rawHeight, 1));
    *bottom = Fixed::fromReal(format.lineHeight(line.height(), 1));
    if (format.lineHeightType() == QTextBlockFormat::FixedHeight
        || format.lineHeightType() == QTextBlockFormat::MinimumHeight) {
        *breakHeight = *bottom;
        // A fixed height puts the baseline near four fifths of it. With ascent 12, leading 0 and
        // height 20, the adjustment is 12 - 16 = -4, so the line is drawn 4 pixels lower.
        if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
            *adjustment = Fixed::fromReal(line.ascent() + qMax(line.leading(), qreal(0.0))) - ((*height * 4) / 5);
        else
            *adjustment = Fixed::fromReal(line.height()) - *height;
    } else {
        *breakHeight = Fixed::fromReal(line.height());
        *adjustment = 0;
    }
}

// A line as wide as its place. A word wider than that is broken anywhere when
// the option allows it; otherwise the line is as wide as its text.
void fitLine(QTextLayout *tl, QTextLine &line, QTextOption &option, bool wordOrAnyWrap, Fixed width)
{
    line.setLineWidth(width.toReal());

    // Only text that overflows its place is laid out again.
    if (Fixed::fromReal(line.naturalTextWidth()) > width) {
        line.setLineWidth(width.toReal());
        if (Fixed::fromReal(line.naturalTextWidth()) > width) {
            // Breaking anywhere is allowed only while this one line is fitted.
            if (wordOrAnyWrap) {
                option.setWrapMode(QTextOption::WrapAnywhere);
                tl->setTextOption(option);
            }
            // The line is never narrower than its text, so an unbreakable word widens the line
            // rather than being cut.
            line.setLineWidth(qMax<qreal>(line.naturalTextWidth(), width.toReal()));
            if (wordOrAnyWrap) {
                option.setWrapMode(QTextOption::WordWrap);
                tl->setTextOption(option);
            }
        }
    }
}

// The block's lines one below the other from the flow's y, each moved to the
// next page when it would cross the foot of its page and a page can hold it.
void layoutLines(QTextLayout *tl, const QTextBlockFormat &format, QTextOption option, Fixed totalLeftMargin,
                 Fixed totalRightMargin, Flow *flow)
{
    const Qt::LayoutDirection direction = option.textDirection();
    const bool wordOrAnyWrap = option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;

    // The block's layout is positioned at this y, so each line's y is an offset from it.
    const Fixed cy = flow->y;
    const Fixed l = flow->xLeft + totalLeftMargin;
    const Fixed r = flow->xRight - totalRightMargin;
    Fixed bottom;

    tl->beginLayout();
    bool firstLine = true;
    for (;;) {
        QTextLine line = tl->createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);

        Fixed left = l;
        Fixed right = r;
        Fixed textIndent;
        // The text indent applies to the first line only, on the side where the text starts.
        if (firstLine) {
            textIndent = Fixed::fromReal(format.textIndent());
            if (direction == Qt::LeftToRight)
                left += textIndent;
            else
                right -= textIndent;
            firstLine = false;
        }
        fitLine(tl, line, option, wordOrAnyWrap, right - left);

        Fixed breakHeight, height, adjustment, lineBottom;
        lineHeightParams(format, line, &adjustment, &breakHeight, &height, &lineBottom);

        // Moves to a new page only while the line crosses the foot and a whole page's content
        // height can hold it. A line taller than that stays where it is.
        while (flow->pageHeight > 0 && flow->absoluteY() + breakHeight > flow->pageBottom
               && flow->contentHeight() >= breakHeight)
            flow->newPage();

        // Line x is relative to the layout, which sits at the flow's left.
        line.setPosition(QPointF((left - flow->xLeft).toReal(), (flow->y - cy - adjustment).toReal()));
        // Keeps the format-based bottom of the latest line. After the loop, the flow ends at the
        // lower of this and the advanced y.
        bottom = flow->y + lineBottom;
        flow->y += height;
        // The widest line found so far, plus the right margin, sets the flow's contents width.
        flow->contentsWidth =
            maxOf(flow->contentsWidth, Fixed::fromReal(line.x() + line.naturalTextWidth()) + totalRightMargin);
    }
    flow->y = maxOf(flow->y, bottom);
    tl->endLayout();
}

} // namespace

// The document's option in the block's direction, with the block's tabs and alignment.
QTextOption PagedLayout::Private::blockOption(const QTextBlockFormat &format, Qt::LayoutDirection direction) const
{
    QTextOption option = defaultOption;
    option.setTextDirection(direction);
    option.setTabs(format.tabPositions());
    Qt::Alignment align = defaultOption.alignment();
    if (format.hasProperty(QTextFormat::BlockAlignment))
        align = format.alignment();
    option.setAlignment(visualAlignment(direction, align));
    // A negative page width means the text has no width to wrap to.
    if (format.nonBreakableLines() || pageSize.width() < 0)
        option.setWrapMode(QTextOption::ManualWrap);
    return option;
}

void PagedLayout::Private::layoutBlock(const QTextBlock &block, const QTextBlockFormat &format, Flow *flow,
                                       const QTextBlockFormat *previousFormat)
{
    if (!block.isVisible())
        return;
    // `layoutLines` places this layout's lines.
    QTextLayout *tl = block.layout();
    // Keeps the shaped glyphs after the layout, so that drawing does not shape
    // the text once more.
    tl->setCacheEnabled(true);

    // The gap between blocks is the larger of the two margins, not their sum: a top of 10 after a
    // bottom of 6 gives 10.
    if (previousFormat) {
        const qreal margin = qMax(format.topMargin(), previousFormat->bottomMargin());
        flow->y += Fixed::fromReal(margin);
    }

    const Qt::LayoutDirection direction = block.textDirection();
    const qreal indentLevels = format.indent();
    // Indent levels are multiplied by the document's indent width, so 2 levels at 40 give 80.
    const Fixed indent = qIsNull(indentLevels) ? Fixed() : Fixed::fromReal(indentLevels * document->indentWidth());
    // The indent goes on the side where the text starts.
    const Fixed totalLeftMargin = Fixed::fromReal(format.leftMargin()) + (direction == Qt::RightToLeft ? Fixed() : indent);
    const Fixed totalRightMargin = Fixed::fromReal(format.rightMargin()) + (direction == Qt::RightToLeft ? indent : Fixed());

    tl->setPosition(QPointF(flow->xLeft.toReal(), flow->y.toReal()));

    const QTextOption option = blockOption(format, direction);
    tl->setTextOption(option);
    layoutLines(tl, format, option, totalLeftMargin, totalRightMargin, flow);

    const Fixed margins = totalLeftMargin + totalRightMargin;
    flow->minimumWidth = maxOf(flow->minimumWidth, Fixed::fromReal(tl->minimumWidth()) + margins);
    const Fixed maxW = Fixed::fromReal(tl->maximumWidth()) + margins;
    // `FixedMax` means no width has been measured yet, so the first positive width replaces it
    // instead of being compared with it.
    if (maxW > 0)
        flow->maximumWidth = flow->maximumWidth == FixedMax ? maxW : maxOf(flow->maximumWidth, maxW);
}

// The blocks of one cell, one below the other: a cell holds no frames here.
void PagedLayout::Private::layoutCellFlow(const Table &t, const Cell &cell, Flow *flow)
{
    Fixed maximumBlockWidth;
    QTextBlockFormat previousFormat;
    for (int i = 0; i < cell.blockCount; ++i) {
        const QTextBlock &block = t.blocks[size_t(cell.firstBlock + i)];
        const QTextBlockFormat format = block.blockFormat();
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            flow->newPage();
        // Each block's widest line is measured on its own from zero, then the flow's earlier value
        // is put back.
        const Fixed origMaximumWidth = flow->maximumWidth;
        flow->maximumWidth = 0;
        // The first block of a cell gets no margin from a block before it.
        layoutBlock(block, format, flow, i > 0 ? &previousFormat : nullptr);
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
            flow->newPage();
        maximumBlockWidth = maxOf(maximumBlockWidth, flow->maximumWidth);
        flow->maximumWidth = origMaximumWidth;
        previousFormat = format;
    }
    // A flow that started unmeasured takes the widest block's width, unless every block measured
    // zero.
    if (flow->maximumWidth == FixedMax && maximumBlockWidth > 0)
        flow->maximumWidth = maximumBlockWidth;
    else
        flow->maximumWidth = maxOf(flow->maximumWidth, maximumBlockWidth);
}

} // namespace pdfrenderer
