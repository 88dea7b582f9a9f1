#pragma once
// The desktop's services, which need the GUI library (and so live beside the
// tray, never in the engine); one implementation file per OS.

#include <QUrl>

namespace platform {

// Opens a URL with the desktop's handler; falls back to xdg-open when the
// platform plugin cannot open anything (offscreen). Returns whether a start was made.
bool openUrl(const QUrl &url);

} // namespace platform
