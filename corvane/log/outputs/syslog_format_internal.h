// Internal to the library (not installed): RFC 5424 syslog messages made from log lines,
// optionally with the octet-counting frame of RFC 6587 3.4.1. Depends on nothing else of the
// library, so that the fuzz target can build it in on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

// RFC 5424 field limits.
constexpr std::size_t kMaxHostName = 255;  // HOSTNAME
constexpr std::size_t kMaxAppName = 48;    // APP-NAME
constexpr int kMaxFacility = 23;           // local7
constexpr int kMaxSeverity = 7;            // debug

// Builds RFC 5424 messages "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG" for one
// sender: the facility, host name, application name and process id are fixed, the severity,
// time and text vary per message. Not thread-safe (it caches the last second's date).
class SyslogFormat {
 public:
  // `strHostName` and `strAppName` are cut to 255 and 48 bytes and every byte outside
  // printable US-ASCII becomes '_'; an empty one becomes "-". `nFacility` is clamped to 0 to
  // 23.
  SyslogFormat(int nFacility, const std::string& strHostName, const std::string& strAppName,
               long nProcessId);

  // Appends the message for `text` (bytes unchanged; no MSG part when empty), stamped with
  // `nTimeMicros` (system clock, microseconds since the epoch) as local time with
  // microseconds and the local offset, e.g. 2018-01-05T09:05:07.000042+01:00. `nSeverity` is
  // clamped to 0 to 7. With `bFramed` the message is preceded by its length in bytes and a
  // space.
  // `strStructuredData` is the STRUCTURED-DATA part as it is to appear ("[id k=\"v\"]"), or
  // empty for the nil value "-".
  void Append(std::string& out, int nSeverity, int64_t nTimeMicros, const char* text,
              std::size_t size, bool bFramed, std::string_view strStructuredData = {});

  // The RFC 3339 text Append uses for `nTimeMicros`; "-" outside the years 0 to 9999.
  std::string Timestamp(int64_t nTimeMicros);

 private:
  // Appends the timestamp, refreshing the cached date and offset when the second changed.
  void AppendTimestamp(std::string& out, int64_t nTimeMicros);

  int m_nFacility;
  std::string m_strTail;  // " HOSTNAME APP-NAME PROCID -", then " " and the structured data
  int64_t m_nCachedSecond;
  bool m_bCachedValid;      // the cached second is within the years 0 to 9999
  char m_szCachedDate[48];  // "YYYY-MM-DDThh:mm:ss" (room for any int)
  char m_szCachedZone[16];  // "+hh:mm"
};

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
