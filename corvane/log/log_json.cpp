// The JSON-lines form of the log file: the setter, and the writer's batch converted to one
// JSON object per line while the outputs beside the file get the lines as they are.
#include <cstdio>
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

// The writer thread's scratch for a converted batch, kept between batches.
struct Converted {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::vector<LineRef> refs;
  std::vector<log_internal::Field> fields;
  // Only its timestamp is used: RFC 3339 local time with microseconds and the offset.
  syslog_internal::SyslogFormat clock{0, "", "", 0};
};

void AppendJsonLine(Converted& c, const LineRef& line) {
  std::string& out = c.bytes;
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
  m_nFileFormat.store(emFormat == FileFormat::JsonLines ? 1 : 0);
}

void CLog::WriteBatchConverted(const LineRef* lines, std::size_t count, std::string& run) {
  const bool bDebug = m_bDebug.load();
  // The outputs first, as for the text form: they keep their own forms of the lines.
  m_pOutputs->ForEach([&](log_internal::LineSink& sink) {
    if (!sink.Enabled()) return;
    try {
      sink.Submit(lines, count);
    } catch (...) {
      // Out of memory for its copy: this output misses the batch, the writer goes on.
    }
  });
  static thread_local Converted t_converted;
  Converted& c = t_converted;
  c.bytes.clear();
  c.ends.clear();
  c.refs.clear();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      AppendJsonLine(c, lines[i]);
      c.ends.push_back(c.bytes.size());
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the lines converted so far are written, the rest are lost for the file.
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i < c.ends.size(); ++i) {
    c.refs.emplace_back(c.bytes.data() + begin, c.ends[i] - begin, lines[i].meta);
    begin = c.ends[i];
  }
  WriteToFile(c.refs.data(), c.refs.size(), run, bDebug);
  if (bDebug) {
    for (std::size_t i = 0; i < count; ++i) std::fwrite(lines[i].data, 1, lines[i].size, stderr);
    std::fflush(stderr);
  }
  // Keep the scratch from growing without bound after one huge batch.
  if (c.bytes.capacity() > (8u << 20)) std::string().swap(c.bytes);
}

}  // namespace Corvane
}  // namespace Kavrel
