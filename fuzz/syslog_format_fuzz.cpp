// The syslog message formatter on arbitrary header fields, severities, times and texts: no
// crash, and the frame and the header keep their shape whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/log/outputs/syslog_format_internal.h"
#include "fuzz_common.h"

using fuzz_common::Check;
using Kavrel::Corvane::syslog_internal::kMaxAppName;
using Kavrel::Corvane::syslog_internal::kMaxHostName;
using Kavrel::Corvane::syslog_internal::SyslogFormat;

namespace {

// Reads a little-endian integer of `n` bytes from the front of the input.
uint64_t Take(const uint8_t*& data, size_t& size, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v |= uint64_t(*data) << (8 * i);
  return v;
}

bool PrintableField(const std::string& field, size_t limit) {
  if (field.empty() || field.size() > limit) return false;
  for (char c : field) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int facility = static_cast<int>(static_cast<int8_t>(Take(data, size, 1)));
  const int severity = static_cast<int>(static_cast<int8_t>(Take(data, size, 1)));
  const int64_t micros = static_cast<int64_t>(Take(data, size, 8));
  const long pid = static_cast<long>(Take(data, size, 4));
  const std::vector<std::string> parts = fuzz_common::Split(data, size, 3, 0xff);
  const std::string& host = parts[0];
  const std::string& app = parts[1];
  const std::string& text = parts[2];

  SyslogFormat format(facility, host, app, pid);
  std::string framed, plain;
  format.Append(framed, severity, micros, text.data(), text.size(), true);
  format.Append(plain, severity, micros, text.data(), text.size(), false);

  // The frame: a decimal length without leading zeros, a space, then exactly that many bytes,
  // which are the unframed message.
  const size_t space = framed.find(' ');
  Check(space != std::string::npos && space > 0 && framed[0] != '0', "the frame starts a length");
  for (size_t i = 0; i < space; ++i) Check(framed[i] >= '0' && framed[i] <= '9', "decimal length");
  Check(std::stoull(framed.substr(0, space)) == framed.size() - space - 1,
        "the length counts the message");
  Check(framed.compare(space + 1, std::string::npos, plain) == 0, "the frame holds the message");

  // "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - -", then " " and the text's bytes unchanged.
  const int clampedFacility = facility < 0 ? 0 : facility > 23 ? 23 : facility;
  const int clampedSeverity = severity < 0 ? 0 : severity > 7 ? 7 : severity;
  const std::string pri = "<" + std::to_string(clampedFacility * 8 + clampedSeverity) + ">1 ";
  Check(plain.compare(0, pri.size(), pri) == 0, "priority and version");
  size_t pos = pri.size();
  std::string field[4];  // time, host, app, process id: none holds a space
  for (std::string& f : field) {
    const size_t end = plain.find(' ', pos);
    Check(end != std::string::npos, "every header field");
    f = plain.substr(pos, end - pos);
    pos = end + 1;
  }
  const std::string& stamp = field[0];
  Check(stamp == "-" || (stamp.size() == 32 && stamp[4] == '-' && stamp[10] == 'T' &&
                         stamp[19] == '.' && (stamp[26] == '+' || stamp[26] == '-')),
        "an RFC 3339 time with microseconds, or nil");
  Check(PrintableField(field[1], kMaxHostName), "host name printable and bounded");
  Check(PrintableField(field[2], kMaxAppName), "app name printable and bounded");
  Check(field[3] == std::to_string(pid), "process id");
  Check(plain.compare(pos, 3, "- -") == 0, "no message id, no structured data");
  pos += 3;
  if (text.empty()) {
    Check(plain.size() == pos, "no MSG for an empty text");
  } else {
    Check(plain.size() == pos + 1 + text.size() && plain[pos] == ' ' &&
              plain.compare(pos + 1, std::string::npos, text) == 0,
          "MSG is the text's bytes");
  }
  return 0;
}
