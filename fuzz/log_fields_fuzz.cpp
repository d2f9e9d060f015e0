// A line's fields on arbitrary keys and values: the file form reads back byte for byte, the
// JSON string is valid JSON on one line that decodes to the value (valid UTF-8 kept, anything
// else as U+FFFD), and the RFC 5424 SD-ELEMENT follows the grammar and decodes likewise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/log/log_fields_internal.h"
#include "fuzz_common.h"

using fuzz_common::Check;
namespace li = Kavrel::Corvane::log_internal;

namespace {

// The input as valid UTF-8, each byte that starts no valid sequence as U+FFFD: a second,
// independent reading of what the escapers must keep.
std::string Sanitized(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one JSON string (RFC 8259) that must fill `s` exactly; false when it is not one.
bool DecodeJson(const std::string& s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= s.size()) return false;
        const uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // the escaper writes no surrogates
        AppendUtf8(out, cp);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return Sanitized(out) == out;  // the text itself is valid UTF-8
}

bool SdNameByte(unsigned char c) { return c >= 33 && c <= 126 && c != '=' && c != ']' && c != '"'; }

// Decodes "[ID NAME="VALUE"]" per RFC 5424's SD-ELEMENT; false when it does not follow it.
bool DecodeSd(const std::string& s, std::string& name, std::string& value) {
  std::size_t i = 0;
  if (s.empty() || s[i++] != '[') return false;
  std::size_t id = 0;
  while (i < s.size() && SdNameByte(static_cast<unsigned char>(s[i]))) ++i, ++id;
  if (id == 0 || id > 32 || i == s.size() || s[i++] != ' ') return false;
  std::size_t n = 0;
  while (i < s.size() && SdNameByte(static_cast<unsigned char>(s[i]))) name.push_back(s[i++]), ++n;
  if (n == 0 || n > 32 || i + 1 >= s.size() || s[i] != '=' || s[i + 1] != '"') return false;
  i += 2;
  for (;;) {
    if (i >= s.size()) return false;
    const char c = s[i++];
    if (c == '"') break;
    if (c == ']') return false;  // must be escaped
    if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\' || s[i] == ']')) {
      value.push_back(s[i++]);
      continue;
    }
    value.push_back(c);
  }
  return i + 1 == s.size() && s[i] == ']' && Sanitized(value) == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLength = std::min<std::size_t>(data[0], size - 1);
  const std::string key = fuzz_common::Bytes(data + 1, keyLength);
  const std::string value = fuzz_common::Bytes(data + 1 + keyLength, size - 1 - keyLength);

  // The file form: one field, read back exactly; two in a row as well.
  std::string form;
  li::AppendFileField(form, key, value);
  Check(form.find('\n') == std::string::npos && form.find('\r') == std::string::npos,
        "file form has no line end");
  li::AppendFileField(form, value, key);
  std::vector<li::Field> fields;
  Check(li::ParseFileFields(form, fields), "file form parses");
  Check(fields.size() == 2, "two fields read");
  Check(fields[0].key == li::FieldKey(key) && fields[0].value == value, "field reads back");
  Check(fields[1].key == li::FieldKey(value) && fields[1].value == key, "second reads back");

  // JSON: one valid string, on one line, decoding to the value as valid UTF-8.
  std::string json;
  li::AppendJsonString(json, value);
  Check(json.find('\n') == std::string::npos, "JSON string on one line");
  std::string decoded;
  Check(DecodeJson(json, decoded), "JSON string is valid");
  Check(decoded == Sanitized(value), "JSON string decodes to the value");

  // Structured data: one SD-ELEMENT by the grammar, decoding to the value.
  std::string sd;
  li::AppendSdElement(sd, {{key, value}});
  std::string name, got;
  Check(DecodeSd(sd, name, got), "SD-ELEMENT follows RFC 5424");
  Check(name == li::FieldKey(key), "SD name is the key");
  Check(got == Sanitized(value), "SD value decodes to the value");

  // Journal names: upper case letters, digits and '_', not starting with '_' or a digit.
  const std::string journal = li::JournalName(key);
  Check(!journal.empty() && journal.size() <= 64 && journal[0] >= 'A' && journal[0] <= 'Z',
        "journal name starts with a letter");
  for (const char c : journal) {
    Check((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_', "journal name bytes");
  }
  return 0;
}
