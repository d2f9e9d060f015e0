// The crash handler, in child processes that really crash: this program runs itself again
// with CORVANE_CRASH_CHILD naming a case, the child logs and crashes, and the parent reads
// the child's log file and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <corvane/log.h>

#include "support/netlog_support.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace {

namespace cv = Kavrel::Corvane;

constexpr int kLines = 1000;
constexpr int kThreads = 8;

// ---- The child ----

volatile std::uintptr_t g_zero = 0;

// The faults are meant: UBSan must not turn them into its own report and abort, nor TSan
// report two threads that fault on the same address as a race.
#define CORVANE_REAL_FAULT __attribute__((no_sanitize("undefined", "thread")))

[[noreturn]] CORVANE_REAL_FAULT void NullWrite() {
  *reinterpret_cast<volatile int*>(g_zero) = 1;
  std::abort();  // not reached
}

// A logger whose writer can be made to crash or to hang in IsOpen, and whose End can be held
// at a chosen step: with the writer in IsOpen (End waits for it), or in Close (the writer
// has ended). A held step records that it is reached and goes on once the crash has begun.
// 1: crash, 2: hang, 3: hold IsOpen, 4: hold Close, 5: overflow the stack
std::atomic<int> g_writerTrap{0};
int Overflow(int n);
std::atomic<bool> g_trapReached{false};
std::atomic<int> g_crashingTid{0};  // the thread that is about to crash

// Whether thread `tid` blocks SIGSEGV, as it does while it runs a SIGSEGV handler (the
// kernel adds the signal to the thread's mask for the handler's run).
bool BlocksSegv(int tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long mask = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) break;
  }
  std::fclose(f);
  return (mask >> (SIGSEGV - 1) & 1) != 0;
}

// Holds until the crash handler runs on the crashing thread, then lets End go on at once,
// so that End is still on its way out (and may finish) while the crash flush starts.
void HoldUntilTheCrash() {
  g_trapReached = true;
  int tid = 0;
  while ((tid = g_crashingTid.load()) == 0 || !BlocksSegv(tid)) {
  }
}
class TrapLog : public cv::CLog {
 public:
  ~TrapLog() override { End(); }
  bool IsOpen() override {
    if (g_writerTrap.load() == 1) NullWrite();
    if (g_writerTrap.load() == 5) Overflow(0);
    while (g_writerTrap.load() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_writerTrap.load() == 3) HoldUntilTheCrash();
    return cv::CLog::IsOpen();
  }
  void Close() override {
    if (g_writerTrap.load() == 4) HoldUntilTheCrash();
    cv::CLog::Close();
  }
};

// The monotonic clock in nanoseconds; the same clock in the parent and the child.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Text of `n` bytes with no terminator, its last byte just before a page that cannot be
// read: strlen runs into that page and faults.
const char* UnterminatedText(std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* p = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED || mprotect(p + page, page, PROT_NONE) != 0) std::abort();
  std::memset(p + page - n, 'x', n);
  return p + page - n;
}

// Recursion that never ends, each frame holding a page of the stack: the thread overflows.
volatile int g_depth = 0;
CORVANE_REAL_FAULT __attribute__((noinline)) int Overflow(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  g_depth = n;
  if (g_depth >= 0) return Overflow(n + 1) + frame[0];
  return frame[0];
}

// Logs lines "line 0" ... "line N-1", paced, so that the writer takes them a few at a time:
// small writes stay in the file stream's buffer (a large one goes straight to the system),
// which only a flush empties. The last three go one by one after a pause: under 1 KiB in
// all, they are surely still in that buffer when the crash comes, however the writer was
// scheduled.
void LogPacedLines(cv::CLog& log) {
  for (int i = 0; i < kLines; ++i) {
    if (i >= kLines - 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(i == kLines - 3 ? 5 : 2));
    log.Info("line " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void WriteText(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const ssize_t n = write(fd, text, std::strlen(text));
  static_cast<void>(n);
  close(fd);
}

void PreviousAbortHandler(int) { WriteText("previous.txt", "previous handler ran"); }

sigjmp_buf g_recover;
void RecoveringHandler(int) { siglongjmp(g_recover, 1); }

[[noreturn]] CORVANE_REAL_FAULT void Crash(const std::string& kind) {
  if (kind == "segv") NullWrite();
  if (kind == "double") {
    // Two threads crash at once: the second waits for the first one's flush.
    static std::atomic<bool> go{false};
    for (int i = 0; i < 2; ++i) {
      std::thread([] {
        while (!go.load()) {
        }
        NullWrite();
      }).detach();
    }
    go = true;
    for (;;) pause();
  }
  if (kind == "abort") std::abort();
  if (kind == "throw") throw std::runtime_error("boom from the child");
  if (kind == "fpe") {
    volatile int zero = 0;
    volatile int n = 7 / zero;
    static_cast<void>(n);
  }
  if (kind == "ill") __builtin_trap();
  if (kind == "bus") {
    // A page of a file that has been cut short: reading it raises SIGBUS.
    const int fd = open("short.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (ftruncate(fd, 4096) != 0) std::abort();
    auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) std::abort();
    char c = p[0];
    static_cast<void>(c);
  }
  std::abort();
}

// Records the moment (MonotonicNs) in `path`, for the parent to measure the time to death.
void WriteMoment(const char* path) { WriteText(path, std::to_string(MonotonicNs()).c_str()); }

// Each thread's count of lines whose Info returned, in a shared file mapping that outlives
// the child.
std::atomic<uint64_t>* MapProgress() {
  const int fd = open("progress.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, 4096) != 0) std::abort();
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) std::abort();
  return static_cast<std::atomic<uint64_t>*>(p);
}

[[noreturn]] void RunChild(const std::string& scenario, bool bHandler) {
  if (std::getenv("CORVANE_CRASH_CORE") != nullptr) {
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &limit);
  } else {
    rlimit limit{0, 0};
    setrlimit(RLIMIT_CORE, &limit);
  }
  if (scenario == "chain") {
    signal(SIGABRT, PreviousAbortHandler);
  }
  if (scenario == "survive") signal(SIGABRT, RecoveringHandler);
  if (bHandler) cv::CLog::InstallCrashHandler();

  const bool bTrap = scenario == "writer" || scenario == "writer_overflow" ||
                     scenario == "wedged" || scenario == "end_wait" || scenario == "end_close";
  std::unique_ptr<cv::CLog> log(bTrap ? new TrapLog() : new cv::CLog());
  log->Initialize(std::string("app.log"), false, cv::All, cv::ONEFILE, false);

  if (scenario == "netlog") {
    // A network-log client (the parent) gets the lines and the cause line too.
    const char* port = std::getenv("CORVANE_CRASH_PORT");
    if (port == nullptr || log->EnableNetworkLog(std::atoi(port), "127.0.0.1") != 0) _exit(3);
    for (int i = 0; log->GetStatistics().networkClients == 0; ++i) {
      if (i == 10000) _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (scenario == "threads") {
    std::atomic<uint64_t>* progress = MapProgress();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        const std::string prefix = "t" + std::to_string(t) + " ";
        for (uint64_t i = 0;; ++i) {
          log->Info(prefix + std::to_string(i));
          progress[t].store(i + 1);
        }
      });
    }
    go = true;
    // At full speed for a while, every thread with lines logged (on a loaded machine a
    // thread may not have run at all after 200 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto allLogged = [&] {
      for (int t = 0; t < kThreads; ++t) {
        if (progress[t].load() < 1000) return false;
      }
      return true;
    };
    while (!allLogged() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What had returned when the crash came: the threads go on logging until the end.
    for (int t = 0; t < kThreads; ++t) progress[kThreads + t].store(progress[t].load());
    NullWrite();
  }

  if (scenario == "format" || scenario == "view" || scenario == "format_view") {
    // Another thread logs every line (each call returns), then a call faults on a string that
    // runs into an unreadable page: a formatted call's C string (measured before the line is
    // numbered), a text's view and a formatted call's view (copied once it is numbered).
    std::thread([&] { LogPacedLines(*log); }).join();
    const char* text = UnterminatedText(16);
    const std::string_view view(text, 64);
    WriteMoment("crash.ns");
    if (scenario == "format") log->Info("text {}", text);
    if (scenario == "view") log->Info(view);
    if (scenario == "format_view") log->Info("text {}", view);
    std::abort();  // not reached
  }
  if (scenario == "overflow" || scenario == "overflow_main") {
    // The thread that logs overflows its stack.
    auto body = [&] {
      LogPacedLines(*log);
      WriteMoment("crash.ns");
      Overflow(0);
    };
    if (scenario == "overflow_main") body();
    std::thread(body).join();
    std::abort();  // not reached
  }
  if (scenario == "stacks") {
    // Threads that log and end give their signal stacks back; a thread with a stack of the
    // host's own keeps it.
    auto mappings = [] {
      std::ifstream maps("/proc/self/maps");
      int n = 0;
      for (std::string line; std::getline(maps, line);) ++n;
      return n;
    };
    std::thread([&] { log->Info("warm up"); }).join();
    const int before = mappings();
    for (int i = 0; i < 300; ++i) std::thread([&] { log->Info("short-lived"); }).join();
    const int after = mappings();
    bool kept = false;
    std::thread([&] {
      static char own[64 * 1024];
      stack_t mine{};
      mine.ss_sp = own;
      mine.ss_size = sizeof own;
      if (sigaltstack(&mine, nullptr) != 0) return;
      log->Info("with a stack of its own");
      stack_t now{};
      kept = sigaltstack(nullptr, &now) == 0 && now.ss_sp == own;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }).join();
    std::printf("mappings +%d, own stack %s\n", after - before, kept ? "kept" : "replaced");
    std::fflush(stdout);
    log->End();
    std::_Exit(0);
  }
  if (scenario == "end_wait" || scenario == "end_close") {
    // Another thread is inside End when the crash comes: waiting for the writer, or closing
    // the file after the writer has ended.
    LogPacedLines(*log);
    g_writerTrap = scenario == "end_wait" ? 3 : 4;
    std::thread([&] { log->End(); }).detach();
    while (!g_trapReached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (BlocksSegv(static_cast<int>(gettid()))) std::abort();  // the hold could not tell
    g_crashingTid = static_cast<int>(gettid());
    NullWrite();
  }

  LogPacedLines(*log);

  if (scenario == "writer" || scenario == "writer_overflow" || scenario == "wedged") {
    // Once the writer has written them, closing puts the lines so far on disk; the writer's
    // next line calls IsOpen.
    while (log->GetStatistics().linesWritten < kLines + 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log->Close();
    g_writerTrap = scenario == "writer" ? 1 : scenario == "writer_overflow" ? 5 : 2;
    log->Info("trigger");
    if (scenario != "wedged") {
      for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NullWrite();
  }
  if (scenario == "survive") {
    if (sigsetjmp(g_recover, 1) == 0) std::abort();
    // The previous handler returned control here: the process lives on.
    const cv::CLog::Statistics stats = log->GetStatistics();
    std::printf("crashFlushes=%llu\n", static_cast<unsigned long long>(stats.crashFlushes));
    std::fflush(stdout);
    log->End();
    std::_Exit(0);
  }
  if (scenario == "chain") std::abort();
  Crash(scenario == "netlog" ? "segv" : scenario);
}

// Runs before main: a child never reaches the tests.
const bool g_child = [] {
  const char* scenario = std::getenv("CORVANE_CRASH_CHILD");
  if (scenario == nullptr) return false;
  const char* handler = std::getenv("CORVANE_CRASH_HANDLER");
  RunChild(scenario, handler != nullptr && std::strcmp(handler, "1") == 0);
}();

// ---- The parent ----

struct ChildResult {
  int status = 0;
  double seconds = 0;
  int64_t endedNs = 0;  // MonotonicNs when waitpid returned
  std::string out;      // standard output
};

// Starts this program as the child `scenario` in `dir`, with or without the handler; its
// standard output goes to dir/stdout.txt. The child's pid, or -1.
pid_t SpawnScenario(const std::string& dir, const std::string& scenario, bool bHandler,
                    bool bCore = false, int nPort = 0) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("TSAN_OPTIONS=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("CORVANE_CRASH_CHILD=" + scenario);
  env.push_back(std::string("CORVANE_CRASH_HANDLER=") + (bHandler ? "1" : "0"));
  if (bCore) env.push_back("CORVANE_CRASH_CORE=1");
  if (nPort != 0) env.push_back("CORVANE_CRASH_PORT=" + std::to_string(nPort));
  // The sanitizers keep their own hands off these signals, so the child dies by them.
  const std::string handle =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  env.push_back("ASAN_OPTIONS=detect_leaks=0:" + handle);
  env.push_back("TSAN_OPTIONS=halt_on_error=1:" + handle);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string outPath = dir + "/stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  const std::string oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  std::filesystem::current_path(oldCwd);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// Runs the child `scenario` to its end.
ChildResult RunScenario(const std::string& dir, const std::string& scenario, bool bHandler,
                        bool bCore = false) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = SpawnScenario(dir, scenario, bHandler, bCore);
  ChildResult result;
  if (pid < 0) return result;
  EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
  result.endedNs = MonotonicNs();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(dir + "/stdout.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  result.out = ss.str();
  return result;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The moment a child recorded with WriteMoment, or 0.
int64_t ReadMoment(const std::string& path) {
  std::ifstream in(path);
  int64_t ns = 0;
  in >> ns;
  return ns;
}

// The text after the "[Y/M/D - hh:mm:ss]:" stamp.
std::string Body(const std::string& line) {
  const std::size_t close = line.find("]:");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// The lines "line 0" ... "line N-1" in order, each once.
int CountLines(const std::vector<std::string>& lines) {
  int next = 0;
  for (const std::string& line : lines) {
    if (Body(line) == "[Info]:[line " + std::to_string(next) + "]") ++next;
  }
  return next;
}

class LogCrash : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Make("corvane_crash")); }
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  std::string Dir(const std::string& name) {
    const std::string dir = scratch_.path() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  testsupport::ScratchDir scratch_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(LogCrash, EveryLineThenTheCauseThenTheSameDeath) {
  struct Case {
    const char* scenario;
    int signal;
    const char* cause;  // in the last line
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "[Fatal]:[crash: signal 11 (SIGSEGV) in thread "},
      {"double", SIGSEGV, "[Fatal]:[crash: signal 11 (SIGSEGV) in thread "},
      {"abort", SIGABRT, "[Fatal]:[crash: signal 6 (SIGABRT) in thread "},
      {"throw", SIGABRT, "[Fatal]:[crash: uncaught exception: boom from the child in thread "},
      {"fpe", SIGFPE, "[Fatal]:[crash: signal 8 (SIGFPE) in thread "},
      {"ill", SIGILL, "[Fatal]:[crash: signal 4 (SIGILL) in thread "},
      {"bus", SIGBUS, "[Fatal]:[crash: signal 7 (SIGBUS) in thread "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Without the handler: the same death, and the last lines, still in the file stream's
    // buffer, are lost (this is what the handler is for, and shows that the check below can
    // fail).
    const std::string bare = Dir(std::string(c.scenario) + "_bare");
    const ChildResult without = RunScenario(bare, c.scenario, false);
    ASSERT_TRUE(WIFSIGNALED(without.status)) << without.status;
    EXPECT_EQ(WTERMSIG(without.status), c.signal);
    EXPECT_LT(CountLines(FileLines(bare + "/app.log")), kLines);

    const std::string dir = Dir(c.scenario);
    const ChildResult with = RunScenario(dir, c.scenario, true);
    ASSERT_TRUE(WIFSIGNALED(with.status)) << with.status;
    EXPECT_EQ(WTERMSIG(with.status), c.signal);
    const std::vector<std::string> lines = FileLines(dir + "/app.log");
    EXPECT_EQ(CountLines(lines), kLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()).rfind(c.cause, 0), 0u) << lines.back();
    EXPECT_EQ(lines.back().back(), ']') << lines.back();
    int causes = 0;
    for (const std::string& line : lines)
      causes += line.find("[Fatal]:[crash: ") != std::string::npos;
    EXPECT_EQ(causes, 1);
  }
}

TEST_F(LogCrash, CoreIsStillMade) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers turn core dumps off";
  const std::string bare = Dir("bare");
  const ChildResult without = RunScenario(bare, "segv", false, true);
  const std::string dir = Dir("with");
  const ChildResult with = RunScenario(dir, "segv", true, true);
  ASSERT_TRUE(WIFSIGNALED(without.status) && WIFSIGNALED(with.status));
  EXPECT_EQ(WTERMSIG(with.status), SIGSEGV);
  // As without the handler: a core when the system makes one for this process.
  EXPECT_EQ(WCOREDUMP(with.status), WCOREDUMP(without.status));
}

TEST_F(LogCrash, EightThreadsAtFullSpeed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = Dir("threads" + std::to_string(round));
    const ChildResult result = RunScenario(dir, "threads", true);
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    uint64_t progress[2 * kThreads] = {};
    {
      std::ifstream in(dir + "/progress.bin", std::ios::binary);
      in.read(reinterpret_cast<char*>(progress), sizeof progress);
    }
    const uint64_t* returned = progress + kThreads;  // at the moment of the crash
    const std::vector<std::string> lines = FileLines(dir + "/app.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
        << lines.back();
    // Each thread's lines in its order, none doubled, at least every one whose Info returned.
    uint64_t next[kThreads] = {};
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string body = Body(lines[i]);
      int t = -1;
      unsigned long long n = 0;
      if (std::sscanf(body.c_str(), "[Info]:[t%d %llu]", &t, &n) != 2) continue;
      ASSERT_TRUE(t >= 0 && t < kThreads) << body;
      ASSERT_EQ(n, next[t]) << "thread " << t << " out of order or doubled";
      ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_GT(returned[t], 0u) << "thread " << t << " never logged";
      EXPECT_GE(next[t], returned[t]) << "thread " << t << " lost lines";
    }
  }
}

// What every crash case below must leave: each line, then the cause once, as the last line.
void ExpectLinesThenCause(const std::vector<std::string>& lines) {
  EXPECT_EQ(CountLines(lines), kLines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
      << lines.back();
  int causes = 0;
  for (const std::string& line : lines)
    causes += line.find("[Fatal]:[crash: ") != std::string::npos;
  EXPECT_EQ(causes, 1);
}

TEST_F(LogCrash, ACallThatFaultsOnItsTextLosesNoOtherThreadsLine) {
  // The fault may come while the call has its line's number and has not made the line yet:
  // the writer must still get past that number, at once.
  for (int round = 0; round < 6; ++round) {
    const char* scenario = round % 3 == 0 ? "format" : round % 3 == 1 ? "view" : "format_view";
    SCOPED_TRACE(scenario);
    const std::string dir = Dir(scenario + std::to_string(round));
    const ChildResult result = RunScenario(dir, scenario, true);
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    ExpectLinesThenCause(FileLines(dir + "/app.log"));
    // A flush that waits for the number in vain dies only once its bound has passed; the
    // sound one takes milliseconds (half the bound is ample on a loaded machine).
    const int64_t crashNs = ReadMoment(dir + "/crash.ns");
    ASSERT_GT(crashNs, 0);
    EXPECT_LT(result.endedNs - crashNs, int64_t{cv::CLog::kCrashFlushMs} * 1000000 / 2)
        << "the crash flush waited for the faulting call's line";
  }
}

TEST_F(LogCrash, StackOverflowOfALoggingThreadIsFlushed) {
  // No alternate signal stack set by the host: the logger gives the threads that log one.
  for (const char* scenario : {"overflow", "overflow_main"}) {
    SCOPED_TRACE(scenario);
    const std::string dir = Dir(scenario);
    const ChildResult result = RunScenario(dir, scenario, true);
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    ExpectLinesThenCause(FileLines(dir + "/app.log"));
  }
}

TEST_F(LogCrash, SignalStacksAreGivenBackAndTheHostsKept) {
  const std::string dir = Dir("stacks");
  const ChildResult result = RunScenario(dir, "stacks", true);
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  int grown = -1;
  char own[16] = {};
  ASSERT_EQ(std::sscanf(result.out.c_str(), "mappings +%d, own stack %15s", &grown, own), 2)
      << result.out;
  // 300 threads that each kept a stack would leave two mappings each (the stack and its
  // guard page) behind; the sanitizers' own bookkeeping adds a few dozen.
  EXPECT_LT(grown, 150) << result.out;
  EXPECT_STREQ(own, "kept");
}

TEST_F(LogCrash, CrashWhileAnotherThreadIsInEnd) {
  // End waiting for its writer, or closing the file once the writer has ended.
  for (const char* scenario : {"end_wait", "end_close"}) {
    SCOPED_TRACE(scenario);
    // The race End can win is narrow: five rounds each.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      const std::string dir = Dir(scenario + std::to_string(round));
      const ChildResult result = RunScenario(dir, scenario, true);
      ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
      EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
      ExpectLinesThenCause(FileLines(dir + "/app.log"));
    }
  }
}

TEST_F(LogCrash, WriterThatCrashedStillGetsTheCauseLine) {
  // A fault in the writer (in an override it calls), or its stack overflowing there: the
  // writer's thread has a signal stack of the logger's own.
  for (const char* scenario : {"writer", "writer_overflow"}) {
    SCOPED_TRACE(scenario);
    const std::string dir = Dir(scenario);
    const ChildResult result = RunScenario(dir, scenario, true);
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
    EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
    const std::vector<std::string> lines = FileLines(dir + "/app.log");
    // The lines on disk before the writer crashed, then the cause, appended by name.
    EXPECT_EQ(CountLines(lines), kLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
        << lines.back();
  }
}

TEST_F(LogCrash, WedgedWriterCostsAtMostTheBound) {
  const std::string dir = Dir("wedged");
  const ChildResult result = RunScenario(dir, "wedged", true);
  ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
  EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
  // The child sleeps 0.2 s before it crashes; the flush waits at most the bound.
  EXPECT_LT(result.seconds, 0.2 + cv::CLog::kCrashFlushMs / 1000.0 + 3.0);
  const std::vector<std::string> lines = FileLines(dir + "/app.log");
  EXPECT_EQ(CountLines(lines), kLines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
      << lines.back();
}

TEST_F(LogCrash, NetworkClientGetsTheLinesAndTheCause) {
  const std::string dir = Dir("netlog");
  const int port = nettest::FreePort();
  const pid_t pid = SpawnScenario(dir, "netlog", true, false, port);
  ASSERT_GT(pid, 0);
  int s = -1;
  for (int i = 0; i < 10000 && s < 0; ++i) {
    s = nettest::Connect(port);
    if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> frames;
  if (s >= 0) {
    nettest::FrameReader reader(s);
    for (std::string text; reader.Next(text, 20000);) frames.push_back(text);
    close(s);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_GE(s, 0) << "the child's network log never listened";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), Kavrel::Corvane::g_strConnect);
  std::vector<std::string> lines;
  for (const std::string& frame : frames) lines.push_back(frame.substr(0, frame.size() - 1));
  EXPECT_EQ(CountLines(lines), kLines);
  EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 11 (SIGSEGV) in thread ", 0), 0u)
      << lines.back();
  // And the file as ever.
  const std::vector<std::string> file = FileLines(dir + "/app.log");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), lines.back());
}

TEST_F(LogCrash, PreviousHandlerRuns) {
  const std::string dir = Dir("chain");
  const ChildResult result = RunScenario(dir, "chain", true);
  ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
  EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
  std::ifstream in(dir + "/previous.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "previous handler ran");
  const std::vector<std::string> lines = FileLines(dir + "/app.log");
  EXPECT_EQ(CountLines(lines), kLines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Body(lines.back()).rfind("[Fatal]:[crash: signal 6 (SIGABRT)", 0), 0u) << lines.back();
}

TEST_F(LogCrash, ProcessThatSurvivesCountsOneCrashFlush) {
  const std::string dir = Dir("survive");
  const ChildResult result = RunScenario(dir, "survive", true);
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.out, "crashFlushes=1\n");
  const std::vector<std::string> lines = FileLines(dir + "/app.log");
  EXPECT_EQ(CountLines(lines), kLines);
}

}  // namespace
