// Packets between host and script, a packet the script makes itself, and a host function.
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include <cctype>
#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

static int Shout(lua_State* l) {  // a host function: read arguments, push results
  std::string text = cv::CLua::GetString(l, 1, "");  // up to the first zero byte
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cv::CLua::PushString(l, text);
  return 1;
}

static void OnLuaError(std::string report) { std::cerr << report << '\n'; }

int main() {
  cv::CLua lua;
  lua.SetErrorHandle(OnLuaError);
  lua.AddFunction("shout", Shout);
  lua.RunString(R"(
    function OnError(message) return message end
    function Greet(user, request, response)
      -- A packet of the script's own; Lua's collector deletes it.
      local note = getmetatable(request).new()
      note:setdata("greeting", shout("hello, " .. user:getdata("name")))
      response:setdata("greeting", note:getdata("greeting"))
      local blob = request:getdata("blob")  -- every byte the host stored
      response:setdata("size", #blob)
      response:setdata("kept", blob)        -- kept up to its first zero byte
    end)");

  cv::CLuaPacket user, request, response;
  user.SetData("name", "ada");
  request.SetData("blob", std::string("ab\0cd", 5));
  if (lua.RunFunction("Greet", &user, &request, &response)) {
    std::cout << response.GetData("greeting", false) << '\n';  // HELLO, ADA
    std::cout << "script saw " << response.GetData("size", false) << " bytes, kept "
              << response.GetData("kept", false).size() << '\n';  // script saw 5 bytes, kept 2
  }
}
