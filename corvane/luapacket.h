// CLuaPacket: the ordered text-to-text map that the host and its Lua scripts share.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/Lunar.h"
#include "corvane/defines.h"

namespace Kavrel {
namespace Corvane {

namespace lua_internal {
struct LuaExternalBytes;
}  // namespace lua_internal

// An ordered map of non-empty text keys to text values. Scripts see it as the Lua class
// "LuaPacket" with the methods "empty", "setdata", "getdata" and "new". Not copyable; not
// safe for use by several threads at once (no operation locks). When a packet is deleted, the
// userdata of every state that wrap it lose it: a script that kept one gets "LuaPacket object
// no longer exists" from its methods, never the packet made next at the same address. This
// holds whichever thread deletes it and whichever threads the states that hold it run on, as
// long as no script is running one of its methods meanwhile.
//
// Under a state's memory limit (CLua::SetMemoryLimit) what a script stores in a packet counts
// toward that limit: the entries it adds and the values it grows through "setdata", and the
// packets it makes with "new". A store that would pass the limit fails with the limit's error
// and changes nothing. Bytes freed again (a value that shrinks, "empty", the packet's end,
// also by the host's SetData) are credited back. What the host stores with SetData is never
// charged. A packet carries the charge of one state at a time: the state whose script last
// grew it takes over the whole charge (and is refused when its limit cannot take it); a state
// without limits grows it uncharged and leaves the charge where it is. Counted are the
// entries' heap blocks and the tree's nodes as this library estimates them (an estimate of the
// allocator's own overhead included), so the process may hold a little more than the limit:
// the slack is the allocator's rounding of each block (below 16 bytes on glibc) and a key
// buffer of at most 64 bytes per packet. Entries a subclass changes through m_oDataMap
// directly are not counted.
class CORVANE_API CLuaPacket : public LunarTracked {
 public:
  // The class name scripts and the Lua registry know: "LuaPacket".
  static const char className[];

  // An empty packet.
  CLuaPacket();
  // An empty packet; the state is not stored (the binding calls this for "new"). Under a
  // memory limit of `L` the packet's own block counts toward it until the packet is deleted.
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

 private:
  // Stores a script's value under a script's key (the key in m_strKey), charging growth to the
  // memory limit of `L`; raises the limit's error (nothing stored) when it would pass it.
  // Whether anything was charged.
  bool StoreFromScript(lua_State* L, const char* pValue, std::size_t nValue);
  // Charges `nBytes` more to the memory limit `L` runs under (false without one), moving the
  // packet's whole charge there first; may raise the limit's error before changing anything.
  bool Charge(lua_State* L, std::size_t nBytes);
  // Gives back up to `nBytes` of the packet's charge.
  void Credit(std::size_t nBytes);

  std::string m_strKey;  // the key of the script method running, kept to spare allocations
  // The account charged, null for none.
  std::shared_ptr<lua_internal::LuaExternalBytes> m_pChargedTo;
  std::size_t m_nCharged = 0;   // bytes charged to it
  std::size_t m_nOwnBlock = 0;  // of which the packet's own block (a script's packet)
};

// The script methods of CLuaPacket in registration order, ending with a null name.
CORVANE_API extern Lunar<CLuaPacket>::RegType g_methods[];

}  // namespace Corvane
}  // namespace Kavrel
