// CLua: the state's lifetime, the run operations (scripts, buffers, strings and functions with
// packets), the script search, the sandbox's require, and the error reports.
#include "corvane/lua.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

#include "corvane/base/diagnostic_internal.h"
#include "corvane/corvane.h"
#include "corvane/exception.h"
#include "corvane/lua/lua_bounded_library_internal.h"
#include "corvane/lua/lua_frames_internal.h"
#include "corvane/lua/lua_limits_internal.h"
#include "corvane/lua/lua_nesting_internal.h"
#include "corvane/lua/lua_pattern_internal.h"
#include "corvane/lua/lua_sandbox_internal.h"
#include "corvane/lua/lua_script_file_internal.h"
#include "corvane/lua/lua_vm_internal.h"

namespace Kavrel {
namespace Corvane {

using lua_internal::LuaLimits;

std::vector<std::string> g_SearchList = {"%pathdir%scripts/%filename%.lua",
                                         "%pathdir%scripts/%filename%",
                                         "%pathdir%scripts/%filename%.lub",
                                         "%pathdir%%filename%.lua",
                                         "%pathdir%%filename%",
                                         "%pathdir%%filename%.lub"};

namespace {

// Sets the stack back to the height it had at construction, however the scope is left
// (return, a Lua error unwinding as a C++ exception, or an exception of the error callback).
class StackRestore {
 public:
  explicit StackRestore(lua_State* L) : m_pState(L), m_nTop(lua_gettop(L)) {}
  StackRestore(lua_State* L, int nTop) : m_pState(L), m_nTop(nTop) {}
  StackRestore(const StackRestore&) = delete;
  StackRestore& operator=(const StackRestore&) = delete;
  ~StackRestore() { lua_settop(m_pState, m_nTop); }
  int Top() const { return m_nTop; }

 private:
  lua_State* m_pState;
  int m_nTop;
};

// One run operation under the limits (a no-op without limits): Protected wraps each load or
// protected call, End takes the operation's status and gives the one to report. An operation
// left another way (an exception, no stack room) ends without touching the stack.
class RunScope {
 public:
  explicit RunScope(LuaLimits* pLimits) : m_pLimits(pLimits) {
    if (m_pLimits) m_pLimits->Begin();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    if (m_pLimits) m_pLimits->Abandon();
  }
  template <typename Call>
  int Protected(Call call) {
    if (!m_pLimits) return call();
    const bool bWasArmed = m_pLimits->Arm();
    const int status = call();
    m_pLimits->Disarm(bWasArmed);
    return status;
  }
  // `pbLimit`, when given, learns whether a limit stopped the operation.
  int End(int nStatus, bool* pbLimit = nullptr) {
    if (!m_pLimits) return nStatus;
    LuaLimits* p = m_pLimits;
    m_pLimits = nullptr;
    if (pbLimit) *pbLimit = p->HasFired();
    return p->End(nStatus);
  }

 private:
  LuaLimits* m_pLimits;
};

// A function pointer carried as a light userdata: same size on the platforms the library
// supports; copied bitwise because the language has no cast between the two pointer kinds.
static_assert(sizeof(void*) == sizeof(LuaFunctionType), "function pointers must fit a void*");

void* FunctionToPointer(LuaFunctionType pFunction) {
  void* p = nullptr;
  std::memcpy(&p, &pFunction, sizeof p);
  return p;
}

LuaFunctionType PointerToFunction(void* p) {
  LuaFunctionType f = nullptr;
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// The C function Lua calls for every host function added with AddFunction. A library
// exception or std::exception escaping the host function would cross Lua's frames as a foreign
// exception, which Lua's C++ build swallows with a meaningless status; it becomes a Lua error
// carrying the exception's text instead (a fixed text for other exception types).
int HostFunctionTrampoline(lua_State* L) {
  LuaFunctionType pFunction = PointerToFunction(lua_touserdata(L, lua_upvalueindex(1)));
  return lunar_detail::CallRaisingLuaErrors(
      L, [&] { return pFunction(L); }, "unknown C++ exception in a host function");
}

// Protected lookup of the handler and the function, used when the globals table has a
// metatable whose metamethods could raise an error. Argument: the function name ("" for none).
int LookupHandlerAndFunction(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "OnError");
  size_t len = 0;
  const char* name = lua_tolstring(L, 1, &len);
  if (len == 0) {
    lua_pushnil(L);
  } else {
    lua_getfield(L, LUA_GLOBALSINDEX, name);
  }
  return 2;
}

// The call memo: a weak-valued table in the registry holding, by slot, the userdata of the
// packets passed last, the text "OnError", and the Lua strings of the last function names.
// A live memo entry whose object is the packet asked for is exactly what the binding's cache
// would give, and a ready string makes the global lookup a plain raw get: neither costs a
// hash of a text. (The looked-up function itself is never kept: Lua 5.1 cannot tell when a
// global is assigned, and a raw get with a ready key costs what a validity check would.)
constexpr int kMemoOnError = 4;
constexpr int kMemoFirstName = 5;

// The slot of the message handlers' table that holds the report the handler built last.
constexpr int kHandlerReport = 3;

// The registry key of the sandboxed CLua, for require's searcher.
constexpr char kSandboxKey[] = "corvane.sandbox";

// Status returned by CallWithPackets when the stack cannot grow for the call's values.
constexpr int kNoStackRoom = -100;

// The last result of a call as an int: truncated toward zero, clamped to the int range, 0
// for NaN or a value that is not a number.
int ResultCode(lua_State* L, int index) {
  const double d = lua_tonumber(L, index);
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(d);
}

// lua_pcall, with Lua 5.1's text when the message handler itself failed: LuaJIT leaves some
// other value than a message when the handler ran out of stack.
int ProtectedCall(lua_State* L, int nArgs, int nResults, int errfunc) {
  const int status = lua_pcall(L, nArgs, nResults, errfunc);
  if (status == LUA_ERRERR && !lua_isstring(L, -1)) {
    lua_pop(L, 1);
    lua_pushliteral(L, "error in error handling");
  }
  return status;
}

// Whether `index` names a value the readers may look at: a position of the stack, the
// registry or globals, or (inside a host function) its environment or an upvalue. Lua 5.1
// does not check: other indices read outside the stack.
bool IsValidIndex(lua_State* L, int index) {
  if (index > 0) return index <= lua_gettop(L);
  if (index > LUA_REGISTRYINDEX) return index != 0 && -index <= lua_gettop(L);
  if (index == LUA_REGISTRYINDEX || index == LUA_GLOBALSINDEX) return true;
  lua_Debug ar;
  return lua_getstack(L, 0, &ar) && lua_getinfo(L, "S", &ar) && ar.what[0] == 'C';
}

// Room for `n` more values on the stack, or the failure the pushers promise: a Lua error when
// a Lua function is active (a host function or script method pushing), else normal_except.
void GrowStack(lua_State* L, int n) {
  if (lua_checkstack(L, n)) return;
  static const char kMessage[] = "stack overflow (cannot push a value)";
  lua_Debug ar;
  if (lua_getstack(L, 0, &ar)) luaL_error(L, "%s", kMessage);
  throw normal_except(kMessage);
}

// The library's own pattern functions, table.sort and string.rep in place of the stock ones.
void InstallBoundedFunctions(lua_State* L) {
  lua_internal::InstallBoundedPatterns(L);
  lua_internal::InstallBoundedLibrary(L);
  lua_internal::InstallSafeLoad(L, false);
}

// For the readers: a value at `nNum` that is neither nil nor `bConvertible` fails as Lua's
// argument error does inside a Lua function (the reader then raises it); called by the host
// with no Lua function active, where raising would end the process through Lua's panic, it
// throws normal_except with the same text instead.
void CheckReadable(lua_State* L, int nNum, bool bConvertible, const char* pExpected) {
  if (bConvertible || lua_isnil(L, nNum)) return;
  lua_Debug ar;
  if (lua_getstack(L, 0, &ar)) return;  // luaL_opt... raises the argument error
  throw normal_except(CCorvane::Format("bad argument #%1% (%2% expected, got %3%)", nNum, pExpected,
                                       luaL_typename(L, nNum)));
}

// The path of template `strTemplate` for `strName` in `strFolder`.
std::string Candidate(const std::string& strTemplate, const std::string& strFolder,
                      const std::string& strName) {
  return CCorvane::Replace(CCorvane::Replace(strTemplate, "%pathdir%", strFolder), "%filename%",
                           strName);
}

}  // namespace

// ---- Creation ----

inline LuaLimits* CLua::ActiveLimits() const {
  return m_pLimits && m_pLimits->Active() ? m_pLimits.get() : nullptr;
}

CLua::CLua()
    : m_pScriptContext(luaL_newstate()),
      m_pErrorHandler(nullptr),
      m_strScriptFolder("./"),
      m_nMemoRef(LUA_NOREF),
      m_nNextMemoName(0),
      m_nHandlerRef(LUA_NOREF),
      m_bSandbox(false) {
  if (!m_pScriptContext) throw normal_except("cannot create a Lua state: out of memory");
  luaL_openlibs(m_pScriptContext);
  Lunar<CLuaPacket>::Register(m_pScriptContext, g_methods);
  // LuaJIT's own matcher recurses on the C stack without a bound: a hostile pattern takes the
  // process down even without limits, so every LuaJIT state gets the bounded engine.
  if (lua_internal::kLuaJit) lua_internal::InstallBoundedPatterns(m_pScriptContext);
}

CLua::CLua(lua_State* l)
    : m_pScriptContext(l),
      m_pErrorHandler(nullptr),
      m_nMemoRef(LUA_NOREF),
      m_nNextMemoName(0),
      m_nHandlerRef(LUA_NOREF),
      m_bSandbox(false) {
  // As above, for an adopted state that has its string library already.
  if (lua_internal::kLuaJit && l) lua_internal::InstallBoundedPatterns(m_pScriptContext);
}

CLua::~CLua() {
  if (m_pScriptContext) lua_close(m_pScriptContext);
}

// ---- Running chunks ----

template <typename Load>
bool CLua::RunChunk(Load load, const char* pLoadLabel, const char* pRunLabel,
                    const std::string& strCmd, const std::string& strSubject,
                    const std::string* pLoadNote) {
  lua_State* L = m_pScriptContext;
  m_oLastError = CLuaError();
  // Results and error values are dropped afterwards.
  StackRestore restore(L);
  RunScope scope(ActiveLimits());
  const int loadStatus = scope.Protected(load);
  int status = loadStatus;
  if (status == 0 && !lua_checkstack(L, 1)) {
    lua_pop(L, 1);
    lua_pushliteral(L, "stack overflow");
    status = LUA_ERRRUN;
  } else if (status == 0) {
    PushMessageHandler(false);
    lua_insert(L, -2);
    const int handler = lua_gettop(L) - 1;
    status = scope.Protected([=] { return ProtectedCall(L, 0, LUA_MULTRET, handler); });
  }
  bool bLimit = false;
  status = scope.End(status, &bLimit);
  if (status == 0) return true;
  LUAERRORKIND emKind = loadStatus != 0 ? LUAERROR_LOAD : LUAERROR_RUN;
  if (loadStatus != 0 && pLoadNote && lua_isstring(L, -1) && lua_checkstack(L, 2)) {
    // What the loader could not say: which script was asked for, and where it was looked for.
    lua_pushlstring(L, pLoadNote->data(), pLoadNote->size());
    lua_concat(L, 2);
    emKind = LUAERROR_MISSING_SCRIPT;
  }
  const char* pLabel = loadStatus != 0 ? pLoadLabel : pRunLabel;
  const std::string strReport = RecordFailure(emKind, pLabel, strSubject, bLimit);
  Report(pLabel, strCmd, strReport);
  return false;
}

void CLua::MakeMessageHandlers() {
  if (m_nHandlerRef != LUA_NOREF) return;
  lua_State* L = m_pScriptContext;
  lua_createtable(L, kHandlerReport, 0);
  for (int i = 1; i <= 2; ++i) {
    lua_pushvalue(L, -1);
    lua_pushboolean(L, i == 2);
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, ReportAtError, 3);
    lua_rawseti(L, -2, i);
  }
  m_nHandlerRef = luaL_ref(L, LUA_REGISTRYINDEX);
}

void CLua::PushMessageHandler(bool bOnError) {
  lua_State* L = m_pScriptContext;
  MakeMessageHandlers();
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_nHandlerRef);
  lua_rawgeti(L, -1, bOnError ? 2 : 1);
  lua_remove(L, -2);
}

// The message handler of the library's protected calls. Upvalues: the table of the handlers,
// where it keeps the report it builds (under kHandlerReport), whether to run the script's
// "OnError" first (whose result then stands for the error, as when "OnError" itself is the
// handler), and the CLua. Builds the report while the failing frames are still active, so its
// level lines name them; level 0 of the report is the function that raised, as in a report
// built inside a host function.
int CLua::ReportAtError(lua_State* L) {
  lua_settop(L, 1);
  CLua* self = static_cast<CLua*>(lua_touserdata(L, lua_upvalueindex(3)));
  if (self->m_pMissingFunction && lua_type(L, 1) == LUA_TSTRING &&
      std::strcmp(lua_tostring(L, 1), "attempt to call a nil value") == 0) {
    // The call itself failed: name what is missing.
    if (self->m_pMissingFunction->empty()) {
      lua_pushliteral(L, "attempt to call a nil value (no function name given)");
    } else {
      lua_pushfstring(L, "attempt to call a nil value (function '%s' is not defined)",
                      self->m_pMissingFunction->c_str());
    }
    lua_replace(L, 1);
  }
  if (lua_toboolean(L, lua_upvalueindex(2))) {
    lua_getfield(L, LUA_GLOBALSINDEX, "OnError");
    if (lua_isfunction(L, -1)) {
      lua_pushvalue(L, 1);
      lua_internal::NestingGuard nesting(L);  // an "OnError" that fails calls this again
      lua_call(L, 1, 1);
      lua_replace(L, 1);
    } else {
      lua_pop(L, 1);
    }
  }
  if (!lua_isstring(L, 1)) return 1;
  std::size_t nLength = 0;
  const char* pMessage = lua_tolstring(L, 1, &nLength);
  self->m_strHandlerMessage.assign(pMessage, nLength);
  self->m_vHandlerFrames = lua_internal::ReadFrames(L, 1, &self->m_bHandlerElided);  // 0: this
  const std::string strReport = lua_internal::FormatReport(
      self->m_strHandlerMessage, self->m_vHandlerFrames, self->m_bHandlerElided);
  lua_pushlstring(L, strReport.data(), strReport.size());
  lua_pushvalue(L, -1);
  lua_rawseti(L, lua_upvalueindex(1), kHandlerReport);
  return 1;
}

std::string CLua::TakeReport(CLuaError* pError) {
  lua_State* L = m_pScriptContext;
  if (m_nHandlerRef != LUA_NOREF && lua_gettop(L) > 0 && lua_checkstack(L, 3)) {
    // The error value is the handler's report when it is that very text (a limit replaces it).
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_nHandlerRef);
    lua_rawgeti(L, -1, kHandlerReport);
    const bool bBuilt = lua_rawequal(L, -1, -3) != 0;
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawseti(L, -2, kHandlerReport);
    lua_pop(L, 1);
    if (bBuilt) {
      if (pError) {
        pError->strMessage = std::move(m_strHandlerMessage);
        pError->vStack = std::move(m_vHandlerFrames);
        pError->bStackElided = m_bHandlerElided;
      }
      m_strHandlerMessage.clear();
      m_vHandlerFrames.clear();
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      return std::string(s, len);
    }
  }
  m_strHandlerMessage.clear();  // what the handler read belonged to another error
  m_vHandlerFrames.clear();
  if (pError && lua_gettop(L) > 0 && lua_isstring(L, -1)) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    pError->strMessage.assign(s, len);
  }
  return GetErrorString();
}

std::string CLua::RecordFailure(LUAERRORKIND emKind, const char* pOperation,
                                const std::string& strSubject, bool bLimit) {
  lua_State* L = m_pScriptContext;
  CLuaError& e = m_oLastError;
  e = CLuaError();
  e.emKind = bLimit ? LUAERROR_LIMIT : emKind;
  e.strOperation = pOperation;
  e.strSubject = strSubject;
  if (bLimit && m_pLimits && lua_gettop(L) > 0 && lua_isstring(L, -1)) {
    // The limit's message is on top; its levels are those where it fired (no handler ran).
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    e.strMessage.assign(s, len);
    e.vStack = m_pLimits->FiredFrames(&e.bStackElided);
    e.strReport = lua_internal::FormatReport(e.strMessage, e.vStack, e.bStackElided);
    lua_pushlstring(L, e.strReport.data(), e.strReport.size());
    lua_replace(L, -2);
    // A report the handler built before the limit fired is stale now.
    if (m_nHandlerRef != LUA_NOREF && lua_checkstack(L, 2)) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, m_nHandlerRef);
      lua_pushnil(L);
      lua_rawseti(L, -2, kHandlerReport);
      lua_pop(L, 1);
    }
    m_strHandlerMessage.clear();
    m_vHandlerFrames.clear();
  } else {
    e.strReport = TakeReport(&e);
  }
  return e.strReport;
}

bool CLua::RunScript(std::string strFileName) {
  const std::string strPath = findScript(strFileName);
  std::string strNote;
  if (strPath.empty()) {
    // Lua's message names no file (the path is empty): the report says what was looked for,
    // and so does a notice (standard error by default).
    std::string strLine = "corvane: script '" + strFileName + "' not found; tried:";
    strNote = " (script '" + strFileName + "' not found; tried";
    const char* pSeparator = " ";
    for (const std::string& strTemplate : g_SearchList) {
      const std::string strCandidate = Candidate(strTemplate, m_strScriptFolder, strFileName);
      strLine += ' ';
      strLine += strCandidate;
      strNote += pSeparator;
      strNote += strCandidate;
      pSeparator = ", ";
    }
    diagnostic_internal::Report(DiagnosticKind::ScriptNotFound, strLine + "\n");
    strNote += ")";
  }
  return RunChunk([&] { return luaL_loadfile(m_pScriptContext, strPath.c_str()); }, "Load Script",
                  "Run Script", strPath, strPath.empty() ? strFileName : strPath,
                  strPath.empty() ? &strNote : nullptr);
}

bool CLua::RunBuffer(const char* pBuffer, size_t sz) {
  const std::string strCmd(pBuffer, strnlen(pBuffer, sz));
  return RunChunk([&] { return luaL_loadbuffer(m_pScriptContext, pBuffer, sz, nullptr); },
                  "Load Buffer", "Run Buffer", strCmd, strCmd, nullptr);
}

bool CLua::RunString(std::string strCommand) {
  return RunChunk([&] { return luaL_loadstring(m_pScriptContext, strCommand.c_str()); },
                  "String Load", "Run String", strCommand, strCommand, nullptr);
}

// ---- Calling script functions ----

bool CLua::RunFunction(std::string strFunctionName, std::string args) {
  if (RunString(CCorvane::Format("%1%(%2%)", strFunctionName, args))) return true;
  if (m_oLastError.emKind == LUAERROR_RUN) {
    // Lua's message names the global; LastError says what failed in the host's terms.
    // A raw lookup: a metamethod of the globals could raise outside any protected call.
    lua_State* L = m_pScriptContext;
    if (lua_checkstack(L, 2)) {
      lua_pushstring(L, strFunctionName.c_str());
      lua_rawget(L, LUA_GLOBALSINDEX);
      if (lua_isnil(L, -1)) m_oLastError.emKind = LUAERROR_MISSING_FUNCTION;
      lua_pop(L, 1);
    }
    m_oLastError.strSubject = strFunctionName;
  }
  return false;
}

void CLua::PushCallMemo() {
  lua_State* L = m_pScriptContext;
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_nMemoRef);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, kMemoFirstName + kMemoNames, 1);
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -2);
  lua_pushliteral(L, "__mode");
  lua_pushliteral(L, "v");
  lua_rawset(L, -3);
  lua_pushliteral(L, "OnError");
  lua_rawseti(L, -2, kMemoOnError);
  lua_pushvalue(L, -1);
  m_nMemoRef = luaL_ref(L, LUA_REGISTRYINDEX);
  MakeMessageHandlers();  // with the memo, so that later calls add no registry entry
  for (std::string& name : m_astrMemoNames) name.clear();
  m_nNextMemoName = 0;
  m_nLastMemoName = 0;
}

void CLua::PushMemoName(int memo, const std::string& strName) {
  lua_State* L = m_pScriptContext;
  // A host calls one function over and over: the slot found last time is tried first, so the
  // usual call compares one name.
  for (int n = 0, i = m_nLastMemoName; n < kMemoNames; ++n, i = (i + 1) % kMemoNames) {
    if (m_astrMemoNames[i] == strName) {
      m_nLastMemoName = i;
      lua_rawgeti(L, memo, kMemoFirstName + i);
      return;
    }
  }
  lua_pushstring(L, strName.c_str());
  const int slot = m_nNextMemoName;
  m_nNextMemoName = (slot + 1) % kMemoNames;
  m_nLastMemoName = slot;
  m_astrMemoNames[slot] = strName;
  lua_pushvalue(L, -1);
  lua_rawseti(L, memo, kMemoFirstName + slot);
}

int CLua::CallWithPackets(int h, const std::string& strFunctionName, CLuaPacket* const* pPackets,
                          int nPackets, const std::string* pText, int& nHandler, bool bReport,
                          bool& bLimit, bool& bMissing) {
  lua_State* L = m_pScriptContext;
  m_oLastError = CLuaError();
  nHandler = h + 2;
  if (!lua_checkstack(L, nPackets + 6)) return kNoStackRoom;
  RunScope scope(ActiveLimits());

  // [h + 1] the call memo.
  const int memo = h + 1;
  PushCallMemo();

  // [h + 2] the handler slot, [h + 3] the function. Without a metatable on the globals the
  // plain lookups cannot raise and are raw; with one they run protected, so an erring
  // __index fails the call instead of ending the process through Lua's panic.
  if (lua_getmetatable(L, LUA_GLOBALSINDEX)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, LookupHandlerAndFunction);
    lua_pushstring(L, strFunctionName.c_str());
    const int status = scope.Protected([L] { return lua_pcall(L, 1, 2, 0); });
    if (status != 0) return scope.End(status, &bLimit);
    if (bReport) {
      PushMessageHandler(true);
      lua_replace(L, nHandler);
    }
  } else {
    if (bReport) {
      PushMessageHandler(true);  // runs "OnError" itself, then builds the report
    } else {
      lua_rawgeti(L, memo, kMemoOnError);
      lua_rawget(L, LUA_GLOBALSINDEX);
    }
    if (strFunctionName.empty()) {
      lua_pushnil(L);  // fails like an undefined function
    } else {
      PushMemoName(memo, strFunctionName);
      lua_rawget(L, LUA_GLOBALSINDEX);
    }
  }

  // A global that holds nil: the handler names the function in Lua's call error.
  bMissing = lua_isnil(L, h + 3);

  // Each packet: the memo's userdata when it still wraps this packet, else the binding's.
  for (int i = 0; i < nPackets; ++i) {
    if (!pPackets[i]) {
      lua_pushnil(L);
      continue;
    }
    lua_rawgeti(L, memo, i + 1);
    auto* ud = static_cast<Lunar<CLuaPacket>::userdataType*>(lua_touserdata(L, -1));
    if (ud && Lunar<CLuaPacket>::Object(ud) == pPackets[i]) continue;
    lua_pop(L, 1);
    // The binding raises outside any protected call when the class is missing: check first.
    lua_getfield(L, LUA_REGISTRYINDEX, CLuaPacket::className);
    const bool bRegistered = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!bRegistered) {
      lua_settop(L, h);
      lua_pushfstring(L, "%s missing metatable", CLuaPacket::className);
      return scope.End(LUA_ERRRUN, &bLimit);
    }
    Lunar<CLuaPacket>::push(L, pPackets[i], false);
    lua_pushvalue(L, -1);
    lua_rawseti(L, memo, i + 1);
  }
  int nArgs = nPackets;
  if (pText) {
    lua_pushstring(L, pText->c_str());
    ++nArgs;
  }

  // Without a function in the handler slot Lua would replace every error by "error in error
  // handling"; call without a handler then, so the report keeps the real message.
  const int errfunc = lua_isfunction(L, nHandler) ? nHandler : 0;
  struct MissingName {
    CLua* self;
    ~MissingName() { self->m_pMissingFunction = nullptr; }
  } missing{this};
  if (bMissing) m_pMissingFunction = &strFunctionName;
  return scope.End(scope.Protected([=] { return ProtectedCall(L, nArgs, LUA_MULTRET, errfunc); }),
                   &bLimit);
}

bool CLua::RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo, CLuaPacket* pRequest,
                       CLuaPacket* pResponse) {
  StackRestore restore(m_pScriptContext);
  CLuaPacket* const packets[3] = {pUserInfo, pRequest, pResponse};
  int nHandler = 0;
  bool bLimit = false, bMissing = false;
  const int status = CallWithPackets(restore.Top(), strFunctionName, packets, 3, nullptr, nHandler,
                                     true, bLimit, bMissing);
  if (status == 0) return true;
  const std::string strReport = FailedCall(status, strFunctionName, bLimit, bMissing);
  // "OnError" sees every other failure; a limit's only the host can learn of.
  if (bLimit) Report("Run Function", strFunctionName, strReport);
  return false;
}

int CLua::RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo, std::string& strRequest,
                      std::string& strResponse) {
  lua_State* L = m_pScriptContext;
  StackRestore restore(L);
  CLuaPacket* const packets[1] = {pUserInfo};
  int nHandler = 0;
  bool bLimit = false, bMissing = false;
  const int status = CallWithPackets(restore.Top(), strFunctionName, packets, 1, &strRequest,
                                     nHandler, true, bLimit, bMissing);
  if (status != 0) {
    strResponse = FailedCall(status, strFunctionName, bLimit, bMissing);
    return -2;
  }
  const int nResults = lua_gettop(L) - nHandler;  // the results lie above the handler slot
  const char* text = nullptr;
  if (nResults >= 2 && lua_isstring(L, -2)) text = lua_tostring(L, -2);
  strResponse = text ? text : "";
  return nResults >= 1 ? ResultCode(L, -1) : 0;
}

void CLua::RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo) {
  std::string strReport;
  {
    StackRestore restore(m_pScriptContext);
    CLuaPacket* const packets[1] = {pUserInfo};
    int nHandler = 0;
    bool bLimit = false, bMissing = false;
    const int status = CallWithPackets(restore.Top(), strFunctionName, packets, 1, nullptr,
                                       nHandler, true, bLimit, bMissing);
    if (status == 0) return;
    strReport = FailedCall(status, strFunctionName, bLimit, bMissing);
  }
  throw normal_except(strReport);
}

std::string CLua::FailedCall(int nStatus, const std::string& strFunctionName, bool bLimit,
                             bool bMissing) {
  if (nStatus == kNoStackRoom) {
    m_oLastError = CLuaError();
    m_oLastError.emKind = LUAERROR_RUN;
    m_oLastError.strOperation = "Run Function";
    m_oLastError.strSubject = strFunctionName;
    m_oLastError.strMessage = "stack overflow";
    m_oLastError.strReport = "stack overflow";
    return m_oLastError.strReport;
  }
  return RecordFailure(bMissing ? LUAERROR_MISSING_FUNCTION : LUAERROR_RUN, "Run Function",
                       strFunctionName, bLimit);
}

// ---- Sandbox ----

void CLua::EnableSandbox() {
  if (m_bSandbox) return;
  lua_State* L = m_pScriptContext;
  GrowStack(L, 1);
  // require's searcher finds the object (for its script folder) in the registry.
  lua_pushlightuserdata(L, this);
  lua_setfield(L, LUA_REGISTRYINDEX, kSandboxKey);
  lua_internal::InstallSandbox(L, RequireFromFolder);
  lua_internal::ProtectClass(L, CLuaPacket::className);
  // print writes to the host's standard output, in a server perhaps a protocol pipe.
  lua_pushcfunction(L, PrintToHost);
  lua_setfield(L, LUA_GLOBALSINDEX, "print");
  // A sandboxed script matches patterns, sorts and repeats strings with the library's own
  // functions, which cannot overflow the C stack and which the limits can stop.
  InstallBoundedFunctions(L);
  m_bSandbox = true;
}

int CLua::PrintToHost(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checkstack(L, 3, "too many arguments to print");
  lua_getfield(L, LUA_GLOBALSINDEX, "tostring");  // each argument as Lua's print converts it
  std::string strLine;
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    {
      lua_internal::NestingGuard nesting(L);  // tostring may run a __tostring of the script
      lua_call(L, 1, 1);
    }
    std::size_t nLength = 0;
    const char* s = lua_tolstring(L, -1, &nLength);
    if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) strLine += '\t';
    strLine.append(s, nLength);
    lua_pop(L, 1);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, kSandboxKey);
  CLua* self = static_cast<CLua*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!self || !self->m_fnPrintHandler) return 0;
  return lunar_detail::CallRaisingLuaErrors(
      L,
      [&] {
        self->m_fnPrintHandler(std::move(strLine));
        return 0;
      },
      "unknown C++ exception in the print callback");
}

void CLua::SetPrintHandle(PrintHandleFunction fnPrint) { m_fnPrintHandler = std::move(fnPrint); }

int CLua::RequireFromFolder(lua_State* L) {
  std::size_t nLength = 0;
  const char* pName = luaL_checklstring(L, 1, &nLength);
  std::string strName(pName, nLength);
  lua_getfield(L, LUA_REGISTRYINDEX, kSandboxKey);
  const CLua* self = static_cast<const CLua*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!self) return 0;
  // Without a folder of its own (an adopted state) there is nothing to require: the search
  // would start at the working directory, or at the root for a name that starts with a dot.
  if (self->m_strScriptFolder.empty()) {
    lua_pushliteral(L, "\n\tno script folder is set");
    return 1;
  }
  for (char& c : strName) {
    if (c == '.') c = '/';  // no ".." can remain, so no step leads above the folder
  }
  if (strName.find('\0') != std::string::npos || (!strName.empty() && strName[0] == '/')) {
    lua_pushliteral(L,
                    "\n\tno file: a module name neither starts with '.' or '/' nor holds a zero");
    return 1;
  }
  const int folder = open(self->m_strScriptFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    lua_pushfstring(L, "\n\tcannot open the script folder '%s': %s",
                    self->m_strScriptFolder.c_str(), std::strerror(errno));
    return 1;
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } closeFolder{folder};
  std::string strTried;
  for (const std::string& strTemplate : g_SearchList) {
    const std::string strRelative = Candidate(strTemplate, "", strName);
    const std::string strPath = self->m_strScriptFolder + strRelative;
    const int fd = lua_internal::OpenBeneath(folder, strRelative);
    if (fd < 0) {
      strTried += "\n\tno file '" + strPath + "'";
      if (errno == EXDEV || errno == ELOOP) strTried += " (it leads out of the script folder)";
      continue;
    }
    CloseFd closeFile{fd};
    const std::string strChunk = "@" + strPath;
    bool bStopped = false;
    if (lua_internal::LoadTextFile(L, fd, strChunk.c_str(), &bStopped) != 0) {
      // A limit spent while reading is raised now, outside the parser.
      if (bStopped) {
        if (LuaLimits* limits = LuaLimits::Of(L)) limits->Charge(L, 0, false);
      }
      return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1),
                        strPath.c_str(), lua_tostring(L, -1));
    }
    return 1;
  }
  lua_pushstring(L, strTried.c_str());
  return 1;
}

// ---- Limits ----

LuaLimits& CLua::Limits() {
  if (!m_pLimits) m_pLimits = std::make_unique<LuaLimits>(m_pScriptContext);
  return *m_pLimits;
}

// Once a limit is active, patterns are matched, tables sorted and strings repeated by the
// library's own functions, whose work the limits charge and can stop (the stock ones run long
// C loops out of their reach).
void CLua::SetMemoryLimit(std::size_t nBytes) {
  if (nBytes != 0 || m_pLimits) Limits().SetMemory(nBytes);
  if (m_pLimits && m_pLimits->Active()) InstallBoundedFunctions(m_pScriptContext);
}

void CLua::SetTimeLimit(int nMilliseconds) {
  if (nMilliseconds > 0 || m_pLimits) Limits().SetTime(nMilliseconds);
  if (m_pLimits && m_pLimits->Active()) InstallBoundedFunctions(m_pScriptContext);
}

void CLua::SetInstructionLimit(long long nInstructions) {
  if (nInstructions > 0 || m_pLimits) Limits().SetInstructions(nInstructions);
  if (m_pLimits && m_pLimits->Active()) InstallBoundedFunctions(m_pScriptContext);
}

// ---- Error reports ----

std::string CLua::GetErrorString() {
  lua_State* L = m_pScriptContext;
  if (lua_gettop(L) == 0 || !lua_isstring(L, -1)) return std::string();
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  bool bElided = false;
  const std::vector<CLuaFrame> frames = lua_internal::ReadFrames(L, 0, &bElided);
  const std::string strReport = lua_internal::FormatReport(std::string(s, len), frames, bElided);
  lua_pushlstring(L, strReport.data(), strReport.size());
  lua_replace(L, -2);
  return strReport;
}

void CLua::HandlerError(std::string strErrorType, std::string strCmd) {
  if (!m_pErrorHandler && !m_fnErrorHandler) return;
  Report(strErrorType, strCmd, GetErrorString());
}

void CLua::Report(const std::string& strErrorType, const std::string& strCmd,
                  const std::string& strReport) {
  if (!m_pErrorHandler && !m_fnErrorHandler) return;
  const std::string strMessage = CCorvane::Format("\n Error - %1%:\n %2%\n Error Message:%3%",
                                                  strErrorType, strCmd, strReport);
  if (m_pErrorHandler) {
    m_pErrorHandler(strMessage);
  } else if (m_fnErrorHandler) {
    m_fnErrorHandler(strMessage);
  }
}

// ---- Host functions ----

bool CLua::AddFunction(std::string pFunctionName, LuaFunctionType pFunction) {
  if (!pFunction) return false;
  GrowStack(m_pScriptContext, 2);
  lua_pushlightuserdata(m_pScriptContext, FunctionToPointer(pFunction));
  lua_pushcclosure(m_pScriptContext, HostFunctionTrampoline, 1);
  lua_setfield(m_pScriptContext, LUA_GLOBALSINDEX, pFunctionName.c_str());
  return true;
}

void CLua::AddFunctions(std::vector<LuaFunctionRegistr>* pFuncList) {
  if (!pFuncList) return;
  for (const LuaFunctionRegistr& entry : *pFuncList) {
    AddFunction(entry.strFunctionName, entry.pFunction);
  }
}

// ---- Member readers and pushers ----

std::string CLua::GetString(int num, std::string pDefault) {
  return GetString(m_pScriptContext, num, std::move(pDefault));
}
double CLua::GetDouble(int num, double dDefault) {
  return GetDouble(m_pScriptContext, num, dDefault);
}
int CLua::GetInteger(int nNum, int nDef) { return GetInteger(m_pScriptContext, nNum, nDef); }
bool CLua::GetBoolen(int nNum) { return GetBoolen(m_pScriptContext, nNum); }
void* CLua::GetPointer(int nNum) { return GetPointer(m_pScriptContext, nNum); }
void CLua::PushString(std::string pString) { PushString(m_pScriptContext, std::move(pString)); }
void CLua::PushDouble(double value) { PushDouble(m_pScriptContext, value); }
void CLua::PushInteger(int nValue) { PushInteger(m_pScriptContext, nValue); }
void CLua::PushPacket(CLuaPacket* pData) {
  GrowStack(m_pScriptContext, 6);  // the binding's push works with a few values of its own
  if (!pData) {
    lua_pushnil(m_pScriptContext);
    return;
  }
  Lunar<CLuaPacket>::push(m_pScriptContext, pData, false);
}
void CLua::PushPointer(void* pPointer) { PushPointer(m_pScriptContext, pPointer); }

bool CLua::PushFunction(int nFuncRef) {
  lua_rawgeti(m_pScriptContext, LUA_REGISTRYINDEX, nFuncRef);
  return lua_isfunction(m_pScriptContext, -1);
}

bool CLua::PushFunction(const std::string& strFuncName) {
  // The same value and result as taking a reference and pushing it back, without touching
  // the registry (whose free list would otherwise keep an entry).
  if (strFuncName.empty()) return false;
  lua_getfield(m_pScriptContext, LUA_GLOBALSINDEX, strFuncName.c_str());
  return lua_isfunction(m_pScriptContext, -1);
}

bool CLua::GetLuaFuncRef(int& nFunc, const std::string& strFuncName) {
  if (strFuncName.empty()) return false;
  lua_getfield(m_pScriptContext, LUA_GLOBALSINDEX, strFuncName.c_str());
  if (!lua_isfunction(m_pScriptContext, -1)) return false;
  nFunc = luaL_ref(m_pScriptContext, LUA_REGISTRYINDEX);
  return true;
}

void CLua::SetErrorHandle(ErrorHandleType pErr) {
  m_pErrorHandler = pErr;
  m_fnErrorHandler = nullptr;
}

void CLua::SetErrorHandle(ErrorHandleFunction fnErr) {
  m_pErrorHandler = nullptr;
  m_fnErrorHandler = std::move(fnErr);
}

lua_State* CLua::GetScriptContext() { return m_pScriptContext; }

std::map<std::string, std::string> CLua::GetTableParam(int index) {
  return GetTableParam(m_pScriptContext, index);
}

LuaType CLua::CheckType(int index) {
  if (!IsValidIndex(m_pScriptContext, index)) return TNONE;
  return static_cast<LuaType>(lua_type(m_pScriptContext, index));
}

void CLua::SetScriptFolder(std::string folder) {
  if (folder.empty()) {
    m_strScriptFolder = "./";
    return;
  }
  const char last = folder.back();
  if (last != '/' && last != '\\') folder += '/';
  m_strScriptFolder = std::move(folder);
}

// ---- Static readers and pushers ----

std::string CLua::GetString(lua_State* l, int nNum, std::string pDefault) {
  if (!IsValidIndex(l, nNum)) return pDefault;
  CheckReadable(l, nNum, lua_isstring(l, nNum) != 0, "string");
  return std::string(luaL_optlstring(l, nNum, pDefault.c_str(), nullptr));
}

double CLua::GetDouble(lua_State* l, int nNum, double dDefault) {
  if (!IsValidIndex(l, nNum)) return dDefault;
  CheckReadable(l, nNum, lua_isnumber(l, nNum) != 0, "number");
  return luaL_optnumber(l, nNum, dDefault);
}

int CLua::GetInteger(lua_State* l, int nNum, int nDef) {
  if (!IsValidIndex(l, nNum)) return nDef;
  CheckReadable(l, nNum, lua_isnumber(l, nNum) != 0, "number");
  return static_cast<int>(luaL_optinteger(l, nNum, nDef));
}

bool CLua::GetBoolen(lua_State* l, int nNum) {
  return IsValidIndex(l, nNum) && lua_toboolean(l, nNum) != 0;
}

void* CLua::GetPointer(lua_State* l, int nNum) {
  if (!IsValidIndex(l, nNum)) return nullptr;
  return const_cast<void*>(lua_topointer(l, nNum));
}

void CLua::PushString(lua_State* l, std::string strString) {
  GrowStack(l, 1);
  lua_pushstring(l, strString.c_str());
}

void CLua::PushDouble(lua_State* l, double dValue) {
  GrowStack(l, 1);
  lua_pushnumber(l, dValue);
}

void CLua::PushInteger(lua_State* l, int nValue) {
  GrowStack(l, 1);
  lua_pushinteger(l, nValue);
}

void CLua::PushBoolen(lua_State* l, bool b) {
  GrowStack(l, 1);
  lua_pushboolean(l, b ? 1 : 0);
}

void CLua::PushPointer(lua_State* l, void* pPointer) {
  GrowStack(l, 1);
  lua_pushlightuserdata(l, pPointer);
}

std::map<std::string, std::string> CLua::GetTableParam(lua_State* l, int index) {
  const int top = lua_gettop(l);
  if (index > top) throw normal_except("The index is too big.");
  if (index < 0) index = top + index + 1;  // relative to the top (pseudo-indices end up <= 0)
  if (index <= 0) throw normal_except("The index is not a position on the stack.");
  if (!lua_istable(l, index)) throw normal_except("The value at the index is not a table.");
  if (!lua_checkstack(l, 3)) throw normal_except("The stack has no room to read the table.");
  std::map<std::string, std::string> result;
  lua_pushnil(l);
  while (lua_next(l, index)) {
    const int keyType = lua_type(l, -2);
    const int valueType = lua_type(l, -1);
    if ((keyType == LUA_TSTRING || keyType == LUA_TNUMBER) &&
        (valueType == LUA_TSTRING || valueType == LUA_TNUMBER)) {
      // Convert a copy of the key: converting the key itself would break the traversal.
      lua_pushvalue(l, -2);
      std::string key = lua_tostring(l, -1);
      result[std::move(key)] = lua_tostring(l, -2);
      lua_pop(l, 2);
    } else {
      lua_pop(l, 1);
    }
  }
  return result;
}

// ---- Script search ----

std::string CLua::findScript(std::string strFullName) {
  for (const std::string& strTemplate : g_SearchList) {
    const std::string candidate = Candidate(strTemplate, m_strScriptFolder, strFullName);
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return std::string();
}

}  // namespace Corvane
}  // namespace Kavrel
