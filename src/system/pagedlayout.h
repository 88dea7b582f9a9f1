#pragma once

#include <QSizeF>

#include <memory>

class QPagedPaintDevice;
class QTextDocument;

namespace pdfrenderer {

// Lays out and prints a document made of paragraphs and plain tables in time
// that grows with its length, where QTextDocument's own layout of a long table
// grows faster (every lookup of a cell's row or column searches the whole table,
// and the table is laid out twice before it is printed).
//
// It follows the text document layout step by step (the same line breaking,
// column widths, row and page breaks, borders and backgrounds, and the same
// calls that draw the text), so that a document prints as QTextDocument::print
// prints it. Documents holding anything else (lists, floating images, frames,
// nested tables, cells spanning several rows or columns, borders other than
// solid, inset or outset, patterned or gradient fills) are left to
// QTextDocument: `handles` says no, and nothing of the document has been changed.
class PagedLayout
{
public:
    // `document` must have a layout and no page size yet (so that its own layout
    // has not run), and must outlive this object.
    PagedLayout(QTextDocument *document, const QSizeF &pageSize);
    ~PagedLayout();
    PagedLayout(const PagedLayout &) = delete;
    PagedLayout &operator=(const PagedLayout &) = delete;

    // Whether every part of the document is one this layout follows.
    bool handles();

    // Lays the document out on pages of the given size and draws them on
    // `printer`, one page after another. False when the document is not one
    // this layout handles (nothing is drawn then) or the painter could not start.
    bool print(QPagedPaintDevice *printer);

    // Pages of the last print.
    int pageCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pdfrenderer
