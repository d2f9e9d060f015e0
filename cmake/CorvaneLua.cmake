# The imported target Corvane::lua51: Lua 5.1 as the library is built with it, the C++ build
# (Debian's liblua5.1-c++.so, in which a Lua error unwinds C++ frames as an exception). The
# build and the installed CorvaneConfig.cmake both include this file after
# find_package(Lua 5.1 EXACT) (CMake's own FindLua, no pkg-config) has found the headers and
# the C build; the C++ build lies beside the C build. A host must not link the C build as
# well: both define every lua_* symbol.
if(NOT TARGET Corvane::lua51 AND LUA_INCLUDE_DIR AND LUA_LIBRARY)
  get_filename_component(_corvane_lua_dir "${LUA_LIBRARY}" DIRECTORY)
  find_library(CORVANE_LUA51_CXX_LIBRARY NAMES lua5.1-c++ HINTS "${_corvane_lua_dir}"
    DOC "Lua 5.1 built as C++ (liblua5.1-c++)")
  unset(_corvane_lua_dir)
  if(CORVANE_LUA51_CXX_LIBRARY)
    add_library(Corvane::lua51 UNKNOWN IMPORTED)
    set_target_properties(Corvane::lua51 PROPERTIES
      IMPORTED_LOCATION "${CORVANE_LUA51_CXX_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${LUA_INCLUDE_DIR}")
  endif()
endif()
