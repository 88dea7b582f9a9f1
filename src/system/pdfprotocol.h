#pragma once

// What Orvo and its PDF renderer agree on: for every document Orvo starts its
// own executable with `modeArgument` (SystemFun::htmlToPdf), so that a
// document which would take too long or too much memory ends only that
// process, under the limits the system enforces on it. HTML (UTF-8) goes in on
// standard input, the PDF comes out on standard output.
namespace pdfprotocol {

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

} // namespace pdfprotocol
