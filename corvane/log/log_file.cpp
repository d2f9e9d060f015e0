// A logger's file: naming by date and part, opening, reopening, rolling at the size cap,
// retention of its own files, and handing finished files to the compressor.
#include "corvane/log/log_file_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "corvane/base/diagnostic_internal.h"
#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/log.h"
#include "corvane/log/log_retention_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// The date part of a dated file's name, by LOGTYPE.
const char* DatePattern(int32_t type) {
  return type == YEAR ? "%Y" : type == MONTH ? "%Y-%m" : "%Y%m%d";
}

// Why the file `name` cannot be opened for appending: `error` when the failed opening left
// one, else what the system says on a second try.
int OpenError(const std::string& name, int error) {
  if (error != 0) return error;
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return EIO;  // it opens now: the stream failed for a reason of its own
  }
  return errno;
}

// "CONTEXT PATH: REASON" as a notice of `kind`.
void ReportPathError(DiagnosticKind kind, const char* szContext, const std::string& path,
                     int nError) {
  char buffer[256];
  const char* reason = strerror_r(nError, buffer, sizeof buffer);
  diagnostic_internal::Report(kind, std::string(szContext) + " " + path + ": " + reason + "\n");
}

// A file retention could not remove (it stays).
void ReportRemoveFailure(const std::string& path, int nError) {
  ReportPathError(DiagnosticKind::LogRetention, "log retention: cannot remove", path, nError);
}

// ONEFILE's file could not be renamed at the size cap (it grows on past the cap).
void ReportRollFailure(const std::string& path, int nError) {
  ReportPathError(DiagnosticKind::LogRolling, "log rolling: cannot rename", path, nError);
}

int64_t Nanoseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The names in directory `dir`, "." and ".." among them.
std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
  closedir(d);
  return names;
}

// lstat of a regular file: false for a link, a directory, anything else or nothing.
bool RegularFile(const std::string& path, struct stat* st) {
  return lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

int32_t DateNumber(const std::tm& local) {
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

LogFile::LogFile(const Fields& fields)
    : m_f(fields),
      m_tLastCheck(-1),
      m_nFileDev(0),
      m_nFileIno(0),
      m_bFailureReported(false),
      m_pBuffer(new char[kBufferSize]) {}

void LogFile::Reset(bool bCoverPrev) {
  m_f.path.clear();
  m_f.name.clear();
  m_strPathA.clear();
  m_strNameA.clear();
  m_f.lastDate = 0;
  m_f.coverPrev = bCoverPrev;
  m_setOpenedNames.clear();
  m_tLastCheck = -1;
  m_nPart = 0;
  m_strDate.clear();
  m_strFinishing.clear();
  m_bScanned = false;
  m_bAttempted = false;
  m_nLastError = 0;
}

bool LogFile::Dated() const { return m_f.type != ONEFILE; }

void LogFile::SetDirectory(const std::wstring& wide, const std::string& narrow) {
  std::wstring path = CCorvane::replace(wide, L"\\", L"/");
  if (path.empty() || path.back() != L'/') path += L'/';
  std::string pathA = narrow;
  std::replace(pathA.begin(), pathA.end(), '\\', '/');
  if (pathA.empty() || pathA.back() != '/') pathA += '/';
  m_f.path = path;
  m_strPathA = pathA;
}

void LogFile::SetFile(const std::wstring& wide, const std::string& narrow) {
  m_f.name = wide;
  m_strNameA = narrow;
}

bool LogFile::Refresh(std::time_t now) {
  bool mustClose = false;
  // The date and the file on disk can only have changed when the second has.
  const bool newSecond = now != m_tLastCheck;
  if (Dated() && (m_f.lastDate == 0 || newSecond)) {
    std::tm local{};
    localtime_r(&now, &local);
    // The whole date, so that a log silent for a month (or a year) still gets its new file.
    const int32_t nDate = DateNumber(local);
    if (m_f.lastDate == 0 || m_f.lastDate != nDate) {
      char date[32];
      const std::size_t n = std::strftime(date, sizeof date, DatePattern(m_f.type), &local);
      const std::string strDate(date, n);
      const std::string old = m_strNameA;
      const bool bOldOpened = !old.empty() && m_setOpenedNames.count(old) != 0;
      // A period written again (the clock went back) is taken back from the compressor first.
      if (strDate != m_strDate) m_compressor.Withdraw(m_strPathA + strDate + ".");
      m_strDate = strDate;
      // The period's newest part goes on, unless it is finished (compressed); overwrite mode
      // starts at the plain name.
      m_nPart = m_f.coverPrev ? 0 : NextPartOnDisk(strDate);
      NamePart();
      m_f.lastDate = nDate;
      mustClose = true;
      if (bOldOpened && old != m_strNameA) m_strFinishing = old;
    }
  }
  if (!mustClose && newSecond && m_f.stream.is_open()) {
    // A file removed or replaced under the logger (its directory deleted, a rotation tool
    // renaming it) is reopened under its name, so lines go where the name points.
    struct stat st {};
    mustClose = stat(m_strNameA.c_str(), &st) != 0 ||
                static_cast<uint64_t>(st.st_dev) != m_nFileDev ||
                static_cast<uint64_t>(st.st_ino) != m_nFileIno;
    if (!mustClose && m_nMaxSize != 0 && static_cast<uint64_t>(st.st_size) < m_nSize) {
      // Smaller on disk than written: the stream's buffer, or the file was truncated under
      // the logger (logrotate's copytruncate). The cap counts what the file really holds.
      m_f.stream.flush();
      if (stat(m_strNameA.c_str(), &st) == 0) m_nSize = static_cast<uint64_t>(st.st_size);
    }
  }
  m_tLastCheck = now;
  return mustClose;
}

bool LogFile::Open() {
  if (m_f.stream.is_open()) return true;
  if (m_strNameA.empty()) throw normal_except("Open log file failed.file name is empty.");
  const std::string& name = m_strNameA;
  m_bAttempted = true;
  if (!m_f.openedBefore) {
    m_f.openedBefore = true;
  } else {
    diagnostic_internal::Report(DiagnosticKind::LogFileReopen,
                                "File no open , try open file. file path is :" + name + "\n");
  }
  CCorvane::CheckFileDirectory(name);
  const bool truncate = m_f.coverPrev && m_setOpenedNames.count(name) == 0;
  m_f.stream.rdbuf()->pubsetbuf(m_pBuffer.get(), static_cast<std::streamsize>(kBufferSize));
  errno = 0;
  m_f.stream.open(name, truncate ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
  if (!m_f.stream.is_open()) {
    const int error = errno;
    // The cause once per failure episode: every retry prints the notice above again, and
    // the cause does not change from one second to the next.
    if (!m_bFailureReported) {
      m_bFailureReported = true;
      m_nLastError = OpenError(name, error);
      char buffer[256];
      const char* message = strerror_r(m_nLastError, buffer, sizeof buffer);
      diagnostic_internal::Report(DiagnosticKind::LogFileOpenFailed,
                                  "Log file cannot be opened: " + name + ": " + message + "\n");
    }
    return false;
  }
  m_bFailureReported = false;
  m_bRollFailed = false;
  m_nLastError = 0;
  m_setOpenedNames.insert(name);
  struct stat st {};
  if (stat(name.c_str(), &st) == 0) {
    m_nFileDev = static_cast<uint64_t>(st.st_dev);
    m_nFileIno = static_cast<uint64_t>(st.st_ino);
    m_nSize = static_cast<uint64_t>(st.st_size);
  } else {
    m_nFileDev = m_nFileIno = 0;
    m_nSize = 0;
  }
  if (m_bGzip && !m_bScanned) ScanFinished();
  return true;
}

void LogFile::Close() {
  if (m_f.stream.is_open()) m_f.stream.close();
  // A file finished by a change of name is whole once closed: now it may be compressed.
  if (!m_strFinishing.empty() && !m_f.stream.is_open()) {
    Finished(m_strFinishing);
    m_strFinishing.clear();
  }
}

void LogFile::Flush() { m_f.stream.flush(); }

void LogFile::Write(const char* data, std::size_t size, bool bFlush) {
  if (!m_f.stream.is_open()) return;
  if (!m_f.stream.good()) m_f.stream.clear();
  m_f.stream.write(data, static_cast<std::streamsize>(size));
  m_nSize += size;
  if (bFlush) m_f.stream.flush();
}

std::string LogFile::Directory() const {
  if (Dated()) return m_strPathA.empty() ? std::string("./") : m_strPathA;
  const std::size_t slash = m_strNameA.rfind('/');
  return slash == std::string::npos ? std::string("./") : m_strNameA.substr(0, slash + 1);
}

std::string LogFile::BaseName() const {
  const std::size_t slash = m_strNameA.rfind('/');
  return slash == std::string::npos ? m_strNameA : m_strNameA.substr(slash + 1);
}

FileRank LogFile::CurrentRank() const {
  FileRank rank;
  if (!Dated()) {
    rank.number = INT64_MAX;  // the file written is newer than every NAME.N
    return rank;
  }
  ParseOwnName(m_f.type, std::string(), BaseName(), &rank, nullptr);
  return rank;
}

void LogFile::NamePart() {
  const std::string part = PartName(m_strDate, m_nPart);
  m_f.name = m_f.path + CCorvane::toutf(part);
  m_strNameA = m_strPathA + part;
}

int64_t LogFile::NextPartOnDisk(const std::string& strDate) const {
  const std::string dir = m_strPathA.empty() ? std::string("./") : m_strPathA;
  int64_t nHighest = -1;
  bool bHighestPlain = false;
  for (const std::string& name : ListDirectory(dir)) {
    FileRank rank;
    bool compressed = false;
    if (name.compare(0, strDate.size() + 1, strDate + ".") != 0 ||
        !ParseOwnName(m_f.type, std::string(), name, &rank, &compressed)) {
      continue;
    }
    struct stat st {};
    if (!RegularFile(dir + name, &st)) continue;
    if (rank.number > nHighest) {
      nHighest = rank.number;
      bHighestPlain = !compressed;
    } else if (rank.number == nHighest && !compressed) {
      bHighestPlain = true;
    }
  }
  if (nHighest < 0) return 0;
  return bHighestPlain ? nHighest : nHighest + 1;
}

bool LogFile::Roll() {
  if (m_f.stream.is_open()) return false;
  if (Dated()) {
    const std::string finished = m_strNameA;
    // The next part whose name is free, plain and compressed: an archive is never replaced.
    struct stat st {};
    do {
      ++m_nPart;
      NamePart();
    } while (!m_f.coverPrev && (lstat(m_strNameA.c_str(), &st) == 0 ||
                                lstat((m_strNameA + kGzipSuffix).c_str(), &st) == 0));
    m_nRolled.fetch_add(1, std::memory_order_relaxed);
    Finished(finished);
    return true;
  }
  // ONEFILE: NAME becomes NAME.N, N one more than the highest number in the directory, never
  // replacing a file that is there (logrotate's, or a compressed one).
  const std::string dir = Directory();
  const std::string base = BaseName();
  int64_t nHighest = 0;
  for (const std::string& name : ListDirectory(dir)) {
    FileRank rank;
    if (ParseOwnName(ONEFILE, base, name, &rank, nullptr) && rank.number > nHighest) {
      nHighest = rank.number;
    }
  }
  for (int64_t n = nHighest + 1; n < nHighest + 1000; ++n) {
    const std::string target = m_strNameA + "." + std::to_string(n);
    struct stat st {};
    if (lstat((target + kGzipSuffix).c_str(), &st) == 0) continue;
    if (renameat2(AT_FDCWD, m_strNameA.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      m_nRolled.fetch_add(1, std::memory_order_relaxed);
      Finished(target);
      return true;
    }
    if (errno == EEXIST) continue;
    break;
  }
  const int nError = errno;
  m_bRollFailed = true;
  ReportRollFailure(m_strNameA, nError);
  return false;
}

void LogFile::Finished(const std::string& strPath) {
  if (m_bGzip) m_compressor.Add(strPath);
}

void LogFile::StopCompressor() {
  m_compressor.Stop();
  m_bScanned = false;  // what it left is found again at the next opening
}

void LogFile::ScanFinished() {
  m_bScanned = true;
  const std::string dir = Directory();
  const std::string base = BaseName();
  const FileRank current = CurrentRank();
  const std::string tempSuffix = std::string(kGzipSuffix) + kTempSuffix;
  std::map<FileRank, std::vector<std::string>> finished;
  for (const std::string& name : ListDirectory(dir)) {
    struct stat st {};
    if (!RegularFile(dir + name, &st)) continue;
    FileRank rank;
    bool compressed = false;
    if (name.size() > tempSuffix.size() &&
        name.compare(name.size() - tempSuffix.size(), tempSuffix.size(), tempSuffix) == 0) {
      // An archive a killed process did not finish: its plain file is still there.
      const std::string archive = name.substr(0, name.size() - std::strlen(kTempSuffix));
      if (ParseOwnName(m_f.type, base, archive, &rank, &compressed)) unlink((dir + name).c_str());
      continue;
    }
    if (!ParseOwnName(m_f.type, base, name, &rank, &compressed) || compressed) continue;
    if (!(rank < current)) continue;  // the file written, or one dated after it
    finished[rank].push_back(dir + name);
  }
  for (const auto& entry : finished) {
    for (const std::string& path : entry.second) m_compressor.Add(path);
  }
}

LogFile::NarrowCall::NarrowCall(LogFile& file, const std::string& strPath) : m_file(file) {
  std::lock_guard<std::recursive_mutex> lock(m_file.m_mutex);
  m_bWasSet = m_file.m_bCallPath;
  m_strOldNarrow.swap(m_file.m_strCallPathA);
  m_szOldWide.swap(m_file.m_szCallPath);
  m_file.m_bCallPath = true;
  m_file.m_strCallPathA = strPath;
  m_file.m_szCallPath = CCorvane::toutf(strPath);
}

LogFile::NarrowCall::~NarrowCall() {
  std::lock_guard<std::recursive_mutex> lock(m_file.m_mutex);
  m_file.m_bCallPath = m_bWasSet;
  m_file.m_strCallPathA.swap(m_strOldNarrow);
  m_file.m_szCallPath.swap(m_szOldWide);
}

std::wstring LogFile::NarrowCall::Wide() {
  std::lock_guard<std::recursive_mutex> lock(m_file.m_mutex);
  return m_file.m_szCallPath;
}

std::string LogFile::NarrowForm(const std::wstring& szPath) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bCallPath && szPath == m_szCallPath) return m_strCallPathA;
  }
  if (szPath.empty()) return std::string();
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

std::string LogFile::NarrowName(const std::wstring& shown) const {
  return shown == m_f.name ? m_strNameA : CCorvane::toansi(shown);
}

std::string LogFile::NarrowPath(const std::wstring& shown) const {
  return shown == m_f.path ? m_strPathA : CCorvane::toansi(shown);
}

void LogFile::RemoveOldFiles(int nKeep) {
  if (nKeep <= 0 || m_strNameA.empty()) return;
  const std::string dir = Directory();
  const std::string base = BaseName();
  std::vector<RetentionEntry> entries;
  for (std::string& name : ListDirectory(dir)) {
    RetentionEntry entry;
    if (!ParseOwnName(m_f.type, base, name, &entry.rank, nullptr)) continue;
    // Only regular files: a directory or a link of a log file's name is not the logger's,
    // and a link is never followed out of the directory.
    struct stat st {};
    if (!RegularFile(dir + name, &st)) continue;
    entry.mtimeNs = Nanoseconds(st.st_mtim);
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  // The file being written counts as modified now, also when it was just reopened and its
  // time on disk is that of its last write before.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t nCurrentMtime = Nanoseconds(now);
  struct stat st {};
  if (stat(m_strNameA.c_str(), &st) == 0) {
    nCurrentMtime = std::max(nCurrentMtime, Nanoseconds(st.st_mtim));
  }
  for (const std::string& old :
       ChooseRemovals(std::move(entries), CurrentRank(), nCurrentMtime, nKeep)) {
    const std::string path = dir + old;
    if (unlink(path.c_str()) != 0) {
      ReportRemoveFailure(path, errno);
    } else {
      m_nRemoved.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
