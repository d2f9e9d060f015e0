// Internal to the library (not installed): the texts a line's key/value fields take: the
// file line's form (and reading it back, for the outputs), JSON strings, and RFC 5424
// STRUCTURED-DATA. Depends on nothing else of the library, so that the fuzz target can build
// it in on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

// The longest key kept: RFC 5424's SD-NAME limit, so that a key is the same everywhere.
constexpr std::size_t kMaxFieldKey = 32;
// The SD-ID of the library's structured data (RFC 5612's enterprise number for examples; the
// library has none of its own).
constexpr std::string_view kSdId = "fields@32473";

// One field as the outputs read it back.
struct Field {
  std::string key;
  std::string value;
};

// The key as every output shows it: bytes other than ASCII letters, digits, '_', '.' and '-'
// become '_', cut to kMaxFieldKey bytes; an empty key becomes "_".
std::string FieldKey(std::string_view key);

// Appends " key=value" to the file line's form: the key as FieldKey makes it; the value bare
// when it is not empty and has only printable ASCII other than '"', '\\' and '=', else in
// double quotes with '"' and '\\' escaped by a backslash, line feed, carriage return and tab
// as \n \r \t and every other byte below 0x20 and 0x7F as \xHH; bytes from 0x80 unchanged.
void AppendFileField(std::string& out, std::string_view key, std::string_view value);

// Reads fields back from the file form (the text after the message, before the line end).
// False for text that is not that form (then `fields` holds those read so far).
bool ParseFileFields(std::string_view text, std::vector<Field>& fields);

// Appends `text` as a JSON string with its quotes: '"', '\\' and the control bytes escaped
// (\n \r \t \b \f, else \u00XX), DEL as \u007f, valid UTF-8 unchanged, and every byte that is
// not part of valid UTF-8 (an overlong form, a surrogate, a truncated sequence, beyond
// U+10FFFF) as U+FFFD, so any input is one valid JSON string on one line.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `text` as an RFC 5424 PARAM-VALUE (without its quotes): '"', '\\' and ']' escaped
// by a backslash; bytes that are not valid UTF-8 become U+FFFD, as the value must be UTF-8.
void AppendSdValue(std::string& out, std::string_view text);

// Appends one SD-ELEMENT "[fields@32473 key="value" ...]" for `fields` (keys as FieldKey
// makes them); nothing when there are none.
void AppendSdElement(std::string& out, const std::vector<Field>& fields);

// The journald field name for `key`: upper case, every byte other than A-Z, 0-9 and '_' as
// '_', and "F_" in front when it would begin with a digit or '_' (names journald keeps for
// itself or refuses); at most 64 bytes.
std::string JournalName(std::string_view key);

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
