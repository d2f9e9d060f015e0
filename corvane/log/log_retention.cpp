// Which of a dated logger's files retention removes: its own names only, oldest first.
#include "corvane/log/log_retention_internal.h"

#include <algorithm>

#include "corvane/log.h"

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

}  // namespace Corvane
}  // namespace Kavrel
