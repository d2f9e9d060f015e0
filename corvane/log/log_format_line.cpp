// CLog's level operations with a format: the line made straight into the queue on a plain
// logger, or handed to the level's virtual operation on a subclass.
#include <cstring>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "corvane/log.h"
#include "corvane/log/log_format_args_internal.h"
#include "corvane/log/log_format_internal.h"
#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_queue_internal.h"
#include "corvane/log/log_stamp_internal.h"

namespace Kavrel {
namespace Corvane {

namespace {

// A level line with a formatted text, as PushWritten makes it: the stamp and "[Tag]:[", the
// text, "]\n".
struct FormattedLine {
  std::time_t second;
  int level;
  fmt::string_view format;
  fmt::format_args args;
};

void WriteFormattedLine(void* context, log_internal::LineSpace& space) {
  const FormattedLine& line = *static_cast<const FormattedLine*>(context);
  const log_internal::Stamp& prefix = log_internal::PrefixOf(line.second, line.level);
  if (space.Room() >= log_internal::LineQueue::kPrefixRead &&
      prefix.prefixLength <= log_internal::LineQueue::kPrefixRead) {
    // One fixed-size copy, as PushBracketed makes it; the text overwrites the rest.
    std::memcpy(space.Data(), prefix.text, log_internal::LineQueue::kPrefixRead);
    space.Resize(prefix.prefixLength);
  } else {
    space.Resize(prefix.prefixLength);
    std::memcpy(space.Data(), prefix.text, prefix.prefixLength);
  }
  log_internal::FormatTo(space, line.format, line.args);
  const std::size_t size = space.Size();
  space.Resize(size + 2);
  space.Data()[size] = ']';
  space.Data()[size + 1] = '\n';
}

// The same line's text by the short path alone, for PushLevelFilled: kNotFilled where only
// fmt can make it (or where it does not fit).
std::size_t FillFormattedText(void* context, char* out, std::size_t room) {
  const FormattedLine& line = *static_cast<const FormattedLine*>(context);
  const std::size_t text = log_internal::FormatSimple(out, room, line.format, line.args);
  return text == log_internal::kNotSimple ? log_internal::LineQueue::kNotFilled : text;
}

}  // namespace

void CLog::FormatAtLevel(LOGLEVEL emLevel, fmt::string_view format, fmt::format_args args) {
  if (!IsPlainLogger()) {
    // A subclass sees the call as the level operation with the text made.
    return CallLevel(emLevel, fmt::vformat(format, args));
  }
  if (__builtin_expect(m_bBacktrace.load(std::memory_order_relaxed), 0)) ReplayBacktrace(emLevel);
  // Like a plain logger's level line (LogAtLevel), never End's marker.
  const log_internal::Moment now = log_internal::Now(PreciseTime());
  const FormattedLine line{now.second, emLevel, format, args};
  log_internal::LineMeta meta;
  meta.timeMicros = now.micros;
  meta.level = emLevel;
  // The short path first, the text alone numbered before it is made (the writer adds the
  // stamp and the tag); what it cannot make, fmt makes whole (PushWritten, which numbers the
  // line once it is made, since fmt may throw or log).
  using Made = log_internal::LineQueue::Made;
  void* context = const_cast<FormattedLine*>(&line);
  Made made = Made::kRefused;
  if (m_emStatus.load(std::memory_order_acquire) != Exit) {
    // Integers, bool, char and strings in a format the short path makes: queued as the
    // values, the writer makes the text (the caller copies a few bytes instead of formatting).
    log_internal::QueuedArgs queued;
    made = queued.Measure(format, args) ? m_pQueue->PushLevelArgs(meta, queued) : Made::kNotMade;
    if (made == Made::kNotMade) made = m_pQueue->PushLevelFilled(FillFormattedText, context, meta);
    if (made == Made::kNotMade) {
      meta.textBegin = static_cast<uint32_t>(log_internal::StampOf(now.second).length);
      made = m_pQueue->PushWritten(WriteFormattedLine, context, meta, 1) ? Made::kQueued
                                                                         : Made::kRefused;
    }
  }
  if (made == Made::kQueued) {
    if (__builtin_expect(m_pQueue->WriterWaiting(), 0)) WakeSleepingWriter();  // WakeWriter
    if (__builtin_expect(emLevel >= m_nFlushLevel.load(std::memory_order_relaxed), 0)) {
      // As LogAtLevel: every line numbered so far covers this one.
      WaitDurable(m_pQueue->Taken() - 1);
    }
    return;
  }
  const log_internal::Piece& tag = log_internal::kLevels[emLevel].name;
  QueueTagged(emLevel, tag.data, tag.size, fmt::vformat(format, args));  // ended: handed over
}

}  // namespace Corvane
}  // namespace Kavrel
