// A first host program: a script serves requests through packets, calls a host function,
// and hands the text of its errors to the host through its OnError function.
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include <algorithm>
#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

static std::string g_scriptError;  // the last error the script reported (one thread uses it)

// A host function. lua_tolstring/lua_pushlstring take and give every byte of a Lua string;
// CLua::GetString and CLua::PushString stop at the first zero byte.
static int Reverse(lua_State* l) {
  size_t size = 0;
  const char* text = luaL_checklstring(l, 1, &size);
  std::string out(text, size);
  std::reverse(out.begin(), out.end());
  lua_pushlstring(l, out.data(), out.size());
  return 1;
}

static int ReportError(lua_State* l) {
  g_scriptError = cv::CLua::GetString(l, 1, "");
  return 0;
}

static const char kScript[] = R"(
  -- The message handler of every packet call: its result becomes the error report.
  function OnError(message)
    report_error(tostring(message))
    return message
  end

  function Handle(user, request, response)
    local text = request:getdata("text")
    if text == "" then error("no text given") end
    if text == "spin" then while true do end end  -- a runaway request
    response:setdata("reversed", reverse(text))
    response:setdata("for", user:getdata("name"))
  end
)";

int main() {
  cv::CLua lua;
  // Load and run errors of RunScript, RunString and the text form of RunFunction come to the
  // error callback, and so does a limit that stops a request (OnError cannot run then). A
  // lambda can carry the host's own state.
  std::string limitReport;
  lua.SetErrorHandle([&limitReport](std::string report) {
    std::cerr << report << '\n';
    limitReport = report;
  });
  lua.SetInstructionLimit(1000000);  // a request that runs away fails instead of hanging
  lua.AddFunction("reverse", Reverse);
  lua.AddFunction("report_error", ReportError);
  if (!lua.RunString(kScript)) return 1;  // a real host: SetScriptFolder, then RunScript

  cv::CLuaPacket user;
  user.SetData("name", "ada");
  for (const char* text : {"stressed", "", "spin"}) {
    cv::CLuaPacket request, response;
    request.SetData("text", text);
    g_scriptError.clear();  // each request reports its own failure
    limitReport.clear();
    if (lua.RunFunction("Handle", &user, &request, &response)) {
      std::cout << response.GetData("for", false) << ": " << response.GetData("reversed", false)
                << '\n';  // ada: desserts
      continue;
    }
    // A failing call returns false: the script's error reached us through OnError, a limit's
    // through the callback ("\n Error - Run Function:\n Handle\n Error Message:<limit>...").
    if (!limitReport.empty()) {
      const size_t at = limitReport.find("Error Message:") + 14;
      g_scriptError = limitReport.substr(at, limitReport.find('\r', at) - at);
    }
    std::cout << "failed: " << g_scriptError << '\n';
    // failed: [string "..."]:10: no text given
    // failed: instruction limit of 1000000 exceeded
  }
}
