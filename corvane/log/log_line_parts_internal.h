// Internal to the library (not installed): the parts of a written line that the outputs with
// a form of their own (the JSON-lines file, the journal) read: the message, and the fields
// after it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

struct LineParts {
  std::string_view text;     // after the stamp, before the fields and the line end
  std::string_view message;  // `text` less a level line's "[Level]:[" and "]"
  std::string_view fields;   // the fields' file form (" key=value ..."), empty when none
};

inline LineParts PartsOf(const LineRef& line) {
  LineParts parts;
  const std::size_t size = line.size;
  const std::size_t lineEnd = size > 0 && line.data[size - 1] == '\n' ? size - 1 : size;
  const std::size_t begin = line.meta.textBegin < lineEnd ? line.meta.textBegin : lineEnd;
  std::size_t end = line.meta.textEnd < lineEnd ? line.meta.textEnd : lineEnd;
  if (end < begin) end = begin;
  if (end < lineEnd) parts.fields = std::string_view(line.data + end, lineEnd - end);
  if (end > begin && line.data[end - 1] == '\r') --end;  // a raw Write's own "\r\n"
  parts.text = std::string_view(line.data + begin, end - begin);
  parts.message = parts.text;
  const int level = line.meta.level;
  if (level >= kLowestLevel && level <= kHighestLevel) {
    const Piece& open = kLevels[level].tagOpen;
    const std::string_view t = parts.text;
    if (t.size() >= open.size + 1 && std::memcmp(t.data(), open.data, open.size) == 0 &&
        t.back() == ']') {
      parts.message = t.substr(open.size, t.size() - open.size - 1);
    }
  }
  return parts;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
