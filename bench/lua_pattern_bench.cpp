// The library's pattern matcher (what string.find, match, gmatch and gsub run on in a state with
// limits), and its table.sort and string.rep, against Lua 5.1's own on ordinary input. Each case is
// a script loop of calls, run in alternating batches on two states: a CLua with a time limit,
// inside a run operation (so the matcher's steps are charged as they are in service), and a plain
// state with the stock functions. Counters: "own_ns" and "stock_ns" per call (medians of the
// batches), "ratio" the median of the batch pairs' time ratios (own / stock; the target is 1.0 or
// less).
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <corvane/lua.h>

#include "bench_main.h"

using namespace Kavrel::Corvane;

namespace {

constexpr int kCallsPerBatch = 2000;

// Subjects every case may use.
const char kData[] = R"lua(
  TEXT = ("The quick brown fox jumps over the lazy dog, and then, tired, "):rep(4)
  LONG = ("abcdefghij"):rep(100) .. "needle"
  LINE = "GET /index.html?user=alice&id=42 HTTP/1.1"
  CSV = "alpha,beta,,gamma,delta,epsilon,zeta,eta"
  TEMPLATE = "Dear $name, your order $order ships on $date."
  VARS = {name = "Ann", order = "#4711", date = "Monday"}
  NUMS = {}
  local x = 12345
  for i = 1, 200 do x = (x * 1103515245 + 12345) % 2147483648 NUMS[i] = x % 1000 end
)lua";

struct Case {
  const char* name;
  const char* body;  // one call; runs kCallsPerBatch times in a loop
};

const Case kCases[] = {
    // The same C function on both sides: what the two states' loops differ by without the
    // matcher (the count hook of the time limit, the run operation).
    {"baseline_string_byte", "byte(LINE, 5)"},
    {"find_plain_1k", "find(LONG, 'needle')"},
    {"find_class_no_match_1k", "find(LONG, '%d+')"},
    {"find_anchored_captures", "find(LINE, '^(%u+)%s+(%S+)')"},
    {"match_field", "match(LINE, 'id=(%d+)')"},
    {"match_date", "match('on 2026-12-21 at noon', '(%d+)-(%d+)-(%d+)')"},
    {"match_trim", "match('   hello world   ', '^%s*(.-)%s*$')"},
    {"gsub_spaces_256", "gsub(TEXT, '%s+', ' ')"},
    {"gsub_template_table", "gsub(TEMPLATE, '%$(%w+)', VARS)"},
    {"gsub_escape_function", "gsub(LINE, '[&=?]', function(c) return '%' .. c:byte() end)"},
    {"gmatch_words_256", "for w in gmatch(TEXT, '%a+') do end"},
    {"gmatch_csv", "for f in gmatch(CSV, '([^,]*)') do end"},
    // The other replaced functions: table.sort, string.rep and the plain search.
    {"sort_200_numbers", "local t = {unpack(NUMS)} table.sort(t)"},
    {"sort_200_comparator",
     "local t = {unpack(NUMS)} table.sort(t, function(a, b) return a > b end)"},
    {"rep_1k", "string.rep('ab', 500)"},
    {"find_plain_flag_1k", "find(LONG, 'ghijneedle', 1, true)"},
};

std::string LoopChunk(const Case& c) {
  char head[160];
  std::snprintf(head, sizeof head,
                "local find, match, gmatch, gsub, byte = string.find, string.match, string.gmatch, "
                "string.gsub, string.byte\nfor i = 1, %d do\n",
                kCallsPerBatch);
  return std::string(head) + c.body + "\nend\n";
}

void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void PairedCase(benchmark::State& state, const Case& c) {
  CLua own;
  own.SetTimeLimit(600000);  // installs the library's matcher
  lua_State* stock = luaL_newstate();
  luaL_openlibs(stock);
  if (!own.RunString(kData) || luaL_dostring(stock, kData) != 0) Die("data failed to load");

  // Both sides run the same precompiled loop: the own side as a run operation of the CLua
  // (RunFunction), the stock side by a protected call.
  const std::string chunk = LoopChunk(c);
  lua_State* L = own.GetScriptContext();
  if (luaL_loadstring(L, chunk.c_str()) != 0) Die("loop failed to compile");
  lua_setglobal(L, "Loop");
  if (luaL_loadstring(stock, chunk.c_str()) != 0) Die("loop failed to compile");
  const int stockRef = luaL_ref(stock, LUA_REGISTRYINDEX);

  auto runOwn = [&] {
    if (!own.RunFunction("Loop", nullptr, nullptr, nullptr)) Die("own loop failed");
  };
  auto runStock = [&] {
    lua_rawgeti(stock, LUA_REGISTRYINDEX, stockRef);
    if (lua_pcall(stock, 0, 0, 0) != 0) Die("stock loop failed");
  };
  runOwn();
  runStock();
  std::vector<double> ownNs, stockNs;
  const auto times = corvane_bench::AlternatingBatches(state, runOwn, runStock);
  for (const auto& [o, st] : times) {
    ownNs.push_back(o / kCallsPerBatch);
    stockNs.push_back(st / kCallsPerBatch);
  }
  state.counters["ratio"] = corvane_bench::MedianRatio(times);
  state.counters["own_ns"] = corvane_bench::Median(ownNs);
  state.counters["stock_ns"] = corvane_bench::Median(stockNs);
  luaL_unref(stock, LUA_REGISTRYINDEX, stockRef);
  lua_close(stock);
}

const bool kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Pattern/") + c.name).c_str(),
                                 [&c](benchmark::State& state) { PairedCase(state, c); })
        ->Iterations(100)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
