// Script files for the sandbox's require: opened only inside a folder, and streamed into Lua's
// parser so that what reading costs is charged to the state's limits.
#pragma once

#include <lua.hpp>

#include <string>

namespace Kavrel {
namespace Corvane {
namespace lua_internal {

// Opens `strRelative` for reading below the folder open at `nFolderFd`, never leaving it: no
// absolute path, no ".." above it, no symbolic link that leads out of it (links that stay
// inside are followed). Returns a descriptor of a regular file (close-on-exec), or -1 with
// errno set (EXDEV or ELOOP for a way out, EISDIR or EINVAL for what is no regular file).
// Uses openat2's RESOLVE_BENEATH; on a kernel without it, resolves the path and checks that it
// lies below the folder's. Never blocks on a FIFO.
int OpenBeneath(int nFolderFd, const std::string& strRelative);

// OpenBeneath's way on kernels without openat2 (declared for its test): resolves the path and
// opens it only when it lies below the folder's (found through /proc/self/fd), without
// following a last symbolic link. Does not check the file's type.
int OpenBeneathByPath(int nFolderFd, const std::string& strRelative);

// Loads the open file `fd` as a Lua text chunk named `chunkName`, as luaL_loadfile does (a
// first line starting with '#' is skipped, its line end kept), read in pieces: inside a run
// operation of a CLua with limits every piece counts toward the instruction limit (one
// instruction per 64 bytes) and reads the clock, and the parser's memory is the state's.
// Returns Lua's status with the function or the message on top. A binary chunk is refused
// with "binary chunks are not allowed"; a read error gives "cannot read <chunk>: <reason>". A
// limit spent while reading ends the reading: *pbStopped is set and the status is an error
// (raise the limit then, outside the parser).
int LoadTextFile(lua_State* L, int fd, const char* chunkName, bool* pbStopped);

}  // namespace lua_internal
}  // namespace Corvane
}  // namespace Kavrel
