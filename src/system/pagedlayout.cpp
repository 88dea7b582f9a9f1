#include "system/pagedlayout.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QtMath>

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

namespace pdfrenderer {

namespace {

// Positions in 1/64 pixel, truncated and rounded exactly as the text document
// layout does: a sum of rounded widths that differed by one unit would move a
// column, a row or a page break.
struct Fixed
{
    int val = 0;

    constexpr Fixed() = default;
    constexpr Fixed(int i) : val(i * 64) {}
    static constexpr Fixed fromFixed(int v)
    {
        Fixed f;
        f.val = v;
        return f;
    }
    static constexpr Fixed fromReal(qreal r) { return fromFixed(int(r * qreal(64))); }

    constexpr qreal toReal() const { return qreal(val) / qreal(64); }
    constexpr int truncate() const { return val >> 6; }
    constexpr Fixed round() const { return fromFixed((val + 32) & -64); }
    constexpr Fixed ceil() const { return fromFixed((val + 63) & -64); }

    constexpr Fixed operator+(Fixed o) const { return fromFixed(val + o.val); }
    constexpr Fixed operator-(Fixed o) const { return fromFixed(val - o.val); }
    constexpr Fixed operator-() const { return fromFixed(-val); }
    Fixed &operator+=(Fixed o)
    {
        val += o.val;
        return *this;
    }
    Fixed &operator-=(Fixed o)
    {
        val -= o.val;
        return *this;
    }
    constexpr Fixed operator*(int i) const { return fromFixed(val * i); }
    constexpr Fixed operator/(int d) const { return fromFixed(val / d); }
    Fixed operator*(Fixed o) const
    {
        bool negative = false;
        qint64 a = val;
        qint64 b = o.val;
        if (a < 0) {
            a = -a;
            negative = true;
        }
        if (b < 0) {
            b = -b;
            negative = !negative;
        }
        const int r = int((a * b + 0x20L) >> 6);
        return fromFixed(negative ? -r : r);
    }
    Fixed operator/(Fixed o) const
    {
        if (o.val == 0)
            return fromFixed(0x7FFFFFFF);
        bool negative = false;
        qint64 a = val;
        qint64 b = o.val;
        if (a < 0) {
            a = -a;
            negative = true;
        }
        if (b < 0) {
            b = -b;
            negative = !negative;
        }
        const int r = int(((a << 6) + (b >> 1)) / b);
        return fromFixed(negative ? -r : r);
    }
    constexpr bool operator==(Fixed o) const { return val == o.val; }
    constexpr bool operator!=(Fixed o) const { return val != o.val; }
    constexpr bool operator<(Fixed o) const { return val < o.val; }
    constexpr bool operator>(Fixed o) const { return val > o.val; }
    constexpr bool operator<=(Fixed o) const { return val <= o.val; }
    constexpr bool operator>=(Fixed o) const { return val >= o.val; }
};

constexpr Fixed operator*(int i, Fixed f) { return f * i; }
constexpr Fixed FixedMax = Fixed(INT_MAX / 256);

Fixed maxOf(Fixed a, Fixed b) { return a < b ? b : a; }
Fixed minOf(Fixed a, Fixed b) { return b < a ? b : a; }

enum Edge { TopEdge, RightEdge, BottomEdge, LeftEdge, EdgeCount };

bool isVerticalAxis(Edge e) { return e % 2 > 0; }

Edge adjacentEdge(Edge e)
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

bool isSameAxis(Edge a, Edge b) { return a == b || a == adjacentEdge(b); }

constexpr QTextFormat::Property paddingProperty[EdgeCount] = {
    QTextFormat::TableCellTopPadding, QTextFormat::TableCellRightPadding, QTextFormat::TableCellBottomPadding,
    QTextFormat::TableCellLeftPadding};
constexpr QTextFormat::Property borderWidthProperty[EdgeCount] = {
    QTextFormat::TableCellTopBorder, QTextFormat::TableCellRightBorder, QTextFormat::TableCellBottomBorder,
    QTextFormat::TableCellLeftBorder};
constexpr QTextFormat::Property borderStyleProperty[EdgeCount] = {
    QTextFormat::TableCellTopBorderStyle, QTextFormat::TableCellRightBorderStyle,
    QTextFormat::TableCellBottomBorderStyle, QTextFormat::TableCellLeftBorderStyle};
constexpr QTextFormat::Property borderBrushProperty[EdgeCount] = {
    QTextFormat::TableCellTopBorderBrush, QTextFormat::TableCellRightBorderBrush,
    QTextFormat::TableCellBottomBorderBrush, QTextFormat::TableCellLeftBorderBrush};

// Fills this layout draws: none or one plain colour.
bool plainBrush(const QBrush &brush)
{
    return brush.style() == Qt::NoBrush || brush.style() == Qt::SolidPattern;
}

bool drawnBorderStyle(int style)
{
    return style == QTextFrameFormat::BorderStyle_None || style == QTextFrameFormat::BorderStyle_Solid
           || style == QTextFrameFormat::BorderStyle_Inset || style == QTextFrameFormat::BorderStyle_Outset;
}

// One edge of a border in the styles drawn here: a filled rectangle, lighter on
// the lit sides of inset and outset borders. The painter keeps no pen and the
// edge's brush afterwards: saving and restoring its state around every edge
// makes the PDF writer repeat the page's clip path each time.
void drawEdge(QPainter *p, qreal x1, qreal y1, qreal x2, qreal y2, Edge edge, QTextFrameFormat::BorderStyle style,
              QBrush brush)
{
    if ((style == QTextFrameFormat::BorderStyle_Outset && (edge == TopEdge || edge == LeftEdge))
        || (style == QTextFrameFormat::BorderStyle_Inset && (edge == BottomEdge || edge == RightEdge)))
        brush = brush.color().lighter();
    p->setPen(Qt::NoPen);
    if (p->brush() != brush)
        p->setBrush(brush);
    p->drawRect(QRectF(x1, y1, x2 - x1, y2 - y1));
}

void fillBackground(QPainter *p, const QRectF &rect, const QBrush &brush, const QPointF &origin)
{
    p->save();
    p->setBrushOrigin(origin);
    p->fillRect(rect, brush);
    p->restore();
}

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

CellStyle readCellStyle(const QTextCharFormat &format)
{
    CellStyle s;
    const QTextTableCellFormat cell = format.toTableCellFormat();
    s.handled = cell.tableCellRowSpan() == 1 && cell.tableCellColumnSpan() == 1;
    for (int e = 0; e < EdgeCount; ++e) {
        const QVariant padding = format.property(paddingProperty[e]);
        s.hasPadding[e] = !padding.isNull();
        s.padding[e] = padding.toReal();
        s.explicitBorder[e] = format.hasProperty(borderStyleProperty[e]);
        s.borderWidth[e] = format.hasProperty(borderWidthProperty[e]) ? format.property(borderWidthProperty[e]).toDouble()
                                                                      : 3;
        s.borderStyle[e] = QTextFrameFormat::BorderStyle(format.intProperty(borderStyleProperty[e]));
        s.borderBrush[e] = format.brushProperty(borderBrushProperty[e]);
        s.handled = s.handled && plainBrush(s.borderBrush[e]) && (!s.explicitBorder[e] || drawnBorderStyle(s.borderStyle[e]));
    }
    s.background = format.background();
    s.verticalAlignment = format.verticalAlignment();
    s.handled = s.handled && plainBrush(s.background);
    return s;
}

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

const EdgeData &maxEdge(const EdgeData &a, const EdgeData &b) { return a < b ? b : a; }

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

    EdgeData cellEdgeData(int r, int c, Edge edge) const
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

    static void step(Edge edge, int &r, int &c)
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
    EdgeData axisEdgeData(int r, int c, Edge edge) const
    {
        EdgeData result = cellEdgeData(r, c, edge);
        if (!borderCollapse)
            return result;
        int ar = r, ac = c;
        step(edge, ar, ac);
        return maxEdge(result, cellEdgeData(ar, ac, adjacentEdge(edge)));
    }

    Fixed paddingOf(int r, int c, Edge edge) const
    {
        const CellStyle &s = *cell(r, c).style;
        return s.hasPadding[edge] ? Fixed::fromReal(s.padding[edge]) : cellPadding;
    }

    Fixed cellBorderWidth(int r, int c, Edge edge) const
    {
        qreal w = axisEdgeData(r, c, edge).width;
        if (borderCollapse)
            w /= 2;
        return Fixed::fromReal(w);
    }

    Fixed paddingWithBorder(int r, int c, Edge edge) const { return paddingOf(r, c, edge) + cellBorderWidth(r, c, edge); }

    QRectF cellRect(int r, int c) const
    {
        return QRectF(columnPositions[size_t(c)].toReal(), rowPositions[size_t(r)].toReal(), widths[size_t(c)].toReal(),
                      heights[size_t(r)].toReal());
    }
};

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

// Alignment with left and right resolved for the text direction.
Qt::Alignment visualAlignment(Qt::LayoutDirection direction, Qt::Alignment alignment)
{
    if (!(alignment & Qt::AlignHorizontal_Mask))
        alignment |= Qt::AlignLeft;
    if (!(alignment & Qt::AlignAbsolute) && (alignment & (Qt::AlignLeft | Qt::AlignRight))) {
        if (direction == Qt::RightToLeft)
            alignment ^= (Qt::AlignLeft | Qt::AlignRight);
        alignment |= Qt::AlignAbsolute;
    }
    return alignment;
}

void lineHeightParams(const QTextBlockFormat &format, const QTextLine &line, Fixed *adjustment, Fixed *breakHeight,
                      Fixed *height, Fixed *bottom)
{
    const qreal rawHeight = qCeil(line.ascent() + line.descent() + line.leading());
    *height = Fixed::fromReal(format.lineHeight(rawHeight, 1));
    *bottom = Fixed::fromReal(format.lineHeight(line.height(), 1));
    if (format.lineHeightType() == QTextBlockFormat::FixedHeight
        || format.lineHeightType() == QTextBlockFormat::MinimumHeight) {
        *breakHeight = *bottom;
        if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
            *adjustment = Fixed::fromReal(line.ascent() + qMax(line.leading(), qreal(0.0))) - ((*height * 4) / 5);
        else
            *adjustment = Fixed::fromReal(line.height()) - *height;
    } else {
        *breakHeight = Fixed::fromReal(line.height());
        *adjustment = 0;
    }
}

// Outside the page's margins a border or background is cut at every page it crosses.
struct BorderPaginator
{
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
        QRectF clipped = rect.toRect();
        if (topPage != bottomPage) {
            clipped.setTop(qMax(clipped.top(), page * pageHeight + topMarginAfterPageBreak - border));
            clipped.setBottom(qMin(clipped.bottom(), (page + 1) * pageHeight - bottomMargin));
            if (clipped.bottom() <= clipped.top())
                return QRectF();
        }
        return clipped;
    }

    qreal pageHeight;
    int topPage;
    int bottomPage;
    QRectF rect;
    qreal topMarginAfterPageBreak;
    qreal bottomMargin;
    qreal border;
};

bool blockHandled(const QTextBlock &block)
{
    const QTextBlockFormat format = block.blockFormat();
    return !block.textList() && plainBrush(format.background());
}

} // namespace

struct PagedLayout::Private
{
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
    void layoutRoot();
    void layoutBlock(const QTextBlock &block, const QTextBlockFormat &format, Flow *flow,
                     const QTextBlockFormat *previousFormat);
    void layoutCellFlow(const Table &t, const Cell &cell, Flow *flow);
    Flow layoutCell(Table &t, int r, int c, Fixed width, Fixed absoluteTableY, bool withPageBreaks);
    void layoutTableFrame(Table &t, Fixed parentContentsWidth, Fixed parentY);
    void layoutTable(Table &t, Fixed parentY);

    void drawPage(QPainter *painter, int page);
    void drawBlock(QPainter *painter, const QPointF &offset, const QRectF &clip, const QRectF &clipRect,
                   const QTextBlock &block, bool inRootFrame);
    void drawTable(QPainter *painter, const QRectF &clip, const QRectF &clipRect, Table &t);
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

// Reads the document's structure, and whether this layout follows every part of it.
bool PagedLayout::Private::collect()
{
    QTextFrame *root = document->rootFrame();
    rootFormat = root->frameFormat();
    if (rootFormat.border() != 0 || !plainBrush(rootFormat.background())
        || rootFormat.width().type() != QTextLength::VariableLength
        || rootFormat.height().type() != QTextLength::VariableLength)
        return false;
    if (defaultOption.flags() & QTextOption::AddSpaceForLineAndParagraphSeparators)
        return false;
    // An image with an object of its own floats beside the text.
    const QList<QTextFormat> formats = document->allFormats();
    for (const QTextFormat &format : formats) {
        if (format.isImageFormat() && format.objectIndex() != -1)
            return false;
    }

    for (QTextFrame::iterator it = root->begin(); !it.atEnd(); ++it) {
        QTextFrame *frame = it.currentFrame();
        if (!frame) {
            const QTextBlock block = it.currentBlock();
            if (!blockHandled(block))
                return false;
            // A block right after a table that starts with a line break is pulled
            // up beside the table: not followed here.
            if (!items.empty() && items.back().table >= 0 && block.length() > 1
                && block.text().at(0) == QChar::LineSeparator)
                return false;
            items.push_back({block, -1});
            continue;
        }
        auto *table = qobject_cast<QTextTable *>(frame);
        if (!table || !table->childFrames().isEmpty())
            return false;
        Table t;
        t.table = table;
        t.format = table->format();
        t.rows = table->rows();
        t.columns = table->columns();
        if (t.rows <= 0 || t.columns <= 0 || t.format.position() != QTextFrameFormat::InFlow
            || t.format.height().type() != QTextLength::VariableLength || !plainBrush(t.format.background())
            || !plainBrush(t.format.borderBrush()) || !drawnBorderStyle(t.format.borderStyle()))
            return false;
        t.cells.resize(size_t(t.rows) * size_t(t.columns));
        // Cells follow one another in the document row by row; each holds the
        // blocks from its first position up to where the next one starts.
        QTextBlock block = document->findBlock(table->firstPosition());
        for (int r = 0; r < t.rows; ++r) {
            for (int c = 0; c < t.columns; ++c) {
                const QTextTableCell cell = table->cellAt(r, c);
                const int formatIndex = cell.tableCellFormatIndex();
                auto style = cellStyles.find(formatIndex);
                if (style == cellStyles.end())
                    style = cellStyles.emplace(formatIndex, readCellStyle(cell.format())).first;
                if (!style->second.handled)
                    return false;
                Cell &out = t.cells[size_t(r) * size_t(t.columns) + size_t(c)];
                out.style = &style->second;
                const int first = cell.firstPosition();
                while (block.isValid() && block.position() < first)
                    block = block.next();
                if (!block.isValid() || block.position() != first)
                    return false;
                out.firstBlock = int(t.blocks.size());
                const bool lastCell = r == t.rows - 1 && c == t.columns - 1;
                const int end = lastCell ? table->lastPosition()
                                         : table->cellAt(c == t.columns - 1 ? r + 1 : r,
                                                         c == t.columns - 1 ? 0 : c + 1)
                                                   .firstPosition()
                                               - 1;
                while (block.isValid() && block.position() <= end) {
                    if (!blockHandled(block))
                        return false;
                    t.blocks.push_back(block);
                    block = block.next();
                }
                out.blockCount = int(t.blocks.size()) - out.firstBlock;
            }
        }
        items.push_back({QTextBlock(), int(tables.size())});
        tables.push_back(std::move(t));
        // The iterator steps over the table as a whole.
    }
    return true;
}

void PagedLayout::Private::layoutBlock(const QTextBlock &block, const QTextBlockFormat &format, Flow *flow,
                                       const QTextBlockFormat *previousFormat)
{
    if (!block.isVisible())
        return;
    QTextLayout *tl = block.layout();
    // Keeps the shaped glyphs after the layout, so that drawing does not shape
    // the text once more.
    tl->setCacheEnabled(true);

    if (previousFormat) {
        const qreal margin = qMax(format.topMargin(), previousFormat->bottomMargin());
        flow->y += Fixed::fromReal(margin);
    }

    const Qt::LayoutDirection direction = block.textDirection();
    const qreal indentLevels = format.indent();
    const Fixed indent = qIsNull(indentLevels) ? Fixed() : Fixed::fromReal(indentLevels * document->indentWidth());
    const Fixed totalLeftMargin = Fixed::fromReal(format.leftMargin()) + (direction == Qt::RightToLeft ? Fixed() : indent);
    const Fixed totalRightMargin = Fixed::fromReal(format.rightMargin()) + (direction == Qt::RightToLeft ? indent : Fixed());

    tl->setPosition(QPointF(flow->xLeft.toReal(), flow->y.toReal()));

    QTextOption option = defaultOption;
    option.setTextDirection(direction);
    option.setTabs(format.tabPositions());
    Qt::Alignment align = defaultOption.alignment();
    if (format.hasProperty(QTextFormat::BlockAlignment))
        align = format.alignment();
    option.setAlignment(visualAlignment(direction, align));
    if (format.nonBreakableLines() || pageSize.width() < 0)
        option.setWrapMode(QTextOption::ManualWrap);
    tl->setTextOption(option);
    const bool wordOrAnyWrap = option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;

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
        if (firstLine) {
            textIndent = Fixed::fromReal(format.textIndent());
            if (direction == Qt::LeftToRight)
                left += textIndent;
            else
                right -= textIndent;
            firstLine = false;
        }
        line.setLineWidth((right - left).toReal());

        if (Fixed::fromReal(line.naturalTextWidth()) > right - left) {
            line.setLineWidth((right - left).toReal());
            if (Fixed::fromReal(line.naturalTextWidth()) > right - left) {
                if (wordOrAnyWrap) {
                    option.setWrapMode(QTextOption::WrapAnywhere);
                    tl->setTextOption(option);
                }
                line.setLineWidth(qMax<qreal>(line.naturalTextWidth(), (right - left).toReal()));
                if (wordOrAnyWrap) {
                    option.setWrapMode(QTextOption::WordWrap);
                    tl->setTextOption(option);
                }
            }
        }

        Fixed breakHeight, height, adjustment, lineBottom;
        lineHeightParams(format, line, &adjustment, &breakHeight, &height, &lineBottom);

        while (flow->pageHeight > 0 && flow->absoluteY() + breakHeight > flow->pageBottom
               && flow->contentHeight() >= breakHeight)
            flow->newPage();

        line.setPosition(QPointF((left - flow->xLeft).toReal(), (flow->y - cy - adjustment).toReal()));
        bottom = flow->y + lineBottom;
        flow->y += height;
        flow->contentsWidth =
            maxOf(flow->contentsWidth, Fixed::fromReal(line.x() + line.naturalTextWidth()) + totalRightMargin);
    }
    flow->y = maxOf(flow->y, bottom);
    tl->endLayout();

    const Fixed margins = totalLeftMargin + totalRightMargin;
    flow->minimumWidth = maxOf(flow->minimumWidth, Fixed::fromReal(tl->minimumWidth()) + margins);
    const Fixed maxW = Fixed::fromReal(tl->maximumWidth()) + margins;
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
        const Fixed origMaximumWidth = flow->maximumWidth;
        flow->maximumWidth = 0;
        layoutBlock(block, format, flow, i > 0 ? &previousFormat : nullptr);
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
            flow->newPage();
        maximumBlockWidth = maxOf(maximumBlockWidth, flow->maximumWidth);
        flow->maximumWidth = origMaximumWidth;
        previousFormat = format;
    }
    if (flow->maximumWidth == FixedMax && maximumBlockWidth > 0)
        flow->maximumWidth = maximumBlockWidth;
    else
        flow->maximumWidth = maxOf(flow->maximumWidth, maximumBlockWidth);
}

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

void PagedLayout::Private::layoutRoot()
{
    rootTopMargin = Fixed::fromReal(rootFormat.topMargin()).round();
    rootBottomMargin = Fixed::fromReal(rootFormat.bottomMargin()).round();
    rootLeftMargin = Fixed::fromReal(rootFormat.leftMargin()).round();
    rootRightMargin = Fixed::fromReal(rootFormat.rightMargin()).round();
    rootBorder = Fixed::fromReal(rootFormat.border()).round();
    rootPadding = Fixed::fromReal(rootFormat.padding()).round();
    rootEffectiveTopMargin = rootTopMargin + rootBorder + rootPadding;
    rootEffectiveBottomMargin = rootBottomMargin + rootBorder + rootPadding;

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
    if (flow.pageHeight < 0)
        flow.pageHeight = FixedMax;
    flow.pageTopMargin = rootEffectiveTopMargin;
    flow.pageBottomMargin = rootEffectiveBottomMargin;
    flow.pageBottom = flow.pageHeight - flow.pageBottomMargin;

    Fixed maximumBlockWidth;
    QTextBlockFormat previousFormat;
    const Item *last = nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        if (item.table >= 0) {
            Table &t = tables[size_t(item.table)];
            if (t.format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
                flow.newPage();
            const Fixed left = flow.xLeft;
            const Fixed right = flow.xRight;
            t.x = left;
            t.y = flow.y;
            layoutTableFrame(t, rootContentsWidth, flow.frameY);
            // A table whose first row would start below the page moves to the next page.
            if (t.y + t.rowPositions[0] + flow.frameY > flow.pageBottom) {
                flow.newPage();
                t.y = flow.y;
                layoutTableFrame(t, rootContentsWidth, flow.frameY);
            }
            const Qt::Alignment align = t.format.alignment() & Qt::AlignHorizontal_Mask;
            if (right - left > t.width) {
                if (align & Qt::AlignRight)
                    t.x += flow.xRight - t.width;
                else if (align & Qt::AlignHCenter)
                    t.x += (flow.xRight - t.width) / 2;
            }
            flow.y += t.height;
            const int page = flow.currentPage();
            flow.pageBottom = (page + 1) * flow.pageHeight - flow.pageBottomMargin;
            if (t.format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
                flow.newPage();
            last = &item;
            continue;
        }

        const QTextBlock &block = item.block;
        const QTextBlockFormat format = block.blockFormat();
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            flow.newPage();
        const Fixed origY = flow.y;
        const Fixed origPageBottom = flow.pageBottom;
        const Fixed origMaximumWidth = flow.maximumWidth;
        flow.maximumWidth = 0;
        const bool afterBlock = last && last->table < 0;
        layoutBlock(block, format, &flow, afterBlock ? &previousFormat : nullptr);

        const Item *next = i + 1 < items.size() ? &items[i + 1] : nullptr;
        const bool emptyBeforeTable = next && next->table >= 0 && block.length() == 1
                                      && !format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)
                                      && !format.hasProperty(QTextFormat::BackgroundBrush)
                                      && tables[size_t(next->table)].table->firstPosition() == block.position() + 1;
        if (emptyBeforeTable) {
            // An empty block right before a table is hidden in the table's border.
            const qreal lastBottom = afterBlock ? last->block.blockFormat().bottomMargin() : 0.0;
            flow.y = origY + Fixed::fromReal(qMax(lastBottom, format.topMargin()));
            flow.pageBottom = origPageBottom;
        } else {
            if (last && last->table >= 0 && block.length() == 1
                && tables[size_t(last->table)].table->lastPosition() == block.position() - 1) {
                // So is an empty block right after one.
                const Table &t = tables[size_t(last->table)];
                QTextLayout *layout = block.layout();
                layout->setPosition(QPointF((t.x + t.width).toReal(), (t.y + t.height).toReal()
                                                                          - layout->boundingRect().height()));
                flow.y = origY;
                flow.pageBottom = origPageBottom;
            }
            if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysAfter)
                flow.newPage();
        }
        maximumBlockWidth = maxOf(maximumBlockWidth, flow.maximumWidth);
        flow.maximumWidth = origMaximumWidth;
        previousFormat = format;
        last = &item;
    }

    Fixed maxChildFrameWidth = 0;
    for (const Table &t : tables)
        maxChildFrameWidth = maxOf(maxChildFrameWidth, t.width);
    const Fixed marginWidth = 2 * (rootBorder + rootPadding) + rootLeftMargin + rootRightMargin;
    const Fixed actualWidth = maxOf(newContentsWidth, maxOf(maxChildFrameWidth, flow.contentsWidth));
    rootWidth = actualWidth + marginWidth;
    rootHeight = flow.y + rootBorder + rootPadding + rootBottomMargin;
    pages = pageSize.height() < 0 ? 1 : qCeil(rootHeight.toReal() / pageSize.height());
}

void PagedLayout::Private::drawBorder(QPainter *painter, const QRectF &rect, qreal topMargin, qreal bottomMargin,
                                      qreal border, const QBrush &brush, QTextFrameFormat::BorderStyle style) const
{
    const BorderPaginator paginator(pageSize.height(), rect, topMargin, bottomMargin, border);
    for (int i = paginator.topPage; i <= paginator.bottomPage; ++i) {
        const QRectF clipped = paginator.clipRect(i);
        if (!clipped.isValid())
            continue;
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

qreal PagedLayout::Private::prioritizedEdgeAnchorOffset(const Table &t, int r, int c, const EdgeData &edgeData,
                                                        Edge orthogonalEdge, bool couldHaveContinuation,
                                                        bool ignoreEdgesAbove) const
{
    EdgeData maxCompeting;
    EdgeData maxOrthogonal;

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
    auto valid = [&](int cr, int cc) { return cr >= 0 && cc >= 0 && cr < t.rows && cc < t.columns; };

    checkJoinedEdge(r, c, orthogonalEdge, false, true);
    if (t.borderCollapse) {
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

    const bool hasPriority = edgeData > maxCompeting;
    if (t.borderCollapse) {
        const qreal offset = maxOrthogonal.width / 2.0;
        return hasPriority ? -offset : offset;
    }
    return hasPriority ? 0 : maxOrthogonal.width;
}

void PagedLayout::Private::drawCellBorder(QPainter *painter, const Table &t, int r, int c, const QRectF &borderRect,
                                          Edge edge, int forceHeaderRow, bool adjustTopAnchor, bool adjustBottomAnchor,
                                          bool ignoreEdgesAbove)
{
    const EdgeData edgeData = t.axisEdgeData(r, c, edge);
    if (edgeData.width == 0)
        return;

    const CellStyle &style = *t.cell(edgeData.row, edgeData.column).style;
    QTextFrameFormat::BorderStyle borderStyle = QTextFrameFormat::BorderStyle_None;
    QBrush brush;
    if (edgeData.edgeClass != EdgeData::ClassExplicit && t.drawGrid) {
        // The grid takes the table's border style: an HTML border draws it raised.
        borderStyle = t.format.borderStyle();
        brush = t.format.borderBrush();
    } else {
        brush = style.borderBrush[edgeData.edge];
        borderStyle = style.borderStyle[edgeData.edge];
    }
    if (borderStyle == QTextFrameFormat::BorderStyle_None)
        return;
    if (brush.style() == Qt::NoBrush)
        brush = Qt::black;

    const int anchorRow = forceHeaderRow != -1 ? forceHeaderRow : r;
    QPointF p1, p2;
    qreal wh = 0;
    qreal wv = 0;
    switch (edge) {
    case TopEdge:
        wv = edgeData.width;
        p1 = borderRect.topLeft()
             + QPointF(qFloor(prioritizedEdgeAnchorOffset(t, r, c, edgeData, LeftEdge, false, ignoreEdgesAbove)), 0);
        p2 = borderRect.topRight()
             + QPointF(-qCeil(prioritizedEdgeAnchorOffset(t, r, c, edgeData, RightEdge, true, ignoreEdgesAbove)), 0);
        break;
    case BottomEdge:
        wv = edgeData.width;
        p1 = borderRect.bottomLeft()
             + QPointF(qFloor(prioritizedEdgeAnchorOffset(t, r, c, edgeData, LeftEdge, false, false)), -wv);
        p2 = borderRect.bottomRight()
             + QPointF(-qCeil(prioritizedEdgeAnchorOffset(t, r, c, edgeData, RightEdge, true, false)), -wv);
        break;
    case LeftEdge:
    case RightEdge: {
        wh = edgeData.width;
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
            p1 = borderRect.topRight() + QPointF(-wh, top);
            p2 = borderRect.bottomRight() + QPointF(-wh, bottom);
        }
        break;
    }
    default:
        break;
    }

    // Collapsed borders straddle the line between two cells.
    if (t.borderCollapse) {
        const qreal half = edgeData.width / 2.0;
        QPointF offset;
        switch (edge) {
        case TopEdge:
            offset = QPointF(0, -qCeil(half));
            break;
        case BottomEdge:
            offset = QPointF(0, qFloor(half));
            break;
        case LeftEdge:
            offset = QPointF(-qCeil(half), 0);
            break;
        default:
            offset = QPointF(qFloor(half), 0);
            break;
        }
        p1 += offset;
        p2 += offset;
    }
    drawEdge(painter, p1.x(), p1.y(), p2.x() + wh, p2.y() + wv, edge, borderStyle, brush);
}

void PagedLayout::Private::drawTableCellBorder(QPainter *painter, const QRectF &cellRect, const Table &t, int r, int c)
{
    qreal topMarginAfterPageBreak = (t.effectiveTopMargin + t.cellSpacing + t.border).toReal();
    const qreal bottomMargin = (t.effectiveBottomMargin + t.cellSpacing + t.border).toReal();
    const int headerRows = t.format.headerRowCount();
    const int headerRowCount = qMin(headerRows, t.rows - 1);
    if (headerRowCount > 0 && r >= headerRowCount)
        topMarginAfterPageBreak += t.headerHeight.toReal();

    const qreal pageHeight = pageSize.height();
    const BorderPaginator paginator(pageHeight, cellRect, topMarginAfterPageBreak, bottomMargin, 0);

    for (int page = paginator.topPage; page <= paginator.bottomPage; ++page) {
        const QRectF clipped = paginator.clipRect(page);
        if (!clipped.isValid())
            continue;
        const qreal offset = cellRect.top() - t.rowPositions[size_t(r)].toReal();
        const int lastHeaderRow = headerRows - 1;
        const bool tableHasHeader = headerRows > 0;
        const bool isHeaderRow = r < headerRows;
        const bool isFirstRow = r == lastHeaderRow + 1;
        const bool isLastRow = r + 1 >= t.rows;
        const bool previousRowOnPreviousPage =
            !isFirstRow && !isHeaderRow
            && BorderPaginator(pageHeight, t.cellRect(r - 1, c).translated(0, offset), topMarginAfterPageBreak,
                               bottomMargin, 0)
                       .bottomPage
                   < page;
        const bool nextRowOnNextPage = !isLastRow
                                       && BorderPaginator(pageHeight, t.cellRect(r + 1, c).translated(0, offset),
                                                          topMarginAfterPageBreak, bottomMargin, 0)
                                                  .topPage
                                              > page;
        const bool rowStartsOnPage = page == paginator.topPage;
        const bool rowEndsOnPage = page == paginator.bottomPage;
        const bool rowStartsOnPageTop = !tableHasHeader && rowStartsOnPage && previousRowOnPreviousPage;
        const bool rowStartsOnPageBelowHeader = tableHasHeader && rowStartsOnPage && previousRowOnPreviousPage;

        const bool suppressTopBorder = t.borderCollapse ? !isHeaderRow && (!rowStartsOnPage || rowStartsOnPageBelowHeader)
                                                        : !rowStartsOnPage;
        const bool suppressBottomBorder = t.borderCollapse ? !isHeaderRow && (!rowEndsOnPage || nextRowOnNextPage)
                                                           : !rowEndsOnPage;
        const bool doNotAdjustTopAnchor = t.borderCollapse ? !tableHasHeader && !rowStartsOnPage : !rowStartsOnPage;
        const bool doNotAdjustBottomAnchor = suppressBottomBorder;

        if (!suppressTopBorder)
            drawCellBorder(painter, t, r, c, clipped, TopEdge, -1, true, true, rowStartsOnPageTop);
        drawCellBorder(painter, t, r, c, clipped, LeftEdge, suppressTopBorder ? lastHeaderRow : -1,
                       !doNotAdjustTopAnchor, !doNotAdjustBottomAnchor, rowStartsOnPageTop);
        drawCellBorder(painter, t, r, c, clipped, RightEdge, suppressTopBorder ? lastHeaderRow : -1,
                       !doNotAdjustTopAnchor, !doNotAdjustBottomAnchor, rowStartsOnPageTop);
        if (!suppressBottomBorder)
            drawCellBorder(painter, t, r, c, clipped, BottomEdge, -1, true, true, false);
    }
}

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
        if (inRootFrame && pageSize.width() <= 0)
            rect.setRight((rootWidth - rootRightMargin).toReal());
        fillBackground(painter, rect, bg, r.topLeft());
    }

    const QPen oldPen = painter->pen();
    painter->setPen(QColor(Qt::black));
    tl->draw(painter, offset, {}, clip.isValid() ? (clip & clipRect) : clipRect);

    if (format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
        const qreal width = format.lengthProperty(QTextFormat::BlockTrailingHorizontalRulerWidth).value(r.width());
        painter->setPen(QPalette().color(QPalette::Dark));
        qreal y = r.bottom();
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
    const Fixed leftPadding = t.paddingWithBorder(r, c, LeftEdge);
    const Fixed topPadding = t.paddingWithBorder(r, c, TopEdge);

    qreal topMargin = (t.effectiveTopMargin + t.cellSpacing + t.border).toReal();
    const qreal bottomMargin = (t.effectiveBottomMargin + t.cellSpacing + t.border).toReal();
    const int headerRowCount = qMin(t.format.headerRowCount(), t.rows - 1);
    if (r >= headerRowCount)
        topMargin += t.headerHeight.toReal();

    const QBrush oldBrush = painter->brush();
    const QPen oldPen = painter->pen();
    if (!t.borderCollapse && t.border != 0) {
        const qreal border = t.border.toReal();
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

    drawTableCellBorder(painter, cellRect, t, r, c);
    painter->setBrush(oldBrush);
    painter->setPen(oldPen);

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
    if (clip.isValid()
        && (off.y() > clip.bottom() || off.y() + t.height.toReal() < clip.top() || off.x() > clip.right()
            || off.x() + t.width.toReal() < clip.left()))
        return;

    Fixed pageHeight = Fixed::fromReal(pageSize.height());
    if (pageHeight <= 0)
        pageHeight = FixedMax;
    const int tableStartPage = (t.y / pageHeight).truncate();
    const int tableEndPage = ((t.y + t.height) / pageHeight).truncate();

    auto clipTest = [&](int r, int c, QRectF cellRect) {
        if (!clip.isValid())
            return false;
        if (t.borderCollapse) {
            cellRect.adjust(-t.axisEdgeData(r, c, LeftEdge).width / 2, -t.axisEdgeData(r, c, TopEdge).width / 2,
                            t.axisEdgeData(r, c, RightEdge).width / 2, t.axisEdgeData(r, c, BottomEdge).width / 2);
        } else {
            const qreal border = t.border.toReal();
            cellRect.adjust(-border, -border, border, border);
        }
        return !cellRect.intersects(clip);
    };

    if (!t.borderCollapse) {
        // The table's own background and border.
        const QRectF rect(off, QSizeF(t.width.toReal(), t.height.toReal()));
        const QBrush bg = t.format.background();
        if (bg != Qt::NoBrush) {
            QRectF bgRect = rect;
            bgRect.adjust((t.leftMargin + t.border).toReal(), (t.topMargin + t.border).toReal(),
                          -(t.rightMargin + t.border).toReal(), -(t.bottomMargin + t.border).toReal());
            fillBackground(painter, bgRect, bg, bgRect.topLeft());
        }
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

    // The header rows again on every page the table continues on.
    const int headerRowCount = qMin(t.format.headerRowCount(), t.rows - 1);
    for (int page = tableStartPage + 1; page <= tableEndPage; ++page) {
        const Fixed pageTop = page * pageHeight + t.effectiveTopMargin + t.cellSpacing + t.border;
        const qreal headerOffset = (pageTop - t.rowPositions[0]).toReal();
        for (int r = 0; r < headerRowCount; ++r) {
            for (int c = 0; c < t.columns; ++c) {
                const QRectF cellRect = t.cellRect(r, c).translated(off.x(), headerOffset);
                if (clipTest(r, c, cellRect))
                    continue;
                drawTableCell(painter, cellRect, clip, clipRect, t, r, c);
            }
        }
    }

    int firstRow = 0;
    int lastRow = t.rows;
    if (clip.isValid()) {
        auto rowIt = std::lower_bound(t.rowPositions.begin(), t.rowPositions.end(), Fixed::fromReal(clip.top() - off.y()));
        if (rowIt != t.rowPositions.end() && rowIt != t.rowPositions.begin()) {
            --rowIt;
            firstRow = int(rowIt - t.rowPositions.begin());
        }
        rowIt = std::upper_bound(t.rowPositions.begin(), t.rowPositions.end(), Fixed::fromReal(clip.bottom() - off.y()));
        if (rowIt != t.rowPositions.end()) {
            ++rowIt;
            lastRow = int(rowIt - t.rowPositions.begin());
        }
    }
    for (int r = firstRow; r < lastRow; ++r) {
        for (int c = 0; c < t.columns; ++c) {
            const QRectF cellRect = t.cellRect(r, c).translated(off);
            if (clipTest(r, c, cellRect))
                continue;
            drawTableCell(painter, cellRect, clip, clipRect, t, r, c);
        }
    }
}

// One page: the whole document drawn through a window onto that page, as
// QTextDocument::print does, so that exactly the same lines reach the page.
void PagedLayout::Private::drawPage(QPainter *painter, int page)
{
    const QRectF body(QPointF(0, 0), pageSize);
    painter->save();
    painter->translate(body.left(), body.top() - (page - 1) * body.height());
    const QRectF view(0, (page - 1) * body.height(), body.width(), body.height());
    painter->setClipRect(view);

    const QRectF clipRect = QRectF(QPointF(0, 0), QSizeF(rootWidth.toReal(), rootHeight.toReal()))
                                .adjusted(rootLeftMargin.toReal(), 0, -rootRightMargin.toReal(), 0);
    const QBrush bg = rootFormat.background();
    if (bg != Qt::NoBrush) {
        const QPointF origin((rootLeftMargin + rootBorder).toReal(), (rootTopMargin + rootBorder).toReal());
        fillBackground(painter, view, bg, origin);
    }
    for (const Item &item : items) {
        if (item.table >= 0)
            drawTable(painter, view, clipRect, tables[size_t(item.table)]);
        else
            drawBlock(painter, QPointF(), view, clipRect, item.block, true);
    }
    painter->restore();
}

PagedLayout::PagedLayout(QTextDocument *document, const QSizeF &pageSize)
    : d(std::make_unique<Private>(document, pageSize))
{
}

PagedLayout::~PagedLayout() = default;

bool PagedLayout::handles()
{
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
    const qreal sourceDpiX = screen ? qRound(screen->logicalDotsPerInchX()) : 100;
    const qreal sourceDpiY = screen ? qRound(screen->logicalDotsPerInchY()) : 100;
    const qreal dpiScaleX = qreal(printer->logicalDpiX()) / sourceDpiX;
    const qreal dpiScaleY = qreal(printer->logicalDpiY()) / sourceDpiY;
    painter.scale(dpiScaleX, dpiScaleY);
    const QSizeF scaledPageSize(d->pageSize.width() * dpiScaleX, d->pageSize.height() * dpiScaleY);
    painter.scale(printer->width() / scaledPageSize.width(), printer->height() / scaledPageSize.height());

    for (int page = 1; page <= d->pages; ++page) {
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
