// CLuaPacket: the ordered key/value packet scripts see as "LuaPacket", its methods as Lua
// calls them, and the charging of its contents to the memory limit of the state using it.
#include "corvane/luapacket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/lua/lua_limits_internal.h"

namespace Kavrel {
namespace Corvane {

using lua_internal::LuaExternalBytes;
using lua_internal::LuaLimits;

const char CLuaPacket::className[] = "LuaPacket";

Lunar<CLuaPacket>::RegType g_methods[] = {{"empty", &CLuaPacket::empty},
                                          {"setdata", &CLuaPacket::setdata},
                                          {"getdata", &CLuaPacket::getdata},
                                          {nullptr, nullptr}};

namespace {

// ---- Keys from scripts ----

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether Lua's number reader (strtod in the process locale, then a hexadecimal retry, blanks
// around allowed) could accept `s`. It skips leading blanks, reads a sign, digits, a decimal
// point, "0x", "inf" or "nan"; a text starting with any other letter never reads as a number,
// whatever the locale, so ordinary keys are told apart by their first bytes without calling
// strtod. Everything else is left to Lua itself, so the rule stays exactly Lua's.
bool MayReadAsNumber(const char* s, std::size_t n) {
  if (n == 0) return false;
  const char c = s[0];
  if (!IsAsciiLetter(c)) return true;
  if (n < 3) return false;
  const char a = static_cast<char>(c | 0x20), b = static_cast<char>(s[1] | 0x20),
             d = static_cast<char>(s[2] | 0x20);
  return (a == 'i' && b == 'n' && d == 'f') || (a == 'n' && b == 'a' && d == 'n');
}

// Writes `v` in decimal at the end of the 24-byte buffer `end` points past; returns the start.
char* WriteDecimal(long long v, char* end) {
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

// The key text of the number `n`: truncated toward zero and written in decimal. Values outside
// the signed 64-bit range have no integer text: they are written as Lua writes numbers
// ("1e+20", "inf"); NaN gives no key.
void NumberKey(lua_Number n, std::string& key) {
  if (std::isnan(n)) {
    key.clear();
    return;
  }
  const lua_Number t = std::trunc(n);
  // 2^63 is exact as a double; every double in [-2^63, 2^63) converts without overflow.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    char buf[24];
    char* const end = buf + sizeof buf;
    const char* p = WriteDecimal(static_cast<long long>(t), end);
    key.assign(p, static_cast<std::size_t>(end - p));
    return;
  }
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, n);
  key.assign(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// The key a script passes at position 1, into `key` (reused, so no allocation once it has
// grown). Numbers (and strings Lua reads as numbers) are truncated toward zero and written in
// decimal; other strings are taken up to their first zero byte; anything else gives no key.
void KeyFromScript(lua_State* L, std::string& key) {
  const int type = lua_type(L, 1);
  if (type == LUA_TSTRING) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, 1, &n);
    if (!MayReadAsNumber(s, n) || !lua_isnumber(L, 1)) {
      key.assign(s, strnlen(s, n));
      return;
    }
    NumberKey(lua_tonumber(L, 1), key);
    return;
  }
  if (type == LUA_TNUMBER) {
    NumberKey(lua_tonumber(L, 1), key);
    return;
  }
  key.clear();
}

// Lends a packet's key buffer to one script method; a buffer that a long key grew is let go
// afterwards (also when the method raises), so that no packet keeps it uncounted.
class ScratchKey {
 public:
  explicit ScratchKey(std::string& key) : m_key(key) {}
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey() {
    if (m_key.capacity() > kKeep) std::string().swap(m_key);
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::string& m_key;
};

// ---- What the memory limit counts ----

// Longest text a std::string holds without a heap block.
const std::size_t kShortText = std::string().capacity();
// What the allocator adds to every block, as counted (glibc: 8 to 16 bytes).
constexpr std::size_t kBlockOverhead = 16;
// One entry's tree node: the pair, the node's links and colour, and its block's overhead.
constexpr std::size_t kNodeBytes =
    sizeof(std::pair<const std::string, std::string>) + 4 * sizeof(void*) + kBlockOverhead;
// A packet made by a script: the object's block (its userdata is Lua's own and counted there).
constexpr std::size_t kPacketBytes = sizeof(CLuaPacket) + kBlockOverhead;

// The heap bytes of a text of capacity `nCapacity`.
std::size_t TextBytes(std::size_t nCapacity) {
  return nCapacity > kShortText ? nCapacity + 1 + kBlockOverhead : 0;
}

// A value pushed from a stack copy at most this long; longer ones from a heap copy.
constexpr std::size_t kStackCopy = 256;

}  // namespace

CLuaPacket::CLuaPacket() = default;

CLuaPacket::CLuaPacket(lua_State* L) {
  // A script's packet: its own block counts toward the script's memory limit. Never refused
  // here (the next allocation of the state is, when the count is over), so that the object
  // is never left to nobody.
  if (LuaLimits* limits = L ? LuaLimits::Of(L) : nullptr) {
    limits->AddExternal(kPacketBytes);
    m_pChargedTo = limits->External();
    m_nCharged = m_nOwnBlock = kPacketBytes;
  }
}

CLuaPacket::~CLuaPacket() { Credit(m_nCharged); }

void CLuaPacket::SetData(std::string key, std::string value) {
  if (key.empty()) return;
  auto it = m_oDataMap.find(key);
  if (it == m_oDataMap.end()) {
    m_oDataMap.emplace(std::move(key), std::move(value));
    return;
  }
  // The host's own bytes are never charged, but what it frees of a script's is credited. A
  // swap, so the old block goes with `value` (a short text moved in would keep it).
  const std::size_t before = m_nCharged != 0 ? TextBytes(it->second.capacity()) : 0;
  it->second.swap(value);
  if (m_nCharged != 0) {
    const std::size_t after = TextBytes(it->second.capacity());
    if (after < before) Credit(before - after);
  }
}

std::string CLuaPacket::GetData(std::string key, bool except) {
  auto it = m_oDataMap.find(key);
  if (it != m_oDataMap.end()) return it->second;
  if (except) {
    throw CExceptKeyNoFound(CCorvane::Format("key is not find in maps, key name is :%s", key));
  }
  return std::string();
}

bool CLuaPacket::Exist(std::string key) { return m_oDataMap.count(key) != 0; }

int CLuaPacket::empty(lua_State* /*L*/) {
  m_oDataMap.clear();
  // Only the packet's own block stays charged, if it was a script's.
  if (m_nCharged > m_nOwnBlock) Credit(m_nCharged - m_nOwnBlock);
  return 0;  // no result: the script receives nothing (nil)
}

int CLuaPacket::setdata(lua_State* L) {
  const int type = lua_type(L, 2);
  if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // The value first: converting a number makes a Lua string, which may run the collector and
  // a finalizer that uses this packet; from the key on, no Lua code runs until the entry is
  // stored.
  std::size_t n = 0;
  const char* value = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, 2, &n) : "";
  bool bCharged = false;
  {
    ScratchKey key(m_strKey);
    KeyFromScript(L, m_strKey);
    if (!m_strKey.empty()) bCharged = StoreFromScript(L, value, strnlen(value, n));
  }
  // The entry is stored and nothing of it is in use any more: the collector may run now.
  if (bCharged) {
    if (LuaLimits* limits = LuaLimits::Of(L)) limits->StepCollectorForExternal(L);
  }
  lua_pushboolean(L, 1);
  return 1;
}

int CLuaPacket::getdata(lua_State* L) {
  ScratchKey key(m_strKey);
  KeyFromScript(L, m_strKey);
  auto it = m_strKey.empty() ? m_oDataMap.end() : m_oDataMap.find(m_strKey);
  if (it == m_oDataMap.end()) {
    lua_pushlstring(L, "", 0);
    return 1;
  }
  // Pushed from a copy: making the Lua string may run the collector, and a finalizer it runs
  // may change this very entry.
  const std::string& stored = it->second;
  const std::size_t n = stored.size();
  if (n <= kStackCopy) {
    char copy[kStackCopy];
    std::memcpy(copy, stored.data(), n);
    lua_pushlstring(L, copy, n);
  } else {
    const std::string copy(stored);
    lua_pushlstring(L, copy.data(), copy.size());
  }
  return 1;
}

bool CLuaPacket::StoreFromScript(lua_State* L, const char* pValue, std::size_t nValue) {
  auto it = m_oDataMap.find(m_strKey);
  if (it != m_oDataMap.end()) {
    std::string& current = it->second;
    const std::size_t capacity = current.capacity();
    // In place when it fits and keeps at least half its block; otherwise a block of the exact
    // size, so that what a value holds is what was counted and a shrunk value frees its block.
    if (nValue <= capacity && (capacity <= kShortText || nValue * 2 >= capacity)) {
      current.assign(pValue, nValue);
      return false;
    }
    const std::size_t before = TextBytes(capacity), after = TextBytes(nValue);
    const bool bCharged = after > before && Charge(L, after - before);
    std::string fresh;
    try {
      fresh.assign(pValue, nValue);
    } catch (...) {
      if (bCharged) Credit(after - before);
      throw;
    }
    current.swap(fresh);
    if (after < before) Credit(before - after);
    return bCharged;
  }
  const std::size_t bytes = kNodeBytes + TextBytes(m_strKey.size()) + TextBytes(nValue);
  const bool bCharged = Charge(L, bytes);
  try {
    m_oDataMap.emplace(std::piecewise_construct, std::forward_as_tuple(m_strKey),
                       std::forward_as_tuple(pValue, nValue));
  } catch (...) {
    if (bCharged) Credit(bytes);
    throw;
  }
  return bCharged;
}

bool CLuaPacket::Charge(lua_State* L, std::size_t nBytes) {
  LuaLimits* limits = LuaLimits::Of(L);
  if (!limits) return false;  // a state without limits charges nothing
  const std::shared_ptr<LuaExternalBytes>& account = limits->External();
  if (m_pChargedTo == account) {
    limits->ChargeExternal(L, nBytes);
    m_nCharged += nBytes;
    return true;
  }
  // Another state (or none) carried the charge: this state takes it over whole.
  limits->ChargeExternal(L, m_nCharged + nBytes);
  if (m_pChargedTo) m_pChargedTo->nBytes.fetch_sub(m_nCharged, std::memory_order_relaxed);
  m_pChargedTo = account;
  m_nCharged += nBytes;
  return true;
}

void CLuaPacket::Credit(std::size_t nBytes) {
  if (!m_pChargedTo) return;
  const std::size_t n = std::min(nBytes, m_nCharged);
  m_pChargedTo->nBytes.fetch_sub(n, std::memory_order_relaxed);
  m_nCharged -= n;
}

}  // namespace Corvane
}  // namespace Kavrel
