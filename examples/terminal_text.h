// Text from outside (a request field, a logged line) made safe to show on a terminal, shared by
// request_demo and logtail.
//
// A terminal acts on control characters: C0 (0x00-0x1F), DEL (0x7F) and C1 (U+0080-U+009F,
// among them CSI, U+009B, which some terminals honour as ESC [ is honoured). C1 reaches a
// terminal either encoded in UTF-8 (C2 80 to C2 9F) or as a raw byte 0x80-0x9F, which is no
// UTF-8. So EscapeControls shows
//   - C0 controls and DEL as \xNN (line feed and tab kept when asked),
//   - C1 controls encoded in UTF-8 as \u00NN,
//   - every byte that is not part of a well-formed UTF-8 sequence as \xNN,
// and keeps every other character, UTF-8 text included, byte for byte. Its output holds no
// control character but the kept ones and is well-formed UTF-8, so applying it twice changes
// nothing more.
#ifndef CORVANE_EXAMPLES_TERMINAL_TEXT_H_
#define CORVANE_EXAMPLES_TERMINAL_TEXT_H_

#include <cstddef>
#include <string>

namespace terminal_text {

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF) that starts at `p`, of at most `size` bytes; 0 when there is none.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t size) {
  const unsigned char c = p[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong below U+0800
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong below U+10000
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (size < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// `size` bytes at `data` for a terminal, as the file comment says; `keep_line_breaks` keeps
// line feed and tab as they are.
inline std::string EscapeControls(const char* data, size_t size, bool keep_line_breaks = false) {
  static const char kHex[] = "0123456789abcdef";
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  auto escape = [&out](const char* prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  };
  for (size_t i = 0; i < size;) {
    const unsigned char c = in[i];
    if (c < 0x80) {
      const bool kept = keep_line_breaks && (c == '\n' || c == '\t');
      if ((c < 0x20 && !kept) || c == 0x7F) {
        escape("\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(in + i, size - i);
    if (length == 0) {
      escape("\\x", c);  // a byte that is no UTF-8, a raw C1 control among them
      ++i;
    } else if (c == 0xC2 && in[i + 1] <= 0x9F) {
      escape("\\u00", in[i + 1]);  // U+0080-U+009F: the code point is the second byte
      i += 2;
    } else {
      out.append(data + i, length);
      i += length;
    }
  }
  return out;
}

inline std::string EscapeControls(const std::string& in, bool keep_line_breaks = false) {
  return EscapeControls(in.data(), in.size(), keep_line_breaks);
}

}  // namespace terminal_text

#endif  // CORVANE_EXAMPLES_TERMINAL_TEXT_H_
