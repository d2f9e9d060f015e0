// Retention of a dated logger's files: when it moves to a new file, its oldest files beyond
// the newest n are removed, and never a file of another name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "corvane/log.h"
#include "corvane/log_retention_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int Number(const std::string& s, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

bool EndsWithLog(const std::string& s, std::size_t stem) {
  return s.size() == stem + 4 && s.compare(stem, 4, ".log") == 0;
}

}  // namespace

bool IsOwnDatedName(int nType, const std::string& strName) {
  switch (nType) {
    case YEAR:
      return EndsWithLog(strName, 4) && Digits(strName, 0, 4);
    case MONTH:
      return EndsWithLog(strName, 7) && Digits(strName, 0, 4) && strName[4] == '-' &&
             Digits(strName, 5, 2) && Number(strName, 5, 2) >= 1 && Number(strName, 5, 2) <= 12;
    case DAY:
      return EndsWithLog(strName, 8) && Digits(strName, 0, 8) && Number(strName, 4, 2) >= 1 &&
             Number(strName, 4, 2) <= 12 && Number(strName, 6, 2) >= 1 &&
             Number(strName, 6, 2) <= 31;
    default:
      return false;
  }
}

std::vector<std::string> NamesBeyondNewest(int nType, std::vector<std::string> names,
                                           const std::string& strCurrent, int nKeep) {
  std::vector<std::string> own;
  if (nKeep <= 0) return own;
  for (std::string& name : names) {
    if (name != strCurrent && IsOwnDatedName(nType, name)) own.push_back(std::move(name));
  }
  // The fixed-width dates sort as their names do.
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  // The current file is kept whatever its date, so the others keep nKeep - 1 places.
  const std::size_t others = static_cast<std::size_t>(nKeep - 1);
  if (own.size() <= others) return {};
  own.resize(own.size() - others);
  return own;
}

}  // namespace log_internal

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

}  // namespace Corvane
}  // namespace Kavrel
