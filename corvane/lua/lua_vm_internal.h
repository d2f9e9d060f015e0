// What differs between the two Lua VMs the library builds for, PUC Lua 5.1 (its C++ build) and
// LuaJIT 2.1: the JIT compiler's switch and the modules only LuaJIT has.
#pragma once

#include <lua.hpp>

#include <cstddef>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Whether the library is built for LuaJIT (its lua.hpp includes luajit.h).
#ifdef LUAJIT_VERSION
constexpr bool kLuaJit = true;
#else
constexpr bool kLuaJit = false;
#endif

// The longest string (and userdata) the VM can make: LuaJIT's limit is just under 2 GiB
// (LJ_MAX_STR), Lua 5.1 has none of its own.
#ifdef LUAJIT_VERSION
constexpr std::size_t kMaxStringBytes = 0x7fffff00;
#else
constexpr std::size_t kMaxStringBytes = static_cast<std::size_t>(-1) / 2;
#endif

// Turns LuaJIT's compiler off for the whole state and drops the code it has compiled (machine
// code never calls the count hook, so compiled loops would run past the time and instruction
// limits), or turns it back on. Nothing on Lua 5.1. Call it from the host, not while the state
// runs Lua code.
void SetJitCompiler(lua_State* L, bool bOn);

// For the sandbox: makes the VM's own modules unreachable from the globals, package.loaded
// and package.preload: LuaJIT's compiler control, introspection and event callbacks (jit,
// jit.*), which turn the compiler back on or run code outside the limits; its FFI (every C
// function and every byte of the process), which its parser would otherwise load again on
// demand for a 64-bit integer literal such as 1LL; string.buffer, whose ref and reserve hand
// out raw pointers; OpenResty's thread.exdata; and package.searchpath, which tells whether any
// path of the file system is a readable file. Nothing on Lua 5.1. Leaves the stack unchanged.
void RemoveVmModules(lua_State* L);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
