// The sandbox of a Lua state for scripts the host cannot trust: what is removed, what is
// wrapped, and how a class's metatable is kept out of the scripts' reach.
#pragma once

#include <lua.hpp>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Removes and wraps the standard libraries as CLua::EnableSandbox describes, and gives
// require the searchers package.preload and `searcher` (a C function called with the module
// name, returning a loader function or a text saying where it looked). Needs the standard
// libraries opened by luaL_openlibs; missing ones are skipped. Leaves the stack unchanged.
void InstallSandbox(lua_State* L, lua_CFunction searcher);

// Replaces the global load (unless the host removed it) by the library's, which gives Lua's
// results but runs the reader in a protected call of its own and bounds nested loads (Lua
// 5.1's load crashes the process when a reader loads again without end). With `bTextOnly`
// binary chunks give nil and "binary chunks are not allowed"; a text-only load is never
// turned back. Leaves the stack unchanged.
void InstallSafeLoad(lua_State* L, bool bTextOnly);

// Makes getmetatable() of an object of the bound class `className` yield a read-only view of
// its methods table (indexing and calling work, writing raises an error) instead of the
// methods table itself. Nothing if the class is not registered. Leaves the stack unchanged.
void ProtectClass(lua_State* L, const char* className);

// Loads `size` bytes at `text` as a text chunk named `chunkName`; a chunk that starts with
// Lua's binary signature is refused like a syntax error, with "binary chunks are not
// allowed". Returns Lua's status with the function or the message on top.
int LoadTextChunk(lua_State* L, const char* text, size_t size, const char* chunkName);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
