// A state's memory, time and instruction limits: the counting allocator, the count hook, the
// budget of one run operation, and the bytes charged for packet contents held outside the state.
#include "corvane/lua/lua_limits_internal.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "corvane/corvane.h"
#include "corvane/lua/lua_frames_internal.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

// Its address is the registry key of the state's LuaLimits, for the hook (which runs on any
// thread of the state, coroutines included).
const char kLimitsKey = 0;

// Instructions between two calls of the hook: the clock is read that often, so the time
// limit holds to within a few microseconds of Lua code, and the cost stays below 1%.
constexpr int kSlice = 1000;

// The allocator reads the clock (while a time limit is set) on every kClockEvery-th growing
// allocation and on every growth of at least kClockBytes: a C function that allocates in a
// loop is stopped within a few allocations, for a small cost per allocation.
constexpr unsigned kClockEvery = 16;
constexpr std::size_t kClockBytes = 16 * 1024;

// The monotonic clock in nanoseconds, read where the kernel keeps it for cheap reads: its
// resolution is a scheduler tick (a few milliseconds), which the time limit allows for, and
// it costs a fraction of a precise read on the hook's every call.
long long CoarseNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A full collection, for lua_cpcall.
int CollectGarbage(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

LuaLimits::LuaLimits(lua_State* L) : m_pState(L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kLimitsKey));
  lua_pushlightuserdata(L, this);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void LuaLimits::SetMemory(std::size_t nBytes) {
  m_nMemoryLimit = nBytes;
  m_strMemoryMessage = CCorvane::Format("memory limit of %1% bytes exceeded", nBytes);
  UpdateAllocator();
}

void LuaLimits::UpdateAllocator() {
  if (Active() && !m_bInstalled) {
    // From here on every allocation of the state passes through Allocate; the count starts
    // from what Lua says the state holds, so both stay equal.
    m_pAlloc = lua_getallocf(m_pState, &m_pAllocUd);
    m_nUsed = static_cast<std::size_t>(lua_gc(m_pState, LUA_GCCOUNT, 0)) * 1024 +
              static_cast<std::size_t>(lua_gc(m_pState, LUA_GCCOUNTB, 0));
    lua_setallocf(m_pState, Allocate, this);
    m_bInstalled = true;
  } else if (!Active() && m_bInstalled) {
    void* ud = nullptr;
    if (lua_getallocf(m_pState, &ud) == Allocate && ud == this) {
      lua_setallocf(m_pState, m_pAlloc, m_pAllocUd);
      m_bInstalled = false;
    }
  }
}

void LuaLimits::SetTime(int nMilliseconds) {
  m_nTimeMs = nMilliseconds > 0 ? nMilliseconds : 0;
  m_strTimeMessage = CCorvane::Format("time limit of %1% ms exceeded", m_nTimeMs);
  UpdateAllocator();
  SetHook(m_pState);
}

void LuaLimits::SetHook(lua_State* L) const {
  lua_sethook(L, Counting() ? Hook : nullptr, Counting() ? HookMask() : 0, NextCount());
}

void LuaLimits::SetInstructions(long long nInstructions) {
  m_nInstructionLimit = nInstructions > 0 ? nInstructions : 0;
  m_strInstructionMessage =
      CCorvane::Format("instruction limit of %1% exceeded", m_nInstructionLimit);
  UpdateAllocator();
  SetHook(m_pState);
}

int LuaLimits::NextCount() const {
  if (m_emFired != Fired::kNone) return 1;
  long long left = kSlice;
  if (m_nInstructionLimit > 0 && m_nDepth > 0) left = m_nInstructionLimit - m_nSpent;
  return static_cast<int>(std::clamp<long long>(left, 1, kSlice));
}

const std::string& LuaLimits::Message(Fired emKind) const {
  switch (emKind) {
    case Fired::kMemory:
      return m_strMemoryMessage;
    case Fired::kTime:
      return m_strTimeMessage;
    default:
      return m_strInstructionMessage;
  }
}

bool LuaLimits::PastDeadline() const { return CoarseNowNs() >= m_nDeadlineNs; }

void LuaLimits::Begin() {
  if (m_nDepth++ > 0) return;  // a nested operation spends the outermost one's budget
  m_emFired = Fired::kNone;
  m_vFiredFrames.clear();
  m_bFiredElided = false;
  m_nSpent = 0;
  if (m_nTimeMs > 0) {
    m_nDeadlineNs = CoarseNowNs() + static_cast<long long>(m_nTimeMs) * 1000000LL;
  }
  // Armed afresh for every operation: a script may have removed the hook (debug.sethook) in
  // an earlier one. The count is a full slice unless an instruction budget cuts it shorter.
  if (Counting()) SetHook(m_pState);
}

bool LuaLimits::Arm() {
  const bool bWasArmed = m_bArmed;
  m_bArmed = true;
  return bWasArmed;
}

int LuaLimits::End(int nStatus) {
  const bool bFull = m_nMemoryLimit != 0 && nStatus != 0 && Held() > m_nMemoryLimit / 2;
  if (m_nDepth == 1 && (m_emFired == Fired::kMemory || bFull)) {
    // What the refused (or otherwise failed) script built is garbage now: collect it, so that the
    // next operation has the room it had before. With the hook off: the raising hook would fail the
    // collection at its first call event (a time limit hooks calls), leaving the state full
    // for every later operation. Finalizers run with hooks off in Lua 5.1 anyway; Finish
    // sets the hook again. Protected, because a finalizer may fail.
    lua_sethook(m_pState, nullptr, 0, 0);
    if (lua_cpcall(m_pState, CollectGarbage, nullptr) != 0) lua_pop(m_pState, 1);
  }
  if (m_emFired != Fired::kNone) {
    const std::string& msg = Message(m_emFired);
    // A failed call has its error value on top; a call that returned anyway has its results.
    lua_pushlstring(m_pState, msg.data(), msg.size());
    if (nStatus != 0) lua_replace(m_pState, -2);
    nStatus = LUA_ERRRUN;
  }
  Finish();
  return nStatus;
}

void LuaLimits::Abandon() { Finish(); }

void LuaLimits::Finish() {
  if (--m_nDepth > 0) return;  // the outer operation goes on raising if a limit fired
  const bool bFired = m_emFired != Fired::kNone;
  m_emFired = Fired::kNone;
  if (Counting() && (bFired || m_nInstructionLimit > 0)) SetHook(m_pState);
}

void LuaLimits::Fire(lua_State* L, Fired emKind) {
  if (m_emFired != Fired::kNone) return;
  m_emFired = emKind;
  // Read only: safe inside the allocator and the hook. A failure to record the levels (no
  // memory for them) leaves the report without them.
  try {
    m_vFiredFrames = ReadFrames(L, 0, &m_bFiredElided);
  } catch (const std::bad_alloc&) {
    m_vFiredFrames.clear();
  }
}

void LuaLimits::Raise(lua_State* L, Fired emKind) {
  Fire(L, emKind);
  // Every instruction of this thread raises again from now on, so a script's pcall cannot
  // go on running; other threads of the state raise at their next hook call.
  lua_sethook(L, Hook, HookMask(), 1);
  // Raised as Lua's out-of-memory error, by refusing the next allocation: unlike an error
  // raised with lua_error, it calls no message handler. Lua would run "OnError" with hooks
  // off (a hook is still active), so a handler that loops would never be stopped. The
  // operation reports the limit's message instead (End).
  m_bRaising = true;
  lua_newtable(L);
  // Reached only when the host has replaced the allocator since the limits were set: raise
  // a plain error then (a looping "OnError" is not stopped in that case).
  m_bRaising = false;
  lua_pop(L, 1);
  const std::string& msg = Message(m_emFired);
  lua_pushlstring(L, msg.data(), msg.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

LuaLimits* LuaLimits::Of(lua_State* L) {
  // While a limit is set the allocator is ours and names its LuaLimits: no script can reach
  // it, unlike the registry entry (which a script with debug.getregistry could remove) that
  // only serves a host that has replaced the allocator.
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) == Allocate) return static_cast<LuaLimits*>(ud);
  lua_pushlightuserdata(L, const_cast<char*>(&kLimitsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* self = static_cast<LuaLimits*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return self;
}

void LuaLimits::Charge(lua_State* L, long long nSteps, bool bCheckTime) {
  if (m_nDepth == 0) return;
  if (m_emFired != Fired::kNone) Raise(L, m_emFired);
  if (m_nInstructionLimit > 0) {
    m_nSpent += nSteps;
    if (m_nSpent >= m_nInstructionLimit) Raise(L, Fired::kInstructions);
  }
  if (bCheckTime && m_nTimeMs > 0 && PastDeadline()) Raise(L, Fired::kTime);
}

bool LuaLimits::Exhausted(long long nSteps) {
  if (m_nDepth == 0) return false;
  if (m_emFired != Fired::kNone) return true;
  if (m_nInstructionLimit > 0) {
    m_nSpent += nSteps;
    if (m_nSpent >= m_nInstructionLimit) Fire(m_pState, Fired::kInstructions);
  }
  if (m_emFired == Fired::kNone && m_nTimeMs > 0 && PastDeadline()) Fire(m_pState, Fired::kTime);
  return m_emFired != Fired::kNone;
}

void LuaLimits::Hook(lua_State* L, lua_Debug* ar) {
  LuaLimits* self = Of(L);
  if (!self || !self->Counting()) {
    lua_sethook(L, nullptr, 0, 0);  // a coroutine made while a limit was set
    return;
  }
  if (self->m_nDepth > 0) {
    if (self->m_emFired != Fired::kNone) self->Raise(L, self->m_emFired);
    if (self->m_nInstructionLimit > 0 && ar->event == LUA_HOOKCOUNT) {
      self->m_nSpent += lua_gethookcount(L);
      if (self->m_nSpent >= self->m_nInstructionLimit) self->Raise(L, Fired::kInstructions);
    }
    if (self->m_nTimeMs > 0 && self->PastDeadline()) self->Raise(L, Fired::kTime);
  }
  const int next = self->NextCount();
  if (lua_gethookcount(L) != next || lua_gethookmask(L) != self->HookMask()) {
    lua_sethook(L, Hook, self->HookMask(), next);
  }
}

void* LuaLimits::Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* self = static_cast<LuaLimits*>(ud);
  if (self->m_bRaising && nsize > osize) {
    self->m_bRaising = false;
    return nullptr;
  }
  if (nsize == 0) {
    self->m_pAlloc(self->m_pAllocUd, ptr, osize, 0);
    self->m_nUsed -= osize;
    return nullptr;
  }
  if (nsize > osize && self->m_bArmed && self->m_nTimeMs > 0 && self->m_nDepth > 0 &&
      (++self->m_nGrowths % kClockEvery == 0 || nsize - osize >= kClockBytes) &&
      self->PastDeadline()) {
    // A C function allocating in a loop (string.rep, table.concat) is stopped here; Lua
    // raises its out-of-memory error and the operation reports the time limit.
    self->Fire(self->m_pState, Fired::kTime);
    return nullptr;
  }
  if (nsize > osize && self->m_bArmed && self->m_nMemoryLimit != 0 &&
      nsize - osize > self->m_nMemoryLimit - std::min(self->Held(), self->m_nMemoryLimit)) {
    // Lua raises its out-of-memory error; the operation reports the limit instead.
    self->Fire(self->m_pState, Fired::kMemory);
    return nullptr;
  }
  void* p = self->m_pAlloc(self->m_pAllocUd, ptr, osize, nsize);
  if (p) self->m_nUsed = self->m_nUsed - osize + nsize;
  return p;
}

void LuaLimits::ChargeExternal(lua_State* L, std::size_t nBytes) {
  if (m_bArmed && m_nMemoryLimit != 0 &&
      nBytes > m_nMemoryLimit - std::min(Held(), m_nMemoryLimit)) {
    Fire(L, Fired::kMemory);
    // The next growth is refused: Lua raises its out-of-memory error, and the operation
    // reports the limit (End), as for an allocation of the state.
    m_bRaising = true;
    lua_newtable(L);
    // Reached only if the allocator was replaced meanwhile (Of found it, so not by now).
    m_bRaising = false;
    lua_pop(L, 1);
    lua_pushlstring(L, m_strMemoryMessage.data(), m_strMemoryMessage.size());
    lua_error(L);
  }
  AddExternal(nBytes);
}

void LuaLimits::StepCollectorForExternal(lua_State* L) {
  constexpr std::size_t kStep = 64u << 10;
  if (m_nExternalUnstepped < kStep) return;
  const std::size_t kib = std::min<std::size_t>(m_nExternalUnstepped >> 10, INT_MAX);
  m_nExternalUnstepped = 0;
  lua_gc(L, LUA_GCSTEP, static_cast<int>(kib));
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
