// Helpers shared by the Lua host's test programs.
#pragma once

#include <lua.hpp>

namespace testsupport {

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
