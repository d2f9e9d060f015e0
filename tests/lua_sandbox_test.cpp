// Scripts written to take the host down, run against a CLua with its limits on, with and
// without the sandbox: the host survives, the operation fails with a report naming the
// cause, the state stays usable and bounded, and its memory comes back. Then the sandbox on
// its own: what is gone stays gone from everywhere a script can reach, and what a host uses
// works as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "corvane/lua/lua_script_file_internal.h"
#include "support/scratch_dir.h"

using namespace Kavrel::Corvane;

namespace {

constexpr std::size_t kMemoryLimit = 64u << 20;
constexpr int kTimeLimitMs = 200;
constexpr long long kInstructionLimit = 1000000;
constexpr int kSlowTimeLimitMs = 20000;
const std::string kMemoryMessage = "memory limit of 67108864 bytes exceeded";
const std::string kTimeMessage = "time limit of 200 ms exceeded";
const std::string kInstructionMessage = "instruction limit of 1000000 exceeded";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A host function that sleeps for its argument in milliseconds.
int HostSleep(lua_State* L) {
  std::this_thread::sleep_for(std::chrono::milliseconds(CLua::GetInteger(L, 1, 0)));
  return 0;
}

// A host function that pushes as many values as asked.
int PushMany(lua_State* L) {
  const int n = CLua::GetInteger(L, 1, 0);
  for (int i = 0; i < n; ++i) CLua::PushInteger(L, i);
  return n;
}

// What the state holds once collected. Lua 5.1 halves its concatenation buffer once per
// collection, so it takes a few of them to give back what a big concatenation took.
int LuaBytes(lua_State* L) {
  for (int i = 0; i < 30; ++i) lua_gc(L, LUA_GCCOLLECT, 0);
  return lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

// A state as a server for untrusted scripts has it: limits, a host function, a packet.
struct Host {
  explicit Host(bool bSandbox) {
    lua.SetErrorHandle([this](std::string report) { reports.push_back(report); });
    lua.AddFunction("host_sleep", HostSleep);
    lua.AddFunction("push_many", PushMany);
    lua.PushPacket(&packet);
    lua_setglobal(lua.GetScriptContext(), "pkt");
    if (bSandbox) lua.EnableSandbox();
    lua.SetMemoryLimit(kMemoryLimit);
    lua.SetTimeLimit(kTimeLimitMs);
    lua.SetInstructionLimit(kInstructionLimit);
  }
  CLuaPacket packet;
  CLua lua;
  std::vector<std::string> reports;
};

struct Hostile {
  const char* name;
  const char* script;
  // What the report must name; "" when the script may succeed (its harm, if any, shows in
  // the checks that follow). Alternatives are separated by '|'.
  std::string causeWithout;
  std::string causeWith;
  bool bSandboxOnly;  // ends or hangs the host without the sandbox: the sandbox's to stop
};

const Hostile kHostile[] = {
    {"endless loop", "while true do end", kInstructionMessage, kInstructionMessage, false},
    {"pcall around the loop", "while true do pcall(function() while true do end end) end",
     kInstructionMessage, kInstructionMessage, false},
    {"looping xpcall handler",
     "xpcall(function() error('x') end, function() while true do end end)", kInstructionMessage,
     kInstructionMessage, false},
    {"string doubling", "local s = 'x' while true do s = s .. s end", kMemoryMessage,
     kMemoryMessage, false},
    {"one huge string",
     "local t, s = {}, ('x'):rep(2^20) for i = 1, 2048 do t[i] = s end local big = table.concat(t)",
     kMemoryMessage, kMemoryMessage, false},
    {"table of big strings",
     "local t, s = {}, string.rep('x', 2^20) for i = 1, 200 do t[i] = s .. i end", kMemoryMessage,
     kMemoryMessage, false},
    {"deep recursion", "local function f() return 1 + f() end f()", "stack overflow",
     "stack overflow", false},
    {"metamethod recursion",
     "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
     "stack overflow", "stack overflow", false},
    {"coroutine loop", "coroutine.wrap(function() while true do end end)()", kInstructionMessage,
     kInstructionMessage, false},
    {"host function in a loop", "while true do host_sleep(5) end", kTimeMessage, kTimeMessage,
     false},
    {"allocation in a loop", "while true do local s = string.rep('x', 2e7) end",
     kTimeMessage + "|" + kMemoryMessage + "|" + kInstructionMessage,
     kTimeMessage + "|" + kMemoryMessage + "|" + kInstructionMessage, false},
    {"gfind deeper than the C stack",
     "for _ in string.gfind(string.rep('a', 200000), string.rep('a?', 200000)) do end", "", "",
     false},
    {"backtracking gfind", "for _ in string.gfind(string.rep('a', 3000), '.-.-.-b') do end",
     kInstructionMessage + "|" + kTimeMessage, kInstructionMessage + "|" + kTimeMessage, false},
    {"backtracking through the string metatable", "(string.rep('a', 3000)):gfind('.-.-.-b')()",
     kInstructionMessage + "|" + kTimeMessage, kInstructionMessage + "|" + kTimeMessage, false},
    {"gsub that calls itself", "local function f(c) return (string.gsub(c, '.', f)) end f('x')",
     "stack overflow", "stack overflow", false},
    {"quadratic sort", "table.sort(killer)", kInstructionMessage + "|" + kTimeMessage,
     kInstructionMessage + "|" + kTimeMessage, false},
    {"plain find of a long needle",
     "assert(not string.find(string.rep('a', 2e6), string.rep('a', 1e6 - 1) .. 'b', 1, true))", "",
     "", false},
    {"find of a long needle without specials",
     "assert(not string.find(string.rep('a', 2e6), string.rep('a', 1e6 - 1) .. 'b'))", "", "",
     false},
    {"empty text repeated 2^31 - 1 times", "assert(#string.rep('', 2^31 - 1) == 0)", "", "", false},
    {"memory filled with small tables", "local t = {} for i = 1, 1e8 do t[i] = {} end",
     kMemoryMessage + "|" + kInstructionMessage + "|" + kTimeMessage,
     kMemoryMessage + "|" + kInstructionMessage + "|" + kTimeMessage, false},
    {"pattern deeper than the C stack",
     "string.find(string.rep('a', 200000), string.rep('a?', 200000))", "", "", false},
    {"backtracking pattern", "string.find(string.rep('a', 3000), '.-.-.-b')",
     kInstructionMessage + "|" + kTimeMessage, kInstructionMessage + "|" + kTimeMessage, false},
    {"too many pushes", "local t = {push_many(100000)}", "stack overflow (cannot push a value)",
     "stack overflow (cannot push a value)", false},
    {"hook removed", "debug.sethook()", "", "attempt to index global 'debug' (a nil value)", false},
    {"limits' registry entry removed",
     "local r = debug.getregistry() for k in pairs(r) do if type(k) == 'userdata' then r[k] = nil "
     "end end",
     "", "attempt to index global 'debug' (a nil value)", false},
    {"collector stopped",
     "collectgarbage('stop') local s, i = string.rep('x', 2^20), 0 "
     "while true do i = i + 1 local x = s .. i end",
     kMemoryMessage, "collectgarbage option 'stop' is not allowed", false},
    {"binary chunk", "assert(loadstring(string.dump(function() end)))()", "",
     "binary chunks are not allowed", false},
    {"finalizer on the packet class", "getmetatable(pkt).__gc = function() while true do end end",
     "", "the class is read-only", false},
    {"process exit", "os.exit(7)", "", "attempt to call field 'exit' (a nil value)", true},
    {"shell command", "os.execute('kill -9 ' .. tostring(0))", "",
     "attempt to call field 'execute' (a nil value)", true},
    {"finalizer through the registry",
     "debug.getregistry().LuaPacket.__gc = function() while true do end end", "",
     "attempt to index global 'debug' (a nil value)", true},
    {"looping finalizer of a proxy",
     "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end", "",
     "attempt to call global 'newproxy' (a nil value)", true},
    {"C library loaded", "package.loadlib('libc.so.6', 'abort')()", "",
     "attempt to call field 'loadlib' (a nil value)", true},
};

// An order of 1..n that makes Lua 5.1's quicksort peel two elements per partition (each
// scanning the rest), as the global `killer`: at every step the first and middle places get
// the two smallest values left and the last the largest, so the pivot is the second smallest.
void SetKiller(lua_State* L, int n = 100000) {
  std::vector<int> slot(n + 1), rank(n + 1, 0);
  for (int k = 1; k <= n; ++k) slot[k] = k;
  int small = 1, large = n, l = 1;
  while (n - l >= 3) {
    const int mid = (l + n) / 2;
    rank[slot[l]] = small++;
    rank[slot[mid]] = small++;
    if (rank[slot[n]] == 0) rank[slot[n]] = large--;
    std::swap(slot[mid], slot[n - 1]);
    std::swap(slot[n - 1], slot[l + 1]);
    l += 2;
  }
  lua_createtable(L, n, 0);
  for (int k = 1; k <= n; ++k) {
    lua_pushinteger(L, rank[k] != 0 ? rank[k] : small++);
    lua_rawseti(L, -2, k);
  }
  lua_setglobal(L, "killer");
}

// Whether `report` names one of the '|'-separated causes.
bool NamesCause(const std::string& report, const std::string& causes) {
  size_t start = 0;
  while (true) {
    const size_t end = causes.find('|', start);
    if (Contains(report, causes.substr(start, end - start))) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void RunHostile(const Hostile& h, bool bSandbox) {
  SCOPED_TRACE(std::string(h.name) + (bSandbox ? ", sandbox" : ", no sandbox"));
  Host host(bSandbox);
  CLua& lua = host.lua;
  lua_State* L = lua.GetScriptContext();
  SetKiller(L);
  ASSERT_TRUE(lua.RunString("function Attack(user, text) " + std::string(h.script) + " end"));
  const int before = LuaBytes(L);
  const std::string& cause = bSandbox ? h.causeWith : h.causeWithout;
  // The memory cases run with a time limit that cannot fire first on a loaded machine.
  if (h.causeWithout == kMemoryMessage) lua.SetTimeLimit(kSlowTimeLimitMs);

  // As a chunk: the report goes to the callback.
  host.reports.clear();
  const bool ok = lua.RunString(h.script);
  if (!cause.empty()) {
    EXPECT_FALSE(ok);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_TRUE(NamesCause(host.reports[0], cause)) << host.reports[0];
  }
  EXPECT_EQ(lua_gettop(L), 0);

  // As a function: the report comes back with -2.
  std::string text = "t", response;
  const int code = lua.RunFunction("Attack", &host.packet, text, response);
  if (!cause.empty()) {
    EXPECT_EQ(code, -2);
    EXPECT_TRUE(NamesCause(response, cause)) << response;
  }
  EXPECT_EQ(lua_gettop(L), 0);

  // The state is usable, and every limit still holds in the next operations.
  lua.SetTimeLimit(kTimeLimitMs);
  host.reports.clear();
  EXPECT_TRUE(lua.RunString("x = 1 + 1"));
  EXPECT_FALSE(lua.RunString("while true do end"));
  EXPECT_FALSE(lua.RunString("while true do host_sleep(5) end"));
  lua.SetTimeLimit(kSlowTimeLimitMs);
  EXPECT_FALSE(
      lua.RunString("local t, s = {}, string.rep('y', 2^20) for i = 1, 100 do t[i] = s .. i end"));
  lua.SetTimeLimit(kTimeLimitMs);
  ASSERT_EQ(host.reports.size(), 3u);
  EXPECT_TRUE(Contains(host.reports[0], kInstructionMessage)) << host.reports[0];
  EXPECT_TRUE(Contains(host.reports[1], kTimeMessage)) << host.reports[1];
  EXPECT_TRUE(Contains(host.reports[2], kMemoryMessage)) << host.reports[2];
  EXPECT_TRUE(lua.RunString("pkt:setdata('k', 'v')"));
  EXPECT_EQ(host.packet.GetData("k", false), "v");

  // Its memory is back to within a small bound of where it started.
  EXPECT_LE(LuaBytes(L), before + (256 << 10));
}

TEST(LuaHostile, WithoutTheSandbox) {
  for (const Hostile& h : kHostile) {
    if (!h.bSandboxOnly) RunHostile(h, false);
  }
}

TEST(LuaHostile, WithTheSandbox) {
  for (const Hostile& h : kHostile) RunHostile(h, true);
}

// A time limit stops a script within the limit plus about one C call, whether the time goes
// in host calls or in allocations inside one library function.
TEST(LuaHostile, TimeLimitStopsCallsAndAllocations) {
  for (const char* script :
       {"while true do host_sleep(5) end", "while true do local s = string.rep('x', 2e7) end"}) {
    SCOPED_TRACE(script);
    CLua lua;
    std::string report;
    lua.SetErrorHandle([&report](std::string r) { report = r; });
    lua.AddFunction("host_sleep", HostSleep);
    lua.SetTimeLimit(kTimeLimitMs);  // the only limit: the memory limit cannot stop it
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lua.RunString(script));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_TRUE(Contains(report, kTimeMessage)) << report;
    // Far below what the clock read every thousand instructions allowed (seconds); loose
    // enough for a loaded machine and sanitizer builds.
    EXPECT_LT(ms, kTimeLimitMs + 900);
  }
}

// C functions that run long without allocating or calling Lua (a quadratic sort, a long
// plain search, a huge repeat) end within the limits, as fast as the time limit allows or
// faster, with success or a limit's message.
TEST(LuaHostile, LongCCallsEndWithinTheLimits) {
  const char* scripts[] = {
      "table.sort(killer)",
      "table.sort(killer, function(a, b) return a < b end)",
      "string.find(string.rep('a', 2e6), string.rep('a', 1e6 - 1) .. 'b', 1, true)",
      "string.find(string.rep('a', 2e6), string.rep('a', 1e6 - 1) .. 'b')",
      "local n = #string.rep('', 2^31 - 1)",
      "local n = #string.rep('x', 2^31 - 1)",
      "local n = #string.rep('xy', 2^30 - 1)",
      "for _ in string.gfind(string.rep('a', 3000), '.-.-.-b') do end",
  };
  for (bool bInstructions : {true, false}) {
    for (const char* script : scripts) {
      SCOPED_TRACE(std::string(script) + (bInstructions ? "" : ", time and memory only"));
      Host host(true);
      if (!bInstructions) host.lua.SetInstructionLimit(0);
      SetKiller(host.lua.GetScriptContext());
      const auto start = std::chrono::steady_clock::now();
      const bool ok = host.lua.RunString(script);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (!ok) {
        ASSERT_EQ(host.reports.size(), 1u);
        EXPECT_TRUE(NamesCause(host.reports[0],
                               kInstructionMessage + "|" + kTimeMessage + "|" + kMemoryMessage))
            << host.reports[0];
      }
      // Seconds to minutes with the stock functions; loose for loaded and sanitizer builds.
      EXPECT_LT(ms, kTimeLimitMs + 1500);
      EXPECT_TRUE(host.lua.RunString("x = 1"));
    }
  }
}

// The request loop of a server: one request fills the memory limit with many small tables;
// every request after it is served, and the heap comes back.
TEST(LuaHostile, EveryRequestAfterAMemoryHogIsServed) {
  for (bool bSandbox : {false, true}) {
    SCOPED_TRACE(bSandbox ? "sandbox" : "no sandbox");
    Host host(bSandbox);
    CLua& lua = host.lua;
    lua.SetMemoryLimit(16u << 20);
    lua.SetInstructionLimit(0);
    ASSERT_TRUE(lua.RunString(R"(
      function Handle(user, request, response)
        if request:getdata('hog') == 'yes' then
          local t = {} for i = 1, 1e8 do t[i] = {i} end
        end
        response:setdata('answer', 'ok ' .. request:getdata('n'))
      end
    )"));
    const int before = LuaBytes(lua.GetScriptContext());
    CLuaPacket user;
    {
      CLuaPacket request, response;
      request.SetData("hog", "yes");
      EXPECT_FALSE(lua.RunFunction("Handle", &user, &request, &response));
      ASSERT_FALSE(host.reports.empty());
      EXPECT_TRUE(Contains(host.reports.back(), "memory limit of 16777216 bytes exceeded"))
          << host.reports.back();
    }
    int served = 0;
    for (int i = 0; i < 200; ++i) {
      CLuaPacket request, response;
      request.SetData("n", std::to_string(i));
      if (lua.RunFunction("Handle", &user, &request, &response) &&
          response.GetData("answer", false) == "ok " + std::to_string(i)) {
        ++served;
      }
    }
    EXPECT_EQ(served, 200);
    EXPECT_TRUE(lua.RunString("x = 1"));
    EXPECT_LE(LuaBytes(lua.GetScriptContext()), before + (256 << 10));
  }
}

// A limit stays on whatever a script did to the hook in an earlier operation.
TEST(LuaHostile, EachOperationArmsTheLimitsAfresh) {
  CLua lua;
  std::string report;
  lua.SetErrorHandle([&report](std::string r) { report = r; });
  lua.SetTimeLimit(kTimeLimitMs);
  ASSERT_TRUE(lua.RunString("debug.sethook()"));
  EXPECT_FALSE(lua.RunString("while true do end"));
  EXPECT_TRUE(Contains(report, kTimeMessage)) << report;
  ASSERT_TRUE(lua.RunString("debug.sethook(function() end, '', 0)"));
  report.clear();
  EXPECT_FALSE(lua.RunString("while true do end"));
  EXPECT_TRUE(Contains(report, kTimeMessage)) << report;
}

// ---------------------------------------------------------------------------------------------
// The sandbox itself

class LuaSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_.SetErrorHandle([this](std::string report) { reports_.push_back(report); });
  }
  lua_State* L() { return lua_.GetScriptContext(); }
  // The value of `expr` as tostring() gives it, computed by a script.
  std::string Eval(const std::string& expr) {
    EXPECT_TRUE(lua_.RunString("__result = tostring(" + expr + ")"))
        << expr << (reports_.empty() ? "" : reports_.back());
    lua_getglobal(L(), "__result");
    std::string result = lua_isstring(L(), -1) ? lua_tostring(L(), -1) : "(none)";
    lua_pop(L(), 1);
    return result;
  }
  CLua lua_;
  std::vector<std::string> reports_;
};

TEST_F(LuaSandbox, RemovesAndKeeps) {
  lua_.EnableSandbox();
  lua_.EnableSandbox();  // a second call changes nothing
  const std::pair<const char*, const char*> cases[] = {
      {"debug", "nil"},
      {"io", "nil"},
      {"dofile", "nil"},
      {"loadfile", "nil"},
      {"newproxy", "nil"},
      {"package.loadlib", "nil"},
      {"package.loaded.debug", "nil"},
      {"package.loaded.io", "nil"},
      {"package.loaded.os == os", "true"},
      {"#package.loaders", "2"},
      {"os.exit", "nil"},
      {"os.execute", "nil"},
      {"os.getenv", "nil"},
      {"os.remove", "nil"},
      {"type(os.time())", "number"},
      {"type(os.clock())", "number"},
      {"os.date('!%Y', 0)", "1970"},
      {"os.difftime(5, 2)", "3"},
      {"type(collectgarbage('count'))", "number"},
      {"collectgarbage()", "0"},
      {"collectgarbage('collect')", "0"},
      {"select(2, pcall(collectgarbage, 'step'))", "collectgarbage option 'step' is not allowed"},
      {"loadstring('return 1 + 1')()", "2"},
      {"select(2, loadstring(string.dump(function() end)))", "binary chunks are not allowed"},
      {"select(2, loadstring('x ='))", "[string \"x =\"]:1: unexpected symbol near '<eof>'"},
      {"type(load(function() return nil end))", "function"},
      {"(function() local parts = {'return ', '4', '2'} "
       "return load(function() return table.remove(parts, 1) end)() end)()",
       "42"},
      {"(function() local s = string.dump(function() end) "
       "return select(2, load(function() local r = s s = nil return r end)) end)()",
       "binary chunks are not allowed"},
      {"(function() local n = 0 return type(load(function() n = n + 1 "
       "if n == 1 then return '' end return string.dump(function() end) end)) end)()",
       "nil"},  // a binary chunk after an empty piece is refused too
      {"(' x '):rep(2)", " x  x "},
      {"string.format('%d', 7)", "7"},
      {"getmetatable('').__index == string", "true"},
      // The bounded matcher, with no limit set (the stock one overflows the C stack here).
      {"string.find(string.rep('a', 200000), string.rep('a?', 200000))", "1"},
      {"('x=1, y=2'):gsub('(%w+)=(%w+)', '%2=%1')", "1=x, 2=y"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(Eval(expr), expected) << expr;
}

// Everything a script can reach from the globals, the string metatable, a packet and a host
// function, through tables, metatables and function environments, holds none of what the
// sandbox removed.
int Nothing(lua_State*) { return 0; }

TEST_F(LuaSandbox, NothingRemovedIsReachable) {
  CLuaPacket packet;
  lua_.AddFunction("host", Nothing);
  lua_.PushPacket(&packet);
  lua_setglobal(L(), "pkt");
  // What must stay out of reach, collected before the sandbox is on.
  ASSERT_TRUE(lua_.RunString(R"(
    local removed = {}
    for _, lib in ipairs({debug, io, os}) do
      for name, f in pairs(lib) do
        if not ({time = 1, clock = 1, date = 1, difftime = 1})[name] then removed[f] = name end
      end
    end
    for _, name in ipairs({'dofile', 'loadfile', 'newproxy', 'collectgarbage', 'load',
                           'loadstring'}) do
      removed[_G[name]] = name
    end
    removed[package.loadlib] = 'loadlib'
    for i = 2, #package.loaders do removed[package.loaders[i]] = 'loader ' .. i end
    removed[debug.getregistry()] = 'registry'
    removed[debug.getregistry().LuaPacket] = 'packet metatable'
    removed[getmetatable(pkt)] = 'packet methods'
    removed[debug.getregistry().LuaPacket.__gc] = 'packet finalizer'
    removed[io.stdout] = 'stdout'
    removed[getmetatable(io.stdout)] = 'file methods'
    __removed = removed
  )"));
  lua_getglobal(L(), "__removed");
  // The private environment of the io functions (getfenv from Lua gives the globals for every
  // C function; the host can read the real one).
  lua_getglobal(L(), "io");
  lua_getfield(L(), -1, "open");
  lua_getfenv(L(), -1);
  lua_pushliteral(L(), "io environment");
  lua_rawset(L(), -5);
  lua_pop(L(), 2);
  const int removedRef = luaL_ref(L(), LUA_REGISTRYINDEX);
  lua_pushnil(L());
  lua_setglobal(L(), "__removed");

  lua_.EnableSandbox();
  ASSERT_TRUE(lua_.RunString(R"(
    local seen, found = {}, {}
    local function walk(v)
      local kind = type(v)
      if (kind ~= 'table' and kind ~= 'function' and kind ~= 'userdata' and kind ~= 'thread')
          or seen[v] then
        return
      end
      seen[v] = true
      found[#found + 1] = v
      if kind == 'table' then
        for k, x in pairs(v) do walk(k) walk(x) end
      end
      if kind == 'function' or kind == 'userdata' or kind == 'thread' then
        local ok, env = pcall(getfenv, v)
        if ok then walk(env) end
      end
      walk(getmetatable(v))
    end
    walk(_G) walk(getfenv(0)) walk(getmetatable('')) walk(pkt) walk(host)
    walk(getmetatable(pkt).new()) walk(getfenv(1))
    __found = found
  )")) << reports_.back();
  lua_getglobal(L(), "__found");
  const int found = lua_gettop(L());
  lua_rawgeti(L(), LUA_REGISTRYINDEX, removedRef);
  const int removed = lua_gettop(L());
  const int n = static_cast<int>(lua_objlen(L(), found));
  EXPECT_GT(n, 100);  // the walk really went through the libraries
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L(), found, i);
    lua_rawget(L(), removed);
    EXPECT_TRUE(lua_isnil(L(), -1)) << "reachable: " << lua_tostring(L(), -1);
    lua_pop(L(), 1);
  }
  lua_settop(L(), 0);
  luaL_unref(L(), LUA_REGISTRYINDEX, removedRef);
}

// In a state with limits, and in a sandboxed one, nothing a script can reach (the registry
// too, where debug is left) is one of the stock functions that run long C loops out of the
// limits' reach: the pattern functions under every name, table.sort and string.rep.
TEST(LuaBoundedFunctions, NoStockLongRunningFunctionIsReachable) {
  lua_State* stock = luaL_newstate();
  luaL_openlibs(stock);
  std::vector<lua_CFunction> stockFunctions;
  for (const char* expr : {"string.find", "string.match", "string.gmatch", "string.gfind",
                           "string.gsub", "string.rep", "table.sort"}) {
    ASSERT_EQ(luaL_loadstring(stock, (std::string("return ") + expr).c_str()), 0);
    ASSERT_EQ(lua_pcall(stock, 0, 1, 0), 0);
    ASSERT_NE(lua_tocfunction(stock, -1), nullptr) << expr;
    stockFunctions.push_back(lua_tocfunction(stock, -1));
    lua_pop(stock, 1);
  }
  lua_close(stock);
  for (bool bSandbox : {false, true}) {
    SCOPED_TRACE(bSandbox ? "sandbox" : "limits");
    CLua lua;
    CLuaPacket packet;
    lua.PushPacket(&packet);
    lua_setglobal(lua.GetScriptContext(), "pkt");
    if (bSandbox) {
      lua.EnableSandbox();
    } else {
      lua.SetTimeLimit(100000);
    }
    ASSERT_TRUE(lua.RunString(R"(
      local seen, found = {}, {}
      local function walk(v)
        local kind = type(v)
        if (kind ~= 'table' and kind ~= 'function' and kind ~= 'userdata' and kind ~= 'thread')
            or seen[v] then
          return
        end
        seen[v] = true
        found[#found + 1] = v
        if kind == 'table' then
          for k, x in pairs(v) do walk(k) walk(x) end
        end
        if kind ~= 'table' then
          local ok, env = pcall(getfenv, v)
          if ok then walk(env) end
        end
        walk(getmetatable(v))
      end
      walk(_G) walk(getmetatable('')) walk(pkt)
      if debug then walk(debug.getregistry()) end
      __found = found
    )"));
    lua_State* L = lua.GetScriptContext();
    lua_getglobal(L, "__found");
    const int n = static_cast<int>(lua_objlen(L, -1));
    EXPECT_GT(n, 100);
    int functions = 0;
    for (int i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_iscfunction(L, -1)) {
        ++functions;
        const lua_CFunction f = lua_tocfunction(L, -1);
        for (lua_CFunction s : stockFunctions) EXPECT_NE(f, s) << "a stock function at " << i;
      }
      lua_pop(L, 1);
    }
    EXPECT_GT(functions, 50);
    lua_settop(L, 0);
  }
}

// A sandboxed print goes to the host's print callback, never to standard output; without a
// callback the lines are dropped. Without the sandbox print is Lua's own.
TEST_F(LuaSandbox, PrintGoesToTheHostsCallback) {
  lua_.EnableSandbox();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(lua_.RunString("print('dropped')"));
  std::vector<std::string> lines;
  lua_.SetPrintHandle([&lines](std::string line) { lines.push_back(line); });
  EXPECT_TRUE(lua_.RunString(
      "print('a', 1, nil, true) print() print(setmetatable({}, {__tostring = function() "
      "return 'custom' end}))"));
  EXPECT_FALSE(lua_.RunString("print(setmetatable({}, {__tostring = function() return {} end}))"));
  lua_.SetPrintHandle([](std::string) { throw normal_except("print refused"); });
  EXPECT_FALSE(lua_.RunString("print('x')"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"a\t1\tnil\ttrue", "", "custom"}));
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_TRUE(Contains(reports_[0], "'tostring' must return a string to 'print'")) << reports_[0];
  EXPECT_TRUE(Contains(reports_[1], "print refused")) << reports_[1];
  // Without the sandbox, standard output.
  CLua plain;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(plain.RunString("print('to stdout', 2)"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\t2\n");
}

TEST_F(LuaSandbox, PacketsAndHostFunctionsWorkAsBefore) {
  lua_.AddFunction("host", Nothing);
  lua_.EnableSandbox();
  ASSERT_TRUE(lua_.RunString(R"(
    function Handle(user, request, response)
      local note = getmetatable(request).new()
      note:setdata('a', request:getdata('in'))
      local other = getmetatable(request)()
      other:setdata('b', 'made by calling the class')
      response:setdata('out', note:getdata('a') .. '/' .. user:getdata('name'))
      response:setdata('other', other:getdata('b'))
      response:setdata('host', type(host))
      response:setdata('print', tostring(request):match('^LuaPacket') or 'no')
    end
    function Write(user) getmetatable(user).setdata = nil end
    function RawWrite(user) rawset(getmetatable(user), 'getdata', 1) return user:getdata('name') end
  )"));
  CLuaPacket user, request, response;
  user.SetData("name", "ada");
  request.SetData("in", "x");
  ASSERT_TRUE(lua_.RunFunction("Handle", &user, &request, &response));
  EXPECT_EQ(response.GetData("out", false), "x/ada");
  EXPECT_EQ(response.GetData("other", false), "made by calling the class");
  EXPECT_EQ(response.GetData("host", false), "function");
  EXPECT_EQ(response.GetData("print", false), "LuaPacket");
  // The class cannot be changed: writes fail, raw writes land in the view only.
  std::string text, out;
  EXPECT_EQ(lua_.RunFunction("Write", &user, text, out), -2);
  EXPECT_TRUE(Contains(out, "the class is read-only")) << out;
  EXPECT_EQ(lua_.RunFunction("RawWrite", &user, text, out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(LuaSandbox, RequireFindsTextFilesInTheScriptFolderOnly) {
  testsupport::ScratchDir dir;
  ASSERT_TRUE(dir.Make("corvane_sandbox"));
  const std::string folder = dir.path() + "/";
  std::ofstream(folder + "mod.lua") << "return {answer = 42}\n";
  std::ofstream(folder + "shebang.lua") << "#!/usr/bin/lua\nreturn 'after the first line'\n";
  std::ofstream(folder + "bin.lua") << "\x1bLua binary\n";
  lua_.SetScriptFolder(folder);
  lua_.EnableSandbox();
  EXPECT_EQ(Eval("require('mod').answer"), "42");
  EXPECT_EQ(Eval("require('mod') == require('mod')"), "true");
  EXPECT_EQ(Eval("require('shebang')"), "after the first line");
  const std::string binary = Eval("select(2, pcall(require, 'bin'))");
  EXPECT_TRUE(Contains(binary, "binary chunks are not allowed")) << binary;
  const std::string missing = Eval("select(2, pcall(require, 'nowhere'))");
  EXPECT_TRUE(Contains(missing, "module 'nowhere' not found")) << missing;
  EXPECT_TRUE(Contains(missing, "no file '" + folder + "scripts/nowhere.lua'")) << missing;
  EXPECT_TRUE(Contains(missing, "no file '" + folder + "nowhere.lua'")) << missing;
  // A folder is no module.
  ASSERT_EQ(mkdir((folder + "scripts").c_str(), 0755), 0);
  const std::string folderName = Eval("select(2, pcall(require, ''))");
  EXPECT_TRUE(Contains(folderName, "no file '" + folder + "scripts/'")) << folderName;
  // Dots are folder separators, so ".." cannot leave the folder, and a name that would start
  // at the root is no module.
  for (const char* name : {"..etc.passwd", ".etc.passwd", "/etc/passwd"}) {
    const std::string escape = Eval(std::string("select(2, pcall(require, '") + name + "'))");
    EXPECT_TRUE(Contains(escape, "module '")) << escape;
    EXPECT_TRUE(Contains(escape, "no file: a module name neither starts with '.' or '/'"))
        << escape;
    EXPECT_FALSE(Contains(escape, "/etc/passwd.lua")) << escape;
  }
  // A script cannot point require elsewhere.
  EXPECT_EQ(Eval("select(2, pcall(function() package.path = '/etc/?' return require('passwd') "
                 "end)):match('not found') or 'found'"),
            "not found");
  EXPECT_TRUE(dir.Remove());
}

// Symbolic links that stay in the folder are followed, those that lead out are not; what is
// no regular file (a folder, a FIFO that would block the open) is no module.
TEST_F(LuaSandbox, RequireNeverLeavesTheScriptFolder) {
  testsupport::ScratchDir dir, outside;
  ASSERT_TRUE(dir.Make("corvane_require"));
  ASSERT_TRUE(outside.Make("corvane_require_outside"));
  const std::string folder = dir.path() + "/";
  std::ofstream(outside.path() + "/secret.lua") << "return 'the secret'\n";
  std::ofstream(folder + "inner.lua") << "return 'inner'\n";
  ASSERT_EQ(mkdir((folder + "lib").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside.path() + "/secret.lua").c_str(), (folder + "secret.lua").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (folder + "out").c_str()), 0);
  ASSERT_EQ(symlink("../inner.lua", (folder + "lib/alias.lua").c_str()), 0);
  ASSERT_EQ(symlink("../../../../../../../../..", (folder + "root").c_str()), 0);
  ASSERT_EQ(mkfifo((folder + "fifo.lua").c_str(), 0644), 0);
  lua_.SetScriptFolder(folder);
  lua_.EnableSandbox();
  EXPECT_EQ(Eval("require('lib.alias')"), "inner");
  for (const char* name : {"secret", "out.secret", "root.etc.passwd", "fifo", "lib"}) {
    const std::string got = Eval(std::string("select(2, pcall(require, '") + name + "'))");
    EXPECT_TRUE(Contains(got, std::string("module '") + name + "' not found")) << got;
    EXPECT_FALSE(Contains(got, "the secret")) << got;
  }
  const std::string secret = Eval("select(2, pcall(require, 'secret'))");
  EXPECT_TRUE(Contains(secret, "no file '" + folder +
                                   "secret.lua' (it leads out of the script "
                                   "folder)"))
      << secret;
  EXPECT_TRUE(dir.Remove());
  EXPECT_TRUE(outside.Remove());
}

// Both ways of opening below the folder (openat2, and the resolved-path check for kernels
// without it) agree: inside the folder, links that stay in are followed; nothing else opens.
TEST(LuaSandboxRequire, BothWaysOfOpeningStayInTheFolder) {
  testsupport::ScratchDir dir, outside;
  ASSERT_TRUE(dir.Make("corvane_beneath"));
  ASSERT_TRUE(outside.Make("corvane_beneath_outside"));
  const std::string folder = dir.path() + "/";
  std::ofstream(outside.path() + "/secret.lua") << "x";
  std::ofstream(folder + "in.lua") << "x";
  ASSERT_EQ(mkdir((folder + "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../in.lua", (folder + "sub/alias.lua").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/secret.lua").c_str(), (folder + "out.lua").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (folder + "outdir").c_str()), 0);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::pair<std::string, bool> cases[] = {
      {"in.lua", true},           {"sub/alias.lua", true},      {"sub/../in.lua", true},
      {"out.lua", false},         {"outdir/secret.lua", false}, {"../in.lua", false},
      {folder + "in.lua", false}, {"sub/../../x.lua", false},   {"missing.lua", false},
  };
  for (const auto& [path, opens] : cases) {
    for (bool bFallback : {false, true}) {
      const int f = bFallback ? lua_internal::OpenBeneathByPath(fd, path)
                              : lua_internal::OpenBeneath(fd, path);
      EXPECT_EQ(f >= 0, opens) << path << (bFallback ? " (resolved path)" : " (openat2)");
      if (f >= 0) close(f);
    }
  }
  close(fd);
  EXPECT_TRUE(dir.Remove());
  EXPECT_TRUE(outside.Remove());
}

// An adopted state has no script folder: its sandbox requires nothing from the disk, by
// absolute name or otherwise (package.preload still works).
TEST(LuaSandboxAdopted, RequireWithoutAScriptFolderFindsNothing) {
  testsupport::ScratchDir dir;
  ASSERT_TRUE(dir.Make("corvane_adopted"));
  std::ofstream(dir.path() + "/secret.lua") << "return 'the secret'\n";
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  CLua lua(L);
  lua.EnableSandbox();
  std::string path = dir.path() + "/secret";
  for (char& c : path) {
    if (c == '/') c = '.';
  }
  for (const std::string& name : {path, dir.path() + "/secret", std::string("secret")}) {
    ASSERT_TRUE(lua.RunString("__r = select(2, pcall(require, '" + name + "'))"));
    lua_getglobal(L, "__r");
    const std::string got = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    EXPECT_TRUE(Contains(got, "no script folder is set")) << got;
    EXPECT_FALSE(Contains(got, "the secret")) << got;
  }
  ASSERT_TRUE(
      lua.RunString("package.preload.m = function() return 'preloaded' end "
                    "assert(require('m') == 'preloaded')"));
  EXPECT_TRUE(dir.Remove());
}

// A module far larger than the memory limit is read in pieces under the limits: the time and
// instruction limits stop the reading, and the host's memory does not grow with the file.
TEST(LuaSandboxRequire, HugeModulesAreReadUnderTheLimits) {
  testsupport::ScratchDir dir;
  ASSERT_TRUE(dir.Make("corvane_huge"));
  const std::string file = dir.path() + "/huge.lua";
  {
    std::ofstream(file) << "--";  // a comment whose rest is a hole of zero bytes
  }
  ASSERT_EQ(truncate(file.c_str(), 512LL << 20), 0);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const long maxRssBefore = usage.ru_maxrss;  // KiB
  for (bool bTime : {true, false}) {
    SCOPED_TRACE(bTime ? "time limit" : "instruction limit");
    Host host(true);
    host.lua.SetScriptFolder(dir.path());
    host.lua.SetMemoryLimit(16u << 20);
    if (bTime) {
      host.lua.SetInstructionLimit(0);
    } else {
      host.lua.SetTimeLimit(0);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      host.reports.clear();
      EXPECT_FALSE(host.lua.RunString("require('huge')"));
      ASSERT_EQ(host.reports.size(), 1u);
      EXPECT_TRUE(Contains(host.reports[0], bTime ? kTimeMessage : kInstructionMessage))
          << host.reports[0];
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LT(ms, 3 * (kTimeLimitMs + 1000));
    EXPECT_TRUE(host.lua.RunString("x = 1"));
  }
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss - maxRssBefore, 64L << 10);  // far below the file's 512 MiB
  EXPECT_TRUE(dir.Remove());
}

}  // namespace
