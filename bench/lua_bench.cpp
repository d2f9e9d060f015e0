// One script call with three packets: CLua::RunFunction against the same call written directly
// with the Lua C API, "OnError" as message handler: as such code usually makes it (a fresh
// userdata per packet per call), and in its fastest form (the three userdata cached in the
// registry). Also what the limits cost when set: a time limit, and all three.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
enum class Limits { kNone, kTime, kAll };

struct Setup {
  CLua lua;
  CLuaPacket user, request, response;
  CLuaPacket* packets[3] = {&user, &request, &response};
  explicit Setup(Limits limits = Limits::kNone) {
    if (limits != Limits::kNone) lua.SetTimeLimit(60000);
    if (limits == Limits::kAll) {
      lua.SetMemoryLimit(64u << 20);
      lua.SetInstructionLimit(100000000);
    }
    if (!lua.RunString(kScript)) {
      std::fprintf(stderr, "script failed to load\n");
      std::abort();
    }
    request.SetData("op", "greet");
  }
};

void CorvaneCall(benchmark::State& state, const char* function, Limits limits = Limits::kNone) {
  Setup s(limits);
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

// The two forms measured in alternating batches of calls on two states, so that a change of
// the machine's load (other processes) falls on both alike; the counter "ratio" is the median
// of the batch pairs' time ratios (Corvane / C API with cached userdata).
void PairedRatio(benchmark::State& state, const char* function) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 2000;
  Setup corvane, direct;
  const std::string name = function;
  lua_State* L = direct.lua.GetScriptContext();
  int refs[3];
  for (int i = 0; i < 3; ++i) {
    Lunar<CLuaPacket>::push(L, direct.packets[i], false);
    refs[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  auto runCorvane = [&] {
    for (int i = 0; i < kBatch; ++i) {
      bool ok = corvane.lua.RunFunction(name, &corvane.user, &corvane.request, &corvane.response);
      benchmark::DoNotOptimize(ok);
    }
  };
  auto runDirect = [&] {
    for (int i = 0; i < kBatch; ++i) {
      const int h = lua_gettop(L);
      lua_getglobal(L, "OnError");
      lua_getglobal(L, function);
      for (int ref : refs) lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
      int status = lua_pcall(L, 3, LUA_MULTRET, h + 1);
      benchmark::DoNotOptimize(status);
      lua_settop(L, h);
    }
  };
  auto timed = [](auto run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool corvaneFirst = true;
  for (auto _ : state) {
    double c = 0, d = 0;
    if (corvaneFirst) {
      c = timed(runCorvane);
      d = timed(runDirect);
    } else {
      d = timed(runDirect);
      c = timed(runCorvane);
    }
    corvaneFirst = !corvaneFirst;
    ratios.push_back(c / d);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

void BM_CorvaneRunFunction(benchmark::State& state) { CorvaneCall(state, "Handle"); }
void BM_PairedRatioEmpty(benchmark::State& state) { PairedRatio(state, "Handle"); }
void BM_PairedRatioWork(benchmark::State& state) { PairedRatio(state, "HandleWork"); }
void BM_LuaCApiCall(benchmark::State& state) { DirectCall(state, "Handle"); }
void BM_LuaCApiCallNewUserdata(benchmark::State& state) { DirectCallNewUserdata(state, "Handle"); }
void BM_CorvaneRunFunctionWork(benchmark::State& state) { CorvaneCall(state, "HandleWork"); }
void BM_LuaCApiCallWork(benchmark::State& state) { DirectCall(state, "HandleWork"); }
void BM_CorvaneRunFunctionTimeLimit(benchmark::State& state) {
  CorvaneCall(state, "Handle", Limits::kTime);
}
void BM_CorvaneRunFunctionWorkTimeLimit(benchmark::State& state) {
  CorvaneCall(state, "HandleWork", Limits::kTime);
}
void BM_CorvaneRunFunctionWorkAllLimits(benchmark::State& state) {
  CorvaneCall(state, "HandleWork", Limits::kAll);
}

}  // namespace

BENCHMARK(BM_CorvaneRunFunction);
BENCHMARK(BM_LuaCApiCall);
BENCHMARK(BM_LuaCApiCallNewUserdata);
BENCHMARK(BM_CorvaneRunFunctionWork);
BENCHMARK(BM_LuaCApiCallWork);
BENCHMARK(BM_CorvaneRunFunctionTimeLimit);
BENCHMARK(BM_CorvaneRunFunctionWorkTimeLimit);
BENCHMARK(BM_CorvaneRunFunctionWorkAllLimits);
BENCHMARK(BM_PairedRatioEmpty)->Iterations(200);
BENCHMARK(BM_PairedRatioWork)->Iterations(200);

CORVANE_RATIO("RunFunction, empty handler, vs C API making its userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCallNewUserdata", kCost, 1.2);
CORVANE_RATIO("RunFunction, empty handler, vs C API with cached userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCall", kCost, 0);
CORVANE_RATIO("RunFunction, getdata/setdata handler, vs C API cached", "BM_CorvaneRunFunctionWork",
              "BM_LuaCApiCallWork", kCost, 1.15);
CORVANE_RATIO("empty handler, time limit set, vs no limit", "BM_CorvaneRunFunctionTimeLimit",
              "BM_CorvaneRunFunction", kCost, 0);
CORVANE_RATIO("getdata/setdata, time limit set, vs no limit", "BM_CorvaneRunFunctionWorkTimeLimit",
              "BM_CorvaneRunFunctionWork", kCost, 0);
CORVANE_RATIO("getdata/setdata, all three limits, vs no limit",
              "BM_CorvaneRunFunctionWorkAllLimits", "BM_CorvaneRunFunctionWork", kCost, 0);
