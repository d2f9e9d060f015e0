// The Lua host under faults and load: runaway recursion, failing error handlers, exceptions
// thrown by host functions, and many calls with fresh packets. Every call must end with a
// reported error or a result, the stack and the registry must stay as they were, and memory
// must stay flat (AddressSanitizer checks the C++ side for leaks). Figures are printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "support/lua_support.h"

using namespace Kavrel::Corvane;
using testsupport::RegistrySize;

namespace {

int g_reports = 0;
std::string g_lastReport;
void CountReport(std::string strError) {
  ++g_reports;
  g_lastReport = strError;
}

// Resident set size in KiB.
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The state's heap once collected: twice, since a cycle only finalizes the userdata it finds
// unreachable (their packets' boxes among them) and the next one frees them, so a single
// cycle's figure depends on how many the last one happened to leave.
int LuaKiB(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return lua_gc(L, LUA_GCCOUNT, 0);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LuaStress : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = 0;
    lua_.SetErrorHandle(CountReport);
  }
  lua_State* L() { return lua_.GetScriptContext(); }
  CLua lua_;
};

TEST_F(LuaStress, RecursionUntilTheStackOverflows) {
  ASSERT_TRUE(
      lua_.RunString("function Deep(u, n) return 1 + Deep(u, (tonumber(n) or 0) + 1) end\n"
                     "local meta = {} meta.__index = function(t, k) return t[k] end\n"
                     "function DeepC(u) return setmetatable({}, meta).x end"));
  CLuaPacket user;
  std::string request = "0", response;
  const auto start = std::chrono::steady_clock::now();
  // Lua stack: without a handler the report carries Lua's own message.
  EXPECT_EQ(lua_.RunFunction("Deep", &user, request, response), -2);
  EXPECT_TRUE(Contains(response, "stack overflow")) << response.substr(0, 200);
  std::printf("[ figures ] Lua recursion: %s\n", response.substr(0, response.find('\r')).c_str());
  // C stack (metamethods calling each other).
  EXPECT_EQ(lua_.RunFunction("DeepC", &user, request, response), -2);
  EXPECT_TRUE(Contains(response, "C stack overflow")) << response.substr(0, 200);
  std::printf("[ figures ] C recursion: %s\n", response.substr(0, response.find('\r')).c_str());
  // With a handler, the report is the handler's result for the overflow.
  ASSERT_TRUE(lua_.RunString("function OnError(e) return 'E:' .. tostring(e) end"));
  EXPECT_FALSE(lua_.RunFunction("Deep", &user, nullptr, nullptr));
  EXPECT_EQ(lua_.RunFunction("Deep", &user, request, response), -2);
  EXPECT_TRUE(StartsWith(response, "E:")) << response.substr(0, 200);
  EXPECT_TRUE(Contains(response, "stack overflow")) << response.substr(0, 200);
  std::printf("[ figures ] Lua recursion with OnError: %s\n",
              response.substr(0, response.find('\r')).c_str());
  EXPECT_THROW(lua_.RunFunction("Deep", &user), normal_except);
  // The text form and a plain chunk report through the callback.
  EXPECT_FALSE(lua_.RunFunction("Deep", "nil, 0"));
  EXPECT_FALSE(lua_.RunString("local function r() return 1 + r() end r()"));
  EXPECT_EQ(g_reports, 2);
  EXPECT_TRUE(Contains(g_lastReport, "stack overflow"));
  std::printf("[ figures ] 7 overflows handled in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_EQ(lua_gettop(L()), 0);
  // The state still works.
  ASSERT_TRUE(lua_.RunString("function Fine(u, r) return 'fine', 1 end"));
  EXPECT_EQ(lua_.RunFunction("Fine", &user, request, response), 1);
  EXPECT_EQ(response, "fine");
}

TEST_F(LuaStress, FailingErrorHandlers) {
  const char* handlers[] = {
      "function OnError(e) error('handler failed') end",
      "function OnError(e) return OnError(e) .. 'x' end",  // the handler itself recurses
      "function OnError(e) local t = nil return t.x end",
  };
  CLuaPacket user;
  for (const char* handler : handlers) {
    ASSERT_TRUE(lua_.RunString(handler)) << handler;
    ASSERT_TRUE(lua_.RunString("function Fail(u) error('original') end"));
    std::string request, response;
    EXPECT_EQ(lua_.RunFunction("Fail", &user, request, response), -2) << handler;
    EXPECT_TRUE(StartsWith(response, "error in error handling")) << handler << ": " << response;
    EXPECT_FALSE(lua_.RunFunction("Fail", &user, &user, &user)) << handler;
    EXPECT_THROW(lua_.RunFunction("Fail", &user), normal_except) << handler;
    EXPECT_EQ(lua_.RunFunction("Missing", &user, request, response), -2) << handler;
    EXPECT_EQ(lua_gettop(L()), 0) << handler;
  }
  std::printf("[ figures ] failing OnError reports: error in error handling\n");
}

int ThrowNormal(lua_State* L) {
  std::string local = CLua::GetString(L, 1, "no argument") + std::string(200, '.');
  throw normal_except("host failure: " + local.substr(0, local.find('.')));
}

TEST_F(LuaStress, HostExceptionsThroughScripts) {
  lua_.AddFunction("hostfail", ThrowNormal);
  ASSERT_TRUE(lua_.RunString(
      "function OnError(e) return 'E:' .. tostring(e) end\n"
      "function Call(u, r) hostfail(r) end\n"
      "function Caught(u, r) local ok, e = pcall(hostfail, r) return e, ok and 1 or 2 end"));
  CLuaPacket user;
  std::string warm = "w", out;
  ASSERT_EQ(lua_.RunFunction("Caught", &user, warm, out), 2);  // creates the packet memo
  const int registry = RegistrySize(L());
  const int luaBefore = LuaKiB(L());
  constexpr int kCalls = 20000;
  // The levels of the failing call: the host function, and Call (called by the host).
  const std::string src = "[string \"function OnError(e) return 'E:' .. tostring...\"]";
  const std::string kLevels = "   0-   [C]: In function 'hostfail'\r\n   1-   " + src +
                              ":2: in function <" + src + ":2>\r\n";
  int reported = 0, caught = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::string request = "r" + std::to_string(i % 10), response;
    if (lua_.RunFunction("Call", &user, request, response) == -2 &&
        response == "E:host failure: " + request + "\r\nCall Stack:\r\n" + kLevels) {
      ++reported;
    }
    if (lua_.RunFunction("Caught", &user, request, response) == 2 &&
        response == "host failure: " + request) {
      ++caught;
    }
  }
  EXPECT_EQ(reported, kCalls);
  EXPECT_EQ(caught, kCalls);
  EXPECT_FALSE(lua_.RunString("hostfail('chunk')"));
  EXPECT_TRUE(Contains(g_lastReport, "host failure: chunk"));
  EXPECT_EQ(lua_gettop(L()), 0);
  EXPECT_EQ(RegistrySize(L()), registry);
  const int luaAfter = LuaKiB(L());
  EXPECT_LE(luaAfter, luaBefore + 16);
  std::printf(
      "[ figures ] %d host exceptions reported, %d caught by pcall; Lua heap %d -> %d KiB\n",
      reported, caught, luaBefore, luaAfter);
}

TEST_F(LuaStress, ManyCallsWithFreshPackets) {
  ASSERT_TRUE(lua_.RunString(
      "function OnError(e) return 'E:' .. tostring(e) end\n"
      "function Handle(user, request, response)\n"
      "  local scratch = user:new()\n"
      "  scratch:setdata('n', request:getdata('n'))\n"
      "  response:setdata('sum', scratch:getdata('n') + user:getdata('base'))\n"
      "  response:setdata('name', user:getdata('name'))\n"
      "end\n"
      "function Text(user, request) return user:getdata('name') .. request, #request end\n"
      "function One(user) if user:getdata('fail') == 'yes' then error('asked to fail') end end"));
  constexpr int kCalls = 100000;
  constexpr int kWarmUp = 10000;  // the caches, the memo and the interned texts settle first
  int registry = 0, luaBefore = 0;
  long rssBefore = 0;
  auto start = std::chrono::steady_clock::now();
  int ok = 0, texts = 0, failures = 0;
  for (int i = 0; i < kWarmUp + kCalls; ++i) {
    if (i == kWarmUp) {
      registry = RegistrySize(L());
      luaBefore = LuaKiB(L());
      rssBefore = RssKiB();
      start = std::chrono::steady_clock::now();
      ok = texts = failures = 0;
    }
    auto* user = new CLuaPacket;
    auto* request = new CLuaPacket;
    auto* response = new CLuaPacket;
    user->SetData("base", "1000");
    user->SetData("name", "user" + std::to_string(i % 100));
    request->SetData("n", std::to_string(i));
    if (lua_.RunFunction("Handle", user, request, response) &&
        response->GetData("sum", false) == std::to_string(i + 1000) &&
        response->GetData("name", false) == user->GetData("name", false)) {
      ++ok;
    }
    std::string text = "-" + std::to_string(i), out;
    if (lua_.RunFunction("Text", user, text, out) == static_cast<int>(text.size()) &&
        out == user->GetData("name", false) + text) {
      ++texts;
    }
    user->SetData("fail", i % 2 ? "yes" : "no");
    try {
      lua_.RunFunction("One", user);
    } catch (const normal_except& e) {
      if (Contains(e.what(), "E:") && Contains(e.what(), "asked to fail")) ++failures;
    }
    delete user;
    delete request;
    delete response;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(texts, kCalls);
  EXPECT_EQ(failures, kCalls / 2);
  EXPECT_EQ(lua_gettop(L()), 0);
  EXPECT_EQ(RegistrySize(L()), registry);
  const int luaAfter = LuaKiB(L());
  const long rssAfter = RssKiB();
  // Even after a full collection the heap moves by up to about 100 KiB from run to run: the
  // string table and the tables' node arrays keep the size they grew to, which depends on the
  // packets' addresses. Anything kept per call would be over 300 KiB here.
  EXPECT_LE(luaAfter, luaBefore + 256);
  std::printf(
      "[ figures ] %d x 3 calls with fresh packets in %lld ms: %d ok, %d text results, %d "
      "reported failures; Lua heap %d -> %d KiB, RSS %ld -> %ld KiB\n",
      kCalls, static_cast<long long>(ms), ok, texts, failures, luaBefore, luaAfter, rssBefore,
      rssAfter);
}

// Packets the host keeps alive but scripts no longer reach: every call meets a packet at a new
// address. The binding's caches must not keep a slot for each of them.
TEST_F(LuaStress, ManyDistinctPacketsKeepTheCachesSmall) {
  ASSERT_TRUE(lua_.RunString("function Touch(p) p:setdata('seen', 'yes') end"));
  constexpr int kPackets = 400000;
  std::vector<CLuaPacket> packets(kPackets);
  lua_.RunFunction("Touch", &packets[0]);
  const int luaBefore = LuaKiB(L());
  int peak = luaBefore;
  for (int i = 0; i < kPackets; ++i) {
    lua_.RunFunction("Touch", &packets[i]);
    if (i % 20000 == 0) peak = std::max(peak, LuaKiB(L()));
  }
  const int luaAfter = LuaKiB(L());
  int seen = 0;
  for (auto& p : packets) seen += p.GetData("seen", false) == "yes";
  EXPECT_EQ(seen, kPackets);
  EXPECT_LE(luaAfter, luaBefore + 2048);
  EXPECT_LE(peak, luaBefore + 2048);
  EXPECT_EQ(lua_gettop(L()), 0);
  std::printf("[ figures ] %d distinct packets: Lua heap %d -> %d KiB (peak after collection %d)\n",
              kPackets, luaBefore, luaAfter, peak);
}

// ---------------------------------------------------------------------------------------------
// Limits: scripts that run away, under each limit that can stop them, through every run form.

enum Limit : unsigned { kMemory = 1, kTime = 2, kInstructions = 4 };

constexpr std::size_t kMemoryLimit = 16u << 20;
constexpr int kTimeLimitMs = 50;
constexpr long long kInstructionLimit = 1000000;

const char* LimitName(Limit limit) {
  return limit == kMemory ? "memory" : limit == kTime ? "time" : "instructions";
}

std::string LimitMessage(Limit limit) {
  switch (limit) {
    case kMemory:
      return "memory limit of 16777216 bytes exceeded";
    case kTime:
      return "time limit of 50 ms exceeded";
    default:
      return "instruction limit of 1000000 exceeded";
  }
}

void SetLimit(CLua& lua, Limit limit) {
  lua.SetMemoryLimit(limit == kMemory ? kMemoryLimit : 0);
  lua.SetTimeLimit(limit == kTime ? kTimeLimitMs : 0);
  lua.SetInstructionLimit(limit == kInstructions ? kInstructionLimit : 0);
}

struct Runaway {
  const char* name;
  const char* setup;  // run before the limits are set
  const char* body;   // the chunk, and the body of the script function Runaway
  unsigned limits;    // the limits that stop it
  bool handlerOnly;   // runs away only in "OnError", which the packet forms alone use
};

const Runaway kRunaways[] = {
    {"endless loop", "", "while true do end", kTime | kInstructions, false},
    {"loop inside pcall", "", "while true do pcall(function() while true do end end) end",
     kTime | kInstructions, false},
    {"loop inside error()", "", "while true do pcall(error, 'again') end", kTime | kInstructions,
     false},
    {"loop inside OnError", "function OnError(e) while true do end end", "error('fail')",
     kTime | kInstructions, true},
    {"growth inside OnError",
     "function OnError(e) local t = {} while true do t[#t + 1] = {} end end", "error('fail')",
     kMemory, true},
    {"8 GiB string.rep", "", "local s = string.rep(string.rep('x', 2^20), 2^13) return #s", kMemory,
     false},
    {"table growing forever", "", "local t = {} while true do t[#t + 1] = {n = #t} end",
     kMemory | kTime | kInstructions, false},
    {"growth caught by pcall", "",
     "local t = {} pcall(function() while true do t[#t + 1] = {} end end) return #t", kMemory,
     false},
    {"deep recursion, twice per level under pcall", "",
     "local function down(n) pcall(down, n + 1) pcall(down, n + 1) end down(0)",
     kTime | kInstructions, false},
    {"deep recursion building data", "",
     "local function down(n, t) return 1 + down(n + 1, {t, string.rep('y', 2000) .. n}) end "
     "down(0, {})",
     kMemory, false},
    {"coroutine that loops", "", "coroutine.wrap(function() while true do end end)()",
     kTime | kInstructions, false},
    {"coroutine that grows", "",
     "coroutine.wrap(function() local t = {} while true do t[#t + 1] = {} end end)()", kMemory,
     false},
};

// One way to run the runaway; returns the failure's message ("" when it did not fail).
struct Form {
  const char* name;
  bool packets;
  std::string (*run)(CLua& lua, const Runaway& r);
};

// A report up to the end of its "Call Stack:" line: the message and the header, without the
// level lines (which name where a limit stopped the script).
std::string StackHead(const std::string& report) {
  const std::string marker = "Call Stack:\r\n";
  const auto at = report.find(marker);
  return at == std::string::npos ? report : report.substr(0, at + marker.size());
}

std::string ReportMessage(const std::string& report) {
  const std::string marker = "Error Message:";
  const auto at = report.find(marker);
  return at == std::string::npos ? report : report.substr(at + marker.size());
}

const Form kForms[] = {
    {"RunString", false,
     [](CLua& lua, const Runaway& r) {
       g_lastReport.clear();
       return lua.RunString(r.body) ? std::string() : ReportMessage(g_lastReport);
     }},
    {"RunFunction(name, args)", false,
     [](CLua& lua, const Runaway&) {
       g_lastReport.clear();
       return lua.RunFunction("Runaway", "") ? std::string() : ReportMessage(g_lastReport);
     }},
    {"RunFunction(three packets)", true,
     [](CLua& lua, const Runaway&) {
       CLuaPacket u, q, s;
       // The form reports by its result only; the message is checked through the others.
       return lua.RunFunction("Runaway", &u, &q, &s) ? std::string() : std::string("failed");
     }},
    {"RunFunction(packet, text)", true,
     [](CLua& lua, const Runaway&) {
       CLuaPacket u;
       std::string request = "r", response;
       return lua.RunFunction("Runaway", &u, request, response) == -2 ? response : std::string();
     }},
    {"RunFunction(packet)", true,
     [](CLua& lua, const Runaway&) {
       CLuaPacket u;
       try {
         lua.RunFunction("Runaway", &u);
       } catch (const normal_except& e) {
         return std::string(e.what());
       }
       return std::string();
     }},
};

TEST(LuaLimits, RunawayScriptsFailWithTheLimitsMessage) {
  const Limit limits[] = {kMemory, kTime, kInstructions};
  long long slowestMs = 0;
  int runs = 0;
  for (const Runaway& r : kRunaways) {
    for (Limit limit : limits) {
      if (!(r.limits & limit)) continue;
      for (const Form& form : kForms) {
        if (r.handlerOnly && !form.packets) continue;
        const std::string what =
            std::string(r.name) + " under the " + LimitName(limit) + " limit, " + form.name;
        CLua lua;
        lua.SetErrorHandle(CountReport);
        lua_State* L = lua.GetScriptContext();
        ASSERT_TRUE(lua.RunString(std::string(r.setup) + "\nfunction Runaway(u, q, s) " + r.body +
                                  " end\nfunction Fine(u, q, s) return 'fine', 7 end"))
            << what;
        SetLimit(lua, limit);
        const int h = lua_gettop(L);
        const auto start = std::chrono::steady_clock::now();
        const std::string message = form.run(lua, r);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        slowestMs = std::max(slowestMs, ms);
        ++runs;
        // Generous: the limits fire within milliseconds; sanitizers and a loaded machine slow
        // the work up to them.
        EXPECT_LT(ms, 20000) << what;
        if (std::string(form.name) == "RunFunction(three packets)") {
          EXPECT_EQ(message, "failed") << what;
        } else {
          EXPECT_EQ(StackHead(message), LimitMessage(limit) + "\r\nCall Stack:\r\n") << what;
        }
        EXPECT_EQ(lua_gettop(L), h) << what;
        // The state works afterwards, under the same limit.
        EXPECT_TRUE(lua.RunString("ok = 1 + 1")) << what << ": " << g_lastReport;
        CLuaPacket u;
        std::string request = "r", response;
        EXPECT_EQ(lua.RunFunction("Fine", &u, request, response), 7) << what << ": " << response;
        EXPECT_EQ(response, "fine") << what;
        EXPECT_EQ(lua_gettop(L), h) << what;
      }
    }
  }
  std::printf("[ figures ] %d runaway runs stopped; the slowest took %lld ms\n", runs, slowestMs);
}

TEST(LuaLimits, ScriptsWithinTheLimitsRunAsBefore) {
  CLua lua;
  lua.SetErrorHandle(CountReport);
  lua.SetMemoryLimit(kMemoryLimit);
  lua.SetTimeLimit(10000);
  lua.SetInstructionLimit(kInstructionLimit);
  ASSERT_TRUE(lua.RunString(
      "function Work(u, q, s)\n"
      "  local t = {}\n"
      "  for i = 1, 10000 do t[i] = tostring(i) end\n"
      "  local co = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)\n"
      "  s = s or u\n"
      "  s:setdata('sum', co() + co() + co())\n"
      "  s:setdata('n', #t)\n"
      "  return 'done', pcall(error, 'caught') and 0 or 1\n"
      "end"));
  CLuaPacket u, q, s;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(lua.RunFunction("Work", &u, &q, &s)) << i;
    std::string request, response;
    ASSERT_EQ(lua.RunFunction("Work", &u, request, response), 1) << i << ": " << response;
  }
  EXPECT_EQ(s.GetData("sum", false), "6");
  EXPECT_EQ(s.GetData("n", false), "10000");
  EXPECT_EQ(lua_gettop(lua.GetScriptContext()), 0);
}

TEST(LuaLimits, InstructionLimitIsCountedClosely) {
  CLua lua;
  lua.SetInstructionLimit(kInstructionLimit);
  // Four instructions per turn: GETGLOBAL, ADD, SETGLOBAL, JMP.
  EXPECT_FALSE(lua.RunString("n = 0 while true do n = n + 1 end"));
  lua_getglobal(lua.GetScriptContext(), "n");
  const long long turns = lua_tointeger(lua.GetScriptContext(), -1);
  lua_pop(lua.GetScriptContext(), 1);
  EXPECT_LE(turns * 4, kInstructionLimit);
  EXPECT_GE(turns * 4, kInstructionLimit - 1000);
  // Each operation has its own budget; nesting shares the outer one's.
  ASSERT_TRUE(lua.RunString("for i = 1, 200000 do end"));
  ASSERT_TRUE(lua.RunString("for i = 1, 200000 do end"));
  std::printf("[ figures ] instruction limit %lld: %lld loop turns ran\n", kInstructionLimit,
              turns);
}

TEST(LuaLimits, MemoryAccountingMatchesLuaAfterRefusals) {
  CLua lua;
  lua.SetErrorHandle(CountReport);
  lua.SetMemoryLimit(kMemoryLimit);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(lua.RunString("local t = {} while true do t[#t + 1] = tostring(#t) end"));
    ASSERT_FALSE(lua.RunString("local s = string.rep(string.rep('x', 2^20), 2^13)"));
  }
  // Lua's own count of what the state holds, plus 1 MiB, as the limit: the library's count
  // (kept since the first limit) must agree with Lua's to well within that margin.
  lua_State* L = lua.GetScriptContext();
  lua_gc(L, LUA_GCCOLLECT, 0);
  const std::size_t held = static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                           static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
  lua.SetMemoryLimit(held + (1u << 20));
  EXPECT_TRUE(lua.RunString("small = string.rep('z', 2^17)")) << g_lastReport;
  EXPECT_FALSE(lua.RunString("large = string.rep('z', 2^21)"));
  EXPECT_NE(
      g_lastReport.find("memory limit of " + std::to_string(held + (1u << 20)) + " bytes exceeded"),
      std::string::npos)
      << g_lastReport;
  // Lifting the limit lets the same string through.
  lua.SetMemoryLimit(0);
  EXPECT_TRUE(lua.RunString("large = string.rep('z', 2^21)")) << g_lastReport;
  EXPECT_EQ(lua_gettop(L), 0);
  std::printf("[ figures ] after 10 refusals: Lua holds %zu bytes\n", held);
}

// A host's own allocator, counting what passes through it.
struct HostHeap {
  long long blocks = 0;
  long long calls = 0;
  static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* heap = static_cast<HostHeap*>(ud);
    ++heap->calls;
    if (nsize == 0) {
      if (ptr) --heap->blocks;
      std::free(ptr);
      return nullptr;
    }
    void* p = std::realloc(ptr, nsize);
    if (p && !ptr) ++heap->blocks;
    (void)osize;
    return p;
  }
};

TEST(LuaLimits, AdoptedStateKeepsItsHostsAllocator) {
  HostHeap heap;
  {
    lua_State* L = lua_newstate(HostHeap::Alloc, &heap);
    luaL_openlibs(L);
    CLua lua(L);
    lua.SetErrorHandle(CountReport);
    lua.SetMemoryLimit(4u << 20);
    const long long before = heap.calls;
    EXPECT_FALSE(lua.RunString("local t = {} while true do t[#t + 1] = {} end"));
    EXPECT_EQ(StackHead(ReportMessage(g_lastReport)),
              "memory limit of 4194304 bytes exceeded\r\nCall Stack:\r\n");
    EXPECT_GT(heap.calls, before) << "the host's allocator was bypassed";
    EXPECT_TRUE(lua.RunString("x = {} for i = 1, 1000 do x[i] = {} end"));
    void* ud = nullptr;
    lua.SetMemoryLimit(0);
    EXPECT_EQ(lua_getallocf(L, &ud), &HostHeap::Alloc);
    EXPECT_EQ(ud, &heap);
    lua.SetMemoryLimit(1u << 20);
    EXPECT_FALSE(lua.RunString("local t = {} while true do t[#t + 1] = {} end"));
    EXPECT_TRUE(lua.RunString("x = nil"));
  }
  EXPECT_EQ(heap.blocks, 0) << "blocks were freed by another allocator than the one that made them";
}

// Packet contents under a memory limit: what a script stores in packets (host packets it was
// given, and packets it makes) counts toward the limit of the state running it.

constexpr std::size_t kPacketLimit = 32u << 20;
const char kPacketLimitMessage[] = "memory limit of 33554432 bytes exceeded\r\nCall Stack:\r\n";

// A fresh state under a 32 MiB limit with host packets as the globals u, r, s and src. Run
// calls `body` as a function through the packet-and-text form and returns "ok:" and its text
// result, or the error report.
// A host packet that can tell how many key and value bytes it holds.
struct CountingPacket : CLuaPacket {
  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const auto& [key, value] : m_oDataMap) n += key.size() + value.size();
    return n;
  }
};

struct PacketRun {
  static constexpr std::size_t kBig = 12u << 20;
  CLua lua;
  CountingPacket u, r, s;
  CLuaPacket src;  // the host's: "big" holds kBig bytes
  explicit PacketRun(std::size_t nLimit = kPacketLimit) {
    lua.SetErrorHandle(CountReport);
    src.SetData("big", std::string(kBig, 'b'));
    lua.PushPacket(&src);
    lua_setglobal(lua.GetScriptContext(), "src");
    for (auto [name, packet] :
         {std::pair<const char*, CLuaPacket*>{"u", &u}, {"r", &r}, {"s", &s}}) {
      lua.PushPacket(packet);
      lua_setglobal(lua.GetScriptContext(), name);
    }
    lua.SetMemoryLimit(nLimit);
  }
  std::string Run(const std::string& body) {
    if (!lua.RunString("function F() " + body + " end")) return "load: " + g_lastReport;
    std::string request, response;
    const int code = lua.RunFunction("F", &u, request, response);
    return code == -2 ? response : "ok:" + response;
  }
};

TEST(LuaLimits, ScriptsFillingPacketsFailWithTheMemoryLimit) {
  struct Case {
    const char* name;
    const char* body;
  };
  // Each would put a gigabyte into packets without the charge (its Lua strings are garbage
  // after each store, so Lua's own count stays small).
  const Case cases[] = {
      {"many entries", "for i = 1, 1e4 do r:setdata(i, string.rep('x', 1e5)) end"},
      {"long keys into two packets",
       "for i = 1, 5e3 do local k = string.rep('k', 1e5) .. i u:setdata(k, '') s:setdata(k, i) "
       "end"},
      {"kept packets from new",
       "local new, keep = getmetatable(r).new, {} "
       "for i = 1, 1e4 do local p = new() p:setdata('v', string.rep('y', 1e5)) keep[i] = p end"},
      {"packets kept inside the packets' methods table",
       "local mt = getmetatable(r) "
       "for i = 1, 1e4 do local p = mt() p:setdata(i, string.rep('z', 1e5)) mt[i] = p end"},
      {"growth caught by pcall, then more",
       "for n = 1, 10 do pcall(function() for i = 1, 1e3 do "
       "r:setdata(n * 1e6 + i, string.rep('x', 1e5)) end end) end"},
  };
  for (const Case& c : cases) {
    long rssBefore = 0, rssAfter = 0;
    {
      PacketRun run;
      rssBefore = RssKiB();
      lua_State* L = run.lua.GetScriptContext();
      const int h = lua_gettop(L);
      EXPECT_EQ(StackHead(run.Run(c.body)), kPacketLimitMessage) << c.name;
      rssAfter = RssKiB();  // the packets still hold what was accepted
      EXPECT_LE(run.u.Bytes() + run.r.Bytes() + run.s.Bytes(), kPacketLimit) << c.name;
      EXPECT_EQ(lua_gettop(L), h) << c.name;
      // The state goes on working under the same limit.
      EXPECT_EQ(run.Run("return 'fine', 7"), "ok:fine") << c.name;
      EXPECT_TRUE(run.lua.RunString("x = {} for i = 1, 100 do x[i] = i end")) << c.name;
    }
    // The limit plus the slack of the packets' estimate, the Lua heap and the allocator. (The
    // sanitizers' allocators hold freed blocks back and map shadow memory, so RSS says nothing
    // there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rssAfter - rssBefore, 48L * 1024) << c.name;
#endif
    std::printf("[ figures ] %s: RSS %ld -> %ld KiB\n", c.name, rssBefore, rssAfter);
  }
}

TEST(LuaLimits, DroppedPacketsAreCollectedInTime) {
  // Gigabytes pass through packets that are dropped at once: the collector, paced by the
  // packets' bytes too, frees them before they add up to the limit.
  const std::pair<const char*, const char*> cases[] = {
      {"a fresh value each time",
       "local new = getmetatable(r).new "
       "for i = 1, 2e4 do local p = new() p:setdata('v', string.rep('y', 1e5)) end"},
      {"one value stored again and again",
       "local new, v = getmetatable(r).new, string.rep('y', 1e6) "
       "for i = 1, 2e3 do local p = new() p:setdata('v', v) end"},
      {"many entries per packet",
       "local new, v = getmetatable(r).new, string.rep('y', 1e4) "
       "for i = 1, 2e3 do local p = new() for k = 1, 100 do p:setdata(k, v) end end"},
  };
  for (const auto& [name, body] : cases) {
    PacketRun run;
    EXPECT_EQ(run.Run(std::string(body) + " return 'done', 0"), "ok:done") << name;
  }
}

TEST(LuaLimits, PacketBytesFreedAreCreditedBack) {
  // A 12 MiB value stored from a Lua string of 12 MiB (read from the host's packet src): two
  // such stores in a row fit a 32 MiB limit only if the first value's bytes come back. Each
  // second run collects first, so no garbage of the first one counts.
  const std::pair<const char*, const char*> firsts[] = {
      {"overwritten by a short value",
       "r:setdata('a', src:getdata('big')) r:setdata('a', 'short')"},
      {"overwritten by nil", "r:setdata('a', src:getdata('big')) r:setdata('a', nil)"},
      {"empty", "r:setdata('a', src:getdata('big')) r:empty()"},
      {"a dropped packet of its own",
       "local p = getmetatable(r).new() p:setdata('a', src:getdata('big')) p = nil"},
  };
  const char* second = "collectgarbage() r:setdata('b', src:getdata('big')) return 'ok', 0";
  for (const auto& [name, first] : firsts) {
    PacketRun run;
    EXPECT_EQ(run.Run(std::string(first) + " return 'ok', 0"), "ok:ok") << name;
    EXPECT_EQ(run.Run(second), "ok:ok") << name;
    EXPECT_EQ(run.r.GetData("b", false).size(), PacketRun::kBig) << name;
  }
  // Without a freeing step the second store does not fit.
  PacketRun control;
  EXPECT_EQ(control.Run("r:setdata('a', src:getdata('big')) return 'ok', 0"), "ok:ok");
  EXPECT_EQ(StackHead(control.Run(second)), kPacketLimitMessage);
  EXPECT_TRUE(control.r.GetData("b", false).empty());
}

TEST(LuaLimits, HostPacketContentsAreNotChargedToScripts) {
  PacketRun run;
  run.r.SetData("host", std::string(64u << 20, 'h'));  // twice the limit, stored by the host
  EXPECT_EQ(run.Run("s:setdata('n', #r:getdata('k')) return 'ok', 0"), "ok:ok");
  EXPECT_EQ(run.Run("s:setdata('v', string.rep('x', 2^20)) return 'ok', 0"), "ok:ok");
  EXPECT_EQ(run.s.GetData("v", false).size(), 1u << 20);
  // The host replacing what a script stored gives the script's bytes back.
  EXPECT_EQ(run.Run("r:setdata('a', src:getdata('big')) return 'ok', 0"), "ok:ok");
  run.r.SetData("a", "host");
  EXPECT_EQ(run.Run("collectgarbage() r:setdata('b', src:getdata('big')) return 'ok', 0"), "ok:ok");
}

TEST(LuaLimits, SharedPacketCarriesOneStatesCharge) {
  // A packet's charge is the last grower's: growing it moves the whole charge to that state.
  CLuaPacket shared;
  PacketRun a, b, small(8u << 20);
  auto call = [&shared](PacketRun& run, const char* body) {
    if (!run.lua.RunString(std::string("function G(p) ") + body + " end")) return g_lastReport;
    std::string request, response;
    return run.lua.RunFunction("G", &shared, request, response) == -2 ? response : "ok:" + response;
  };
  const char* more = "collectgarbage() r:setdata('c', src:getdata('big')) return 'ok', 0";
  EXPECT_EQ(call(a, "p:setdata('a', src:getdata('big')) return 'ok', 0"), "ok:ok");
  // b takes the 12 MiB over by adding one entry; a then has room for 12 MiB more.
  EXPECT_EQ(call(b, "p:setdata('b', 'y') return 'ok', 0"), "ok:ok");
  EXPECT_EQ(a.Run(more), "ok:ok");
  // b cannot store 12 MiB more while it carries the packet.
  EXPECT_EQ(StackHead(b.Run(more)), kPacketLimitMessage);
  // A state whose limit cannot take the whole charge is refused, and the packet is unchanged.
  EXPECT_EQ(StackHead(call(small, "p:setdata('d', 'z') return 'ok', 0")),
            "memory limit of 8388608 bytes exceeded\r\nCall Stack:\r\n");
  EXPECT_EQ(shared.GetData("d", false), "");
  // A state without limits grows it without a charge; the charge stays with b.
  CLua unlimited;
  ASSERT_TRUE(unlimited.RunString("function G(p) p:setdata('e', string.rep('x', 2^20)) end"));
  unlimited.RunFunction("G", &shared);
  EXPECT_EQ(shared.GetData("e", false).size(), 1u << 20);
  EXPECT_EQ(StackHead(b.Run(more)), kPacketLimitMessage);
}

TEST(LuaLimits, ChargedPacketOutlivesItsState) {
  auto packet = std::make_unique<CLuaPacket>();
  {
    PacketRun run;
    run.lua.PushPacket(packet.get());
    lua_setglobal(run.lua.GetScriptContext(), "p");
    ASSERT_TRUE(run.lua.RunString("p:setdata('a', string.rep('x', 2^20))")) << g_lastReport;
  }
  // The state and its limits are gone; the packet gives its charge back to nobody.
  packet->SetData("a", "");
  EXPECT_EQ(packet->GetData("a", true), "");
  packet.reset();
}

// ---------------------------------------------------------------------------------------------
// Packets that die while scripts hold them//
// ---------------------------------------------------------------------------------------------
// Packets that die while scripts hold them, on several threads at once: each thread has its
// own state; the packets a thread made are handed to the next thread, which uses them in its
// own state while the first thread's collector lets go of its userdata, and deletes them.

TEST(LuaPacketLifetime, PacketsDieWhileScriptsOnOtherThreadsHoldThem) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const char* script =
      "function Handle(user, request, response)\n"
      "  if last then\n"
      "    local ok = pcall(last.getdata, last, 'n')\n"
      "    if ok then stale = stale + 1 end\n"
      "  end\n"
      "  last = request\n"
      "  kept[#kept % 16 + 1] = user\n"
      "  local scratch = user:new() scratch:setdata('n', request:getdata('n'))\n"
      "  response:setdata('n', scratch:getdata('n'))\n"
      "  if #kept % 8 == 0 then collectgarbage('step') end\n"
      "end\n"
      "function Take(user) kept[#kept % 16 + 1] = user user:setdata('seen', 'yes') end\n"
      "stale, kept = 0, {}";
  // handoff[t]: packets thread t made, for thread t + 1 (mod kThreads) to use and delete.
  struct Slot {
    std::mutex mutex;
    std::vector<std::unique_ptr<CLuaPacket>> packets;
  };
  Slot handoff[kThreads];
  std::atomic<int> wrong{0}, stale{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CLua lua;
      if (!lua.RunString(script)) {
        ++failed;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        CLuaPacket request, response;  // on this thread's stack, one pair per request
        request.SetData("n", std::to_string(round));
        auto user = std::make_unique<CLuaPacket>();
        if (!lua.RunFunction("Handle", user.get(), &request, &response)) ++failed;
        if (response.GetData("n", false) != std::to_string(round)) ++wrong;
        {
          std::lock_guard<std::mutex> lock(handoff[t].mutex);
          handoff[t].packets.push_back(std::move(user));
        }
        // Use, then delete, what the previous thread handed over.
        std::vector<std::unique_ptr<CLuaPacket>> taken;
        {
          Slot& from = handoff[(t + kThreads - 1) % kThreads];
          std::lock_guard<std::mutex> lock(from.mutex);
          taken.swap(from.packets);
        }
        for (auto& p : taken) {
          if (!lua.RunFunction("Take", p.get(), nullptr, nullptr)) ++failed;
          if (p->GetData("seen", false) != "yes") ++wrong;
        }
      }
      lua_getglobal(lua.GetScriptContext(), "stale");
      stale += static_cast<int>(lua_tointeger(lua.GetScriptContext(), -1));
      lua_pop(lua.GetScriptContext(), 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stale.load(), 0) << "a script read a deleted request through the userdata it kept";
  std::printf(
      "[ figures ] %d threads x %d requests with packets dying under other threads' "
      "states\n",
      kThreads, kRounds);
}

}  // namespace
