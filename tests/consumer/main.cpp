// A minimal host: formats a message and catches a library exception by type; takes the
// logger's formatting form, so the build needs fmt through the library's link line; and runs
// scripts in a sandboxed state under all three limits, so the build needs the library's Lua VM
// (Lua 5.1 or LuaJIT) through that line too.
#include <corvane/corvane.h>
#include <corvane/exception.h>
#include <corvane/log.h>
#include <corvane/lua.h>

#include <iostream>
#include <string>

namespace {

// The failures of the Lua checks, on standard error; 0 when all hold.
int CheckLua() {
  using namespace Kavrel::Corvane;
  CLua lua;
  std::string report;
  lua.SetErrorHandle([&report](std::string text) { report = text; });
  lua.EnableSandbox();
  lua.SetMemoryLimit(32u << 20);
  // Each check's limit is the one that must fire; the others stay far off, so that a loaded
  // machine cannot let another one fire first.
  lua.SetTimeLimit(20000);
  lua.SetInstructionLimit(20000000);
  int failures = 0;
  // Runs `chunk`; a failure unless it succeeds (`needle` empty) or fails with `needle` in its
  // report.
  auto expect = [&](const char* what, const char* chunk, const std::string& needle) {
    report.clear();
    const bool ok = lua.RunString(chunk);
    if (needle.empty() ? ok : !ok && report.find(needle) != std::string::npos) return;
    std::cerr << "consumer: " << what << ": " << (ok ? "it succeeded" : report) << '\n';
    ++failures;
  };
  expect("a script in the sandbox",
         "local t = {} for i = 1, 1000 do t[i] = ('x'):rep(i % 7) end\n"
         "assert(#table.concat(t) == 3003)\n"
         "assert(io == nil and os.execute == nil and debug == nil and loadfile == nil)",
         "");
  expect("a loop under the instruction limit", "while true do end",
         "instruction limit of 20000000 exceeded");
  lua.SetInstructionLimit(0);
  lua.SetTimeLimit(200);
  expect("a loop under the time limit", "while true do end", "time limit of 200 ms exceeded");
  lua.SetTimeLimit(20000);
  expect("a hog under the memory limit", "local t = {} while true do t[#t + 1] = {} end",
         "memory limit of 33554432 bytes exceeded");
  return failures;
}

}  // namespace

int main() {
  using namespace Kavrel::Corvane;
  const std::string text = CCorvane::Format("[%s]:[%s]", "x", "y");
  void (CLog::*info)(fmt::format_string<int>, int&&) = &CLog::Info<int>;
  if (info == nullptr) return 1;
  if (CheckLua() != 0) return 1;
  try {
    throw CExceptKeyNoFound("missing");
  } catch (const normal_except& e) {
    std::cout << text << ' ' << e.what() << '\n';
    return text == "[x]:[y]" ? 0 : 1;
  }
}
