// The file's other forms: JSON lines, and the ISO 8601 line layouts (which the network log
// follows). The setters, and the writer's batch converted while syslog and the journal get the
// lines as they were made.
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "corvane/log.h"
#include "corvane/log/log_fields_internal.h"
#include "corvane/log/log_line_parts_internal.h"
#include "corvane/log/log_outputs_internal.h"
#include "corvane/log/outputs/syslog_format_internal.h"

namespace Kavrel {
namespace Corvane {

using log_internal::LineRef;

namespace {

constexpr int kJsonBit = 1;
constexpr int kLayoutShift = 4;

// A converted batch: the lines' bytes one after another, and views of them.
struct Batch {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::vector<LineRef> refs;

  void Clear() {
    bytes.clear();
    ends.clear();
    refs.clear();
  }
  // The views, once every line is in `bytes` (which no longer moves then).
  void MakeRefs(const LineRef* lines) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      refs.emplace_back(bytes.data() + begin, ends[i] - begin, lines[i].meta);
      refs.back().tid = lines[i].tid;
      begin = ends[i];
    }
  }
};

// The writer thread's scratch, kept between batches.
struct Converted {
  Batch json;
  Batch layout;
  std::vector<log_internal::Field> fields;
  // Only its timestamp is used: RFC 3339 local time with microseconds and the offset.
  syslog_internal::SyslogFormat clock{0, "", "", 0};
  // The UTC date and time of `utcSecond`, "YYYY-MM-DDThh:mm:ss".
  int64_t utcSecond = INT64_MIN;
  char utc[80] = {};
};

// "2027-01-03T23:32:04.123456Z" (`digits` 6) or "...04.123Z" (3), in UTC.
void AppendUtc(Converted& c, std::string& out, int64_t micros, int digits) {
  int64_t second = micros / 1000000;
  int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --second;
  }
  if (second != c.utcSecond) {
    c.utcSecond = second;
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(second);
    if (gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
    std::snprintf(c.utc, sizeof c.utc, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  out.append(c.utc);
  char text[8];
  if (digits == 3) fraction /= 1000;
  std::snprintf(text, sizeof text, ".%0*lld", digits, static_cast<long long>(fraction));
  out.append(text);
  out.push_back('Z');
}

// The line in `layout` (a CLog::LineLayout other than Classic): time, "[Level] " for a level
// line, "[tid N] ", the text (a level line's without its tag), the fields, the line end. A
// raw Write's bytes (no stamp) stay as they are.
void AppendLayoutLine(Converted& c, std::string& out, const LineRef& line, int layout) {
  if (line.meta.textBegin == 0) {
    out.append(line.data, line.size);
    return;
  }
  const log_internal::LineParts parts = log_internal::PartsOf(line);
  switch (static_cast<CLog::LineLayout>(layout)) {
    case CLog::LineLayout::IsoMillis:
      AppendUtc(c, out, line.meta.timeMicros, 3);
      break;
    case CLog::LineLayout::IsoMicrosLocal:
      out.append(c.clock.Timestamp(line.meta.timeMicros));
      break;
    default:
      AppendUtc(c, out, line.meta.timeMicros, 6);
      break;
  }
  out.push_back(' ');
  const int level = line.meta.level;
  const bool bLevel = level >= log_internal::kLowestLevel && level <= log_internal::kHighestLevel;
  if (bLevel) {
    const log_internal::Piece& name = log_internal::kLevels[level].name;
    out.push_back('[');
    out.append(name.data, name.size);
    out.append("] ");
  }
  out.append("[tid ");
  out.append(std::to_string(line.tid));
  out.append("] ");
  out.append(bLevel ? parts.message : parts.text);
  out.append(parts.fields);
  out.push_back('\n');
}

void AppendJsonLine(Converted& c, std::string& out, const LineRef& line) {
  const log_internal::LineParts parts = log_internal::PartsOf(line);
  out.append("{\"time\":\"");
  out.append(c.clock.Timestamp(line.meta.timeMicros));
  out.append("\",\"level\":");
  const int level = line.meta.level;
  if (level >= log_internal::kLowestLevel && level <= log_internal::kHighestLevel) {
    const log_internal::Piece& name = log_internal::kLevels[level].name;
    out.push_back('"');
    out.append(name.data, name.size);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"thread\":");
  if (line.tid > 0) {
    out.append(std::to_string(line.tid));
  } else {
    out.append("null");
  }
  out.append(",\"message\":");
  log_internal::AppendJsonString(out, parts.message);
  if (!parts.fields.empty()) {
    c.fields.clear();
    if (log_internal::ParseFileFields(parts.fields, c.fields)) {
      out.append(",\"fields\":{");
      for (std::size_t i = 0; i < c.fields.size(); ++i) {
        if (i != 0) out.push_back(',');
        log_internal::AppendJsonString(out, c.fields[i].key);
        out.push_back(':');
        log_internal::AppendJsonString(out, c.fields[i].value);
      }
      out.push_back('}');
    }
  }
  out.append("}\n");
}

}  // namespace

void CLog::SetFileFormat(FileFormat emFormat) {
  const int bit = emFormat == FileFormat::JsonLines ? kJsonBit : 0;
  int form = m_nFileFormat.load();
  while (!m_nFileFormat.compare_exchange_weak(form, (form & ~kJsonBit) | bit)) {
  }
}

void CLog::SetLineLayout(LineLayout emLayout) {
  const int layout = static_cast<int>(emLayout);
  if (layout < 0 || layout > static_cast<int>(LineLayout::IsoMicrosLocal)) return;
  int form = m_nFileFormat.load();
  while (!m_nFileFormat.compare_exchange_weak(form, (form & kJsonBit) | layout << kLayoutShift)) {
  }
}

void CLog::WriteBatchConverted(const LineRef* lines, std::size_t count, std::string& run) {
  const bool bDebug = m_bDebug.load();
  const int form = m_nFileFormat.load(std::memory_order_relaxed);
  const bool bJson = (form & kJsonBit) != 0;
  const int layout = form >> kLayoutShift;
  static thread_local Converted t_converted;
  Converted& c = t_converted;
  c.json.Clear();
  c.layout.Clear();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      if (layout != 0) {
        AppendLayoutLine(c, c.layout.bytes, lines[i], layout);
        c.layout.ends.push_back(c.layout.bytes.size());
      }
      if (bJson) {
        AppendJsonLine(c, c.json.bytes, lines[i]);
        c.json.ends.push_back(c.json.bytes.size());
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the lines converted so far go on, the rest are lost for the file (and,
    // in a layout, for the network log).
  }
  c.layout.MakeRefs(lines);
  c.json.MakeRefs(lines);
  // The outputs first, as for the text form. The network log follows the layout; syslog and
  // the journal make their own forms from the lines as they were made.
  log_internal::LineSink* netlog = &m_pOutputs->Get<netlog_internal::NetworkLog>();
  m_pOutputs->ForEach([&](log_internal::LineSink& sink) {
    if (!sink.Enabled()) return;
    try {
      if (&sink == netlog && layout != 0) {
        sink.Submit(c.layout.refs.data(), c.layout.refs.size());
      } else {
        sink.Submit(lines, count);
      }
    } catch (...) {
      // Out of memory for its copy: this output misses the batch, the writer goes on.
    }
  });
  const Batch& file = bJson ? c.json : c.layout;
  WriteToFile(file.refs.data(), file.refs.size(), run, bDebug);
  if (bDebug) {
    for (const LineRef& line : file.refs) std::fwrite(line.data, 1, line.size, stderr);
    std::fflush(stderr);
  }
  // Keep the scratch from growing without bound after one huge batch.
  if (c.json.bytes.capacity() > (8u << 20)) std::string().swap(c.json.bytes);
  if (c.layout.bytes.capacity() > (8u << 20)) std::string().swap(c.layout.bytes);
}

}  // namespace Corvane
}  // namespace Kavrel
