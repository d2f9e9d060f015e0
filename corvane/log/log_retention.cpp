// Which of a logger's files are its own (plain, numbered, compressed), and which of them
// retention removes: oldest first by name, never the current file or one newer than it.
#include "corvane/log/log_retention_internal.h"

#include <algorithm>
#include <map>

#include "corvane/log.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int64_t Number(const std::string& s, std::size_t from, std::size_t count) {
  int64_t n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The date part at the start of `s` for a dated type: its length and value, or 0.
std::size_t DatePart(int nType, const std::string& s, int64_t* pDate) {
  switch (nType) {
    case YEAR:
      if (!Digits(s, 0, 4)) return 0;
      *pDate = Number(s, 0, 4) * 10000;
      return 4;
    case MONTH: {
      if (!Digits(s, 0, 4) || s.size() < 7 || s[4] != '-' || !Digits(s, 5, 2)) return 0;
      const int64_t month = Number(s, 5, 2);
      if (month < 1 || month > 12) return 0;
      *pDate = Number(s, 0, 4) * 10000 + month * 100;
      return 7;
    }
    case DAY: {
      if (!Digits(s, 0, 8)) return 0;
      const int64_t month = Number(s, 4, 2);
      const int64_t day = Number(s, 6, 2);
      if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
      *pDate = Number(s, 0, 8);
      return 8;
    }
    default:
      return 0;
  }
}

// A part number "N" filling s[from, to): 1 to 9 digits, no leading zero.
bool PartNumber(const std::string& s, std::size_t from, std::size_t to, int64_t* pNumber) {
  if (to <= from || to - from > 9 || s[from] == '0' || !Digits(s, from, to - from)) return false;
  *pNumber = Number(s, from, to - from);
  return true;
}

}  // namespace

bool ParseOwnName(int nType, const std::string& strBase, const std::string& strName,
                  FileRank* pRank, bool* pCompressed) {
  std::string name = strName;
  const bool compressed = EndsWith(name, kGzipSuffix);
  if (compressed) name.resize(name.size() - std::char_traits<char>::length(kGzipSuffix));
  FileRank rank;
  if (nType == ONEFILE) {
    if (strBase.empty() || name.size() <= strBase.size() + 1 ||
        name.compare(0, strBase.size(), strBase) != 0 || name[strBase.size()] != '.') {
      return false;
    }
    if (!PartNumber(name, strBase.size() + 1, name.size(), &rank.number)) return false;
  } else {
    const std::size_t n = DatePart(nType, name, &rank.date);
    if (n == 0 || !EndsWith(name, ".log") || name.size() < n + 4) return false;
    const std::size_t logAt = name.size() - 4;
    if (logAt != n) {
      // "DATE.N.log"
      if (name[n] != '.' || !PartNumber(name, n + 1, logAt, &rank.number)) return false;
    }
  }
  if (pRank != nullptr) *pRank = rank;
  if (pCompressed != nullptr) *pCompressed = compressed;
  return true;
}

std::string PartName(const std::string& strDate, int64_t nNumber) {
  return nNumber == 0 ? strDate + ".log" : strDate + "." + std::to_string(nNumber) + ".log";
}

bool IsOwnDatedName(int nType, const std::string& strName) {
  FileRank rank;
  bool compressed = false;
  return nType != ONEFILE && ParseOwnName(nType, std::string(), strName, &rank, &compressed) &&
         !compressed && rank.number == 0;
}

std::vector<std::string> ChooseRemovals(std::vector<RetentionEntry> entries,
                                        const FileRank& current, int64_t nCurrentMtimeNs,
                                        int nKeep) {
  std::vector<std::string> removed;
  if (nKeep <= 0) return removed;
  // Rank -> names, newest rank last. A rank that holds a file that cannot be trusted (ranked
  // after the current one, or modified after it) is kept whole and not counted.
  std::map<FileRank, std::vector<std::string>> ranked;
  std::map<FileRank, bool> untrusted;
  for (RetentionEntry& entry : entries) {
    if (entry.rank == current) continue;
    const bool bUntrusted = current < entry.rank || entry.mtimeNs > nCurrentMtimeNs;
    if (bUntrusted) untrusted[entry.rank] = true;
    ranked[entry.rank].push_back(std::move(entry.name));
  }
  std::size_t kept = 1;  // the current file
  for (auto it = ranked.rbegin(); it != ranked.rend(); ++it) {
    if (untrusted.count(it->first) != 0) continue;
    if (kept < static_cast<std::size_t>(nKeep)) {
      ++kept;
      continue;
    }
    std::vector<std::string>& names = it->second;
    std::sort(names.begin(), names.end());
    removed.insert(removed.begin(), names.begin(), names.end());
  }
  return removed;
}

std::vector<std::string> NamesBeyondNewest(int nType, std::vector<std::string> names,
                                           const std::string& strCurrent, int nKeep) {
  FileRank current;
  if (nType == ONEFILE || !ParseOwnName(nType, std::string(), strCurrent, &current, nullptr)) {
    return {};
  }
  std::vector<RetentionEntry> entries;
  for (std::string& name : names) {
    RetentionEntry entry;
    if (!ParseOwnName(nType, std::string(), name, &entry.rank, nullptr)) continue;
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  // Duplicate names (a listing given twice) count once.
  std::sort(entries.begin(), entries.end(),
            [](const RetentionEntry& a, const RetentionEntry& b) { return a.name < b.name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const RetentionEntry& a, const RetentionEntry& b) {
                              return a.name == b.name;
                            }),
                entries.end());
  return ChooseRemovals(std::move(entries), current, 1, nKeep);
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
