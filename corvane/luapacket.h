// CLuaPacket: the ordered text-to-text map that the host and its Lua scripts share.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "corvane/Lunar.h"
#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

// An ordered map of non-empty text keys to text values. Scripts see it as the Lua class
// "LuaPacket" with the methods "empty", "setdata", "getdata" and "new". Not copyable; not
// safe for use by several threads at once (no operation locks). When a packet is deleted, the
// userdata of every state that wrap it lose it: a script that kept one gets "LuaPacket object
// no longer exists" from its methods, never the packet made next at the same address. This
// holds whichever thread deletes it and whichever threads the states that hold it run on, as
// long as no script is running one of its methods meanwhile.
class CORVANE_API CLuaPacket : public LunarTracked {
 public:
  // The class name scripts and the Lua registry know: "LuaPacket".
  static const char className[];

  // An empty packet.
  CLuaPacket();
  // An empty packet; the state is neither used nor stored (the binding calls this for "new").
  explicit CLuaPacket(lua_State* L);
  CLuaPacket(const CLuaPacket&) = delete;
  CLuaPacket& operator=(const CLuaPacket&) = delete;
  virtual ~CLuaPacket();

  // Stores `value` under `key`, replacing an existing value; an empty `key` is ignored.
  void SetData(std::string key, std::string value);
  // The value under `key`. Without an entry: throws CExceptKeyNoFound ("key is not find in
  // maps, key name is :<key>") when `except` is true, else returns an empty text.
  std::string GetData(std::string key, bool except);

  // Script "empty": removes every entry; returns no result.
  int empty(lua_State* L);
  // Script "setdata"(key, value): false (nothing stored) when the value is a table or a full
  // userdata, else true. Numeric keys (and strings Lua reads as numbers) are truncated toward
  // zero and written in decimal; other string keys and string or number values are taken up
  // to their first zero byte; any other value is stored as an empty text.
  int setdata(lua_State* L);
  // Script "getdata"(key): the value with its full length, or an empty text without entry.
  int getdata(lua_State* L);

 protected:
  // Whether `key` has an entry.
  bool Exist(std::string key);

  // Protected rather than private so that a host's subclass can walk the entries, e.g. to
  // serialise a response packet.
  std::mutex m_oMutex;                            // held by no operation; see the class comment
  std::map<std::string, std::string> m_oDataMap;  // the entries, keys never empty
};

// The script methods of CLuaPacket in registration order, ending with a null name.
CORVANE_API extern Lunar<CLuaPacket>::RegType g_methods[];

}  // namespace Corvane
}  // namespace Kavrel
