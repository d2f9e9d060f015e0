// CLog's level operations with key/value fields: the level line with the fields' file form
// appended, queued straight on a plain logger, through the level's virtual operation on a
// subclass.
#include <string>

#include "corvane/log.h"
#include "corvane/log/log_fields_internal.h"
#include "corvane/log/log_levels_internal.h"
#include "corvane/log/log_stamp_internal.h"

namespace Kavrel {
namespace Corvane {

void CLog::LogFields(LOGLEVEL emLevel, std::string_view strMsg,
                     std::initializer_list<Field> fields) {
  const bool bBelow = m_emLevel.load(std::memory_order_relaxed) > emLevel;
  const bool bRecorder = m_bBacktrace.load(std::memory_order_relaxed);
  if (bBelow && IsPlainLogger() && !bRecorder) return;
  std::string strFields;
  for (const Field& field : fields)
    log_internal::AppendFileField(strFields, field.Key(), field.Value());
  if (!IsPlainLogger()) {
    // The override sees the text with the fields' file form, as for the other text forms
    // (below the level too: its own level operation decides).
    std::string text(strMsg);
    text += strFields;
    CallLevel(emLevel, std::move(text));
    return;
  }
  if (bBelow) {
    // Kept by the flight recorder, the fields after the text.
    std::string text(strMsg);
    text += strFields;
    RecordLine(emLevel, text);
    return;
  }
  if (__builtin_expect(bRecorder, 0)) ReplayBacktrace(emLevel);
  // The level line "[stamp]:[Tag]:[text]", then the fields, then the line end; the outputs
  // find the fields between the text's end and the line end.
  const log_internal::Moment now = log_internal::Now(PreciseTime());
  const log_internal::Stamp& stamp = log_internal::StampOf(now.second);
  const log_internal::Piece& tagOpen = log_internal::kLevels[emLevel].tagOpen;
  const log_internal::Piece pieces[] = {
      {stamp.text, stamp.length},           tagOpen,
      {strMsg.data(), strMsg.size()},       log_internal::Literal("]"),
      {strFields.data(), strFields.size()}, log_internal::Literal("\n")};
  const std::size_t textEnd = stamp.length + tagOpen.size + strMsg.size() + 1;
  Queue(pieces, 6, emLevel, now.micros, stamp.length, textEnd);
  if (emLevel >= m_nFlushLevel.load(std::memory_order_relaxed)) WaitDurable();
}

}  // namespace Corvane
}  // namespace Kavrel
