#include "core/threadsupport.h"

#include <QEventLoop>

namespace threadsupport {

void ensureEventDispatcher()
{
    // Made on first use and ended with the thread; an event loop object that
    // never runs is the way to have Qt make the dispatcher.
    thread_local QEventLoop dispatcherOwner;
    Q_UNUSED(dispatcherOwner);
}

} // namespace threadsupport
