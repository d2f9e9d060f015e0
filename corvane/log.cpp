#include "corvane/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/log_sink_internal.h"
#include "corvane/sync_internal.h"
#include "corvane/threadpool.h"

namespace Kavrel {
namespace Corvane {

const std::string g_strStart =
    "---------------------------------Start---------------------------------";
const std::string g_strEnd =
    "----------------------------------End----------------------------------";
const char* const g_szNewLine = "\n";

// The process-wide queue of complete lines waiting for a writer thread, oldest first; guarded
// by CLog::m_oLogListMutex. A writer takes the whole queue at once by swapping it with its
// own emptied vector, so the queue keeps its capacity and appending does not allocate.
// Created once and never destroyed, so a writer still running while the process exits never
// sees it torn down.
std::vector<std::string>& g_logList = *new std::vector<std::string>();
std::mutex& CLog::m_oLogListMutex = *new std::mutex();

namespace {

// Lines ever appended to g_logList and lines ever taken from it; guarded by
// CLog::m_oLogListMutex. The difference is the queue's length; End waits until the writer
// has finished the line whose number it was given.
uint64_t g_nQueuedSeq = 0;
uint64_t g_nTakenSeq = 0;
constexpr std::size_t kQueueCapacity = 4096;  // lines the queue holds before it grows

// Line buffers recycled from written lines, so that in the steady state making a line
// allocates nothing and no buffer is freed on another thread than the one that made it.
// The writer hands back emptied buffers (g_freeLines, guarded by m_oLogListMutex); a thread
// that logs takes a handful at a time into its own stash while it holds that lock anyway.
std::vector<std::string>& g_freeLines = *new std::vector<std::string>();
constexpr std::size_t kMaxFreeLines = 16384;       // buffers kept in each pool
constexpr std::size_t kMaxRecycledCapacity = 256;  // larger buffers are freed
constexpr std::size_t kStashRefill = 32;           // buffers taken into a stash at once

// This thread's buffers; no lock. Held through a plain pointer, so that a line logged after
// the thread's own thread-local objects are gone (a logger ended by a static destructor at
// exit) finds no stash instead of a destroyed one.
thread_local std::vector<std::string>* t_lineStash = nullptr;
thread_local bool t_lineStashGone = false;
struct LineStashOwner {
  ~LineStashOwner() {
    delete t_lineStash;
    t_lineStash = nullptr;
    t_lineStashGone = true;
  }
};
thread_local LineStashOwner t_lineStashOwner;

// This thread's stash, made on first use; null once the thread's exit has begun.
std::vector<std::string>* LineStash() {
  if (t_lineStash == nullptr && !t_lineStashGone) {
    static_cast<void>(&t_lineStashOwner);  // registers its destructor for this thread
    t_lineStash = new std::vector<std::string>();
  }
  return t_lineStash;
}

// g_nQueuedSeq, readable outside the lock, so that a writer that found the queue empty can
// watch for new lines for a moment before it goes to sleep (a thread that logs in bursts
// then rarely pays for waking it). Only Write stores it (under m_oLogListMutex), and it has
// a cache line of its own, since every line changes it.
alignas(64) std::atomic<uint64_t> g_nLinesQueued{0};
constexpr std::chrono::microseconds kWriterSpin(50);
// A writer that sees only a few lines waits this long for more before it takes them, so
// that it does not take the lock for every line while a thread logs quickly.
constexpr std::size_t kGatherLines = 256;
constexpr std::chrono::microseconds kGatherTime(5);

using sync_internal::SpinFor;

// An empty line buffer, recycled when this thread has one.
std::string TakeLineBuffer() {
  std::vector<std::string>* stash = t_lineStash;
  if (stash == nullptr || stash->empty()) return std::string();
  std::string buffer = std::move(stash->back());
  stash->pop_back();
  return buffer;
}

// The writer's two locks as one lockable, so that its wait on m_CV releases both at once and
// a line queued between its emptiness test and its wait still wakes it.
struct WriterLocks {
  std::mutex& own;
  std::mutex& list;
  void lock() {
    own.lock();
    list.lock();
  }
  void unlock() {
    list.unlock();
    own.unlock();
  }
};

// "[Y/M/D - hh:mm:ss]:" for the current second, formatted once per second per thread.
struct Stamp {
  std::time_t second = -1;
  int length = 0;
  char text[96];
};
thread_local Stamp t_stamp;

const Stamp& CurrentStamp() {
  const std::time_t now = std::time(nullptr);
  if (now != t_stamp.second) {
    std::tm local{};
    localtime_r(&now, &local);
    const int n = std::snprintf(
        t_stamp.text, sizeof t_stamp.text, "[%d/%d/%d - %02d:%02d:%02d]:", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    t_stamp.length = n < 0 ? 0 : n;
    t_stamp.second = now;
  }
  return t_stamp;
}

// Room Log leaves in front of its text for the stamp, so that WriteLine can put the stamp
// and the line end around it without a second allocation.
constexpr std::size_t kStampReserve = 32;

}  // namespace

CLog::CLog()
    : m_emLevel(All),
      m_nLastDate(0),
      m_emType(ONEFILE),
      m_bOpenFileFirst(false),
      m_bIsCoverPrev(false),
      m_bInit(false),
      m_bDebug(true),
      m_nSleepInterval(0),
      m_emStatus(Created),
      m_nNetLogListenSocket(-1),
      m_tLastCheck(-1),
      m_nFileDev(0),
      m_nFileIno(0),
      m_pFileBuffer(new char[kFileBufferSize]),
      m_nWakeFd(-1),
      m_bWriterWaiting(false),
      m_bWriterRunning(false),
      m_bAcceptRunning(false),
      m_nWrittenSeq(0) {}

CLog::~CLog() {
  // An explicit End has already written the end marker; a second one would only wait in
  // the queue and open the next logger's file.
  if (m_emStatus.load() != Exit) End();
  m_bInit = false;
}

void CLog::Initialize() { Initialize(std::wstring(L"./log.log"), false, All, ONEFILE, false); }

void CLog::Initialize(std::wstring szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  m_bInit = true;
  {
    std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
    m_szFilePath.clear();
    m_szFileName.clear();
    m_nLastDate = 0;
    m_bIsCoverPrev = bIsCoverPrev;
    m_setOpenedNames.clear();
    m_tLastCheck = -1;
  }
  SetConfiguration(szPathName, &emType, &emLevel, bDebug);
  Start();
}

void CLog::Initialize(std::string szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  Initialize(CCorvane::toutf(szPathName), bDebug, emLevel, emType, bIsCoverPrev);
}

void CLog::SetConfiguration(std::wstring szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                            bool bDebug) {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  if (pType != nullptr) m_emType = *pType;
  if (!szFileName.empty()) {
    if (m_emType != ONEFILE) {
      std::wstring path = CCorvane::replace(szFileName, L"\\", L"/");
      if (path.back() != L'/') path += L'/';
      m_szFilePath = path;
    } else {
      Close();
      m_szFileName = szFileName;
    }
  }
  if (pLevel != nullptr) {
    m_emLevel = *pLevel;
    WriteLine(CCorvane::Format("[Info]:[Set Log Level To %d]", static_cast<int>(*pLevel)));
  }
  m_bDebug = bDebug;
}

void CLog::SetConfiguration(std::string szFileName, LOGTYPE* pType, LOGLEVEL* pLevel, bool bDebug) {
  SetConfiguration(CCorvane::toutf(szFileName), pType, pLevel, bDebug);
}

bool CLog::IsInitialize() { return m_bInit; }

void CLog::SetWorkInterval(int nInterval) {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  m_nSleepInterval = nInterval;
}

bool CLog::IsOpen() {
  if (!m_bInit) throw normal_except("No Initialize!");
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  const std::time_t now = std::time(nullptr);
  // The date and the file on disk can only have changed when the second has.
  const bool newSecond = now != m_tLastCheck;
  if (m_emType != ONEFILE && (m_nLastDate == 0 || newSecond)) {
    std::tm local{};
    localtime_r(&now, &local);
    if (m_nLastDate == 0 || m_nLastDate != local.tm_mday) {
      const char* pattern = m_emType == YEAR ? "%Y" : m_emType == MONTH ? "%Y-%m" : "%Y%m%d";
      char date[32];
      const std::size_t n = std::strftime(date, sizeof date, pattern, &local);
      m_szFileName =
          CCorvane::Format(L"%s%s.log", m_szFilePath, CCorvane::toutf(std::string(date, n)));
      m_nLastDate = local.tm_mday;
      Close();
    }
  }
  if (newSecond && m_oFile.is_open()) {
    // A file removed or replaced under the logger (its directory deleted, a rotation tool
    // renaming it) is reopened under its name, so lines go where the name points.
    struct stat st {};
    if (stat(CCorvane::toansi(m_szFileName).c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_dev) != m_nFileDev ||
        static_cast<uint64_t>(st.st_ino) != m_nFileIno) {
      Close();
    }
  }
  m_tLastCheck = now;
  return OpenFile();
}

bool CLog::OpenFile() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  if (m_oFile.is_open()) return true;
  if (m_szFileName.empty()) throw normal_except("Open log file failed.file name is empty.");
  const std::string name = CCorvane::toansi(m_szFileName);
  if (!m_bOpenFileFirst) {
    m_bOpenFileFirst = true;
  } else {
    std::string notice = "File no open , try open file. file path is :" + name + "\n";
    std::fputs(notice.c_str(), stdout);
    std::fflush(stdout);
  }
  CCorvane::CheckFileDirectory(name);
  const bool truncate = m_bIsCoverPrev && m_setOpenedNames.count(m_szFileName) == 0;
  // A larger buffer than the default means one write to the system per few hundred lines.
  m_oFile.rdbuf()->pubsetbuf(m_pFileBuffer.get(), static_cast<std::streamsize>(kFileBufferSize));
  m_oFile.open(name, truncate ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
  if (!m_oFile.is_open()) return false;
  m_setOpenedNames.insert(m_szFileName);
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) {
    m_nFileDev = static_cast<uint64_t>(st.st_dev);
    m_nFileIno = static_cast<uint64_t>(st.st_ino);
  } else {
    m_nFileDev = m_nFileIno = 0;
  }
  return true;
}

void CLog::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  if (m_oFile.is_open()) m_oFile.close();
}

void CLog::Flush() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  m_oFile.flush();
}

std::wstring CLog::GetFileName() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  return m_szFileName;
}

std::string CLog::GetFileNameA() { return CCorvane::toansi(GetFileName()); }

std::wstring CLog::GetPath() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  return m_szFilePath;
}

std::string CLog::GetPathA() { return CCorvane::toansi(GetPath()); }

// ---- The pipeline ----

void CLog::Verbos(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Verbos) return;
  Log(std::move(strMsg), "Verbos", 0, false);
}
void CLog::Debug(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Debug) return;
  Log(std::move(strMsg), "Debug", 0, false);
}
void CLog::Info(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Info) return;
  Log(std::move(strMsg), "Info", 0, false);
}
void CLog::Warn(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Warn) return;
  Log(std::move(strMsg), "Warn", 0, false);
}
void CLog::Error(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Error) return;
  Log(std::move(strMsg), "Error", 0, false);
}
void CLog::Assert(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Assert) return;
  Log(std::move(strMsg), "Assert", 0, false);
}
void CLog::Fatal(std::string strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > LOGLEVEL::Fatal) return;
  Log(std::move(strMsg), "Fatal", 0, false);
}

void CLog::Log(std::string strErrorText, std::string strTitle, long /*dwCode*/,
               bool bFormatSysMsg) {
  // The error the caller asks about is the one it saw, not one that queuing may cause.
  const int nError = bFormatSysMsg ? errno : 0;
  std::string line = TakeLineBuffer();
  line.reserve(kStampReserve + strTitle.size() + strErrorText.size() + 6);
  line += '[';
  line += strTitle;
  line += "]:[";
  line += strErrorText;
  line += ']';
  WriteLine(std::move(line));
  if (nError != 0) {
    char buffer[256];
    const char* message = strerror_r(nError, buffer, sizeof buffer);
    WriteLine(CCorvane::Format("[SYS CODE]:[%d];[SYSTEM MESSAGE]:[%s]", nError, message));
  }
}

void CLog::WriteLine(std::string szLog) {
  if (szLog.empty()) return;
  const Stamp& stamp = CurrentStamp();
  szLog.insert(0, stamp.text, static_cast<std::size_t>(stamp.length));
  szLog += g_szNewLine;
  Write(std::move(szLog));
}

void CLog::Write(std::string szMessage) {
  std::lock_guard<std::mutex> lock(m_oLogListMutex);
  if (g_logList.capacity() < kQueueCapacity) g_logList.reserve(kQueueCapacity);
  g_logList.push_back(std::move(szMessage));
  ++g_nQueuedSeq;
  g_nLinesQueued.store(g_nQueuedSeq, std::memory_order_relaxed);
  std::vector<std::string>* stash = g_freeLines.empty() ? nullptr : LineStash();
  if (stash != nullptr && stash->empty()) {
    const std::size_t n = std::min(kStashRefill, g_freeLines.size());
    for (std::size_t i = 0; i < n; ++i) {
      stash->push_back(std::move(g_freeLines.back()));
      g_freeLines.pop_back();
    }
  }
  if (m_bWriterWaiting) m_CV.notify_all();
}

void CLog::Start() {
  RUN_STATUS status = m_emStatus.load();
  do {
    if (status == Running) return;
  } while (!m_emStatus.compare_exchange_weak(status, Running));
  {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    m_bWriterRunning = true;
  }
  try {
    CThreadPool::AddWorkThread(LogSystemWorkLoop, this, 1);
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_oThreadMutex);
    m_bWriterRunning = false;
    m_emStatus = Created;
    throw;
  }
  SetWorkInterval(100);
  WriteLine(g_strStart);
}

void CLog::End() {
  WriteLine(g_strEnd);
  uint64_t nTarget = 0;
  {
    std::lock_guard<std::mutex> lock(m_oLogListMutex);
    nTarget = g_nQueuedSeq;
  }
  {
    // Everything queued up to the end marker is written before the writer is stopped.
    std::unique_lock<std::mutex> lock(m_oThreadMutex);
    m_oThreadCV.wait(lock, [&] { return !m_bWriterRunning || m_nWrittenSeq >= nTarget; });
  }
  m_emStatus = Exit;
  {
    std::lock_guard<std::mutex> lock(m_oLogListMutex);
    m_CV.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(m_oThreadMutex);
    m_oThreadCV.wait(lock, [&] { return !m_bWriterRunning; });
  }
  // Closed after the writer has stopped, so no later line can reopen the file.
  Close();
  CloseNetworkLog();
}

void* CLog::LogSystemWorkLoop(void* param) {
  CLog* self = static_cast<CLog*>(param);
  {
    std::unique_lock<std::mutex> own(self->m_Mutex);
    // The batch being written. It becomes the queue at the next swap, so its capacity is
    // what producers append into without reallocating.
    std::vector<std::string> lines;
    lines.reserve(kQueueCapacity);
    std::vector<std::string> spare;  // written buffers not yet handed back
    std::string frames;              // network frames being sent, kept between batches
    bool spun = false;               // watched the queue since the last batch
    uint64_t nSeen = 0;              // lines taken from the queue when it was last swapped
    while (self->m_emStatus.load() != Exit) {
      uint64_t nTaken = 0;
      const uint64_t nPending = g_nLinesQueued.load(std::memory_order_relaxed) - nSeen;
      if (nPending > 0 && nPending < kGatherLines) {
        SpinFor(
            [self, nSeen] {
              return g_nLinesQueued.load(std::memory_order_relaxed) - nSeen >= kGatherLines ||
                     self->m_emStatus.load(std::memory_order_relaxed) == Exit;
            },
            kGatherTime);
      }
      {
        std::unique_lock<std::mutex> list(m_oLogListMutex);
        if (g_logList.empty()) {
          // End sets Exit before it takes the list lock to signal, so seeing Running here,
          // under that lock, means its signal cannot be missed.
          if (self->m_emStatus.load() == Exit) break;
          if (!spun) {
            nSeen = g_nQueuedSeq;
            list.unlock();
            spun = true;
            SpinFor(
                [self, nSeen] {
                  return g_nLinesQueued.load(std::memory_order_relaxed) != nSeen ||
                         self->m_emStatus.load(std::memory_order_relaxed) == Exit;
                },
                kWriterSpin);
            continue;
          }
          spun = false;
          self->m_bWriterWaiting = true;
          WriterLocks both{self->m_Mutex, m_oLogListMutex};
          self->m_CV.wait(both);  // releases and retakes both locks `own` and `list` hold
          self->m_bWriterWaiting = false;
          continue;
        }
        // Lines queued after End's marker stay queued for the next logger.
        if (self->m_emStatus.load() == Exit) break;
        // Every queued line at once: one lock per batch instead of one per line.
        spun = false;
        lines.swap(g_logList);
        g_nTakenSeq += lines.size();
        nTaken = g_nTakenSeq;
        nSeen = g_nQueuedSeq;
        // Constant work under the lock: the buffers go back as a whole, once the previous
        // ones are used up.
        if (g_freeLines.empty()) g_freeLines.swap(spare);
      }
      self->WriteLines(lines, frames);
      for (std::string& line : lines) {
        if (spare.size() >= kMaxFreeLines) break;
        if (line.capacity() > kMaxRecycledCapacity) continue;
        line.clear();
        spare.push_back(std::move(line));
      }
      lines.clear();
      std::lock_guard<std::mutex> lock(self->m_oThreadMutex);
      self->m_nWrittenSeq = nTaken;
      self->m_oThreadCV.notify_all();
    }
  }
  // The last touch of the logger: End may destroy it as soon as this lock is released.
  std::lock_guard<std::mutex> lock(self->m_oThreadMutex);
  self->m_bWriterRunning = false;
  self->m_oThreadCV.notify_all();
  return nullptr;
}

void CLog::WriteLines(const std::vector<std::string>& lines, std::string& buffer) {
  const bool bDebug = m_bDebug.load();
  {
    std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
    // A failed write (a full disk) leaves the stream failed; the next lines try again.
    if (m_oFile.is_open() && !m_oFile.good()) m_oFile.clear();
    // The file to write to can change only when the second has changed (a new day, the file
    // removed) or when the file is closed, so the check runs once per second of a batch.
    std::time_t checked = -1;
    for (const std::string& line : lines) {
      const std::time_t now = std::time(nullptr);
      if (now != checked || !m_oFile.is_open()) {
        checked = now;
        try {
          IsOpen();
        } catch (...) {
          // Not initialized or no file name: the line is lost for the file only.
        }
      }
      m_oFile.write(line.data(), static_cast<std::streamsize>(line.size()));
      if (bDebug) m_oFile.flush();
    }
  }
  if (m_nNetLogListenSocket.load() != -1) {
    std::vector<log_internal::LineRef> refs;
    refs.reserve(lines.size());
    for (const std::string& line : lines) {
      refs.push_back({line.data(), line.size(), 0, line.size(), log_internal::kNoLevel, 0});
    }
    SendToClients(refs.data(), refs.size(), buffer);
  }
  if (bDebug) {
    for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace Corvane
}  // namespace Kavrel
