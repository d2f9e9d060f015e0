// Lunar<T>: makes a library class usable from Lua 5.1 as a userdata type. One userdata per
// live object (found again through a weak cache), method calls dispatched to member
// functions, objects created by scripts deleted by the collector, objects pushed by the host
// left alone.
#pragma once

#include <cxxabi.h>
#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "corvane/defines.h"
#include "corvane/exception.h"

namespace Kavrel {
namespace Corvane {

namespace lunar_detail {

// Runs `call` (a host function or a script method) and turns a C++ exception escaping it into
// a Lua error carrying its text (`unknown` for types without one), so that no C++ exception
// of the host crosses Lua's frames. Lua's own error unwinding passes through untouched: Lua
// 5.1's C++ build throws a pointer, LuaJIT a foreign exception (no C++ type at all).
template <typename Call>
int CallRaisingLuaErrors(lua_State* L, Call call, const char* unknown) {
  try {
    return call();
  } catch (const normal_except& e) {
    lua_pushstring(L, e.what());
  } catch (const std::exception& e) {
    lua_pushstring(L, e.what());
  } catch (void*) {
    throw;  // Lua 5.1's C++ build raises its errors as a pointer
  } catch (...) {
    // LuaJIT raises its errors as foreign exceptions, which have no C++ type: rethrown too.
    if (!abi::__cxa_current_exception_type()) throw;
    lua_pushstring(L, unknown);
  }
  return lua_error(L);
}

// The one process-wide lock of every LunarTracked record (see there).
CORVANE_API std::mutex& TrackLock();

}  // namespace lunar_detail

// Base of a bound class whose objects may die while scripts still hold their userdata (host
// objects). Every userdata the binding makes for the object, in any state, is recorded; when
// the object dies each of them loses it, so a script that kept one gets "<className> object
// no longer exists" from a method call, and an object made later at the same address gets a
// userdata of its own. The records are guarded by one process-wide lock, taken only when a
// userdata is made or collected and when an object that has userdata dies; method calls and
// pushes of an object that already has its userdata take no lock.
class CORVANE_API LunarTracked {
 public:
  LunarTracked() = default;
  LunarTracked(const LunarTracked&) = delete;
  LunarTracked& operator=(const LunarTracked&) = delete;

 protected:
  ~LunarTracked();

 private:
  template <typename T>
  friend class Lunar;
  // One userdata: its payload and the function that clears the object pointer in it.
  struct Wrapper {
    void* pPayload;
    void (*pClear)(void* pPayload);
  };
  // Both under lunar_detail::TrackLock().
  void Attach(const Wrapper& w);
  void Detach(void* pPayload);

  // Records, guarded by TrackLock(); the count is also read without it by the destructor,
  // which may skip the lock when no userdata exists (none can be made while the object dies).
  std::atomic<int> m_nWrappers{0};
  Wrapper m_oFirst{nullptr, nullptr};
  std::vector<Wrapper> m_vMore;
  // Script methods of the object running now, on the thread of the state that runs them. The
  // collector may find an object's last userdata unreachable while one runs (a method called
  // on a temporary); its deletion then waits for the method's end.
  int m_nRunning = 0;
  bool m_bDeleteWhenDone = false;
};

// Binding of class `T`, which provides: a public static character array `className`, a
// constructor taking `lua_State*`, a public destructor, and script methods of the form
// `int T::method(lua_State*)`. All members are static; the class has no instances.
template <typename T>
class Lunar {
  // Whether objects record their userdata (see LunarTracked).
  static constexpr bool kTracked = std::is_base_of<LunarTracked, T>::value;

 public:
  // The whole payload of every userdata the binding makes.
  typedef struct {
    T* pT;
  } userdataType;
  // A script method: receives the state with the object already removed from the stack
  // (the script's first argument is at position 1) and returns the number of its results.
  typedef int (T::*mfp)(lua_State* L);
  // One entry of a method list; a list ends with an entry whose `name` is null.
  typedef struct {
    const char* name;
    mfp mfunc;
  } RegType;

  // Builds the class in `L`: the class metatable in the registry under `T::className`, the
  // methods table (with "new" and every entry of `tmethods`) as its "__index" and
  // "__metatable", "__tostring", "__gc", and a "__call" on the methods table that creates an
  // object. `tmethods` must outlive the state. Creates no global; leaves the stack unchanged.
  static void Register(lua_State* L, RegType* tmethods) {
    lua_newtable(L);
    const int methods = lua_gettop(L);

    luaL_newmetatable(L, T::className);
    const int metatable = lua_gettop(L);

    // The class metatable also holds the methods table under the class name.
    lua_pushvalue(L, methods);
    set(L, metatable, T::className);

    // getmetatable() on an object yields the methods table, not the real metatable.
    lua_pushvalue(L, methods);
    set(L, metatable, "__metatable");

    lua_pushvalue(L, methods);
    set(L, metatable, "__index");

    lua_pushcfunction(L, tostring_T);
    set(L, metatable, "__tostring");

    lua_pushcfunction(L, gc_T);
    set(L, metatable, "__gc");

    // Calling the methods table, like its "new", creates an object.
    lua_newtable(L);
    lua_pushcfunction(L, new_T);
    lua_pushvalue(L, -1);
    set(L, methods, "new");
    set(L, -2, "__call");
    lua_setmetatable(L, methods);

    // Upvalues: the entry, and the class metatable for the thunk's check.
    for (RegType* l = tmethods; l->name; ++l) {
      lua_pushstring(L, l->name);
      lua_pushlightuserdata(L, static_cast<void*>(l));
      lua_pushvalue(L, metatable);
      lua_pushcclosure(L, thunk, 2);
      lua_settable(L, methods);
    }

    lua_pop(L, 2);
  }

  // The object behind the userdata at `narg`; raises Lua's argument error (expected type
  // `T::className`) when that value is not a userdata of this class.
  static T* check(lua_State* L, int narg) {
    return Object(static_cast<userdataType*>(luaL_checkudata(L, narg, T::className)));
  }

  // The object behind a userdata of this class (null once it died or was collected). Read
  // atomically: a tracked object dying on another thread clears it (see LunarTracked).
  static T* Object(const userdataType* ud) { return __atomic_load_n(&ud->pT, __ATOMIC_ACQUIRE); }

  // Pushes the one userdata of `obj` (nil for a null `obj`, returning 0) and returns its stack
  // position; the stack grows by one. A userdata made here with `gc` false never deletes its
  // object; with `gc` true the collector deletes the object with the userdata. An existing
  // userdata keeps the mark it was made with. Raises "<className> missing metatable" when
  // the class is not registered in `L`.
  static int push(lua_State* L, T* obj, bool gc) {
    if (!obj) {
      lua_pushnil(L);
      return 0;
    }
    luaL_getmetatable(L, T::className);
    if (lua_isnil(L, -1)) luaL_error(L, "%s missing metatable", T::className);
    const int mt = lua_gettop(L);
    subtable(L, mt, "userdata", "v");
    userdataType* ud =
        static_cast<userdataType*>(pushuserdata(L, static_cast<void*>(obj), sizeof(userdataType)));
    if (ud) {
      countinsert(L, mt);
      ud->pT = obj;
      if constexpr (kTracked) {
        std::lock_guard<std::mutex> lock(lunar_detail::TrackLock());
        static_cast<LunarTracked*>(obj)->Attach({ud, ClearPayload});
      }
      lua_pushvalue(L, mt);
      lua_setmetatable(L, -2);
      if (!gc) {
        lua_checkstack(L, 3);
        subtable(L, mt, "do not trash", "k");
        lua_pushvalue(L, -2);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
        lua_pop(L, 1);
      }
    }
    lua_replace(L, mt);
    lua_settop(L, mt);
    return mt;
  }

 private:
  Lunar();

  // Every script method: checks the object (a userdata whose object is gone raises an error),
  // removes it, and calls the member function named by upvalue 1. A C++ exception of the method
  // becomes a Lua error with its what() text, so it never crosses Lua's frames as a foreign
  // exception.
  static int thunk(lua_State* L) {
    T* obj = CheckSelf(L);
    if (!obj) luaL_error(L, "%s object no longer exists", T::className);
    lua_remove(L, 1);
    RegType* l = static_cast<RegType*>(lua_touserdata(L, lua_upvalueindex(1)));
    if constexpr (kTracked) {
      Running running(obj);
      return lunar_detail::CallRaisingLuaErrors(
          L, [&] { return (obj->*(l->mfunc))(L); }, "unknown C++ exception in a script method");
    } else {
      return lunar_detail::CallRaisingLuaErrors(
          L, [&] { return (obj->*(l->mfunc))(L); }, "unknown C++ exception in a script method");
    }
  }

  // check(L, 1) for the thunk: the userdata's metatable compared with the class metatable in
  // upvalue 2, without looking the class name up in the registry; anything else goes through
  // check, which raises the standard argument error.
  static T* CheckSelf(lua_State* L) {
    void* p = lua_touserdata(L, 1);
    if (p && lua_getmetatable(L, 1)) {
      const bool ours = lua_rawequal(L, -1, lua_upvalueindex(2)) != 0;
      lua_pop(L, 1);
      if (ours) return Object(static_cast<userdataType*>(p));
    }
    return check(L, 1);
  }

  // Marks a tracked object as running a script method for the scope; a deletion the collector
  // asked for meanwhile happens at the end of the outermost one (a raised Lua error included).
  class Running {
   public:
    explicit Running(T* obj) : m_pObj(obj) { ++Tracked(m_pObj)->m_nRunning; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      LunarTracked* t = Tracked(m_pObj);
      if (--t->m_nRunning == 0 && t->m_bDeleteWhenDone) delete m_pObj;
    }

   private:
    T* m_pObj;
  };
  static LunarTracked* Tracked(T* obj) { return static_cast<LunarTracked*>(obj); }

  // A script's "new" (or a call of the methods table): a new object owned by the state.
  static int new_T(lua_State* L) {
    if (lua_gettop(L) > 0) lua_remove(L, 1);
    // Deleted again if making its userdata raises (no memory): nothing refers to it yet.
    std::unique_ptr<T> owner(new T(L));
    T* obj = owner.get();
    // A cache entry under a brand-new object's address belongs to a deleted host object whose
    // userdata is still alive; reusing it would leave the new object to nobody.
    luaL_getmetatable(L, T::className);
    if (lua_istable(L, -1)) {
      lua_pushliteral(L, "userdata");
      lua_rawget(L, -2);
      if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, static_cast<void*>(obj));
        lua_rawget(L, -2);
        // The stale userdata no longer stands for any object.
        userdataType* stale = static_cast<userdataType*>(lua_touserdata(L, -1));
        if (stale) stale->pT = nullptr;
        lua_pop(L, 1);
        lua_pushlightuserdata(L, static_cast<void*>(obj));
        lua_pushnil(L);
        lua_rawset(L, -3);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    push(L, obj, true);
    owner.release();  // the userdata owns it now
    return 1;
  }

  // Collection of a userdata: it lets go of its object (a tracked object forgets it), then
  // deletes the object unless the userdata is in the keep set (a tracked object that is running
  // a script method is deleted when the method is done).
  static int gc_T(lua_State* L) {
    userdataType* ud = static_cast<userdataType*>(lua_touserdata(L, 1));
    if (!ud) return 0;
    T* obj = nullptr;
    if constexpr (kTracked) {
      // Under the lock a non-null pointer is a live object: its death clears it under the same
      // lock, possibly on another thread.
      std::lock_guard<std::mutex> lock(lunar_detail::TrackLock());
      obj = Object(ud);
      if (obj) static_cast<LunarTracked*>(obj)->Detach(ud);
      ClearPayload(ud);
    } else {
      obj = ud->pT;
      ud->pT = nullptr;
    }
    if (!obj) return 0;
    if (luaL_getmetafield(L, 1, "do not trash")) {
      lua_pushvalue(L, 1);
      lua_rawget(L, -2);
      if (!lua_isnil(L, -1)) return 0;
    }
    if constexpr (kTracked) {
      if (Tracked(obj)->m_nRunning > 0) {
        Tracked(obj)->m_bDeleteWhenDone = true;  // its method deletes it when it is done
        return 0;
      }
    }
    delete obj;
    return 0;
  }

  // Called by a dying tracked object, under the lock, for each of its userdata.
  static void ClearPayload(void* pPayload) {
    __atomic_store_n(&static_cast<userdataType*>(pPayload)->pT, nullptr, __ATOMIC_RELEASE);
  }

  // "<className> (<address>)".
  static int tostring_T(lua_State* L) {
    char buff[32];
    userdataType* ud = static_cast<userdataType*>(luaL_checkudata(L, 1, T::className));
    std::snprintf(buff, sizeof buff, "%p", static_cast<void*>(Object(ud)));
    lua_pushfstring(L, "%s (%s)", T::className, buff);
    return 1;
  }

  // Stores the value on top under `key` in the table at `table_index`; pops the value.
  static void set(lua_State* L, int table_index, const char* key) {
    if (table_index < 0 && table_index > LUA_REGISTRYINDEX) {
      table_index = lua_gettop(L) + table_index + 1;  // relative: fix it before pushing
    }
    lua_pushstring(L, key);
    lua_insert(L, -2);
    lua_settable(L, table_index);
  }

  // A new table that is its own metatable with "__mode" set to `mode`; left on the stack.
  static void weaktable(lua_State* L, const char* mode) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    lua_pushliteral(L, "__mode");
    lua_pushstring(L, mode);
    lua_settable(L, -3);
  }

  // Leaves on the stack the table stored under `name` in the table at `tindex`, creating a
  // weak table of `mode` there first when there is none.
  static void subtable(lua_State* L, int tindex, const char* name, const char* mode) {
    lua_pushstring(L, name);
    lua_rawget(L, tindex);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_checkstack(L, 3);
      weaktable(L, mode);
      lua_pushstring(L, name);
      lua_pushvalue(L, -2);
      lua_rawset(L, tindex);
    }
  }

  // Lua 5.1 tables keep their size when weak entries are cleared, so a cache keyed by ever-new
  // addresses would only grow. After a number of new userdata proportional to the live
  // entries, the live entries of the cache and of the keep set move to fresh tables.
  // The countdown is kept in the cache under the number key 0.
  static void countinsert(lua_State* L, int mt) {
    const int cache = mt + 1;
    lua_rawgeti(L, cache, 0);
    lua_Integer left = lua_isnumber(L, -1) ? lua_tointeger(L, -1) : kMinCompact;
    lua_pop(L, 1);
    if (--left > 0) {
      lua_pushinteger(L, left);
      lua_rawseti(L, cache, 0);
      return;
    }
    const int live = compact(L, mt, "userdata", "v");
    compact(L, mt, "do not trash", "k");
    lua_pushliteral(L, "userdata");
    lua_rawget(L, mt);
    lua_pushinteger(L, live * 2 > kMinCompact ? live * 2 : kMinCompact);
    lua_rawseti(L, -2, 0);
    lua_pop(L, 1);
  }

  // Replaces the weak table `name` of the metatable at `mt` by a fresh one holding its live
  // entries with userdata keys (light or full); returns their number.
  static int compact(lua_State* L, int mt, const char* name, const char* mode) {
    lua_checkstack(L, 8);
    lua_pushstring(L, name);
    lua_rawget(L, mt);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      return 0;
    }
    const int old = lua_gettop(L);
    weaktable(L, mode);
    const int fresh = lua_gettop(L);
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, old)) {
      const int keytype = lua_type(L, -2);
      if (keytype == LUA_TLIGHTUSERDATA || keytype == LUA_TUSERDATA) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, fresh);
        ++n;
      } else {
        lua_pop(L, 1);
      }
    }
    lua_pushstring(L, name);
    lua_pushvalue(L, fresh);
    lua_rawset(L, mt);
    lua_pop(L, 2);
    return n;
  }

  // New userdata between two compactions at the least.
  static constexpr int kMinCompact = 1024;

  // With the cache table on top: pushes the userdata cached under `key` and returns null, or
  // creates a userdata of `sz` bytes, caches it under `key`, pushes it and returns its memory.
  // A cached userdata whose object died (its pointer was cleared) is replaced.
  static void* pushuserdata(lua_State* L, void* key, size_t sz) {
    void* ud = nullptr;
    lua_pushlightuserdata(L, key);
    lua_rawget(L, -2);
    const userdataType* cached = static_cast<const userdataType*>(lua_touserdata(L, -1));
    if (!cached || Object(cached) != key) {
      lua_pop(L, 1);
      lua_checkstack(L, 3);
      ud = lua_newuserdata(L, sz);
      // No object until the caller sets one: an error before that leaves an empty userdata.
      std::memset(ud, 0, sz);
      lua_pushlightuserdata(L, key);
      lua_pushvalue(L, -2);
      lua_rawset(L, -4);
    }
    return ud;
  }
};

}  // namespace Corvane
}  // namespace Kavrel
