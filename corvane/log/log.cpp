// CLog's configuration, its file operations (through the file, log_file_internal.h), and the
// making of lines: the level operations, Log, WriteLine and Write, each either straight into
// the queue (a plain logger) or along the virtual chain (a subclass).
#include "corvane/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/log/log_backtrace_internal.h"
#include "corvane/log/log_chain_internal.h"
#include "corvane/log/log_crash_internal.h"
#include "corvane/log/log_file_internal.h"
#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_outputs_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/log_stamp_internal.h"

namespace Kavrel {
namespace Corvane {

const std::string g_strStart =
    "---------------------------------Start---------------------------------";
const std::string g_strEnd =
    "----------------------------------End----------------------------------";
const char* const g_szNewLine = "\n";

namespace {
// The end marker as WriteLine ends it. A global of this file, made after g_strEnd and
// destroyed with it, after every static logger a host ends at exit.
const std::string g_strEndLine = g_strEnd + g_szNewLine;
}  // namespace

using log_internal::kLevels;
using log_internal::kNoLevel;
using log_internal::Literal;
using log_internal::Piece;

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
      m_pFile(new log_internal::LogFile({m_oFile, m_szFilePath, m_szFileName, m_nLastDate, m_emType,
                                         m_bOpenFileFirst, m_bIsCoverPrev})),
      m_pQueue(new log_internal::LineQueue(m_oLogListMutex)),
      m_bWriterRunning(false),
      m_pOutputs(
          new log_internal::Outputs({*this, m_emStatus, m_nNetLogListenSocket, m_vLogSocketList})),
      m_nFlushLevel(LOGLEVEL::Fatal + 1),
      m_pBacktrace(new log_internal::Backtrace) {
  m_pQueue->SetNapWaker([](void* self) { static_cast<CLog*>(self)->WakeSleepingWriter(); }, this);
}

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
    StopOutputs();
    log_internal::UnregisterRunning(this);  // a writer ended by a crash flush
  }
  m_bInit = false;
}

bool CLog::IsPlainLogger() const { return typeid(*this) == typeid(CLog); }

bool CLog::PreciseTime() const {
  return m_pOutputs->Get<syslog_internal::SyslogRoute>().Enabled() ||
         m_nFileFormat.load(std::memory_order_relaxed) != 0;
}

// ---- Configuration ----

void CLog::Initialize() { Initialize(std::wstring(L"./log.log"), false, All, ONEFILE, false); }

void CLog::Initialize(std::wstring szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  // A path with no narrow form changes nothing.
  if (!szPathName.empty()) m_pFile->NarrowForm(szPathName);
  m_bInit = true;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
    m_pFile->Reset(bIsCoverPrev);
  }
  SetConfiguration(szPathName, &emType, &emLevel, bDebug);
  Start();
}

void CLog::Initialize(std::string szPathName, bool bDebug, LOGLEVEL emLevel, LOGTYPE emType,
                      bool bIsCoverPrev) {
  log_internal::LogFile::NarrowCall call(*m_pFile, szPathName);
  Initialize(call.Wide(), bDebug, emLevel, emType, bIsCoverPrev);
}

void CLog::SetConfiguration(std::wstring szFileName, LOGTYPE* pType, LOGLEVEL* pLevel,
                            bool bDebug) {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  // First, so that a path with no narrow form changes nothing. A narrow call's bytes decide,
  // even where the locale gave them no wide form.
  const std::string strNarrow = m_pFile->NarrowForm(szFileName);
  if (pType != nullptr) m_pFile->SetType(*pType);
  if (!strNarrow.empty()) {
    if (m_pFile->Dated()) {
      m_pFile->SetDirectory(szFileName, strNarrow);
    } else {
      Close();
      m_pFile->SetFile(szFileName, strNarrow);
    }
  }
  if (pLevel != nullptr) {
    m_emLevel = *pLevel;
    WriteLine(CCorvane::Format("[Info]:[Set Log Level To %d]", static_cast<int>(*pLevel)));
  }
  m_bDebug = bDebug;
}

void CLog::SetConfiguration(std::string szFileName, LOGTYPE* pType, LOGLEVEL* pLevel, bool bDebug) {
  log_internal::LogFile::NarrowCall call(*m_pFile, szFileName);
  SetConfiguration(call.Wide(), pType, pLevel, bDebug);
}

bool CLog::IsInitialize() { return m_bInit; }

void CLog::SetWorkInterval(int nInterval) {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  m_nSleepInterval = nInterval;
}

// ---- The file ----

bool CLog::IsOpen() {
  if (!m_bInit) throw normal_except("No Initialize!");
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  const std::wstring before = m_nMaxFiles.load() > 0 ? m_szFileName : std::wstring();
  if (m_pFile->Refresh(std::time(nullptr))) Close();
  const bool bWasOpen = m_pFile->IsOpen();
  const bool bOpen = OpenFile();
  // After an opening (the first, a new name, a roll, a reopening), so that the new file is
  // among the newest kept; not for every line.
  if (bOpen && m_nMaxFiles.load() > 0 && (!bWasOpen || m_szFileName != before)) {
    m_pFile->RemoveOldFiles(m_nMaxFiles.load());
  }
  return bOpen;
}

void CLog::SetMaxFiles(int nMaxFiles) { m_nMaxFiles.store(nMaxFiles < 0 ? 0 : nMaxFiles); }

void CLog::SetMaxFileSize(uint64_t nBytes) {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  m_pFile->SetMaxSize(nBytes);
}

void CLog::SetCompression(LOGCOMPRESSION emCompression) {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  m_pFile->SetCompression(emCompression == GzipCompression);
}

bool CLog::OpenFile() {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  return m_pFile->Open();
}

void CLog::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  m_pFile->Close();
}

void CLog::Flush() {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  m_pFile->Flush();
}

std::wstring CLog::GetFileName() {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  return m_szFileName;
}

std::string CLog::GetFileNameA() {
  const std::wstring name = GetFileName();
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  return m_pFile->NarrowName(name);
}

std::wstring CLog::GetPath() {
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  return m_szFilePath;
}

std::string CLog::GetPathA() {
  const std::wstring path = GetPath();
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  return m_pFile->NarrowPath(path);
}

CLog::FileStatus CLog::GetFileStatus() {
  FileStatus status;
  if (!m_bInit) {
    status.strError = "No Initialize!";
    return status;
  }
  std::lock_guard<std::recursive_mutex> lock(m_pFile->Mutex());
  if (m_emStatus.load() == Running && !m_pFile->Attempted()) {
    try {
      IsOpen();
    } catch (const normal_except& e) {
      status.strError = e.what();
    }
  }
  status.bOpen = m_pFile->IsOpen();
  status.nError = status.bOpen ? 0 : m_pFile->LastError();
  status.strFileName = m_pFile->NarrowName(m_szFileName);
  if (status.nError != 0) {
    char buffer[256];
    status.strError = strerror_r(status.nError, buffer, sizeof buffer);
  }
  return status;
}

// ---- Making lines ----

inline void CLog::WakeWriter() {
  if (__builtin_expect(m_pQueue->WriterWaiting(), 0)) WakeSleepingWriter();
}

void CLog::WakeSleepingWriter() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_CV.notify_one();
}

__attribute__((always_inline)) inline void CLog::QueueLevelLine(LOGLEVEL emLevel, const char* pText,
                                                                std::size_t nSize) {
  // A plain logger makes the line in its ring. It is never End's marker (End queues that
  // through WriteLine), so it needs no look for the mark.
  // The ring takes the text alone; the writer adds the stamp and the tag.
  log_internal::LineMeta meta;
  meta.timeMicros = log_internal::Now(PreciseTime()).micros;
  meta.level = emLevel;
  if (m_emStatus.load(std::memory_order_acquire) != Exit &&
      m_pQueue->PushLevelText(meta, pText, nSize)) {
    WakeWriter();
    if (__builtin_expect(emLevel >= m_nFlushLevel.load(std::memory_order_relaxed), 0)) {
      // The ring's push does not tell the line's number; every line numbered so far covers it.
      WaitDurable(m_pQueue->Taken() - 1);
    }
    return;
  }
  HandOverLevelLine(emLevel, pText, nSize);
}

__attribute__((noinline)) void CLog::HandOverLevelLine(LOGLEVEL emLevel, const char* pText,
                                                       std::size_t nSize) {
  const Piece& tag = kLevels[emLevel].name;
  QueueTagged(emLevel, tag.data, tag.size, std::string(pText, nSize));  // ended: handed over
}

void CLog::LogAtLevel(LOGLEVEL emLevel, std::string& strMsg) {
  if (m_emLevel.load(std::memory_order_relaxed) > emLevel) {
    if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0))
      RecordLine(emLevel, strMsg);
    return;
  }
  if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0)) ReplayBacktrace(emLevel);
  if (!IsPlainLogger()) {
    const Piece& tag = kLevels[emLevel].name;
    Log(std::move(strMsg), std::string(tag.data, tag.size), 0, false);
    if (emLevel >= m_nFlushLevel.load(std::memory_order_relaxed)) WaitDurable();
    return;
  }
  QueueLevelLine(emLevel, strMsg.data(), strMsg.size());
}

void CLog::LogText(LOGLEVEL emLevel, const char* pText, std::size_t nSize) {
  // The common case alone here, so that its path carries nothing of the others: a plain
  // logger, a line at the level, no flight recorder.
  if (__builtin_expect(IsPlainLogger() && m_emLevel.load(std::memory_order_relaxed) <= emLevel &&
                           !m_bBacktrace.load(std::memory_order_relaxed),
                       1)) {
    QueueLevelLine(emLevel, nSize == 0 ? "" : pText, nSize);
    return;
  }
  LogTextOtherwise(emLevel, pText, nSize);
}

__attribute__((noinline)) void CLog::LogTextOtherwise(LOGLEVEL emLevel, const char* pText,
                                                      std::size_t nSize) {
  if (!IsPlainLogger()) {
    // The override sees the call as it saw it before this form existed, below the level too.
    CallLevel(emLevel, nSize == 0 ? std::string() : std::string(pText, nSize));
    return;
  }
  if (m_emLevel.load(std::memory_order_relaxed) > emLevel) {
    if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0)) {
      std::string strMsg(nSize == 0 ? "" : pText, nSize);
      RecordLine(emLevel, strMsg);
    }
    return;
  }
  if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0)) ReplayBacktrace(emLevel);
  QueueLevelLine(emLevel, nSize == 0 ? "" : pText, nSize);
}

void CLog::CallLevel(LOGLEVEL emLevel, std::string strText) {
  switch (emLevel) {
    case LOGLEVEL::Verbos:
      return Verbos(std::move(strText));
    case LOGLEVEL::Debug:
      return Debug(std::move(strText));
    case LOGLEVEL::Info:
      return Info(std::move(strText));
    case LOGLEVEL::Warn:
      return Warn(std::move(strText));
    case LOGLEVEL::Error:
      return Error(std::move(strText));
    case LOGLEVEL::Assert:
      return Assert(std::move(strText));
    default:
      return Fatal(std::move(strText));
  }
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
  const log_internal::Moment now = log_internal::Now(PreciseTime());
  const log_internal::Stamp& stamp = log_internal::StampOf(now.second);
  const Piece text{strText.data(), strText.size()};
  // "[" tag "]:[" text "]" and the line end.
  const std::size_t size = stamp.length + nTagSize + strText.size() + 6;
  if (nLevel != kNoLevel) {
    // The title is the level's name (that is how the level was found): one piece for it.
    const Piece pieces[] = {
        {stamp.text, stamp.length}, kLevels[nLevel].tagOpen, text, Literal("]\n")};
    Queue(pieces, 4, nLevel, now.micros, stamp.length, size - 1);
    return;
  }
  const Piece pieces[] = {{stamp.text, stamp.length},
                          Literal("["),
                          {szTag, nTagSize},
                          Literal("]:["),
                          text,
                          Literal("]"),
                          Literal("\n")};
  Queue(pieces, 7, nLevel, now.micros, stamp.length, size - 1);
}

void CLog::QueueStamped(int nLevel, const std::string& strText) {
  const log_internal::Moment now = log_internal::Now(PreciseTime());
  const log_internal::Stamp& stamp = log_internal::StampOf(now.second);
  const Piece pieces[] = {
      {stamp.text, stamp.length}, {strText.data(), strText.size()}, Literal("\n")};
  Queue(pieces, 3, nLevel, now.micros, stamp.length, stamp.length + strText.size());
}

void CLog::Queue(const Piece* pieces, std::size_t count, int nLevel, int64_t nTimeMicros,
                 std::size_t nTextBegin, std::size_t nTextEnd) {
  log_internal::LineMeta meta;
  meta.timeMicros = nTimeMicros;
  meta.textBegin = static_cast<uint32_t>(nTextBegin);
  meta.textEnd = static_cast<uint32_t>(nTextEnd);
  meta.level = nLevel;
  meta.last =
      log_internal::TakeLastMark(this, pieces, count, g_strEndLine.data(), g_strEndLine.size());
  for (;;) {
    uint64_t seq = 0;
    if (m_emStatus.load(std::memory_order_acquire) != Exit &&
        m_pQueue->Push(pieces, count, meta, &seq)) {
      log_internal::NoteQueued(m_pQueue.get(), seq);
      WakeWriter();
      return;
    }
    // Ended: the line waits for the next logger that starts. Decided under the hand-over
    // lock, which End and Start hold while they close and reopen the queue.
    auto lock = log_internal::LockHandOver();
    if (m_emStatus.load() != Exit) continue;  // started again meanwhile
    log_internal::HandOver(pieces, count, meta);
    return;
  }
}

void CLog::Log(std::string strErrorText, std::string strTitle, long /*dwCode*/,
               bool bFormatSysMsg) {
  // The error the caller asks about is the one it saw, not one that queuing may cause.
  const int nError = bFormatSysMsg ? errno : 0;
  const int nLevel = log_internal::LevelOfTitle(strTitle);
  const bool bPlain = IsPlainLogger();
  if (bPlain) {
    QueueTagged(nLevel, strTitle.data(), strTitle.size(), strErrorText);
  } else {
    std::string line;
    line.reserve(strTitle.size() + strErrorText.size() + 5);  // "[" "]:[" "]"
    line += '[';
    line += strTitle;
    line += "]:[";
    line += strErrorText;
    line += ']';
    log_internal::LevelForWriteLine level(this, nLevel);
    WriteLine(std::move(line));
  }
  if (nError != 0) {
    char buffer[256];
    const char* message = strerror_r(nError, buffer, sizeof buffer);
    std::string line = CCorvane::Format("[SYS CODE]:[%d];[SYSTEM MESSAGE]:[%s]", nError, message);
    if (bPlain) {
      QueueStamped(nLevel, line);
    } else {
      log_internal::LevelForWriteLine level(this, nLevel);
      WriteLine(std::move(line));
    }
  }
  if (nLevel != kNoLevel && nLevel >= m_nFlushLevel.load(std::memory_order_relaxed)) {
    WaitDurable();
  }
}

void CLog::WriteLine(std::string szLog) {
  const int nLevel = log_internal::TakeLevelForWriteLine(this);
  if (szLog.empty()) return;
  if (IsPlainLogger()) {
    QueueStamped(nLevel, szLog);
    return;
  }
  const log_internal::Moment now = log_internal::Now(PreciseTime());
  const log_internal::Stamp& stamp = log_internal::StampOf(now.second);
  log_internal::LineMeta meta;
  meta.timeMicros = now.micros;
  meta.textBegin = static_cast<uint32_t>(stamp.length);
  meta.textEnd = static_cast<uint32_t>(stamp.length + szLog.size());
  meta.level = nLevel;
  szLog.insert(0, stamp.text, stamp.length);
  szLog += g_szNewLine;
  log_internal::MetaForWrite forWrite(this, szLog.size(), meta);
  Write(std::move(szLog));
}

void CLog::Write(std::string szMessage) {
  const Piece piece{szMessage.data(), szMessage.size()};
  log_internal::LineMeta meta;
  if (log_internal::TakeMetaForWrite(this, szMessage.size(), &meta)) {
    Queue(&piece, 1, meta.level, meta.timeMicros, meta.textBegin, meta.textEnd);
    return;
  }
  Queue(&piece, 1, kNoLevel, log_internal::Now(PreciseTime()).micros, 0, szMessage.size());
}

}  // namespace Corvane
}  // namespace Kavrel
