// Internal to the library (not installed): what the crash handler (log_crash.cpp) shares with
// the rest of the logger: the list of running loggers it flushes, the thread id it compares
// with a logger's writer, and the signal stacks of the threads that log.
#pragma once

#include <cstddef>

namespace Kavrel {
namespace Corvane {

class CLog;

namespace log_internal {

// Start adds a logger whose writer it started; End removes it. Removing waits while a
// crash flush runs or is about to, so the flush never sees a destroyed logger, and a logger
// still in End when the crash came gets its cause line.
void RegisterRunning(CLog* log);
void UnregisterRunning(CLog* log);

// Once the crash handler is installed, gives the calling thread an alternate signal stack
// if it has none, so that the handler runs even when the thread overflows its stack; the
// stack is given back when the thread ends. Called by the threads that log (the first time
// a thread logs to a logger) and by the logger's own threads as they start; cheap after a
// thread's first call.
void EnsureSignalStack();

// The calling thread's kernel id (gettid); async-signal-safe.
int CurrentThreadId();

// Writes into `out` (at most `capacity` bytes, no terminator) the text of the cause line for
// signal `nSignal` on thread `nTid`: "crash: signal 11 (SIGSEGV) in thread 1234". Uses no
// library call, so a signal handler may call it. Returns the bytes written.
std::size_t FormatSignalCause(char* out, std::size_t capacity, int nSignal, int nTid);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
