// The call levels of a Lua state as the error reports list them: read as frames, and written
// as the report's "Call Stack:" lines.
#pragma once

#include <lua.hpp>

#include <string>
#include <vector>

#include "corvane/lua.h"

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// The active levels of `L` from level `nFirst` outward, numbered from 0: all of them when
// there are at most 23, else levels 0-11 and the last 10, with *pbElided set. Reads only (no
// allocation in the state, no error raised), so it may run inside an allocator or a hook.
std::vector<CLuaFrame> ReadFrames(lua_State* L, int nFirst, bool* pbElided);

// `strMessage`, "\r\n", "Call Stack:\r\n" and each frame's text with "\r\n", with the line of
// twenty blanks and "...." after the twelfth when `bElided`.
std::string FormatReport(const std::string& strMessage, const std::vector<CLuaFrame>& vFrames,
                         bool bElided);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
