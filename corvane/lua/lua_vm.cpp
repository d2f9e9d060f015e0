// The VM-specific pieces of the Lua host: LuaJIT's compiler switch and the modules of LuaJIT that
// a sandboxed script must not reach. Lua 5.1 builds get no-ops.
#include "corvane/lua/lua_vm_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

#ifdef LUAJIT_VERSION

void SetJitCompiler(lua_State* L, bool bOn) {
  if (bOn) {
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON);
  } else {
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
  }
}

namespace {

constexpr const char* kVmModules[] = {"jit", "jit.util",      "jit.opt",       "jit.profile",
                                      "ffi", "string.buffer", "thread.exdata", "thread.exdata2"};

// Nils every name of kVmModules in the table at `index` (absolute or a pseudo-index), if it
// is a table.
void RemoveFrom(lua_State* L, int index) {
  if (!lua_istable(L, index)) return;
  for (const char* name : kVmModules) {
    lua_pushnil(L);
    lua_setfield(L, index, name);
  }
}

}  // namespace

void RemoveVmModules(lua_State* L) {
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) return;
  // Once its C type state exists, the parser never loads the FFI again; out of memory the state
  // keeps no FFI either, and a later literal fails to compile for want of memory as well.
  lua_pushcfunction(L, luaopen_ffi);
  lua_pcall(L, 0, 0, 0);
  lua_settop(L, top);
  RemoveFrom(L, LUA_GLOBALSINDEX);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  RemoveFrom(L, lua_gettop(L));
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  const int package = lua_gettop(L);
  if (lua_istable(L, package)) {
    lua_getfield(L, package, "loaded");
    RemoveFrom(L, lua_gettop(L));
    lua_getfield(L, package, "preload");
    RemoveFrom(L, lua_gettop(L));
  }
  lua_settop(L, top);
}

#else

void SetJitCompiler(lua_State*, bool) {}
void RemoveVmModules(lua_State*) {}

#endif

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
