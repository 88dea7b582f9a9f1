#pragma once

namespace threadsupport {

// Gives the calling thread a Qt event dispatcher, once for the life of the
// thread: QProcess, timers, text layout and network objects made on a thread
// that Qt did not start need one. Cheap after the first call.
void ensureEventDispatcher();

} // namespace threadsupport
