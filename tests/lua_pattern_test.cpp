// The bounded pattern matcher that states with limits use for string.find, match, gmatch and
// gsub. Its oracle is Lua 5.1's own matcher, run at the same time in a plain state: every case
// must give the same values, or the same error message, in both. On top, what the stock
// matcher cannot do: patterns too deep for the C stack and backtracking that the limits stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <lua.hpp>

#include <corvane/lua.h>

using namespace Kavrel::Corvane;

namespace {

// Helpers both states get, so that a case can return what an iteration or a callback saw.
const char kPrelude[] = R"lua(
  function G(s, p)  -- every gmatch step, its captures joined
    local out = {}
    for a, b, c in string.gmatch(s, p) do
      out[#out + 1] = tostring(a) .. ',' .. tostring(b) .. ',' .. tostring(c)
    end
    return table.concat(out, ';'), #out
  end
  function C(s, p, n)  -- what gsub hands a replacement function
    local seen = {}
    local r, k = string.gsub(s, p, function(...)
      local t = {}
      for i = 1, select('#', ...) do t[i] = type((select(i, ...))) .. ':' .. tostring((select(i, ...))) end
      seen[#seen + 1] = table.concat(t, ',')
      if #seen % 2 == 0 then return nil end
      return '<' .. #seen .. '>'
    end, n)
    return r, k, table.concat(seen, ';')
  end
)lua";

// Runs `chunk` protected in `L` and describes what came back: "ok" and each value with its
// type, or "error" and the message.
std::string Describe(lua_State* L, const std::string& chunk) {
  // Results are counted from here, so Describe works on a stack that already holds values, and the
  // same height is restored at the end.
  const int top = lua_gettop(L);
  std::string out;
  // luaL_loadstring reads a C string, so a raw zero byte in the chunk would cut it short; zeros
  // reach the patterns through Lua's own escapes instead. It also uses the chunk's text as the
  // chunk name, which puts the same position prefix before an error in both states and lets whole
  // messages be compared.
  if (luaL_loadstring(L, chunk.c_str()) != 0) {
    // A chunk that does not compile gets its own prefix, so a typo in a case cannot pass for an
    // error raised by the matcher.
    out = std::string("load error: ") + lua_tostring(L, -1);
  } else if (lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    std::size_t n = 0;
    // Null when the error value is neither a string nor a number; then its type stands in for the
    // message, so a thrown table reads "error: table". The length is taken along because a message
    // may quote text with zero bytes.
    const char* msg = lua_tolstring(L, -1, &n);
    out = "error: " + (msg ? std::string(msg, n) : std::string(luaL_typename(L, -1)));
  } else {
    out = "ok";
    // LUA_MULTRET leaves however many values the chunk returned above top. For find('hello',
    // '(l)(l)') the text becomes "ok | number:3 | number:4 | string:l | string:l", so a missing or
    // extra capture shows as a difference.
    for (int i = top + 1; i <= lua_gettop(L); ++i) {
      out += " | ";
      out += luaL_typename(L, i);
      // lua_type, not lua_isnumber, because the latter also accepts numeric strings: a match that
      // returned the string '3' where stock Lua returns the number 3 would go unnoticed.
      if (lua_type(L, i) == LUA_TNUMBER) {
        char buf[64];
        // 17 significant digits tell any two different doubles apart, and the result fits well
        // within the 64 bytes.
        std::snprintf(buf, sizeof buf, ":%.17g", lua_tonumber(L, i));
        out += buf;
      } else if (lua_type(L, i) == LUA_TSTRING) {
        std::size_t n = 0;
        const char* s = lua_tolstring(L, i, &n);
        // Built from pointer and length, so a captured 'a\0b' is compared in full and not just up
        // to its zero.
        out += ":" + std::string(s, n);
      } else if (lua_type(L, i) == LUA_TBOOLEAN) {
        // Nil, tables and functions are left with their type alone. Their addresses differ between
        // the two states, so printing them would make equal results look different.
        out += lua_toboolean(L, i) ? ":true" : ":false";
      }
    }
  }
  // Drops the results or the error message alike, so hundreds of cases can run one after another
  // in the same state without filling its stack.
  lua_settop(L, top);
  return out;
}

// A stock state (the oracle) and a state with limits, which runs the bounded matcher.
class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The oracle is a bare Lua state with the standard libraries and no CLua around it, so no
    // limit can ever be set on it.
    stock_ = luaL_newstate();
    luaL_openlibs(stock_);
    // 2^40 is about 1.1 trillion instructions: the limit is there for its side effect and is far
    // above what the cases use.
    lua_.SetInstructionLimit(1LL << 40);  // any limit installs the matcher
    // The prelude returns nothing, hence a bare "ok", and leaves G and C as globals for later
    // chunks. C answers nil on even calls, which makes gsub keep the original text: C('abc', '.',
    // 2) gives '<1>bc', 2 and 'string:a;string:b'. A fatal failure here makes gtest skip the test
    // body.
    ASSERT_EQ(Describe(stock_, kPrelude), "ok");
    ASSERT_EQ(Describe(lua_.GetScriptContext(), kPrelude), "ok");
  }
  // gtest calls this even when SetUp failed, and stock_ is a raw pointer that nothing else closes.
  // lua_ is a member and ends with the fixture.
  void TearDown() override { lua_close(stock_); }

  // Both states run `chunk`; the test fails where they differ.
  void ExpectSame(const std::string& chunk) {
    // The expected text comes from running the stock state, so no case spells out its result. A
    // chunk must therefore be deterministic and must not return anything tied to one state, such
    // as an address.
    const std::string want = Describe(stock_, chunk);
    // A non-fatal check, so a loop over cases goes on and reports each one that differs, with its
    // chunk.
    EXPECT_EQ(Describe(lua_.GetScriptContext(), chunk), want) << chunk;
  }

  // Owned by the fixture: opened in SetUp, closed in TearDown.
  lua_State* stock_ = nullptr;
  CLua lua_;
};

TEST_F(PatternTest, TheFourFunctionsAreReplacedOnlyInStatesWithLimits) {
  const char* names[] = {"find", "match", "gmatch", "gfind", "gsub", "rep", "format"};
  CLua plain;
  for (const char* name : names) {
    const bool own = std::string(name) != "format";
    const std::string expr = std::string("return string.") + name;
    lua_getglobal(stock_, "string");
    lua_getfield(stock_, -1, name);
    lua_CFunction stock = lua_tocfunction(stock_, -1);
    lua_pop(stock_, 2);
    for (lua_State* L : {lua_.GetScriptContext(), plain.GetScriptContext()}) {
      // Through the global table and through the string metatable (s:find).
      for (const std::string& where :
           {std::string("string"), std::string("getmetatable('').__index")}) {
        ASSERT_EQ(luaL_loadstring(L, ("return " + where + "." + name).c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        const bool replaced = lua_tocfunction(L, -1) != stock;
        lua_pop(L, 1);
        EXPECT_EQ(replaced, own && L == lua_.GetScriptContext()) << name << " via " << where;
      }
    }
  }
  // A function the host took away before setting a limit stays away; the others are replaced.
  CLua trimmed;
  ASSERT_TRUE(trimmed.RunString("string.gmatch = nil"));
  trimmed.SetTimeLimit(100000);
  lua_State* T = trimmed.GetScriptContext();
  ASSERT_EQ(Describe(T, "return type(string.gmatch), type(getmetatable('').__index.gmatch)"),
            "ok | string:nil | string:nil");
  lua_getglobal(T, "string");
  lua_getfield(T, -1, "gsub");
  lua_getglobal(stock_, "string");
  lua_getfield(stock_, -1, "gsub");
  EXPECT_NE(lua_tocfunction(T, -1), lua_tocfunction(stock_, -1));
  lua_pop(T, 2);
  lua_pop(stock_, 2);
  // Setting more limits, or the same again, installs nothing twice and changes nothing.
  lua_.SetTimeLimit(100000);
  lua_.SetMemoryLimit(1u << 30);
  ExpectSame("return ('hello world'):find('o w'), ('x'):rep(3)");
}

// Cases from the reference manual's description of patterns and of the four functions, and
// the corners of Lua 5.1's behaviour around them.
TEST_F(PatternTest, SameResultsAsStockLua) {
  // Each entry is a complete Lua chunk. A doubled backslash in C++ leaves a single one for Lua, so
  // '\\0' becomes a zero byte inside the Lua string. Odd results are kept on purpose, because Lua
  // 5.1 is the measure: find('hello', '', 10) clamps the start to the end of the subject and gives
  // 6 and 5, and a pattern like 'a\0(' counts as plain text because the search for special
  // characters stops at the zero, so it is found in 'xa\0(' at 2 to 4.
  const char* cases[] = {
      // find: plain text, init, anchors, specials
      "return string.find('hello world', 'o w')",
      "return string.find('hello world', 'l')",
      "return string.find('hello world', 'l', 5)",
      "return string.find('hello world', 'l', -2)",
      "return string.find('hello world', 'l', -100)",
      "return string.find('hello', '', 10)",
      "return string.find('hello', '', 6)",
      "return string.find('hello', 'h', 0)",
      "return string.find('', '')",
      "return string.find('', '', 1)",
      "return string.find('', '', 2)",
      "return string.find('', 'a')",
      "return string.find('a.b', '.', 1, true)",
      "return string.find('a.b', '%.', 1)",
      "return string.find('a+b', '+', 1, true)",
      "return string.find('abc', '^b')",
      "return string.find('abc', '^a')",
      "return string.find('abc', '^b', 2)",
      "return string.find('abc', 'c$')",
      "return string.find('abc', 'b$')",
      "return string.find('a$c', '$c')",
      "return string.find('a^c', 'a^')",
      "return string.find('a\\0b', '\\0', 1, true)",
      "return string.find('a\\0b', 'a\\0b')",
      "return string.find('a\\0b', 'a\\0(')",
      "return string.find('xa\\0(', 'a\\0(')",
      "return string.find('a\\0b', 'a%z')",
      "return string.find('ab', 'a\\0x', 1)",
      "return string.find(12345, 34)",
      "return string.find('abc', 'b', '2')",
      "return string.find('hello', 'l+')",
      "return string.find('hello', '(l)(l)')",
      "return string.find('hello', '()ll()')",
      "return string.find('hello', 'l', 2.9)",
      "return string.find('hello', 'l', 1e300)",
      "return string.find('hello', 'l', -1e300)",
      "return string.find('hello', 'l', 0/0)",
      // match
      "return string.match('hello world', '(%w+) (%w+)')",
      "return string.match('key = value', '(%w+)%s*=%s*(%w+)')",
      "return string.match('  trim  ', '^%s*(.-)%s*$')",
      "return string.match('hello', '.-')",
      "return string.match('hello', '.-$')",
      "return string.match('hello', 'x*')",
      "return string.match('hello', '()')",
      "return string.match('hello', '()', 3)",
      "return string.match('hello', '()', 10)",
      "return string.match('hello', 'l', -2)",
      "return string.match('[[x]]', '%[(.-)%]')",
      "return string.match('THE (quick) fox', '%((%a+)%)')",
      "return string.match('f(a(b)c)d', '%b()')",
      "return string.match('f(a(b)c', '%b()')",
      "return string.match('xaax', '%baa')",
      "return string.match('x<<a>>', '%b<>')",
      "return string.match('THE (quick) fox', '%f[%a]%a+')",
      "return string.match('hello', '%f[%l]')",
      "return string.match('hello', '%f[^%l]')",
      "return string.match('hello', '()%f[%z]')",
      "return string.match('a\\0b', '%f[%z]()')",
      "return string.match('abcabc', '(abc)%1')",
      "return string.match('abcab', '(abc)%1')",
      "return string.match('abab', '(a)(b)%1%2')",
      "return string.match('aa', '()a%1')",
      "return string.match('x = \"a\\\\\"b\"', '([\"\\'])(.-)%1')",
      "return string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
      "return string.match('abc', '((a)(b))')",
      "return string.match('abc', '(a(b(c)))')",
      "return string.match('abc', '(a*(.)%w(%s*))')",
      "return string.match('hello', '(h)(e)(l)(l)(o)()')",
      "return string.match('abc', '[a-]+')",
      "return string.match('a-z', '[a-]+')",
      "return string.match('a-z', '[-a]+')",
      "return string.match('b]', '[]]')",
      "return string.match(']]]', '[]]+')",
      "return string.match('a^b', '[%^]')",
      "return string.match('a^b', '[b^]+')",
      "return string.match('abc', '[^a]+')",
      "return string.match('abc', '[^]a]+')",
      "return string.match('a%b', '[%%]')",
      "return string.match('a-b', '[a%-b]+')",
      "return string.match('0x1F', '0x(%x+)')",
      "return string.match('Hello World', '%u%l+')",
      "return string.match('a1 b2', '[%a%d]+')",
      "return string.match('tab\\there', '%c')",
      "return string.match('a,b;c', '%p')",
      "return string.match('abc ', '%S+%s')",
      "return string.match('ABC', '%L+')",
      "return string.match('abc', '%U+')",
      "return string.match('a1', '%D')",
      "return string.match('ab1', '%W*')",
      "return string.match('1a', '%X')",
      "return string.match('a\\0b', '%Z+')",
      "return string.match('..', '%.+')",
      "return string.match('ab', '%a?%a?%a?')",
      "return string.match('aaa', 'a-a')",
      "return string.match('aaab', 'a-b')",
      "return string.match('aaa', '^a+$')",
      "return string.match('aaa', '^(a+)a$')",
      "return string.match('aaa', 'a*a*a*a')",
      "return string.match('hello', '%q')",
      "return string.match('hello', '%Q')",
      "return string.match('h%llo', '%%l')",
      "return string.match('x', '[%a-z]')",
      "return string.match('-', '[%a-z]')",
      "return string.match('m', '[z-a]')",
      "return string.match('\\200\\255', '[\\128-\\255]+')",
      "return string.match('a', '[a')",
      // errors, and when they are (not) raised
      "return string.find('a', '%')",
      "return string.find('b', 'a%')",
      "return string.find('a', '[a')",
      "return string.find('a', '[a%')",
      "return string.find('a', '[]')",
      "return string.find('a', '[^]')",
      "return string.find('a', '[^')",
      "return string.find('a', '(')",
      "return string.match('a', '(a')",
      "return string.find('a', '(a')",
      "return string.find('a', ')')",
      "return string.find('a', 'a)')",
      "return string.find('a', '%1')",
      "return string.find('a', '(a)%2')",
      "return string.find('a', '(a%1)')",
      "return string.find('a', '%0')",
      "return string.find('a', '%b')",
      "return string.find('a', '%ba')",
      "return string.find('a', '%f')",
      "return string.find('a', '%fa')",
      "return string.find('a', '%f[a')",
      "return string.find('a', string.rep('()', 32))",
      "return string.find('a', string.rep('()', 33))",
      "return string.match('a', string.rep('(', 33))",
      "return string.match('abc', '(.)(.)', 1, 2, 3)",
      "return string.find()",
      "return string.find('a')",
      "return string.find('a', {})",
      "return string.find({}, 'a')",
      "return string.find('a', 'a', 'x')",
      "return ('x'):find({})",
      "return string.gsub('abc', '.', true)",
      "return string.gsub('abc', '.')",
      "return string.gsub('abc', '.', 'x', 'y')",
      "return string.gsub('abc', '(', 'x', 'y')",
      "return string.gsub('abc', '(', 'x')",
      "return string.gsub('abc', '(', {})",
      "return string.gsub('abc', '(.', '%1')",
      "return string.gsub('abc', '(.', 'x')",
      "return string.gsub('abc', '(.', function() end)",
      "return string.gsub('abc', '.', '%2')",
      "return string.gsub('abc', '(.)', '%2')",
      "return string.gsub('abc', '.', '%1')",
      "return string.gsub('abc', '()', '%1')",
      "return string.gsub('abc', '.', {a = true})",
      "return string.gsub('abc', '.', {a = {}})",
      "return string.gsub('abc', '.', function() return {} end)",
      "return string.gsub('abc', '.', function() return print end)",
      "return string.gsub('abc', '.', {a = 1.5})",
      "return string.gmatch('abc')",
      "return string.gmatch('abc', {})",
      "return G('abc', '%')",
      "return G('abc', '(')",
      "return G('abc', '(.)%2')",
      // gsub: string, table and function replacements, %0-%9 and %%, max-n
      "return string.gsub('hello world', '(%w+)', '%1 %1')",
      "return string.gsub('hello world', '%w+', '%0 %0', 1)",
      "return string.gsub('hello world', '(%w+)%s*(%w+)', '%2 %1')",
      "return string.gsub('abc', '%w', '%%')",
      "return string.gsub('abc', '%w', '%%%0')",
      "return string.gsub('abc', '%w', '%x')",
      "return string.gsub('abc', '%w', 'a%')",
      "return string.gsub('abc', '%w', '%')",
      "return string.gsub('abc', '', '-')",
      "return string.gsub('abc', '.-', '-')",
      "return string.gsub('abc', 'x*', '-')",
      "return string.gsub('abc', 'b*', '-')",
      "return string.gsub('abc', '^', '>')",
      "return string.gsub('abc', '$', '<')",
      "return string.gsub('abc', '^.', '>')",
      "return string.gsub('aaa', '^a', '>')",
      "return string.gsub('abc', '.', '.', 0)",
      "return string.gsub('abc', '.', '.', -1)",
      "return string.gsub('abc', '.', '.', 2.7)",
      "return string.gsub('abc', '.', '.', '2')",
      "return string.gsub('abc', '.', '.', 1e300)",
      "return string.gsub('abc', '.', 7)",
      "return string.gsub('abc', '.', 7.5)",
      "return string.gsub(123, 2, 9)",
      "return string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 3})",
      "return string.gsub('$name is $x', '%$(%w+)', {name = 'Ann'})",
      "return string.gsub('a b', '%w', {a = false})",
      "return string.gsub('abc', '()', {[1] = 'one', [3] = 'three'})",
      "return string.gsub('abc', '%w', string.upper)",
      "return string.gsub('hello world', '%w+', string.upper, 1)",
      "return string.gsub('4+5 = $return 4+5$', '%$(.-)%$', function(s) return loadstring(s)() "
      "end)",
      "return string.gsub('abc', '(a)(b)(c)', function(a, b, c) return c .. b .. a end)",
      "return string.gsub('a\\0b\\0', '%z', '<0>')",
      "return string.gsub('x', 'x', 'a\\0b')",
      "return string.gsub('x', 'x', 'a%0b\\0%0')",
      "return C('hello world from lua', '%w+')",
      "return C('abc', '')",
      "return C('key=val, k2=v2', '(%w+)=(%w+)')",
      "return C('abc', '()(.)()')",
      "return C('abc', '.', 2)",
      "return C('a.b.c', '%.', 1)",
      // gmatch: empty matches, anchors (a literal '^' in 5.1), captures
      "return G('hello world from Lua', '%a+')",
      "return G('from=world, to=Lua', '(%w+)=(%w+)')",
      "return G('abc', '')",
      "return G('abc', 'a*')",
      "return G('aaa', 'a-')",
      "return G('abc', '()')",
      "return G('abc', '^a')",
      "return G('^a^b', '^.')",
      "return G('abc', '.$')",
      "return G('abc', '$')",
      "return G('', '')",
      "return G('', 'x*')",
      "return G('a,b,,c', '([^,]*)')",
      "return G('one two', '%f[%w]%w+')",
      "return G('THE (quick) (brown) fox', '%b()')",
      "return G('aXbXc', '(%w)X?')",
      "return G(12321, 2)",
      // the pattern cases of the Lua 5.1 suite's strings.lua
      "return string.find('123456789', '345')",
      "return string.find('1234567890123456789', '345', 3)",
      "return string.find('1234567890123456789', '345', 4)",
      "return string.find('1234567890123456789', '346', 4)",
      "return string.find('1234567890123456789', '.45', -9)",
      "return string.find('abcdefg', '\\0', 5, 1)",
      "return string.find('', 'aaa', 1)",
      "return ('alo(.)alo'):find('(.)', 1, 1)",
      "return string.find(tostring{}, 'table:')",
      "return string.find(tostring(print), 'function:')",
      // the test suite's harder cases
      "return string.find('aaa', 'aa-')",
      "return string.find('  (a) (b)', '%b()', 4)",
      "return string.match('alo xyzK', '(%w+)K')",
      "return string.match('254 K', '(%d*)K')",
      "return string.match('alo ', '(%w*)$')",
      "return string.match('\\228lo alo', '^(((.).).* (%w*))$')",
      "return string.match('0123456789', '(.+(.?)())')",
      "return string.gsub('abc=xyz', '(%w*)(%p)(%w+)', '%3%2%1-%0')",
      "return string.gsub('um (dois) tres (quatro)', '(%(%w+%))', string.upper)",
      "return string.gsub('alo alo', '().', {2, 5, 6})",
      "return string.gsub('aaa aa a aaa a', '%f[%w]a', 'x')",
      "return string.gsub('[[]] [][] [[[[', '%f[[].', 'x')",
      "return string.gsub('01abc45de3', '%f[%d]', '.')",
      "return string.gsub('function', '%f[^\\1-\\255]', '.')",
      "return string.find(' alo aalo allo', '%f[%S].-%f[%s].-%f[%S]')",
      "return string.find(string.rep('a', 300000), '^a*.?$')",
      "return string.find(string.rep('a', 300000), '^a*.?b$')",
      "return string.find(string.rep('a', 300000), '^a-.?$')",
      "return string.gsub(string.rep('ab', 1000), 'b', 'c')",
      "return string.find(string.rep('a', 100000), string.rep('a?', 100000))",
      "return string.find(string.rep('ab', 5000), string.rep('(a)(b)', 16))",
      "return string.match(string.rep('x', 100) .. 'y', '(x-)(x*)y')",
      // replacement callbacks that match again, down to Lua's bound on nested C calls
      "local function f(c) return (string.gsub(c, '.', f)) end return pcall(f, 'x')",
      "local function f(c) for w in string.gmatch(c, '.') do f(w) end end return pcall(f, 'x')",
  };
  // All cases share the fixture's two states, so a chunk must not change globals that later ones
  // use, above all G, C and the string table; the helper functions inside chunks are local for
  // that reason.
  for (const char* chunk : cases) ExpectSame(chunk);
}

// Every byte as subject and as pattern item, against every class and set form.
TEST_F(PatternTest, ClassesAndSetsAgreeOnEveryByte) {
  // The subject holds all 256 byte values in order, so the gsub result shows which bytes an item
  // matches: '%d' turns bytes 48 to 57 into '#'. The second loop skips pattern specials and zero
  // as bare items, then tries each byte after '%'. tostring keeps the first result only, so it
  // compares start positions (66 for 'A') and whether an escape raises, not its message. Raw
  // string text leaves escapes such as '\128' to Lua.
  ExpectSame(R"lua(
    local all = {}
    for i = 0, 255 do all[#all + 1] = string.char(i) end
    all = table.concat(all)
    local out = {}
    local items = {'.', '%a', '%c', '%d', '%l', '%p', '%s', '%u', '%w', '%x', '%z',
                   '%A', '%C', '%D', '%L', '%P', '%S', '%U', '%W', '%X', '%Z',
                   '[%a_]', '[^%s]', '[a-f%d]', '[]-a]', '[^%z]', '[%]]', '[a-]', '[-]',
                   '[\1-\31]', '[\128-\255]', '[^\0-\127]', '%f[%w]', '%f[%W]', '%f[%z]'}
    for _, item in ipairs(items) do
      out[#out + 1] = (string.gsub(all, item, '#'))
    end
    for i = 0, 255 do
      local c = string.char(i)
      if not c:find('[%^%$%*%+%?%.%(%)%[%]%%%-]') and i ~= 0 then
        out[#out + 1] = tostring(string.find(all, c)) .. tostring(string.find(all, c .. '+'))
      end
      out[#out + 1] = tostring(pcall(string.find, all, '%' .. c))
    end
    return table.concat(out, '\n')
  )lua");
}

// The official Lua 5.1 test suite's pattern-matching file, run by the bounded matcher under all
// three limits (and by the stock one, which shows the file is Lua 5.1's).
TEST_F(PatternTest, LuaTestSuitePatternFilePasses) {
  std::ifstream in(CORVANE_TEST_DIR "/lua/pm.lua");
  // Without this a missing file would give an empty script, which passes in both states.
  ASSERT_TRUE(in) << "tests/lua/pm.lua";
  std::stringstream text;
  text << in.rdbuf();
  // A local print silences the file's output without touching the global one. The added line
  // shifts line numbers in a failure message by one against the file.
  const std::string chunk = "local print = function() end\n" + text.str();
  // Run first and fatal: if the stock matcher fails the file, a result from the bounded one would
  // say nothing.
  ASSERT_EQ(luaL_dostring(stock_, chunk.c_str()), 0) << lua_tostring(stock_, -1);

  CLua lua;
  std::string report;
  static std::string* s_report;
  // The handler captures nothing and so reaches the report through a static pointer. A static is
  // initialised once, while report is a new object on each run, so the pointer is assigned
  // separately; it must not be used after report is gone.
  s_report = &report;
  lua.SetErrorHandle([](std::string r) { *s_report = r; });
  lua.SetMemoryLimit(256u << 20);
  // In milliseconds, so one minute; with 256 MiB of memory these limits are active but roomy, and
  // the file should pass without meeting them.
  lua.SetTimeLimit(60000);
  lua.SetInstructionLimit(1LL << 40);
  EXPECT_TRUE(lua.RunString(chunk)) << report;
}

// The oracle is left out for the deep patterns, as it would recurse on the C stack; the expected
// text is written out instead. The bound lies between the two sizes used: 200,000 pending choices
// must succeed and 300,000 must raise.
TEST_F(PatternTest, PatternsDeeperThanTheBoundFailCleanly) {
  // Lua 5.1's matcher takes a C stack frame per optional item and crashes on this one.
  EXPECT_EQ(Describe(lua_.GetScriptContext(),
                     "return string.find(string.rep('a', 200000), string.rep('a?', 200000))"),
            "ok | number:1 | number:200000");
  // One pattern for each of the four functions. In the last, every 'a-' first matches nothing and
  // leaves a choice behind, so lazy items reach the bound as greedy ones do.
  const char* deep[] = {
      "return string.find(string.rep('a', 300000), string.rep('a?', 300000))",
      "return string.match(string.rep('a', 300000), string.rep('a?', 300000) .. 'b')",
      "return string.gsub(string.rep('a', 300000), string.rep('a?', 300000), '')",
      "return G(string.rep('a', 300000), string.rep('a-', 300000) .. '$')",
  };
  for (const char* chunk : deep) {
    // Raised as Lua 5.1 raises its pattern errors, with the calling line's position.
    const std::string got = Describe(lua_.GetScriptContext(), chunk);
    // The first 7 characters are "error: ", which rules out both a normal result and a chunk that
    // failed to load.
    EXPECT_EQ(got.compare(0, 7, "error: "), 0) << got;
    // The ending is 21 characters long, colon and space included. The text before it is the
    // position, which quotes the chunk and so differs between cases; a changed message needs a
    // changed count.
    EXPECT_EQ(got.substr(got.size() - 21), ": pattern too complex") << chunk << "\n" << got;
  }
  // The state is fine afterwards.
  ExpectSame("return string.find('abc', '(b)')");
}

// A match that backtracks for minutes in Lua 5.1 ends with the limit's own message, inside a
// pcall of the script's too, and the state runs the next operation normally.
TEST(PatternLimits, TimeAndInstructionLimitsStopBacktracking) {
  // Pairs a way to set one limit with the message it must produce. The number in the message comes
  // from the setter, 200 for SetTimeLimit(200), so the two have to be changed together.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(CLua&);
    const char* message;
  } limits[] = {
      {"time", [](CLua& l) { l.SetTimeLimit(200); }, "time limit of 200 ms exceeded"},
      {"instructions", [](CLua& l) { l.SetInstructionLimit(1000000); },
       "instruction limit of 1000000 exceeded"},
  };
  // The subject has no 'b', so all ways to split it are tried in vain: for three '.-' on 3000
  // characters that is about 3000^3 / 6, or 4.5 billion, from the first start position alone. The
  // pcall script goes on into an endless loop, so it cannot end normally if the error is
  // swallowed. The last one starts the slow match inside a gsub callback, so the error has to pass
  // through an outer match as well.
  const char* scripts[] = {
      "string.find(string.rep('a', 3000), '.-.-.-b')",
      "string.match(string.rep('a', 3000), '(.-)(.-)(.-)b')",
      "string.gsub(string.rep('a', 3000), '.*.*.*b', '')",
      "for x in string.gmatch(string.rep('a', 3000), '.-.-.-b') do end",
      "local ok = pcall(string.find, string.rep('a', 3000), '.-.-.-b') while true do end",
      "string.gsub(string.rep('a', 3000), 'a', function() "
      "return string.find(string.rep('a', 3000), '.-.-.-b') end)",
  };
  for (const Case& limit : limits) {
    for (const char* script : scripts) {
      // A new state for each of the 12 pairs, so that neither time nor instructions spent by one
      // script can influence the next.
      CLua lua;
      std::string report;
      static std::string* s_report;
      s_report = &report;
      lua.SetErrorHandle([](std::string r) { *s_report = r; });
      limit.set(lua);
      // steady_clock, since a change of the system time during the run would distort the duration.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(lua.RunString(script));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      // The text is matched from the label to the line end, so the limit's message must stand
      // alone, without the script position that ordinary Lua errors carry in front.
      EXPECT_NE(report.find(std::string("Error Message:") + limit.message + "\r\n"),
                std::string::npos)
          << limit.name << ": " << script << "\n"
          << report;
      // Lua 5.1's matcher runs minutes on each; the limit ends it within its own bound.
      EXPECT_LT(ms, 5000) << limit.name << ": " << script;
      // The limit is still set and was just used up, so this passes only if the next operation is
      // not charged for the last one. The comparison cuts find to its first value, 2.
      EXPECT_TRUE(lua.RunString("assert(string.find('abc', 'b') == 2)")) << report;
    }
  }
}

// The hook does not reach a coroutine made before the limit was set; the matcher's own
// charges do.
TEST(PatternLimits, MatchesInOldCoroutinesAreStoppedToo) {
  CLua lua;
  std::string report;
  static std::string* s_report;
  s_report = &report;
  lua.SetErrorHandle([](std::string r) { *s_report = r; });
  // Creating the coroutine does not run its body. string.find is looked up when it is resumed,
  // after the limit has been set, so the old coroutine calls the bounded matcher all the same. co
  // is global so that the second script can reach it.
  ASSERT_TRUE(
      lua.RunString("co = coroutine.create(function() "
                    "return string.find(string.rep('a', 3000), '.-.-.-b') end)"));
  // Has to follow the creation: a coroutine made afterwards would inherit the hook, and the test
  // would no longer depend on the matcher's own counting.
  lua.SetInstructionLimit(1000000);
  // coroutine.resume returns an error as values instead of raising it, and the script ignores
  // them. RunString must fail even so, which means that a limit once hit cannot be hidden by a
  // resume.
  EXPECT_FALSE(lua.RunString("coroutine.resume(co)"));
  EXPECT_NE(report.find("Error Message:instruction limit of 1000000 exceeded\r\n"),
            std::string::npos)
      << report;
}

TEST(PatternLimits, TheChoiceStackIsChargedToTheMemoryLimit) {
  CLua lua;
  std::string report;
  static std::string* s_report;
  s_report = &report;
  lua.SetErrorHandle([](std::string r) { *s_report = r; });
  // 2,097,152 bytes, the figure in the expected message. That leaves less than 14 bytes for each
  // of the 150,000 choices. The count stays below the 200,000 that the depth test shows to be
  // accepted, so the memory limit has to answer here and not "pattern too complex".
  lua.SetMemoryLimit(2u << 20);
  // 150,000 optional items need far more than 2 MiB of choices.
  EXPECT_FALSE(
      lua.RunString("local p = string.rep('a?', 150000) "
                    "string.find(string.rep('a', 150000), p)"));
  EXPECT_NE(report.find("Error Message:memory limit of 2097152 bytes exceeded\r\n"),
            std::string::npos)
      << report;
  // Runs in the same state under the same 2 MiB, so the failed match must not leave it stuck at
  // its limit; 100 optional items need little.
  EXPECT_TRUE(lua.RunString("assert(string.find(string.rep('a', 100), string.rep('a?', 100)))"))
      << report;
}

}  // namespace

namespace {

// A replacement function that calls gsub again nests C calls without end: it must fail with
// a Lua error in every kind of state (the C stack is gone long before memory or time), and
// the count of nested calls must come back, so later nesting within the bound still works.
TEST(PatternNesting, CallbacksThatRecurseFailInsteadOfExhaustingTheStack) {
  struct Setup {
    const char* name;
    void (*apply)(CLua&);
  } setups[] = {
      {"plain", [](CLua&) {}},
      {"limited", [](CLua& l) { l.SetInstructionLimit(1LL << 40); }},
      {"sandboxed", [](CLua& l) { l.EnableSandbox(); }},
  };
  const char* recursive[] = {
      "local function f(c) return (string.gsub(c, '.', f)) end f('x')",
      "local t = setmetatable({}, {__index = function(_, k) return (string.gsub(k, '.', "
      "getmetatable(_).t)) end}) getmetatable(t).t = t string.gsub('x', '.', t)",
  };
  for (const Setup& setup : setups) {
    CLua lua;
    std::string report;
    static std::string* s_report;
    s_report = &report;
    lua.SetErrorHandle([](std::string r) { *s_report = r; });
    setup.apply(lua);
    for (int round = 0; round < 3; ++round) {
      for (const char* chunk : recursive) {
        report.clear();
        EXPECT_FALSE(lua.RunString(chunk)) << setup.name << ": " << chunk;
        EXPECT_NE(report.find("stack overflow"), std::string::npos)
            << setup.name << ": " << chunk << "\n"
            << report;
      }
    }
    EXPECT_TRUE(
        lua.RunString("local function f(n) if n == 0 then return 'y' end "
                      "return (string.gsub('x', '.', function() return f(n - 1) end)) end "
                      "assert(f(150) == 'y')"))
        << setup.name << "\n"
        << report;
  }
  // The library's load, whose reader loads again: each nested load ends with the nesting
  // error or with what the one inside it returned, and the outermost one returns (Lua 5.1's
  // own crashes the process).
  for (const Setup& setup : {setups[1], setups[2]}) {
    CLua lua;
    setup.apply(lua);
    EXPECT_TRUE(
        lua.RunString("local n = 0 local function r() n = n + 1 return load(r) end "
                      "for i = 1, 20 do local f, e = r() assert(f == nil and e) end "
                      "assert(n < 20 * 100, n)"))
        << setup.name;
  }
}

}  // namespace

namespace {

// table.sort, string.rep and the plain search of string.find are replaced too in a state
// with limits: on random input they give exactly what the stock functions give, error texts
// included (the sort compares in the stock order, so even an order that ties differently
// keyed records comes out the same).
TEST_F(PatternTest, SortRepAndPlainFindAgreeWithStockOnRandomInput) {
  const char kRandom[] = R"lua(
    local seed = ...
    math.randomseed(seed)
    local out = {}
    local function word(n, alphabet)
      local t = {}
      for i = 1, n do
        local k = math.random(#alphabet)
        t[i] = alphabet:sub(k, k)
      end
      return table.concat(t)
    end
    -- sort: numbers with repeats, strings, a comparator, records tied on their key
    local n = math.random(0, 300)
    local nums, strs, recs = {}, {}, {}
    for i = 1, n do
      nums[i] = math.random(1, 20)
      strs[i] = word(math.random(0, 4), 'ab')
      recs[i] = {key = math.random(1, 5), id = i}
    end
    table.sort(nums)
    out[#out + 1] = table.concat(nums, ',')
    table.sort(strs, function(a, b) return a > b end)
    out[#out + 1] = table.concat(strs, ',')
    table.sort(recs, function(a, b) return a.key < b.key end)
    for i = 1, n do out[#out + 1] = recs[i].id end
    -- plain find: short and long needles of few letters, every kind of init
    local s = word(math.random(0, 200), 'ab\0')
    for _ = 1, 20 do
      local needle = word(math.random(0, 6), 'ab\0')
      local init = math.random(-250, 250)
      out[#out + 1] = tostring(string.find(s, needle, init, true)) .. ':' ..
                      tostring(select(2, string.find(s, needle, init, true)))
      local letters = word(math.random(1, 6), 'ab')
      out[#out + 1] = tostring(string.find(s, letters, init))
    end
    -- rep: every count around zero, texts with zero bytes
    for _ = 1, 10 do
      local r = string.rep(word(math.random(0, 3), 'a\0'), math.random(-2, 40))
      out[#out + 1] = #r .. ':' .. r
    end
    return table.concat(out, '|')
  )lua";
  for (int seed = 1; seed <= 300; ++seed) {
    ExpectSame("return assert(loadstring([==[" + std::string(kRandom) + "]==]))(" +
               std::to_string(seed) + ")");
  }
  const char* errors[] = {
      "table.sort(5)",
      "table.sort({3, 1}, 7)",
      "table.sort({3, 'x', 1})",
      "table.sort({3, 2, 1, 5, 4}, function(a, b) return true end)",
      "local t = {} for i = 1, 50 do t[i] = 51 - i end table.sort(t, function(a, b) return true "
      "end)",
      "table.sort({1, 2, 3}, function(a, b) error('in the comparator') end)",
      "return string.rep()",
      "return string.rep('x')",
      "return string.rep('x', 'y')",
      "return string.rep({}, 2)",
      "return string.rep('ab', 2.9), string.rep('ab', -1), string.rep('', 1e9)",
      "return string.find('abc', 'b', 1, true), string.find('a\\0b', '\\0', 1, true)",
      // Needles long enough for the search to leave memcmp for its linear search midway.
      "return string.find(string.rep('a', 5000), string.rep('a', 300) .. 'b', 1, true)",
      "return string.find(string.rep('a', 5000) .. 'b', string.rep('a', 300) .. 'b', 1, true)",
      "return string.find(string.rep('a', 5000) .. 'b', string.rep('a', 300) .. 'b', -400)",
      "return string.find(string.rep('ab', 3000) .. 'c', string.rep('ab', 200) .. 'c', 7)",
  };
  for (const char* chunk : errors) ExpectSame(chunk);
}

// load is replaced too (Lua 5.1's crashes the process when a reader loads again without end):
// the same results for what a reader may do, binary chunks included outside the sandbox.
TEST_F(PatternTest, LoadAgreesWithStock) {
  const char* chunks[] = {
      "local p = {'return ', '1', '+1'} return load(function() return table.remove(p, 1) end)()",
      "return load(function() return nil end)",
      "return load(function() error('x') end)",
      "return load(function() error({}) end)",
      "return load(function() return {} end)",
      "return load(function() return 'x =' end, '=name')",
      "local s = string.dump(function() return 5 end) "
      "return load(function() local r = s s = nil return r end)()",
      "return pcall(load)",
      "return pcall(load, 'return 1')",
  };
  for (const char* chunk : chunks) ExpectSame(chunk);
}

// An order of 1..n that makes Lua 5.1's quicksort peel two elements per partition, each
// partition scanning the whole rest: quadratic. At every step the first and middle places of
// the part get the two smallest values left and the last place the largest, so the pivot
// (the median of the three) is the part's second smallest.
std::vector<int> QuicksortKiller(int n) {
  std::vector<int> slot(n + 1), rank(n + 1, 0);
  for (int k = 1; k <= n; ++k) slot[k] = k;
  int small = 1, large = n;
  int l = 1;
  const int u = n;
  while (u - l >= 3) {
    const int mid = (l + u) / 2;
    rank[slot[l]] = small++;
    rank[slot[mid]] = small++;
    if (rank[slot[u]] == 0) rank[slot[u]] = large--;
    std::swap(slot[mid], slot[u - 1]);    // the pivot goes next to the end
    std::swap(slot[u - 1], slot[l + 1]);  // and after the partition to its place
    l += 2;
  }
  for (int k = 1; k <= n; ++k) {
    if (rank[k] == 0) rank[k] = small++;
  }
  return std::vector<int>(rank.begin() + 1, rank.end());
}

std::string LuaList(const std::vector<int>& values) {
  std::string text = "{";
  for (int v : values) text += std::to_string(v) + ",";
  return text + "}";
}

TEST_F(PatternTest, SortIsNotQuadraticOnAKillerInput) {
  const int n = 3000;
  const std::string chunk = "local t = " + LuaList(QuicksortKiller(n)) +
                            " local c = 0 table.sort(t, function(a, b) c = c + 1 return a < b end)"
                            " for i = 1, #t do assert(t[i] == i) end return c";
  // The stock sort really is quadratic on it (the oracle for the killer)...
  const std::string stock = Describe(stock_, chunk);
  ASSERT_EQ(stock.compare(0, 12, "ok | number:"), 0) << stock;
  EXPECT_GT(std::stod(stock.substr(12)), n * (n / 8.0));
  // ...and the library's is not: far below, and sorted all the same.
  const std::string own = Describe(lua_.GetScriptContext(), chunk);
  ASSERT_EQ(own.compare(0, 12, "ok | number:"), 0) << own;
  EXPECT_LT(std::stod(own.substr(12)), 40.0 * n * 12);
}

}  // namespace
