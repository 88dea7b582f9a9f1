#pragma once

#include <QByteArray>
#include <QString>

// Turning HTML into PDF in a process that does nothing else: for every document
// Orvo starts its own executable with `modeArgument` (SystemFun::htmlToPdf), so
// that a document which would take too long or too much memory ends only that
// process, under the limits the system enforces on it.
namespace pdfrenderer {

// The first argument that makes orvo a renderer instead of the tray program.
inline constexpr char modeArgument[] = "--render-pdf";

// How the renderer ends when no PDF went to standard output.
enum ExitCode {
    Rendered = 0,
    OutOfMemory = 3,  // an allocation failed: the memory limit was reached
    WriterFailed = 4, // the PDF writer produced nothing
    OutputFailed = 5, // standard output could not take the PDF
    InputFailed = 6,  // standard input could not be read
};

// The renderer's main: HTML (UTF-8, up to the end of standard input) in, the PDF
// on standard output. Makes its own application object on the offscreen platform.
int run(int argc, char *argv[]);

// Lays `html` out on A4 pages (no side margins, 4 mm top and bottom) at 96 dpi
// and returns the PDF; empty when none can be produced. Images are drawn only
// from data: URLs; nothing is read from disk or fetched, neither images nor
// style sheets. Needs a QGuiApplication on this thread.
QByteArray render(const QString &html);

// The same, always laid out and printed by QTextDocument itself: what `render`
// does for documents its own layout does not handle, and what it must match.
QByteArray renderWithTextDocument(const QString &html);

} // namespace pdfrenderer
