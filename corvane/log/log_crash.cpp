// The crash handler: when the process dies by a signal or by std::terminate, every running
// logger writes what it holds and a line naming the cause, and then the process dies as it
// would have without the handler.
//
// The crashing thread may hold any lock and may have a broken heap, so it does only what is
// async-signal-safe: it records the cause in static storage, posts a semaphore and polls a
// flag with nanosleep until the flush is done or kCrashFlushMs has passed. The flush itself
// runs on a thread of the handler's own, which is an ordinary thread: it may lock, allocate
// and wait on the loggers' condition variables, and a bound on each of its waits keeps a
// wedged writer from holding it past the crashing thread's bound.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/log.h"
#include "corvane/log/log_backtrace_internal.h"
#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_stamp_internal.h"
#include "corvane/log/log_file_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/log_sink_internal.h"
#include "corvane/thread/sync_internal.h"

namespace Kavrel {
namespace Corvane {

using log_internal::LineRef;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The dispositions found when the handler was installed, restored before the death.
struct sigaction g_previous[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;

// The flush's progress: no crash yet, a flush runs, done (or given up).
constexpr int kNoCrash = 0;
constexpr int kFlushing = 1;
constexpr int kDone = 2;
std::atomic<int> g_state{kNoCrash};

// The cause, written by the crashing thread before it posts g_wake, read by the flush thread
// after it has been woken (sem_post and sem_wait order the two).
char g_cause[1024];
std::size_t g_causeSize = 0;
int g_crashTid = 0;
int64_t g_startNs = 0;

sem_t g_wake;
pid_t g_installedPid = 0;  // a child made by fork has no flush thread
std::atomic<bool> g_installed{false};

// A thread's alternate signal stack, made for a thread that has none, so that the handler
// can run when the thread has overflowed its own stack; given back when the thread ends.
// 64 KiB (more where the system asks for more) with an unmapped page below it, so that a
// handler that overran it would fault instead of writing over other memory.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
class SignalStack {
 public:
  SignalStack() = default;
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;
  ~SignalStack() {
    if (m_pMap == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_pStack) {
      if ((current.ss_flags & SS_ONSTACK) != 0) return;  // in use: kept
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;
    }
    munmap(m_pMap, m_nMapBytes);
  }
  // Gives the calling thread this stack, unless it has an alternate stack already (the
  // host's own is left alone).
  void Make() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t bytes = kSignalStackBytes;
#ifdef _SC_SIGSTKSZ
    const long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted > 0 && static_cast<std::size_t>(wanted) > bytes)
      bytes = static_cast<std::size_t>(wanted);
#endif
    bytes = (bytes + page - 1) / page * page;
    void* map = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return;
    char* stack = static_cast<char*>(map) + page;
    stack_t mine{};
    mine.ss_sp = stack;
    mine.ss_size = bytes;
    if (mprotect(map, page, PROT_NONE) != 0 || sigaltstack(&mine, nullptr) != 0) {
      munmap(map, bytes + page);
      return;
    }
    m_pMap = map;
    m_nMapBytes = bytes + page;
    m_pStack = stack;
  }

 private:
  void* m_pMap = nullptr;
  std::size_t m_nMapBytes = 0;
  void* m_pStack = nullptr;
};
// Whether this thread has been given its stack (or found one of the host's).
thread_local bool t_signalStackDone CORVANE_LINE_TLS = false;

// Shares of the bound: the writers end by 60% of it, the files' locks are given up at 75%;
// the network log and syslog get what remains.
constexpr int64_t kBoundNs = int64_t{CLog::kCrashFlushMs} * 1000000;
constexpr int64_t kWriterShareNs = kBoundNs * 6 / 10;
constexpr int64_t kFileShareNs = kBoundNs * 3 / 4;

int64_t SteadyNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::chrono::steady_clock::time_point SteadyTime(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

struct Registry {
  // Held by the flush thread for the whole flush, which takes the loggers' own locks inside
  // it; Start and End take it inside their m_oRunMutex. A plain mutex that the flush thread
  // takes by polling try_lock: the timed lock's clock-based wait is not one the thread
  // sanitizer follows.
  std::mutex mutex;
  std::vector<CLog*> logs;
};
Registry& RunningLogs() {
  static sync_internal::NoDestructor<Registry> registry;
  return *registry;
}

// "[Y/M/D - hh:mm:ss]:[Fatal]:[CAUSE]\n", stamped as WriteLine stamps.
std::string CauseLine(const std::string& strCause, std::size_t* pTextBegin) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  const int n =
      std::snprintf(stamp, sizeof stamp, "[%d/%d/%d - %02d:%02d:%02d]:", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n < 0 ? 0 : static_cast<std::size_t>(n));
  *pTextBegin = line.size();
  line += "[Fatal]:[";
  line += strCause;
  line += "]\n";
  return line;
}

}  // namespace

// Reaches the loggers' private crash steps for the flush thread.
struct CrashFlushAccess {
  static void FlushAll() {
    const int64_t start = g_startNs;
    std::string cause(g_cause, g_causeSize);
    const std::string line = CauseLine(cause, &s_textBegin);
    Registry& registry = RunningLogs();
    std::unique_lock<std::mutex> lock(registry.mutex, std::defer_lock);
    // A thread that crashed inside Start or End holds this lock: no flush then.
    while (!lock.try_lock()) {
      if (SteadyNowNs() >= start + kWriterShareNs) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every writer is told first, so that they all drain at once.
    for (CLog* log : registry.logs) log->CrashStopWriter();
    for (CLog* log : registry.logs) {
      log->CrashFlushFile(line, g_crashTid, start + kWriterShareNs, start + kFileShareNs);
    }
    for (CLog* log : registry.logs) log->CrashFlushOutputs();
  }
  static std::size_t s_textBegin;
};
std::size_t CrashFlushAccess::s_textBegin = 0;

namespace {

[[noreturn]] void FlushThread() {
  for (;;) {
    if (sem_wait(&g_wake) != 0) continue;  // EINTR
    try {
      CrashFlushAccess::FlushAll();
    } catch (...) {
      // Out of memory or a failing file: what was flushed stays flushed.
    }
    g_state.store(kDone);
  }
}

void WaitForFlush(int64_t nUntilNs) {
  while (g_state.load() != kDone && SteadyNowNs() < nUntilNs) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// On the crashing thread: the first crash starts the flush and waits for it; a crash while
// it runs waits for the same flush; a crash after it does nothing more.
void FlushForCrash(const char* szCause, std::size_t nSize) {
  int expected = kNoCrash;
  if (g_state.compare_exchange_strong(expected, kFlushing)) {
    if (nSize > sizeof g_cause) nSize = sizeof g_cause;
    std::memcpy(g_cause, szCause, nSize);
    g_causeSize = nSize;
    g_crashTid = log_internal::CurrentThreadId();
    g_startNs = SteadyNowNs();
    if (getpid() != g_installedPid) {
      g_state.store(kDone);
      return;
    }
    sem_post(&g_wake);
    WaitForFlush(g_startNs + kBoundNs);
    g_state.store(kDone);  // a flush still running past the bound is given up
  } else if (expected == kFlushing) {
    WaitForFlush(SteadyNowNs() + kBoundNs);
  }
}

void OnCrashSignal(int nSignal, siginfo_t* info, void* /*context*/) {
  const int nSavedErrno = errno;
  char cause[96];
  const std::size_t n = log_internal::FormatSignalCause(cause, sizeof cause, nSignal,
                                                        log_internal::CurrentThreadId());
  // A line this thread numbered and was making when it faulted would hold the writer up.
  log_internal::LineQueue::GiveUpInterruptedLine();
  FlushForCrash(cause, n);
  // Die as without the handler: the previous disposition gets the signal. A fault returns to
  // the faulting instruction, which raises it again; a sent signal (kill, raise, abort) is
  // sent again, and arrives once this handler returns, since it is blocked until then.
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == nSignal) sigaction(nSignal, &g_previous[i], nullptr);
  }
  if (info == nullptr || info->si_code <= 0) raise(nSignal);
  errno = nSavedErrno;
}

[[noreturn]] void OnTerminate() {
  std::string cause = "crash: std::terminate without an exception";
  try {
    if (std::exception_ptr error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        cause = std::string("crash: uncaught exception: ") + e.what();
      } catch (...) {
        cause = "crash: uncaught exception of a type not derived from std::exception";
      }
    }
    cause += " in thread " + std::to_string(log_internal::CurrentThreadId());
  } catch (...) {
    // No memory for the text: the fixed one goes out.
  }
  FlushForCrash(cause.data(), cause.size());
  // The previous handler (by default the one that names the exception and aborts); the
  // SIGABRT it raises finds the flush done.
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}

}  // namespace

namespace log_internal {

void RegisterRunning(CLog* log) {
  Registry& registry = RunningLogs();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.logs.push_back(log);
}

void UnregisterRunning(CLog* log) {
  Registry& registry = RunningLogs();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      // Once a crash has begun, a logger that was running then stays until its flush is
      // done: the flush thread may not have taken the lock yet, and an End that finished
      // first would leave the crash without its cause line.
      if (g_state.load() != kFlushing) {
        for (std::size_t i = 0; i < registry.logs.size(); ++i) {
          if (registry.logs[i] == log) {
            registry.logs.erase(registry.logs.begin() + static_cast<std::ptrdiff_t>(i));
            return;
          }
        }
        return;
      }
    }
    // The crashing thread ends the flush within its bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

void EnsureSignalStack() {
  if (t_signalStackDone) return;
  if (!g_installed.load(std::memory_order_acquire)) return;  // looked at again next time
  t_signalStackDone = true;
  // Made on the thread's first call here: its destructor then runs when the thread ends.
  static thread_local SignalStack t_stack;
  t_stack.Make();
}

std::size_t FormatSignalCause(char* out, std::size_t capacity, int nSignal, int nTid) {
  std::size_t n = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && n < capacity; ++text) out[n++] = *text;
  };
  auto putNumber = [&](long long value) {
    char digits[24];
    std::size_t k = 0;
    const bool negative = value < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative && n < capacity) out[n++] = '-';
    while (k > 0 && n < capacity) out[n++] = digits[--k];
  };
  const char* name = nullptr;
  switch (nSignal) {
    case SIGSEGV:
      name = "SIGSEGV";
      break;
    case SIGBUS:
      name = "SIGBUS";
      break;
    case SIGFPE:
      name = "SIGFPE";
      break;
    case SIGILL:
      name = "SIGILL";
      break;
    case SIGABRT:
      name = "SIGABRT";
      break;
    default:
      break;
  }
  put("crash: signal ");
  putNumber(nSignal);
  if (name != nullptr) {
    put(" (");
    put(name);
    put(")");
  }
  put(" in thread ");
  putNumber(nTid);
  return n;
}

}  // namespace log_internal

void CLog::InstallCrashHandler() {
  static std::mutex mutex;
  static bool bInstalled = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (bInstalled) return;
  if (sem_init(&g_wake, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "crash handler semaphore");
  }
  std::thread(FlushThread).detach();  // throws std::system_error when it cannot start
  g_installedPid = getpid();
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  // On the thread's alternate stack (a stack overflow needs it): the host's, or the one
  // EnsureSignalStack gives the threads that log.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int nSignal : kSignals) sigaddset(&action.sa_mask, nSignal);
  for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  g_previousTerminate = std::set_terminate(OnTerminate);
  bInstalled = true;
  g_installed.store(true, std::memory_order_release);
  log_internal::EnsureSignalStack();
}

void CLog::CrashStopWriter() {
  m_pQueue->SetStopAt(m_pQueue->Taken());
  std::lock_guard<std::mutex> wake(m_Mutex);
  m_CV.notify_all();
}

void CLog::CrashFlushFile(const std::string& strCauseLine, int nCrashedTid,
                          int64_t nWriterDeadlineNs, int64_t nFileDeadlineNs) {
  const bool bWriterCrashed = nCrashedTid != 0 && m_nWriterTid.load() == nCrashedTid;
  bool bWriterEnded = false;
  if (!bWriterCrashed) {
    std::unique_lock<std::mutex> lock(m_oThreadMutex);
    bWriterEnded = m_oThreadCV.wait_until(lock, SteadyTime(nWriterDeadlineNs),
                                          [&] { return !m_bWriterRunning; });
  }
  m_nCrashFlushes.fetch_add(1);
  log_internal::LogFile& file = *m_pFile;
  bool bLocked = false;
  while (!(bLocked = file.Mutex().try_lock()) && SteadyNowNs() < nFileDeadlineNs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (bLocked && bWriterEnded) {
    std::lock_guard<std::recursive_mutex> lock(file.Mutex(), std::adopt_lock);
    // The writer has ended: this thread writes the cause line as the writer would, to the
    // file and to the outputs beside it.
    // With the precise time the other lines carry (syslog shows it), and the crashed thread.
    LineRef cause{
        strCauseLine.data(),     strCauseLine.size(), CrashFlushAccess::s_textBegin,
        strCauseLine.size() - 1, LOGLEVEL::Fatal,     log_internal::Now(PreciseTime()).micros};
    cause.tid = nCrashedTid;
    std::string run;
    // The flight recorder's lines go just before the cause.
    std::vector<std::string> replay;
    std::vector<LineRef> batch =
        log_internal::WithBacktrace(*m_pBacktrace, cause, nFileDeadlineNs, replay);
    WriteBatch(batch.data(), batch.size(), run);
    if (file.IsOpen()) {
      file.Flush();
      return;
    }
    // End closed the file meanwhile and no longer lets it reopen: the lines are appended
    // under the file's name instead.
    const int fd = open(file.NarrowName(m_szFileName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    for (const LineRef& line : batch) {
      const ssize_t n = write(fd, line.data, line.size);
      static_cast<void>(n);
    }
    close(fd);
    return;
  }
  std::string name;
  if (bLocked) {
    // The writer is wedged outside the file: what it wrote is handed over, then the line.
    std::lock_guard<std::recursive_mutex> lock(file.Mutex(), std::adopt_lock);
    if (file.IsOpen()) {
      file.Write(strCauseLine.data(), strCauseLine.size(), true);
      return;
    }
    name = file.NarrowName(m_szFileName);
  } else {
    // Read without the lock: whoever holds it (the crashed or wedged writer) is stopped.
    name = file.NarrowName(m_szFileName);
  }
  // The writer crashed or holds the file: the line is appended under the file's name. The
  // lines in the writer's buffers are lost.
  const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = write(fd, strCauseLine.data(), strCauseLine.size());
  static_cast<void>(n);
  close(fd);
}

void CLog::CrashFlushOutputs() {
  {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    if (m_bWriterRunning) return;  // the writer still uses them
  }
  StopOutputs();
}

}  // namespace Corvane
}  // namespace Kavrel
