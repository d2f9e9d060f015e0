#include "corvane/log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <typeinfo>
#include <utility>

#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/log_crash_internal.h"
#include "corvane/log_queue_internal.h"
#include "corvane/log_retention_internal.h"
#include "corvane/log_sink_internal.h"
#include "corvane/syslog_internal.h"

namespace Kavrel {
namespace Corvane {

const std::string g_strStart =
    "---------------------------------Start---------------------------------";
const std::string g_strEnd =
    "----------------------------------End----------------------------------";
const char* const g_szNewLine = "\n";

using log_internal::kNoLevel;

// The end marker as WriteLine ends it.
const std::string g_strEndLine = g_strEnd + "\n";
using log_internal::Piece;

namespace {

// The tags of the level operations, by level.
constexpr Piece kTags[] = {{"All", 3},  {"Verbos", 6}, {"Debug", 5},  {"Info", 4},
                           {"Warn", 4}, {"Error", 5},  {"Assert", 6}, {"Fatal", 5}};

// "[Tag]:[" of each level, the part of a level line in front of its text.
constexpr Piece kTagOpen[] = {{"[All]:[", 7},     {"[Verbos]:[", 10}, {"[Debug]:[", 9},
                              {"[Info]:[", 8},    {"[Warn]:[", 8},    {"[Error]:[", 9},
                              {"[Assert]:[", 10}, {"[Fatal]:[", 9}};

// The level a Log title names ("Info" and so on), or kNoLevel.
int LevelOfTitle(const std::string& strTitle) {
  for (int level = LOGLEVEL::Verbos; level <= LOGLEVEL::Fatal; ++level) {
    if (strTitle.size() == kTags[level].size &&
        std::memcmp(strTitle.data(), kTags[level].data, kTags[level].size) == 0) {
      return level;
    }
  }
  return kNoLevel;
}

// The second the stamp shows (time(), which a host may replace), and the same moment in
// microseconds for the outputs beside the file.
struct Moment {
  std::time_t second;
  int64_t micros;
};

// Only syslog forwarding shows the fraction of the second, and the precise clock costs as
// much as the rest of queuing a line, so without it a line's time is its whole second.
Moment Now(bool bPrecise) {
  const std::time_t second = std::time(nullptr);
  if (!bPrecise) return {second, static_cast<int64_t>(second) * 1000000};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t micros = ts.tv_sec == second
                             ? static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000
                             : static_cast<int64_t>(second) * 1000000;
  return {second, micros};
}

// "[Y/M/D - hh:mm:ss]:" for a second, formatted once per second per thread, followed by
// "[Tag]:[" of the level this thread logged at last.
struct Stamp {
  std::time_t second = -1;
  std::size_t length = 0;  // of the stamp
  int level = kNoLevel;    // whose tag follows the stamp, if any
  std::size_t prefixLength = 0;
  // Room for the longest stamp and tag, and readable for LineQueue::kPrefixRead bytes.
  char text[96] = {};  // initialized, so the thread-local needs no guard
};
static_assert(sizeof(Stamp::text) >= log_internal::LineQueue::kPrefixRead, "prefix reads");
thread_local Stamp t_stamp CORVANE_LINE_TLS;

// Formats this thread's stamp for `second`; the tag that followed the old one is dropped.
__attribute__((noinline)) void FormatStamp(std::time_t second) {
  std::tm local{};
  localtime_r(&second, &local);
  const int n = std::snprintf(
      t_stamp.text, sizeof t_stamp.text - 16, "[%d/%d/%d - %02d:%02d:%02d]:", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  t_stamp.length = n < 0 ? 0 : std::min<std::size_t>(n, sizeof t_stamp.text - 17);
  t_stamp.second = second;
  t_stamp.level = kNoLevel;
}

inline const Stamp& StampOf(std::time_t second) {
  if (__builtin_expect(second != t_stamp.second, 0)) FormatStamp(second);
  return t_stamp;
}

// The stamp followed by the level's "[Tag]:[".
const Stamp& PrefixOf(std::time_t second, int level) {
  StampOf(second);
  if (t_stamp.level != level) {
    std::memcpy(t_stamp.text + t_stamp.length, kTagOpen[level].data, kTagOpen[level].size);
    t_stamp.prefixLength = t_stamp.length + kTagOpen[level].size;
    t_stamp.level = level;
  }
  return t_stamp;
}

// What a call on the virtual chain tells the next one about the line it passes on: Log the
// level to its WriteLine, WriteLine the level, time and text bounds to its Write. Each is
// taken by the first call that matches (same logger; for Write, same size) and cleared when
// the passing call returns, so an overriding operation that queues other lines gives them
// no borrowed level.
struct ChainContext {
  const CLog* levelFor = nullptr;
  int level = kNoLevel;
  const CLog* metaFor = nullptr;
  std::size_t metaSize = 0;
  log_internal::LineMeta meta{};
};
thread_local ChainContext t_chain CORVANE_LINE_TLS;

struct LevelForWriteLine {
  LevelForWriteLine(const CLog* log, int level) {
    t_chain.levelFor = log;
    t_chain.level = level;
  }
  ~LevelForWriteLine() { t_chain.levelFor = nullptr; }
};

struct MetaForWrite {
  MetaForWrite(const CLog* log, std::size_t size, const log_internal::LineMeta& meta) {
    t_chain.metaFor = log;
    t_chain.metaSize = size;
    t_chain.meta = meta;
  }
  ~MetaForWrite() { t_chain.metaFor = nullptr; }
};

// The date a dated file name is computed for, as yyyymmdd.
int32_t DateNumber(const std::tm& local) {
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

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
      m_bCallPath(false),
      m_tLastCheck(-1),
      m_nFileDev(0),
      m_nFileIno(0),
      m_pFileBuffer(new char[kFileBufferSize]),
      m_pQueue(new log_internal::LineQueue(m_oLogListMutex)),
      m_bWriterRunning(false),
      m_pSyslog(new syslog_internal::SyslogRoute()),
      m_nFlushLevel(LOGLEVEL::Fatal + 1) {}

CLog::~CLog() {
  bool bRunning = false;
  {
    std::lock_guard<std::mutex> lock(m_oRunMutex);
    bRunning = m_emStatus.load() == Running;
  }
  if (bRunning) {
    End();
  } else {
    // Never started, or ended already: no end marker (a second one would only open the next
    // logger's file), and whatever is still queued goes to the next logger that starts.
    std::lock_guard<std::mutex> lock(m_oRunMutex);
    Close();
    HandOverQueued();
    CloseNetworkLog();
    log_internal::UnregisterRunning(this);  // a writer ended by a crash flush
  }
  m_bInit = false;
}

void CLog::Initialize() { Initialize(std::wstring(L"./log.log"), false, All, ONEFILE, false); }

void CLog::Initialize(std::wstring szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  if (!szPathName.empty()) NarrowPath(szPathName);  // a path with no narrow form changes nothing
  m_bInit = true;
  {
    std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
    m_szFilePath.clear();
    m_szFileName.clear();
    m_strFilePathA.clear();
    m_strFileNameA.clear();
    m_nLastDate = 0;
    m_bIsCoverPrev = bIsCoverPrev;
    m_setOpenedNames.clear();
    m_tLastCheck = -1;
  }
  SetConfiguration(szPathName, &emType, &emLevel, bDebug);
  Start();
}

namespace {

// Makes the narrow path of a narrow call known to the wide call it makes, for the call's
// duration.
class NarrowCallPath {
 public:
  NarrowCallPath(std::recursive_mutex& mutex, bool& bSet, std::string& strNarrow,
                 std::wstring& szWide, const std::string& strPath)
      : m_mutex(mutex), m_bSet(bSet), m_strNarrow(strNarrow), m_szWide(szWide) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bWasSet = m_bSet;
    m_strOldNarrow.swap(m_strNarrow);
    m_szOldWide.swap(m_szWide);
    m_bSet = true;
    m_strNarrow = strPath;
    m_szWide = CCorvane::toutf(strPath);
  }
  ~NarrowCallPath() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bSet = m_bWasSet;
    m_strNarrow.swap(m_strOldNarrow);
    m_szWide.swap(m_szOldWide);
  }
  std::wstring Wide() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_szWide;
  }

 private:
  std::recursive_mutex& m_mutex;
  bool& m_bSet;
  std::string& m_strNarrow;
  std::wstring& m_szWide;
  bool m_bWasSet = false;
  std::string m_strOldNarrow;
  std::wstring m_szOldWide;
};

}  // namespace

void CLog::Initialize(std::string szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  NarrowCallPath call(m_oFileMutex, m_bCallPath, m_strCallPathA, m_szCallPath, szPathName);
  Initialize(call.Wide(), bDebug, emLevel, emType, bIsCoverPrev);
}

std::string CLog::NarrowPath(const std::wstring& szPath) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
    if (m_bCallPath && szPath == m_szCallPath) return m_strCallPathA;
  }
  const wchar_t* src = szPath.c_str();
  std::mbstate_t state{};
  const std::size_t need = std::wcsrtombs(nullptr, &src, 0, &state);
  if (need == static_cast<std::size_t>(-1)) {
    throw normal_except("Log path cannot be expressed in the current locale.");
  }
  std::string narrow(need, '\0');
  src = szPath.c_str();
  state = std::mbstate_t{};
  std::wcsrtombs(narrow.data(), &src, need, &state);
  return narrow;
}

void CLog::SetConfiguration(std::wstring szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                            bool bDebug) {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  // A narrow call's bytes decide, even where the locale gave them no wide form. First, so
  // that a path with no narrow form changes nothing.
  const bool bCallPath = m_bCallPath && szFileName == m_szCallPath;
  const std::string strNarrow = bCallPath            ? m_strCallPathA
                                : szFileName.empty() ? std::string()
                                                     : NarrowPath(szFileName);
  if (pType != nullptr) m_emType = *pType;
  if (!strNarrow.empty()) {
    if (m_emType != ONEFILE) {
      std::wstring path = CCorvane::replace(szFileName, L"\\", L"/");
      if (path.empty() || path.back() != L'/') path += L'/';
      std::string pathA = strNarrow;
      std::replace(pathA.begin(), pathA.end(), '\\', '/');
      if (pathA.back() != '/') pathA += '/';
      m_szFilePath = path;
      m_strFilePathA = pathA;
    } else {
      Close();
      m_szFileName = szFileName;
      m_strFileNameA = strNarrow;
    }
  }
  if (pLevel != nullptr) {
    m_emLevel = *pLevel;
    WriteLine(CCorvane::Format("[Info]:[Set Log Level To %d]", static_cast<int>(*pLevel)));
  }
  m_bDebug = bDebug;
}

void CLog::SetConfiguration(std::string szFileName, LOGTYPE* pType, LOGLEVEL* pLevel, bool bDebug) {
  NarrowCallPath call(m_oFileMutex, m_bCallPath, m_strCallPathA, m_szCallPath, szFileName);
  SetConfiguration(call.Wide(), pType, pLevel, bDebug);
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
  bool bNewName = false;
  if (m_emType != ONEFILE && (m_nLastDate == 0 || newSecond)) {
    std::tm local{};
    localtime_r(&now, &local);
    // The whole date, so that a log silent for a month (or a year) still gets its new file.
    const int32_t nDate = DateNumber(local);
    if (m_nLastDate == 0 || m_nLastDate != nDate) {
      const char* pattern = m_emType == YEAR ? "%Y" : m_emType == MONTH ? "%Y-%m" : "%Y%m%d";
      char date[32];
      const std::size_t n = std::strftime(date, sizeof date, pattern, &local);
      const std::string strDate(date, n);
      m_szFileName = CCorvane::Format(L"%s%s.log", m_szFilePath, CCorvane::toutf(strDate));
      m_strFileNameA = m_strFilePathA + strDate + ".log";
      m_nLastDate = nDate;
      Close();
      bNewName = true;
    }
  }
  if (newSecond && m_oFile.is_open()) {
    // A file removed or replaced under the logger (its directory deleted, a rotation tool
    // renaming it) is reopened under its name, so lines go where the name points.
    struct stat st {};
    if (stat(m_strFileNameA.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != m_nFileDev ||
        static_cast<uint64_t>(st.st_ino) != m_nFileIno) {
      Close();
    }
  }
  m_tLastCheck = now;
  const bool bOpen = OpenFile();
  // After the open, so that the new file is among the newest kept.
  if (bNewName && bOpen && m_nMaxFiles.load() > 0) ApplyRetention();
  return bOpen;
}

void CLog::SetMaxFiles(int nMaxFiles) { m_nMaxFiles.store(nMaxFiles < 0 ? 0 : nMaxFiles); }

void CLog::ApplyRetention() {
  const int nKeep = m_nMaxFiles.load();
  if (nKeep <= 0 || m_emType == ONEFILE) return;
  const std::string dir = m_strFilePathA.empty() ? std::string("./") : m_strFilePathA;
  const std::string current = m_strFileNameA.substr(m_strFilePathA.size());
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (!log_internal::IsOwnDatedName(m_emType, name)) continue;
    // Only regular files: a directory or a link of a dated name is not the logger's.
    struct stat st {};
    if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  for (const std::string& name : log_internal::NamesBeyondNewest(m_emType, names, current, nKeep)) {
    const std::string path = dir + name;
    if (unlink(path.c_str()) != 0) {
      const int nError = errno;
      char buffer[256];
      const char* reason = strerror_r(nError, buffer, sizeof buffer);
      std::fprintf(stderr, "log retention: cannot remove %s: %s\n", path.c_str(), reason);
      std::fflush(stderr);
    }
  }
}

bool CLog::OpenFile() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  if (m_oFile.is_open()) return true;
  if (m_strFileNameA.empty()) throw normal_except("Open log file failed.file name is empty.");
  const std::string& name = m_strFileNameA;
  if (!m_bOpenFileFirst) {
    m_bOpenFileFirst = true;
  } else {
    std::string notice = "File no open , try open file. file path is :" + name + "\n";
    std::fputs(notice.c_str(), stdout);
    std::fflush(stdout);
  }
  CCorvane::CheckFileDirectory(name);
  const bool truncate = m_bIsCoverPrev && m_setOpenedNames.count(name) == 0;
  // A larger buffer than the default means one write to the system per few hundred lines.
  m_oFile.rdbuf()->pubsetbuf(m_pFileBuffer.get(), static_cast<std::streamsize>(kFileBufferSize));
  m_oFile.open(name, truncate ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
  if (!m_oFile.is_open()) return false;
  m_setOpenedNames.insert(name);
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

std::string CLog::GetFileNameA() {
  const std::wstring name = GetFileName();
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  // The bytes the file system got, unless an override returned another name.
  return name == m_szFileName ? m_strFileNameA : CCorvane::toansi(name);
}

std::wstring CLog::GetPath() {
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  return m_szFilePath;
}

std::string CLog::GetPathA() {
  const std::wstring path = GetPath();
  std::lock_guard<std::recursive_mutex> lock(m_oFileMutex);
  return path == m_szFilePath ? m_strFilePathA : CCorvane::toansi(path);
}

// ---- Making lines ----

inline void CLog::WakeWriter() {
  if (__builtin_expect(m_pQueue->WriterWaiting(), 0)) WakeSleepingWriter();
}

void CLog::WakeSleepingWriter() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_CV.notify_one();
}

void CLog::LogAtLevel(LOGLEVEL emLevel, std::string& strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > emLevel) return;
  const Piece& tag = kTags[emLevel];
  // A subclass sees every call of the chain.
  if (typeid(*this) != typeid(CLog)) {
    Log(std::move(strMsg), std::string(tag.data, tag.size), 0, false);
    if (emLevel >= m_nFlushLevel.load(std::memory_order_relaxed)) WaitDurable();
    return;
  }
  // A plain logger makes the line in its ring. It is never End's marker (End queues that
  // through WriteLine), so it needs no look for the mark.
  const Moment now = Now(m_pSyslog->Enabled());
  const Stamp& prefix = PrefixOf(now.second, emLevel);
  const std::size_t size = prefix.prefixLength + strMsg.size() + 2;
  const log_internal::LineMeta meta{emLevel, now.micros, static_cast<uint32_t>(prefix.length),
                                    static_cast<uint32_t>(size - 1), false};
  if (m_emStatus.load(std::memory_order_acquire) != Exit &&
      m_pQueue->PushBracketed(prefix.text, prefix.prefixLength, strMsg.data(), strMsg.size(),
                              meta)) {
    WakeWriter();
    if (__builtin_expect(emLevel >= m_nFlushLevel.load(std::memory_order_relaxed), 0)) {
      WaitDurable();
    }
    return;
  }
  QueueTagged(emLevel, tag.data, tag.size, strMsg);  // ended: that hands the line over
}

void CLog::Verbos(std::string strMsg) { LogAtLevel(LOGLEVEL::Verbos, strMsg); }
void CLog::Debug(std::string strMsg) { LogAtLevel(LOGLEVEL::Debug, strMsg); }
void CLog::Info(std::string strMsg) { LogAtLevel(LOGLEVEL::Info, strMsg); }
void CLog::Warn(std::string strMsg) { LogAtLevel(LOGLEVEL::Warn, strMsg); }
void CLog::Error(std::string strMsg) { LogAtLevel(LOGLEVEL::Error, strMsg); }
void CLog::Assert(std::string strMsg) { LogAtLevel(LOGLEVEL::Assert, strMsg); }
void CLog::Fatal(std::string strMsg) { LogAtLevel(LOGLEVEL::Fatal, strMsg); }

void CLog::QueueTagged(int nLevel, const char* szTag, std::size_t nTagSize,
                       const std::string& strText) {
  const Moment now = Now(m_pSyslog->Enabled());
  const Stamp& stamp = StampOf(now.second);
  const std::size_t size = stamp.length + nTagSize + strText.size() + 6;
  if (nLevel != kNoLevel) {
    // The title is the level's name (that is how the level was found): one piece for it.
    const Piece pieces[] = {
        {stamp.text, stamp.length}, kTagOpen[nLevel], {strText.data(), strText.size()}, {"]\n", 2}};
    Queue(pieces, 4, nLevel, now.micros, stamp.length, size - 1);
    return;
  }
  const Piece pieces[] = {{stamp.text, stamp.length},       {"[", 1}, {szTag, nTagSize}, {"]:[", 3},
                          {strText.data(), strText.size()}, {"]", 1}, {"\n", 1}};
  Queue(pieces, 7, nLevel, now.micros, stamp.length, size - 1);
}

void CLog::QueueStamped(int nLevel, const std::string& strText) {
  const Moment now = Now(m_pSyslog->Enabled());
  const Stamp& stamp = StampOf(now.second);
  const Piece pieces[] = {{stamp.text, stamp.length}, {strText.data(), strText.size()}, {"\n", 1}};
  Queue(pieces, 3, nLevel, now.micros, stamp.length, stamp.length + strText.size());
}

void CLog::Queue(const Piece* pieces, std::size_t count, int nLevel, int64_t nTimeMicros,
                 std::size_t nTextBegin, std::size_t nTextEnd) {
  const log_internal::LineMeta meta{nLevel, nTimeMicros, static_cast<uint32_t>(nTextBegin),
                                    static_cast<uint32_t>(nTextEnd),
                                    log_internal::TakeLastMark(this, pieces, count, g_strEndLine)};
  for (;;) {
    if (m_emStatus.load(std::memory_order_acquire) != Exit && m_pQueue->Push(pieces, count, meta)) {
      WakeWriter();
      return;
    }
    // Ended: the line waits for the next logger that starts. Decided under the hand-over
    // lock, which End and Start hold while they close and reopen the queue.
    auto lock = log_internal::LockHandOver();
    if (m_emStatus.load() != Exit) continue;  // started again meanwhile
    log_internal::OwnedLine line{0, std::string(), meta};
    for (std::size_t i = 0; i < count; ++i) line.bytes.append(pieces[i].data, pieces[i].size);
    log_internal::HandOverList().push_back(std::move(line));
    return;
  }
}

void CLog::Log(std::string strErrorText, std::string strTitle, long /*dwCode*/,
               bool bFormatSysMsg) {
  // The error the caller asks about is the one it saw, not one that queuing may cause.
  const int nError = bFormatSysMsg ? errno : 0;
  const int nLevel = LevelOfTitle(strTitle);
  const bool bPlain = typeid(*this) == typeid(CLog);
  if (bPlain) {
    QueueTagged(nLevel, strTitle.data(), strTitle.size(), strErrorText);
  } else {
    std::string line;
    line.reserve(strTitle.size() + strErrorText.size() + 5);
    line += '[';
    line += strTitle;
    line += "]:[";
    line += strErrorText;
    line += ']';
    LevelForWriteLine level(this, nLevel);
    WriteLine(std::move(line));
  }
  if (nError != 0) {
    char buffer[256];
    const char* message = strerror_r(nError, buffer, sizeof buffer);
    std::string line = CCorvane::Format("[SYS CODE]:[%d];[SYSTEM MESSAGE]:[%s]", nError, message);
    if (bPlain) {
      QueueStamped(nLevel, line);
    } else {
      LevelForWriteLine level(this, nLevel);
      WriteLine(std::move(line));
    }
  }
  if (nLevel != kNoLevel && nLevel >= m_nFlushLevel.load(std::memory_order_relaxed)) {
    WaitDurable();
  }
}

void CLog::WriteLine(std::string szLog) {
  int nLevel = kNoLevel;
  if (t_chain.levelFor == this) {
    nLevel = t_chain.level;
    t_chain.levelFor = nullptr;
  }
  if (szLog.empty()) return;
  if (typeid(*this) == typeid(CLog)) {
    QueueStamped(nLevel, szLog);
    return;
  }
  const Moment now = Now(m_pSyslog->Enabled());
  const Stamp& stamp = StampOf(now.second);
  const std::size_t nTextEnd = stamp.length + szLog.size();
  szLog.insert(0, stamp.text, stamp.length);
  szLog += g_szNewLine;
  MetaForWrite meta(this, szLog.size(),
                    {nLevel, now.micros, static_cast<uint32_t>(stamp.length),
                     static_cast<uint32_t>(nTextEnd), false});
  Write(std::move(szLog));
}

void CLog::Write(std::string szMessage) {
  const Piece piece{szMessage.data(), szMessage.size()};
  if (t_chain.metaFor == this && t_chain.metaSize == szMessage.size()) {
    t_chain.metaFor = nullptr;
    const log_internal::LineMeta& meta = t_chain.meta;
    Queue(&piece, 1, meta.level, meta.timeMicros, meta.textBegin, meta.textEnd);
    return;
  }
  Queue(&piece, 1, kNoLevel, Now(m_pSyslog->Enabled()).micros, 0, szMessage.size());
}

int CLog::EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName) {
  return EnableSyslog(strHost, nPort, strAppName, syslog_internal::kFacilityUser, false);
}

int CLog::EnableSyslog(const std::string& strHost, int nPort, const std::string& strAppName,
                       int nFacility, bool bUdp) {
  if (strHost.empty() || nPort < 1 || nPort > 65535 || nFacility < 0 || nFacility > 23) {
    return -1;
  }
  syslog_internal::SyslogOptions options;
  options.strHost = strHost;
  options.nPort = nPort;
  options.strAppName = strAppName;
  options.nFacility = nFacility;
  options.bUdp = bUdp;
  return m_pSyslog->Enable(std::move(options));
}

}  // namespace Corvane
}  // namespace Kavrel
