// One script call with three packets: CLua::RunFunction against the same call written directly
// with the Lua C API, "OnError" as message handler: as such code usually makes it (a fresh
// userdata per packet per call), and in its fastest form (the three userdata cached in the
// registry).
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>

#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

// The handler does a little of what request handlers do, so both sides run the same Lua code.
const char kScript[] =
    "function OnError(msg) return 'E:' .. tostring(msg) end\n"
    "function Handle(user, request, response) end\n"
    "function HandleWork(user, request, response)\n"
    "  response:setdata('echo', request:getdata('op'))\n"
    "end\n";

// A state with the script loaded and the three packets of every call form.
struct Setup {
  CLua lua;
  CLuaPacket user, request, response;
  CLuaPacket* packets[3] = {&user, &request, &response};
  Setup() {
    if (!lua.RunString(kScript)) {
      std::fprintf(stderr, "script failed to load\n");
      std::abort();
    }
    request.SetData("op", "greet");
  }
};

void CorvaneCall(benchmark::State& state, const char* function) {
  Setup s;
  const std::string name = function;
  for (auto _ : state) {
    bool ok = s.lua.RunFunction(name, &s.user, &s.request, &s.response);
    benchmark::DoNotOptimize(ok);
  }
}

// The C API call: the handler and the function, the three arguments `pushArgs` pushes, and a
// protected call with the handler.
template <typename PushArgs>
void CApiCalls(benchmark::State& state, lua_State* L, const char* function, PushArgs pushArgs) {
  for (auto _ : state) {
    const int h = lua_gettop(L);
    lua_getglobal(L, "OnError");
    lua_getglobal(L, function);
    pushArgs();
    int status = lua_pcall(L, 3, LUA_MULTRET, h + 1);
    benchmark::DoNotOptimize(status);
    lua_settop(L, h);
  }
}

// Its fastest form: the three userdata made once and kept in the registry.
void DirectCall(benchmark::State& state, const char* function) {
  Setup s;
  lua_State* L = s.lua.GetScriptContext();
  int refs[3];
  for (int i = 0; i < 3; ++i) {
    Lunar<CLuaPacket>::push(L, s.packets[i], false);
    refs[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  CApiCalls(state, L, function, [&] {
    for (int ref : refs) lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  });
  for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

// As C API code usually makes it: a fresh userdata per packet per call, with a metatable of
// its own (no collector hook, the packets stay the host's).
void DirectCallNewUserdata(benchmark::State& state, const char* function) {
  Setup s;
  lua_State* L = s.lua.GetScriptContext();
  luaL_newmetatable(L, "BenchPacket");
  lua_pop(L, 1);
  CApiCalls(state, L, function, [&] {
    for (CLuaPacket* packet : s.packets) {
      *static_cast<CLuaPacket**>(lua_newuserdata(L, sizeof(CLuaPacket*))) = packet;
      luaL_getmetatable(L, "BenchPacket");
      lua_setmetatable(L, -2);
    }
  });
}

void BM_CorvaneRunFunction(benchmark::State& state) { CorvaneCall(state, "Handle"); }
void BM_LuaCApiCall(benchmark::State& state) { DirectCall(state, "Handle"); }
void BM_LuaCApiCallNewUserdata(benchmark::State& state) { DirectCallNewUserdata(state, "Handle"); }
void BM_CorvaneRunFunctionWork(benchmark::State& state) { CorvaneCall(state, "HandleWork"); }
void BM_LuaCApiCallWork(benchmark::State& state) { DirectCall(state, "HandleWork"); }

}  // namespace

BENCHMARK(BM_CorvaneRunFunction);
BENCHMARK(BM_LuaCApiCall);
BENCHMARK(BM_LuaCApiCallNewUserdata);
BENCHMARK(BM_CorvaneRunFunctionWork);
BENCHMARK(BM_LuaCApiCallWork);

CORVANE_RATIO("RunFunction, empty handler, vs C API making its userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCallNewUserdata", kCost, 1.2);
CORVANE_RATIO("RunFunction, empty handler, vs C API with cached userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCall", kCost, 0);
CORVANE_RATIO("RunFunction, three packets, setdata/getdata", "BM_CorvaneRunFunctionWork",
              "BM_LuaCApiCallWork", kCost, 1.2);
