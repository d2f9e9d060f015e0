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
#include <string>
#include <vector>

#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "lua_support.h"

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

int LuaKiB(lua_State* L) {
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
  int reported = 0, caught = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::string request = "r" + std::to_string(i % 10), response;
    if (lua_.RunFunction("Call", &user, request, response) == -2 &&
        response == "E:host failure: " + request + "\r\nCall Stack:\r\n") {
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
  EXPECT_LE(luaAfter, luaBefore + 64);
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

}  // namespace
