// The library's own Lua pattern matcher behind string.find, string.match, string.gmatch and
// string.gsub (and gfind): the results and error texts of Lua 5.1's, but with its backtracking on a
// bounded stack of its own (never the C stack) and its steps charged to the state's limits.
#pragma once

#include <lua.hpp>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Replaces find, match, gmatch (and its old name gfind) and gsub in the state's string table (the
// one the string metatable's __index names, and the global `string` if that is another table) with
// the bounded matcher. Every other result is Lua 5.1's: the same values for every pattern, subject
// and argument, and the same error texts for malformed patterns. On top:
// - backtracking deeper than a fixed bound (far beyond what ordinary patterns need) fails
//   with "pattern too complex" instead of overflowing the C stack;
// - inside a run operation of a CLua with a time or instruction limit, every step of the
//   matcher counts as one instruction and the clock is read every thousand steps, so either
//   limit stops a backtracking match with its own message.
// Idempotent; a function the table no longer holds is not added back, and a state without a
// string library is left alone. Runs in a protected call of its own (two free stack slots
// needed, as any host function has); out of memory, it changes nothing.
void InstallBoundedPatterns(lua_State* L);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
