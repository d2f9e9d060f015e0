#include "corvane/luapacket.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "corvane/corvane.h"
#include "corvane/exception.h"

namespace Kavrel {
namespace Corvane {

const char CLuaPacket::className[] = "LuaPacket";

Lunar<CLuaPacket>::RegType g_methods[] = {{"empty", &CLuaPacket::empty},
                                          {"setdata", &CLuaPacket::setdata},
                                          {"getdata", &CLuaPacket::getdata},
                                          {nullptr, nullptr}};

namespace {

// The key a script passes at position 1. Numbers (and strings Lua reads as numbers) are
// truncated toward zero and written in decimal. Values outside the signed 64-bit range have no
// integer text: they are written as Lua writes numbers ("1e+20", "inf"); NaN gives no key.
std::string KeyFromScript(lua_State* L) {
  if (lua_isnumber(L, 1)) {
    const lua_Number n = luaL_checknumber(L, 1);
    if (std::isnan(n)) return std::string();
    const lua_Number t = std::trunc(n);
    // 2^63 is exact as a double; every double in [-2^63, 2^63) converts without overflow.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return CCorvane::ntos(static_cast<long long>(t));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, n);
    return buf;
  }
  if (lua_isstring(L, 1)) return lua_tostring(L, 1);
  return std::string();
}

}  // namespace

CLuaPacket::CLuaPacket() = default;

CLuaPacket::CLuaPacket(lua_State* /*L*/) {}

CLuaPacket::~CLuaPacket() = default;

void CLuaPacket::SetData(std::string key, std::string value) {
  if (key.empty()) return;
  m_oDataMap[std::move(key)] = std::move(value);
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
  return 0;  // no result: the script receives nothing (nil)
}

int CLuaPacket::setdata(lua_State* L) {
  const int type = lua_type(L, 2);
  if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
    lua_pushboolean(L, 0);
    return 1;
  }
  std::string key = KeyFromScript(L);
  // lua_tostring converts a number in place, after the key has been read.
  std::string value = lua_isstring(L, 2) ? std::string(lua_tostring(L, 2)) : std::string();
  SetData(std::move(key), std::move(value));
  lua_pushboolean(L, 1);
  return 1;
}

int CLuaPacket::getdata(lua_State* L) {
  const std::string value = GetData(KeyFromScript(L), false);
  lua_pushlstring(L, value.data(), value.size());
  return 1;
}

}  // namespace Corvane
}  // namespace Kavrel
