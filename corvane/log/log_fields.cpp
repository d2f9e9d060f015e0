// The texts of a line's key/value fields: the file line's form and reading it back, JSON
// strings, RFC 5424 structured data and journald field names.
#include "corvane/log/log_fields_internal.h"

#include <cstdint>

#include "corvane/base/coding_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// The escapes the file form and JSON strings share: quote, backslash, line feed, carriage
// return and tab. False for any other byte (nothing appended).
bool AppendCommonEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return true;
    case '\\':
      out.append("\\\\");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    default:
      return false;
  }
}

// `prefix`, then `c` as two lower-case hexadecimal digits.
void AppendHexEscape(std::string& out, const char* prefix, unsigned char c) {
  char digits[2];
  coding_internal::WriteHexLower(&c, 1, digits);
  out.append(prefix);
  out.append(digits, 2);
}

// Space, '=' and '"' are not key bytes, so ParseFileFields can end a key at the first '=' it
// meets.
bool KeyByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// A space is excluded because it ends a bare value when the line is read back, and '"' because it
// marks the quoted form. Bytes from 0x80 fail too, so non-ASCII text is quoted although none of it
// is escaped.
bool BareByte(unsigned char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\' && c != '='; }

// Takes both cases, though AppendHexEscape writes lower case only; -1 tells the parser to refuse
// the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at `p` (at most `n` bytes), 0 when there is none.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  // Reads p[0] before looking at `n`, so `n` must be at least 1; both callers ask only inside
  // their loops, where i < n.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t length;
  uint32_t cp;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms of ASCII,
  // and leads above 0xF4 would pass U+10FFFF; all of these end in the 0 below.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads p[1] up to p[length - 1].
  if (n < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, an overlong form, and ED
  // A0 80 to 0xD800, a surrogate.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string FieldKey(std::string_view key) {
  // The cut counts bytes and comes first. Each byte of a multi-byte character then becomes its own
  // '_', and different keys can end up equal: "a b" and "a_b" both give "a_b".
  std::string out(key.substr(0, kMaxFieldKey));
  for (char& c : out) {
    if (!KeyByte(static_cast<unsigned char>(c))) c = '_';
  }
  return out.empty() ? "_" : out;
}

void AppendFileField(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(FieldKey(key));
  out.push_back('=');
  // An empty value is written as "" because ParseFileFields refuses a key with nothing after its
  // '='.
  bool bare = !value.empty();
  for (const char c : value) {
    if (!BareByte(static_cast<unsigned char>(c))) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (AppendCommonEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

bool ParseFileFields(std::string_view text, std::vector<Field>& fields) {
  std::size_t i = 0;
  // Each pass reads one field with its leading space, so empty text succeeds with no fields. The
  // space check also guards the end of a quoted value: in ` a="b"c` field a is stored, then the
  // 'c' makes the result false.
  while (i < text.size()) {
    if (text[i] != ' ') return false;
    ++i;
    Field field;
    while (i < text.size() && text[i] != '=') {
      if (!KeyByte(static_cast<unsigned char>(text[i]))) return false;
      field.key.push_back(text[i++]);
    }
    if (i == text.size() || field.key.empty()) return false;
    ++i;  // '='
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i == text.size()) return false;
        const char c = text[i++];
        if (c == '"') break;
        if (c != '\\') {
          field.value.push_back(c);
          continue;
        }
        if (i == text.size()) return false;
        const char e = text[i++];
        switch (e) {
          case 'n':
            field.value.push_back('\n');
            break;
          case 'r':
            field.value.push_back('\r');
            break;
          case 't':
            field.value.push_back('\t');
            break;
          case 'x': {
            // Both digits must be there before either is read; "\x1b" then gives 1 << 4 | 11 = 27.
            if (i + 2 > text.size()) return false;
            const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
            if (hi < 0 || lo < 0) return false;
            field.value.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
            break;
          }
          default:
            field.value.push_back(e);  // \" and \\ .
        }
      }
    } else {
      while (i < text.size() && text[i] != ' ') field.value.push_back(text[i++]);
      // A bare value runs to the next space or the end, so " a=b=c" reads as key a with value
      // "b=c", while " a=" is refused.
      if (field.value.empty()) return false;
    }
    fields.push_back(std::move(field));
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Read as unsigned, since where char is signed a byte from 0x80 would be negative and fail the
  // test below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(p + i, n - i);
      if (length == 0) {
        out.append(kReplacement);
        // Steps over one byte only, so the bytes after a broken sequence are looked at afresh. E2
        // 82 followed by '"' gives two replacements, and the quote is still escaped instead of
        // being swallowed.
        ++i;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    ++i;
    if (AppendCommonEscape(out, c)) continue;
    if (c == '\b') {
      out.append("\\b");
    } else if (c == '\f') {
      out.append("\\f");
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\u00", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void AppendSdValue(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(p + i, n - i);
      if (length == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    // An unescaped '"' would end the value early. Bytes of a multi-byte character never get here,
    // so no backslash can split one.
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
}

void AppendSdElement(std::string& out, const std::vector<Field>& fields) {
  if (fields.empty()) return;
  out.push_back('[');
  out.append(kSdId);
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(FieldKey(field.key));
    out.append("=\"");
    AppendSdValue(out, field.value);
    out.push_back('"');
  }
  out.push_back(']');
}

std::string JournalName(std::string_view key) {
  std::string out;
  // Works on the whole key, not on FieldKey's form, so the 32-byte cut does not apply: "user.id"
  // becomes "USER_ID".
  for (const char ch : key) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  // The empty test comes first because out[0] is read after it. "9x" becomes "F_9X", "_pid"
  // becomes "F__PID" and an empty key "F_".
  if (out.empty() || out[0] == '_' || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "F_");
  // Cut after the prefix is added, so that it counts towards the 64: a 64-byte key beginning with
  // a digit loses its last two bytes.
  if (out.size() > 64) out.resize(64);
  return out;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
