// Callbacks are plain function pointers with no user data: state reaches a host function as
// an upvalue, and the error callback through a thread_local pointer set around the calls.
#include <corvane/lua.h>

#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

struct Session {
  std::string name;
  int calls = 0;
  std::string last_error;
};

// A host function registered with lua_pushcclosure (not AddFunction) carries a pointer to its
// state as upvalue 1.
static int Greet(lua_State* l) {
  auto* session = static_cast<Session*>(lua_touserdata(l, lua_upvalueindex(1)));
  ++session->calls;
  cv::CLua::PushString(l, "hello from " + session->name);
  return 1;
}

// The error callback runs on the thread that called RunString or RunFunction, inside that
// call, so a thread_local pointer set around the call reaches the caller's state.
static thread_local Session* t_session = nullptr;
static void OnLuaError(std::string report) {
  if (t_session != nullptr) t_session->last_error = report.substr(0, report.find('\r'));
}

int main() {
  Session session;
  session.name = "ada";
  cv::CLua lua;
  lua.SetErrorHandle(OnLuaError);

  lua_State* l = lua.GetScriptContext();
  lua_pushlightuserdata(l, &session);
  lua_pushcclosure(l, Greet, 1);
  lua_setglobal(l, "greet");

  t_session = &session;
  lua.RunString("print(greet()) print(greet())");  // hello from ada, twice
  lua.RunString("error('boom', 0)");
  t_session = nullptr;
  std::cout << "calls: " << session.calls << '\n';  // calls: 2
  std::cout << "error seen: " << (session.last_error.find("boom") != std::string::npos)
            << '\n';  // error seen: 1
}
