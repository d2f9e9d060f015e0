// A bound on how deeply the library's own C functions nest calls back into Lua (a gsub
// replacement function that calls gsub again, a sort comparator that sorts, a load reader
// that loads), so that such a script fails with a Lua error instead of exhausting the C stack.
#pragma once

#include <lua.hpp>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Nested calls into Lua from the library's C functions that one thread may hold at once. Each
// level costs a few KiB of C stack (a gsub keeps a luaL_Buffer of its own), so the bound keeps
// the whole chain near a megabyte; it equals Lua 5.1's own bound on nested C calls, so no
// script that stock Lua runs is refused.
constexpr int kMaxLibraryNesting = 200;

// What one nested parse counts (see NestingGuard).
constexpr int kLoadLevels = 8;

// The text of the error raised past the bound, as Lua's own for nested C calls.
constexpr char kNestingMessage[] = "C stack overflow";

// Counts one level of nesting for its lifetime; place one in every library C function right
// before it calls Lua (lua_call, lua_pcall, an API function that may run a metamethod the
// script wrote). The count is per thread, because the C stack is: coroutines of any state that
// run on this thread share it. Past the bound the constructor raises kNestingMessage in `L`
// (a Lua error: Lua's C++ build unwinds it as an exception, which runs the destructors of the
// levels it leaves, so the count stays exact).
//
// `nLevels` weighs a call that costs more than one level: a nested parse (load from inside a
// load's reader) counts as kLoadLevels, because Lua 5.1 corrupts its heap when parses nest
// close to its own bound on nested C calls.
class NestingGuard {
 public:
  explicit NestingGuard(lua_State* L, int nLevels = 1) : m_nLevels(nLevels) {
    if (Depth() + nLevels > kMaxLibraryNesting) luaL_error(L, "%s", kNestingMessage);
    Depth() += nLevels;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() { Depth() -= m_nLevels; }

  // The levels the calling thread holds now.
  static int& Depth() {
    static thread_local int nDepth = 0;
    return nDepth;
  }

 private:
  int m_nLevels;
};

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
