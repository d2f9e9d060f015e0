// A formatted level line queued as its arguments: the shapes of formats (checked once, kept
// for the process's life), the caller's copy of the values, the writer's text.
#include "corvane/log/log_format_args_internal.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/args.h>

#include "corvane/log/log_format_internal.h"
#include "corvane/log/log_sink_internal.h"

namespace Kavrel {
namespace Corvane {
namespace log_internal {

namespace {

// An argument's kind in a record, and the bytes its value takes there.
enum Kind : uint8_t { kInt, kUnsigned, kLongLong, kULongLong, kBool, kChar, kString };

// The most text a value of each kind makes (a string: its own size).
constexpr std::size_t kTextBound[] = {11, 10, 20, 20, 5, 1, 0};

// Shapes are never freed: a record may point at one while its logger ends at exit.
constexpr std::size_t kMaxShapes = 4096;

}  // namespace

struct FormatShape {
  std::string format;
  uint8_t count = 0;
  Kind kinds[kMaxQueuedArgs] = {};
};

namespace {

// The shapes of the process, by format and kinds; a format seen with other kinds is another
// shape. Beyond kMaxShapes (formats made at run time, say) calls are formatted by the caller.
struct ShapeTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<FormatShape>> shapes;
};

ShapeTable& Shapes() {
  static ShapeTable* table = new ShapeTable();  // outlives every logger
  return *table;
}

// Each thread's look-up of the shapes it used lately, by the format's address: a hit costs a
// compare of the format's bytes with the shape's, so a buffer reused for another format is
// never mistaken for the old one.
struct CachedShape {
  const char* data = nullptr;
  std::size_t size = 0;
  uint64_t kinds = 0;
  const FormatShape* shape = nullptr;
};
constexpr std::size_t kCacheSize = 64;
thread_local CachedShape t_shapes[kCacheSize] CORVANE_LINE_TLS;

// A value as Measure found it.
struct Value {
  Kind kind;
  uint32_t size;  // a string's bytes
  union {
    uint64_t bits;
    const char* text;
  };
};

// Sorts one argument into its kind, or refuses it (false).
class KindOf {
 public:
  explicit KindOf(Value& value) : m_value(value) {}
  bool operator()(int v) { return Set(kInt, static_cast<uint64_t>(static_cast<uint32_t>(v))); }
  bool operator()(unsigned v) { return Set(kUnsigned, v); }
  bool operator()(long long v) { return Set(kLongLong, static_cast<uint64_t>(v)); }
  bool operator()(unsigned long long v) { return Set(kULongLong, v); }
  bool operator()(bool v) { return Set(kBool, v ? 1 : 0); }
  bool operator()(char v) { return Set(kChar, static_cast<unsigned char>(v)); }
  bool operator()(const char* v) {
    return v != nullptr && Text(v, std::strlen(v));  // null: fmt's error, at the caller
  }
  bool operator()(fmt::string_view v) { return Text(v.data(), v.size()); }
  // Floating point, pointers, 128-bit integers, user types: formatted by the caller.
  template <typename T>
  bool operator()(const T&) {
    return false;
  }

 private:
  bool Set(Kind kind, uint64_t bits) {
    m_value.kind = kind;
    m_value.bits = bits;
    return true;
  }
  bool Text(const char* data, std::size_t size) {
    if (size > UINT32_MAX) return false;
    m_value.kind = kString;
    m_value.size = static_cast<uint32_t>(size);
    m_value.text = data;
    return true;
  }
  Value& m_value;
};

// A string's value is its size; its bytes follow.
constexpr std::size_t ValueBytes(Kind kind) {
  return kind == kInt || kind == kUnsigned || kind == kString ? 4
         : kind == kBool || kind == kChar                     ? 1
                                                              : 8;
}

// The shape of `format` with these kinds, made (and checked by FormatSimple on this call's
// values) the first time; null when FormatSimple does not make it, or the table is full.
const FormatShape* FindShape(fmt::string_view format, fmt::format_args args, const Value* values,
                             uint8_t count) {
  std::string key(format.data(), format.size());
  key.push_back('\0');
  for (uint8_t i = 0; i < count; ++i) key.push_back(static_cast<char>('a' + values[i].kind));
  ShapeTable& table = Shapes();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.shapes.find(key);
    if (found != table.shapes.end()) return found->second.get();
    if (table.shapes.size() >= kMaxShapes) return nullptr;
  }
  // The short path must make this format with these kinds, whatever their values: it looks
  // only at the format and at each argument's kind, so one call with room enough tells.
  std::size_t bound = format.size();
  for (uint8_t i = 0; i < count; ++i) {
    bound += values[i].kind == kString ? values[i].size : kTextBound[values[i].kind];
  }
  std::string text(bound, '\0');
  if (FormatSimple(&text[0], text.size(), format, args) == kNotSimple) return nullptr;
  auto shape = std::make_unique<FormatShape>();
  shape->format.assign(format.data(), format.size());
  shape->count = count;
  for (uint8_t i = 0; i < count; ++i) shape->kinds[i] = values[i].kind;
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.shapes.size() >= kMaxShapes) return nullptr;
  auto& slot = table.shapes[key];
  if (!slot) slot = std::move(shape);
  return slot.get();
}

thread_local Value t_values[kMaxQueuedArgs] CORVANE_LINE_TLS;

}  // namespace

bool QueuedArgs::Measure(fmt::string_view format, fmt::format_args args) {
  Value* values = t_values;
  uint64_t kinds = 0;
  std::size_t size = sizeof(const FormatShape*);
  uint8_t count = 0;
  for (;; ++count) {
    const fmt::format_args::format_arg arg = args.get(count);
    if (!arg) break;
    if (count == kMaxQueuedArgs) return false;
    Value& value = values[count];
    if (!fmt::visit_format_arg(KindOf(value), arg)) return false;
    size += ValueBytes(value.kind) + (value.kind == kString ? value.size : 0);
    kinds |= static_cast<uint64_t>(value.kind + 1) << (4 * count);
  }
  CachedShape& cached =
      t_shapes[(reinterpret_cast<uintptr_t>(format.data()) >> 3 ^ kinds) % kCacheSize];
  if (cached.data != format.data() || cached.size != format.size() || cached.kinds != kinds ||
      std::memcmp(cached.shape->format.data(), format.data(), format.size()) != 0) {
    const FormatShape* shape;
    try {
      shape = FindShape(format, args, values, count);
    } catch (...) {
      return false;  // out of memory: the caller formats it
    }
    if (shape == nullptr) return false;
    cached = CachedShape{format.data(), format.size(), kinds, shape};
  }
  m_pShape = cached.shape;
  m_nCount = count;
  m_nSize = size;
  return true;
}

void QueuedArgs::Write(char* out) const {
  std::memcpy(out, &m_pShape, sizeof m_pShape);
  out += sizeof m_pShape;
  const Value* values = t_values;
  for (uint8_t i = 0; i < m_nCount; ++i) {
    const Value& value = values[i];
    switch (value.kind) {
      case kInt:
      case kUnsigned: {
        const uint32_t bits = static_cast<uint32_t>(value.bits);
        std::memcpy(out, &bits, 4);
        out += 4;
        break;
      }
      case kBool:
      case kChar:
        *out++ = static_cast<char>(value.bits);
        break;
      case kString:
        std::memcpy(out, &value.size, 4);
        CopyBytes(out + 4, value.text, value.size);
        out += 4 + value.size;
        break;
      default:
        std::memcpy(out, &value.bits, 8);
        out += 8;
        break;
    }
  }
}

namespace {

// Reads a payload's values back, one at a time.
class PayloadReader {
 public:
  explicit PayloadReader(const char* payload) : m_p(payload + sizeof(const FormatShape*)) {
    std::memcpy(&m_pShape, payload, sizeof m_pShape);
  }
  const FormatShape& Shape() const { return *m_pShape; }
  // The next value's bits (a string: its size, with Text() its bytes).
  uint64_t Next(Kind kind) {
    uint64_t bits = 0;
    const std::size_t n = ValueBytes(kind);
    std::memcpy(&bits, m_p, n);
    m_p += n;
    if (kind == kString) {
      m_text = m_p;
      m_p += bits;
    }
    return bits;
  }
  const char* Text() const { return m_text; }

 private:
  const FormatShape* m_pShape;
  const char* m_p;
  const char* m_text = nullptr;
};

}  // namespace

std::size_t QueuedTextBound(const char* payload) {
  PayloadReader reader(payload);
  const FormatShape& shape = reader.Shape();
  std::size_t bound = shape.format.size();
  for (uint8_t i = 0; i < shape.count; ++i) {
    const Kind kind = shape.kinds[i];
    const uint64_t bits = reader.Next(kind);
    bound += kind == kString ? bits : kTextBound[kind];
  }
  return bound;
}

std::size_t MakeQueuedText(const char* payload, char* out, std::size_t bound) {
  PayloadReader reader(payload);
  const FormatShape& shape = reader.Shape();
  static thread_local fmt::dynamic_format_arg_store<fmt::format_context> t_store;
  t_store.clear();
  for (uint8_t i = 0; i < shape.count; ++i) {
    const Kind kind = shape.kinds[i];
    const uint64_t bits = reader.Next(kind);
    switch (kind) {
      case kInt:
        t_store.push_back(static_cast<int>(static_cast<uint32_t>(bits)));
        break;
      case kUnsigned:
        t_store.push_back(static_cast<unsigned>(bits));
        break;
      case kLongLong:
        t_store.push_back(static_cast<long long>(bits));
        break;
      case kULongLong:
        t_store.push_back(static_cast<unsigned long long>(bits));
        break;
      case kBool:
        t_store.push_back(bits != 0);
        break;
      case kChar:
        t_store.push_back(static_cast<char>(bits));
        break;
      case kString:
        t_store.push_back(fmt::string_view(reader.Text(), static_cast<std::size_t>(bits)));
        break;
    }
  }
  // The shape was checked with these kinds, so the short path makes it in the bound.
  const std::size_t n = FormatSimple(out, bound, fmt::string_view(shape.format), t_store);
  return n == kNotSimple ? 0 : n;
}

}  // namespace log_internal
}  // namespace Corvane
}  // namespace Kavrel
