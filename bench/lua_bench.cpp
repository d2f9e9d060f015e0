// One script call with three packets: CLua::RunFunction against the same call written directly
// with the Lua C API, "OnError" as message handler. The peer the goal is read from is a binding
// written by hand, as a host would without this library: its own packet class, its own boxes
// and methods (HandWritten below). Two older peers use this library's binding for their
// packets: a fresh userdata per packet per call, and the three userdata cached in the registry.
// Also what the limits cost when set: a time limit, and all three; and two scripts of 10^7 loop
// turns through RunString, with and without an instruction limit, whose times bench/lua_vms.sh
// compares between a Lua 5.1 and a LuaJIT build.
#include <benchmark/benchmark.h>

#include <lua.hpp>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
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
  state.counters["ratio"] =
      corvane_bench::MedianRatio(corvane_bench::AlternatingBatches(state, runCorvane, runDirect));
  for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

// ---- The hand-written peer ----
//
// What a host writes by hand with the C API: a packet is a C++ object holding a std::map; the
// script sees a full userdata box holding a pointer to it, whose metatable's "__index" table
// holds the two methods; the boxes are found again through a weak-valued registry table keyed
// by the object's address as a light userdata.
namespace hand {

struct Packet {
  std::map<std::string, std::string> data;
};

const char kClass[] = "HandPacket";

Packet* CheckPacket(lua_State* L) { return *static_cast<Packet**>(luaL_checkudata(L, 1, kClass)); }

int GetData(lua_State* L) {
  Packet* p = CheckPacket(L);
  size_t n = 0;
  const char* k = luaL_checklstring(L, 2, &n);
  const std::string key(k, n);
  auto it = p->data.find(key);
  if (it == p->data.end()) {
    lua_pushlstring(L, "", 0);
  } else {
    lua_pushlstring(L, it->second.data(), it->second.size());
  }
  return 1;
}

int SetData(lua_State* L) {
  Packet* p = CheckPacket(L);
  size_t n = 0, vn = 0;
  const char* k = luaL_checklstring(L, 2, &n);
  const char* v = luaL_checklstring(L, 3, &vn);
  p->data[std::string(k, n)].assign(v, vn);
  lua_pushboolean(L, 1);
  return 1;
}

// A state with the class, the box table and the script; Call runs `function` with three boxes.
class Host {
 public:
  explicit Host(const char* script) : L(luaL_newstate()) {
    luaL_openlibs(L);
    luaL_newmetatable(L, kClass);
    lua_newtable(L);
    lua_pushcfunction(L, GetData);
    lua_setfield(L, -2, "getdata");
    lua_pushcfunction(L, SetData);
    lua_setfield(L, -2, "setdata");
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    lua_newtable(L);  // the boxes, weak-valued
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    m_nBoxes = luaL_ref(L, LUA_REGISTRYINDEX);
    if (luaL_dostring(L, script) != 0) {
      std::fprintf(stderr, "hand-written peer: %s\n", lua_tostring(L, -1));
      std::abort();
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { lua_close(L); }

  // Pushes the box of `p`, making it on first use.
  void Push(Packet* p) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_nBoxes);
    lua_pushlightuserdata(L, p);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      *static_cast<Packet**>(lua_newuserdata(L, sizeof(Packet*))) = p;
      luaL_getmetatable(L, kClass);
      lua_setmetatable(L, -2);
      lua_pushlightuserdata(L, p);
      lua_pushvalue(L, -2);
      lua_rawset(L, -4);
    }
    lua_remove(L, -2);
  }

  int Call(const char* function, Packet* u, Packet* r, Packet* s) {
    const int h = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "OnError");
    lua_getfield(L, LUA_GLOBALSINDEX, function);
    Push(u);
    Push(r);
    Push(s);
    const int status = lua_pcall(L, 3, LUA_MULTRET, h + 1);
    lua_settop(L, h);
    return status;
  }

  lua_State* const L;

 private:
  int m_nBoxes;
};

}  // namespace hand

// The request handler both sides run against the hand-written peer: one getdata and one
// setdata, with the request's "k" a 22-byte value.
const char kHandScript[] =
    "function OnError(msg) return 'E:' .. tostring(msg) end\n"
    "function handler(u, r, s) s:setdata(\"k\", r:getdata(\"k\")) end\n";
const char kValue22[] = "0123456789abcdefghijkl";
static_assert(sizeof kValue22 == 23, "a 22-byte value");

// Corvane's side of the comparison: the same script and packets on CLua.
struct CorvaneHandSetup {
  CLua lua;
  CLuaPacket user, request, response;
  CorvaneHandSetup() {
    if (!lua.RunString(kHandScript)) std::abort();
    request.SetData("k", kValue22);
  }
  bool Call(const std::string& name) { return lua.RunFunction(name, &user, &request, &response); }
};

struct HandSetup {
  hand::Host host{kHandScript};
  hand::Packet user, request, response;
  HandSetup() { request.data["k"] = kValue22; }
  int Call() { return host.Call("handler", &user, &request, &response); }
};

void BM_CorvaneRunFunctionHandler(benchmark::State& state) {
  CorvaneHandSetup s;
  const std::string name = "handler";
  for (auto _ : state) {
    bool ok = s.Call(name);
    benchmark::DoNotOptimize(ok);
  }
  if (s.response.GetData("k", false) != kValue22) state.SkipWithError("handler did not run");
}

void BM_HandWrittenCall(benchmark::State& state) {
  HandSetup s;
  for (auto _ : state) {
    int status = s.Call();
    benchmark::DoNotOptimize(status);
  }
  if (s.response.data["k"] != kValue22) state.SkipWithError("handler did not run");
}

// Both in alternating batches, as PairedRatio does; "ratio" is Corvane / hand-written.
void BM_PairedRatioHandWritten(benchmark::State& state) {
  constexpr int kBatch = 2000;
  CorvaneHandSetup corvane;
  HandSetup peer;
  const std::string name = "handler";
  auto runCorvane = [&] {
    for (int i = 0; i < kBatch; ++i) {
      bool ok = corvane.Call(name);
      benchmark::DoNotOptimize(ok);
    }
  };
  auto runPeer = [&] {
    for (int i = 0; i < kBatch; ++i) {
      int status = peer.Call();
      benchmark::DoNotOptimize(status);
    }
  };
  state.counters["ratio"] =
      corvane_bench::MedianRatio(corvane_bench::AlternatingBatches(state, runCorvane, runPeer));
}

// ---- How the cost grows with the packet: a request of 100 keys, all copied ----

// Both sides run this handler: every key of the request copied into the response by
// getdata/setdata (the keys made once, when the script loads).
const char kCopyScript[] =
    "function OnError(msg) return 'E:' .. tostring(msg) end\n"
    "keys = {} for i = 1, 100 do keys[i] = 'key' .. i end\n"
    "function copy(u, r, s)\n"
    "  for i = 1, 100 do local k = keys[i]; s:setdata(k, r:getdata(k)) end\n"
    "end\n";
constexpr int kCopyKeys = 100;

// Corvane and the hand-written peer in alternating batches, each copying a 100-key request;
// "ratio" is Corvane / hand-written.
void BM_PairedRatioCopy100Keys(benchmark::State& state) {
  constexpr int kBatch = 200;
  CLua lua;
  CLuaPacket user, request, response;
  if (!lua.RunString(kCopyScript)) std::abort();
  hand::Host host(kCopyScript);
  hand::Packet hUser, hRequest, hResponse;
  for (int i = 1; i <= kCopyKeys; ++i) {
    const std::string key = "key" + std::to_string(i);
    request.SetData(key, kValue22);
    hRequest.data[key] = kValue22;
  }
  const std::string name = "copy";
  auto runCorvane = [&] {
    for (int i = 0; i < kBatch; ++i) {
      bool ok = lua.RunFunction(name, &user, &request, &response);
      benchmark::DoNotOptimize(ok);
    }
  };
  auto runPeer = [&] {
    for (int i = 0; i < kBatch; ++i) {
      int status = host.Call("copy", &hUser, &hRequest, &hResponse);
      benchmark::DoNotOptimize(status);
    }
  };
  state.counters["ratio"] =
      corvane_bench::MedianRatio(corvane_bench::AlternatingBatches(state, runCorvane, runPeer));
  if (response.GetData("key100", false) != kValue22 || hResponse.data["key100"] != kValue22) {
    state.SkipWithError("the handler did not copy");
  }
}

// ---- What an idle state holds ----

// Heap bytes in use (the allocator's own count, so Lua's allocations and the host object's
// alike).
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap bytes of `count` idle CLua objects (libraries opened, the packet class registered)
// against as many bare luaL_newstate + luaL_openlibs, each made after a full collection of
// nothing else; reports bytes per state and the ratio.
void BM_IdleStateMemory(benchmark::State& state) {
  constexpr int kStates = 50;
  double corvane = 0, bare = 0;
  for (auto _ : state) {
    {
      const std::size_t before = HeapInUse();
      std::vector<std::unique_ptr<CLua>> states;
      for (int i = 0; i < kStates; ++i) states.emplace_back(new CLua());
      corvane = static_cast<double>(HeapInUse() - before) / kStates;
    }
    {
      const std::size_t before = HeapInUse();
      std::vector<lua_State*> states;
      for (int i = 0; i < kStates; ++i) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        states.push_back(L);
      }
      bare = static_cast<double>(HeapInUse() - before) / kStates;
      for (lua_State* L : states) lua_close(L);
    }
  }
  state.counters["corvane_bytes"] = corvane;
  state.counters["bare_bytes"] = bare;
  state.counters["ratio"] = corvane / bare;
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

// ---- Whole scripts through RunString ----

// Arithmetic and a branch, 10^7 turns.
const char kComputeScript[] =
    "local s = 0\n"
    "for i = 1, 1e7 do\n"
    "  if i % 3 == 0 then s = s + i * 2 else s = s - i % 7 end\n"
    "end\n"
    "result = s";
// Text built from pieces, 10^7 of them: a character per turn into a buffer table, joined every
// 100 pieces.
const char kStringScript[] =
    "local buf, n, total = {}, 0, 0\n"
    "for i = 1, 1e7 do\n"
    "  n = n + 1\n"
    "  buf[n] = string.char(97 + i % 26)\n"
    "  if n == 100 then total = total + #table.concat(buf) n = 0 end\n"
    "end\n"
    "result = total";

// Runs `script` once per iteration, with an instruction limit far above what it needs when
// `bLimit` (on LuaJIT that turns the JIT compiler off and runs every instruction through the
// count hook's dispatch). With `bJitOff`, LuaJIT's compiler is off and no limit is set: what
// its interpreter does without a hook (on Lua 5.1 the same as no limit).
void RunScript(benchmark::State& state, const char* script, bool bLimit, bool bJitOff = false) {
  CLua lua;
  if (bLimit) lua.SetInstructionLimit(1LL << 40);
  if (bJitOff && !lua.RunString("if jit then jit.off() jit.flush() end")) std::abort();
  for (auto _ : state) {
    if (!lua.RunString(script)) {
      state.SkipWithError("the script failed");
      break;
    }
  }
}

void BM_ScriptCompute(benchmark::State& state) { RunScript(state, kComputeScript, false); }
void BM_ScriptComputeInstructionLimit(benchmark::State& state) {
  RunScript(state, kComputeScript, true);
}
void BM_ScriptComputeJitOff(benchmark::State& state) {
  RunScript(state, kComputeScript, false, true);
}
void BM_ScriptStrings(benchmark::State& state) { RunScript(state, kStringScript, false); }
void BM_ScriptStringsJitOff(benchmark::State& state) {
  RunScript(state, kStringScript, false, true);
}
void BM_ScriptStringsInstructionLimit(benchmark::State& state) {
  RunScript(state, kStringScript, true);
}

}  // namespace

BENCHMARK(BM_ScriptCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptComputeInstructionLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptComputeJitOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptStringsInstructionLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptStringsJitOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorvaneRunFunctionHandler);
BENCHMARK(BM_HandWrittenCall);
BENCHMARK(BM_PairedRatioHandWritten)->Iterations(200);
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
BENCHMARK(BM_PairedRatioCopy100Keys)->Iterations(200);
BENCHMARK(BM_IdleStateMemory)->Iterations(3);

CORVANE_COUNTER_GOAL("RunFunction, 100-key copy, vs hand-written binding",
                     "BM_PairedRatioCopy100Keys", "ratio", kCost, 1.0);
CORVANE_COUNTER_GOAL("idle CLua heap vs bare newstate + openlibs", "BM_IdleStateMemory", "ratio",
                     kCost, 1.5);

CORVANE_RATIO("RunFunction, getdata/setdata handler, vs the hand-written C API binding",
              "BM_CorvaneRunFunctionHandler", "BM_HandWrittenCall", kCost, 1.0);
CORVANE_RATIO("RunFunction, empty handler, vs C API making its userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCallNewUserdata", kCost, 1.2);
CORVANE_RATIO("RunFunction, empty handler, vs C API with cached userdata", "BM_CorvaneRunFunction",
              "BM_LuaCApiCall", kCost, 0);
CORVANE_RATIO("RunFunction, getdata/setdata handler, vs C API cached", "BM_CorvaneRunFunctionWork",
              "BM_LuaCApiCallWork", kCost, 0);
CORVANE_RATIO("empty handler, time limit set, vs no limit", "BM_CorvaneRunFunctionTimeLimit",
              "BM_CorvaneRunFunction", kCost, 0);
CORVANE_RATIO("getdata/setdata, time limit set, vs no limit", "BM_CorvaneRunFunctionWorkTimeLimit",
              "BM_CorvaneRunFunctionWork", kCost, 0);
CORVANE_RATIO("compute script, instruction limit set, vs none", "BM_ScriptComputeInstructionLimit",
              "BM_ScriptCompute", kCost, 0);
CORVANE_RATIO("string script, instruction limit set, vs none", "BM_ScriptStringsInstructionLimit",
              "BM_ScriptStrings", kCost, 0);
CORVANE_RATIO("getdata/setdata, all three limits, vs no limit",
              "BM_CorvaneRunFunctionWorkAllLimits", "BM_CorvaneRunFunctionWork", kCost, 0);
