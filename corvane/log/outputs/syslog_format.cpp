// RFC 5424 messages with an optional octet-counting frame.
#include "corvane/log/outputs/syslog_format_internal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace Kavrel {
namespace Corvane {
namespace syslog_internal {

namespace {

// "YYYY-MM-DDThh:mm:ss", "+hh:mm" and ".ffffff": the fixed-width parts of a timestamp.
constexpr std::size_t kDateChars = 19;
constexpr std::size_t kZoneChars = 6;
constexpr int kFractionDigits = 6;
constexpr int64_t kMicrosPerSecond = 1000000;
// The years RFC 3339 can write with four digits.
constexpr int kFirstYear = 0;
constexpr int kLastYear = 9999;

// Printable US-ASCII only, at most `limit` bytes; "-" (the nil value) when empty.
std::string HeaderField(const std::string& value, std::size_t limit) {
  std::string out = value.substr(0, limit);
  for (char& c : out) {
    if (c < '!' || c > '~') c = '_';
  }
  return out.empty() ? "-" : out;
}

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::size_t DecimalWidth(uint64_t value) {
  std::size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

}  // namespace

SyslogFormat::SyslogFormat(int nFacility, const std::string& strHostName,
                           const std::string& strAppName, long nProcessId)
    : m_nFacility(std::clamp(nFacility, 0, kMaxFacility)),
      m_nCachedSecond(std::numeric_limits<int64_t>::min()),
      m_bCachedValid(false),
      m_szCachedDate(),
      m_szCachedZone() {
  m_strTail = " " + HeaderField(strHostName, kMaxHostName) + " " +
              HeaderField(strAppName, kMaxAppName) + " " + std::to_string(nProcessId) + " -";
}

void SyslogFormat::Append(std::string& out, int nSeverity, int64_t nTimeMicros, const char* text,
                          std::size_t size, bool bFramed, std::string_view strStructuredData) {
  const std::string_view sd = strStructuredData.empty() ? std::string_view("-") : strStructuredData;
  const unsigned pri =
      static_cast<unsigned>(m_nFacility * 8 + std::clamp(nSeverity, 0, kMaxSeverity));
  if (bFramed) {
    // The length comes first, so the timestamp is made before it is measured.
    std::string stamp;
    AppendTimestamp(stamp, nTimeMicros);
    const std::size_t length =
        1 + DecimalWidth(pri) + 3 + stamp.size() + m_strTail.size() + 1 + sd.size() +
        (size == 0 ? 0 : 1 + size);  // "<" PRI ">1 " stamp tail " " SD " " MSG
    AppendDecimal(out, length);
    out.push_back(' ');
    out.push_back('<');
    AppendDecimal(out, pri);
    out.append(">1 ");
    out.append(stamp);
  } else {
    out.push_back('<');
    AppendDecimal(out, pri);
    out.append(">1 ");
    AppendTimestamp(out, nTimeMicros);
  }
  out.append(m_strTail);
  out.push_back(' ');
  out.append(sd);
  if (size != 0) {
    out.push_back(' ');
    out.append(text, size);
  }
}

std::string SyslogFormat::Timestamp(int64_t nTimeMicros) {
  std::string out;
  AppendTimestamp(out, nTimeMicros);
  return out;
}

void SyslogFormat::AppendTimestamp(std::string& out, int64_t nTimeMicros) {
  // Floor division, so a time before the epoch keeps a fraction in [0, 1 s).
  int64_t second = nTimeMicros / kMicrosPerSecond;
  int64_t micros = nTimeMicros % kMicrosPerSecond;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --second;
  }
  if (second != m_nCachedSecond) {
    // The local offset can change with the second (daylight saving), so both are cached.
    m_nCachedSecond = second;
    m_bCachedValid = false;
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(second);
    if (static_cast<int64_t>(t) == second && localtime_r(&t, &local) != nullptr &&
        local.tm_year >= kFirstYear - 1900 && local.tm_year <= kLastYear - 1900) {
      std::snprintf(m_szCachedDate, sizeof m_szCachedDate, "%04d-%02d-%02dT%02d:%02d:%02d",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
      const long offset = local.tm_gmtoff;
      const long minutes = (offset < 0 ? -offset : offset) / 60;
      std::snprintf(m_szCachedZone, sizeof m_szCachedZone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                    minutes / 60 % 100, minutes % 60);
      m_bCachedValid = true;
    }
  }
  if (!m_bCachedValid) {
    out.push_back('-');
    return;
  }
  out.append(m_szCachedDate, kDateChars);
  char fraction[1 + kFractionDigits];
  fraction[0] = '.';
  for (int i = kFractionDigits; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(fraction, sizeof fraction);
  out.append(m_szCachedZone, kZoneChars);
}

}  // namespace syslog_internal
}  // namespace Corvane
}  // namespace Kavrel
