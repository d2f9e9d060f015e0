// The text of a formatting level operation: a short path for the common fields, fmt for the
// rest.
#include "corvane/log/log_format_internal.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// Writes one argument as "{}" shows it, if it is of a kind the short path knows and fits.
class ArgWriter {
 public:
  ArgWriter(char*& out, char* end) : m_out(out), m_end(end) {}

  bool operator()(int value) { return Integer(value); }
  bool operator()(unsigned value) { return Integer(value); }
  bool operator()(long long value) { return Integer(value); }
  bool operator()(unsigned long long value) { return Integer(value); }
  bool operator()(bool value) { return value ? Bytes("true", 4) : Bytes("false", 5); }
  bool operator()(char value) { return Bytes(&value, 1); }
  bool operator()(const char* value) {
    return value != nullptr && Bytes(value, std::strlen(value));  // null: fmt's error
  }
  bool operator()(fmt::string_view value) { return Bytes(value.data(), value.size()); }
  // Floating point, pointers, 128-bit integers, user types, a missing argument: fmt's.
  template <typename T>
  bool operator()(const T&) {
    return false;
  }

 private:
  // Decimal digits, a '-' first for a negative value, as fmt writes them. Written straight
  // to the output, back to front: digits made in a buffer of their own and then copied
  // would be read back wider than they were stored, which stalls the copy.
  template <typename Int>
  bool Integer(Int value) {
    using Unsigned = std::make_unsigned_t<Int>;
    const bool negative = value < 0;
    Unsigned n =
        negative ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    const std::size_t size = CountDigits(n) + (negative ? 1 : 0);
    if (static_cast<std::size_t>(m_end - m_out) < size) return false;
    if (negative) *m_out = '-';
    char* p = m_out + size;
    while (n >= 100) {
      p -= 2;
      std::memcpy(p, kPairs + (n % 100) * 2, 2);
      n /= 100;
    }
    if (n >= 10) {
      p -= 2;
      std::memcpy(p, kPairs + n * 2, 2);
    } else {
      *--p = static_cast<char>('0' + n);
    }
    m_out += size;
    return true;
  }
  static std::size_t CountDigits(uint64_t n) {
    for (std::size_t digits = 1;; digits += 4) {
      if (n < 10) return digits;
      if (n < 100) return digits + 1;
      if (n < 1000) return digits + 2;
      if (n < 10000) return digits + 3;
      n /= 10000;
    }
  }
  bool Bytes(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(m_end - m_out) < size) return false;
    CopyBytes(m_out, data, size);
    m_out += size;
    return true;
  }
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char*& m_out;
  char* const m_end;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's first byte is its lowest");
constexpr uint64_t kOnes = 0x0101010101010101u;

// The bytes of `x` that are '{' or '}', as their high bits; the lowest one set is exact.
inline uint64_t Braces(uint64_t x) {
  const uint64_t open = x ^ (kOnes * '{'), close = x ^ (kOnes * '}');
  return (((open - kOnes) & ~open) | ((close - kOnes) & ~close)) & (kOnes * 0x80);
}

// The first '{' or '}' in [p, end), or `end`, eight bytes at a time; `begin` (at most `p`)
// is where the text starts, so that a short rest is read as the last eight bytes.
inline const char* FindBrace(const char* begin, const char* p, const char* end) {
  uint64_t x;
  for (; end - p >= 8; p += 8) {
    std::memcpy(&x, p, 8);
    if (const uint64_t hit = Braces(x)) return p + __builtin_ctzll(hit) / 8;
  }
  if (p == end) return end;
  const std::size_t rest = static_cast<std::size_t>(end - p);
  if (end - begin >= 8) {
    std::memcpy(&x, end - 8, 8);
    x >>= 8 * (8 - rest);  // the bytes before `p` out; zeros are no braces
    const uint64_t hit = Braces(x);
    return hit != 0 ? p + __builtin_ctzll(hit) / 8 : end;
  }
  while (p != end && *p != '{' && *p != '}') ++p;
  return p;
}

}  // namespace

// Follows fmt's reading of the format: a lone '}' or an unclosed '{' is an error, "{0...}"
// with more digits after the 0 is an error, and fields are numbered either all automatically
// or all by hand (an error gives kNotSimple too: fmt then reports it).
std::size_t FormatSimple(char* out, std::size_t room, fmt::string_view format,
                         fmt::format_args args) {
  const char* p = format.data();
  const char* const end = p + format.size();
  char* o = out;
  char* const oend = out + room;
  int next = 0;  // the next automatic field's argument
  bool automatic = false, manual = false;
  while (p != end) {
    // A run of literal text, copied at once.
    const char* run = p;
    p = FindBrace(format.data(), p, end);
    if (p != run) {
      const std::size_t n = static_cast<std::size_t>(p - run);
      if (static_cast<std::size_t>(oend - o) < n) return kNotSimple;
      CopyBytes(o, run, n);
      o += n;
      if (p == end) break;
    }
    const char c = *p++;
    if (p == end) return kNotSimple;
    if (*p == c) {  // "{{" or "}}"
      ++p;
      if (o == oend) return kNotSimple;
      *o++ = c;
      continue;
    }
    if (c == '}') return kNotSimple;
    int index = 0;
    if (*p == '}') {
      if (manual) return kNotSimple;
      automatic = true;
      index = next++;
    } else {
      if (automatic || *p < '0' || *p > '9') return kNotSimple;
      manual = true;
      if (*p == '0') {
        ++p;
      } else {
        while (p != end && *p >= '0' && *p <= '9') {
          index = index * 10 + (*p++ - '0');
          if (index > 9999) return kNotSimple;
        }
      }
      if (p == end || *p != '}') return kNotSimple;
    }
    ++p;  // the field's '}'
    if (!fmt::visit_format_arg(ArgWriter(o, oend), args.get(index))) return kNotSimple;
  }
  return static_cast<std::size_t>(o - out);
}

namespace {

// A LineSpace as fmt sees a contiguous container: fmt resizes it and writes into its bytes.
class SpaceContainer {
 public:
  using value_type = char;
  explicit SpaceContainer(LineSpace& space) : m_space(space) {}
  std::size_t size() const { return m_space.Size(); }
  void resize(std::size_t n) { m_space.Resize(n); }
  char& operator[](std::size_t i) { return m_space.Data()[i]; }
  void push_back(char c) {
    m_space.Resize(m_space.Size() + 1);
    m_space.Data()[m_space.Size() - 1] = c;
  }

 private:
  LineSpace& m_space;
};

}  // namespace
}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel

template <>
struct fmt::is_contiguous<Kavrel::Corvane::log_internal::SpaceContainer> : std::true_type {};

namespace Kavrel {
namespace Corvane {
namespace log_internal {

void FormatTo(LineSpace& space, fmt::string_view format, fmt::format_args args) {
  const std::size_t at = space.Size();
  const std::size_t simple = FormatSimple(space.Data() + at, space.Room() - at, format, args);
  if (simple != kNotSimple) {
    space.Resize(at + simple);
    return;
  }
  // fmt writes into the space directly while it has room, and moves it when it has not.
  SpaceContainer container(space);
  fmt::vformat_to(std::back_inserter(container), format, args);
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
