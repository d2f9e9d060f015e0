// Internal to the library (not installed): which files a dated logger's retention removes.
// Pure functions over names, so the matching is tested without a file system.
#pragma once

#include <string>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// Whether `strName` (a name without directory) is one that a logger of LOGTYPE `nType` makes:
// "YYYY.log" for YEAR, "YYYY-MM.log" (month 01 to 12) for MONTH, "YYYYMMDD.log" (month 01 to
// 12, day 01 to 31) for DAY. Never true for ONEFILE or another type's names.
bool IsOwnDatedName(int nType, const std::string& strName);

// Of the directory entries `names`, those to remove so that the newest `nKeep` names of
// `nType`'s pattern remain, the current file `strCurrent` always among them (also when its
// date is older than others', after the clock went back). Names of another pattern are never
// returned. Oldest first; empty when `nKeep` is 0 or less.
std::vector<std::string> NamesBeyondNewest(int nType, std::vector<std::string> names,
                                           const std::string& strCurrent, int nKeep);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
