# The imported target Corvane::lua51: the Lua 5.1 API the library is built against, chosen by
# CORVANE_LUA. The build and the installed CorvaneConfig.cmake both include this file with
# CORVANE_LUA set; neither needs pkg-config.
# - lua5.1: PUC Lua's C++ build (Debian's liblua5.1-c++.so, in which a Lua error unwinds C++
#   frames as an exception), found beside the C build that find_package(Lua 5.1 EXACT) (CMake's
#   own FindLua) reports. A host must not link the C build as well: both define every lua_*
#   symbol.
# - luajit: LuaJIT 2.1 (Debian's libluajit2-5.1-dev or libluajit-5.1-dev: headers in
#   include/luajit-2.1, the library libluajit-5.1.so), whose errors unwind C++ frames too.
if(NOT TARGET Corvane::lua51)
  if(CORVANE_LUA STREQUAL "luajit")
    find_path(CORVANE_LUAJIT_INCLUDE_DIR luajit.h PATH_SUFFIXES luajit-2.1
      DOC "LuaJIT 2.1's headers")
    find_library(CORVANE_LUAJIT_LIBRARY NAMES luajit-5.1 DOC "LuaJIT 2.1 (libluajit-5.1)")
    if(CORVANE_LUAJIT_INCLUDE_DIR AND CORVANE_LUAJIT_LIBRARY)
      add_library(Corvane::lua51 UNKNOWN IMPORTED)
      set_target_properties(Corvane::lua51 PROPERTIES
        IMPORTED_LOCATION "${CORVANE_LUAJIT_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_LUAJIT_INCLUDE_DIR}")
    endif()
  elseif(LUA_INCLUDE_DIR AND LUA_LIBRARY)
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
endif()
