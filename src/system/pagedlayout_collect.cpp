// Reading the document: its blocks and tables, the formats of their cells, and
// whether the paged layout follows every part of it.
#include "system/pagedlayout_support.h"

#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

namespace pdfrenderer {

using namespace pagedlayoutsupport;

namespace {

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

bool blockHandled(const QTextBlock &block)
{
    const QTextBlockFormat format = block.blockFormat();
    return !block.textList() && plainBrush(format.background());
}

} // namespace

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
        // The iterator steps over a table as a whole.
        QTextFrame *frame = it.currentFrame();
        if (frame ? !collectTable(frame) : !collectBlock(it.currentBlock()))
            return false;
    }
    return true;
}

bool PagedLayout::Private::collectBlock(const QTextBlock &block)
{
    if (!blockHandled(block))
        return false;
    // A block right after a table that starts with a line break is pulled
    // up beside the table: not followed here.
    if (!items.empty() && items.back().table >= 0 && block.length() > 1
        && block.text().at(0) == QChar::LineSeparator)
        return false;
    items.push_back({block, -1});
    return true;
}

bool PagedLayout::Private::collectTable(QTextFrame *frame)
{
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
            if (!collectCell(t, r, c, block))
                return false;
        }
    }
    items.push_back({QTextBlock(), int(tables.size())});
    tables.push_back(std::move(t));
    return true;
}

// `block` comes in at or before the cell's first block and goes out at the
// block after its last one.
bool PagedLayout::Private::collectCell(Table &t, int r, int c, QTextBlock &block)
{
    const QTextTableCell cell = t.table->cellAt(r, c);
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
    const int end = lastCell ? t.table->lastPosition()
                             : t.table->cellAt(c == t.columns - 1 ? r + 1 : r, c == t.columns - 1 ? 0 : c + 1)
                                       .firstPosition()
                                   - 1;
    while (block.isValid() && block.position() <= end) {
        if (!blockHandled(block))
            return false;
        t.blocks.push_back(block);
        block = block.next();
    }
    out.blockCount = int(t.blocks.size()) - out.firstBlock;
    return true;
}

} // namespace pdfrenderer
