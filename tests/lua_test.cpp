// Behaviours of the Lua host as a host sees them: packets filled and read by real scripts,
// the class binding's identity and ownership rules, script search on real files, the exact
// error reports, value exchange with host functions, and calls into script functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <corvane/Lunar.h>
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include "support/lua_support.h"
#include "support/scratch_dir.h"

using namespace Kavrel::Corvane;
using testsupport::OnVm;
using testsupport::RegistrySize;

namespace {

// Reports the error callback received, in order.
std::vector<std::string> g_reports;
// A plain function taking the report by value, so it fits the pointer form of SetErrorHandle.
// Reports are appended in arrival order, which lets a test check both how many came and which was
// which by index.
void CaptureReport(std::string strError) { g_reports.push_back(strError); }

// The message HandlerError builds for a report.
std::string Expected(const std::string& type, const std::string& cmd, const std::string& report) {
  // Nothing separates "Error Message:" from the report. A failure whose value has no text, such as
  // error({}), therefore gives a string that ends at that colon, and an empty command still leaves
  // its line holding one blank.
  return "\n Error - " + type + ":\n " + cmd + "\n Error Message:" + report;
}

// A report without level lines: the message, then the call-stack header.
std::string Bare(const std::string& message) { return message + "\r\nCall Stack:\r\n"; }

// A report with level lines `levels` (level 0 first), numbered as the report numbers them.
std::string WithLevels(const std::string& message, const std::vector<std::string>& levels) {
  std::string report = Bare(message);
  for (size_t i = 0; i < levels.size(); ++i) {
    char number[16];
    // The level is right-aligned in four columns and followed by a dash and three blanks: level 0
    // gives "   0-   " and level 12 gives "  12-   ". For levels below 10000 the prefix is eight
    // characters wide, and LastErrorOfEveryRunForm relies on this when it cuts the number off with
    // substr(8).
    std::snprintf(number, sizeof number, "%4d-   ", static_cast<int>(i));
    report += number + levels[i] + "\r\n";
  }
  return report;
}

// The report of an error that the host or library function `function` raised when called
// from the one-line chunk `chunk` run by RunString.
std::string FromChunk(const std::string& message, const std::string& function,
                      const std::string& chunk) {
  // Two levels are enough here: the C function that raised at level 0 and the chunk's main
  // function at level 1. The second name quotes the whole chunk, so this works only for a chunk
  // short enough for Lua to show uncut and without a line break, which Lua would replace with
  // dots.
  return WithLevels(message, {"[C]: In function '" + function + "'",
                              "[string \"" + chunk + "\"]:1:in main chunk"});
}

// The message Lua itself gives when loading `chunk` fails (an oracle for load errors).
std::string LuaLoadMessage(const std::string& chunk) {
  // A private state keeps the failed load and its message off the stack of the CLua being tested.
  lua_State* L = luaL_newstate();
  EXPECT_NE(luaL_loadstring(L, chunk.c_str()), 0);
  // The text returned by lua_tostring belongs to the state, so it has to be copied into a
  // std::string before lua_close frees it.
  std::string message = lua_tostring(L, -1);
  lua_close(L);
  return message;
}

// Exposes the protected parts a test checks directly.
class ProbePacket : public CLuaPacket {
 public:
  using CLuaPacket::Exist;
  // Exist answers for one key only. The count also shows entries made under some other text, so a
  // test can require exactly one entry, or none at all for a key such as nan.
  std::size_t Count() const { return m_oDataMap.size(); }
};
// Inheriting the constructors gives the probe both the form that creates its own state and the
// form that takes an existing lua_State, which AdoptedStateSearchesTheWorkingDirectory uses. The
// second using-declaration makes findScript callable from a test.
class ProbeLua : public CLua {
 public:
  using CLua::CLua;
  using CLua::findScript;
};

// GoogleTest builds a new fixture for each test, so every TEST_F starts with its own Lua state and
// no script globals from another test. Packets declared in a test body are destroyed before lua_
// is, so a state here often outlives the host packets its globals still refer to.
class LuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report list is file-wide and outlives the fixture. Without this, a test that checks
    // g_reports[0] or the size would see reports from an earlier test.
    g_reports.clear();
    lua_.SetErrorHandle(CaptureReport);
  }
  lua_State* L() { return lua_.GetScriptContext(); }
  // Makes `packet` the script global `name`.
  void SetGlobalPacket(const char* name, CLuaPacket* packet) {
    // PushPacket leaves one value on the stack and lua_setglobal takes it off again, so the height
    // is the same afterwards. The packet stays the caller's object.
    lua_.PushPacket(packet);
    lua_setglobal(L(), name);
  }
  // The value of the Lua expression `expr` as tostring() gives it.
  std::string Eval(const std::string& expr) {
    // The expression is pasted into a chunk and run through RunString, so it has to see globals
    // rather than a script's locals. tostring uses only its first argument, so an expression with
    // several results yields the text of the first. A failing chunk adds the last report to the
    // test output.
    EXPECT_TRUE(lua_.RunString("__result = tostring(" + expr + ")"))
        << expr << (g_reports.empty() ? "" : g_reports.back());
    lua_getglobal(L(), "__result");
    const char* text = lua_tostring(L(), -1);
    // Building the string from a C pointer ends it at the first zero byte. Tests on binary values
    // therefore compare or measure inside Lua and pass only the outcome through Eval. The copy is
    // made before lua_pop, while the value is still on the stack and cannot be collected.
    std::string out = text ? text : "<not set>";
    lua_pop(L(), 1);
    return out;
  }

  ProbeLua lua_;
};

// ---------------------------------------------------------------------------------------------
// Packet: host side

TEST(LuaPacket, HostSetAndGet) {
  // The second argument of GetData decides what a missing key does: true throws CExceptKeyNoFound,
  // false gives an empty string. Setting the same key twice replaces the value, and an empty key
  // makes no entry.
  ProbePacket p;
  p.SetData("name", "x");
  EXPECT_EQ(p.GetData("name", true), "x");
  p.SetData("name", "y");
  EXPECT_EQ(p.GetData("name", false), "y");
  p.SetData("", "ignored");
  EXPECT_FALSE(p.Exist(""));
  EXPECT_EQ(p.GetData("absent", false), "");
  try {
    p.GetData("absent", true);
    FAIL() << "no exception";
  } catch (const CExceptKeyNoFound& e) {
    EXPECT_STREQ(e.what(), "key is not find in maps, key name is :absent");
  }
}

// ---------------------------------------------------------------------------------------------
// Packet: script methods

TEST_F(LuaTest, SetdataKeyConversion) {
  // Each pair is a key as Lua source and the entry text expected for it. '010' is read as decimal
  // 10, not as octal; -0.5 truncates to 0 without a sign; 1e20 is too large for a 64-bit integer
  // and keeps Lua's own number text.
  const std::pair<const char*, const char*> cases[] = {
      {"7.9", "7"},
      {"'7.9'", "7"},
      {"'010'", "10"},
      {"'0x10'", "16"},
      {"-0.5", "0"},
      {"-7.9", "-7"},
      {"' 42 '", "42"},
      {"'1e3'", "1000"},
      {"'name'", "name"},
      {"'ab\\0cd'", "ab"},
      {"2^53", "9007199254740992"},
      {"1e20", "1e+20"},
      {"-1/0", "-inf"},
  };
  for (const auto& [key, text] : cases) {
    // A new packet for each case, so that an entry left by an earlier key with the same text, such
    // as 7.9 and '7.9' both giving "7", cannot make a later case pass.
    ProbePacket p;
    SetGlobalPacket("p", &p);
    EXPECT_EQ(Eval(std::string("p:setdata(") + key + ", 'v')"), "true") << key;
    EXPECT_TRUE(p.Exist(text)) << key << " -> " << text;
    EXPECT_EQ(p.GetData(text, false), "v") << key;
    EXPECT_EQ(Eval(std::string("p:getdata(") + key + ")"), "v") << key;
  }
}

// The key rule as Lua 5.1 decides it: whatever Lua reads as a number (its own reader, which
// takes blanks around, hexadecimal, exponents, inf and nan, and stops at a zero byte) is
// truncated toward zero; other text is the key as written. Each case goes both ways: setdata
// writes the entry the host finds under the expected text, getdata reads the host's value
// back through the same spelling. A null expected text means no entry is ever made.
TEST_F(LuaTest, KeyRuleTable) {
  struct Case {
    const char* lua;  // the key as a Lua expression
    const char* key;  // the entry's text, or null for none
  };
  // Limits worth tracing: 2^53 + 1 has no exact double and rounds back to 9007199254740992; -2^63
  // is the lowest signed 64-bit value and is written in full, while 2^63 is one past the highest
  // and keeps the exponent form. '0x', 'info' and 'nano' begin like numbers but do not read as one
  // to their end, so they stay as written.
  const Case cases[] = {
      {"0", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"-0.5", "0"},
      {"-5.9", "-5"},
      {"1.5", "1"},
      {"2^53 + 1", "9007199254740992"},
      {"-2^63", "-9223372036854775808"},
      {"2^63", "9.2233720368548e+18"},
      {"1/0", "inf"},
      {"0/0", nullptr},
      {"'0'", "0"},
      {"'42'", "42"},
      {"'-42'", "-42"},
      {"'+3'", "3"},
      {"'1.5'", "1"},
      {"'-1.5'", "-1"},
      {"'.5'", "0"},
      {"'5.'", "5"},
      {"' 7'", "7"},
      {"'7 '", "7"},
      {"'\\t9\\n'", "9"},
      {"'0x10'", "16"},
      {"'0X1f'", "31"},
      {"'0x'", "0x"},
      {"'1e3'", "1000"},
      {"'1E-3'", "0"},
      {"'1e400'", "inf"},
      {"'inf'", "inf"},
      {"'-INF'", "-inf"},
      {"'infinity'", "inf"},
      {"'nan'", nullptr},
      {"'NaN'", nullptr},
      {"'12\\0ab'", "12"},
      {"'info'", "info"},
      {"'nano'", "nano"},
      {"'name'", "name"},
      {"'k'", "k"},
      {"'user_id'", "user_id"},
      {"'12abc'", "12abc"},
      {"'1 2'", "1 2"},
      {"' '", " "},
      {"'-'", "-"},
      {"'x\\0y'", "x"},
      {"''", nullptr},
  };
  for (const Case& c : cases) {
    ProbePacket p;
    SetGlobalPacket("p", &p);
    const std::string key = c.lua;
    EXPECT_EQ(Eval("p:setdata(" + key + ", 'v')"), "true") << key;
    // For these keys setdata has still returned true, so the count is the evidence that nothing
    // was stored. getdata then answers with an empty string instead of an error.
    if (!c.key) {
      EXPECT_EQ(p.Count(), 0u) << key;
      EXPECT_EQ(Eval("p:getdata(" + key + ")"), "") << key;
      continue;
    }
    EXPECT_EQ(p.Count(), 1u) << key;
    EXPECT_EQ(p.GetData(c.key, false), "v") << key << " -> " << c.key;
    // The host replaces the value under the expected text before the script reads it again.
    // Reading "host" shows that getdata turned the key into the same entry, which reading back "v"
    // alone would not show so clearly.
    p.SetData(c.key, "host");
    EXPECT_EQ(Eval("p:getdata(" + key + ")"), "host") << key;
  }
}

// A key that cannot be turned into text is dropped quietly: setdata returns true, no entry appears
// under the empty name, and getdata gives an empty string rather than nil. A call with no
// arguments at all behaves the same way.
TEST_F(LuaTest, SetdataKeysWithoutTextAreIgnored) {
  for (const char* key : {"nil", "true", "{}", "print", "0/0"}) {
    ProbePacket p;
    SetGlobalPacket("p", &p);
    EXPECT_EQ(Eval(std::string("p:setdata(") + key + ", 'v')"), "true") << key;
    EXPECT_FALSE(p.Exist("")) << key;
    EXPECT_EQ(Eval(std::string("type(p:getdata(") + key + "))"), "string") << key;
    EXPECT_EQ(Eval(std::string("p:getdata(") + key + ")"), "") << key;
  }
  ProbePacket p;
  SetGlobalPacket("p", &p);
  EXPECT_EQ(Eval("p:setdata()"), "true");
}

TEST_F(LuaTest, SetdataValueConversion) {
  // Unlike a key, a numeric value is not truncated: 3.5 is stored as "3.5". Nil, booleans and
  // functions have no text and are stored as an empty string, yet the entry itself is made, which
  // is why Exist is checked as well as the value.
  const std::pair<const char*, const char*> cases[] = {
      {"12", "12"}, {"3.5", "3.5"}, {"'x'", "x"},     {"nil", ""},
      {"true", ""}, {"print", ""},  {"'a\\0b'", "a"},
  };
  for (const auto& [value, text] : cases) {
    ProbePacket p;
    SetGlobalPacket("p", &p);
    EXPECT_EQ(Eval(std::string("p:setdata('k', ") + value + ")"), "true") << value;
    EXPECT_TRUE(p.Exist("k")) << value;
    EXPECT_EQ(p.GetData("k", false), text) << value;
  }
}

// Tables and userdata are the values setdata answers with false. The refusal happens without
// touching the map: the existing entry keeps "old" and no empty entry appears for 'new'.
// newproxy() supplies a userdata that is not a packet.
TEST_F(LuaTest, SetdataRefusesTablesAndUserdata) {
  ProbePacket p, other;
  p.SetData("k", "old");
  SetGlobalPacket("p", &p);
  SetGlobalPacket("other", &other);
  EXPECT_EQ(Eval("p:setdata('k', {1})"), "false");
  EXPECT_EQ(Eval("p:setdata('k', other)"), "false");
  EXPECT_EQ(Eval("p:setdata('new', newproxy())"), "false");
  EXPECT_EQ(p.GetData("k", false), "old");
  EXPECT_FALSE(p.Exist("new"));
}

TEST_F(LuaTest, NumericKeysShareOneEntry) {
  ProbePacket p;
  SetGlobalPacket("p", &p);
  // The number 1, the text '1' and 1.9 all come down to the key "1", so the three writes land on
  // one entry and the last one, 'c', remains.
  ASSERT_TRUE(lua_.RunString("p:setdata(1, 'a') p:setdata('1', 'b') p:setdata(1.9, 'c')"));
  EXPECT_EQ(p.GetData("1", false), "c");
  EXPECT_FALSE(p.Exist("1.9"));
  EXPECT_EQ(Eval("p:getdata(1)"), "c");
}

TEST_F(LuaTest, GetdataReturnsHostValuesWhole) {
  ProbePacket p;
  // The length is given because a std::string made from the bare literal would stop at the first
  // zero byte. A value set by the host keeps its zero bytes, unlike one set by a script, which
  // ends at the first.
  p.SetData("bin", std::string("a\0b\0c", 5));
  SetGlobalPacket("p", &p);
  // Length and equality are worked out by the script, since Eval itself would cut the returned
  // text at the first zero byte.
  EXPECT_EQ(Eval("#p:getdata('bin')"), "5");
  EXPECT_EQ(Eval("p:getdata('bin') == 'a\\0b\\0c'"), "true");
}

TEST_F(LuaTest, EmptyClearsEveryEntry) {
  ProbePacket p;
  p.SetData("a", "1");
  p.SetData("b", "2");
  SetGlobalPacket("p", &p);
  ASSERT_TRUE(lua_.RunString("p:empty()"));
  EXPECT_FALSE(p.Exist("a"));
  // Concatenation works on strings but raises an error on nil, so this one expression shows both
  // that the values are gone and that getdata still returns strings for missing keys.
  EXPECT_EQ(Eval("p:getdata('a') .. p:getdata('b')"), "");
}

// A method called on a packet nothing else refers to (p:new():setdata(...)): with the
// collector running a full cycle on every allocation, the number-to-text conversion inside
// the method finds the packet's userdata unreachable and finalizes it; the packet must live
// until the method is done (AddressSanitizer reports a use after free otherwise).
TEST_F(LuaTest, MethodsOnTemporaryPacketsOutliveTheCollector) {
  // p serves only to reach the class's new method. Each p:new() result is held by nothing but the
  // running call, and i + 0.5 makes setdata convert a number to text, which allocates. The chunk
  // puts the collector back to 200 and 200, Lua 5.1's defaults, before building the result.
  ProbePacket p;
  SetGlobalPacket("p", &p);
  ASSERT_TRUE(
      lua_.RunString("collectgarbage('setpause', 0) collectgarbage('setstepmul', 1e6)\n"
                     "local stored, empty = 0, 0\n"
                     "for i = 1, 300 do\n"
                     "  if p:new():setdata(i, i + 0.5) then stored = stored + 1 end\n"
                     "  if p:new():getdata(i) == '' then empty = empty + 1 end\n"
                     "end\n"
                     "collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)\n"
                     "result = stored .. ' ' .. empty"))
      << (g_reports.empty() ? "" : g_reports.back());
  EXPECT_EQ(Eval("result"), "300 300");
}

TEST_F(LuaTest, MethodOnNonPacketIsAnArgumentError) {
  ProbePacket p;
  SetGlobalPacket("p", &p);
  // The dot instead of a colon passes no packet, so the string 'x' arrives as argument 1, where
  // the method expects its object. The error has to name that argument and both types.
  const char* chunk = "p.getdata('x')";
  EXPECT_FALSE(lua_.RunString(chunk));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0],
            Expected("Run String", chunk,
                     FromChunk("[string \"p.getdata('x')\"]:1: bad argument #1 to 'getdata' "
                               "(LuaPacket expected, got string)",
                               "getdata", chunk)));
}

// ---------------------------------------------------------------------------------------------
// Class binding

TEST_F(LuaTest, SamePacketSameUserdata) {
  // Each push adds one stack value, but both values are the same userdata. lua_rawequal compares
  // identity without calling a metamethod, so scripts can use a packet as a table key or compare
  // it across calls.
  CLuaPacket p;
  const int h = lua_gettop(L());
  lua_.PushPacket(&p);
  lua_.PushPacket(&p);
  EXPECT_EQ(lua_gettop(L()), h + 2);
  EXPECT_EQ(lua_.CheckType(-1), TUSERDATA);
  EXPECT_TRUE(lua_rawequal(L(), -1, -2));
  lua_pop(L(), 2);
  SetGlobalPacket("a", &p);
  SetGlobalPacket("b", &p);
  EXPECT_EQ(Eval("rawequal(a, b)"), "true");
}

TEST(LuaBinding, HostPacketSurvivesCollectionAndClose) {
  // Allocated on the heap so that the test can delete it after the state has closed. The inner
  // block ends the CLua first; the reads and the delete that follow are valid only if neither the
  // collector nor lua_close destroyed the packet.
  auto* p = new CLuaPacket;
  {
    CLua lua;
    lua.PushPacket(p);
    lua_setglobal(lua.GetScriptContext(), "p");
    ASSERT_TRUE(lua.RunString("p:setdata('k', 'v') p = nil collectgarbage('collect')"));
    ASSERT_TRUE(lua.RunString("collectgarbage('collect')"));
    lua.PushPacket(p);  // a fresh userdata for the same packet, still host-owned
    lua_setglobal(lua.GetScriptContext(), "q");
    ASSERT_TRUE(lua.RunString("q:setdata('k2', 'v2')"));
  }                                       // lua_close runs every __gc
  EXPECT_EQ(p->GetData("k", true), "v");  // ASan reports a use after free if it was deleted
  EXPECT_EQ(p->GetData("k2", true), "v2");
  delete p;
}

TEST_F(LuaTest, ScriptPacketIsEmptyAndPrintsItsAddress) {
  ProbePacket p;
  p.SetData("k", "v");
  SetGlobalPacket("p", &p);
  // new makes a separate packet without copying the entries of the one it is called on.
  EXPECT_EQ(Eval("p:new():getdata('k')"), "");
  const std::string text = Eval("tostring(p:new())");
  const std::string prefix = "LuaPacket (0x";
  // At least one hexadecimal digit must fit between the prefix and the closing bracket. The search
  // two checks below starts behind "0x" and must first meet a character that is no such digit at
  // the very last position.
  ASSERT_GT(text.size(), prefix.size() + 1) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_EQ(text.back(), ')') << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", prefix.size()), text.size() - 1) << text;
  char self[32];
  // How %p spells an address depends on the C library, so the expected text is produced by the
  // same kind of formatting rather than written out.
  std::snprintf(self, sizeof self, "%p", static_cast<void*>(&p));
  EXPECT_EQ(Eval("tostring(p)"), std::string("LuaPacket (") + self + ")");
}

TEST_F(LuaTest, MetatableIsTheMethodsTable) {
  CLuaPacket p;
  SetGlobalPacket("p", &p);
  // The methods sit directly in the metatable, so a script can list them, call the table itself to
  // create a packet, and add methods of its own. A function added there, like hello, is found at
  // once by packets that already exist.
  EXPECT_EQ(Eval("type(getmetatable(p).new)"), "function");
  for (const char* m : {"empty", "setdata", "getdata"}) {
    EXPECT_EQ(Eval(std::string("type(getmetatable(p).") + m + ")"), "function") << m;
  }
  EXPECT_EQ(Eval("tostring(getmetatable(p)()):sub(1, 11)"), "LuaPacket (");
  EXPECT_EQ(Eval("getmetatable(p)():setdata('a', 1)"), "true");
  ASSERT_TRUE(lua_.RunString(
      "getmetatable(p).hello = function(self) return 'hi ' .. self:getdata('n') end"));
  p.SetData("n", "there");
  EXPECT_EQ(Eval("p:hello()"), "hi there");
  // No global is created for the class.
  EXPECT_EQ(Eval("LuaPacket"), "nil");
}

TEST_F(LuaTest, PushNullPushesNil) {
  const int h = lua_gettop(L());
  // The return value 0 does not mean that nothing was pushed: a nil is on the stack and the height
  // grows by one. Callers must count it as an argument and pop it like any other value.
  EXPECT_EQ(Lunar<CLuaPacket>::push(L(), nullptr, false), 0);
  EXPECT_EQ(lua_gettop(L()), h + 1);
  EXPECT_TRUE(lua_isnil(L(), -1));
  lua_pop(L(), 1);
  lua_.PushPacket(nullptr);
  EXPECT_TRUE(lua_isnil(L(), -1));
  lua_pop(L(), 1);
}

// A class with an instance counter, bound the same way as the packet, to watch the collector.
struct Counted {
  // The binding takes the class's name from this member; for the similar class below it appears in
  // the message "Reused object no longer exists".
  static const char className[];
  static int live;
  // Scripts create objects through the constructor that takes a lua_State, while the host uses the
  // default one. Both raise live and the destructor lowers it, so live is the number of objects
  // existing at that moment, whoever made them.
  explicit Counted(lua_State*) { ++live; }
  Counted() { ++live; }
  ~Counted() { --live; }
  int ping(lua_State* L) {
    lua_pushliteral(L, "pong");
    return 1;
  }
};
const char Counted::className[] = "Counted";
int Counted::live = 0;
// Script name and member function in pairs, ended by a pair of null pointers that marks the end of
// the list for Register.
Lunar<Counted>::RegType g_countedMethods[] = {{"ping", &Counted::ping}, {nullptr, nullptr}};

TEST(LuaBinding, CollectorDeletesScriptObjectsOnly) {
  Counted::live = 0;
  auto* host = new Counted;
  {
    CLua lua;
    lua_State* L = lua.GetScriptContext();
    Lunar<Counted>::Register(L, g_countedMethods);
    EXPECT_EQ(lua_gettop(L), 0);
    Lunar<Counted>::push(L, host, false);
    lua_setglobal(L, "host");
    ASSERT_TRUE(lua.RunString("keep = host:new() for i = 1, 100 do local t = host:new() end"));
    // The host object, keep and the 100 loop objects make 102. The loop objects are already
    // unreachable, but they count until a collection finalizes them; the full collection that
    // follows brings the number to 2.
    EXPECT_EQ(Counted::live, 102);
    ASSERT_TRUE(lua.RunString("collectgarbage('collect')"));
    EXPECT_EQ(Counted::live, 2);  // the host object and `keep`
    ASSERT_TRUE(lua.RunString(
        "assert(keep:ping() == 'pong') keep = nil host = nil collectgarbage('collect')"));
    EXPECT_EQ(Counted::live, 1);  // the host object is never deleted by Lua
    // The earlier userdata was collected while the object lived on, so pushing it again has to
    // produce a working one, and still without handing ownership to Lua.
    Lunar<Counted>::push(L, host, false);
    lua_setglobal(L, "host");
    // This object stays reachable through a global, so only closing the state can delete it. The
    // count of 1 after the block shows that closing does so and leaves the host object alone.
    ASSERT_TRUE(lua.RunString("alive = host:new()"));
    EXPECT_EQ(Counted::live, 2);
  }  // closing deletes `alive`, not the host object
  EXPECT_EQ(Counted::live, 1);
  delete host;
  EXPECT_EQ(Counted::live, 0);
}

// A class whose objects always occupy the same storage, so a new object gets the address of
// the one deleted before it, as the heap often does.
struct Reused {
  static const char className[];
  static int live;
  // One block of static storage for every instance, aligned for any ordinary type. It holds a
  // single object, so the test must destroy one before it creates the next.
  alignas(std::max_align_t) static unsigned char slot[64];
  // Handing out the same address each time makes the reuse certain instead of a matter of heap
  // luck. The matching operator delete releases nothing, but a delete expression still runs the
  // destructor, so live stays exact.
  static void* operator new(size_t) { return slot; }
  static void operator delete(void*) {}
  explicit Reused(lua_State*) { ++live; }
  Reused() { ++live; }
  ~Reused() { --live; }
  int ping(lua_State* L) {
    lua_pushliteral(L, "pong");
    return 1;
  }
};
const char Reused::className[] = "Reused";
int Reused::live = 0;
alignas(std::max_align_t) unsigned char Reused::slot[64];
Lunar<Reused>::RegType g_reusedMethods[] = {{"ping", &Reused::ping}, {nullptr, nullptr}};

TEST(LuaBinding, ScriptObjectAtTheAddressOfADeletedHostObjectIsCollected) {
  Reused::live = 0;
  CLua lua;
  lua_State* L = lua.GetScriptContext();
  Lunar<Reused>::Register(L, g_reusedMethods);
  lua.SetErrorHandle(CaptureReport);
  auto* host = new Reused;
  Lunar<Reused>::push(L, host, false);  // its userdata stays in the cache until collected
  lua_setglobal(L, "h");
  // The metatable is kept because calling it creates objects. Once h is nil the script has no
  // instance left through which it could reach new.
  ASSERT_TRUE(lua.RunString("maker = getmetatable(h) h = nil"));
  // The object goes away while its userdata may still be in Lua, not yet collected. This is the
  // state in which a new object at the same address could be confused with the old one.
  delete host;
  ASSERT_EQ(Reused::live, 0);
  ASSERT_TRUE(lua.RunString("obj = maker()"));  // a new object at the same address
  EXPECT_EQ(Reused::live, 1);
  EXPECT_TRUE(lua.RunString("assert(obj:ping() == 'pong')"));

  // In Lua 5.1 a userdata with a finalizer is finalized in one cycle and its memory freed in a
  // later one, hence two collections. If the binding still treated the address as host-owned, the
  // destructor would not run and live would stay at 1.
  ASSERT_TRUE(lua.RunString("obj = nil collectgarbage('collect') collectgarbage('collect')"));
  EXPECT_EQ(Reused::live, 0) << "the script's object was taken for the deleted host object";

  // A script that still holds the userdata of a deleted host object gets an error from it, not
  // the new object that took its address.
  auto* host2 = new Reused;
  Lunar<Reused>::push(L, host2, false);
  lua_setglobal(L, "stale");
  delete host2;
  ASSERT_TRUE(lua.RunString("obj = maker()"));
  // Dropping earlier entries makes g_reports[0] the report of the next call.
  g_reports.clear();
  EXPECT_FALSE(lua.RunString("stale:ping()"));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_NE(g_reports[0].find("Reused object no longer exists"), std::string::npos) << g_reports[0];
  // The script's object shares its address with the deleted one. It must still answer after the
  // stale userdata has been refused, so the check tells two userdata apart that would otherwise
  // refer to one place.
  EXPECT_TRUE(lua.RunString("assert(obj:ping() == 'pong')"));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaBinding, ScriptPacketsAreFreed) {
  // Under AddressSanitizer a packet the collector failed to delete is reported as a leak.
  CLua lua;
  // Gives the script a way to reach new. The chunk then covers both ways a script's packet can
  // end: 2000 are dropped and collected, while held stays referenced until the state closes.
  CLuaPacket p;
  lua.PushPacket(&p);
  lua_setglobal(lua.GetScriptContext(), "p");
  ASSERT_TRUE(
      lua.RunString("for i = 1, 2000 do local q = p:new() q:setdata('k', string.rep('x', 100)) end "
                    "collectgarbage('collect') held = p:new() held:setdata('a', 'b')"));
}

// A script that keeps a host packet beyond the call: the packet's death reaches every state
// that wraps it, so the script gets an error instead of freed memory or another packet.
const char kKeepUse[] =
    "function Keep(u) saved = u end\n"
    "function Use(u) return saved:getdata('k'), 1 end";
// Compared with find, because the error text also carries the chunk's position in front and the
// level lines behind.
const char kGone[] = "LuaPacket object no longer exists";

TEST(LuaBinding, DeletedHostPacketFailsInEveryStateThatKeptIt) {
  // Two states, so that one packet is wrapped by two separate userdata. Its destructor has to
  // reach both, not just the state it was pushed to last.
  CLua a, b;
  for (CLua* lua : {&a, &b}) ASSERT_TRUE(lua->RunString(kKeepUse));
  auto* p = new CLuaPacket;
  p->SetData("k", "v");
  for (CLua* lua : {&a, &b}) ASSERT_TRUE(lua->RunFunction("Keep", p, nullptr, nullptr));
  std::string text, response;
  // Use returns the text first and the number 1 second. The packet-and-text form puts the text in
  // response and returns the number, so 1 here means that the saved packet was still readable.
  ASSERT_EQ(a.RunFunction("Use", nullptr, text, response), 1);
  EXPECT_EQ(response, "v");
  {
    // A state closed before the packet dies leaves nothing behind in the packet (AddressSanitizer
    // would see the packet write into freed memory).
    CLua closed;
    closed.PushPacket(p);
    lua_setglobal(closed.GetScriptContext(), "held");
  }
  delete p;
  for (CLua* lua : {&a, &b}) {
    // The same dead packet seen through two forms: the three-packet form answers false, the text
    // form answers -2 and puts the error text in response. In both cases the stack has to be back
    // at zero.
    EXPECT_FALSE(lua->RunFunction("Use", nullptr, nullptr, nullptr));
    EXPECT_EQ(lua->RunFunction("Use", nullptr, text, response), -2);
    EXPECT_NE(response.find(kGone), std::string::npos) << response;
    EXPECT_EQ(lua_gettop(lua->GetScriptContext()), 0);
  }
  // Collecting such a userdata, and closing its state, touch nothing.
  ASSERT_TRUE(a.RunString("saved = nil collectgarbage('collect')"));
}

TEST(LuaBinding, PacketAtTheAddressOfADeletedOneGetsAFreshUserdata) {
  CLua lua;
  ASSERT_TRUE(lua.RunString(kKeepUse));
  ASSERT_TRUE(lua.RunString("function Same(u) same = rawequal(u, saved) end"));
  lua_State* L = lua.GetScriptContext();
  // Placement new into one buffer guarantees the equal address. The buffer does not destroy what
  // is built in it, so each packet's destructor is called by hand, and the second one must be
  // ended before the test returns.
  alignas(CLuaPacket) unsigned char storage[sizeof(CLuaPacket)];
  auto* first = new (storage) CLuaPacket;
  first->SetData("k", "first");
  ASSERT_TRUE(lua.RunFunction("Keep", first, nullptr, nullptr));
  first->~CLuaPacket();
  auto* second = new (storage) CLuaPacket;  // the same address
  second->SetData("k", "second");
  std::string text, response;
  // Use ignores the argument and reads saved, the userdata kept from the first packet. Passing the
  // second one gives it a userdata first, so the old wrapper has every chance to be revived by the
  // shared address, and it must still report an error.
  EXPECT_EQ(lua.RunFunction("Use", second, text, response), -2);
  EXPECT_NE(response.find(kGone), std::string::npos) << response;
  ASSERT_TRUE(lua.RunFunction("Same", second, nullptr, nullptr));
  lua_getglobal(L, "same");
  EXPECT_FALSE(lua_toboolean(L, -1)) << "the new packet got the dead one's userdata";
  lua_pop(L, 1);
  // While the new packet lives it keeps one userdata.
  ASSERT_TRUE(lua.RunFunction("Keep", second, nullptr, nullptr));
  ASSERT_TRUE(lua.RunFunction("Same", second, nullptr, nullptr));
  lua_getglobal(L, "same");
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  EXPECT_EQ(lua.RunFunction("Use", nullptr, text, response), 1);
  EXPECT_EQ(response, "second");
  second->~CLuaPacket();
}

TEST(LuaBinding, RequestLoopWithPacketsOnTheStack) {
  // As a server's loop has them: each request's packets on the stack, often at the address of
  // the previous request's. A script that keeps the last request must not read the next one
  // through it.
  CLua lua;
  // The script calls getdata on the old request through pcall, so the failure becomes text instead
  // of ending Handle. A read that succeeded would come back as "read " and the value, which the
  // check on old would reject.
  ASSERT_TRUE(
      lua.RunString("function Handle(user, request, response)\n"
                    "  if last then\n"
                    "    local ok, e = pcall(last.getdata, last, 'n')\n"
                    "    response:setdata('old', ok and ('read ' .. e) or e)\n"
                    "  end\n"
                    "  last = request\n"
                    "  response:setdata('n', request:getdata('n'))\n"
                    "end"));
  for (int i = 0; i < 50; ++i) {
    // Declared inside the loop, so the three packets die at the end of every round while the
    // script still holds request in last.
    CLuaPacket user, request, response;
    request.SetData("n", std::to_string(i));
    ASSERT_TRUE(lua.RunFunction("Handle", &user, &request, &response)) << i;
    EXPECT_EQ(response.GetData("n", false), std::to_string(i));
    // In the first round last is still nil, so there is no earlier request and no 'old' entry.
    if (i > 0) {
      const std::string old = response.GetData("old", false);
      EXPECT_NE(old.find(kGone), std::string::npos) << i << ": " << old;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Script search

class LuaFilesTest : public LuaTest {
 protected:
  // The base class runs first to clear the reports and set the callback. Entering the scratch
  // directory also makes it the working directory, which the relative paths in these tests depend
  // on. The fatal assertion stops a test from writing files elsewhere if this fails.
  void SetUp() override {
    LuaTest::SetUp();
    ASSERT_TRUE(scratch_.Enter("corvane_lua"));
    dir_ = scratch_.path();
  }
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  static void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a script run opens it.
    std::ofstream(path) << text;
  }
  testsupport::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(LuaFilesTest, SearchOrder) {
  // The scripts directory does not exist yet, so the search falls through to the folder itself.
  // Once scripts/init.lua is there it wins, although the top file is still present.
  Write("init.lua", "which = 'top'");
  ASSERT_TRUE(lua_.RunScript("init"));
  EXPECT_EQ(Eval("which"), "top");
  ASSERT_EQ(mkdir("scripts", 0755), 0);
  Write("scripts/init.lua", "which = 'scripts'");
  ASSERT_TRUE(lua_.RunScript("init"));
  EXPECT_EQ(Eval("which"), "scripts");
  EXPECT_EQ(lua_.findScript("init"), "./scripts/init.lua");
  EXPECT_EQ(lua_.findScript("init.lua"), "./scripts/init.lua");  // second template
  Write("scripts/only.lub", "which = 'lub'");
  EXPECT_EQ(lua_.findScript("only"), "./scripts/only.lub");
  EXPECT_EQ(lua_.findScript("missing"), "");
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(LuaFilesTest, UnreadableFileIsSkipped) {
  // File permissions do not stop root, so the file made unreadable below would still be chosen.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_EQ(mkdir("scripts", 0755), 0);
  Write("scripts/init.lua", "which = 'scripts'");
  Write("init.lua", "which = 'top'");
  // The file exists in the preferred place but cannot be read. The search has to test for
  // readability, not mere presence, and go on to the next candidate.
  ASSERT_EQ(chmod("scripts/init.lua", 0), 0);
  EXPECT_EQ(lua_.findScript("init"), "./init.lua");
}

TEST_F(LuaFilesTest, ScriptFolder) {
  ASSERT_EQ(mkdir("app", 0755), 0);
  Write("app/x.lua", "");
  lua_.SetScriptFolder(dir_ + "/app");
  // A folder given without a closing slash gets one, and a folder that has one does not get a
  // second, so both calls find the same path.
  EXPECT_EQ(lua_.findScript("x"), dir_ + "/app/x.lua");
  lua_.SetScriptFolder(dir_ + "/app/");
  EXPECT_EQ(lua_.findScript("x"), dir_ + "/app/x.lua");
  Write("b\\x.lua", "");  // a folder text ending in a backslash stays as it is
  lua_.SetScriptFolder("b\\");
  EXPECT_EQ(lua_.findScript("x"), "b\\x.lua");
  Write("x.lua", "");
  // An empty folder means the working directory, written as "./" in the result.
  lua_.SetScriptFolder("");
  EXPECT_EQ(lua_.findScript("x"), "./x.lua");
}

TEST_F(LuaFilesTest, AdoptedStateSearchesTheWorkingDirectory) {
  // A state taken over from the host has no folder set, so the paths carry no "./" in front. The
  // order is the same as for an own state: the scripts directory first, then the directory itself.
  ProbeLua adopted(luaL_newstate());
  Write("x.lua", "");
  EXPECT_EQ(adopted.findScript("x"), "x.lua");
  ASSERT_EQ(mkdir("scripts", 0755), 0);
  Write("scripts/x.lua", "");
  EXPECT_EQ(adopted.findScript("x"), "scripts/x.lua");
}

TEST_F(LuaFilesTest, ScriptErrorsAreReportedWithThePath) {
  Write("bad.lua", "x = = 1");
  Write("boom.lua", "error('boom')");
  EXPECT_FALSE(lua_.RunScript("bad"));
  EXPECT_FALSE(lua_.RunScript("boom"));
  EXPECT_FALSE(lua_.RunScript("nowhere"));
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0],
            Expected("Load Script", "./bad.lua", Bare("./bad.lua:1: unexpected symbol near '='")));
  EXPECT_EQ(g_reports[1],
            Expected("Run Script", "./boom.lua",
                     WithLevels("./boom.lua:1: boom",
                                {"[C]: In function 'error'", "./boom.lua:1:in main chunk"})));
  // Loading an empty path in a separate state gives Lua's own "cannot open" text, including the
  // system's wording for the error. The expected report is built on that text instead of a fixed
  // sentence that may differ between systems.
  lua_State* raw = luaL_newstate();
  ASSERT_NE(luaL_loadfile(raw, ""), 0);
  const std::string cannotOpen = lua_tostring(raw, -1);
  lua_close(raw);
  // The path stays empty; the message names the script and the paths tried.
  EXPECT_EQ(g_reports[2],
            Expected("Load Script", "",
                     Bare(cannotOpen +
                          " (script 'nowhere' not found; tried ./scripts/nowhere.lua, "
                          "./scripts/nowhere, ./scripts/nowhere.lub, ./nowhere.lua, ./nowhere, "
                          "./nowhere.lub)")));
}

// A missing script is named, with every path tried, in the report and in LastError(); nothing
// goes to standard output or standard error.
TEST_F(LuaFilesTest, MissingScriptNamesItselfAndThePathsInTheReport) {
  lua_.SetScriptFolder("conf");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lua_.RunScript("nowhere"));
  // Standard output must stay untouched, since a host may use it for its own data. The notice
  // about the search belongs on standard error, one line with the paths separated by blanks.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The notice, by default on standard error, names them as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "corvane: script 'nowhere' not found; tried: conf/scripts/nowhere.lua "
            "conf/scripts/nowhere conf/scripts/nowhere.lub conf/nowhere.lua conf/nowhere "
            "conf/nowhere.lub\n");
  ASSERT_EQ(g_reports.size(), 1u);
  // 34 characters cover the label and the command line, which is a lone blank because no path was
  // found, up to the start of "Error Message".
  EXPECT_EQ(g_reports[0].substr(0, 34), "\n Error - Load Script:\n \n Error Me");
  const std::string tried =
      "(script 'nowhere' not found; tried conf/scripts/nowhere.lua, conf/scripts/nowhere, "
      "conf/scripts/nowhere.lub, conf/nowhere.lua, conf/nowhere, conf/nowhere.lub)";
  EXPECT_NE(g_reports[0].find(tried), std::string::npos) << g_reports[0];
  // A reference into lua_, not a copy, so its fields are read here before the next run replaces
  // them. strSubject holds the script's name as the caller gave it, although the report's command
  // is empty, and vStack is empty because no Lua code ran.
  const CLuaError& e = lua_.LastError();
  EXPECT_EQ(e.emKind, LUAERROR_MISSING_SCRIPT);
  EXPECT_EQ(e.strOperation, "Load Script");
  EXPECT_EQ(e.strSubject, "nowhere");
  EXPECT_NE(e.strMessage.find(tried), std::string::npos) << e.strMessage;
  EXPECT_TRUE(e.vStack.empty());
  Write("here.lua", "x = 1");
  lua_.SetScriptFolder("./");
  EXPECT_TRUE(lua_.RunScript("here"));
  EXPECT_EQ(lua_.LastError().emKind, LUAERROR_NONE);
}

// An error three functions deep, through every form that hands a report to the host: the
// level lines name the three functions and their lines, from the function that raised out.
TEST_F(LuaFilesTest, ReportsListTheLevelsOfTheFailingCall) {
  // Each function stores the result in a local before returning it. Written as return Inner(x),
  // the call would be a tail call, Lua 5.1 would drop the caller's frame, and the level lines
  // would lack that function's name and line.
  const std::string script =
      "function Inner(x)\n"                // 1
      "  error('deep ' .. tostring(x))\n"  // 2
      "end\n"                              // 3
      "function Middle(x)\n"               // 4
      "  local r = Inner(x)\n"             // 5
      "  return r\n"                       // 6
      "end\n"                              // 7
      "function Outer(u, x)\n"             // 8
      "  local r = Middle(x)\n"            // 9
      "  return r, 0\n"                    // 10
      "end\n";                             // 11
  const std::string src = "[string \"function Inner(x)...\"]";
  // The levels from the raising function to Outer, whose line is named as `outer`.
  auto levels = [&](const std::string& inner, const std::string& outer) {
    return std::vector<std::string>{"[C]: In function 'error'", inner + ":2: In function 'Inner'",
                                    inner + ":5: In function 'Middle'", outer};
  };
  ASSERT_TRUE(lua_.RunString(script));

  // RunString and the text form of RunFunction: Outer is a global called by the chunk.
  EXPECT_FALSE(lua_.RunString("Outer(nil, 'chunk')"));
  // The text form puts the name and the arguments together as Outer(nil, 'text') and runs that as
  // a chunk. Its report is therefore labelled "Run String" and ends in a main-chunk level, as for
  // RunString itself.
  EXPECT_FALSE(lua_.RunFunction("Outer", "nil, 'text'"));
  // RunScript: the same functions from a file, called by its main chunk.
  Write("deep.lua", script + "Outer(nil, 'file')\n");
  EXPECT_FALSE(lua_.RunScript("deep"));
  ASSERT_EQ(g_reports.size(), 3u);
  auto fromChunk = [&](const std::string& message, const std::string& chunk) {
    std::vector<std::string> l = levels(src, src + ":9: In function 'Outer'");
    l.push_back("[string \"" + chunk + "\"]:1:in main chunk");
    return WithLevels(src + ":2: deep " + message, l);
  };
  EXPECT_EQ(g_reports[0], Expected("Run String", "Outer(nil, 'chunk')",
                                   fromChunk("chunk", "Outer(nil, 'chunk')")));
  EXPECT_EQ(g_reports[1],
            Expected("Run String", "Outer(nil, 'text')", fromChunk("text", "Outer(nil, 'text')")));
  std::vector<std::string> fileLevels = levels("./deep.lua", "./deep.lua:9: In function 'Outer'");
  fileLevels.push_back("./deep.lua:12:in main chunk");
  EXPECT_EQ(g_reports[2], Expected("Run Script", "./deep.lua",
                                   WithLevels("./deep.lua:2: deep file", fileLevels)));

  // The packet forms call Outer (the file's, defined last) from the host: it has no name
  // there. Without "OnError", and with one whose result begins the report.
  const std::string file = "./deep.lua";
  const std::string outerFromHost = file + ":9: in function <" + file + ":8>";
  CLuaPacket user;
  // The empty prefix comes first because OnError, once defined in the second round, stays a
  // global. The level lines have to be equal in both rounds: OnError changes the message only.
  for (const std::string prefix : {"", "E:"}) {
    SCOPED_TRACE(prefix);
    if (!prefix.empty()) {
      ASSERT_TRUE(lua_.RunString("function OnError(m) return 'E:' .. m end"));
    }
    const std::string expected =
        WithLevels(prefix + file + ":2: deep packet", levels(file, outerFromHost));
    std::string text = "packet", response;
    EXPECT_EQ(lua_.RunFunction("Outer", &user, text, response), -2);
    EXPECT_EQ(response, expected);
    try {
      // This form has no text argument, so x is nil in the script and the message ends in "deep
      // nil". With neither a result nor an output parameter to report through, it throws
      // normal_except.
      lua_.RunFunction("Outer", &user);
      ADD_FAILURE() << "no exception";
    } catch (const normal_except& e) {
      EXPECT_EQ(std::string(e.what()),
                WithLevels(prefix + file + ":2: deep nil", levels(file, outerFromHost)));
    }
    EXPECT_EQ(lua_gettop(L()), 0);
  }
  // The three-packet form still hands its errors to "OnError", which runs while the failing
  // frames are active.
  ASSERT_TRUE(lua_.RunString("function OnError(m) seen = debug.traceback(m, 2) return m end"));
  EXPECT_FALSE(lua_.RunFunction("Outer", &user, nullptr, nullptr));
  // Still the three reports from the string, text and script forms. The packet forms in between
  // did not call the error callback.
  EXPECT_EQ(g_reports.size(), 3u);
  const std::string seen = Eval("seen");
  // debug.traceback lists only functions that have not returned. Finding Inner and Middle in it
  // shows that OnError ran before the stack was unwound.
  EXPECT_NE(seen.find("in function 'Inner'"), std::string::npos) << seen;
  EXPECT_NE(seen.find("in function 'Middle'"), std::string::npos) << seen;
}

// ---------------------------------------------------------------------------------------------
// Running strings and buffers

TEST_F(LuaTest, RunStringReports) {
  const int h = lua_gettop(L());
  const std::string bad = "x = = 1";
  EXPECT_FALSE(lua_.RunString(bad));
  EXPECT_FALSE(lua_.RunString("error('first')"));
  EXPECT_FALSE(lua_.RunString("error('second')"));
  // A table has no message text, so the report part is empty and even the call-stack header is
  // left out. The run still counts as failed and the callback is still called.
  EXPECT_FALSE(lua_.RunString("error({})"));
  // RunString drops whatever a chunk returns; the height check below would find three values left
  // behind otherwise.
  EXPECT_TRUE(lua_.RunString("return 1, 2, 3"));
  EXPECT_EQ(lua_gettop(L()), h);
  ASSERT_EQ(g_reports.size(), 4u);
  EXPECT_EQ(g_reports[0], Expected("String Load", bad, Bare(LuaLoadMessage(bad))));
  EXPECT_EQ(g_reports[1],
            Expected("Run String", "error('first')",
                     FromChunk("[string \"error('first')\"]:1: first", "error", "error('first')")));
  EXPECT_EQ(g_reports[2], Expected("Run String", "error('second')",
                                   FromChunk("[string \"error('second')\"]:1: second", "error",
                                             "error('second')")));
  EXPECT_EQ(g_reports[3], Expected("Run String", "error({})", ""));
}

TEST_F(LuaTest, NoCallbackMeansOnlyFalse) {
  // A null function switches the callback off. The failure still shows in the return value, and
  // the stack is cleaned up as usual.
  lua_.SetErrorHandle(nullptr);
  EXPECT_FALSE(lua_.RunString("error('x')"));
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(lua_gettop(L()), 0);
}

void ThrowingCallback(std::string) { throw std::runtime_error("callback"); }

TEST_F(LuaTest, CallbackExceptionReachesTheCaller) {
  lua_.SetErrorHandle(ThrowingCallback);
  // The exception passes through RunString to the host. Stack height zero and a successful run
  // afterwards show that the error value was removed on the way out and that the state remains
  // usable.
  EXPECT_THROW(lua_.RunString("error('x')"), std::runtime_error);
  EXPECT_EQ(lua_gettop(L()), 0);
  EXPECT_TRUE(lua_.RunString("y = 1"));
}

TEST_F(LuaTest, RunBuffer) {
  const char text[] = "buf = 'ok'";
  // sizeof counts the literal's closing zero, so one is subtracted to pass only the text.
  EXPECT_TRUE(lua_.RunBuffer(text, sizeof text - 1));
  EXPECT_EQ(Eval("buf"), "ok");
  // The reported command stops at a zero byte and never reads past `sz`.
  std::vector<char> bad = {'e', 'r', 'r', 'o', 'r', '(', '1', ')'};
  // A vector of exactly eight characters has no zero behind it. Treating the data as a C string
  // would read past its end, which AddressSanitizer would report.
  EXPECT_FALSE(lua_.RunBuffer(bad.data(), bad.size()));
  // The buffer is 12 bytes long with a zero in the middle. The load sees the full length, but the
  // command shown in the report ends before "tail".
  const char withZero[] = "x = = 1\0tail";
  EXPECT_FALSE(lua_.RunBuffer(withZero, sizeof withZero - 1));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0],
            Expected("Run Buffer", "error(1)",
                     WithLevels("[string \"?\"]:1: 1",
                                {"[C]: In function 'error'", "[string \"?\"]:1:in main chunk"})));
  EXPECT_EQ(g_reports[1].substr(0, 29), "\n Error - Load Buffer:\n x = =");
  EXPECT_EQ(g_reports[1].find("tail"), std::string::npos);
  // A precompiled chunk runs too.
  ASSERT_TRUE(lua_.RunString("dumped = string.dump(function() compiled = 42 end)"));
  lua_getglobal(L(), "dumped");
  size_t len = 0;
  const char* code = lua_tolstring(L(), -1, &len);
  // Compiled code contains zero bytes, so the copy uses the length from lua_tolstring. It is taken
  // before the pop, while the stack still keeps the Lua string alive.
  const std::string copy(code, len);
  lua_pop(L(), 1);
  EXPECT_TRUE(lua_.RunBuffer(copy.data(), copy.size()));
  EXPECT_EQ(Eval("compiled"), "42");
}

// ---------------------------------------------------------------------------------------------
// Error reports built inside a host function

CLua* g_reporter = nullptr;
std::string g_inner;
// Builds a report while Lua functions are active, which gives it level lines. The pushed text
// plays the error value; GetErrorString replaces it with the report, so exactly one value has to
// be popped.
int ReportHere(lua_State* L) {
  lua_pushliteral(L, "inner");
  g_inner = g_reporter->GetErrorString();
  lua_pop(L, 1);
  return 0;
}

TEST_F(LuaTest, CallStackLinesAndElision) {
  // A host function is a plain function without captures, so it finds the CLua under test through
  // this global. Each test that uses it sets it to its own lua_ first.
  g_reporter = &lua_;
  lua_.AddFunction("report", ReportHere);
  const std::string chunk =
      "function f(n)\n"
      "  if n == 0 then local r = report() return r end\n"
      "  f(n - 1)\n"
      "end\n"
      "f(depth)\n";
  const std::string src = "[string \"function f(n)...\"]";
  auto line = [&](int level, const std::string& text) {
    char number[16];
    std::snprintf(number, sizeof number, "%4d-   ", level);
    return std::string(number) + text + "\r\n";
  };
  // Levels: 0 the host function, 1 f(0), 2..depth f(1..depth-1)... main chunk last.
  for (int depth : {0, 5, 20, 21, 22, 30}) {
    // Depth 0 gives three levels: report, f(0) and the main chunk. Depths 20 and 21 give 23 and 24
    // levels, either side of the point where lines start to be left out.
    const int levels = depth + 3;  // report, depth+1 calls of f, the main chunk
    ASSERT_TRUE(lua_.RunString("depth = " + std::to_string(depth)));
    g_inner.clear();
    ASSERT_TRUE(lua_.RunString(chunk)) << (g_reports.empty() ? "" : g_reports.back());
    std::string expected = "inner\r\nCall Stack:\r\n";
    for (int level = 0; level < levels; ++level) {
      // From 24 levels on, the report shows the first twelve, a line of dots and the last ten.
      // With exactly 24, levels 0 to 11 are printed, 12 and 13 are dropped, and the list resumes
      // at 24 - 10 = 14 with its real number.
      if (levels >= 24 && level == 12) {
        expected += std::string(20, ' ') + "....\r\n";
        level = levels - 10;
      }
      if (level == 0) {
        expected += line(0, "[C]: In function 'report'");
      } else if (level == levels - 1) {
        expected += line(level, src + ":5:in main chunk");
      } else {
        expected += line(level, src + (level == 1 ? ":2:" : ":3:") + " In function 'f'");
      }
    }
    EXPECT_EQ(g_inner, expected) << "depth " << depth;
  }
  EXPECT_EQ(std::string(20, ' ') + "....\r\n", "                    ....\r\n");
}

TEST_F(LuaTest, ReportFromAnonymousAndCFunctions) {
  g_reporter = &lua_;
  lua_.AddFunction("report", ReportHere);
  ASSERT_TRUE(lua_.RunString("local x = 1\n(function()\n report()\n end)()\n"));
  EXPECT_EQ(g_inner,
            "inner\r\nCall Stack:\r\n"
            "   0-   [C]: In function 'report'\r\n"
            "   1-   [string \"local x = 1...\"]:3: in function <[string \"local x = 1...\"]:2>\r\n"
            "   2-   [string \"local x = 1...\"]:4:in main chunk\r\n");
  // pcall calls report from C, where Lua has no name to offer for it, so level 0 shows only that
  // it is a C function. pcall itself was called from the chunk and has its name.
  ASSERT_TRUE(lua_.RunString("pcall(report)"));
  EXPECT_EQ(g_inner,
            "inner\r\nCall Stack:\r\n"
            "   0-   [C]:[C]\r\n"
            "   1-   [C]: In function 'pcall'\r\n"
            "   2-   [string \"pcall(report)\"]:1:in main chunk\r\n");
}

TEST_F(LuaTest, GetErrorStringOnTheHostSide) {
  EXPECT_EQ(lua_.GetErrorString(), "");  // empty stack
  // A value without text gives an empty report and stays on the stack unchanged. The number 42 in
  // the next step does have text, gets the header, and is replaced in place, so the height does
  // not grow.
  lua_newtable(L());
  EXPECT_EQ(lua_.GetErrorString(), "");
  EXPECT_EQ(lua_gettop(L()), 1);
  lua_pushinteger(L(), 42);
  EXPECT_EQ(lua_.GetErrorString(), "42\r\nCall Stack:\r\n");
  EXPECT_EQ(lua_gettop(L()), 2);  // the report replaced the error value
  EXPECT_STREQ(lua_tostring(L(), -1), "42\r\nCall Stack:\r\n");
  lua_settop(L(), 0);
}

// ---------------------------------------------------------------------------------------------
// Value exchange and host functions

struct Seen {
  // These fields carry what a host function read back to the test. Probe fills the three strings
  // and Truths fills the rest.
  std::string text;
  std::string number;
  std::string zero;
  bool b0, bnil, bfalse, bnone, bempty;
  double d;
  int i, idef;
  void* ptrNumber;
  void* ptrTable1;
  void* ptrTable2;
} g_seen;

int Probe(lua_State* L) {
  g_seen.text = CLua::GetString(L, 3, "x");  // called with two arguments: the default
  g_seen.number = CLua::GetString(L, 1, "x");
  g_seen.zero = CLua::GetString(L, 2, "x");
  return 0;
}
int Truths(lua_State* L) {
  // Eight arguments are passed, so position 9 is absent and stands for a missing one. Pointers are
  // read from a number and from two positions holding the same table.
  g_seen.b0 = CLua::GetBoolen(L, 1);
  g_seen.bnil = CLua::GetBoolen(L, 2);
  g_seen.bfalse = CLua::GetBoolen(L, 3);
  g_seen.bempty = CLua::GetBoolen(L, 4);
  g_seen.bnone = CLua::GetBoolen(L, 9);
  g_seen.ptrNumber = CLua::GetPointer(L, 1);
  g_seen.ptrTable1 = CLua::GetPointer(L, 5);
  g_seen.ptrTable2 = CLua::GetPointer(L, 6);
  g_seen.d = CLua::GetDouble(L, 7, -1);
  g_seen.i = CLua::GetInteger(L, 8, -1);
  g_seen.idef = CLua::GetInteger(L, 9, -5);
  CLua::PushBoolen(L, true);
  CLua::PushDouble(L, 2.5);
  CLua::PushInteger(L, 7);
  CLua::PushString(L, std::string("a\0b", 3));
  CLua::PushPointer(L, &g_seen);
  // Tells Lua that the five topmost values are the results; the order of the pushes is the order
  // the script sees.
  return 5;
}

TEST_F(LuaTest, Readers) {
  lua_.AddFunction("probe", Probe);
  lua_.AddFunction("truths", Truths);
  ASSERT_TRUE(lua_.RunString("probe(7, 'a\\0b')"));
  EXPECT_EQ(g_seen.text, "x");
  EXPECT_EQ(g_seen.number, "7");
  EXPECT_EQ(g_seen.zero, "a");
  // The pushed text is "a", a zero byte and "b", yet r[4] equals 'a', so PushString ends at the
  // zero byte. The argument '2.5' is text and is still read as the number 2.5.
  ASSERT_TRUE(
      lua_.RunString("local t = {} r = {truths(0, nil, false, '', t, t, '2.5', 9)} "
                     "ok = r[1] == true and r[2] == 2.5 and r[3] == 7 and r[4] == 'a' and "
                     "type(r[5]) == 'userdata'"));
  // Truth follows Lua, not C: 0 and the empty string count as true, and only false, nil or a
  // missing argument count as false.
  EXPECT_TRUE(g_seen.b0);
  EXPECT_FALSE(g_seen.bnil);
  EXPECT_FALSE(g_seen.bfalse);
  EXPECT_TRUE(g_seen.bempty);
  EXPECT_FALSE(g_seen.bnone);
  EXPECT_EQ(g_seen.ptrNumber, nullptr);
  EXPECT_NE(g_seen.ptrTable1, nullptr);
  EXPECT_EQ(g_seen.ptrTable1, g_seen.ptrTable2);
  EXPECT_EQ(g_seen.d, 2.5);
  EXPECT_EQ(g_seen.i, 9);
  EXPECT_EQ(g_seen.idef, -5);
  EXPECT_EQ(Eval("ok"), "true");
  EXPECT_EQ(Eval("r[5] == r[5]"), "true");
}

// Called by the host with no Lua function active, a reader given a value it cannot convert
// throws normal_except with Lua's argument error text, where Lua's panic would end the
// process; the stack is unchanged, and nil still gives the default.
TEST_F(LuaTest, ReadersThrowOutsideLuaFunctions) {
  // Three values are put on the stack: a table at 1, a boolean at 2 and nil at 3. The first two
  // cannot be converted, and the third selects the caller's default.
  ASSERT_TRUE(lua_.RunString("function Table() return {} end"));
  lua_getglobal(L(), "Table");
  ASSERT_EQ(lua_pcall(L(), 0, 1, 0), 0);  // a script function's result, as a host reads it
  lua_pushboolean(L(), 1);
  lua_pushnil(L());
  struct Case {
    int index;
    const char* what;
  } cases[] = {{1, "table"}, {2, "boolean"}};
  for (const Case& c : cases) {
    // No function name can appear outside a Lua function, so the text for the table read as a
    // string is "bad argument #1 (string expected, got table)".
    const std::string at = "bad argument #" + std::to_string(c.index) + " (";
    // The three readers are tried on both values. A reader that returns instead of throwing is
    // recorded as a failure without ending the loop, and the height must stay 3 after every
    // attempt.
    for (int reader = 0; reader < 3; ++reader) {
      try {
        if (reader == 0) lua_.GetString(c.index, "d");
        if (reader == 1) lua_.GetInteger(c.index, 1);
        if (reader == 2) CLua::GetDouble(L(), c.index, 1.5);
        ADD_FAILURE() << "no exception from reader " << reader << " at " << c.index;
      } catch (const normal_except& e) {
        const std::string expected = reader == 0 ? "string" : "number";
        EXPECT_EQ(std::string(e.what()), at + expected + " expected, got " + c.what + ")");
      }
      EXPECT_EQ(lua_gettop(L()), 3);
    }
  }
  EXPECT_EQ(lua_.GetString(3, "d"), "d");
  EXPECT_EQ(lua_.GetInteger(3, 4), 4);
  EXPECT_EQ(lua_.GetDouble(3, 4.5), 4.5);
  lua_settop(L(), 0);
}

TEST_F(LuaTest, MemberReadersAndPushers) {
  const int h = lua_gettop(L());
  lua_.PushString("t");
  lua_.PushDouble(1.5);
  lua_.PushInteger(3);
  lua_.PushPointer(this);
  // Each pusher adds one value and the readers below remove none. Position 5 is one past the top,
  // so it reads as absent and gives the default.
  EXPECT_EQ(lua_gettop(L()), h + 4);
  EXPECT_EQ(lua_.GetString(1, "d"), "t");
  EXPECT_EQ(lua_.GetString(5, "d"), "d");
  EXPECT_EQ(lua_.GetDouble(2, 0), 1.5);
  EXPECT_EQ(lua_.GetInteger(3, 0), 3);
  EXPECT_TRUE(lua_.GetBoolen(4));
  EXPECT_EQ(lua_.GetPointer(4), this);
  EXPECT_EQ(lua_.CheckType(4), TLIGHTUSERDATA);
  EXPECT_EQ(lua_.CheckType(5), TNONE);
  EXPECT_EQ(lua_gettop(L()), h + 4);
  lua_settop(L(), h);
}

// A host function with heap-allocated strings alive while a Lua error leaves it: Lua's C++
// build unwinds the frame, so AddressSanitizer's leak check shows the strings were freed.
int RaiseWithLocals(lua_State* L) {
  // 1000 and 500 characters are far beyond what a std::string usually keeps inside itself, so both
  // strings own heap memory when the error leaves. Called without arguments, the sizes add up to
  // the 1500 seen in the message.
  std::string held(1000, 'h');
  std::string arg = CLua::GetString(L, 1, std::string(500, 'd'));
  if (arg == "argerror") {
    std::string more(2000, 'm');
    CLua::GetString(L, 2, "default");  // a table there: Lua's argument error
  }
  std::string message = "raised with " + std::to_string(held.size() + arg.size());
  // luaL_error does not return; the statement after it only satisfies the function's result type.
  // The message is passed through "%s" so that a percent sign in it would not be taken as a
  // format.
  luaL_error(L, "%s", message.c_str());
  return 0;
}

TEST_F(LuaTest, ErrorThroughHostFunctionFreesItsStrings) {
  lua_.AddFunction("raise", RaiseWithLocals);
  for (int i = 0; i < 200; ++i) {
    // The two calls leave the host function by different roads: a reader's argument error deep
    // inside a nested block, and an error the function raises itself. They alternate, so 200
    // rounds give 400 reports with one kind at even indexes and the other at odd ones.
    ASSERT_FALSE(lua_.RunString("raise('argerror', {})"));
    ASSERT_FALSE(lua_.RunString("raise()"));
  }
  ASSERT_EQ(g_reports.size(), 400u);
  EXPECT_EQ(g_reports[0],
            Expected("Run String", "raise('argerror', {})",
                     FromChunk("[string \"raise('argerror', {})\"]:1: bad argument #2 to 'raise' "
                               "(string expected, got table)",
                               "raise", "raise('argerror', {})")));
  EXPECT_EQ(g_reports[1],
            Expected("Run String", "raise()",
                     FromChunk("[string \"raise()\"]:1: raised with 1500", "raise", "raise()")));
  EXPECT_EQ(lua_gettop(L()), 0);
}

int ThrowKeyNotFound(lua_State*) {
  CLuaPacket p;
  std::string local(100, 'x');
  // The missing key makes GetData throw while a packet and a string are alive in this frame, so
  // both have to be destroyed before the failure becomes a Lua error.
  p.GetData("nokey", true);
  return 0;
}
int ThrowStd(lua_State*) { throw std::runtime_error("std failure"); }
int ThrowNormal(lua_State*) { throw normal_except("normal failure"); }
// Not derived from std::exception, so there is no text to take over and the script gets a general
// message instead.
int ThrowInt(lua_State*) { throw 42; }

TEST_F(LuaTest, HostExceptionsBecomeLuaErrors) {
  lua_.AddFunction("nokey", ThrowKeyNotFound);
  lua_.AddFunction("stdfail", ThrowStd);
  lua_.AddFunction("normalfail", ThrowNormal);
  lua_.AddFunction("intfail", ThrowInt);
  EXPECT_FALSE(lua_.RunString("nokey()"));
  EXPECT_FALSE(lua_.RunString("stdfail()"));
  EXPECT_FALSE(lua_.RunString("normalfail()"));
  EXPECT_FALSE(lua_.RunString("intfail()"));
  ASSERT_EQ(g_reports.size(), 4u);
  // The message is the exception's own text with no chunk position in front, unlike an error
  // raised through luaL_error. The level lines still name the host function and the chunk.
  EXPECT_EQ(g_reports[0],
            Expected("Run String", "nokey()",
                     FromChunk("key is not find in maps, key name is :nokey", "nokey", "nokey()")));
  EXPECT_EQ(g_reports[1],
            Expected("Run String", "stdfail()", FromChunk("std failure", "stdfail", "stdfail()")));
  EXPECT_EQ(g_reports[2], Expected("Run String", "normalfail()",
                                   FromChunk("normal failure", "normalfail", "normalfail()")));
  EXPECT_EQ(g_reports[3], Expected("Run String", "intfail()",
                                   FromChunk("unknown C++ exception in a host function", "intfail",
                                             "intfail()")));
  // A script can catch them like any error.
  EXPECT_EQ(Eval("select(2, pcall(stdfail))"), "std failure");
  EXPECT_EQ(lua_gettop(L()), 0);
}

int One(lua_State* L) {
  lua_pushinteger(L, 1);
  return 1;
}
int Two(lua_State* L) {
  lua_pushinteger(L, 2);
  return 1;
}

TEST_F(LuaTest, AddFunctionsInOrder) {
  ASSERT_TRUE(lua_.RunString("fn = 'old'"));
  EXPECT_TRUE(lua_.AddFunction("fn", One));
  EXPECT_EQ(Eval("fn()"), "1");
  // The name "a" is listed twice. Entries are registered from first to last, so the second
  // replaces the first and a() .. b() gives "22" instead of "12".
  std::vector<LuaFunctionRegistr> list = {{"a", One}, {"b", Two}, {"a", Two}};
  lua_.AddFunctions(&list);
  EXPECT_EQ(Eval("a() .. b()"), "22");
  std::vector<LuaFunctionRegistr> none;
  const int before = RegistrySize(L());
  lua_.AddFunctions(&none);
  EXPECT_EQ(RegistrySize(L()), before);
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaTest, GetTableParam) {
  ASSERT_TRUE(lua_.RunString(
      "t = {10, 20, x = 'y', [2.5] = 1, nested = {1}, flag = true, [true] = 'v', f = print}"));
  // The table is at position 1 and another value is pushed above it, so the same table is reached
  // as 1 and as -2.
  lua_getglobal(L(), "t");
  lua_pushinteger(L(), 99);
  const int h = lua_gettop(L());
  // An entry is taken over only when both its key and its value are numbers or strings, and
  // numbers become text. The nested table, the boolean value, the boolean key and the function are
  // passed over without an error.
  const std::map<std::string, std::string> expected = {
      {"1", "10"}, {"2", "20"}, {"x", "y"}, {"2.5", "1"}};
  EXPECT_EQ(lua_.GetTableParam(1), expected);
  EXPECT_EQ(lua_.GetTableParam(-2), expected);
  EXPECT_EQ(lua_gettop(L()), h);
  lua_newtable(L());
  EXPECT_TRUE(lua_.GetTableParam(h + 1).empty());  // an index equal to the height
  try {
    lua_.GetTableParam(h + 2);
    FAIL() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "The index is too big.");
  }
  EXPECT_EQ(lua_gettop(L()), h + 1);
  // Four ways of missing a table: no position at all, a number, an index below the stack, and the
  // globals table, which is refused although it is one. Each throws and leaves the height as it
  // was.
  for (int bad : {0, 2, -100, LUA_GLOBALSINDEX}) {
    EXPECT_THROW(lua_.GetTableParam(bad), normal_except) << bad;
    EXPECT_EQ(lua_gettop(L()), h + 1) << bad;
  }
  lua_settop(L(), 0);
}

int ReadTable(lua_State* L) {
  const auto map = CLua::GetTableParam(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(map.size()));
  return 1;
}

TEST_F(LuaTest, GetTableParamInsideAHostFunction) {
  lua_.AddFunction("count", ReadTable);
  EXPECT_EQ(Eval("count({1, 2, a = 'b'})"), "3");
  // The reader throws normal_except inside a host function, which reaches the script as a Lua
  // error. With no argument at all, position 1 lies above the top, so the message is the one about
  // the index instead.
  EXPECT_FALSE(lua_.RunString("count(5)"));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0],
            Expected("Run String", "count(5)",
                     FromChunk("The value at the index is not a table.", "count", "count(5)")));
  EXPECT_FALSE(lua_.RunString("count()"));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1], Expected("Run String", "count()",
                                   FromChunk("The index is too big.", "count", "count()")));
}

TEST_F(LuaTest, FunctionReferences) {
  ASSERT_TRUE(lua_.RunString("function fn() return 'called' end number = 5"));
  const int h = lua_gettop(L());
  // A value no call here should store, so that it shows whether a failed lookup touched the
  // caller's variable.
  int ref = -7;
  EXPECT_FALSE(lua_.GetLuaFuncRef(ref, ""));
  EXPECT_EQ(lua_gettop(L()), h);
  EXPECT_FALSE(lua_.GetLuaFuncRef(ref, "number"));
  EXPECT_EQ(ref, -7);
  // A global that exists but is not a function is left on the stack, so the caller has to pop it.
  // An empty name, tried just before, pushes nothing.
  EXPECT_EQ(lua_gettop(L()), h + 1);
  EXPECT_EQ(lua_tointeger(L(), -1), 5);
  lua_pop(L(), 1);
  ASSERT_TRUE(lua_.GetLuaFuncRef(ref, "fn"));
  EXPECT_EQ(lua_gettop(L()), h);
  EXPECT_TRUE(lua_.PushFunction(ref));
  lua_getglobal(L(), "fn");
  EXPECT_TRUE(lua_rawequal(L(), -1, -2));
  lua_pop(L(), 2);
  // The reference keeps the function alive in the registry until it is released here. The test
  // does it by hand, since neither GetLuaFuncRef nor PushFunction gives it up.
  luaL_unref(L(), LUA_REGISTRYINDEX, ref);
  lua_pushinteger(L(), 3);
  const int numberRef = luaL_ref(L(), LUA_REGISTRYINDEX);
  // A false result still comes with a pushed value: the referenced number is on the stack and has
  // to be popped.
  EXPECT_FALSE(lua_.PushFunction(numberRef));
  EXPECT_EQ(lua_tointeger(L(), -1), 3);
  lua_pop(L(), 1);
  luaL_unref(L(), LUA_REGISTRYINDEX, numberRef);

  const int registry = RegistrySize(L());
  EXPECT_FALSE(lua_.PushFunction(std::string("undefined")));
  EXPECT_EQ(lua_gettop(L()), h + 1);
  EXPECT_TRUE(lua_isnil(L(), -1));
  // The height remains h + 1 from the undefined name before it: that one pushed nil, the empty
  // name pushes nothing.
  EXPECT_FALSE(lua_.PushFunction(std::string("")));
  EXPECT_EQ(lua_gettop(L()), h + 1);
  EXPECT_TRUE(lua_.PushFunction(std::string("fn")));
  EXPECT_TRUE(lua_isfunction(L(), -1));
  // Pushing by name takes no registry reference, so repeated calls need no release.
  EXPECT_EQ(RegistrySize(L()), registry);
  lua_settop(L(), h);
}

// ---------------------------------------------------------------------------------------------
// Calling script functions

class LuaRequestTest : public LuaTest {
 protected:
  void SetUp() override {
    LuaTest::SetUp();
    // CORVANE_TEST_DIR must be a string literal, because it is joined with "/lua" at compile time.
    // The folder and the host function are set before the script is run.
    lua_.SetScriptFolder(CORVANE_TEST_DIR "/lua");
    lua_.AddFunction("greeting", Greeting);
    ASSERT_TRUE(lua_.RunScript("request"));
  }
  static int Greeting(lua_State* L) {
    CLua::PushString(L, "hello " + CLua::GetString(L, 1, "nobody"));
    return 1;
  }
};

TEST_F(LuaRequestTest, RoadOfOneRequest) {
  CLuaPacket user, request, response;
  user.SetData("name", "ann");
  request.SetData("op", "greet");
  request.SetData("count", "41");
  const int h = lua_gettop(L());
  EXPECT_TRUE(lua_.RunFunction("HandleRequest", &user, &request, &response));
  EXPECT_EQ(lua_gettop(L()), h);
  // The script read "ann" through the user packet and "41" through the request, and wrote both
  // answers into response. Nothing but the packets carries data back in this form.
  EXPECT_EQ(response.GetData("text", true), "hello ann");
  EXPECT_EQ(response.GetData("count", true), "42");
  request.SetData("op", "fail");
  EXPECT_FALSE(lua_.RunFunction("HandleRequest", &user, &request, &response));
  EXPECT_EQ(lua_gettop(L()), h);
  EXPECT_TRUE(g_reports.empty());  // the three-packet form reports by its result only
}

TEST_F(LuaRequestTest, FailuresOfEachForm) {
  CLuaPacket user, request;
  request.SetData("op", "fail");
  user.SetData("name", "bob");
  const int h = lua_gettop(L());
  // An undefined name and an empty one are told apart in the message, but take the same path:
  // false, -2 and an exception for the three forms, with the stack height restored after each.
  for (const char* name : {"Undefined", ""}) {
    EXPECT_FALSE(lua_.RunFunction(name, &user, &request, nullptr)) << name;
    EXPECT_EQ(lua_gettop(L()), h);
    std::string text = "in", response;
    EXPECT_EQ(lua_.RunFunction(name, &user, text, response), -2) << name;
    const std::string missing =
        *name ? "E:attempt to call a nil value (function 'Undefined' is not defined)"
              : "E:attempt to call a nil value (no function name given)";
    // The function was not entered, so there are no level lines. The "E:" in front comes from the
    // script's OnError, which handles this failure like one raised by a script.
    EXPECT_EQ(response, Bare(missing)) << name;
    EXPECT_EQ(lua_gettop(L()), h);
    try {
      lua_.RunFunction(name, &user);
      FAIL() << "no exception for " << name;
    } catch (const normal_except& e) {
      EXPECT_STREQ(e.what(), Bare(missing).c_str());
    }
    EXPECT_EQ(lua_gettop(L()), h);
  }
  std::string response;
  std::string text = "x";
  EXPECT_EQ(lua_.RunFunction("Refuse", &user, text, response), -2);
  // OnError's result, then the levels of the failing call: error, and Refuse (called from
  // the host, so without a name).
  const std::string path = CORVANE_TEST_DIR "/lua/request.lua";
  EXPECT_EQ(response,
            WithLevels("E:" + path + ":27: refused bob x",
                       {"[C]: In function 'error'", path + ":27: in function <" + path + ":26>"}));
  EXPECT_EQ(lua_gettop(L()), h);
}

TEST_F(LuaRequestTest, WithoutOnErrorTheReportKeepsTheMessage) {
  ASSERT_TRUE(lua_.RunString("OnError = nil"));
  std::string text, response;
  EXPECT_EQ(lua_.RunFunction("Undefined", nullptr, text, response), -2);
  EXPECT_EQ(response, Bare("attempt to call a nil value (function 'Undefined' is not defined)"));
  // OnError is now a string. Something that cannot be called is passed over, and the original
  // message has to survive instead of an error about the handler. The level 0 given to error keeps
  // the position out of the message.
  ASSERT_TRUE(lua_.RunString("OnError = 'not a function' function Bad() error('real', 0) end"));
  EXPECT_EQ(lua_.RunFunction("Bad", nullptr, text, response), -2);
  // LuaJIT keeps two more characters of a chunk's first line in its name.
  const std::string src =
      OnVm<std::string>("[string \"OnError = 'not a function' function Bad() e...\"]",
                        "[string \"OnError = 'not a function' function Bad() err...\"]");
  EXPECT_EQ(response, WithLevels("real", {"[C]: In function 'error'",
                                          src + ":1: in function <" + src + ":1>"}));
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaRequestTest, PacketAndTextResults) {
  struct Case {
    const char* body;
    const char* text;
    int code;
  };
  // The last result is the code and the one before it the text, so 'a', 'b', 3 gives "b" and 3. A
  // lone result is taken as the code, which leaves the text empty. Fractions are cut toward zero,
  // codes out of range stop at INT_MAX or INT_MIN, and 0/0 or text that is no number gives 0.
  const Case cases[] = {
      {"return 'ok', 7", "ok", 7},
      {"return 'ok', 7.9", "ok", 7},
      {"return 'ok', '12'", "ok", 12},
      {"return 5, 'x'", "5", 0},
      {"return 'a', 'b', 3", "b", 3},
      {"return 'ok', -7.9", "ok", -7},
      {"return 'ok'", "", 0},
      {"return", "", 0},
      {"return 7", "", 7},
      {"return true, 3", "", 3},
      {"return 'ok', 1e12", "ok", INT_MAX},
      {"return 'ok', -1e12", "ok", INT_MIN},
      {"return 'ok', 0/0", "ok", 0},
      {"return 'a\\0b', 1", "a", 1},
      {"return req .. '|' .. u:getdata('name'), 1", "in|zed", 1},
  };
  CLuaPacket user;
  user.SetData("name", "zed");
  for (const Case& c : cases) {
    ASSERT_TRUE(lua_.RunString(std::string("function F(u, req) ") + c.body + " end")) << c.body;
    // The request is ten bytes with a zero after "in", and the script sees only "in". The response
    // starts as "stale" to show that it is overwritten even when the script returns no text.
    std::string request = std::string("in\0ignored", 10), response = "stale";
    EXPECT_EQ(lua_.RunFunction("F", &user, request, response), c.code) << c.body;
    EXPECT_EQ(response, c.text) << c.body;
    EXPECT_EQ(lua_gettop(L()), 0) << c.body;
  }
}

TEST_F(LuaRequestTest, OnePacketFormAndNilPackets) {
  CLuaPacket user;
  lua_.RunFunction("Touch", &user);
  EXPECT_EQ(user.GetData("touched", true), "yes");
  ASSERT_TRUE(lua_.RunString("function Kinds(a, b, c) kinds = type(a) .. type(b) .. type(c) end"));
  // A null packet arrives as nil and keeps its position, so the middle argument is still the
  // second one.
  EXPECT_TRUE(lua_.RunFunction("Kinds", nullptr, &user, nullptr));
  EXPECT_EQ(Eval("kinds"), "niluserdatanil");
  std::string text = "t", response;
  EXPECT_EQ(lua_.RunFunction("Echo", &user, text, response), 1);
  EXPECT_EQ(response, "t/");
}

TEST_F(LuaRequestTest, RepeatedCallsLeaveNothingBehind) {
  CLuaPacket user, request, response;
  user.SetData("name", "ann");
  request.SetData("op", "greet");
  request.SetData("count", "1");
  // One call up front creates the userdata for the three packets, and the collection clears the
  // garbage, so the registry size taken next is a steady value to compare with.
  ASSERT_TRUE(lua_.RunFunction("HandleRequest", &user, &request, &response));
  lua_gc(L(), LUA_GCCOLLECT, 0);
  const int registry = RegistrySize(L());
  const int h = lua_gettop(L());
  std::string text = "x", out;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(lua_.RunFunction("HandleRequest", &user, &request, &response));
    ASSERT_EQ(lua_.RunFunction("Echo", &user, text, out), 1);
    // The failing call is part of the loop because an error path can leave stack values or
    // references behind just as well as a successful one.
    ASSERT_FALSE(lua_.RunFunction("Missing", &user, &request, &response));
    lua_.RunFunction("Touch", &user);
  }
  EXPECT_EQ(lua_gettop(L()), h);
  lua_gc(L(), LUA_GCCOLLECT, 0);
  EXPECT_EQ(RegistrySize(L()), registry);
}

TEST_F(LuaRequestTest, PacketsKeepOneUserdataAcrossCalls) {
  ASSERT_TRUE(lua_.RunString("function Keep(a, b, c) seen = seen or {} seen[#seen + 1] = c end"));
  CLuaPacket p, q;
  EXPECT_TRUE(lua_.RunFunction("Keep", &q, &q, &p));
  // p is passed twice here, as the first and the last argument. The script keeps the last one, so
  // seen holds p's userdata from two separate calls.
  EXPECT_TRUE(lua_.RunFunction("Keep", &p, &q, &p));
  SetGlobalPacket("pushed", &p);
  EXPECT_EQ(Eval("rawequal(seen[1], seen[2]) and rawequal(seen[1], pushed)"), "true");
  // Once the script lets go and the collector runs, the packet gets a new userdata.
  ASSERT_TRUE(
      lua_.RunString("seen, pushed = nil collectgarbage('collect') collectgarbage('collect')"));
  // Changed after the old userdata was dropped. The new one reads the same host packet, so the
  // script sees the new entry.
  p.SetData("x", "still here");
  EXPECT_TRUE(lua_.RunFunction("Keep", nullptr, nullptr, &p));
  EXPECT_EQ(Eval("seen[1]:getdata('x')"), "still here");
  SetGlobalPacket("pushed", &p);
  EXPECT_EQ(Eval("rawequal(seen[1], pushed)"), "true");
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST(LuaAdopted, PacketFormsWithoutTheClassFail) {
  lua_State* raw = luaL_newstate();
  // The libraries are opened by the test because the state is not created by CLua; the script
  // below needs tostring.
  luaL_openlibs(raw);
  CLua lua(raw);
  ASSERT_TRUE(
      lua.RunString("function F(a, b, c) seen = tostring(a) .. tostring(b) return 'r', 4 end"));
  CLuaPacket p;
  const int h = lua_gettop(raw);
  // The state was taken over without the packet class, so a packet cannot be pushed. Every form
  // has to turn that into its usual kind of failure, with the stack height restored.
  EXPECT_FALSE(lua.RunFunction("F", &p, nullptr, nullptr));
  EXPECT_EQ(lua_gettop(raw), h);
  std::string text = "q", response;
  EXPECT_EQ(lua.RunFunction("F", &p, text, response), -2);
  EXPECT_EQ(response, Bare("LuaPacket missing metatable"));
  EXPECT_EQ(lua_gettop(raw), h);
  try {
    lua.RunFunction("F", &p);
    FAIL() << "no exception";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), Bare("LuaPacket missing metatable").c_str());
  }
  EXPECT_EQ(lua_gettop(raw), h);
  // Null packets need no class.
  EXPECT_TRUE(lua.RunFunction("F", nullptr, nullptr, nullptr));
  EXPECT_EQ(lua.RunFunction("F", nullptr, text, response), 4);
  EXPECT_EQ(response, "r");
  // Once the host registers the class, packets go through.
  Lunar<CLuaPacket>::Register(raw, g_methods);
  EXPECT_TRUE(lua.RunFunction("F", &p, nullptr, nullptr));
  EXPECT_EQ(lua_gettop(raw), h);
}

TEST_F(LuaRequestTest, GlobalsWithAnErringIndexFailTheCall) {
  ASSERT_TRUE(lua_.RunString(
      "setmetatable(_G, {__index = function(t, k) error('undeclared ' .. k, 0) end})"));
  CLuaPacket user;
  EXPECT_TRUE(lua_.RunFunction("HandleRequest", &user, &user, &user));  // defined: no __index
  ASSERT_TRUE(lua_.RunString("rawset(_G, 'OnError', nil)"));
  // HandleRequest is defined, but looking up the removed OnError runs __index, which raises an
  // error. The lookup has to take place where Lua errors are caught, so the result is an ordinary
  // failed call.
  EXPECT_FALSE(lua_.RunFunction("HandleRequest", &user, &user, &user));
  std::string text, response;
  EXPECT_EQ(lua_.RunFunction("HandleRequest", &user, text, response), -2);
  EXPECT_EQ(response, Bare("undeclared OnError"));
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaTest, TextFormBuildsTheCall) {
  ASSERT_TRUE(lua_.RunString(
      "function Init(...) args = table.concat({...}, ',') .. '#' .. select('#', ...) end"));
  EXPECT_TRUE(lua_.RunFunction("Init", "1, 'a'"));
  EXPECT_EQ(Eval("args"), "1,a#2");
  // With empty text the chunk is "Init()", so the function gets no argument at all, which
  // select('#', ...) reports as 0, rather than one empty string.
  EXPECT_TRUE(lua_.RunFunction("Init", ""));
  EXPECT_EQ(Eval("args"), "#0");
  EXPECT_FALSE(lua_.RunFunction("Nope", ""));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(
      g_reports[0],
      Expected("Run String", "Nope()",
               WithLevels("[string \"Nope()\"]:1: attempt to call global 'Nope' (a nil value)",
                          {"[string \"Nope()\"]:1:in main chunk"})));
}

// ---------------------------------------------------------------------------------------------
// Error callbacks, limits in the three-packet form, pushes and indices the host gets wrong

void OtherCapture(std::string strError) { g_reports.push_back("other:" + strError.substr(0, 3)); }

TEST_F(LuaTest, ErrorCallbackOfEveryKind) {
  int calls = 0;
  std::string last;
  // A lambda that carries state.
  lua_.SetErrorHandle([&calls, &last](std::string report) {
    ++calls;
    last = report;
  });
  EXPECT_FALSE(lua_.RunString("error('one', 0)"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, Expected("Run String", "error('one', 0)",
                           WithLevels("one", {"[C]: In function 'error'",
                                              "[string \"error('one', 0)\"]:1:in main chunk"})));
  EXPECT_TRUE(g_reports.empty());
  // A std::function object, then an empty one (no callback).
  std::function<void(std::string)> f = [&calls](std::string) { calls += 10; };
  lua_.SetErrorHandle(f);
  EXPECT_FALSE(lua_.RunString("error('two')"));
  // 1 from the first callback and 10 from the second. The total would be 12 if the replaced
  // callback had been called as well.
  EXPECT_EQ(calls, 11);
  lua_.SetErrorHandle(std::function<void(std::string)>());
  EXPECT_FALSE(lua_.RunString("error('three')"));
  EXPECT_EQ(calls, 11);
  // A plain function (the pointer form), a lambda without captures (the callable form: it
  // converts to both, and the overload set picks one without ambiguity) and nullptr.
  lua_.SetErrorHandle(OtherCapture);
  EXPECT_FALSE(lua_.RunString("error('four')"));
  lua_.SetErrorHandle([](std::string) { g_reports.push_back("captureless"); });
  EXPECT_FALSE(lua_.RunString("error('five')"));
  lua_.SetErrorHandle(nullptr);
  EXPECT_FALSE(lua_.RunString("error('six')"));
  // OtherCapture keeps the first three characters of a report, a line break, a blank and "E". Two
  // entries for three failures show that nullptr removed the last callback.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"other:\n E", "captureless"}));
  EXPECT_EQ(calls, 11);
  // HandlerError uses whichever is set.
  lua_.SetErrorHandle([&last](std::string report) { last = report; });
  lua_pushliteral(L(), "by hand");
  // HandlerError takes the message from the top of the stack, so one is pushed first. No Lua
  // function is active, hence a report without level lines.
  lua_.HandlerError("Kind", "cmd");
  EXPECT_EQ(last, Expected("Kind", "cmd", Bare("by hand")));
  lua_settop(L(), 0);
}

// Every run form leaves what failed in LastError(): the kind, the label, the subject, the
// message alone, and the levels where it happened; success clears it. The three-packet form,
// whose result is only a bool, included.
TEST_F(LuaTest, LastErrorOfEveryRunForm) {
  ASSERT_TRUE(
      lua_.RunString("function Inner() error('deep') end\n"
                     "function Outer(u, r, s) Inner() end\n"
                     "function Spin(u, r, s) while true do end end"));
  const std::string src = "[string \"function Inner() error('deep') end...\"]";
  // run returns false for a failure in every case, whichever way the form itself reports it, so
  // that forms with a bool, a number or an exception can share one loop.
  struct Case {
    const char* name;
    std::function<bool(CLua&)> run;
    LUAERRORKIND kind;
    const char* operation;
    std::string subject;
    std::string message;
    std::vector<std::string> frames;  // the first levels' texts, without their numbers
  };
  // The lambdas hold these by reference, so they must be declared before the cases and outlive
  // them.
  CLuaPacket user;
  std::string text, response;
  const std::vector<std::string> deep = {"[C]: In function 'error'",
                                         src + ":1: In function 'Inner'",
                                         src + ":2: in function <" + src + ":2>"};
  const Case cases[] = {
      {"syntax error",
       [](CLua& l) { return l.RunString("x = = 1"); },
       LUAERROR_LOAD,
       "String Load",
       "x = = 1",
       "[string \"x = = 1\"]:1: unexpected symbol near '='",
       {}},
      {"buffer error",
       [](CLua& l) { return l.RunBuffer("error('b', 0)", 13); },
       LUAERROR_RUN,
       "Run Buffer",
       "error('b', 0)",
       "b",
       {"[C]: In function 'error'"}},
      {"three packets", [&](CLua& l) { return l.RunFunction("Outer", &user, nullptr, nullptr); },
       LUAERROR_RUN, "Run Function", "Outer", src + ":1: deep", deep},
      {"packet and text",
       [&](CLua& l) { return l.RunFunction("Outer", &user, text, response) != -2; }, LUAERROR_RUN,
       "Run Function", "Outer", src + ":1: deep", deep},
      {"one packet",
       [&](CLua& l) {
         try {
           l.RunFunction("Outer", &user);
           return true;
         } catch (const normal_except&) {
           return false;
         }
       },
       LUAERROR_RUN, "Run Function", "Outer", src + ":1: deep", deep},
      {"missing function",
       [&](CLua& l) { return l.RunFunction("Missing", &user, nullptr, nullptr); },
       LUAERROR_MISSING_FUNCTION,
       "Run Function",
       "Missing",
       "attempt to call a nil value (function 'Missing' is not defined)",
       {}},
      {"missing function, text form",
       [](CLua& l) { return l.RunFunction("Missing", "1"); },
       LUAERROR_MISSING_FUNCTION,
       "Run String",
       "Missing",
       "[string \"Missing(1)\"]:1: attempt to call global 'Missing' (a nil value)",
       {"[string \"Missing(1)\"]:1:in main chunk"}},
      {"limit",
       [&](CLua& l) {
         // The limit is set for this call only and removed before returning. Otherwise it would
         // still be in force for the successful run that the loop makes after each case.
         l.SetInstructionLimit(10000);
         const bool ok = l.RunFunction("Spin", &user, nullptr, nullptr);
         l.SetInstructionLimit(0);
         return ok;
       },
       LUAERROR_LIMIT,
       "Run Function",
       "Spin",
       "instruction limit of 10000 exceeded",
       {src + ":3: in function <" + src + ":3>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run(lua_));
    const CLuaError& e = lua_.LastError();
    EXPECT_EQ(e.emKind, c.kind);
    EXPECT_EQ(e.strOperation, c.operation);
    EXPECT_EQ(e.strSubject, c.subject);
    EXPECT_EQ(e.strMessage, c.message);
    ASSERT_GE(e.vStack.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(e.vStack[i].nLevel, static_cast<int>(i));
      // The first eight characters are the level number and its padding, which nLevel already
      // gives as an integer.
      EXPECT_EQ(e.vStack[i].strText.substr(8), c.frames[i]);
    }
    // For a level in Lua code, strSource is the beginning of the level's text and nLine is a real
    // line. Levels in C are left out here because they have no line, which the end of this test
    // shows as 0.
    if (!c.frames.empty() && c.frames[0].compare(0, 3, "[C]") != 0) {
      EXPECT_EQ(c.frames[0].compare(0, e.vStack[0].strSource.size(), e.vStack[0].strSource), 0);
      EXPECT_GT(e.vStack[0].nLine, 0);
    }
    EXPECT_EQ(e.strReport.compare(0, e.strMessage.size(), e.strMessage), 0) << e.strReport;
    // A successful run has to reset the kind, so a host that reads LastError() later does not find
    // an old failure.
    EXPECT_TRUE(lua_.RunString("x = 1"));
    EXPECT_EQ(lua_.LastError().emKind, LUAERROR_NONE);
    EXPECT_EQ(lua_gettop(L()), 0);
  }
  // The frame's parts for a named function.
  EXPECT_FALSE(lua_.RunFunction("Outer", &user, nullptr, nullptr));
  ASSERT_GE(lua_.LastError().vStack.size(), 2u);
  EXPECT_EQ(lua_.LastError().vStack[1].strFunction, "Inner");
  EXPECT_EQ(lua_.LastError().vStack[1].nLine, 1);
  EXPECT_EQ(lua_.LastError().vStack[0].strSource, "[C]");
  EXPECT_EQ(lua_.LastError().vStack[0].nLine, 0);
}

TEST_F(LuaTest, LimitStoppingTheThreePacketFormReachesTheCallback) {
  ASSERT_TRUE(
      lua_.RunString("function OnError(m) handled = true return m end\n"
                     "function Spin(u, r, s) while true do end end\n"
                     "function Fail(u, r, s) error('plain') end"));
  // Each run that follows is subject to this limit until it is set to 0, so the short chunks in
  // between have to stay below 1000 instructions.
  lua_.SetInstructionLimit(1000);
  CLuaPacket user;
  // A script stopped by a limit calls the host's callback even from the three-packet form, which
  // otherwise leaves errors to OnError. Fail below shows the difference: the report count stays at
  // 1.
  EXPECT_FALSE(lua_.RunFunction("Spin", &user, nullptr, nullptr));
  ASSERT_EQ(g_reports.size(), 1u);
  // The report names where the limit stopped the script: the loop in Spin, line 2.
  const std::string src =
      OnVm<std::string>("[string \"function OnError(m) handled = true return m...\"]",
                        "[string \"function OnError(m) handled = true return m e...\"]");
  EXPECT_EQ(g_reports[0], Expected("Run Function", "Spin",
                                   WithLevels("instruction limit of 1000 exceeded",
                                              {src + ":2: in function <" + src + ":2>"})));
  // Other failures still go to "OnError" only.
  EXPECT_FALSE(lua_.RunFunction("Fail", &user, nullptr, nullptr));
  EXPECT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(Eval("handled"), "true");
  // The limit's report after a failing call is the limit's, not the earlier error's.
  lua_.SetInstructionLimit(0);
  // 1 << 20 is 1048576, the number in the expected message. The instruction limit was lifted
  // first, so the growing table is what ends the loop.
  lua_.SetMemoryLimit(1 << 20);
  ASSERT_TRUE(lua_.RunString("function Grow() local t = {} while true do t[#t + 1] = {} end end"));
  EXPECT_FALSE(lua_.RunFunction("Grow", nullptr, nullptr, nullptr));
  ASSERT_EQ(g_reports.size(), 2u);
  const std::string grow =
      OnVm<std::string>("[string \"function Grow() local t = {} while true do ...\"]",
                        "[string \"function Grow() local t = {} while true do t[...\"]");
  EXPECT_EQ(g_reports[1], Expected("Run Function", "Grow",
                                   WithLevels("memory limit of 1048576 bytes exceeded",
                                              {grow + ":1: in function <" + grow + ":1>"})));
  EXPECT_EQ(lua_gettop(L()), 0);
}

// A host function that pushes its first argument's count of values of the kind named by its
// second.
CLuaPacket g_pushed;
int PushOfKind(lua_State* L) {
  const int n = CLua::GetInteger(L, 1, 0);
  const std::string kind = CLua::GetString(L, 2, "");
  for (int i = 0; i < n; ++i) {
    if (kind == "string") CLua::PushString(L, "s");
    if (kind == "integer") CLua::PushInteger(L, i);
    if (kind == "double") CLua::PushDouble(L, 0.5);
    if (kind == "boolean") CLua::PushBoolen(L, true);
    if (kind == "pointer") CLua::PushPointer(L, &g_pushed);
    if (kind == "packet") g_reporter->PushPacket(&g_pushed);
  }
  // The number of results has to match the number of pushes. It does as long as kind is one of the
  // six names above, since each pushes one value per round.
  return n;
}

TEST_F(LuaTest, PushesGrowTheStackOrFailCleanly) {
  g_reporter = &lua_;
  lua_.AddFunction("push", PushOfKind);
  // Each kind goes through its own push function, and every one of them has to make room on the
  // stack before it pushes. PushPacket is the one called through the object instead of as a static
  // function.
  for (const char* kind : {"string", "integer", "double", "boolean", "pointer", "packet"}) {
    SCOPED_TRACE(kind);
    const std::string k = std::string("'") + kind + "'";
    // Far more than the 20 free positions Lua guarantees a host function.
    for (int n : {45, 1000, 7000}) {
      EXPECT_EQ(Eval("select('#', push(" + std::to_string(n) + ", " + k + "))"), std::to_string(n));
    }
    // Beyond Lua's stack limit: a Lua error the script sees, and the state goes on.
    EXPECT_EQ(Eval("select(2, pcall(push, 100000, " + k + "))"),
              "stack overflow (cannot push a value)");
    EXPECT_EQ(Eval("1 + 1"), "2");
  }
  // From the host, outside any Lua function: normal_except, with the stack as it was.
  int pushed = 0;
  try {
    // pushed grows only after a push has returned. When one throws, it equals the number of values
    // really on the stack, and the height check below compares the two.
    for (; pushed < 100000; ++pushed) lua_.PushInteger(pushed);
    ADD_FAILURE() << "no failure";
  } catch (const normal_except& e) {
    EXPECT_STREQ(e.what(), "stack overflow (cannot push a value)");
  }
  EXPECT_GT(pushed, 1000);
  EXPECT_EQ(lua_gettop(L()), pushed);
  EXPECT_THROW(lua_.PushPacket(&g_pushed), normal_except);
  EXPECT_THROW(lua_.PushString("x"), normal_except);
  EXPECT_EQ(lua_gettop(L()), pushed);
  // The stack is full at this point; without clearing it there would be no room for the run that
  // follows.
  lua_settop(L(), 0);
  EXPECT_TRUE(lua_.RunString("x = 1"));
}

// Inside a host function, its environment and upvalues are positions to read.
int g_upvalueType, g_missingUpvalueType, g_environType;
int ReadUpvalues(lua_State*) {
  // Upvalue 1 exists because a host function is registered as a closure that carries it. Index 5
  // lies beyond the closure's upvalues and must read as absent.
  g_upvalueType = g_reporter->CheckType(lua_upvalueindex(1));
  g_missingUpvalueType = g_reporter->CheckType(lua_upvalueindex(5));
  g_environType = g_reporter->CheckType(LUA_ENVIRONINDEX);
  return 0;
}

TEST_F(LuaTest, IndicesOutsideTheStackAreNone) {
  ASSERT_EQ(lua_gettop(L()), 0);
  // On an empty stack every ordinary index is outside, from just below to far above. Upvalue and
  // environment indices have a meaning only while a function runs, so they count as absent here
  // too, and the readers give their defaults.
  for (int index :
       {-100000, -1, 0, 1, 100000, INT_MIN + 1, lua_upvalueindex(1), LUA_ENVIRONINDEX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(lua_.CheckType(index), TNONE);
    EXPECT_EQ(lua_.GetString(index, "d"), "d");
    EXPECT_EQ(lua_.GetDouble(index, 1.5), 1.5);
    EXPECT_EQ(lua_.GetInteger(index, 7), 7);
    EXPECT_FALSE(lua_.GetBoolen(index));
    EXPECT_EQ(lua_.GetPointer(index), nullptr);
  }
  lua_pushinteger(L(), 5);
  EXPECT_EQ(lua_.CheckType(-1), TNUMBER);
  // One value makes -1 valid and -2 one too far. The registry and the globals table are not stack
  // positions, but they can be read at any time.
  EXPECT_EQ(lua_.CheckType(-2), TNONE);
  EXPECT_EQ(lua_.GetInteger(-1, 0), 5);
  EXPECT_EQ(lua_.CheckType(LUA_REGISTRYINDEX), TTABLE);
  EXPECT_EQ(lua_.CheckType(LUA_GLOBALSINDEX), TTABLE);
  lua_settop(L(), 0);
  g_reporter = &lua_;
  lua_.AddFunction("upvalues", ReadUpvalues);
  ASSERT_TRUE(lua_.RunString("upvalues()"));
  EXPECT_EQ(g_upvalueType, TLIGHTUSERDATA);  // the function behind the trampoline
  EXPECT_EQ(g_missingUpvalueType, TNONE);
  EXPECT_EQ(g_environType, TTABLE);
}

TEST_F(LuaTest, NullFunctionsAreRefused) {
  ASSERT_TRUE(lua_.RunString("f = 'kept'"));
  // The refusal comes before the global is assigned: "f" keeps its old value and "g" stays
  // undefined, so calling it gives Lua's usual error about a nil value.
  EXPECT_FALSE(lua_.AddFunction("f", nullptr));
  EXPECT_EQ(Eval("f"), "kept");
  EXPECT_FALSE(lua_.AddFunction("g", nullptr));
  EXPECT_FALSE(lua_.RunString("g()"));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_NE(g_reports[0].find("attempt to call global 'g' (a nil value)"), std::string::npos);
  lua_.AddFunctions(nullptr);
  // A null entry is passed over without stopping the rest of the list, so probe behind it is still
  // registered. A null list, tried just before, does nothing.
  std::vector<LuaFunctionRegistr> list = {{"h", nullptr}, {"probe", Probe}};
  lua_.AddFunctions(&list);
  EXPECT_EQ(Eval("type(h)"), "nil");
  EXPECT_EQ(Eval("type(probe)"), "function");
  EXPECT_EQ(lua_gettop(L()), 0);
}

}  // namespace
