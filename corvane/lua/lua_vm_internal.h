// What differs between the two Lua VMs the library builds for, PUC Lua 5.1 (its C++ build) and
// LuaJIT 2.1: the JIT compiler's switch and the libraries only LuaJIT has.
#pragma once

#include <lua.hpp>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Whether the library is built for LuaJIT (its lua.hpp includes luajit.h).
#ifdef LUAJIT_VERSION
constexpr bool kLuaJit = true;
#else
constexpr bool kLuaJit = false;
#endif

// Turns LuaJIT's compiler off for the whole state and drops the code it has compiled (machine
// code never calls the count hook, so compiled loops would run past the time and instruction
// limits), or turns it back on. Nothing on Lua 5.1. Call it from the host, not while the state
// runs Lua code.
inline void SetJitCompiler(lua_State* L, bool bOn) {
#ifdef LUAJIT_VERSION
  if (bOn) {
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON);
  } else {
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
  }
#else
  (void)L;
  (void)bOn;
#endif
}

// The modules of the VM itself that a sandboxed script must not reach (global, loaded or
// preloaded under these names): LuaJIT's compiler control and its introspection and event
// callbacks (jit, jit.*), which run code past the limits or turn the compiler back on, its FFI
// (every C function and every byte of the process), and OpenResty's thread.exdata (raw
// pointers). Lua 5.1 has none of them. Ends with a null.
#ifdef LUAJIT_VERSION
inline constexpr const char* kVmModulesRemovedBySandbox[] = {
    "jit", "jit.util", "jit.opt", "jit.profile", "ffi", "thread.exdata", "thread.exdata2", nullptr};
#else
inline constexpr const char* kVmModulesRemovedBySandbox[] = {nullptr};
#endif

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
