// Internal to the library (not installed): what the crash handler (log_crash.cpp) shares with
// the rest of the logger: the list of running loggers it flushes, and the thread id it
// compares with a logger's writer.
#pragma once

#include <cstddef>

namespace Kavrel {
namespace Corvane {

class CLog;

namespace log_internal {

// Start adds a logger whose writer it started; End removes it, and waits while a crash
// flush uses it, so the flush never sees a destroyed logger.
void RegisterRunning(CLog* log);
void UnregisterRunning(CLog* log);

// The calling thread's kernel id (gettid); async-signal-safe.
int CurrentThreadId();

// Writes into `out` (at most `capacity` bytes, no terminator) the text of the cause line for
// signal `nSignal` on thread `nTid`: "crash: signal 11 (SIGSEGV) in thread 1234". Uses no
// library call, so a signal handler may call it. Returns the bytes written.
std::size_t FormatSignalCause(char* out, std::size_t capacity, int nSignal, int nTid);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
