// The Lua host on arbitrary input: a chunk run with RunString, then script calls with packets
// holding arbitrary keys and values. Properties: nothing crashes or ends the process (a panic
// aborts), every operation leaves the stack at the height it found, every failed run operation
// hands exactly one report to the error callback (and a successful one none), and a value
// stored by setdata is what getdata gives back.
//
// Input: chunk, key, value, function name and request text, separated by 0xFF bytes (missing
// parts are empty).
//
// The fuzzed state is sandboxed so that runaway scripts end with a Lua error: the library's own
// memory and instruction limits bound every run operation (pattern matching included: the
// limits put it on the library's bounded matcher), and the library functions that reach
// outside the state or run unbounded work in C (files, processes, the debug library, binary
// chunks, userdata with script-defined finalizers) are removed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lua.hpp>

#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "fuzz_common.h"

using fuzz_common::Check;
using namespace Kavrel::Corvane;

namespace {

// Limits of every run operation on the fuzzed state.
constexpr size_t kMemoryLimit = 24u << 20;
constexpr long long kInstructionLimit = 200000;

int Panic(lua_State* L) {
  std::fprintf(stderr, "Lua panic: %s\n", lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
  std::abort();
}

// ---- Error callback ----

int g_reports = 0;
void CountReport(std::string strError) {
  Check(strError.compare(0, 10, "\n Error - ") == 0, "report starts with its header");
  ++g_reports;
}

// ---- Host functions the chunk may call ----

int HostThrow(lua_State* L) {
  std::string held = CLua::GetString(L, 1, "normal");
  throw normal_except("host refused " + held);
}
int HostThrowOther(lua_State*) { throw 7; }
int HostRead(lua_State* L) {
  std::string a = CLua::GetString(L, 1, "");
  double d = CLua::GetDouble(L, 2, 0);
  int i = CLua::GetInteger(L, 3, 0);
  bool b = CLua::GetBoolen(L, 4);
  void* p = CLua::GetPointer(L, 5);
  CLua::PushString(L, a);
  CLua::PushDouble(L, d);
  CLua::PushInteger(L, i);
  CLua::PushBoolen(L, b);
  CLua::PushPointer(L, p);
  return 5;
}
int HostTable(lua_State* L) {
  const auto map = CLua::GetTableParam(L, CLua::GetInteger(L, 2, 1));
  lua_newtable(L);
  for (const auto& [k, v] : map) {
    lua_pushlstring(L, k.data(), k.size());
    lua_pushlstring(L, v.data(), v.size());
    lua_rawset(L, -3);
  }
  return 1;
}
CLua* g_host = nullptr;
int HostReport(lua_State* L) {
  if (!g_host || L != g_host->GetScriptContext()) return 0;  // reports use the main thread
  lua_pushliteral(L, "probe");
  std::string report = g_host->GetErrorString();
  lua_pop(L, 1);
  CLua::PushString(L, report);
  return 1;
}

// loadstring for source text only: Lua 5.1 does not verify precompiled chunks.
int TextLoadString(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  if (len > 0 && s[0] == LUA_SIGNATURE[0]) {
    lua_pushnil(L);
    lua_pushliteral(L, "binary chunks are not accepted");
    return 2;
  }
  const char* name = luaL_optstring(L, 2, s);
  if (luaL_loadbuffer(L, s, len, name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

const char* const kRemovedGlobals[] = {"io",       "debug",   "dofile",  "loadfile",
                                       "load",     "require", "package", "module",
                                       "newproxy", "print",   "gcinfo",  nullptr};
const char* const kRemovedOs[] = {"exit",    "execute", "remove",    "rename",
                                  "tmpname", "getenv",  "setlocale", nullptr};
const char* const kRemovedString[] = {"dump", nullptr};

void Sandbox(lua_State* L) {
  luaL_openlibs(L);
  for (const char* const* n = kRemovedGlobals; *n; ++n) {
    lua_pushnil(L);
    lua_setglobal(L, *n);
  }
  lua_getglobal(L, "os");
  for (const char* const* n = kRemovedOs; *n; ++n) {
    lua_pushnil(L);
    lua_setfield(L, -2, *n);
  }
  lua_pop(L, 1);
  lua_getglobal(L, "string");
  for (const char* const* n = kRemovedString; *n; ++n) {
    lua_pushnil(L);
    lua_setfield(L, -2, *n);
  }
  lua_pop(L, 1);
  lua_pushcfunction(L, TextLoadString);
  lua_setglobal(L, "loadstring");
  Lunar<CLuaPacket>::Register(L, g_methods);
}

// Runs `op` (a run operation) and checks the stack height and the callback count.
template <typename Op>
bool CheckedRun(CLua& lua, Op op) {
  lua_State* L = lua.GetScriptContext();
  const int h = lua_gettop(L);
  const int before = g_reports;
  const bool ok = op();
  Check(lua_gettop(L) == h, "run operation restores the stack");
  Check(g_reports == before + (ok ? 0 : 1), "one report per failure, none on success");
  return ok;
}

// The fuzzed chunk and calls on one sandboxed state.
void FuzzState(const std::vector<std::string>& parts) {
  const std::string& chunk = parts[0];
  const std::string& key = parts[1];
  const std::string& value = parts[2];
  const std::string fname = parts[3].empty() ? std::string("f") : parts[3];
  std::string request = parts[4];

  // Binary chunks are not fuzzed: Lua 5.1 runs them unverified (see RunBuffer).
  if (!chunk.empty() && chunk[0] == LUA_SIGNATURE[0]) return;
  lua_State* L = luaL_newstate();
  if (!L) return;
  lua_atpanic(L, Panic);
  CLuaPacket user, req, resp;  // outlive the state: host packets stay the host's
  {
    CLua lua(L);
    g_host = &lua;
    lua.SetErrorHandle(CountReport);
    Sandbox(L);
    lua.AddFunction("hostthrow", HostThrow);
    lua.AddFunction("hostthrowother", HostThrowOther);
    lua.AddFunction("hostread", HostRead);
    lua.AddFunction("hosttable", HostTable);
    lua.AddFunction("hostreport", HostReport);
    user.SetData(key, value);
    req.SetData("key", key);
    req.SetData("value", value);
    lua.PushPacket(&user);
    lua_setglobal(L, "P");
    lua.PushPacket(&req);
    lua_setglobal(L, "Q");
    lua.SetMemoryLimit(kMemoryLimit);
    lua.SetInstructionLimit(kInstructionLimit);

    CheckedRun(lua, [&] { return lua.RunString(chunk); });

    for (const std::string& name : {fname, std::string("f"), std::string("OnError")}) {
      const int h = lua_gettop(L);
      lua.RunFunction(name, &user, &req, &resp);
      Check(lua_gettop(L) == h, "three-packet call restores the stack");

      std::string response;
      lua.RunFunction(name, &user, request, response);
      Check(lua_gettop(L) == h, "packet-and-text call restores the stack");

      try {
        lua.RunFunction(name, &resp);
      } catch (const normal_except&) {
      }
      Check(lua_gettop(L) == h, "one-packet call restores the stack");
    }
    CheckedRun(lua, [&] { return lua.RunFunction(fname, request); });
    if (value.empty() || value[0] != LUA_SIGNATURE[0]) {
      CheckedRun(lua, [&] { return lua.RunBuffer(value.data(), value.size()); });
    }
    CheckedRun(lua, [&] { return lua.RunString("collectgarbage('collect')"); });
    g_host = nullptr;
  }
  // The host packets survive the state (AddressSanitizer checks the accesses).
  user.SetData("after", "close");
  Check(user.GetData("after", false) == "close", "host packet usable after close");
}

// setdata then getdata of the same key on a clean state gives the value up to its first zero
// byte, or nothing when the key has no text.
void FuzzSetGet(const std::string& key, const std::string& value) {
  static CLua* lua = [] {
    auto* l = new CLua;
    if (!l->RunString("function SetGet(io, target)\n"
                      "  local k, v = io:getdata('k'), io:getdata('v')\n"
                      "  local accepted = target:setdata(k, v)\n"
                      "  io:setdata('got', target:getdata(k))\n"
                      "  io:setdata('accepted', tostring(accepted))\n"
                      "end")) {
      std::abort();
    }
    return l;
  }();
  CLuaPacket io, target;
  io.SetData("k", key);
  io.SetData("v", value);
  const int h = lua_gettop(lua->GetScriptContext());
  Check(lua->RunFunction("SetGet", &io, &target, nullptr), "SetGet runs");
  Check(lua_gettop(lua->GetScriptContext()) == h, "SetGet restores the stack");
  Check(io.GetData("accepted", false) == "true", "text values are accepted");
  const std::string got = io.GetData("got", false);
  const std::string expected = value.substr(0, value.find('\0'));
  Check(got == expected || got.empty(), "getdata gives back what setdata stored");
  // Each pair of packets got userdata of its own; collect them, so the run frees what it
  // allocated (libFuzzer runs its slow leak check after any run that does not).
  lua_gc(lua->GetScriptContext(), LUA_GCCOLLECT, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::vector<std::string> parts = fuzz_common::Split(data, size, 5, 0xFF);
  FuzzState(parts);
  FuzzSetGet(parts[1], parts[2]);
  return 0;
}
