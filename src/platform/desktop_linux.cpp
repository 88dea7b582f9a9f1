#include "platform/desktop.h"

#include "platform/platform.h"

#include <QDesktopServices>

namespace platform {

bool openUrl(const QUrl &url)
{
    // The desktop's handler first (a test may register one); the offscreen
    // platform opens nothing, so xdg-open then does it.
    if (QDesktopServices::openUrl(url))
        return true;
    return startDetached(QStringLiteral("xdg-open"), {url.toString()});
}

} // namespace platform
