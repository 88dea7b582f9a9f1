#pragma once

#include <QByteArray>
#include <QString>

#include "system/pdfprotocol.h"

// The PDF renderer process (see pdfprotocol.h): it needs the GUI library, so
// it lives beside the tray, never in the engine.
namespace pdfrenderer {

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
