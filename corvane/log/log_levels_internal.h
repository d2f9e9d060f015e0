// Internal to the library (not installed): the one table of what each log level means to the
// logger's outputs: its name (the tag of the level operations and the title Log recognises),
// the text in front of a level line's message, and its syslog severity.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// A string literal as a piece, its size taken from the literal.
template <std::size_t N>
constexpr Piece Literal(const char (&text)[N]) {
  return {text, N - 1};
}

struct LevelFacts {
  Piece name;     // "Info": the tag, and the Log title that means this level
  Piece tagOpen;  // "[Info]:[": what a level line has between its stamp and its text
  int severity;   // RFC 5424 severity of a line made at this level
};

// By LOGLEVEL value. `All` is no operation's level; its entry only keeps the table indexable.
constexpr LevelFacts kLevels[] = {
    {Literal("All"), Literal("[All]:["), 5},       {Literal("Verbos"), Literal("[Verbos]:["), 7},
    {Literal("Debug"), Literal("[Debug]:["), 7},   {Literal("Info"), Literal("[Info]:["), 6},
    {Literal("Warn"), Literal("[Warn]:["), 4},     {Literal("Error"), Literal("[Error]:["), 3},
    {Literal("Assert"), Literal("[Assert]:["), 3}, {Literal("Fatal"), Literal("[Fatal]:["), 2},
};
constexpr int kLowestLevel = 1;   // Verbos: the lowest level an operation writes at
constexpr int kHighestLevel = 7;  // Fatal
static_assert(sizeof kLevels / sizeof kLevels[0] == kHighestLevel + 1, "one entry per level");

// Severity of a line no level operation made (kNoLevel, or a title that is no level name):
// notice.
constexpr int kNoLevelSeverity = 5;
// The longest "[Tag]:[" of the table.
constexpr std::size_t kLongestTagOpen = 10;

// The level a Log title names ("Info" and so on), or kNoLevel.
inline int LevelOfTitle(const std::string& strTitle) {
  for (int level = kLowestLevel; level <= kHighestLevel; ++level) {
    const Piece& name = kLevels[level].name;
    if (strTitle.size() == name.size && std::memcmp(strTitle.data(), name.data, name.size) == 0) {
      return level;
    }
  }
  return kNoLevel;
}

// RFC 5424 severity of a line made by a call of `level` (kNoLevel for lines no level
// operation made): Fatal 2, Assert and Error 3, Warn 4, Info 6, Debug and Verbos 7,
// everything else 5 (notice).
inline int SeverityOfLevel(int level) {
  return level >= kLowestLevel && level <= kHighestLevel ? kLevels[level].severity
                                                         : kNoLevelSeverity;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
