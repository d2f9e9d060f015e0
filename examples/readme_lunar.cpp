// A class of the host's own bound with Lunar: scripts create its objects, and the host hands
// them one it owns.
#include <corvane/Lunar.h>
#include <corvane/lua.h>

#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

// What Lunar needs: a static `className`, a constructor taking the state, a public destructor
// and methods `int method(lua_State*)`. Deriving from LunarTracked makes it safe to delete a
// host object while a script still holds it (its next method call fails with "Counter object
// no longer exists").
class Counter : public cv::LunarTracked {
 public:
  static const char className[];
  static cv::Lunar<Counter>::RegType methods[];

  // A script's Counter(5) or Counter:new(5): the arguments start at position 1.
  explicit Counter(lua_State* l) : m_nCount(static_cast<int>(luaL_optinteger(l, 1, 0))) {}
  ~Counter() = default;

  // A method gets the script's arguments from position 1 (the object is already removed).
  int add(lua_State* l) {
    m_nCount += static_cast<int>(luaL_checkinteger(l, 1));
    lua_pushinteger(l, m_nCount);
    return 1;
  }
  int value(lua_State* l) {
    lua_pushinteger(l, m_nCount);
    return 1;
  }

 private:
  int m_nCount;
};

const char Counter::className[] = "Counter";
cv::Lunar<Counter>::RegType Counter::methods[] = {
    {"add", &Counter::add}, {"value", &Counter::value}, {nullptr, nullptr}};

static void OnLuaError(std::string report) { std::cerr << report << '\n'; }

int main() {
  cv::CLua lua;
  lua.SetErrorHandle(OnLuaError);
  lua_State* l = lua.GetScriptContext();

  // Register makes the class but no global: give scripts its methods table as "Counter".
  cv::Lunar<Counter>::Register(l, Counter::methods);
  luaL_getmetatable(l, Counter::className);
  lua_getfield(l, -1, Counter::className);
  lua_setglobal(l, "Counter");
  lua_pop(l, 1);

  // An object the host owns: pushed with gc false, so Lua's collector never deletes it.
  Counter total(l);  // a constructor call with an empty stack: starts at 0
  cv::Lunar<Counter>::push(l, &total, false);
  lua_setglobal(l, "total");

  lua.RunString(R"(
    local mine = Counter(5)  -- the script's own objects: the collector deletes them
    local other = Counter:new(1)
    mine:add(2)
    total:add(mine:value())
    total:add(other:value())
  )");
  // The host may call the methods too.
  total.value(l);
  std::cout << "total: " << lua_tointeger(l, -1) << '\n';  // total: 8
  lua_pop(l, 1);
}
