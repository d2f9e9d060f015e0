// A Lua 5.1 pattern matcher that backtracks on an explicit stack.
//
// The matcher walks the pattern item by item, as the reference manual describes patterns, and
// parses each item only when it reaches it (so a malformed item the match never reaches is no
// error, as in Lua). Every place where the match may later have to take another way leaves a
// choice on the stack: an optional item that matched, a repeated item that may give back
// characters or take more, an opened or closed capture to undo. A failure pops choices until
// one has an alternative left. The stack lives on the C stack while it is small and in a
// userdata (charged to the state's memory like any other allocation) beyond that, up to a
// fixed depth.
#include "corvane/lua/lua_pattern_internal.h"

#include <ctype.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane/lua/lua_limits_internal.h"
#include "corvane/lua/lua_nesting_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

// Lua 5.1's own bound on captures (LUA_MAXCAPTURES).
constexpr int kMaxCaptures = 32;
// Choices the matcher may hold at once; each needs at least one pattern item of its own, so
// only a pattern of about this many items reaches it (Lua 5.1 needed one C stack frame per
// item and crashed on patterns of a few hundred thousand).
constexpr std::size_t kMaxChoices = 200000;
// Choices kept on the C stack before the first userdata is made: enough for ordinary
// patterns, and small, because a gsub callback may nest matches as deep as Lua nests C calls.
constexpr std::size_t kInlineChoices = 24;
// Steps between two checks of the limits.
constexpr int kStepsPerCheck = 1024;

constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;

// The characters that make a find pattern more than plain text.
constexpr const char kSpecials[] = "^$*+?.([%-";

inline int Byte(char c) { return static_cast<unsigned char>(c); }

// The C library's character tables for the thread's locale, read once per call: the same
// answers as isalpha() and friends (which Lua 5.1 uses), without a function call per test.
struct CharTables {
  const unsigned short* cls;
  const std::int32_t* lower;
  bool Is(int c, int flag) const { return (cls[c] & flag) != 0; }
};

CharTables CurrentCharTables() { return CharTables{*__ctype_b_loc(), *__ctype_tolower_loc()}; }

// Whether `c` is in the class `%cl` (an unknown class letter stands for itself).
bool MatchClass(const CharTables& t, int c, int cl) {
  bool res;
  switch (t.lower[cl]) {
    case 'a':
      res = t.Is(c, _ISalpha);
      break;
    case 'c':
      res = t.Is(c, _IScntrl);
      break;
    case 'd':
      res = t.Is(c, _ISdigit);
      break;
    case 'l':
      res = t.Is(c, _ISlower);
      break;
    case 'p':
      res = t.Is(c, _ISpunct);
      break;
    case 's':
      res = t.Is(c, _ISspace);
      break;
    case 'u':
      res = t.Is(c, _ISupper);
      break;
    case 'w':
      res = t.Is(c, _ISalnum);
      break;
    case 'x':
      res = t.Is(c, _ISxdigit);
      break;
    case 'z':
      res = c == 0;
      break;
    default:
      return cl == c;
  }
  return t.Is(cl, _ISupper) ? !res : res;
}

// Whether `c` is in the set that starts at `p` (its '[') and ends at `pEnd` (its ']').
bool MatchSet(const CharTables& t, int c, const char* p, const char* pEnd) {
  bool bIn = true;
  if (p[1] == '^') {
    bIn = false;
    ++p;
  }
  while (++p < pEnd) {
    if (*p == '%') {
      ++p;
      if (MatchClass(t, c, Byte(*p))) return bIn;
    } else if (p[1] == '-' && p + 2 < pEnd) {
      if (Byte(p[0]) <= c && c <= Byte(p[2])) return bIn;
      p += 2;
    } else if (Byte(*p) == c) {
      return bIn;
    }
  }
  return !bIn;
}

// Whether `c` matches the single-character item at `p` that ends at `pEnd`.
inline bool MatchItem(const CharTables& t, int c, const char* p, const char* pEnd) {
  switch (*p) {
    case '.':
      return true;
    case '%':
      return MatchClass(t, c, Byte(p[1]));
    case '[':
      return MatchSet(t, c, p, pEnd - 1);
    default:
      return Byte(*p) == c;
  }
}

class Matcher {
 public:
  // Matches in `subject` (`nLength` bytes followed by Lua's terminating zero). A choice stack
  // that outgrows the C stack goes to a userdata on top of `L`'s stack, unless ReserveSlot
  // gave it a place first.
  Matcher(lua_State* L, const char* subject, std::size_t nLength)
      : m_pState(L),
        m_pSubject(subject),
        m_pEnd(subject + nLength),
        m_ct(CurrentCharTables()),
        m_pChoices(m_aInline) {}
  // Takes the slot above the stack's top now, for a caller that pushes values of its own
  // while it matches (gsub's buffer).
  void ReserveSlot() {
    lua_pushnil(m_pState);
    m_nSlot = lua_gettop(m_pState);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  const char* End() const { return m_pEnd; }

  // Where a match of `p` that starts at `s` ends, or null when there is none. Captures are
  // those of the match found.
  const char* Match(const char* s, const char* p);

  // The first position at or after `s` where a match of `p` may start: a pattern that starts
  // with a plain character needs it there. Positions passed over count as steps.
  const char* NextStart(const char* s, const char* p);

  // The captures of the last match (the whole match from `s` to `e` when it has none; none
  // when `s` is null), as Lua values; returns their number.
  int PushCaptures(const char* s, const char* e);
  // Capture `i` (0-based) of the last match; the whole match when asked for the first of none.
  void PushCapture(int i, const char* s, const char* e);

  // Charges the steps not yet charged to the state's limits; the clock is read only after a
  // full slice of steps (a call's last few steps wait for the count hook's next check).
  void ChargeSteps(bool bCheckTime = false);

 private:
  enum class Kind : unsigned char { kOpen, kClose, kOptional, kGreedy, kLazy };
  // A place to come back to. kOptional: the item ending at `ep` matched at `s`; the
  // alternative is to go on after it at `s`. kGreedy: the item repeated up to `s`, and may
  // give back characters down to `base`. kLazy: the item `item`-`ep` repeated up to `s` and
  // may take one more. kOpen/kClose: capture `nCapture` was opened/closed here.
  struct Choice {
    const char* s;
    const char* base;  // kGreedy: fewest repeats' end; kLazy: the item
    const char* ep;    // the item's end (its quantifier, if any)
    Kind kind;
    int nCapture;
  };

  const char* ItemEnd(const char* p);
  const char* MatchBalance(const char* s, const char* p);
  const char* MatchBackReference(const char* s, int c);
  int CaptureToClose();
  void Push(Kind kind, const char* s, const char* base, const char* ep, int nCapture);
  void Grow();
  void Step(std::ptrdiff_t n) {
    m_nBudget -= n;
    if (m_nBudget <= 0) ChargeSteps(true);
  }
  [[noreturn]] void Fail(const char* pMessage) {
    luaL_error(m_pState, "%s", pMessage);
    std::abort();  // luaL_error does not return
  }

  lua_State* m_pState;
  const char* m_pSubject;
  const char* m_pEnd;
  CharTables m_ct;
  int m_nSlot = 0;  // where the choice stack's userdata lives; 0: not yet placed
  long long m_nBudget = kStepsPerCheck;  // steps left until the next check

 public:
  int m_nLevel = 0;
  struct {
    const char* init;
    std::ptrdiff_t len;
  } m_aCapture[kMaxCaptures];

 private:
  Choice* m_pChoices;
  std::size_t m_nChoices = 0;
  std::size_t m_nCapacity = kInlineChoices;
  Choice m_aInline[kInlineChoices];
};

void Matcher::ChargeSteps(bool bCheckTime) {
  const long long spent = kStepsPerCheck - m_nBudget;
  m_nBudget = kStepsPerCheck;
  if (spent <= 0) return;
  if (LuaLimits* limits = LuaLimits::Of(m_pState)) limits->Charge(m_pState, spent, bCheckTime);
}

void Matcher::Grow() {
  if (m_nCapacity >= kMaxChoices) Fail("pattern too complex");
  std::size_t n = m_nCapacity * 4;
  if (n > kMaxChoices) n = kMaxChoices;
  void* block = lua_newuserdata(m_pState, n * sizeof(Choice));
  std::memcpy(block, m_pChoices, m_nChoices * sizeof(Choice));
  if (m_nSlot == 0) {
    m_nSlot = lua_gettop(m_pState);
  } else {
    lua_replace(m_pState, m_nSlot);  // the old block (if any) becomes garbage
  }
  m_pChoices = static_cast<Choice*>(block);
  m_nCapacity = n;
}

inline void Matcher::Push(Kind kind, const char* s, const char* base, const char* ep,
                          int nCapture) {
  if (m_nChoices == m_nCapacity) Grow();
  m_pChoices[m_nChoices++] = Choice{s, base, ep, kind, nCapture};
}

const char* Matcher::ItemEnd(const char* p) {
  switch (*p++) {
    case '%':
      if (*p == '\0') Fail("malformed pattern (ends with '%')");
      return p + 1;
    case '[':
      if (*p == '^') ++p;
      // The first character is part of the set even when it is ']'.
      do {
        if (*p == '\0') Fail("malformed pattern (missing ']')");
        if (*p++ == '%' && *p != '\0') ++p;
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

const char* Matcher::MatchBalance(const char* s, const char* p) {
  if (p[0] == '\0' || p[1] == '\0') Fail("unbalanced pattern");
  if (*s != *p) return nullptr;  // at the end *s is the terminator, never a pattern byte
  const char open = p[0], close = p[1];
  int depth = 1;
  const char* start = s;
  while (++s < m_pEnd) {
    if (*s == close) {
      if (--depth == 0) {
        Step(s - start);
        return s + 1;
      }
    } else if (*s == open) {
      ++depth;
    }
  }
  Step(s - start);
  return nullptr;
}

const char* Matcher::MatchBackReference(const char* s, int c) {
  const int l = c - '1';
  if (l < 0 || l >= m_nLevel || m_aCapture[l].len == kCapUnfinished) {
    Fail("invalid capture index");
  }
  // A position capture has no text: its length reads as huge and never fits.
  const std::size_t len = static_cast<std::size_t>(m_aCapture[l].len);
  if (static_cast<std::size_t>(m_pEnd - s) >= len && std::memcmp(m_aCapture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

int Matcher::CaptureToClose() {
  for (int level = m_nLevel - 1; level >= 0; --level) {
    if (m_aCapture[level].len == kCapUnfinished) return level;
  }
  Fail("invalid pattern capture");
}

const char* Matcher::Match(const char* s, const char* p) {
  m_nChoices = 0;
  for (;;) {
    if (--m_nBudget <= 0) ChargeSteps(true);
    switch (*p) {
      case '\0':
        return s;
      case '(': {
        if (m_nLevel >= kMaxCaptures) Fail("too many captures");
        const bool bPosition = p[1] == ')';
        m_aCapture[m_nLevel].init = s;
        m_aCapture[m_nLevel].len = bPosition ? kCapPosition : kCapUnfinished;
        Push(Kind::kOpen, s, nullptr, nullptr, m_nLevel);
        ++m_nLevel;
        p += bPosition ? 2 : 1;
        continue;
      }
      case ')': {
        const int l = CaptureToClose();
        m_aCapture[l].len = s - m_aCapture[l].init;
        Push(Kind::kClose, s, nullptr, nullptr, l);
        ++p;
        continue;
      }
      case '$':
        if (p[1] == '\0') {
          if (s == m_pEnd) return s;
          goto fail;
        }
        break;
      case '%':
        if (p[1] == 'b') {
          s = MatchBalance(s, p + 2);
          if (!s) goto fail;
          p += 4;
          continue;
        }
        if (p[1] == 'f') {
          p += 2;
          if (*p != '[') Fail("missing '[' after '%f' in pattern");
          const char* ep = ItemEnd(p);
          // Before the subject counts as a zero byte, and so does its end (the terminator).
          const int prev = s == m_pSubject ? 0 : Byte(s[-1]);
          if (MatchSet(m_ct, prev, p, ep - 1) || !MatchSet(m_ct, Byte(*s), p, ep - 1)) goto fail;
          p = ep;
          continue;
        }
        if (std::isdigit(Byte(p[1]))) {
          s = MatchBackReference(s, Byte(p[1]));
          if (!s) goto fail;
          p += 2;
          continue;
        }
        break;
      default:
        break;
    }
    {
      // A single-character item, perhaps with a quantifier.
      const char* ep = ItemEnd(p);
      const bool m = s < m_pEnd && MatchItem(m_ct, Byte(*s), p, ep);
      switch (*ep) {
        case '?':
          if (m) {
            Push(Kind::kOptional, s, nullptr, ep, 0);
            ++s;
          }
          p = ep + 1;
          continue;
        case '+':
          if (!m) goto fail;
          ++s;
          [[fallthrough]];
        case '*': {
          const char* base = s;
          if (s < m_pEnd) {
            while (s < m_pEnd && MatchItem(m_ct, Byte(*s), p, ep)) ++s;
            Step(s - base);
          }
          if (s > base) Push(Kind::kGreedy, s, base, ep, 0);
          p = ep + 1;
          continue;
        }
        case '-':
          Push(Kind::kLazy, s, p, ep, 0);
          p = ep + 1;
          continue;
        default:
          if (!m) goto fail;
          ++s;
          p = ep;
          continue;
      }
    }
  fail:
    for (;;) {
      if (m_nChoices == 0) return nullptr;
      Choice& c = m_pChoices[m_nChoices - 1];
      switch (c.kind) {
        case Kind::kOpen:
          --m_nLevel;
          --m_nChoices;
          continue;
        case Kind::kClose:
          m_aCapture[c.nCapture].len = kCapUnfinished;
          --m_nChoices;
          continue;
        case Kind::kOptional:
          s = c.s;
          p = c.ep + 1;
          --m_nChoices;
          break;
        case Kind::kGreedy:
          s = --c.s;
          p = c.ep + 1;
          if (c.s == c.base) --m_nChoices;
          break;
        case Kind::kLazy:
          if (c.s < m_pEnd && MatchItem(m_ct, Byte(*c.s), c.base, c.ep)) {
            s = ++c.s;
            p = c.ep + 1;
            break;
          }
          --m_nChoices;
          continue;
      }
      break;
    }
  }
}

const char* Matcher::NextStart(const char* s, const char* p) {
  // Only a pattern whose first item is one character that must be there (no quantifier, or
  // '+') can skip positions; anything else (a capture, an anchor, %b, %f, a back reference)
  // is tried everywhere.
  const char c = p[0];
  if (c == '\0' || c == '(' || c == ')' || c == '$' ||
      (c == '%' && (p[1] == 'b' || p[1] == 'f' || std::isdigit(Byte(p[1]))))) {
    return s;
  }
  const char* ep = ItemEnd(p);  // raised on the first try anyway, wherever it is
  if (*ep == '*' || *ep == '?' || *ep == '-') return s;
  const char* next = s;
  if (ep == p + 1 && c != '.') {
    const void* hit =
        s < m_pEnd ? std::memchr(s, c, static_cast<std::size_t>(m_pEnd - s)) : nullptr;
    next = hit ? static_cast<const char*>(hit) : m_pEnd;
  } else {
    while (next < m_pEnd && !MatchItem(m_ct, Byte(*next), p, ep)) ++next;
  }
  Step(next - s);
  // Not even at the end: a match needs a character there.
  return next < m_pEnd ? next : m_pEnd + 1;
}

void Matcher::PushCapture(int i, const char* s, const char* e) {
  if (i >= m_nLevel) {
    if (i != 0) Fail("invalid capture index");
    lua_pushlstring(m_pState, s, static_cast<std::size_t>(e - s));
    return;
  }
  const std::ptrdiff_t len = m_aCapture[i].len;
  if (len == kCapUnfinished) Fail("unfinished capture");
  if (len == kCapPosition) {
    lua_pushinteger(m_pState, m_aCapture[i].init - m_pSubject + 1);
  } else {
    lua_pushlstring(m_pState, m_aCapture[i].init, static_cast<std::size_t>(len));
  }
}

int Matcher::PushCaptures(const char* s, const char* e) {
  const int n = (m_nLevel == 0 && s) ? 1 : m_nLevel;
  luaL_checkstack(m_pState, n, "too many captures");
  for (int i = 0; i < n; ++i) PushCapture(i, s, e);
  return n;
}

// A relative string position: negative counts from the end; before the start is 0.
std::ptrdiff_t RelativePosition(lua_Integer pos, std::size_t len) {
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(pos);
  if (n < 0) n += static_cast<std::ptrdiff_t>(len) + 1;
  return n >= 0 ? n : 0;
}

// The first place of the `nText` bytes at `text` in the `n` bytes at `s` (nText > 0). Each
// place of the first byte is checked with memcmp, which is fastest for ordinary texts, while
// the bytes compared stay within about the subject's length; past that (a long needle of
// repeated bytes would make it quadratic, a C call the limits cannot stop) the rest goes to
// glibc's memmem, which runs in linear time whatever the texts.
const char* FindText(const char* s, std::size_t n, const char* text, std::size_t nText) {
  const char* last = s + (n - nText);  // the last place it may start
  std::size_t budget = n + 256;        // bytes memcmp may still compare, counted at most
  while (s <= last) {
    const void* hit = std::memchr(s, text[0], static_cast<std::size_t>(last - s) + 1);
    if (!hit) return nullptr;
    s = static_cast<const char*>(hit);
    if (nText - 1 > budget) {
      return static_cast<const char*>(
          memmem(s, static_cast<std::size_t>(last - s) + nText, text, nText));
    }
    budget -= nText - 1;
    if (std::memcmp(s + 1, text + 1, nText - 1) == 0) return s;
    ++s;
  }
  return nullptr;
}

int FindOrMatch(lua_State* L, bool bFind) {
  std::size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::ptrdiff_t init = RelativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<std::size_t>(init) > ls) {
    init = static_cast<std::ptrdiff_t>(ls);
  }
  // Plain text is searched for in full, zero bytes included; a pattern ends at its first zero.
  if (bFind && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    const char* hit = nullptr;
    if (lp == 0) {
      hit = s + init;
    } else if (lp <= ls - static_cast<std::size_t>(init)) {
      hit = FindText(s + init, ls - static_cast<std::size_t>(init), p, lp);
    }
    if (hit) {
      lua_pushinteger(L, hit - s + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(hit - s + lp));
      return 2;
    }
    lua_pushnil(L);
    return 1;
  }
  Matcher m(L, s, ls);
  const bool bAnchor = *p == '^';
  if (bAnchor) ++p;
  const char* s1 = s + init;
  do {
    if (!bAnchor) {
      s1 = m.NextStart(s1, p);
      if (s1 > m.End()) break;
    }
    m.m_nLevel = 0;
    const char* e = m.Match(s1, p);
    if (e) {
      m.ChargeSteps();
      if (bFind) {
        lua_pushinteger(L, s1 - s + 1);
        lua_pushinteger(L, e - s);
        return m.PushCaptures(nullptr, nullptr) + 2;
      }
      return m.PushCaptures(s1, e);
    }
  } while (s1++ < m.End() && !bAnchor);
  m.ChargeSteps();
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindOrMatch(L, true); }
int MatchFunction(lua_State* L) { return FindOrMatch(L, false); }

int GmatchStep(lua_State* L) {
  std::size_t ls = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  Matcher m(L, s, ls);
  for (const char* src = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
       src <= m.End(); ++src) {
    src = m.NextStart(src, p);
    if (src > m.End()) break;
    m.m_nLevel = 0;
    const char* e = m.Match(src, p);
    if (e) {
      // An empty match moves the next search on by one.
      lua_Integer next = e - s;
      if (e == src) ++next;
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      m.ChargeSteps();
      return m.PushCaptures(src, e);
    }
  }
  m.ChargeSteps();
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchStep, 3);
  return 1;
}

// Appends the replacement text (argument 3) for the match from `s` to `e`.
void AddReplacementText(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  std::size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  for (std::size_t i = 0; i < l; ++i) {
    if (news[i] != '%') {
      luaL_addchar(b, news[i]);
      continue;
    }
    ++i;  // a '%' at the very end takes the terminating zero
    const int c = Byte(news[i]);
    if (!std::isdigit(c)) {
      luaL_addchar(b, news[i]);
    } else if (c == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else {
      m.PushCapture(c - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void AddReplacement(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddReplacementText(m, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = m.PushCaptures(s, e);
      NestingGuard nesting(L);
      lua_call(L, n, 1);
      break;
    }
    default: {  // a table, whose __index may be a function of the script
      m.PushCapture(0, s, e);
      NestingGuard nesting(L);
      lua_gettable(L, 3);
      break;
    }
  }
  if (!lua_toboolean(L, -1)) {  // nil or false keeps the match
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  std::size_t srcl = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  const int tr = lua_type(L, 3);
  const int maxN = static_cast<int>(luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1));
  const bool bAnchor = *p == '^';
  if (bAnchor) ++p;
  luaL_argcheck(L,
                tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                3, "string/function/table expected");
  Matcher m(L, src, srcl);
  m.ReserveSlot();  // below the buffer's part of the stack
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int n = 0;
  while (n < maxN) {
    if (!bAnchor) {
      const char* next = m.NextStart(src, p);
      if (next > m.End()) break;  // no match anywhere in the rest
      if (next > src) {
        luaL_addlstring(&b, src, static_cast<std::size_t>(next - src));
        src = next;
      }
    }
    m.m_nLevel = 0;
    const char* e = m.Match(src, p);
    if (e) {
      ++n;
      AddReplacement(m, &b, src, e);
    }
    if (e && e > src) {
      src = e;
    } else if (src < m.End()) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (bAnchor) break;
  }
  luaL_addlstring(&b, src, static_cast<std::size_t>(m.End() - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  m.ChargeSteps();
  return 2;
}

void InstallInto(lua_State* L, int nTable) {
  // gfind is Lua 5.1's old name of gmatch, kept in its string library.
  static const luaL_Reg kFunctions[] = {{"find", Find},
                                        {"match", MatchFunction},
                                        {"gmatch", Gmatch},
                                        {"gfind", Gmatch},
                                        {"gsub", Gsub}};
  for (const luaL_Reg& f : kFunctions) {
    // A function the host has taken away stays away.
    lua_pushstring(L, f.name);
    lua_rawget(L, nTable);
    const bool bPresent = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!bPresent) continue;
    lua_pushcfunction(L, f.func);
    lua_setfield(L, nTable, f.name);
  }
}

int Install(lua_State* L) {
  // The table scripts reach through the string metatable (s:find), then the global one.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1)) InstallInto(L, lua_gettop(L));
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "string");
  if (lua_istable(L, -1)) InstallInto(L, lua_gettop(L));
  lua_pop(L, 1);
  return 0;
}

}  // namespace

void InstallBoundedPatterns(lua_State* L) {
  if (lua_cpcall(L, Install, nullptr) != 0) lua_pop(L, 1);
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
