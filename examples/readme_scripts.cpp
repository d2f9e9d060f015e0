// Where RunScript finds a script: an application folder that holds scripts/, a name without
// its extension, and what LastError() says when a name finds nothing.
#include <corvane/lua.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

namespace cv = Kavrel::Corvane;

int main() {
  // The application's folder as a host ships it: app/scripts/greet.lua.
  char root[] = "/tmp/corvane_app_XXXXXX";
  if (!mkdtemp(root)) return 1;
  const std::string app = root;
  mkdir((app + "/scripts").c_str(), 0755);
  std::ofstream(app + "/scripts/greet.lua") << "greeting = 'hello from scripts/greet.lua'\n";

  cv::CLua lua;
  lua.SetScriptFolder(app);      // the folder that holds scripts/, not scripts/ itself
  if (lua.RunScript("greet")) {  // no ".lua": the first template, app/scripts/greet.lua
    lua_getglobal(lua.GetScriptContext(), "greeting");
    std::cout << "greeting: " << lua_tostring(lua.GetScriptContext(), -1) << '\n';
    lua_pop(lua.GetScriptContext(), 1);
  }

  // A name that finds nothing: LastError() names it and every path tried.
  if (!lua.RunScript("gret")) {
    const cv::CLuaError& e = lua.LastError();
    std::string message = e.strMessage;
    for (size_t at; (at = message.find(app)) != std::string::npos;)
      message.replace(at, app.size(), "app");
    std::cout << (e.emKind == cv::LUAERROR_MISSING_SCRIPT ? "missing: " : "other: ") << message
              << '\n';
    // missing: cannot open : No such file or directory (script 'gret' not found; tried
    // app/scripts/gret.lua, app/scripts/gret, app/scripts/gret.lub, app/gret.lua, app/gret,
    // app/gret.lub)
  }

  unlink((app + "/scripts/greet.lua").c_str());
  rmdir((app + "/scripts").c_str());
  rmdir(app.c_str());
}
