// Reading a state's call levels into frames, and writing the report's call stack lines.
#include "corvane/lua/lua_frames_internal.h"

#include <cstdio>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

namespace {

// The number of active levels, found by probing (lua_getstack is linear in the level).
int CountLevels(lua_State* L, int nKnown) {
  lua_Debug ar;
  int lo = nKnown, hi = nKnown + 1;  // level lo exists
  while (lua_getstack(L, hi, &ar)) {
    lo = hi;
    hi *= 2;
  }
  while (hi - lo > 1) {  // lo exists, hi does not
    const int mid = lo + (hi - lo) / 2;
    if (lua_getstack(L, mid, &ar)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo + 1;
}

CLuaFrame MakeFrame(lua_State* L, lua_Debug& ar, int nLevel) {
  lua_getinfo(L, "Snl", &ar);
  CLuaFrame frame;
  frame.nLevel = nLevel;
  frame.strSource = ar.short_src;
  frame.nLine = ar.currentline > 0 ? ar.currentline : 0;
  char text[LUA_IDSIZE * 2 + 96];
  int n = std::snprintf(text, sizeof text, "%4d-   %s:", nLevel, ar.short_src);
  if (ar.currentline > 0) n += std::snprintf(text + n, sizeof text - n, "%d:", ar.currentline);
  const char kind = ar.namewhat ? ar.namewhat[0] : '\0';
  if (kind == 'f' || kind == 'g' || kind == 'l' || kind == 'm') {
    frame.strFunction = ar.name ? ar.name : "?";
    std::snprintf(text + n, sizeof text - n, " In function '%s'", frame.strFunction.c_str());
  } else if (ar.what[0] == 'm') {
    std::snprintf(text + n, sizeof text - n, "in main chunk");
  } else if (ar.what[0] == 'C') {
    std::snprintf(text + n, sizeof text - n, "%s", ar.short_src);
  } else {
    std::snprintf(text + n, sizeof text - n, " in function <%s:%d>", ar.short_src, ar.linedefined);
  }
  frame.strText = text;
  return frame;
}

}  // namespace

std::vector<CLuaFrame> ReadFrames(lua_State* L, int nFirst, bool* pbElided) {
  std::vector<CLuaFrame> frames;
  *pbElided = false;
  lua_Debug ar;
  int level = 0;
  while (lua_getstack(L, nFirst + level, &ar)) {
    if (level == 12 && lua_getstack(L, nFirst + 23, &ar)) {
      *pbElided = true;
      level = CountLevels(L, nFirst + 23) - nFirst - 10;
      lua_getstack(L, nFirst + level, &ar);
    }
    frames.push_back(MakeFrame(L, ar, level));
    ++level;
  }
  return frames;
}

std::string FormatReport(const std::string& strMessage, const std::vector<CLuaFrame>& vFrames,
                         bool bElided) {
  std::string report = strMessage + "\r\nCall Stack:\r\n";
  for (std::size_t i = 0; i < vFrames.size(); ++i) {
    if (bElided && i == 12) report += "                    ....\r\n";
    report += vFrames[i].strText;
    report += "\r\n";
  }
  return report;
}

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
