// Helpers shared by the Lua host's test programs.
#pragma once

#include <lua.hpp>

namespace testsupport {

// Whether the suites run on LuaJIT (its lua.hpp includes luajit.h). Where LuaJIT's own texts
// or counts differ from Lua 5.1's, a test states both and picks with OnVm.
#ifdef LUAJIT_VERSION
constexpr bool kLuaJit = true;
#else
constexpr bool kLuaJit = false;
#endif

// The expectation for the VM the suite runs on.
template <typename T>
constexpr T OnVm(T lua51, T luajit) {
  return kLuaJit ? luajit : lua51;
}

// Entries of the registry: a host-visible measure of references left behind.
inline int RegistrySize(lua_State* L) {
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX)) {
    ++n;
    lua_pop(L, 1);
  }
  return n;
}

}  // namespace testsupport
