// The limits of one CLua on memory, time and instructions: an allocator that wraps the state's
// own, and a count hook that ends a run operation (and keeps ending it) once a budget is spent.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "corvane/lua.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Bytes held outside a state for its scripts (packet contents), counted toward its memory
// limit. Shared by the limits and every packet charged to them, so a packet may outlive the
// state; atomic because a host may delete a charged packet on another thread than the one
// running the state.
struct LuaExternalBytes {
  std::atomic<std::size_t> nBytes{0};
};

class LuaLimits {
 public:
  // Made for `L` when the first limit is set; must outlive the state (the allocator and the
  // hook use it until lua_close returns).
  explicit LuaLimits(lua_State* L);
  LuaLimits(const LuaLimits&) = delete;
  LuaLimits& operator=(const LuaLimits&) = delete;

  // 0: none. The first limit installs the allocator (wrapping the one the state has); it is
  // removed again when every limit is back to 0, if no one has replaced it meanwhile.
  void SetMemory(std::size_t nBytes);
  void SetTime(int nMilliseconds);
  void SetInstructions(long long nInstructions);
  // Whether any limit is set.
  bool Active() const { return m_nMemoryLimit != 0 || m_nTimeMs > 0 || m_nInstructionLimit > 0; }

  // A run operation: Begin at its start (the outermost one starts the clock and the budget),
  // Arm/Disarm around each load or protected call (the memory limit refuses growth only then,
  // so a refusal is always raised inside a protected call), End with the operation's Lua
  // status once its last protected call is done. When a limit fired during the operation,
  // End puts the limit's message on top of the stack (replacing the error value, or pushed
  // above the results) and returns a failure status; the outermost End also ends the raising.
  void Begin();
  bool Arm();
  void Disarm(bool bWasArmed) { m_bArmed = bWasArmed; }
  int End(int nStatus);
  // End without touching the stack, for an operation left by an exception.
  void Abandon();
  // Whether a limit has fired in the operation in progress.
  bool HasFired() const { return m_emFired != Fired::kNone; }
  // The call levels where the last limit fired (read on the thread that ran into it; for a
  // refused allocation, on the main thread), kept until the next outermost Begin.
  const std::vector<CLuaFrame>& FiredFrames(bool* pbElided) const {
    *pbElided = m_bFiredElided;
    return m_vFiredFrames;
  }

  // The limits of the state `L` belongs to (any of its threads), or null when it has none.
  static LuaLimits* Of(lua_State* L);
  // Work done in C on the state's behalf (the pattern matcher's steps): inside a run
  // operation, `nSteps` count as instructions and, with `bCheckTime`, the deadline is checked;
  // a limit that is spent is raised in `L` as from the hook (does not return then).
  void Charge(lua_State* L, long long nSteps, bool bCheckTime);
  // Counts `nSteps` and checks the deadline as Charge does, but raises nothing: whether a
  // limit is spent now. A spent limit is marked as fired, so the next Charge (or the hook)
  // raises it; for C work that must not raise where it runs (a reader inside Lua's parser).
  bool Exhausted(long long nSteps);

  // The account of bytes held for the state's scripts outside it.
  const std::shared_ptr<LuaExternalBytes>& External() const { return m_pExternal; }
  // Adds `nBytes` to the account. While a memory limit refuses growth (inside a run operation)
  // and the state's bytes and the account together would pass it, adds nothing and raises
  // the memory-limit error in `L` instead, as a refused allocation does (does not return).
  void ChargeExternal(lua_State* L, std::size_t nBytes);
  // Adds `nBytes` to the account without refusing (the next allocation of the state is
  // refused when the count is over the limit).
  void AddExternal(std::size_t nBytes) {
    m_pExternal->nBytes.fetch_add(nBytes, std::memory_order_relaxed);
    m_nExternalUnstepped += nBytes;
  }
  // Lua's collector paces itself by the state's own allocations and knows nothing of the bytes
  // charged above, so scripts that drop filled packets would reach the limit with garbage.
  // Once 64 KiB were charged since the last time, runs collector steps worth those bytes in
  // `L` (finalizers may run: call it when no object of the caller is in use).
  void StepCollectorForExternal(lua_State* L);

 private:
  enum class Fired { kNone, kMemory, kTime, kInstructions };

  static void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
  static void Hook(lua_State* L, lua_Debug* ar);
  // Marks the limit as fired; the hook raises from now until the outermost End.
  [[noreturn]] void Raise(lua_State* L, Fired emKind);
  // The first limit to fire in an operation is the one reported: records it and the levels
  // of `L` at that moment.
  void Fire(lua_State* L, Fired emKind);
  const std::string& Message(Fired emKind) const;
  bool Counting() const { return m_nTimeMs > 0 || m_nInstructionLimit > 0; }
  // The bytes counted against the memory limit: the state's and its scripts' packet contents.
  std::size_t Held() const { return m_nUsed + m_pExternal->nBytes.load(std::memory_order_relaxed); }
  // The hook's events: counts, and calls too while a time limit is set.
  int HookMask() const { return LUA_MASKCOUNT | (m_nTimeMs > 0 ? LUA_MASKCALL : 0); }
  // Sets the hook on `L` for the limits in force (removes it when none counts).
  void SetHook(lua_State* L) const;
  // Whether the time limit has run out, read on the clock.
  bool PastDeadline() const;
  // Instructions until the hook's next call on a thread of the state.
  int NextCount() const;
  void Finish();
  void UpdateAllocator();

  lua_State* m_pState;  // the main thread
  // Memory: the wrapped allocator, the bytes the state holds (equal to Lua's own count), and
  // whether growth past the limit is refused right now.
  lua_Alloc m_pAlloc = nullptr;
  void* m_pAllocUd = nullptr;
  bool m_bInstalled = false;
  std::size_t m_nUsed = 0;
  std::size_t m_nMemoryLimit = 0;
  bool m_bArmed = false;
  bool m_bRaising = false;  // the next growth is refused: the hook raises a limit
  unsigned m_nGrowths = 0;  // growing allocations, to read the clock on every few of them
  // Time and instructions.
  int m_nTimeMs = 0;
  long long m_nInstructionLimit = 0;
  // The run operation in progress (nested ones share the outermost one's budget).
  int m_nDepth = 0;
  long long m_nDeadlineNs = 0;  // on the coarse monotonic clock (see lua_limits.cpp)
  long long m_nSpent = 0;
  Fired m_emFired = Fired::kNone;
  std::vector<CLuaFrame> m_vFiredFrames;
  bool m_bFiredElided = false;
  std::string m_strMemoryMessage, m_strTimeMessage, m_strInstructionMessage;
  // Counted with m_nUsed against the memory limit.
  std::shared_ptr<LuaExternalBytes> m_pExternal = std::make_shared<LuaExternalBytes>();
  std::size_t m_nExternalUnstepped = 0;  // charged since the collector last stepped for it
};

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
