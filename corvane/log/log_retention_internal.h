// Internal to the library (not installed): the names of a logger's own files (plain,
// numbered by the size cap, compressed) and which of them retention removes. Pure functions
// over names and times, so the matching and the ranking are tested without a file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// A file's place in the order the logger made its files: the period's date from the name
// (yyyymmdd, yyyymm00 or yyyy0000; 0 for ONEFILE), then the part number (0 for the plain
// date name, N for "DATE.N.log" or ONEFILE's "NAME.N").
struct FileRank {
  int64_t date = 0;
  int64_t number = 0;
  bool operator<(const FileRank& o) const {
    return date != o.date ? date < o.date : number < o.number;
  }
  bool operator==(const FileRank& o) const { return date == o.date && number == o.number; }
};

// The suffix a compressed file has after the plain name.
constexpr const char* kGzipSuffix = ".gz";
// The suffix of an archive being written (a temporary name, renamed once it is complete).
constexpr const char* kTempSuffix = ".tmp";

// Whether `strName` (a name without directory) is one a logger of LOGTYPE `nType` makes, and
// its rank. Dated types: DATE ".log" or DATE "." N ".log" (N 1 to 999999999, no leading zero),
// DATE being "YYYY" (YEAR), "YYYY-MM" (MONTH, month 01 to 12) or "YYYYMMDD" (DAY, month 01 to
// 12, day 01 to 31). ONEFILE: `strBase` "." N, where `strBase` is the name of the file the
// logger writes (no directory). Either may end in ".gz" (`*pCompressed` then true). Another
// type's names, a temporary archive, and `strBase` itself are not matched.
bool ParseOwnName(int nType, const std::string& strBase, const std::string& strName,
                  FileRank* pRank, bool* pCompressed);

// The name of part `nNumber` of a dated period: "DATE.log" for 0, else "DATE.N.log".
std::string PartName(const std::string& strDate, int64_t nNumber);

// Whether `strName` is a plain date name of `nType` ("YYYYMMDD.log" for DAY, and so on): not
// numbered, not compressed.
bool IsOwnDatedName(int nType, const std::string& strName);

// One of the logger's own files found in its directory.
struct RetentionEntry {
  std::string name;
  FileRank rank;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
};

// The names to remove so that `nKeep` of the logger's files remain, the file being written
// (rank `current`, modified at `nCurrentMtimeNs`, which for a file about to be written is at
// least the present moment) counted as one and never removed. Files are
// ranked by the date and part number in their names, which is the order the logger made them;
// a plain file and its archive of the same rank count once and go together. Two kinds of file
// are neither removed nor counted, because their names cannot be trusted against the clock: a
// name ranked after the current file (dated in the future: the clock was set back), and a file
// modified after the current one. Oldest first; empty when `nKeep` is 0 or less.
std::vector<std::string> ChooseRemovals(std::vector<RetentionEntry> entries,
                                        const FileRank& current, int64_t nCurrentMtimeNs,
                                        int nKeep);

// ChooseRemovals over bare names of `nType`'s dated pattern, the current one `strCurrent`,
// all modified before it.
std::vector<std::string> NamesBeyondNewest(int nType, std::vector<std::string> names,
                                           const std::string& strCurrent, int nKeep);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
