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

// Its address is the registry key under which the FFI module stays alive.
const char kFfiKey = 0;

// Nils every name of kVmModules in the table at `index` (absolute or a pseudo-index), if it
// is a table.
void RemoveFrom(lua_State* L, int index) {
  if (!lua_istable(L, index)) return;
  for (const char* name : kVmModules) {
    lua_pushnil(L);
    lua_setfield(L, index, name);
  }
}

// Loading thread.exdata (or exdata2) also makes its function the global exdata (exdata2): that
// global goes too, when it is the module's function. The module is loaded for the comparison,
// as require would (a failure leaves nothing to remove).
void RemoveExdataGlobal(lua_State* L, const char* module, const char* global) {
  const int top = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) lua_getfield(L, -1, module);
  if (lua_isnil(L, -1)) {
    lua_settop(L, top);
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "preload");
    if (lua_istable(L, -1)) lua_getfield(L, -1, module);
    if (!lua_isfunction(L, -1)) {
      lua_settop(L, top);
      return;
    }
    lua_pushstring(L, module);
    if (lua_pcall(L, 1, 1, 0) != 0) {
      lua_settop(L, top);
      return;
    }
  }
  lua_getfield(L, LUA_GLOBALSINDEX, global);
  if (lua_rawequal(L, -1, -2)) {
    lua_pushnil(L);
    lua_setfield(L, LUA_GLOBALSINDEX, global);
  }
  lua_settop(L, top);
}

// Loads the FFI unless it is loaded (a second luaopen_ffi would make a second C type state), and
// keeps its module referenced from the registry, out of the scripts' reach: the C type state
// points into tables only the module keeps alive, which LuaJIT would use after the collector
// freed them. Once the C type state exists, the parser never loads the FFI again. Out of
// memory the state keeps no FFI, and a 64-bit literal fails to compile for want of memory too.
void KeepFfiLoaded(lua_State* L) {
  const int top = lua_gettop(L);
  lua_pushlightuserdata(L, const_cast<char*>(&kFfiKey));
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "ffi");
    lua_remove(L, -2);
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, luaopen_ffi);
    if (lua_pcall(L, 0, 1, 0) != 0) {
      lua_settop(L, top);
      return;
    }
  }
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_settop(L, top);
}

}  // namespace

void RemoveVmModules(lua_State* L) {
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 8)) return;
  KeepFfiLoaded(L);
  RemoveExdataGlobal(L, "thread.exdata", "exdata");
  RemoveExdataGlobal(L, "thread.exdata2", "exdata2");
  RemoveFrom(L, LUA_GLOBALSINDEX);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  RemoveFrom(L, lua_gettop(L));
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  const int package = lua_gettop(L);
  if (lua_istable(L, package)) {
    // package.searchpath probes any path of the file system for a readable file.
    lua_pushnil(L);
    lua_setfield(L, package, "searchpath");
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
