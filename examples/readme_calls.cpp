// The four RunFunction forms, and how each one reports a failing script function.
#include <corvane/exception.h>
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

// The callback gets "\n Error - <kind>:\n <chunk>\n Error Message:<report>"; the report's
// first line is the message, then comes the call stack.
static void OnLuaError(std::string report) {
  size_t at = report.find("Error Message:");
  if (at == std::string::npos) at = 0;
  std::cout << "callback got: " << report.substr(at, report.find('\r', at) - at) << '\n';
}

int main() {
  cv::CLua lua;
  lua.SetErrorHandle(OnLuaError);
  lua.RunString(R"(
    function OnError(message) return "E: " .. tostring(message) end
    function Fail() error("broken", 0) end
    function Answer(user, text) return "echo " .. text .. " from " .. user:getdata("name"), 7 end
    function Count(user) user:setdata("n", user:getdata("n") + 1) end
  )");

  // 1. Text form: `args` is Lua source. false on failure; the report goes to the callback.
  bool ok = lua.RunFunction("Fail", "");     // callback got: Error Message:broken
  std::cout << "text form: " << ok << '\n';  // text form: 0

  // 2. Three packets: true or false; the text only through the script's OnError (a limit
  //    that stops the call, which OnError cannot see, goes to the callback).
  ok = lua.RunFunction("Fail", nullptr, nullptr, nullptr);
  std::cout << "three packets: " << ok << '\n';  // three packets: 0

  // 3. A packet and a text: the last result as code, the one before it as text; -2 and the
  //    report in the text on failure (a script could return -2 itself: keep codes >= 0).
  cv::CLuaPacket user;
  user.SetData("name", "ada");
  std::string request = "hi", response;
  int code = lua.RunFunction("Answer", &user, request, response);
  std::cout << "packet and text: " << code << ' ' << response << '\n';  // 7 echo hi from ada
  code = lua.RunFunction("Fail", &user, request, response);
  std::cout << "packet and text: " << code << ' ' << response.substr(0, response.find('\r'))
            << '\n';  // -2 E: broken

  // 4. One packet: returns normally, or throws normal_except with the report.
  user.SetData("n", "41");
  lua.RunFunction("Count", &user);
  try {
    lua.RunFunction("Fail", &user);
  } catch (const cv::normal_except& e) {
    const std::string report = e.what();
    std::cout << "one packet: n=" << user.GetData("n", false) << ", threw "
              << report.substr(0, report.find('\r')) << '\n';  // n=42, threw E: broken
  }
}
