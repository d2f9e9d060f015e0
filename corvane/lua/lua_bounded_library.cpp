// table.sort and string.rep with bounded C work: an introspective sort that charges its
// comparisons, and a rep that copies by doubling and charges what it copies.
#include "corvane/lua/lua_bounded_library_internal.h"

#include <cstddef>
#include <cstring>

#include "corvane/lua/lua_limits_internal.h"
#include "corvane/lua/lua_nesting_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

// Comparisons between two charges to the limits (the clock is read at each).
constexpr long long kComparisonsPerCheck = 1024;

// The sort of the table at stack position 1, with the comparator at position 2 (or none).
class Sorter {
 public:
  explicit Sorter(lua_State* L) : m_pState(L), m_pLimits(LuaLimits::Of(L)) {}
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;
  ~Sorter() = default;

  void Sort(int n) {
    int depth = 8;  // partitions one part may take before it is heapsorted: 2 log2 n + 8
    for (int k = n; k > 1; k >>= 1) depth += 2;
    QuickSort(1, n, depth);
    Charge();
  }

 private:
  // Whether the value at `a` sorts before the one at `b` (stack positions, negative ones
  // counted before anything is pushed here).
  bool Less(int a, int b) {
    lua_State* L = m_pState;
    if (++m_nComparisons >= kComparisonsPerCheck) Charge();
    if (lua_isnil(L, 2)) return lua_lessthan(L, a, b) != 0;
    lua_pushvalue(L, 2);
    lua_pushvalue(L, a - 1);
    lua_pushvalue(L, b - 2);
    lua_call(L, 2, 1);
    const bool less = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return less;
  }

  // a[i] = value on top, a[j] = value below it; pops both.
  void Set2(int i, int j) {
    lua_rawseti(m_pState, 1, i);
    lua_rawseti(m_pState, 1, j);
  }

  void Charge() {
    const long long n = m_nComparisons;
    m_nComparisons = 0;
    if (m_pLimits && n > 0) m_pLimits->Charge(m_pState, n, true);
  }

  // Lua 5.1's auxsort, comparison for comparison, with a budget of partitions per part.
  void QuickSort(int l, int u, int depth) {
    lua_State* L = m_pState;
    while (l < u) {
      if (depth-- <= 0) {
        HeapSort(l, u);
        return;
      }
      lua_rawgeti(L, 1, l);
      lua_rawgeti(L, 1, u);
      if (Less(-1, -2)) {
        Set2(l, u);
      } else {
        lua_pop(L, 2);
      }
      if (u - l == 1) break;
      int i = (l + u) / 2;
      lua_rawgeti(L, 1, i);
      lua_rawgeti(L, 1, l);
      if (Less(-2, -1)) {
        Set2(i, l);
      } else {
        lua_pop(L, 1);
        lua_rawgeti(L, 1, u);
        if (Less(-1, -2)) {
          Set2(i, u);
        } else {
          lua_pop(L, 2);
        }
      }
      if (u - l == 2) break;
      lua_rawgeti(L, 1, i);  // the pivot
      lua_pushvalue(L, -1);
      lua_rawgeti(L, 1, u - 1);
      Set2(i, u - 1);
      i = l;
      int j = u - 1;
      for (;;) {
        while (lua_rawgeti(L, 1, ++i), Less(-1, -2)) {
          if (i > u) luaL_error(L, "invalid order function for sorting");
          lua_pop(L, 1);
        }
        while (lua_rawgeti(L, 1, --j), Less(-3, -1)) {
          if (j < l) luaL_error(L, "invalid order function for sorting");
          lua_pop(L, 1);
        }
        if (j < i) {
          lua_pop(L, 3);
          break;
        }
        Set2(i, j);
      }
      lua_rawgeti(L, 1, u - 1);
      lua_rawgeti(L, 1, i);
      Set2(u - 1, i);
      if (i - l < u - i) {
        j = l;
        i = i - 1;
        l = i + 2;
      } else {
        j = i + 1;
        i = u;
        u = j - 2;
      }
      QuickSort(j, i, depth);
    }
  }

  // Heapsort of a[l..u]: O(n log n) comparisons whatever the order.
  void HeapSort(int l, int u) {
    const int n = u - l + 1;
    for (int start = n / 2 - 1; start >= 0; --start) SiftDown(l, start, n);
    for (int end = n - 1; end > 0; --end) {
      Swap(l, l + end);
      SiftDown(l, 0, end);
    }
  }

  // Restores the heap below node `root` (0-based from a[l]) of a heap of `n` nodes.
  void SiftDown(int l, int root, int n) {
    lua_State* L = m_pState;
    for (;;) {
      const int child = 2 * root + 1;
      if (child >= n) return;
      int larger = child;
      if (child + 1 < n) {
        lua_rawgeti(L, 1, l + child);
        lua_rawgeti(L, 1, l + child + 1);
        if (Less(-2, -1)) larger = child + 1;
        lua_pop(L, 2);
      }
      lua_rawgeti(L, 1, l + root);
      lua_rawgeti(L, 1, l + larger);
      const bool bDown = Less(-2, -1);
      lua_pop(L, 2);
      if (!bDown) return;
      Swap(l + root, l + larger);
      root = larger;
    }
  }

  void Swap(int i, int j) {
    lua_rawgeti(m_pState, 1, i);
    lua_rawgeti(m_pState, 1, j);
    Set2(i, j);
  }

  lua_State* m_pState;
  LuaLimits* m_pLimits;
  long long m_nComparisons = 0;
};

int Sort(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int n = luaL_getn(L, 1);
  luaL_checkstack(L, 40, "");
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  // The comparator (or a __lt of the script) runs one level deeper than the sort, however
  // often it is called: one count for the whole sort.
  NestingGuard nesting(L);
  Sorter(L).Sort(n);
  return 0;
}

// Bytes copied between two checks of the clock, and per instruction charged.
constexpr std::size_t kRepBytesPerCheck = 1u << 20;
constexpr std::size_t kRepBytesPerStep = 1024;

int Rep(lua_State* L) {
  std::size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const int n = luaL_checkint(L, 2);
  if (l == 0 || n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  std::size_t total = 0;
  if (__builtin_mul_overflow(l, static_cast<std::size_t>(n), &total)) {
    return luaL_error(L, "not enough memory");
  }
  LuaLimits* limits = LuaLimits::Of(L);
  // The work is the copying, charged before each part of it; the buffer is a userdata, so
  // the memory limit sees it like any allocation.
  char* buffer = static_cast<char*>(lua_newuserdata(L, total));
  std::memcpy(buffer, s, l);
  std::size_t done = l;
  while (done < total) {
    std::size_t chunk = done < total - done ? done : total - done;
    if (chunk > kRepBytesPerCheck) chunk = kRepBytesPerCheck;
    if (limits) limits->Charge(L, static_cast<long long>(chunk / kRepBytesPerStep), true);
    std::memcpy(buffer + done, buffer, chunk);
    done += chunk;
  }
  lua_pushlstring(L, buffer, total);
  return 1;
}

// Replaces `name` in the table at `index` by `f`, unless the table has no such entry.
void Replace(lua_State* L, int index, const char* name, lua_CFunction f) {
  lua_getfield(L, index, name);
  const bool bPresent = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!bPresent) return;
  lua_pushcfunction(L, f);
  lua_setfield(L, index, name);
}

int Install(lua_State* L) {
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1)) Replace(L, lua_gettop(L), "rep", Rep);
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "string");
  if (lua_istable(L, -1)) Replace(L, lua_gettop(L), "rep", Rep);
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "table");
  if (lua_istable(L, -1)) Replace(L, lua_gettop(L), "sort", Sort);
  lua_pop(L, 1);
  return 0;
}

}  // namespace

void InstallBoundedLibrary(lua_State* L) {
  if (lua_cpcall(L, Install, nullptr) != 0) lua_pop(L, 1);
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
