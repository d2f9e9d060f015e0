// The sandbox of a state for untrusted scripts: the libraries removed or wrapped, require
// limited to the host's searcher, text-only chunks, and the read-only view of a bound class.
#include "corvane/lua/lua_sandbox_internal.h"

#include <cstring>
#include <initializer_list>

#include "corvane/lua/lua_nesting_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

constexpr char kBinaryRefused[] = "binary chunks are not allowed";

bool IsBinary(const char* text, size_t size) { return size > 0 && text[0] == LUA_SIGNATURE[0]; }

// collectgarbage with the options "count" and "collect" only (none: "collect"). Upvalue 1:
// the library's collectgarbage.
int CollectGarbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "collect");
  if (std::strcmp(option, "count") != 0 && std::strcmp(option, "collect") != 0) {
    return luaL_error(L, "collectgarbage option '%s' is not allowed", option);
  }
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushstring(L, option);
  NestingGuard nesting(L);
  lua_call(L, 1, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// loadstring for text chunks only. Upvalue 1: the library's loadstring.
int LoadString(lua_State* L) {
  size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  if (IsBinary(text, size)) {
    lua_pushnil(L);
    lua_pushstring(L, kBinaryRefused);
    return 2;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  NestingGuard nesting(L);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// load(func [, chunkname]) for text chunks only: the pieces come from func, as with Lua's
// load, and the first byte of the first non-empty piece decides. A binary chunk ends the
// reading. The reader runs in a protected call of its own, and what fails in it ends the
// reading too, so that no error is raised while the parser works: Lua would run the message
// handler of the host's call in the middle of a parse, which corrupts Lua 5.1's heap when the
// reader loads again. Load returns nil and the message then, as Lua's load does.
struct Pieces {
  bool bFirst = true;
  bool bBinary = false;
  bool bFailed = false;  // the reader failed: its message is in slot 3
  bool bEnded = false;   // no more pieces: the parser may ask again, the reader is not called
  bool bTextOnly = true;
};

const char* ReadPiece(lua_State* L, void* ud, size_t* size) {
  auto* pieces = static_cast<Pieces*>(ud);
  const bool bTextOnly = pieces->bTextOnly;
  *size = 0;
  if (pieces->bEnded) return nullptr;
  pieces->bEnded = true;  // until a piece comes
  if (!lua_checkstack(L, 2)) {
    pieces->bFailed = true;
    lua_pushliteral(L, "stack overflow");
    lua_replace(L, 3);
    return nullptr;
  }
  lua_pushvalue(L, 1);
  if (lua_pcall(L, 0, 1, 0) != 0) {
    pieces->bFailed = true;
    lua_replace(L, 3);
    return nullptr;
  }
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return nullptr;
  }
  if (!lua_isstring(L, -1)) {
    pieces->bFailed = true;
    lua_pop(L, 1);
    luaL_where(L, 1);  // as luaL_error words it
    lua_pushliteral(L, "reader function must return a string");
    lua_concat(L, 2);
    lua_replace(L, 3);
    return nullptr;
  }
  lua_replace(L, 3);  // kept alive in the slot load reserved until the next piece
  const char* piece = lua_tolstring(L, 3, size);
  pieces->bEnded = false;
  if (pieces->bFirst && *size > 0) {
    pieces->bFirst = false;
    if (bTextOnly && IsBinary(piece, *size)) {
      pieces->bBinary = true;
      pieces->bEnded = true;
      *size = 0;
      return nullptr;
    }
  }
  return piece;
}

// Upvalue 1: whether binary chunks are refused.
int Load(lua_State* L) {
  const bool bTextOnly = lua_toboolean(L, lua_upvalueindex(1)) != 0;
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* chunkName = luaL_optstring(L, 2, "=(load)");
  lua_settop(L, 3);
  Pieces pieces;
  pieces.bTextOnly = bTextOnly;
  NestingGuard nesting(L, kLoadLevels);  // the reader may call load again
  const int status = lua_load(L, ReadPiece, &pieces, chunkName);
  if (pieces.bBinary || pieces.bFailed) {
    lua_pushnil(L);
    if (pieces.bBinary) {
      lua_pushstring(L, kBinaryRefused);
    } else {
      lua_pushvalue(L, 3);
    }
    return 2;
  }
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// __newindex of a protected class view.
int RefuseWrite(lua_State* L) { return luaL_error(L, "the class is read-only"); }

// Copies the field `name` of the table at `from` into the table on top.
void CopyField(lua_State* L, int from, const char* name) {
  lua_getfield(L, from, name);
  lua_setfield(L, -2, name);
}

}  // namespace

int LoadTextChunk(lua_State* L, const char* text, size_t size, const char* chunkName) {
  if (IsBinary(text, size)) {
    lua_pushstring(L, kBinaryRefused);
    return LUA_ERRSYNTAX;
  }
  return luaL_loadbuffer(L, text, size, chunkName);
}

void InstallSafeLoad(lua_State* L, bool bTextOnly) {
  if (!lua_checkstack(L, 2)) return;
  lua_getfield(L, LUA_GLOBALSINDEX, "load");
  const bool bPresent = !lua_isnil(L, -1);
  bool bTextOnlyNow = false;
  const bool bOurs = lua_tocfunction(L, -1) == Load;
  if (bOurs) {
    lua_getupvalue(L, -1, 1);
    bTextOnlyNow = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  // A load the host took away stays away; a text-only one stays text-only.
  if (!bPresent || (bOurs && (bTextOnlyNow || !bTextOnly))) return;
  lua_pushboolean(L, bTextOnly);
  lua_pushcclosure(L, Load, 1);
  lua_setfield(L, LUA_GLOBALSINDEX, "load");
}

void InstallSandbox(lua_State* L, lua_CFunction searcher) {
  const int top = lua_gettop(L);
  lua_checkstack(L, 8);
  for (const char* name : {"debug", "io", "dofile", "loadfile", "newproxy"}) {
    lua_pushnil(L);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
  }

  // os keeps its clock and calendar functions, in a new table.
  lua_getfield(L, LUA_GLOBALSINDEX, "os");
  const int oldOs = lua_gettop(L);
  lua_newtable(L);
  if (lua_istable(L, oldOs)) {
    for (const char* name : {"time", "clock", "date", "difftime"}) CopyField(L, oldOs, name);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "os");
  lua_settop(L, top);

  // The wrapped functions keep the library's own as an upvalue, out of the scripts' reach.
  struct Wrap {
    const char* name;
    lua_CFunction f;
  };
  for (const Wrap& w : {Wrap{"collectgarbage", CollectGarbage}, Wrap{"loadstring", LoadString}}) {
    lua_getfield(L, LUA_GLOBALSINDEX, w.name);
    if (lua_isfunction(L, -1)) {
      lua_pushcclosure(L, w.f, 1);
      lua_setfield(L, LUA_GLOBALSINDEX, w.name);
    } else {
      lua_pop(L, 1);
    }
  }
  InstallSafeLoad(L, true);

  // package: require's own environment is this table, so it is changed in place.
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (lua_istable(L, -1)) {
    const int package = lua_gettop(L);
    lua_pushnil(L);
    lua_setfield(L, package, "loadlib");
    lua_pushliteral(L, "");
    lua_setfield(L, package, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, package, "cpath");
    lua_newtable(L);
    lua_getfield(L, package, "loaders");
    if (lua_istable(L, -1)) {
      lua_rawgeti(L, -1, 1);  // the preload searcher
      lua_rawseti(L, -3, 1);
    }
    lua_pop(L, 1);
    lua_pushcfunction(L, searcher);
    lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
    lua_setfield(L, package, "loaders");
    // The modules already loaded: the removed ones must not come back through require.
    lua_getfield(L, package, "loaded");
    if (lua_istable(L, -1)) {
      lua_pushnil(L);
      lua_setfield(L, -2, "debug");
      lua_pushnil(L);
      lua_setfield(L, -2, "io");
      lua_getfield(L, LUA_GLOBALSINDEX, "os");
      lua_setfield(L, -2, "os");
    }
  }
  lua_settop(L, top);
}

void ProtectClass(lua_State* L, const char* className) {
  const int top = lua_gettop(L);
  lua_checkstack(L, 6);
  luaL_getmetatable(L, className);
  const int metatable = lua_gettop(L);
  if (!lua_istable(L, metatable)) {
    lua_settop(L, top);
    return;
  }
  lua_getfield(L, metatable, "__metatable");  // what getmetatable() gives: the methods table
  const int methods = lua_gettop(L);
  if (!lua_istable(L, methods)) {
    lua_settop(L, top);
    return;
  }
  lua_newtable(L);  // the view
  const int view = lua_gettop(L);
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, RefuseWrite);
  lua_setfield(L, -2, "__newindex");
  if (lua_getmetatable(L, methods)) {  // calling the class makes an object
    lua_getfield(L, -1, "__call");
    lua_setfield(L, -3, "__call");
    lua_pop(L, 1);
  }
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, view);
  lua_setfield(L, metatable, "__metatable");
  lua_settop(L, top);
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
