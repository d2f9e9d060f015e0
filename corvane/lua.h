// CLua: the host's handle on one Lua 5.1 state (PUC Lua 5.1 or LuaJIT 2.1, as the library was
// built: CORVANE_LUA). Finds and runs scripts, turns Lua errors into
// reports for a host callback, exchanges values with scripts, registers host functions and
// calls script functions with packets.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/defines.h"
#include "corvane/luapacket.h"

namespace Kavrel {
namespace Corvane {

// The host's error callback: receives one formatted error report, on the calling thread.
typedef void (*ErrorHandleType)(std::string strError);
// The same callback as any callable, so that it can carry the host's state.
typedef std::function<void(std::string)> ErrorHandleFunction;

// Where a sandboxed script's print() goes: one printed line, without its line end.
typedef std::function<void(std::string)> PrintHandleFunction;

// A host function as Lua calls it: arguments at positions 1..n, pushes its results and
// returns how many. A normal_except or std::exception it throws (registered with AddFunction)
// becomes a Lua error carrying the exception's what() text; another exception type becomes
// the error "unknown C++ exception in a host function".
typedef int (*LuaFunctionType)(lua_State* L);

// One host function for AddFunctions: the global name and the function.
struct CORVANE_API LuaFunctionRegistr {
  std::string strFunctionName;
  LuaFunctionType pFunction;
};

// The library's names for Lua's type codes.
enum LuaType {
  TNONE = -1,  // no value: a position above the top
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,  // full userdata, e.g. a packet
  TTHREAD = 8,
  NUMTAGS = 9  // the number of type codes; never returned as a type
};

// What stopped the last run operation of a CLua (see CLua::LastError).
enum _emLuaErrorKind {
  LUAERROR_NONE = 0,              // it succeeded, or none has run yet
  LUAERROR_LOAD = 1,              // the chunk or script did not compile, or could not be read
  LUAERROR_RUN = 2,               // the chunk or function raised an error
  LUAERROR_LIMIT = 3,             // a memory, time or instruction limit stopped it
  LUAERROR_MISSING_FUNCTION = 4,  // no global function of the name given
  LUAERROR_MISSING_SCRIPT = 5     // RunScript: no search template found a readable file
};
typedef _emLuaErrorKind LUAERRORKIND;

// One active call level where an error was raised or a limit stopped a script.
struct CORVANE_API CLuaFrame {
  int nLevel = 0;           // 0: the innermost level listed
  std::string strSource;    // Lua's short source: a path, [string "..."], or [C]
  int nLine = 0;            // the line running then; 0 when unknown (a C function)
  std::string strFunction;  // the function's name when Lua knows it (a global, field,
                            // local or method), else ""
  std::string strText;      // the level's line of the report, without its line end
};

// A run operation's failure, in parts. The report handed to the error callback (and returned
// by the packet-and-text form) is strReport, unchanged in its format.
struct CORVANE_API CLuaError {
  LUAERRORKIND emKind = LUAERROR_NONE;
  std::string strOperation;  // the report's label: "Load Script", "Run String", "Run Function",
                             // ...; "" when none failed
  std::string strSubject;    // the script's path (its name when none was found), the
                             // function's name, or the chunk's text
  std::string strMessage;    // the error alone: Lua's message, "OnError"'s result, the limit's
                             // message; "" for an error value that is no text
  std::vector<CLuaFrame> vStack;  // the levels at the point of the error or of the limit,
                                  // innermost first; empty for load errors
  bool bStackElided = false;      // vStack skips the levels between its 12th and its last 10
  std::string strReport;          // strMessage, "\r\n", "Call Stack:\r\n" and vStack's lines
};

namespace lua_internal {
class LuaLimits;
}  // namespace lua_internal

// The path templates findScript tries, in order; %pathdir% is the script folder and
// %filename% the name asked for. Filled at load time, never changed.
CORVANE_API extern std::vector<std::string> g_SearchList;

// One Lua state and what the host does with it. Used by one thread at a time; no operation
// locks. Every operation that runs Lua code leaves the stack at the height it found: the run
// operations drop a chunk's results and the error value once the report is made.
class CORVANE_API CLua {
 public:
  // A new state with the standard libraries open and the class "LuaPacket" registered; no
  // error callback; script folder "./". Throws normal_except if no state can be created. On
  // LuaJIT, string.find, match, gmatch and gsub run on the library's bounded pattern engine
  // from the start (LuaJIT's own matcher can overflow the C stack), limits or not.
  CLua();
  // Adopts `l` as it is (no library opened, no class registered); no error callback; empty
  // script folder. The object owns `l` from now on and closes it. On LuaJIT a string library
  // the state already has gets the bounded pattern engine, as above.
  explicit CLua(lua_State* l);
  CLua(const CLua&) = delete;
  CLua& operator=(const CLua&) = delete;
  // Closes the state: script-created packets are deleted, host packets are left alone.
  virtual ~CLua();

  // Finds `strFileName` with findScript, loads and runs it. On failure reports "Load Script"
  // or "Run Script" with the path to the error callback and returns false. For a name that no
  // template finds, the report keeps the empty path and Lua's "cannot open" message, followed
  // by the script's name and every path tried: "cannot open : No such file or directory
  // (script 'init' not found; tried ./scripts/init.lua, ./scripts/init, ...)"; a notice names
  // them too (DiagnosticKind::ScriptNotFound, by default one line on standard error).
  bool RunScript(std::string strFileName);
  // Loads `sz` bytes at `pBuffer` as a chunk (text or precompiled) and runs it. Failures:
  // "Load Buffer" or "Run Buffer", with the buffer's text up to its first zero byte.
  // Precompiled chunks are not verified by Lua 5.1: run only trusted ones.
  bool RunBuffer(const char* pBuffer, size_t sz);
  // Loads `strCommand` as a chunk and runs it. Failures: "String Load" or "Run String".
  bool RunString(std::string strCommand);

  // Runs the chunk "<strFunctionName>(<args>)" through RunString; `args` is Lua source.
  bool RunFunction(std::string strFunctionName, std::string args);
  // Calls the global function with three packets (nil for null) in protected mode, with the
  // script's global function "OnError" (if any) as message handler. True on success; a
  // failure (an undefined or empty name too) is reported by the false result and LastError(),
  // and a limit that stops the call also by the error callback ("OnError" cannot run then:
  // type "Run Function", the function's name as command). An undefined function fails with
  // "attempt to call a nil value (function 'Name' is not defined)" in every packet form. Without
  // the class "LuaPacket" in the state, non-null packets fail the call ("LuaPacket missing
  // metatable"). The packet forms leave the stack as they found it, and the registry too,
  // once the first call has added the state's two entries (its call memo and the message
  // handlers of the reporting forms).
  bool RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo, CLuaPacket* pRequest,
                   CLuaPacket* pResponse);
  // Calls the global function with a packet and the text `strRequest`. On success returns the
  // last result as int (truncated toward zero, clamped to the int range, 0 if not a number)
  // and puts the second-to-last result's text in `strResponse` (empty when it is neither text
  // nor number). On failure returns -2 with the error report in `strResponse`: "OnError"'s
  // result (or the error itself without one), then the call stack at the point of the error.
  int RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo, std::string& strRequest,
                  std::string& strResponse);
  // Calls the global function with one packet; throws normal_except with the error report
  // (as for the form above, call stack included) when the call fails.
  void RunFunction(std::string strFunctionName, CLuaPacket* pUserInfo);

  // The failure of the last run operation (RunScript, RunBuffer, RunString or any RunFunction
  // form), whatever form reported it and whether or not an error callback is set; emKind is
  // LUAERROR_NONE after one that succeeded. Valid until the next run operation.
  const CLuaError& LastError() const { return m_oLastError; }

  // The report for the error value on top of the stack: the message, "\r\n", "Call
  // Stack:\r\n" and a line per active call level (levels 0-11, an elision line and the last
  // 10 when there are 24 or more). Replaces the error value by the report. Empty (stack
  // untouched) when the stack is empty or the top is neither a string nor a number. After a
  // protected call has returned no level is active; the run operations and RunFunction forms
  // that report an error build their report at the point of the error instead, with the
  // levels of the failing call.
  std::string GetErrorString();
  // Hands "\n Error - <type>:\n <cmd>\n Error Message:<report>" to the error callback; does
  // nothing when there is no callback. The report is GetErrorString() of the stack's top.
  void HandlerError(std::string strErrorType, std::string strCmd);

  // Registers `pFunction` as the global `pFunctionName` (replacing an existing global) behind
  // a trampoline that turns a normal_except or std::exception into a Lua error. True, except
  // for a null `pFunction`: nothing is registered (an existing global stays) and the result
  // is false.
  bool AddFunction(std::string pFunctionName, LuaFunctionType pFunction);
  // AddFunction for every entry, in order; a later entry of the same name wins. A null list
  // registers nothing; an entry with a null function is skipped.
  void AddFunctions(std::vector<LuaFunctionRegistr>* pFuncList);
  // Member forms of the static readers and pushers below, on this object's state.
  std::string GetString(int num, std::string pDefault);
  double GetDouble(int num, double dDefault);
  int GetInteger(int nNum, int nDef);
  bool GetBoolen(int nNum);
  void* GetPointer(int nNum);
  void PushString(std::string pString);
  void PushDouble(double value);
  void PushInteger(int nValue);
  // Pushes `pData` as its one "LuaPacket" userdata (nil for null); the host keeps ownership
  // and must keep the packet alive while a script can reach it. Grows the stack as the other
  // pushers do and fails the same way.
  void PushPacket(CLuaPacket* pData);
  void PushPointer(void* pPointer);
  // Pushes the registry value under `nFuncRef`; true when it is a function.
  bool PushFunction(int nFuncRef);
  // For a non-empty name pushes the global `strFuncName` (whatever it holds) and returns
  // whether it is a function; for an empty name pushes nothing and returns false. Leaves no
  // registry entry behind.
  bool PushFunction(const std::string& strFuncName);
  // When the global `strFuncName` is a function: stores a new registry reference to it in
  // `nFunc` (the caller releases it) and returns true, stack unchanged. Otherwise false,
  // `nFunc` unchanged; the global's value stays on top unless the name is empty.
  bool GetLuaFuncRef(int& nFunc, const std::string& strFuncName);

  // Closes every way out of the state for scripts that the host cannot trust; one-way for
  // the state, and a second call does nothing. Afterwards:
  // - gone: debug, io, os except os.time, os.clock, os.date and os.difftime, dofile,
  //   loadfile, newproxy, package.loadlib and the C loaders; collectgarbage accepts only
  //   "count" and "collect" (no option means "collect"); load and loadstring accept text
  //   chunks only (a binary chunk gives nil and "binary chunks are not allowed");
  // - require finds Lua text files through this object's script folder only, with the
  //   templates of g_SearchList ("." in a module name stands for "/"), besides
  //   package.preload. It never leaves the folder: a name that would start at the root (one
  //   starting with "." or "/") is no module, symbolic links that lead out of the folder are
  //   not followed (those that stay inside are), and without a folder (an adopted state that
  //   was given none) nothing is required from the disk. Files are streamed into the parser,
  //   so the limits bound what reading a module costs (one instruction per 64 bytes);
  // - getmetatable() of a packet yields a read-only view of the packet class ("new" and the
  //   methods, callable to make a packet), so no script can change the class or give it a
  //   finalizer; getmetatable("") yields the string library only;
  // - print hands each line to the print callback (SetPrintHandle), never to standard output;
  // - string.find, match, gmatch (and gfind) and gsub run on the library's bounded pattern
  //   engine, and table.sort and string.rep on the library's bounded forms (see the limits);
  // - on LuaJIT also gone: jit and jit.* (the compiler's switch, its introspection and event
  //   callbacks), ffi (which 64-bit literals such as 1LL no longer bring back), string.buffer
  //   (its ref and reserve give raw pointers), thread.exdata and package.searchpath (it
  //   probes the file system).
  // Host functions, packets and the host's own run operations work as before (RunScript and
  // RunBuffer still load what the host gives them, precompiled chunks included). Nothing
  // left reachable from the globals (tables, metatables, function environments) leads back
  // to what was removed.
  void EnableSandbox();

  // Limits for a server that runs scripts it cannot trust to end. They are per object, apply
  // from the next run operation (RunScript, RunBuffer, RunString or a RunFunction form; a
  // call made from inside a host function shares the budget of the operation it runs in) and
  // cost nothing while none is set. When a limit fires, the operation fails through its
  // normal failure path (error callback, false, -2 or normal_except) with the limit's message
  // as the error: "memory limit of <n> bytes exceeded", "time limit of <n> ms exceeded" or
  // "instruction limit of <n> exceeded", and the report's call stack lists the levels where
  // the limit fired (LastError() has them as frames; for a refused allocation in a coroutine,
  // those of the main thread). The state stays usable: the stack is as before, what the
  // failed operation left is collected when it filled the memory limit, and the next
  // operation runs with a fresh budget.
  //
  // The most bytes the state may hold (0: no limit, the default). While a run operation runs
  // Lua code, an allocation that would pass the limit fails as Lua's out-of-memory error
  // (scripts see "not enough memory"); the operation then fails with the limit's message even
  // if the script caught that error. Allocations made outside run operations (the host's own
  // pushes) are counted but never refused; a limit below what the state holds refuses every
  // growth until the collector brings it under. What scripts store in packets counts too (their
  // "setdata" growth and the packets they make; never the host's SetData), and a store that
  // would pass the limit fails the same way; CLuaPacket says what is counted and the slack.
  // The first limit of any kind wraps the allocator the state has then (an adopted state's
  // host allocator keeps serving every block); the wrapper goes when every limit is back to 0.
  // A host that replaces the allocator itself afterwards (lua_setallocf) ends the memory
  // limit, and a looping "OnError" is then no longer stopped.
  void SetMemoryLimit(std::size_t nBytes);
  // The longest one run operation may run, from its start on a monotonic clock (0 or less:
  // none, the default).
  void SetTimeLimit(int nMilliseconds);
  // The most Lua VM instructions one run operation may execute (0 or less: none, the
  // default), counted in steps of up to a thousand instructions.
  //
  // Time and instruction limits are checked by a count hook between Lua instructions; with a
  // time limit the deadline is also checked at every function call and every allocation, so
  // a script stops within the limit plus about one C call (a host function that sleeps, a
  // string.rep that allocates). Long C work is bounded too: any limit makes table.sort a
  // quicksort that cannot go quadratic and string.rep a copy by doubling, both charging their
  // work as instructions and reading the clock; a plain string.find run in linear time; and
  // load run its reader protected with nested loads bounded. Pattern matching: any limit makes
  // string.find, match, gmatch (gfind) and gsub run on the library's own matcher (Lua 5.1's results
  // and error texts), whose steps count as instructions and which reads the clock every
  // thousand steps, so both limits stop a match that backtracks; a pattern that needs more
  // than 200,000 choices to backtrack to fails with "pattern too complex" instead of
  // overflowing the C stack. Once one fires, every further instruction raises it again until
  // control is back in the host, so neither a script's pcall nor its "OnError" handler can
  // keep running. Every run operation arms the hook afresh on the main thread, so a script
  // that turned it off (debug.sethook) is bounded again from the next operation on. The hook
  // covers the main thread and every coroutine created after the first of these limits was
  // set; a coroutine created before that runs unbounded, and so does a finalizer a script
  // sets with newproxy (Lua 5.1 runs finalizers with hooks off): EnableSandbox removes
  // newproxy and debug.
  //
  // On LuaJIT, compiled code never calls the hook, so while a time or instruction limit is
  // set the JIT compiler is off for the whole state (the code compiled before is dropped) and
  // scripts run in LuaJIT's interpreter with every instruction through the hook's dispatch:
  // measured here about as fast as Lua 5.1 for arithmetic and 2.4 times as fast for string
  // work, against 4-6.5 times with the compiler (bench/lua_bench.cpp, bench/lua_vms.sh). A
  // memory limit alone keeps the compiler. Every run operation switches the compiler off
  // again (a script may have called jit.on, and is bounded again from the next operation on,
  // as above; EnableSandbox removes jit); setting the last of these limits back to 0 turns it
  // on. On LuaJIT the hook is the state's, so it covers every coroutine, older ones too.
  void SetInstructionLimit(long long nInstructions);

  // Where print() of a sandboxed script goes: `fnPrint` receives each line on the calling
  // thread, inside the script's call (the arguments' tostring texts joined by tabs, without the
  // line end, as Lua's print writes them); what it throws fails the script's call. An empty
  // function, the default, drops the lines. Without the sandbox print is Lua's own and writes
  // to standard output; this callback is not used.
  void SetPrintHandle(PrintHandleFunction fnPrint);

  // Sets (or with null removes) the error callback.
  void SetErrorHandle(ErrorHandleType pErr);
  // Sets the error callback to any callable taking the report (a lambda that captures the
  // host's state, say); an empty function removes it. Replaces a callback set by either form.
  void SetErrorHandle(ErrorHandleFunction fnErr);
  // Routes every other callable here, a lambda without captures included (it would convert
  // to both parameter types above); plain functions and nullptr take the pointer form.
  template <typename F, typename = std::enable_if_t<
                            !std::is_same<std::decay_t<F>, ErrorHandleType>::value &&
                            !std::is_same<std::decay_t<F>, std::nullptr_t>::value &&
                            !std::is_same<std::decay_t<F>, ErrorHandleFunction>::value &&
                            std::is_constructible<ErrorHandleFunction, F&&>::value>>
  void SetErrorHandle(F&& fnErr) {
    SetErrorHandle(ErrorHandleFunction(std::forward<F>(fnErr)));
  }
  // The state, for hosts that call Lua directly.
  lua_State* GetScriptContext();

  // The first level of the table at `index` as texts (string and number keys and values;
  // other entries are skipped). A negative index counts from the top. Throws normal_except:
  // "The index is too big." above the stack height, or when the position is not a valid
  // stack position or holds no table. Leaves the stack unchanged.
  std::map<std::string, std::string> GetTableParam(int index);
  // The type of the value at `index`; TNONE for a position outside the stack (above the top,
  // or a negative index reaching below the bottom).
  LuaType CheckType(int index);

  // Sets the folder for %pathdir%, appending '/' unless it ends in '/' or '\'; "" gives "./".
  void SetScriptFolder(std::string folder);

  // The readers below treat a position outside the stack (above the top, or a negative
  // index reaching below the bottom, or an upvalue index outside a host function) as none.
  //
  // Readers given a value they cannot convert raise Lua's argument error inside a host
  // function or script method (the script's call fails); called by the host with no Lua
  // function active they throw normal_except with the same text instead ("bad argument #1
  // (string expected, got table)"), where Lua's panic would end the process.
  //
  // Text at `nNum` up to its first zero byte (numbers as Lua writes them); `pDefault` for
  // none or nil; raises Lua's argument error for other values.
  static std::string GetString(lua_State* l, int nNum, std::string pDefault);
  // Number at `nNum` (numeric text accepted); `dDefault` for none or nil; else argument error.
  static double GetDouble(lua_State* l, int nNum, double dDefault);
  // Integer at `nNum` narrowed to int; `nDef` for none or nil; else argument error.
  static int GetInteger(lua_State* l, int nNum, int nDef);
  // False for nil, false and none; true otherwise (0 and "" included).
  static bool GetBoolen(lua_State* l, int nNum);
  // The address behind a userdata, table, function or thread; null otherwise.
  static void* GetPointer(lua_State* l, int nNum);
  // The pushers grow the stack for their value. When it cannot grow (Lua's stack limit, or
  // no memory), inside a host function or script method they raise the Lua error "stack
  // overflow (cannot push a value)", which fails the script's call; called from the host with
  // no Lua function active they throw normal_except with that text. The stack is unchanged.
  //
  // Pushes the text up to its first zero byte.
  static void PushString(lua_State* l, std::string strString);
  static void PushDouble(lua_State* l, double dValue);
  static void PushInteger(lua_State* l, int nValue);
  static void PushBoolen(lua_State* l, bool b);
  // Pushes a light userdata.
  static void PushPointer(lua_State* l, void* pPointer);
  // Static form of GetTableParam(int).
  static std::map<std::string, std::string> GetTableParam(lua_State* l, int index);

 protected:
  // The first template of g_SearchList whose path is readable, or "".
  std::string findScript(std::string strFullName);

 private:
  // The helpers below are the library's own: hidden from the dynamic symbol table, so calls
  // between them bind inside the library and can be inlined.
#define CORVANE_LUA_LOCAL __attribute__((visibility("hidden")))
  // Pushes the handler slot, the function and the packets (and `pText` when given) above
  // height `h`, calls in protected mode and returns Lua's status; the results (or the error
  // value) are left above the handler slot, whose position goes to `nHandler`.
  // With `bReport` the handler is the library's (running "OnError" itself, then building the
  // report at the point of the error). `bLimit` learns whether a limit stopped the call.
  // `bMissing` learns whether the global held nil.
  CORVANE_LUA_LOCAL int CallWithPackets(int h, const std::string& strFunctionName,
                                        CLuaPacket* const* pPackets, int nPackets,
                                        const std::string* pText, int& nHandler, bool bReport,
                                        bool& bLimit, bool& bMissing);
  // Records the failure of a packet form (its status and what CallWithPackets learnt) in
  // LastError() and returns the report.
  CORVANE_LUA_LOCAL std::string FailedCall(int nStatus, const std::string& strFunctionName,
                                           bool bLimit, bool bMissing);
  // Pushes the state's call memo, making it first when there is none.
  CORVANE_LUA_LOCAL void PushCallMemo();
  // Pushes the Lua string of `strName` from the memo at `memo`, entering it there first.
  CORVANE_LUA_LOCAL void PushMemoName(int memo, const std::string& strName);
  // Loads a chunk with `load` (returning Lua's status) and runs it; reports failures with the
  // two labels and `strCmd`, and records them in LastError() with `strSubject`. `pLoadNote`,
  // when given, is appended to a load error's message (and makes it a missing script).
  template <typename Load>
  CORVANE_LUA_LOCAL bool RunChunk(Load load, const char* pLoadLabel, const char* pRunLabel,
                                  const std::string& strCmd, const std::string& strSubject,
                                  const std::string* pLoadNote);
  // The message handler of the library's protected calls.
  CORVANE_LUA_LOCAL static int ReportAtError(lua_State* L);
  // Pushes the message handler of the protected calls that report errors; with `bOnError` it
  // runs the script's "OnError" first. MakeMessageHandlers makes both, once.
  CORVANE_LUA_LOCAL void PushMessageHandler(bool bOnError);
  CORVANE_LUA_LOCAL void MakeMessageHandlers();
  // The report for the error value on top: the one the message handler built at the point of
  // the error, else GetErrorString(). With `pError`, its message and levels go there.
  CORVANE_LUA_LOCAL std::string TakeReport(CLuaError* pError = nullptr);
  // Fills LastError() for a failed operation from the error value on top of the stack (the
  // report the message handler built, or a limit's) and returns its report.
  CORVANE_LUA_LOCAL std::string RecordFailure(LUAERRORKIND emKind, const char* pOperation,
                                              const std::string& strSubject, bool bLimit);
  // Hands the formatted report to whichever callback is set.
  CORVANE_LUA_LOCAL void Report(const std::string& strErrorType, const std::string& strCmd,
                                const std::string& strReport);
  // The searcher of require in a sandboxed state.
  CORVANE_LUA_LOCAL static int RequireFromFolder(lua_State* L);
  // print in a sandboxed state.
  CORVANE_LUA_LOCAL static int PrintToHost(lua_State* L);
  // The limits in force, or null when none is set.
  CORVANE_LUA_LOCAL lua_internal::LuaLimits* ActiveLimits() const;
  CORVANE_LUA_LOCAL lua_internal::LuaLimits& Limits();
#undef CORVANE_LUA_LOCAL

  lua_State* m_pScriptContext;           // owned; closed by the destructor
  ErrorHandleType m_pErrorHandler;       // null: no callback
  ErrorHandleFunction m_fnErrorHandler;  // the callable form; empty when the pointer is used
  PrintHandleFunction m_fnPrintHandler;  // a sandboxed script's print; empty: dropped
  std::mutex m_oMutex;                   // held by no operation: callers serialise use themselves
  std::string m_strScriptFolder;         // replaces %pathdir%
  // The packet forms' call memo (see lua/lua.cpp): its registry reference, and the function names
  // whose Lua strings it holds, by slot, with the slot to fill next and the slot used last.
  static constexpr int kMemoNames = 4;
  int m_nMemoRef;
  std::string m_astrMemoNames[kMemoNames];
  int m_nNextMemoName;
  int m_nLastMemoName = 0;
  // Made by the first Set...Limit; outlives the state.
  std::unique_ptr<lua_internal::LuaLimits> m_pLimits;
  // The message handlers (a registry reference, made on first use) in a table: [1] for the
  // run operations, [2] also running "OnError", [3] the report the last one built.
  int m_nHandlerRef;
  bool m_bSandbox;  // EnableSandbox has run
  CLuaError m_oLastError;
  // What the message handler read at the point of the last error: the message (after
  // "OnError") and the levels.
  std::string m_strHandlerMessage;
  std::vector<CLuaFrame> m_vHandlerFrames;
  bool m_bHandlerElided = false;
  // The name of the function a packet form is calling when the global holds nil (the handler
  // names it in the error), else null.
  const std::string* m_pMissingFunction = nullptr;
};

}  // namespace Corvane
}  // namespace Kavrel
