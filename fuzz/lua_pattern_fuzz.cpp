// The library's pattern matcher against Lua 5.1's own, side by side: the same call on a stock
// state and on a state with limits (which runs the library's matcher) must give the same
// values, or fail with the same message. Property failures name both descriptions.
//
// Input: one selector byte (which function, which arguments), then subject, pattern and
// replacement separated by 0xFF bytes (missing parts are empty).
//
// The library's side runs first under an instruction limit; a case that spends it (or is
// deeper than the matcher's bound) is not run on the stock side, whose matcher nothing stops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include <corvane/lua.h>

#include "fuzz_common.h"

using fuzz_common::Check;
using namespace Kavrel::Corvane;

namespace {

constexpr long long kInstructionLimit = 200000;
constexpr std::size_t kMemoryLimit = 64u << 20;

// Both states get these: D describes values with their types, and the replacement table and
// function give every kind of answer (text, number, false, nil, and a table that is an error).
const char kPrelude[] = R"lua(
  function D(...)
    local out = {tostring(select('#', ...))}
    for i = 1, select('#', ...) do
      local v = select(i, ...)
      out[#out + 1] = type(v) .. ':' .. tostring(v)
    end
    return table.concat(out, '|')
  end
  T = setmetatable({}, {__index = function(_, k)
    if type(k) == 'number' then return k % 2 == 0 and k or nil end
    local n = #k % 5
    if n == 0 then return false elseif n == 1 then return k:upper()
    elseif n == 2 then return #k elseif n == 3 then return nil end
    return {}
  end})
  function F(...)
    local a = ...
    if type(a) == 'number' then return a end
    local n = #a % 4
    if n == 0 then return nil elseif n == 1 then return a .. select('#', ...)
    elseif n == 2 then return false end
    return a:rep(2)
  end
  function G(s, p)
    local out = {}
    for a, b, c in string.gmatch(s, p) do
      out[#out + 1] = D(a, b, c)
      if #out > 300 then break end
    end
    return table.concat(out, ';')
  end
)lua";

// The call each selector makes, on globals S (subject), P (pattern), R (replacement text),
// I (an init position) and N (a count).
const char* const kCalls[] = {
    "RESULT = D(pcall(string.find, S, P))",
    "RESULT = D(pcall(string.find, S, P, I))",
    "RESULT = D(pcall(string.find, S, P, I, true))",
    "RESULT = D(pcall(string.match, S, P))",
    "RESULT = D(pcall(string.match, S, P, I))",
    "RESULT = D(pcall(G, S, P))",
    "RESULT = D(pcall(string.gsub, S, P, R))",
    "RESULT = D(pcall(string.gsub, S, P, R, N))",
    "RESULT = D(pcall(string.gsub, S, P, T))",
    "RESULT = D(pcall(string.gsub, S, P, F))",
    "RESULT = D(pcall(string.gsub, S, P, F, N))",
    "RESULT = D(pcall(function() return S:find(P, I) end))",
};

void SetGlobals(lua_State* L, const std::vector<std::string>& parts, int nInit, int nCount) {
  lua_pushlstring(L, parts[0].data(), parts[0].size());
  lua_setglobal(L, "S");
  lua_pushlstring(L, parts[1].data(), parts[1].size());
  lua_setglobal(L, "P");
  lua_pushlstring(L, parts[2].data(), parts[2].size());
  lua_setglobal(L, "R");
  lua_pushinteger(L, nInit);
  lua_setglobal(L, "I");
  lua_pushinteger(L, nCount);
  lua_setglobal(L, "N");
}

std::string Result(lua_State* L) {
  lua_getglobal(L, "RESULT");
  std::size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string out = s ? std::string(s, n) : std::string("<none>");
  lua_pop(L, 1);
  return out;
}

std::string g_report;
void KeepReport(std::string strError) { g_report = strError; }

// Made afresh for each input: memory kept from one input to the next would make libFuzzer's
// leak check scan the heap after every run.
struct States {
  States() : stock(luaL_newstate()) {
    luaL_openlibs(stock);
    Check(luaL_dostring(stock, kPrelude) == 0, "prelude runs on the stock state");
    own.SetErrorHandle(KeepReport);
    own.SetMemoryLimit(kMemoryLimit);
    own.SetInstructionLimit(kInstructionLimit);
    Check(own.RunString(kPrelude), "prelude runs on the limited state");
  }
  ~States() { lua_close(stock); }
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  lua_State* stock;
  CLua own;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  std::unique_ptr<States> states(new States());
  const uint8_t selector = data[0];
  const std::vector<std::string> parts = fuzz_common::Split(data + 1, size - 1, 3, 0xFF);
  const char* call = kCalls[selector % (sizeof kCalls / sizeof kCalls[0])];
  const int nInit = static_cast<int>(selector >> 4) - 8;  // -8 .. 7
  const int nCount = static_cast<int>(selector & 7) - 1;  // -1 .. 6

  lua_State* own = states->own.GetScriptContext();
  SetGlobals(own, parts, nInit, nCount);
  g_report.clear();
  if (!states->own.RunString(call)) {
    // Only a limit may end the call itself (the pcall catches everything else).
    Check(g_report.find("instruction limit of") != std::string::npos ||
              g_report.find("memory limit of") != std::string::npos,
          "only a limit ends the limited state's call");
    return 0;
  }
  const std::string mine = Result(own);
  if (mine.find("pattern too complex") != std::string::npos) return 0;

  SetGlobals(states->stock, parts, nInit, nCount);
  Check(luaL_dostring(states->stock, call) == 0, "the stock call runs");
  const std::string theirs = Result(states->stock);
  if (mine != theirs) {
    std::fprintf(stderr, "call: %s\nstock: %s\nown:   %s\n", call, theirs.c_str(), mine.c_str());
    Check(false, "the library's matcher gives what Lua 5.1's gives");
  }
  return 0;
}
