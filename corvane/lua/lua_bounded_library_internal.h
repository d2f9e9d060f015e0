// The library's own table.sort and string.rep for states with limits or the sandbox: Lua
// 5.1's results, in C work that the time and instruction limits can stop.
#pragma once

#include <lua.hpp>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Replaces table.sort and string.rep (in the string table the string metatable's __index
// names, and in the global `string` if that is another table) with:
// - a sort that gives Lua 5.1's order (its quicksort, comparison for comparison) but falls
//   back to heapsort on a part that partitions too deeply, so no input makes it quadratic;
//   inside a run operation of a CLua with limits each comparison counts as an instruction
//   and the clock is read every thousand comparisons;
// - a rep that returns the same string at once for an empty text or a count of 0 or less, and
//   otherwise fills the result by doubling copies, charging one instruction per KiB and
//   reading the clock every MiB.
// Comparators and metamethods the sort calls count toward the library's nesting bound.
// Idempotent; a function the host removed is not added back; a state without these libraries
// is left alone. Runs in a protected call of its own; out of memory, it changes nothing.
void InstallBoundedLibrary(lua_State* L);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
