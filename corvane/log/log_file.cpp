// A logger's file: naming by date, opening, reopening, and retention of its dated files.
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
      m_f.name = CCorvane::Format(L"%s%s.log", m_f.path, CCorvane::toutf(strDate));
      m_strNameA = m_strPathA + strDate + ".log";
      m_f.lastDate = nDate;
      mustClose = true;
    }
  }
  if (!mustClose && newSecond && m_f.stream.is_open()) {
    // A file removed or replaced under the logger (its directory deleted, a rotation tool
    // renaming it) is reopened under its name, so lines go where the name points.
    struct stat st {};
    mustClose = stat(m_strNameA.c_str(), &st) != 0 ||
                static_cast<uint64_t>(st.st_dev) != m_nFileDev ||
                static_cast<uint64_t>(st.st_ino) != m_nFileIno;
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
  m_nLastError = 0;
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

void LogFile::Close() {
  if (m_f.stream.is_open()) m_f.stream.close();
}

void LogFile::Flush() { m_f.stream.flush(); }

void LogFile::Write(const char* data, std::size_t size, bool bFlush) {
  if (!m_f.stream.is_open()) return;
  if (!m_f.stream.good()) m_f.stream.clear();
  m_f.stream.write(data, static_cast<std::streamsize>(size));
  if (bFlush) m_f.stream.flush();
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
  if (nKeep <= 0 || !Dated()) return;
  const std::string dir = m_strPathA.empty() ? std::string("./") : m_strPathA;
  const std::string current = m_strNameA.substr(std::min(m_strPathA.size(), m_strNameA.size()));
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (!IsOwnDatedName(m_f.type, name)) continue;
    // Only regular files: a directory or a link of a dated name is not the logger's.
    struct stat st {};
    if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  for (const std::string& old : NamesBeyondNewest(m_f.type, names, current, nKeep)) {
    const std::string path = dir + old;
    if (unlink(path.c_str()) != 0) {
      const int nError = errno;
      char buffer[256];
      const char* reason = strerror_r(nError, buffer, sizeof buffer);
      diagnostic_internal::Report(DiagnosticKind::LogRetention,
                                  "log retention: cannot remove " + path + ": " + reason + "\n");
    }
  }
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
