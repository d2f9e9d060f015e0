// A script function called with packets, and a host function the script calls.
#include <corvane/lua.h>
#include <corvane/luapacket.h>

#include <iostream>

using namespace Kavrel::Corvane;

static int Shout(lua_State* l) {  // a host function: read arguments, push results
  std::string text = CLua::GetString(l, 1, "");
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CLua::PushString(l, text);
  return 1;
}

static void OnError(std::string report) { std::cerr << report << '\n'; }

int main() {
  CLua lua;
  lua.SetErrorHandle(OnError);
  lua.AddFunction("shout", Shout);
  lua.RunString(R"(
    function Greet(user, request, response)
      response:setdata("greeting", shout("hello, " .. user:getdata("name")))
    end)");

  CLuaPacket user, request, response;
  user.SetData("name", "ada");
  if (lua.RunFunction("Greet", &user, &request, &response)) {
    std::cout << response.GetData("greeting", false) << '\n';  // HELLO, ADA
  }
}
